#pragma once
// One window per user and display: the first start claims a private local
// socket in the user's runtime folder ($XDG_RUNTIME_DIR, else a folder of
// the user's own under the temporary folder), guarded by a lock file that
// the system's process table frees when its holder dies. A later start
// finds the lock held, asks the holder to come forward through the socket
// and gives up.
#include <functional>
#include <memory>
#include <string>

class QLocalServer;
class QLockFile;

class TSingleInstance {
public:
    ~TSingleInstance();
    TSingleInstance(const TSingleInstance&) = delete;
    TSingleInstance& operator=(const TSingleInstance&) = delete;

    // key tells displays apart (any bytes; only letters, digits, "-" and
    // "." are kept). The instance when this process is the first; none
    // when another one runs, which was asked to come forward (waiting at
    // most timeoutMs for it to listen and take the request).
    static std::unique_ptr<TSingleInstance> Claim(const std::string& key, int timeoutMs);

    // Where the socket is; the lock file is beside it.
    const std::string& Path() const { return path_; }

    // Another start asked this one to come forward; on the GUI thread.
    std::function<void()> OnRaise;

private:
    TSingleInstance(std::string path, std::unique_ptr<QLockFile> lock);
    std::string path_;
    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLocalServer> server_;
};
