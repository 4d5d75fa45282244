#pragma once
// Who may log in and which Maildir each one reads: one user from a name, a
// password file and a folder, or many from a users file of
// "name:password:maildir" lines. A file that holds passwords is refused when
// anyone but its owner may read it, and when it is a link or no regular file.
//
// The users file: one account a line; empty lines and lines starting with
// "#" are skipped. The name is the text before the first ":", the Maildir
// the text after the last one, the password all between (so it may hold a
// ":"). A relative Maildir is taken from the users file's folder. The
// password file holds the password on its first line.
//
// Errors: std::runtime_error with a text for the user, naming the file and
// line; the text never holds a password.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pop3d {

struct Account {
    std::string name;
    std::string password;
    std::string maildir;
};

class Accounts {
public:
    static Accounts One(std::string name, const std::string& passwordFile, std::string maildir);
    static Accounts FromUsersFile(const std::string& usersFile);

    // The account whose password matches, or null. The comparison takes the
    // same time wherever the passwords differ.
    const Account* Check(std::string_view name, std::string_view password) const;
    std::size_t Size() const { return accounts_.size(); }
    // Each account's Maildir folder, in the order of the names.
    std::vector<std::string> Maildirs() const;

private:
    void Add(Account account, const std::string& where);
    std::map<std::string, Account, std::less<>> accounts_;
};

// The whole text of a regular file, not a link, that only its owner may read.
std::string ReadPrivateFile(const std::string& path);

} // namespace pop3d
