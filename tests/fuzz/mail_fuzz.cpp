// libFuzzer target for the mail reading: the input is a whole message,
// spooled and read as nostrel-pop3 retr reads it (header fields, the body
// text, the attachments listed and then saved into a folder of its own).
// Reading must end, stay in its buffers, and never write outside that
// folder.
#include <QCoreApplication>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/mail/Reading.h"
#include "app/mail/Spool.h"

namespace fs = std::filesystem;

namespace {
fs::path root;
fs::path folder;
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    char pattern[] = "/tmp/nostrel-mail-fuzz-XXXXXX";
    if (!::mkdtemp(pattern))
        std::abort();
    root = pattern;
    folder = root / "in";
    fs::create_directory(folder);
    std::atexit([] { fs::remove_all(root); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        mail::Spool spool(root.string());
        spool.Append(std::string_view(reinterpret_cast<const char*>(data), size));
        const mail::Reading reading(spool.Fd());
        std::size_t seen = reading.From().size() + reading.Subject().size() + reading.Date().size() +
                           reading.MessageId().size() + reading.ContentType().size();
        reading.BodyLines([&seen](std::string_view line) { seen += line.size(); });
        for (const auto& a : reading.Attachments(std::nullopt))
            if (a.path || a.name.empty() || a.name.find('/') != std::string::npos)
                std::abort();
        for (const auto& a : reading.Attachments(folder.string()))
            if (!a.path || fs::path(*a.path).parent_path() != folder)
                std::abort();
        if (seen == SIZE_MAX)
            std::abort();
    } catch (const std::exception&) {
        // Not a message GMime can read, a name the file system refuses: a
        // failure, not a crash.
    }
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path() != folder)
            std::abort(); // a file outside the attachment folder
    }
    for (const auto& entry : fs::directory_iterator(folder))
        fs::remove_all(entry.path());
    return 0;
}
