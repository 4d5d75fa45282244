/*
 * Builds a table of accounts from password-bearing files and checks logins against it. One and
 * FromUsersFile read their file through ReadPrivateFile, cut the text into fields and pass each
 * account to Add, which refuses empty fields and repeated names. The first bad entry throws, so a
 * caller gets a complete table or none. Check then only reads the map.
 */
#include "net/pop3d/Accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace pop3d {

namespace {

std::string StripLineEnd(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

bool SameText(std::string_view a, std::string_view b)
{
    // Every byte of the longer text is looked at, whatever matched before.
    const std::size_t length = std::max(a.size(), b.size());
    // Unequal lengths are marked as a difference up front, because the zeros that pad the shorter
    // text would otherwise make "ab" equal to "ab" followed by a zero byte.
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        differ |= static_cast<unsigned char>(x ^ y);
    }
    return differ == 0;
}

} // namespace

std::string ReadPrivateFile(const std::string& path)
{
    // Never through a link: whoever can write its folder could point it at
    // another file the server may read. O_NONBLOCK: a pipe must not hold
    // the open up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP)
        throw std::runtime_error(path + " is a symbolic link; give the file itself");
    if (fd < 0)
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    struct stat about {};
    // The checks ask the open descriptor, not the path, so they hold for the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &about) != 0 || !S_ISREG(about.st_mode)) {
        ::close(fd);
        throw std::runtime_error(path + " is not a file");
    }
    // Mode 0640 is refused for its group read bit; 0600 passes.
    if (about.st_mode & (S_IRGRP | S_IROTH)) {
        ::close(fd);
        throw std::runtime_error(path + " holds passwords and is readable by others (chmod 600 it)");
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

void Accounts::Add(Account account, const std::string& where)
{
    if (account.name.empty())
        throw std::runtime_error(where + ": the user name is empty");
    if (account.password.empty())
        throw std::runtime_error(where + ": the password is empty");
    if (account.maildir.empty())
        throw std::runtime_error(where + ": the Maildir is empty");
    // Copied before account is moved into the map, since the key and the message about a duplicate
    // both need it.
    const std::string name = account.name;
    if (!accounts_.emplace(name, std::move(account)).second)
        throw std::runtime_error(where + ": user " + name + " is listed twice");
}

std::vector<std::string> Accounts::Maildirs() const
{
    std::vector<std::string> folders;
    for (const auto& [name, account] : accounts_)
        folders.push_back(account.maildir);
    return folders;
}

Accounts Accounts::One(std::string name, const std::string& passwordFile, std::string maildir)
{
    const std::string text = ReadPrivateFile(passwordFile);
    Accounts accounts;
    // Without a newline find gives npos and substr takes the whole text. An empty first line ends
    // as an empty password, which Add refuses.
    accounts.Add({std::move(name), StripLineEnd(text.substr(0, text.find('\n'))), std::move(maildir)}, passwordFile);
    return accounts;
}

Accounts Accounts::FromUsersFile(const std::string& usersFile)
{
    const std::string text = ReadPrivateFile(usersFile);
    const std::filesystem::path folder = std::filesystem::path(usersFile).parent_path();
    Accounts accounts;
    std::size_t start = 0;
    // Skipped lines raise number too, as continue still runs the increment, so errors name the
    // line as an editor counts it.
    for (int number = 1; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = StripLineEnd(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        const std::string where = usersFile + " line " + std::to_string(number);
        const std::size_t first = line.find(':');
        const std::size_t last = line.rfind(':');
        // A single ":" makes first equal last. For "ann:a:b:/m" they are 3 and 7, which gives the
        // password "a:b" and the Maildir "/m".
        if (first == std::string::npos || first == last)
            throw std::runtime_error(where + ": expected name:password:maildir");
        std::filesystem::path maildir = line.substr(last + 1);
        // An empty path counts as relative too; joined to the folder it could pass for a real
        // Maildir, so it stays empty for Add to refuse.
        if (maildir.is_relative() && !maildir.empty())
            maildir = folder / maildir;
        accounts.Add({line.substr(0, first), line.substr(first + 1, last - first - 1), maildir.string()}, where);
    }
    if (accounts.accounts_.empty())
        throw std::runtime_error(usersFile + " lists no user");
    return accounts;
}

const Account* Accounts::Check(std::string_view name, std::string_view password) const
{
    const auto it = accounts_.find(name);
    // An unknown name costs the same comparison as a known one.
    const std::string_view expected = it == accounts_.end() ? std::string_view("\x01") : it->second.password;
    const bool same = SameText(password, expected);
    // The name counts only after the comparison has run, so a password equal to the substitute
    // text still gets null. The pointer leads into accounts_ and must not be used once that map is
    // gone.
    return it != accounts_.end() && same ? &it->second : nullptr;
}

} // namespace pop3d
