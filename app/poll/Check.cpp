/*
 * Checks the configured accounts once from the command line and turns the outcome into text or
 * JSON on standard output and an exit status. Main prepares the process and calls Run, which lets
 * Checked do the work and then tests whether the output was really written. Checked loads the
 * configuration, fills in keyring passwords, polls, and reports row by row; each step needs the
 * one before it. Messages for people go to standard error, so that standard output in JSON mode
 * holds nothing but the object.
 */
#include "app/poll/Check.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "app/oauth/AccountTokens.h"
#include "app/poll/KeyringPasswords.h"
#include "app/poll/Poller.h"
#include "app/terminal/Terminal.h"
#include "platform/Application.h"

namespace check {

namespace {

// JSON strings are Unicode: UTF-8 where the bytes are valid UTF-8, else
// Latin-1, so every byte shows as something. The writer escapes control
// characters as JSON does.
QString JsonText(std::string_view bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of a start kept for more
    // input. The single byte E9 is such a case and comes out as "é" by way of Latin-1.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return utf8.hasError() ? QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size())) : text;
}

void PrintJson(const QJsonObject& object)
{
    // The compact form has no line breaks of its own, so each object takes exactly one line.
    std::printf("%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
}

// Returns the exit status for "nothing was checked", so that callers can return its result
// directly. The JSON gets the text as it is, since its writer escapes; only the terminal's copy
// goes through Printable.
int FailLoad(bool json, const std::string& text)
{
    if (json)
        PrintJson({{"ok", false}, {"error", JsonText(text)}});
    std::fprintf(stderr, "nostrel: %s\n", terminal::Printable(text).c_str());
    return 2;
}

int Checked(const Options& options)
{
    const auto file = accounts::Find(options.folders);
    if (!file)
        return FailLoad(options.json, accounts::NoFileText(options.folders) +
                                          "; add an account with: nostrel-accounts set 01 Host=HOST Port=PORT "
                                          "Login=LOGIN");
    std::string secretWord;
    if (file->enciphered) {
        // No answer and an empty answer are treated alike: the file is not loaded without a word.
        secretWord = terminal::ReadSecret("Secret word: ").value_or("");
        if (secretWord.empty())
            return FailLoad(options.json, "no secret word given for Config.cod");
    }
    accounts::Configuration config = accounts::Load(*file, secretWord);
    if (config.error)
        return FailLoad(options.json, file->path + ", " + accounts::ErrorText(*config.error));
    // Has to come before the rows are counted and handed to the poller: a failed read disables its
    // account and sets problem, which the loops below report.
    accounts::ReadKeyringPasswords(config);
    // Lines that had no effect (a mistyped key) are said, and the check goes on.
    QJsonArray notes;
    for (const auto& note : config.notes) {
        const std::string text = file->path + ", " + accounts::ErrorText(note);
        std::fprintf(stderr, "nostrel: %s\n", terminal::Printable(text).c_str());
        notes.append(JsonText(text));
    }

    // Rows the file names but cannot check (an unknown security value) are
    // failures to report; rows it leaves incomplete are simply not there.
    bool anyProblem = false;
    for (int row = 1; row <= kAccountCount; ++row)
        anyProblem = anyProblem || !config.accounts[static_cast<std::size_t>(row)].problem.empty();
    if (config.EnabledCount() == 0 && !anyProblem)
        return FailLoad(options.json, "no account to check in " + file->path);

    // Declared before the poller, whose callback refers to it, so that it is destroyed after the
    // poller.
    oauth::AccountTokens tokens;
    TPoller poller(nullptr);
    poller.AccessToken = [&](int row, const accounts::Account& account, bool refused) {
        return tokens.AccessToken(row, account, refused);
    };
    poller.ApplyAccounts(config);
    // No event loop runs after this: the results are read as soon as Poll returns.
    poller.Poll();

    bool allGood = true;
    QJsonArray rows;
    for (int row = 1; row <= kAccountCount; ++row) {
        const accounts::Account& account = config.accounts[static_cast<std::size_t>(row)];
        // A row that is off without a problem is left out of the report. A row whose keyring
        // password could not be read is off with a problem, so it appears with kind
        // "configuration" and makes the exit status 1.
        if (!account.enabled && account.problem.empty())
            continue;
        const TRowResult& result = poller.Result(row);
        const std::string failure = account.enabled ? result.failure : account.problem;
        const bool ok = account.enabled && result.ok;
        QJsonObject out{{"row", row}, {"host", JsonText(account.host)}, {"ok", ok}};
        const std::string host = terminal::Printable(account.host);
        if (ok) {
            out["count"] = result.count;
            out["security"] = pop3::SecurityName(result.security);
            out["auth"] = QString::fromStdString(result.auth);
            // A password login goes unsaid, as it always did.
            const std::string how =
                result.auth == "password" ? result.securityText : result.securityText + ", " + result.auth;
            if (!options.json)
                std::printf("%2d  %-32s  %d  %s\n", row, host.c_str(), result.count, how.c_str());
        } else {
            allGood = false;
            out["error"] = JsonText(failure);
            out["kind"] = account.enabled ? pop3::FailureKindName(result.reason.kind) : "configuration";
            if (!options.json)
                std::printf("%2d  %-32s  Failed: %s\n", row, host.c_str(), terminal::Printable(failure).c_str());
        }
        rows.append(out);
    }
    // Text rows were printed as the loop went; the JSON waits until here because "ok" and the list
    // are known only after the last row.
    if (options.json)
        PrintJson({{"ok", allGood},
                   {"accounts", rows},
                   {"total", static_cast<qint64>(poller.MailTotal())},
                   {"notes", notes}});
    else
        std::printf("Total: %lld\n", static_cast<long long>(poller.MailTotal()));
    return allGood ? 0 : 1;
}

} // namespace

int Run(const Options& options)
{
    // Standard output is buffered when it goes to a file or pipe, so a write error may show only
    // at the flush; ferror catches one from an earlier print.
    const int status = Checked(options);
    // A full disk or a closed pipe must not read as a good check.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "nostrel: cannot write the output: %s\n", std::strerror(errno));
        // A status of 1 or 2 already tells of a failure and is kept; only 0 is turned into 1.
        return status == 0 ? 1 : status;
    }
    return status;
}

int Main(int argc, char* argv[], const Options& options)
{
    // Ignored from the start, so that a write to a closed pipe fails and reaches the test in Run
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    terminal::KeepSecretsOutOfCoreDumps();
    // Installed before the QCoreApplication is made, so that messages from its construction pass
    // through here too. Debug, info and warning messages are dropped.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            std::fprintf(stderr, "nostrel: %s\n", text.toLocal8Bit().constData());
    });
    QCoreApplication qt(argc, argv);
    Application().Initialize();
    Application().SetTitle("Nostrel");
    try {
        return Run(options);
    } catch (const std::exception& e) {
        // An exception that leaves Run ends with FailLoad's status, not with 1, which stands for
        // an account that failed.
        std::fprintf(stderr, "nostrel: %s\n", e.what());
        return 2;
    }
}

} // namespace check
