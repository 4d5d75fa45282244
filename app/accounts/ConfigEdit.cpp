/*
 * Edits a configuration file while leaving untouched lines, their order and their line ends as
 * they were. OpenForEdit reads the file, deciphers it if needed and hands out a document whose
 * ConfigText holds each line's text and end separately. Set and Remove change that text in memory,
 * and Save writes it back through a temporary file. Both OpenForEdit and Save parse the whole
 * text, so a file that does not load is neither opened nor written. Errors in these steps are
 * reported as EEdit.
 */
#include "app/accounts/ConfigEdit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/Convert.h"
#include "platform/StringList.h"

namespace accounts {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The loader cuts longer lines here (Configuration.cpp).
constexpr std::size_t kMaxLine = 4096;

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

// Colons may stand anywhere after the prefix and are not counted. The 64 digits are the 32 bytes
// of a SHA-256 hash.
bool IsFingerprint(std::string_view value)
{
    constexpr std::string_view prefix = "sha256:";
    if (value.size() < prefix.size() || !EqualsNoCase(value.substr(0, prefix.size()), prefix))
        return false;
    std::size_t digits = 0;
    for (char c : value.substr(prefix.size())) {
        if (c == ':')
            continue;
        if (platform::HexDigitValue(c) < 0)
            return false;
        ++digits;
    }
    return digits == 64;
}

// Accepts digits only, so signs and blanks fail. The limit of ten characters bounds the sum, and
// it counts leading zeros too.
bool IsWholeNumber(std::string_view value, long max)
{
    if (value.empty() || value.size() > 10)
        return false;
    long n = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    return n <= max;
}

// The lines with their ends, broken where the loader breaks them.
std::vector<ConfigText::Line> SplitKeepingEnds(std::string_view text)
{
    std::vector<ConfigText::Line> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find_first_of("\r\n", i);
        if (end == std::string_view::npos) {
            lines.push_back({std::string(text.substr(i)), ""});
            break;
        }
        std::size_t next = end + 1;
        // Only two different characters form one end. "a\r\nb" gives "a" with CR LF and "b" with
        // no end, while "\n\n" is two ends and thus two empty lines. Joining texts and ends gives
        // back the input.
        if (next < text.size() && text[next] != text[end] && (text[next] == '\r' || text[next] == '\n'))
            ++next; // CR LF or LF CR
        lines.push_back({std::string(text.substr(i, end - i)), std::string(text.substr(end, next - end))});
        i = next;
    }
    return lines;
}

std::string AccountNumber(int account)
{
    return (account < 10 ? "0" : "") + std::to_string(account);
}

// Closes the descriptor on every way out of the scope, exceptions included. A negative fd means
// there is nothing to close.
struct FileCloser {
    int fd;
    ~FileCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// One write may take only part of the bytes, so the rest is offered again until nothing is left. A
// call interrupted by a signal is repeated.
void WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EEdit(std::string("cannot write: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

// Keys are compared with their exact case, unlike several of the values in CheckValue.
bool IsEditableKey(std::string_view key)
{
    for (std::string_view known : {"Host", "Port", "Login", "Password", "Keyring", "Security", "TlsFingerprint",
                                   "Timer", "Auth", "OAuthProvider", "OAuthClientId", "OAuthClientSecret",
                                   "OAuthAuthorizeUrl", "OAuthTokenUrl", "OAuthDeviceUrl", "OAuthScope"})
        if (key == known)
            return true;
    return false;
}

// Throws EEdit with a message for the user, or returns quietly. The general tests for key,
// characters and length come first; an empty value then passes for any known key, because Set
// takes it as a removal.
void CheckValue(std::string_view key, std::string_view value)
{
    const std::string name(key);
    if (!IsEditableKey(key))
        throw EEdit("unknown key '" + name +
                    "' (Host, Port, Login, Password, Keyring, Security, TlsFingerprint, Timer, Auth, OAuthProvider, "
                    "OAuthClientId, OAuthClientSecret, OAuthAuthorizeUrl, OAuthTokenUrl, OAuthDeviceUrl, OAuthScope)");
    // The length 3 is given because the text contains a NUL, at which a plain literal would end. A
    // line break in a value would start another configuration line.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw EEdit(name + ": the value holds a CR, LF or NUL character");
    // The 3 stands for the two digits of the account number and the "=". With the key Host, 4089
    // characters are left for the value.
    if (value.size() + key.size() + 3 > kMaxLine)
        throw EEdit(name + ": the value is longer than a line may be");
    if (value.empty())
        return;
    if (key == "Port" && !IsWholeNumber(value, 65535))
        throw EEdit("Port: '" + std::string(value) + "' is not a port number (1-65535)");
    // IsWholeNumber has no lower bound, so "0" and "000" are caught here.
    if (key == "Port" && value.find_first_not_of('0') == std::string_view::npos)
        throw EEdit("Port: 0 is not a port number (1-65535)");
    if (key == "Security" && !EqualsNoCase(value, "tls") && !EqualsNoCase(value, "starttls") &&
        !EqualsNoCase(value, "none"))
        throw EEdit("Security: '" + std::string(value) + "' is none of tls, starttls or none");
    if (key == "TlsFingerprint" && !IsFingerprint(value))
        throw EEdit("TlsFingerprint: not sha256: followed by 64 hexadecimal digits");
    if (key == "Keyring" && value != "1" && value != "0")
        throw EEdit("Keyring: '" + std::string(value) + "' is neither 1 nor 0");
    if (key == "Auth" && !EqualsNoCase(value, "password") && !EqualsNoCase(value, "oauth2"))
        throw EEdit("Auth: '" + std::string(value) + "' is neither password nor oauth2");
    if (key == "OAuthProvider" && !EqualsNoCase(value, "microsoft") && !EqualsNoCase(value, "google") &&
        !EqualsNoCase(value, "custom"))
        throw EEdit("OAuthProvider: '" + std::string(value) + "' is none of microsoft, google or custom");
    // 2147483 seconds are 2147483000 milliseconds, the last whole second that fits a signed 32-bit
    // number.
    if (key == "Timer" && !IsWholeNumber(value, 2147483))
        throw EEdit("Timer: '" + std::string(value) + "' is not a whole number of seconds (0-2147483)");
}

// The mark is set aside so that the first line's key begins at its first character; Bytes puts it
// back.
ConfigText::ConfigText(std::string_view bytes)
{
    if (bytes.starts_with(kByteOrderMark)) {
        bom_ = kByteOrderMark;
        bytes.remove_prefix(kByteOrderMark.size());
    }
    lines_ = SplitKeepingEnds(bytes);
}

ConfigText::ConfigText(std::string byteOrderMark, std::vector<Line> lines)
    : bom_(std::move(byteOrderMark)), lines_(std::move(lines))
{}

std::string ConfigText::Bytes() const
{
    std::string out = bom_;
    for (const Line& line : lines_)
        out += line.text + line.end;
    return out;
}

// Gives the lines as the loader sees them, cut at kMaxLine, whereas Bytes keeps their full length.
std::vector<std::string> ConfigText::Lines() const
{
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (const Line& line : lines_)
        out.push_back(line.text.substr(0, kMaxLine));
    return out;
}

// An empty key stands for any key, which is how whole accounts are found. The line is cut before
// it is split, so that an "=" beyond the loader's limit plays no part. A number text that does not
// convert belongs to no account.
bool ConfigText::Belongs(std::size_t i, int account, std::string_view key) const
{
    const kod::ConfigLine line = kod::SplitConfigLine(std::string_view(lines_[i].text).substr(0, kMaxLine));
    if (line.skipped || line.key.empty() || (!key.empty() && line.key != key))
        return false;
    const auto number = platform::TryStrToInt(line.numberText);
    return number && *number == account;
}

std::optional<std::string> ConfigText::Value(int account, std::string_view key) const
{
    // Searched from the end, because a later line overrides an earlier one. The test before the
    // decrement also copes with an empty list, as i is unsigned.
    for (std::size_t i = lines_.size(); i-- > 0;)
        if (Belongs(i, account, key))
            return kod::SplitConfigLine(std::string_view(lines_[i].text).substr(0, kMaxLine)).value;
    return std::nullopt;
}

// Prefers the end of the neighbouring line, then the first one found in the file, so a file with
// LF ends gets no CR LF. The default serves only a text without any line end.
std::string ConfigText::NewLineEnd(std::size_t after) const
{
    if (after < lines_.size() && !lines_[after].end.empty())
        return lines_[after].end;
    for (const Line& line : lines_)
        if (!line.end.empty())
            return line.end;
    return defaultEnd_;
}

// Checks everything before the first change, so a refused value leaves the text as it was. An
// empty value removes the key's lines.
void ConfigText::Set(int account, std::string_view key, std::string_view value)
{
    CheckValue(key, value);
    if (account < 0 || account > kAccountCount)
        throw EEdit("no account " + AccountNumber(account) + " (00-10)");
    if (value.empty()) {
        Remove(account, key);
        return;
    }
    const std::string text = std::string(key) + AccountNumber(account) + "=" + std::string(value);
    std::optional<std::size_t> last, lastOfAccount;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (Belongs(i, account, key))
            last = i;
        if (Belongs(i, account, {}))
            lastOfAccount = i;
    }
    // With duplicates the last line is changed, since that is the one Value reads; earlier ones
    // stay.
    if (last) {
        // Only the value changes: the key and number stay as written.
        Line& line = lines_[*last];
        line.text = line.text.substr(0, line.text.find('=') + 1) + std::string(value);
        return;
    }
    // A new key goes below the account's last line, or at the end when the account has none. With
    // the lines Host01, Port01, Host02, a Login for account 1 is inserted at index 2, ahead of
    // Host02.
    const std::size_t after = lastOfAccount ? *lastOfAccount : lines_.size() - (lines_.empty() ? 0 : 1);
    const std::string end = NewLineEnd(after);
    if (lines_.empty()) {
        lines_.push_back({text, end});
        return;
    }
    // A last line without an end keeps the file without a final end.
    std::string newEnd = end;
    // For "a\nb" the line b receives the "\n" and the new line gets no end.
    if (lines_[after].end.empty()) {
        lines_[after].end = end;
        newEnd.clear();
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(after + 1), Line{text, newEnd});
}

void ConfigText::Remove(int account, std::string_view key)
{
    // Runs backwards because erasing shifts the lines behind it, which have been visited already.
    // All matches go; otherwise an earlier duplicate would come into force.
    for (std::size_t i = lines_.size(); i-- > 0;) {
        if (Belongs(i, account, key))
            lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

bool ConfigText::HasAccount(int account) const
{
    for (std::size_t i = 0; i < lines_.size(); ++i)
        if (Belongs(i, account, {}))
            return true;
    return false;
}

void ConfigText::RemoveAccount(int account)
{
    Remove(account, {});
}

ConfigDocument OpenForEdit(const ConfigFile& file, const std::string& secretWord)
{
    ConfigDocument document;
    document.file = file;
    document.secretWord = secretWord;
    if (file.enciphered)
        document.text.SetDefaultLineEnd("\r\n"); // as Config.cod is written
    std::error_code missing;
    // symlink_status does not follow links, so a link to nowhere counts as present and is not
    // mistaken for a new file.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file.path, missing)))
        return document;
    std::string bytes;
    try {
        bytes = platform::ReadFileBytes(file.path);
    } catch (const std::exception& e) {
        throw EEdit(e.what());
    }
    if (!file.enciphered) {
        document.text = ConfigText(bytes);
    } else {
        if (secretWord.empty())
            throw EEdit("Config.cod needs its secret word");
        // This mark stands in clear before the digits. It is kept apart from a mark within the
        // enciphered text, so that Save can restore each in its place.
        if (std::string_view(bytes).starts_with(kByteOrderMark)) {
            document.fileByteOrderMark = kByteOrderMark;
            bytes.erase(0, kByteOrderMark.size());
        }
        std::vector<ConfigText::Line> lines = SplitKeepingEnds(bytes);
        TStringList plain;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].text.size() > kMaxLine)
                throw EEdit("line " + std::to_string(i + 1) + " is longer than a line may be");
            plain.Add(lines[i].text);
        }
        try {
            kod::DecipherConfigLines(plain, secretWord);
        } catch (const kod::EDecipherError& e) {
            throw EEdit(ErrorText(LoadError{e.Line, e.what()}));
        }
        for (std::size_t i = 0; i < lines.size(); ++i)
            lines[i].text = plain[static_cast<int>(i)];
        std::string bom;
        // The mark inside the cipher shows up only now, at the start of the first plain line.
        if (!lines.empty() && std::string_view(lines.front().text).starts_with(kByteOrderMark)) {
            bom = kByteOrderMark;
            lines.front().text.erase(0, kByteOrderMark.size());
        }
        document.text = ConfigText(std::move(bom), std::move(lines));
        // Needed again, because the assignment above replaced the object that had been given this
        // default.
        document.text.SetDefaultLineEnd("\r\n");
    }
    const Configuration loaded = document.Parsed();
    if (loaded.error)
        throw EEdit(file.path + " does not load: " + ErrorText(*loaded.error));
    return document;
}

// Writes the complete new content beside the target and then renames it over the target, so that a
// failure before the rename leaves the old file as it was.
void Save(const ConfigDocument& document)
{
    const Configuration check = document.Parsed();
    if (check.error)
        throw EEdit("the change would not load: " + ErrorText(*check.error));

    std::string bytes;
    if (!document.file.enciphered) {
        bytes = document.text.Bytes();
    } else {
        if (document.secretWord.empty())
            throw EEdit("Config.cod needs its secret word");
        const auto& lines = document.text.TextLines();
        TStringList plain;
        // The inner mark is joined to the first line again before enciphering, because it takes
        // characters of the key stream like other text.
        for (std::size_t i = 0; i < lines.size(); ++i)
            plain.Add((i == 0 ? document.text.ByteOrderMark() : std::string()) + lines[i].text);
        // One enciphered line per plain line, each given its own end again.
        const std::string hex = kod::EncipherConfigLines(plain, document.secretWord);
        bytes = document.fileByteOrderMark;
        std::size_t from = 0;
        for (const auto& line : lines) {
            // The enciphered text separates lines with CR LF, which is replaced by the line's own
            // end. For "0A1B\r\n" at from 0, to is 4 and the next line starts at 6.
            const std::size_t to = hex.find("\r\n", from);
            bytes += hex.substr(from, to - from) + line.end;
            from = to + 2;
        }
    }

    const std::filesystem::path target(document.file.path);
    const std::string name = target.filename().string();
    std::error_code noFolder;
    // A bare file name has no parent path; its folder is the current one.
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    if (!std::filesystem::exists(folder, noFolder)) {
        std::filesystem::create_directories(folder, noFolder);
        // Only the target's own folder is restricted to its owner; parents created on the way keep
        // the default mode. This call fails as well when the folder could not be made, so testing
        // noFolder once afterwards is enough.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, noFolder);
        if (noFolder)
            throw EEdit("cannot make " + folder.string() + ": " + noFolder.message());
    }
    struct stat old {};
    // A new file is readable and writable by its owner alone; an existing one keeps its permission
    // bits.
    mode_t mode = 0600;
    if (::lstat(target.c_str(), &old) == 0) {
        // The rename would replace the link itself and leave the file it points to unchanged.
        // lstat is used because stat would look through the link.
        if (S_ISLNK(old.st_mode))
            throw EEdit(name + " is a symbolic link; not written through it");
        mode = old.st_mode & 07777;
    } else if (errno != ENOENT) {
        throw EEdit("cannot write " + document.file.path + ": " + std::strerror(errno));
    }
    // The temporary file lies in the target's folder because rename cannot cross file systems.
    // mkstemp writes the chosen name into temp, which the later calls rely on.
    std::string temp = (target.parent_path() / (name + ".XXXXXX")).string();
    FileCloser file{::mkstemp(temp.data())}; // 0600: nothing readable by others meanwhile
    if (file.fd < 0)
        throw EEdit("cannot write " + document.file.path + ": " + std::strerror(errno));
    try {
        WriteAll(file.fd, bytes);
        // Mode and data are settled before the rename, so the target's name does not come to stand
        // for a file with the wrong mode or with content not yet flushed.
        if (::fchmod(file.fd, mode) != 0 || ::fsync(file.fd) != 0)
            throw EEdit(std::string("cannot write: ") + std::strerror(errno));
        const int closed = ::close(file.fd);
        // Set before the result is tested, so that FileCloser does not close the same number
        // again. The explicit close is there because it can still report a write error.
        file.fd = -1;
        if (closed != 0)
            throw EEdit(std::string("cannot write: ") + std::strerror(errno));
        if (::rename(temp.c_str(), target.c_str()) != 0)
            throw EEdit(std::string("cannot replace: ") + std::strerror(errno));
    } catch (const EEdit& e) {
        ::unlink(temp.c_str());
        // The temporary file is gone by now; the message gains the path, which the inner texts
        // lack.
        throw EEdit("cannot write " + document.file.path + ": " + e.what());
    }
}

} // namespace accounts
