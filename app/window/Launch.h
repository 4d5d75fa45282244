#pragma once
// Starting the user's programs: the command run on new mail and the mail
// program. A command line is split as a desktop entry's Exec line is
// (blanks separate arguments, double quotes group them, and inside quotes
// a backslash takes ", `, $ and \ literally; "%%" is "%"), and started
// without a shell, detached, so it neither waits for nor outlives the
// window's own state.
#include <QProcessEnvironment>

#include <optional>
#include <string>
#include <vector>

#include "app/poll/Poller.h"

namespace launch {

// The arguments of an Exec-style line; none for an empty line, an
// unclosed quote or a lone backslash outside the rules above.
std::optional<std::vector<std::string>> SplitCommand(const std::string& line);

// What the command on new mail gets in its environment: NOSTREL_NEW (the
// letters new in this poll), NOSTREL_TOTAL, and for each listed letter n
// (1 to 3) NOSTREL_ACCOUNT_n, NOSTREL_FROM_n and NOSTREL_SUBJECT_n, as the
// notification shows them: decoded, control characters removed.
QProcessEnvironment NewMailEnvironment(QProcessEnvironment base, const TNewMail& mail, std::int64_t total);

// Starts the command; an empty text when it started, else why not.
std::string Start(const std::vector<std::string>& argv, const QProcessEnvironment& environment);

// Opens the mail program: the given command line when it is not empty,
// else the desktop's handler of mailto links. An empty text when it
// started, else why not.
std::string OpenMailProgram(const std::string& commandLine);

} // namespace launch
