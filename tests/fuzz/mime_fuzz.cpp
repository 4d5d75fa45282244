// libFuzzer target for the message parser: the input is a message as lines
// (the first byte picks Parse and the temporary-file setting), parsed the
// way a retrieval parses it, with the attachments written into a folder of
// its own. Parsing must end, stay in its buffers, and never write outside
// that folder.
#include <QCoreApplication>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "net/pop3/Multiline.h"
#include "net/pop3/Pop3.h"

namespace fs = std::filesystem;

namespace {
fs::path root;
fs::path folder;
TNMPOP3* client = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    char pattern[] = "/tmp/nostrel-mime-fuzz-XXXXXX";
    if (!::mkdtemp(pattern))
        std::abort();
    root = pattern;
    folder = root / "in";
    fs::create_directory(folder);
    client = new TNMPOP3(nullptr);
    client->SetAttachFilePath(folder.string());
    std::atexit([] { fs::remove_all(root); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    client->Parse = (data[0] & 1) != 0;
    client->DeleteTempFiles = (data[0] & 2) != 0;
    client->KeepRawLines = (data[0] & 4) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t at = 0;
    try {
        client->ReadMessage([&](std::string& line) {
            if (at >= text.size())
                return false;
            std::size_t end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end + 1;
            line = text.substr(at, end - at);
            at = end;
            pop3::CleanLine(line);
            return true;
        });
    } catch (const std::exception&) {
        // A name the file system refuses, and the like: a failure, not a crash.
    }
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path() != folder)
            std::abort(); // a file outside the attachment folder
    }
    for (const auto& entry : fs::directory_iterator(folder))
        fs::remove_all(entry.path());
    return 0;
}
