#include "app/accounts/Configuration.h"

#include <QDir>
#include <QFileInfo>

#include <cstdlib>

#include "app/accounts/AuthSettings.h"
#include "platform/Convert.h"
#include "platform/Exceptions.h"
#include "platform/StringList.h"

namespace accounts {

namespace {

constexpr std::size_t kMaxLine = 4096;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void DropByteOrderMark(std::string& text)
{
    if (text.starts_with(kByteOrderMark))
        text.erase(0, kByteOrderMark.size());
}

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
    return digits.size() == 64 ? digits : std::string();
}

struct Stop {
    std::string reason;
};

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
    Configuration config;
    config.lines = std::move(lines);
    std::array<std::string, kAccountCount + 1> securityProblem, fingerprintProblem, authProblem;
    int lineNumber = 0;
    try {
        for (const auto& text : config.lines) {
            ++lineNumber;
            const kod::ConfigLine line = kod::SplitConfigLine(text);
            if (line.skipped)
                continue;
            // Only a deciphered line can hold CR or LF; none of the three
            // may reach a command sent to a server or a host looked up.
            if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                throw Stop{"the line holds a CR, LF or NUL character"};
            const auto number = platform::TryStrToInt(line.numberText);
            if (!number)
                throw Stop{"the account number '" + line.numberText + "' is not a valid integer value"};
            const std::int32_t n = *number;
            if (line.key == "Timer") {
                if (n >= 1 && n <= kAccountCount)
                    config.accounts[static_cast<std::size_t>(n)].timerMs = kod::TimerFromValue(line.value).intervalMs;
                else
                    config.timer = kod::TimerFromValue(line.value);
                continue;
            }
            if (line.key == "Notify") {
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
            if (n < 0 || n > kAccountCount)
                continue;
            Account& account = config.accounts[static_cast<std::size_t>(n)];
            if (line.key == "Host") {
                account.host = line.value;
                account.wroteHost = true;
            } else if (line.key == "Port") {
                if (line.value.empty())
                    continue;
                account.portText = line.value;
                account.wrotePort = true;
                const auto port = platform::TryStrToInt(line.value);
                if (!port)
                    throw Stop{"the port '" + line.value + "' is not a valid integer value"};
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
                account.keyring = line.value == "1";
            } else if (line.key == "Security") {
                // As with every key, a later line overrides an earlier one,
                // a bad one included.
                std::string& problem = securityProblem[static_cast<std::size_t>(n)];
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
                account.tlsFingerprint = FingerprintFromValue(line.value);
                if (account.tlsFingerprint.empty() && !line.value.empty())
                    problem = "line " + std::to_string(lineNumber) +
                              ": the fingerprint is not sha256: followed by 64 hexadecimal digits";
            } else {
                ApplyAuthLine(account, line.key, line.value, lineNumber, authProblem[static_cast<std::size_t>(n)]);
            }
        }
    } catch (const Stop& stop) {
        config.error = LoadError{lineNumber, stop.reason};
        return config;
    }
    for (int n = 0; n <= kAccountCount; ++n) {
        Account& account = config.accounts[static_cast<std::size_t>(n)];
        const auto slot = static_cast<std::size_t>(n);
        account.problem = !securityProblem[slot].empty() ? securityProblem[slot] : fingerprintProblem[slot];
        if (account.problem.empty())
            account.problem = !authProblem[slot].empty() ? authProblem[slot] : OAuthProblem(account, n);
        if (n == 0)
            continue; // never checked
        account.enabled = !account.host.empty() && !account.portText.empty() && !account.login.empty() &&
                          (account.auth == Auth::OAuth2 || account.keyring || !account.password.empty()) &&
                          account.problem.empty();
        if (account.keyring)
            account.password.clear(); // the keyring's entry is the password
    }
    return config;
}

std::optional<ConfigFile> Find(const std::vector<std::string>& folders)
{
    for (const auto& folder : folders) {
        const QDir dir(QString::fromStdString(folder));
        for (const char* name : {"Config.cod", "Config.ini"}) {
            const QString path = dir.filePath(QString::fromLatin1(name));
            if (QFileInfo(path).isFile())
                return ConfigFile{path.toStdString(), name[7] == 'c'};
        }
    }
    return std::nullopt;
}

std::string UserConfigFolder()
{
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
        bytes = platform::ReadFileBytes(file.path);
    } catch (const std::exception& e) {
        Configuration config;
        config.error = LoadError{0, e.what()};
        return config;
    }
    DropByteOrderMark(bytes);
    std::vector<std::string> lines = platform::SplitLines(bytes, {.lfCrIsOneBreak = true, .maxLineLength = kMaxLine});
    if (file.enciphered) {
        TStringList list;
        for (auto& line : lines)
            list.Add(std::move(line));
        std::optional<LoadError> error;
        try {
            kod::DecipherConfigLines(list, secretWord);
        } catch (const kod::EDecipherError& e) {
            error = LoadError{e.Line, e.what()};
        }
        lines = list.Lines();
        if (error) {
            Configuration config;
            config.lines = std::move(lines);
            config.error = std::move(error);
            return config;
        }
        if (!lines.empty())
            DropByteOrderMark(lines.front());
    }
    return ParseLines(std::move(lines));
}

std::string ErrorText(const LoadError& error)
{
    return error.line > 0 ? "line " + std::to_string(error.line) + ": " + error.reason : error.reason;
}

} // namespace accounts
