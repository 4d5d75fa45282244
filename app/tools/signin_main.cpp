// nostrel-signin: signs an OAuth2 account in and keeps its tokens in the
// desktop's keyring.
#include <QCoreApplication>

#include <csignal>

#include "app/accounts/Configuration.h"
#include "app/terminal/CommandLine.h"
#include "app/terminal/Terminal.h"
#include "app/tools/SignInCommand.h"
#include "platform/Convert.h"

namespace {

const char* const kTool = "nostrel-signin";
const char* kUsage =
    "usage: nostrel-signin [--folder DIR] NN [--device]\n"
    "Signs account NN (01 to 10, with AuthNN=oauth2) in with its provider\n"
    "and keeps the tokens in the desktop's keyring.\n"
    "\n"
    "  --folder DIR   where Config.cod or Config.ini is (default: the current\n"
    "                 folder, then ~/.config/nostrel)\n"
    "  --device       sign in on another device: prints a web address and a\n"
    "                 code to enter there (for a terminal over ssh)\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 signed in, 1 the sign-in failed, 2 usage and\n"
    "configuration errors.\n";

} // namespace

// Every usage error returns 2 before tools::SignIn is reached; from there on its result is the
// exit status, passed through FinishOutput.
int main(int argc, char* argv[])
{
    // With the signal ignored, a write to a closed pipe fails with EPIPE instead of ending the
    // process on the spot.
    std::signal(SIGPIPE, SIG_IGN);
    const terminal::Arguments args = terminal::ArgumentsOf(argc, argv);
    if (terminal::PrintHelpOrVersion(kTool, kUsage, args))
        return terminal::FinishOutput(kTool, 0);
    std::string folder;
    bool device = false;
    int account = 0;
    using enum terminal::Takes;
    const terminal::Option table[] = {
        {"--folder", NonEmptyValue, terminal::Stores(folder)},
        {"--device", Nothing, terminal::Sets(device, true)},
    };
    // Takes the one word that is not an option. "7" and "07" both give 7; "007" is too long, "00"
    // is below 1, and a second number is refused because account is no longer 0.
    const auto word = [&](const std::string& w) -> std::optional<std::string> {
        const auto n = platform::TryStrToInt(w);
        if (account != 0 || w.size() > 2 || w.find_first_not_of("0123456789") != std::string::npos || !n || *n < 1 ||
            *n > kAccountCount)
            return "the account is one number from 01 to 10";
        account = *n;
        return std::nullopt;
    };
    if (auto problem = terminal::ParseArguments(args, table, word))
        return terminal::Complain(kTool, *problem + " (see --help)", 2);
    // Without any word the handler above never runs, so a missing number shows as the initial 0.
    if (account == 0)
        return terminal::Complain(kTool, "no account given (see --help)", 2);
    // Made after args was taken, because Qt may strip arguments it knows from argc and argv.
    QCoreApplication qt(argc, argv);
    return terminal::FinishOutput(kTool, tools::SignIn(kTool, folder, account, device));
}
