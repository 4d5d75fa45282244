/*
 * Runs one mail check from the command line by driving the main form's own code. Run builds the
 * form with an environment fit for a terminal, loads the configuration, applies the accounts and
 * then calls the timer handler once. The results are read from the form afterwards, so that order
 * has to stay. They go to standard output as text lines or as one JSON object.
 */
#include "app/Check.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

#include "app/FMail.h"
#include "app/Terminal.h"
#include "net/pop3/Pop3.h"
#include "platform/widgets/Controls.h"

namespace check {

namespace {

// The message goes to standard error in both modes; with json, standard output also gets an
// object, so a program reading it finds valid JSON. Returning the status lets Run leave in one
// statement.
int FailLoad(bool json, const std::string& text)
{
    if (json) {
        QJsonObject out{{"ok", false}, {"error", platform::ToDisplay(text)}};
        std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    }
    std::fprintf(stderr, "nostrel: %s\n", text.c_str());
    return 2;
}

std::string FolderList(const std::vector<std::string>& folders)
{
    std::string text;
    for (const auto& folder : folders)
        text += (text.empty() ? "" : " or ") + folder;
    return text;
}

} // namespace

int Run(const Options& options)
{
    TFMailEnvironment environment;
    environment.folders = options.folders;
    // Answers for the form in place of the platform's own tray query.
    environment.trayAvailable = [] { return false; };
    environment.askSecretWord = [] { return terminal::ReadSecret("Secret word: ").value_or(""); };
    TFMail form(environment);

    const auto load = form.LoadConfiguration();
    switch (load.outcome) {
    case TFMail::LoadResult::Outcome::NoFile:
        return FailLoad(options.json, "Not file Config.ini (nor Config.cod) in " + FolderList(options.folders));
    case TFMail::LoadResult::Outcome::NoSecretWord:
        return FailLoad(options.json, "no secret word given for Config.cod");
    case TFMail::LoadResult::Outcome::Stopped:
        return FailLoad(options.json, load.reason);
    case TFMail::LoadResult::Outcome::Loaded:
        break;
    }
    form.ApplyAccounts();
    // Called by hand for a single round; the results are read straight after it returns.
    form.TimTimer(&form);

    bool allGood = true;
    QJsonArray accounts;
    for (int row = 1; row <= kAccountCount; ++row) {
        if (!form.Accounts.accounts[static_cast<std::size_t>(row)].enabled)
            continue;
        const std::string& host = form.Accounts.accounts[static_cast<std::size_t>(row)].host;
        const std::string& failure = form.RowFailure(row);
        // Pop counts from 0 and the account table from 1: row 3 uses accounts[3] and Pop[2].
        const auto count = form.Pop[static_cast<std::size_t>(row - 1)]->MessageCount();
        QJsonObject account{{"row", row}, {"host", platform::ToDisplay(host)}, {"ok", failure.empty()}};
        if (failure.empty()) {
            account["count"] = count;
            if (!options.json)
                std::printf("%2d  %-32s  %d\n", row, host.c_str(), count);
        } else {
            allGood = false;
            account["error"] = platform::ToDisplay(failure);
            if (!options.json)
                std::printf("%2d  %-32s  Failed: %s\n", row, host.c_str(), failure.c_str());
        }
        accounts.append(account);
    }
    if (options.json) {
        QJsonObject out{{"ok", allGood}, {"accounts", accounts}, {"total", static_cast<qint64>(form.Kod.MailTotal)}};
        std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    } else {
        std::printf("Total: %lld\n", static_cast<long long>(form.Kod.MailTotal));
    }
    // With no account enabled the loop sets nothing, so the status is 0.
    return allGood ? 0 : 1;
}

} // namespace check
