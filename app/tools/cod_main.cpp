// nostrel-cod: writes Config.cod from the Config.ini of the current folder,
// enciphered with a secret word typed twice. The checker reads Config.cod in
// preference to Config.ini, so the plain file can then be removed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/accounts/Kod.h"
#include "app/terminal/CommandLine.h"
#include "app/terminal/Terminal.h"
#include "platform/Exceptions.h"
#include "platform/widgets/Controls.h"

namespace {

constexpr const char* kTool = "nostrel-cod";

const char* kUsage =
    "usage: nostrel-cod [--help | --version]\n"
    "Reads Config.ini in the current folder and writes Config.cod, enciphered with a\n"
    "secret word that is asked twice (read from standard input when it is not a terminal).\n"
    "Config.cod is readable by its owner only.\n";

int Fail(const std::string& text)
{
    return terminal::Complain(kTool, text, 1);
}

// Writes Config.cod as a new file readable by its owner only from the first
// byte, then puts it in place in one step. A symbolic link where it goes is
// refused: writing through it would put the passwords wherever it points.
void WriteConfigCod(const std::string& text)
{
    const char* target = "Config.cod";
    struct stat info {};
    if (::lstat(target, &info) == 0 && S_ISLNK(info.st_mode))
        throw Exception("Config.cod is a symbolic link; not written through it");
    char temp[] = "Config.cod.XXXXXX";
    const int fd = ::mkstemp(temp); // mode 0600
    if (fd < 0)
        throw Exception(std::string("cannot create a file here: ") + std::strerror(errno));
    std::size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temp, target) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temp);
        throw Exception(std::string("cannot write Config.cod: ") + std::strerror(error));
    }
}

} // namespace

int main(int argc, char* argv[])
{
    ::signal(SIGPIPE, SIG_IGN);
    terminal::KeepSecretsOutOfCoreDumps();
    const terminal::Arguments args = terminal::ArgumentsOf(argc, argv);
    if (terminal::PrintHelpOrVersionFirst(kTool, kUsage, args))
        return terminal::FinishOutput(kTool, 0);
    if (!args.empty())
        return terminal::Complain(kTool, "takes no arguments (see --help)", 2);
    try {
        TMemo memo(nullptr);
        memo.LoadFromFile("Config.ini");
        // The checker reads a line back at most 4096 characters long, and
        // each byte becomes two digits.
        for (const auto& line : memo.Lines.Lines()) {
            if (line.size() > TMemo::kMaxLine / 2)
                return Fail("a line of Config.ini is longer than 2048 characters");
        }
        const auto word = terminal::ReadSecret("Secret word: ");
        if (!word || word->empty())
            return Fail("the secret word must not be empty");
        const auto again = terminal::ReadSecret("Secret word again: ");
        if (!again || *again != *word)
            return Fail("the two words differ");
        const std::string text = kod::EncipherConfigLines(memo.Lines, *word);
        WriteConfigCod(text); // it holds the passwords, weakly enciphered
    } catch (const Exception& e) {
        return Fail(e.Message());
    }
    std::fprintf(stderr, "%s: wrote Config.cod\n", kTool);
    return 0;
}
