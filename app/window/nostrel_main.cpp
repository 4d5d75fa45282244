// The mail checker's entry, linked to QtCore alone so that a headless check
// loads nothing of the window: --check runs one check of every account on a
// QCoreApplication, for terminals and scripts; without it the window
// program (nostrel-window, beside this program in the build, in
// libexec/nostrel when installed) replaces this process, with the same
// arguments for Qt to take its own options from.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/poll/Check.h"
#include "app/terminal/Usage.h"

namespace {

int StartWindow(char* argv[])
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path here = error ? std::filesystem::path(".") : self.parent_path();
    for (const auto& candidate : {here / "nostrel-window", here / NOSTREL_WINDOW_FROM_BIN}) {
        if (::access(candidate.c_str(), X_OK) == 0) {
            ::execv(candidate.c_str(), argv); // argv[0] stays, so the window's class stays "nostrel"
            std::fprintf(stderr, "nostrel: cannot start %s: %s\n", candidate.c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::fprintf(stderr, "nostrel: the window program nostrel-window is not installed beside %s\n", here.c_str());
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    check::Options options;
    bool checkMode = false;
    bool otherArguments = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage::kText, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::puts("nostrel " NOSTREL_VERSION);
            return 0;
        }
        if (arg == "--check")
            checkMode = true;
        else if (arg == "--json")
            options.json = true;
        else
            otherArguments = true;
    }
    if (checkMode) {
        if (otherArguments)
            return usage::Refuse("--check takes only --json");
        return check::Main(argc, argv, options);
    }
    if (options.json)
        return usage::Refuse("--json goes with --check");
    return StartWindow(argv);
}
