// nostrel-accounts: the accounts of Config.ini or Config.cod from a
// terminal and for scripts, listed, shown, set, removed and tested, their
// passwords stored in the desktop's keyring. The file is edited in place:
// every line a command does not touch stays as it was.
#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/accounts/ConfigEdit.h"
#include "app/accounts/Configuration.h"
#include "app/keyring/Keyring.h"
#include "app/oauth/AccountTokens.h"
#include "app/poll/KeyringPasswords.h"
#include "app/poll/Poller.h"
#include "app/terminal/CommandLine.h"
#include "app/terminal/Terminal.h"
#include "app/tools/SignInCommand.h"
#include "net/pop3/Security.h"
#include "platform/Application.h"
#include "platform/Convert.h"

namespace {

constexpr const char* kTool = "nostrel-accounts";

const char* kUsage =
    "usage: nostrel-accounts [--folder DIR] COMMAND\n"
    "\n"
    "Commands:\n"
    "  list [--json]            each account: number, host, port, login, security and\n"
    "                           where its password is (file, keyring or none)\n"
    "  show NN                  the account's settings (never its password)\n"
    "  set NN KEY=VALUE...      sets Host, Port, Login, Security (tls, starttls or\n"
    "                           none), TlsFingerprint (sha256:...) or Timer (the poll\n"
    "                           period in seconds, 0 only on request; account 00's is\n"
    "                           that of the accounts without their own), and for an\n"
    "                           OAuth2 account Auth=oauth2, OAuthProvider (microsoft,\n"
    "                           google or custom), OAuthClientId, OAuthClientSecret,\n"
    "                           OAuthAuthorizeUrl, OAuthTokenUrl, OAuthDeviceUrl and\n"
    "                           OAuthScope; an empty value removes the key\n"
    "  remove NN                removes the account's lines and its keyring entry\n"
    "  password NN [--in-file]  reads the password (without echo on a terminal, else\n"
    "                           one line of standard input) and stores it in the\n"
    "                           desktop's keyring, or with --in-file in the file; Enter\n"
    "                           alone moves a password the file holds to the keyring\n"
    "  test NN [--json]         checks the account once: the count and how the server\n"
    "                           was reached, or the reason\n"
    "  signin NN [--device]     signs an OAuth2 account (AuthNN=oauth2) in through the\n"
    "                           browser, or with --device by a code entered on any\n"
    "                           other device, and keeps its tokens in the keyring\n"
    "\n"
    "Options:\n"
    "  --folder DIR   where Config.cod or Config.ini is (default: the current folder\n"
    "                 when it holds one, else $XDG_CONFIG_HOME/nostrel, made when\n"
    "                 missing)\n"
    "  --help, --version\n"
    "\n"
    "Every line a command does not change stays as it was. The secret word of\n"
    "Config.cod is asked on the terminal (or read from standard input). Exit\n"
    "status: 0 on success, 1 when the keyring, the check or writing failed, 2 for\n"
    "usage and configuration errors.\n";

const char* kHowToAdd = "add an account with: nostrel-accounts set 01 Host=HOST Port=PORT Login=LOGIN";

struct Options {
    std::string folder;
    bool json = false;
    bool inFile = false;
    bool device = false;
    std::string command;
    // Stays -1 for list, which takes no number; for the other commands Parse fills in 0 to 10.
    int account = -1;
    std::vector<std::string> settings; // KEY=VALUE
};

// For a command line that does not fit, hence the pointer to --help; ConfigError gives the same
// status 2 without it.
int UsageError(const std::string& text)
{
    return terminal::Complain(kTool, text + " (see --help)", 2);
}

// The text can carry paths and values out of the configuration, so it goes through Printable
// before it reaches the terminal.
int ConfigError(const std::string& text)
{
    return terminal::Complain(kTool, terminal::Printable(text), 2);
}

// Status 1 tells a script that the request was well formed but the keyring, the check or the
// writing failed.
int Failed(const std::string& text)
{
    return terminal::Complain(kTool, terminal::Printable(text), 1);
}

std::string Number(int account)
{
    // Room for two digits, or the three of no valid account, and the closing zero: 0 gives "00",
    // 10 gives "10".
    char text[4];
    std::snprintf(text, sizeof text, "%02d", account);
    return text;
}

// One or two digits; 00 only where it means something (set and show).
std::optional<std::string> AccountNumber(const std::string& text, bool zero, int& account)
{
    // Digits and length are tested before the conversion, so "7" and "07" both give 7, while "+7",
    // "007" and an empty word give no number at all.
    const auto n = text.find_first_not_of("0123456789") == std::string::npos && !text.empty() && text.size() <= 2
                       ? platform::TryStrToInt(text)
                       : std::nullopt;
    if (!n || *n > kAccountCount || (*n == 0 && !zero))
        return std::string("the account is a number from ") + (zero ? "00" : "01") + " to 10";
    // Written only on success; after a refusal the caller's number is what it was.
    account = *n;
    return std::nullopt;
}

// Returns the text of the first problem, or nothing when o is filled and its parts fit together.
// Run relies on that: it does not check the command or the account number again.
std::optional<std::string> Parse(terminal::Arguments args, Options& o)
{
    using enum terminal::Takes;
    const terminal::Option table[] = {
        {"--folder", NonEmptyValue, terminal::Stores(o.folder)},
        {"--json", Nothing, terminal::Sets(o.json, true)},
        {"--in-file", Nothing, terminal::Sets(o.inFile, true)},
        {"--device", Nothing, terminal::Sets(o.device, true)},
    };
    std::vector<std::string> words;
    // Takes each plain word without judging it. The judging waits until the whole line is read,
    // when the command and all options are known and can be held against each other.
    const auto word = [&words](const std::string& w) -> std::optional<std::string> {
        words.push_back(w);
        return std::nullopt;
    };
    if (auto problem = terminal::ParseArguments(args, table, word))
        return problem;
    if (words.empty())
        return std::string("no command given");
    o.command = words[0];
    const bool known = o.command == "list" || o.command == "show" || o.command == "set" || o.command == "remove" ||
                       o.command == "password" || o.command == "test" || o.command == "signin";
    if (!known)
        return "unknown command " + o.command;
    if (o.json && o.command != "list" && o.command != "test")
        return std::string("--json goes with list and test");
    if (o.inFile && o.command != "password")
        return std::string("--in-file goes with password");
    if (o.device && o.command != "signin")
        return std::string("--device goes with signin");
    // Leaves before the account number is asked for, since list covers every account.
    if (o.command == "list")
        return words.size() == 1 ? std::nullopt : std::optional<std::string>("list takes no account");
    if (words.size() < 2)
        return o.command + " needs an account number";
    if (auto problem = AccountNumber(words[1], o.command == "set" || o.command == "show", o.account))
        return problem;
    // At least two words are certain here, so begin() + 2 is valid and may equal end(). "set 03
    // Port=995" leaves one setting; "show 03 x" leaves "x", which the last test refuses.
    o.settings.assign(words.begin() + 2, words.end());
    if (o.command == "set" && o.settings.empty())
        return std::string("set needs KEY=VALUE");
    if (o.command != "set" && !o.settings.empty())
        return o.command + " takes one account number";
    return std::nullopt;
}

// Where the configuration is, and where the tool looked for it.
struct Place {
    accounts::ConfigFile file;
    // When false, file names a Config.ini that is still to be made, which only set and password
    // may do.
    bool exists = false;
    // Kept for the message that no configuration was found.
    std::vector<std::string> looked;
};

Place Locate(const Options& o)
{
    Place place;
    place.looked = o.folder.empty() ? accounts::DefaultFolders() : std::vector<std::string>{o.folder};
    if (const auto found = accounts::Find(place.looked)) {
        place.file = *found;
        place.exists = true;
        return place;
    }
    // With nothing found, a path for a new file is proposed: in the given folder, or in the user's
    // own when none was given. The false marks it as not enciphered, so Run asks no secret word
    // for it.
    const std::string folder = o.folder.empty() ? accounts::UserConfigFolder() : o.folder;
    place.file = {(std::filesystem::path(folder) / "Config.ini").string(), false};
    return place;
}

// Joins the folders for a message: "a" and "b" give "a or b".
std::string Looked(const Place& place)
{
    std::string text;
    for (const auto& folder : place.looked)
        text += (text.empty() ? "" : " or ") + folder;
    return text;
}

std::string SecurityName(accounts::Security security)
{
    switch (security) {
    case accounts::Security::Tls:
        return "tls";
    case accounts::Security::StartTls:
        return "starttls";
    case accounts::Security::None:
        return "none";
    case accounts::Security::Automatic:
        // Automatic leaves the switch for the return below, which also gives a value outside the
        // enumeration a name.
        break;
    }
    return "auto";
}

// "keyring", "file" or empty for none.
std::string PasswordPlace(const accounts::Account& account)
{
    // The keyring mark is asked first, so an account that has it counts as "keyring" even if a
    // password is present as well.
    if (account.keyring)
        return "keyring";
    return account.password.empty() ? "" : "file";
}

int List(const accounts::ConfigDocument& document, bool json)
{
    const accounts::Configuration config = document.Parsed();
    std::string items;
    for (int n = 1; n <= kAccountCount; ++n) {
        // The text decides which accounts exist, the parsed configuration what they hold. Gaps are
        // skipped and the numbers kept: with accounts 01 and 04 the output shows 01 and 04, not 01
        // and 02.
        if (!document.text.HasAccount(n))
            continue;
        const accounts::Account& a = config.accounts[static_cast<std::size_t>(n)];
        const std::string where = PasswordPlace(a);
        if (json) {
            // Host and login come from the file and are quoted by JsonString; the number, security
            // and password place come from fixed sets and need no escaping. The account is a
            // string so that "01" keeps its zero, and a port that is not above 0 becomes null.
            items += std::string(items.empty() ? "" : ",") + "{\"account\":\"" + Number(n) +
                     "\",\"host\":" + terminal::JsonString(a.host) +
                     ",\"port\":" + (a.port > 0 ? std::to_string(a.port) : "null") +
                     ",\"login\":" + terminal::JsonString(a.login) + ",\"security\":\"" + SecurityName(a.security) +
                     "\",\"password\":" + (where.empty() ? "null" : "\"" + where + "\"") +
                     ",\"enabled\":" + (a.enabled ? "true" : "false") + "}";
            continue;
        }
        // The table prints portText where the JSON has the numeric port. The widths are minimums:
        // a host longer than 28 characters is printed whole and pushes the rest of its line to the
        // right.
        std::printf("%s  %-28s %5s  %-20s %-8s %s\n", Number(n).c_str(), terminal::Printable(a.host).c_str(),
                    terminal::Printable(a.portText).c_str(), terminal::Printable(a.login).c_str(),
                    SecurityName(a.security).c_str(), where.empty() ? "none" : where.c_str());
    }
    // Printed once after the loop, so that no accounts still give valid JSON, "[]".
    if (json)
        std::printf("[%s]\n", items.c_str());
    return 0;
}

int Show(const accounts::ConfigDocument& document, int n)
{
    if (!document.text.HasAccount(n))
        return ConfigError("no account " + Number(n) + " in " + document.file.path);
    const accounts::Account a = document.Parsed().accounts[static_cast<std::size_t>(n)];
    // Password and OAuthClientSecret are left out of this list, which keeps both off the screen; a
    // new key that holds a secret must stay out too. The values come from the text, so a key that
    // is not set prints no line instead of a default.
    for (const char* key : {"Host", "Port", "Login", "Security", "TlsFingerprint", "Timer", "Auth", "OAuthProvider",
                            "OAuthClientId", "OAuthAuthorizeUrl", "OAuthTokenUrl", "OAuthDeviceUrl", "OAuthScope"}) {
        if (const auto value = document.text.Value(n, key))
            std::printf("%s=%s\n", key, terminal::Printable(*value).c_str());
    }
    const std::string where = PasswordPlace(a);
    std::printf("Password: %s\n", where == "keyring" ? "in the keyring" : where == "file" ? "in the file" : "none");
    if (!a.problem.empty())
        std::printf("Problem: %s\n", terminal::Printable(a.problem).c_str());
    return 0;
}

// The account's keyring entry, named by what the text holds now.
std::optional<std::string> EntryOf(const accounts::ConfigDocument& document, int n)
{
    // Works from the document as it is at the call, so Set can call it before and after its edits
    // and compare the two names.
    return accounts::KeyringEntry(document.Parsed(), n);
}

// The entry goes only when no other account of the text names it.
bool OthersUse(const accounts::ConfigDocument& document, int n, const std::string& entry)
{
    return accounts::EntryShared(document.Parsed(), n, entry);
}

// Works on its own copy of the document, so a bad setting, even the last of several, returns with
// the file unchanged. When the keyring entry has to move, the order is: write the new entry, save
// the file, remove the old entry. A stop between two steps then leaves the saved file with an
// entry under the name it gives.
int Set(accounts::ConfigDocument document, int n, const std::vector<std::string>& settings)
{
    // Taken before the edits, because afterwards the old login, host and port are gone from the
    // text.
    const auto before = EntryOf(document, n);
    for (const auto& setting : settings) {
        const auto eq = setting.find('=');
        if (eq == std::string::npos || eq == 0)
            return UsageError("'" + setting + "' is not KEY=VALUE");
        const std::string key = setting.substr(0, eq);
        const std::string value = setting.substr(eq + 1);
        // The password (and where it is kept) has a command of its own; every
        // other key of an account the editor knows, the OAuth2 ones included.
        const bool allowed =
            key == "Timer" || (n > 0 && key != "Password" && key != "Keyring" && accounts::IsEditableKey(key));
        // Account 00 passes with Timer alone, so "set 00 Host=x" gets the first message; "set 01
        // Password=x" gets the second, which points to the password command.
        if (!allowed)
            return ConfigError(n == 0 ? "account 00 takes only Timer, the period of the accounts without their own"
                                      : "unknown key '" + key +
                                            "' (Host, Port, Login, Security, TlsFingerprint, Timer, Auth, OAuth...; "
                                            "the password with nostrel-accounts password " +
                                            Number(n) + ")");
        // The editor refuses a value by throwing EEdit. Settings taken before it are changed only
        // in memory and go with the copy.
        try {
            document.text.Set(n, key, value);
        } catch (const accounts::EEdit& e) {
            return ConfigError(e.what());
        }
    }
    // The keyring entry is named by login, host and port: it moves with them.
    const auto after = EntryOf(document, n);
    // A move needs an entry on both sides under different names. A changed Port gives a new name
    // and so a move; a changed Timer leaves the name as it was, and without an entry before there
    // is nothing to copy.
    const bool move = before && after && *before != *after;
    try {
        // Read and Write both come before the save, so a failure of either leaves the file and the
        // old entry untouched.
        if (move)
            keyring::Write(*after, keyring::Read(*before));
    } catch (const keyring::Failure& e) {
        return Failed("the password could not move in the keyring, nothing changed: " + std::string(e.what()));
    }
    try {
        accounts::Save(document);
    } catch (const std::exception& e) {
        return Failed(e.what());
    }
    // Asked of the edited document: the old entry stays if another account there still names it,
    // as it would lose its password otherwise.
    if (move && !OthersUse(document, n, *before)) {
        try {
            keyring::Remove(*before);
        } catch (const keyring::Failure& e) {
            // Status 1 although the file is saved, so the text says which half was done.
            return Failed("saved; the old keyring entry stays: " + std::string(e.what()));
        }
    }
    return 0;
}

int Remove(accounts::ConfigDocument document, int n)
{
    if (!document.text.HasAccount(n))
        return ConfigError("no account " + Number(n) + " in " + document.file.path);
    // Must come before RemoveAccount, which takes away the login, host and port the entry is named
    // by.
    const auto entry = EntryOf(document, n);
    document.text.RemoveAccount(n);
    // The file goes first: if it cannot be saved, the account is still in it and its password
    // still in the keyring.
    try {
        accounts::Save(document);
    } catch (const std::exception& e) {
        return Failed(e.what());
    }
    if (entry && !OthersUse(document, n, *entry)) {
        try {
            keyring::Remove(*entry);
        } catch (const keyring::Failure& e) {
            return Failed("account " + Number(n) + " removed; its password stays in the keyring: " + e.what());
        }
    }
    return 0;
}

// Stores the password in one place and clears the other: each branch sets one of the keys Password
// and Keyring and removes the other. What can be refused is checked before anything is written.
int Password(accounts::ConfigDocument document, int n, bool inFile)
{
    // The account as it was before the edits; its keyring mark is needed again at the end, when
    // the text no longer has it.
    const accounts::Account a = document.Parsed().accounts[static_cast<std::size_t>(n)];
    // The keyring entry is named by these three, so a password cannot be filed without them. The
    // test holds for --in-file too.
    if (a.host.empty() || a.login.empty() || a.port <= 0)
        return ConfigError("account " + Number(n) + " needs Host, Port and Login first: nostrel-accounts set " +
                           Number(n) + " Host=HOST Port=PORT Login=LOGIN");
    const auto inTheFile = document.text.Value(n, "Password");
    // Enter alone has a meaning only when the keyring is the goal and the file holds a password
    // that is not empty; the prompt offers it just then.
    const bool canMove = !inFile && inTheFile && !inTheFile->empty();
    const auto typed = terminal::ReadSecret("Password for account " + Number(n) +
                                            (canMove ? " (Enter alone moves the file's to the keyring): " : ": "));
    // No input counts as an empty line: it moves the file's password where that is possible and is
    // otherwise refused below.
    std::string password = typed.value_or("");
    if (password.empty() && canMove)
        password = *inTheFile;
    if (password.empty())
        return ConfigError("no password given; nothing changed");
    try {
        // Checked for both places, and before the keyring is touched, so a refused password
        // changes nothing.
        accounts::CheckValue("Password", password);
    } catch (const accounts::EEdit& e) {
        return ConfigError(e.what());
    }
    const std::string entry = keyring::PasswordKey(a.login, a.host, a.port);
    if (inFile) {
        document.text.Set(n, "Password", password);
        document.text.Remove(n, "Keyring");
    } else {
        // The keyring is written before the password leaves the text. If that fails, the function
        // returns without saving and the file keeps the password it had.
        try {
            keyring::Write(entry, password);
        } catch (const keyring::Failure& e) {
            // Without a keyring service another try would not help, so this message names
            // --in-file as the way out; other failures are only reported.
            if (e.kind == keyring::Failure::Kind::NoService)
                return Failed(std::string(e.what()) + "; nostrel-accounts password " + Number(n) +
                              " --in-file keeps it in the file instead; nothing changed");
            return Failed(std::string(e.what()) + "; nothing changed");
        }
        document.text.Remove(n, "Password");
        document.text.Set(n, "Keyring", "1");
    }
    try {
        accounts::Save(document);
    } catch (const std::exception& e) {
        return Failed(e.what());
    }
    // Only after the save, when the file is sure to hold the password. An account that had no
    // keyring mark has no entry to clear, and one that another account names stays.
    if (inFile && a.keyring && !OthersUse(document, n, entry)) {
        try {
            keyring::Remove(entry);
        } catch (const keyring::Failure&) {
            // The file holds the password now; an entry left behind is not used.
        }
    }
    std::printf("account %s: the password is %s\n", Number(n).c_str(),
                inFile ? ("in " + document.file.path).c_str() : "in the keyring");
    return 0;
}

// Runs one poll of one account and reports it. An empty failure means success from here on: it
// selects the output and the exit status.
int Test(const accounts::ConfigDocument& document, int n, bool json)
{
    // A copy to change: the poller is given the whole configuration, so the other accounts are
    // switched off in it, and the file stays as it is.
    accounts::Configuration config = document.Parsed();
    for (int other = 1; other <= kAccountCount; ++other)
        if (other != n)
            config.accounts[static_cast<std::size_t>(other)].enabled = false;
    // Works on config in place, so it has to come before the account is judged and before the
    // poller gets the configuration.
    accounts::ReadKeyringPasswords(config);
    const accounts::Account& a = config.accounts[static_cast<std::size_t>(n)];
    std::string failure;
    // A problem is reported as the result of the test, in JSON if asked, with status 1. An account
    // that is merely not enabled is a configuration error, status 2, and prints no JSON.
    if (!a.problem.empty())
        failure = a.problem;
    else if (!a.enabled)
        return ConfigError("account " + Number(n) + " lacks a host, port, login or password");
    TRowResult result;
    // With a problem already known there is no poll, and result keeps its defaults, which the
    // failure output does not use.
    if (failure.empty()) {
        // Declared before the poller, whose callback refers to it: locals are destroyed in reverse
        // order, so the tokens outlive the poller.
        oauth::AccountTokens tokens;
        TPoller poller(nullptr);
        poller.AccessToken = [&](int row, const accounts::Account& account, bool refused) {
            return tokens.AccessToken(row, account, refused);
        };
        poller.ApplyAccounts(config);
        poller.Poll();
        // Copied out, because the poller ends with this block and the output below still needs the
        // result.
        result = poller.Result(n);
        failure = result.ok ? "" : result.failure;
    }
    if (json) {
        if (failure.empty())
            std::printf("{\"account\":\"%s\",\"ok\":true,\"count\":%d,\"security\":\"%s\",\"text\":%s}\n",
                        Number(n).c_str(), result.count, pop3::SecurityName(result.security),
                        terminal::JsonString(result.securityText).c_str());
        else
            std::printf("{\"account\":\"%s\",\"ok\":false,\"error\":%s}\n", Number(n).c_str(),
                        terminal::JsonString(failure).c_str());
    } else if (failure.empty()) {
        // Only a count of 1 drops the "s": "0 letters", "1 letter", "2 letters".
        std::printf("%s  %d letter%s, %s\n", Number(n).c_str(), result.count, result.count == 1 ? "" : "s",
                    result.securityText.c_str());
    } else {
        std::printf("%s  Failed: %s\n", Number(n).c_str(), terminal::Printable(failure).c_str());
    }
    return failure.empty() ? 0 : 1;
}

// Leads each command but signin along one path: locate the file, read the secret word if it needs
// one, open it for editing, then hand the document to the command.
int Run(const Options& o)
{
    // Goes first because SignIn finds and loads the configuration itself; further down, the secret
    // word would be asked twice.
    if (o.command == "signin")
        return tools::SignIn(kTool, o.folder, o.account, o.device);
    const Place place = Locate(o);
    // These two may start without a file, since they can create one. The others, remove included,
    // need something that is already there.
    const bool writes = o.command == "set" || o.command == "password";
    if (!place.exists && !writes)
        return ConfigError("no Config.cod or Config.ini in " + Looked(place) + "; " + kHowToAdd);
    std::string secretWord;
    if (place.file.enciphered) {
        secretWord = terminal::ReadSecret("Secret word: ").value_or("");
        if (secretWord.empty())
            return ConfigError("no secret word given for " + place.file.path);
    }
    accounts::ConfigDocument document;
    // Runs for a file that does not exist yet as well, when set or password is to make it.
    try {
        document = accounts::OpenForEdit(place.file, secretWord);
    } catch (const accounts::EEdit& e) {
        return ConfigError(e.what());
    }
    if (o.command == "list")
        return List(document, o.json);
    if (o.command == "show")
        return Show(document, o.account);
    // The writing commands take the document by value; moving it in spares a copy, and nothing
    // here uses it afterwards.
    if (o.command == "set")
        return Set(std::move(document), o.account, o.settings);
    if (o.command == "remove")
        return Remove(std::move(document), o.account);
    if (o.command == "password")
        return Password(std::move(document), o.account, o.inFile);
    // Only test is left: Parse lets no other command through. A new command must be added both
    // there and above this line.
    return Test(document, o.account, o.json);
}

} // namespace

int main(int argc, char* argv[])
{
    ::signal(SIGPIPE, SIG_IGN);
    // Comes before anything that could read a secret word or a password.
    terminal::KeepSecretsOutOfCoreDumps();
    const terminal::Arguments args = terminal::ArgumentsOf(argc, argv);
    if (terminal::PrintHelpOrVersion(kTool, kUsage, args))
        return terminal::FinishOutput(kTool, 0);
    // Parsed before QCoreApplication is built, because Qt may take arguments it recognises out of
    // argv. A usage error also returns without starting Qt.
    Options options;
    if (const auto problem = Parse(args, options))
        return UsageError(*problem);
    // The keyring and a test wait in the event loop.
    QCoreApplication qt(argc, argv);
    Application().Initialize();
    Application().SetTitle("Nostrel");
    try {
        return terminal::FinishOutput(kTool, Run(options));
    } catch (const std::exception& e) {
        // Catches what the commands do not handle themselves, so an unexpected exception still
        // ends in one message and status 1.
        return terminal::FinishOutput(kTool, Failed(e.what()));
    }
}
