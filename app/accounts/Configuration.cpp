/*
 * Finds a configuration file, reads it whole and turns its lines into a table of accounts with a
 * few general settings. Load refuses files and lines that are too big, deciphers when asked, and
 * hands the lines to ParseLines, which walks them once and then settles which accounts are
 * enabled. The helpers before them check single values and word the messages for mistakes. Faults
 * end up as data in the returned Configuration: error for what stopped the load, notes for lines
 * without effect, and a problem text that disables one account only. A later line overrides an
 * earlier one of the same key, so an account is judged only after the last line.
 */
#include "app/accounts/Configuration.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>

#include "app/accounts/AuthSettings.h"
#include "platform/Convert.h"
#include "platform/Exceptions.h"
#include "platform/StringList.h"

namespace accounts {

namespace {

// Counted in bytes without the line end: a line of exactly 4096 passes, 4097 is refused.
constexpr std::size_t kMaxLine = 4096;
// A configuration is a few dozen lines; a bigger file is not one (and
// reading it whole would cost memory for nothing).
constexpr std::uintmax_t kMaxFileBytes = 1024 * 1024;

// The keys a line may have; any other has no effect, and is named. Timer,
// Notify, OnNewMail and MailProgram take any number; the others name an
// account.
constexpr std::string_view kAccountKeys[] = {
    "Host",           "Port",           "Login",         "Password",      "Keyring",           "Security",
    "TlsFingerprint", "Auth",           "OAuthProvider", "OAuthClientId", "OAuthClientSecret", "OAuthAuthorizeUrl",
    "OAuthTokenUrl",  "OAuthDeviceUrl", "OAuthScope",    "Name"};
// KeyNote checks the account range only for the table above, so a key placed here may carry any
// number without a note.
constexpr std::string_view kOtherKeys[] = {"Timer", "Notify", "OnNewMail", "MailProgram"};
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Load needs this twice: on the raw bytes, and on the first line once it is deciphered, since a
// mark may have been enciphered with the text.
void DropByteOrderMark(std::string& text)
{
    if (text.starts_with(kByteOrderMark))
        text.erase(0, kByteOrderMark.size());
}

// Works on ASCII letters alone, so the result does not depend on the locale and the bytes of UTF-8
// text pass through unchanged.
char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerAscii(std::string text)
{
    for (char& c : text)
        c = Lower(c);
    return text;
}

// An empty value also gives none; ParseLines tells it apart from a bad one, since only the latter
// is a problem. Blanks are not trimmed, so "tls " is not recognised.
std::optional<Security> SecurityFromValue(const std::string& value)
{
    const std::string v = LowerAscii(value);
    if (v == "tls")
        return Security::Tls;
    if (v == "starttls")
        return Security::StartTls;
    if (v == "none")
        return Security::None;
    return std::nullopt;
}

// "sha256:" and 64 hexadecimal digits, colons between them allowed; the
// digits in lower case, or empty when the value is not of that form.
std::string FingerprintFromValue(const std::string& value)
{
    constexpr std::string_view prefix = "sha256:";
    // The prefix may be in either case: "SHA256:AB..." is taken and its digits stored as "ab...".
    if (value.size() < prefix.size() || LowerAscii(value.substr(0, prefix.size())) != prefix)
        return {};
    std::string digits;
    for (std::size_t i = prefix.size(); i < value.size(); ++i) {
        const char c = value[i];
        if (c == ':')
            continue;
        if (platform::HexDigitValue(c) < 0)
            return {};
        digits += Lower(c);
    }
    // Counted after the colons are dropped, so 64 plain digits and 32 pairs joined by 31 colons
    // (95 characters) give the same result.
    return digits.size() == 64 ? digits : std::string();
}

// Thrown and caught inside ParseLines only. It carries no line number, because the catch reads the
// loop's counter, which still stands at the offending line.
struct Stop {
    std::string reason;
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The result is a view into the caller's text and must not outlive it.
std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Why a line's account number does not convert, in the words of the
// mistake most likely behind it.
std::string NumberProblem(const std::string& text, const kod::ConfigLine& line)
{
    // The cases run from the most specific to the general one, and the first that fits gives the
    // message.
    const std::string_view whole = Trimmed(text);
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        if (whole.size() >= 2 && whole.front() == '[' && whole.back() == ']')
            return "'" + std::string(whole) + "' is a section line, which this file does not have: remove it";
        return "the line has no '=': write a key, the account's two digits, '=' and the value (Host01=pop.example.org)";
    }
    // "Host02 = localhost", "Host02 =x": blanks round "=" or after the key.
    const std::string_view before = Trimmed(std::string_view(text).substr(0, eq));
    const std::string_view after = Trimmed(std::string_view(text).substr(eq + 1));
    // For "Host02 = localhost" the "=" is at index 7 while the trimmed key has 6 characters, so
    // blanks were cut and the advice is `Host02=localhost`. Comparing sizes on both sides shows
    // whether trimming removed anything; without blanks the line falls through to the next cases.
    if (before.size() > 2 && IsDigit(before[before.size() - 1]) && IsDigit(before[before.size() - 2]) &&
        (before.size() != eq || after.size() != text.size() - eq - 1))
        return "write `" + std::string(before) + "=" + std::string(after) + "` without blanks around '='";
    // "Host1=x": one digit for the account.
    if (!before.empty() && IsDigit(before.back()) && (before.size() == 1 || !IsDigit(before[before.size() - 2])))
        return "the account number has two digits: write `" + std::string(before.substr(0, before.size() - 1)) + "0" +
               std::string(1, before.back()) + "=" + line.value + "`";
    return "the account number '" + line.numberText + "' is not a valid integer value";
}

// Whether key is one of the file's keys, and which; none when not.
std::optional<std::string_view> KnownKey(std::string_view key, bool ignoringCase)
{
    // The view returned points into the static tables, so it stays valid after the key is gone,
    // and it has the table's spelling, which the messages show as the right one.
    for (const auto& keys :
         {std::span<const std::string_view>(kAccountKeys), std::span<const std::string_view>(kOtherKeys)}) {
        for (std::string_view known : keys) {
            if (key == known || (ignoringCase && LowerAscii(std::string(key)) == LowerAscii(std::string(known))))
                return known;
        }
    }
    return std::nullopt;
}

// The note for a line whose key has no effect, or empty when it has one.
std::string KeyNote(const kod::ConfigLine& line, std::int32_t account)
{
    // An exact match is tried first, so a correct key gets at most the note on its number. Number
    // 00 passes without a note, as slot 0 exists.
    if (KnownKey(line.key, false)) {
        const bool perAccount =
            std::find(std::begin(kAccountKeys), std::end(kAccountKeys), line.key) != std::end(kAccountKeys);
        if (perAccount && (account < 0 || account > kAccountCount))
            return "there is no account " + line.numberText + " (accounts go from 01 to 10)";
        return {};
    }
    // Forgives blanks but not case, and the next test case but not blanks; a key with both
    // mistakes gets the plain note at the end.
    if (const auto key = KnownKey(Trimmed(line.key), false))
        return "unknown key '" + line.key + "' (no blanks round the key: " + std::string(*key) + line.numberText + ")";
    // "host01=x" has the key "host", which matches Host when case is ignored, so the note suggests
    // Host01.
    if (const auto key = KnownKey(line.key, true))
        return "unknown key '" + line.key + line.numberText + "' (keys are case-sensitive: " + std::string(*key) +
               line.numberText + ")";
    return "unknown key '" + line.key + "': it has no effect";
}

// Whether deciphered lines read as a configuration: a wrong secret word
// gives control characters, or a first line that is no key of ours with an
// account number (even a word one letter off garbles every few characters).
bool ReadsAsWritten(const std::vector<std::string>& lines)
{
    for (const auto& line : lines) {
        // The byte must be unsigned: as a signed char, the bytes of UTF-8 letters would be
        // negative, fall below 0x20 and make a good file look garbled.
        for (unsigned char c : line) {
            // CR, LF and NUL stop the load at their own line.
            if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != '\0') || c == 0x7F)
                return false;
        }
    }
    // Only the first line that is not skipped decides, since both ways out of the loop follow it.
    // Case is ignored here so that "host01" still reaches ParseLines and gets its note instead of
    // being blamed on the secret word.
    for (const auto& line : lines) {
        const kod::ConfigLine split = kod::SplitConfigLine(line);
        if (split.skipped)
            continue;
        if (!platform::TryStrToInt(split.numberText))
            return false;
        return KnownKey(split.key, true).has_value();
    }
    // A text that is empty or has only skipped lines gives no sign of a wrong word, so it passes.
    return true;
}

} // namespace

int Configuration::EnabledCount() const
{
    int count = 0;
    for (int n = 1; n <= kAccountCount; ++n)
        count += accounts[static_cast<std::size_t>(n)].enabled ? 1 : 0;
    return count;
}

Configuration ParseLines(std::vector<std::string> lines)
{
    // The lines are moved into the result before parsing, so the caller has them to show even when
    // a line stops the load.
    Configuration config;
    config.lines = std::move(lines);
    // One slot for each account and kind of problem. Keeping the kinds apart lets a good Security
    // line clear an earlier bad one without also wiping out a fingerprint problem.
    std::array<std::string, kAccountCount + 1> securityProblem, fingerprintProblem, authProblem;
    int lineNumber = 0;
    try {
        for (const auto& text : config.lines) {
            // Counted before anything can skip or throw, so blank and comment lines count too and
            // the number matches what an editor shows.
            ++lineNumber;
            const kod::ConfigLine line = kod::SplitConfigLine(text);
            if (line.skipped)
                continue;
            // Only a deciphered line can hold CR or LF; none of the three
            // may reach a command sent to a server or a host looked up.
            if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                throw Stop{"the line holds a CR, LF or NUL character"};
            // Checked before the key is looked at, so the keys that belong to no account need
            // digits as well: "Notify00=0", not "Notify=0".
            const auto number = platform::TryStrToInt(line.numberText);
            if (!number)
                throw Stop{NumberProblem(text, line)};
            const std::int32_t n = *number;
            // A note does not end the line's handling; the branches below still see it.
            if (std::string note = KeyNote(line, n); !note.empty())
                config.notes.push_back(LoadError{lineNumber, std::move(note)});
            // Timer03 sets account 3's own period, while Timer00 or Timer25 sets the general one.
            // This must come before the range check below, which would drop Timer25.
            if (line.key == "Timer") {
                if (n >= 1 && n <= kAccountCount)
                    config.accounts[static_cast<std::size_t>(n)].timerMs = kod::TimerFromValue(line.value).intervalMs;
                else
                    config.timer = kod::TimerFromValue(line.value);
                continue;
            }
            if (line.key == "Notify") {
                // Only exactly "0" turns it off; an empty value or a later line with any other
                // value turns it on again.
                config.notify = line.value != "0";
                continue;
            }
            if (line.key == "OnNewMail") {
                config.onNewMail = line.value;
                continue;
            }
            if (line.key == "MailProgram") {
                config.mailProgram = line.value;
                continue;
            }
            // Keeps the index below inside the array; a negative number cast to an unsigned size
            // would be huge.
            if (n < 0 || n > kAccountCount)
                continue;
            Account& account = config.accounts[static_cast<std::size_t>(n)];
            if (line.key == "Host") {
                account.host = line.value;
                account.wroteHost = true;
            } else if (line.key == "Port") {
                // An empty Port leaves an earlier one in force and marks nothing as written,
                // unlike an empty Host, which replaces the earlier host.
                if (line.value.empty())
                    continue;
                // Stored before the checks, so a port that stops the load can still be shown as it
                // was typed.
                account.portText = line.value;
                account.wrotePort = true;
                const auto port = platform::TryStrToInt(line.value);
                if (!port)
                    throw Stop{"the port '" + line.value + "' is not a valid integer value"};
                // Unlike a bad Security value, which disables one account, a port such as 0 or
                // 70000 stops the whole load.
                if (*port < 1 || *port > 65535)
                    throw Stop{"the port " + line.value + " is outside 1-65535"};
                account.port = *port;
            } else if (line.key == "Name") {
                account.name = line.value;
            } else if (line.key == "Login") {
                account.login = line.value;
                account.wroteLogin = true;
            } else if (line.key == "Password") {
                account.password = line.value;
                account.wrotePassword = true;
            } else if (line.key == "Keyring") {
                // Anything but exactly "1" means no, so a later "0" or empty line takes back an
                // earlier "1".
                account.keyring = line.value == "1";
            } else if (line.key == "Security") {
                // As with every key, a later line overrides an earlier one,
                // a bad one included.
                std::string& problem = securityProblem[static_cast<std::size_t>(n)];
                // Resetting both the problem and the setting makes the last line count alone:
                // "ssl" then "tls" gives Tls and no problem, while "tls" then "ssl" gives
                // Automatic with a problem, and the problem keeps the account disabled.
                problem.clear();
                account.security = Security::Automatic;
                if (auto security = SecurityFromValue(line.value))
                    account.security = *security;
                else if (!line.value.empty())
                    problem = "line " + std::to_string(lineNumber) + ": the security '" + line.value +
                              "' is none of tls, starttls or none";
            } else if (line.key == "TlsFingerprint") {
                std::string& problem = fingerprintProblem[static_cast<std::size_t>(n)];
                problem.clear();
                // A bad value leaves the fingerprint empty, which looks the same as none given.
                // The problem text is what tells them apart and keeps the account from being
                // enabled without the check its owner asked for.
                account.tlsFingerprint = FingerprintFromValue(line.value);
                if (account.tlsFingerprint.empty() && !line.value.empty())
                    problem = "line " + std::to_string(lineNumber) +
                              ": the fingerprint is not sha256: followed by 64 hexadecimal digits";
            } else {
                // Keys without a branch above all come here, unknown ones included. They share one
                // problem slot for each account.
                ApplyAuthLine(account, line.key, line.value, lineNumber, authProblem[static_cast<std::size_t>(n)]);
            }
        }
    } catch (const Stop& stop) {
        // Returning here skips the loop below, which is why no account is enabled after a stop
        // even if its lines were complete.
        config.error = LoadError{lineNumber, stop.reason};
        return config;
    }
    for (int n = 0; n <= kAccountCount; ++n) {
        Account& account = config.accounts[static_cast<std::size_t>(n)];
        const auto slot = static_cast<std::size_t>(n);
        // One problem is shown at a time: security first, then fingerprint, then the sign-in
        // lines. OAuthProblem is asked only when none of these has anything to say.
        account.problem = !securityProblem[slot].empty() ? securityProblem[slot] : fingerprintProblem[slot];
        if (account.problem.empty())
            account.problem = !authProblem[slot].empty() ? authProblem[slot] : OAuthProblem(account, n);
        if (n == 0)
            continue; // never checked
        // A portText that is not empty is enough here, since a port outside 1 to 65535 has already
        // stopped the load.
        account.enabled = !account.host.empty() && !account.portText.empty() && !account.login.empty() &&
                          (account.auth == Auth::OAuth2 || account.keyring || !account.password.empty()) &&
                          account.problem.empty();
        // Done after the last line rather than while parsing, because the Password line may come
        // before or after the Keyring line.
        if (account.keyring)
            account.password.clear(); // the keyring's entry is the password
    }
    return config;
}

std::optional<ConfigFile> Find(const std::vector<std::string>& folders)
{
    // The order of folders outranks the kind of file: a Config.ini in the first folder wins over a
    // Config.cod in the second.
    for (const auto& folder : folders) {
        const QDir dir(QString::fromStdString(folder));
        for (const char* name : {"Config.cod", "Config.ini"}) {
            const QString path = dir.filePath(QString::fromLatin1(name));
            // Index 7 is the first letter after "Config.", so 'c' means the enciphered file. A
            // folder that happens to have one of these names is passed over.
            if (QFileInfo(path).isFile())
                return ConfigFile{path.toStdString(), name[7] == 'c'};
        }
    }
    return std::nullopt;
}

std::string UserConfigFolder()
{
    // An empty or relative value is ignored. With HOME unset as well, the result is
    // "/.config/nostrel".
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/nostrel";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/nostrel";
}

std::vector<std::string> DefaultFolders()
{
    return {".", UserConfigFolder()};
}

Configuration Load(const ConfigFile& file, const std::string& secretWord)
{
    std::string bytes;
    try {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(file.path, error);
        if (!error && size > kMaxFileBytes)
            throw std::runtime_error("the file holds " + std::to_string(size) +
                                     " bytes; a configuration is a few lines, and more than 1 MB is not read");
        bytes = platform::ReadFileBytes(file.path);
    } catch (const std::exception& e) {
        Configuration config;
        config.error = LoadError{0, e.what()};
        return config;
    }
    DropByteOrderMark(bytes);
    // Taking LF CR as one break avoids an empty line between the two characters, which would put
    // the line numbers in messages out of step.
    std::vector<std::string> lines = platform::SplitLines(bytes, {.lfCrIsOneBreak = true});
    // A line the reader would cut (a password pasted twice, a file that is
    // no configuration) must not go out cut without a word.
    for (std::size_t n = 0; n < lines.size(); ++n) {
        if (lines[n].size() > kMaxLine) {
            Configuration config;
            // Keeps the lines before the long one, so n lines remain and the error names line n +
            // 1. For Config.cod this runs before deciphering, so the lines kept are still
            // enciphered.
            lines.resize(n);
            config.lines = std::move(lines);
            config.error = LoadError{static_cast<int>(n + 1), "the line is longer than " + std::to_string(kMaxLine) +
                                                                  " characters; no line of a configuration is"};
            return config;
        }
    }
    if (file.enciphered) {
        // All the lines are deciphered in one call and in file order, because the key stream runs
        // on from one line to the next.
        TStringList list;
        for (auto& line : lines)
            list.Add(std::move(line));
        std::optional<LoadError> error;
        try {
            kod::DecipherConfigLines(list, secretWord);
        } catch (const kod::EDecipherError& e) {
            error = LoadError{e.Line, e.what()};
        }
        // Read back whether or not deciphering failed, so that after an error the result still has
        // the lines as far as they got.
        lines = list.Lines();
        if (error) {
            Configuration config;
            config.lines = std::move(lines);
            config.error = std::move(error);
            return config;
        }
        // Must come before the check below: with the mark still in front, the first key would not
        // be recognised and a right secret word would be refused.
        if (!lines.empty())
            DropByteOrderMark(lines.front());
        if (!ReadsAsWritten(lines)) {
            // What it deciphered to means nothing; showing it would only
            // show garbage.
            Configuration config;
            config.error = LoadError{0, "the secret word does not fit this Config.cod"};
            config.wrongSecretWord = true;
            return config;
        }
    }
    return ParseLines(std::move(lines));
}

std::string NoFileText(const std::vector<std::string>& folders)
{
    std::string places;
    for (const auto& folder : folders) {
        // With an error code, a path that cannot be made absolute does not throw; the folder is
        // then named as it was given.
        std::error_code error;
        const auto absolute = std::filesystem::absolute(folder, error);
        places += (places.empty() ? "" : " or ") + (error ? folder : absolute.lexically_normal().string());
    }
    return "Not file Config.ini (nor Config.cod) in " + places;
}

std::string ErrorText(const LoadError& error)
{
    // Serves the notes as well as the error, since both are LoadErrors.
    return error.line > 0 ? "line " + std::to_string(error.line) + ": " + error.reason : error.reason;
}

} // namespace accounts
