/*
 * Turns a command line into an argument list and runs it as a separate process. OpenMailProgram
 * chains the steps: it splits the line and passes the result to Start with the system environment,
 * or hands a mailto link to the desktop when there is no line. NewMailEnvironment only builds
 * variables. The functions share no state.
 */
#include "app/window/Launch.h"

#include <QDesktopServices>
#include <QProcess>
#include <QUrl>

#include "app/notify/MailNotifier.h"

namespace launch {

std::optional<std::vector<std::string>> SplitCommand(const std::string& line)
{
    std::vector<std::string> argv;
    std::string word;
    // inWord is kept apart from word being non-empty so that "" still counts as an argument: a ""
    // b gives three.
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                // The bound is checked first, so line[i + 1] stays inside the text. A backslash
                // before any other character, as in "a\b", rejects the whole line.
                if (i + 1 >= line.size() || std::string_view("\"`$\\").find(line[i + 1]) == std::string_view::npos)
                    return std::nullopt;
                word += line[++i];
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (inWord)
                argv.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is emptied before the next word.
            word.clear();
            inWord = false;
        } else if (c == '"') {
            quoted = inWord = true;
        } else if (c == '%') {
            // Field codes mean nothing here; "%%" is a percent sign.
            if (i + 1 < line.size() && line[i + 1] == '%') {
                word += '%';
                inWord = true;
            }
            // Steps over the character after the percent sign. A %u standing alone leaves inWord
            // false, so it yields no argument.
            ++i;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted)
        return std::nullopt;
    if (inWord)
        argv.push_back(std::move(word));
    if (argv.empty())
        return std::nullopt;
    return argv;
}

QProcessEnvironment NewMailEnvironment(QProcessEnvironment base, const TNewMail& mail, std::int64_t total)
{
    base.insert(QStringLiteral("NOSTREL_NEW"), QString::number(mail.count));
    base.insert(QStringLiteral("NOSTREL_TOTAL"), QString::number(total));
    int n = 0;
    for (const auto& message : mail.newest) {
        const QString suffix = QString::number(++n);
        base.insert(QStringLiteral("NOSTREL_ACCOUNT_") + suffix, notice::HeaderText(message.account));
        base.insert(QStringLiteral("NOSTREL_FROM_") + suffix, notice::HeaderText(message.from));
        base.insert(QStringLiteral("NOSTREL_SUBJECT_") + suffix, notice::HeaderText(message.subject));
    }
    return base;
}

// argv must hold at least the program, since front() is read unchecked; SplitCommand never returns
// an empty list.
std::string Start(const std::vector<std::string>& argv, const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProgram(QString::fromStdString(argv.front()));
    QStringList arguments;
    for (std::size_t i = 1; i < argv.size(); ++i)
        arguments << QString::fromStdString(argv[i]);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    if (process.startDetached())
        return {};
    return "cannot start " + argv.front() + ": " + process.errorString().toStdString();
}

std::string OpenMailProgram(const std::string& commandLine)
{
    if (commandLine.empty()) {
        if (QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:"))))
            return {};
        return "the desktop has no mail program for mailto links";
    }
    // A line of blanks is not empty, so it gets here and is reported as no command instead of
    // opening the mailto handler.
    const auto argv = SplitCommand(commandLine);
    if (!argv)
        return "the MailProgram line is not a command: " + commandLine;
    return Start(*argv, QProcessEnvironment::systemEnvironment());
}

} // namespace launch
