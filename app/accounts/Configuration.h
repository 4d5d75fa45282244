#pragma once
// The configuration file turned into accounts: where Config.cod or
// Config.ini is looked for, reading and deciphering it, and parsing its
// lines into a plain table of accounts, the Timer setting and the line
// that stopped the load. No widgets: the window renders the result, the
// headless check prints it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/accounts/Kod.h"

namespace accounts {

// How an account's connection is secured: no key leaves it to the client
// (TLS on port 995, STLS when the server offers it, else plaintext).
enum class Security { Automatic, Tls, StartTls, None };

// How an account logs in: USER and PASS with its password, or OAuth2 (SASL
// with an access token; the tokens live in the keyring, no password).
enum class Auth { Password, OAuth2 };

// An OAuth2 account's sign-in: the provider's name, the user's own
// registration with it (the secret only for clients that have one), and for
// "custom" its endpoints and scope (microsoft and google bring theirs).
struct OAuthSettings {
    std::string provider;
    std::string clientId;
    std::string clientSecret;
    std::string authorizeUrl;
    std::string tokenUrl;
    std::string deviceUrl; // optional: no device sign-in without it
    std::string scope;
};

struct Account {
    std::string host;
    std::string portText; // as written: the grid shows it, and it counts for enabling
    std::int32_t port = 0;
    std::string login;
    std::string password;
    std::string name; // what the user calls the account; empty: its login and host name it
    Security security = Security::Automatic;
    std::string tlsFingerprint; // SHA-256 of the server's certificate, 64 lower-case hex digits; empty: none
    Auth auth = Auth::Password; // AuthNN=oauth2; no Auth line: Password
    OAuthSettings oauth;        // the OAuth... lines
    // A Keyring line with the value 1: the password is the desktop
    // keyring's entry for the login, host and port (keyring::PasswordKey),
    // read by whoever checks the account; a Password line is then ignored.
    bool keyring = false;
    // The account's own poll period in ms from a Timer line with its
    // number (0: only at start and on request); none: Timer00's.
    std::optional<std::int32_t> timerMs;
    // Why the account cannot be checked although the file gave it what it
    // needs (a Security or TlsFingerprint line it does not understand); it
    // is then not enabled. Names the line.
    std::string problem;
    // Complete (host, port, login and a password, or the keyring for it;
    // an OAuth2 account needs no password) and without a problem.
    bool enabled = false;

    // Which of the grid's cells a line wrote (slot 0's land in the header).
    bool wroteHost = false, wrotePort = false, wroteLogin = false, wrotePassword = false;
};

// The line that stopped the load, 1-based; 0 when the file could not be
// read at all.
struct LoadError {
    int line = 0;
    std::string reason;
};

struct Configuration {
    // Slots 1 to 10 are the accounts; slot 0 is written only by lines
    // numbered 00 and never checked.
    std::array<Account, kAccountCount + 1> accounts{};
    // The last Timer line's setting, of those not numbered 01 to 10 (the
    // accounts' own); none without such a line.
    std::optional<kod::TimerSetting> timer;
    // A Notify line with the value 0 turns the new-mail notifications off.
    bool notify = true;
    // A command run when a poll found new mail, as an Exec line of a desktop
    // entry; empty for none.
    std::string onNewMail;
    // The mail program the window opens, the same way; empty: the desktop's
    // own handler of mailto links.
    std::string mailProgram;
    // The lines as loaded (deciphered for Config.cod), up to a stop in
    // deciphering.
    std::vector<std::string> lines;
    // Set when a line stopped the load: the lines before it took effect,
    // and no account is enabled.
    std::optional<LoadError> error;
    // The load stopped because the secret word does not fit the Config.cod
    // (what it deciphered to does not read as a configuration): ask again.
    bool wrongSecretWord = false;
    // Lines that had no effect and are named so that a typing mistake is
    // found: an unknown key ("host01": keys are case-sensitive) or an account
    // beyond 01 to 10. The load goes on past them.
    std::vector<LoadError> notes;

    bool Stopped() const { return error.has_value(); }
    int EnabledCount() const;
};

// Parses plain configuration lines. A line is a key, two characters of
// integer text giving the account number, "=" and the value (the first
// "=" ends the number, so a value may hold "="). The load stops at a line
// whose number is not integer text, whose Port is not integer text or not
// in 1..65535, or that holds CR, LF or NUL (a deciphered line can); its
// reason names the likely mistake (blanks round "=", a section line, one
// digit for the account). Lines starting with ";", empty lines and a line of
// one blank are skipped; keys nobody knows and account numbers outside
// 0..10 have no effect, and are named in notes.
Configuration ParseLines(std::vector<std::string> lines);

struct ConfigFile {
    std::string path;
    bool enciphered = false;
};

// Config.cod, else Config.ini, in the first folder of the list that holds
// either; none when no folder does.
std::optional<ConfigFile> Find(const std::vector<std::string>& folders);

// Where a user's own configuration lives: $XDG_CONFIG_HOME/nostrel, or
// ~/.config/nostrel when that is unset or not absolute.
std::string UserConfigFolder();

// The folders looked in by default: the one the program is started in,
// then the user's configuration folder.
std::vector<std::string> DefaultFolders();

// Reads the file (a UTF-8 byte-order mark at its start is dropped),
// deciphers it with the secret word when it is Config.cod, and parses it.
// Never throws: a file that cannot be read or is over 1 MB, a line over 4096
// characters, a pair that is not hexadecimal, a secret word that does not
// fit and a bad line all end up in error.
Configuration Load(const ConfigFile& file, const std::string& secretWord);

// "Not file Config.ini (nor Config.cod) in /home/ann or
// /home/ann/.config/nostrel": the folders as absolute paths.
std::string NoFileText(const std::vector<std::string>& folders);

// "line 3: ..." or the reason alone for line 0.
std::string ErrorText(const LoadError& error);

} // namespace accounts
