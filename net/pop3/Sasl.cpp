/*
 * Holds the text side of an OAuth sign-in, without any I/O or state of its own. The capability
 * lines are reduced to mechanism names, one mechanism is chosen from them, and that choice then
 * decides the command name, the layout of the response and the answer to a challenge. The reply
 * tests tell the caller whether the server waits for another line or has refused the credentials.
 */
#include "net/pop3/Sasl.h"

#include <cctype>

#include "net/pop3/Errors.h"
#include "net/pop3/Replies.h"

namespace pop3 {

const char* MechanismName(TOAuthMechanism mechanism)
{
    return mechanism == TOAuthMechanism::OAuthBearer ? "OAUTHBEARER" : "XOAUTH2";
}

std::vector<std::string> SaslMechanisms(const std::vector<std::string>& capabilities)
{
    std::vector<std::string> mechanisms;
    for (const std::string& raw : capabilities) {
        // The line end has to go first, or it would stick to the last mechanism name and defeat
        // the exact comparison later.
        const std::string_view line = WithoutLineEnd(raw);
        std::vector<std::string> words;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ')
                ++i;
            std::string word;
            // Upper case makes "sasl xoauth2" match as well. The cast to unsigned char is needed
            // because std::toupper is undefined for negative char values.
            while (i < line.size() && line[i] != ' ')
                word += static_cast<char>(std::toupper(static_cast<unsigned char>(line[i++])));
            if (!word.empty())
                words.push_back(std::move(word));
        }
        // The first SASL line decides, even when it names no mechanism; later ones are not looked
        // at.
        if (!words.empty() && words.front() == "SASL") {
            mechanisms.assign(words.begin() + 1, words.end());
            return mechanisms;
        }
    }
    return mechanisms;
}

std::optional<TOAuthMechanism> ChooseOAuthMechanism(const std::vector<std::string>& mechanisms)
{
    auto offered = [&](std::string_view name) {
        for (const auto& m : mechanisms) {
            // An exact, case-sensitive match, which relies on SaslMechanisms having raised the
            // names to upper case.
            if (m == name)
                return true;
        }
        return false;
    };
    if (offered("OAUTHBEARER"))
        return TOAuthMechanism::OAuthBearer;
    if (offered("XOAUTH2"))
        return TOAuthMechanism::XOAuth2;
    return std::nullopt;
}

std::string OAuthResponse(TOAuthMechanism mechanism, std::string_view login, std::string_view host, std::int32_t port,
                          std::string_view token)
{
    // All three values are checked for either mechanism, although XOAUTH2 does not send the host.
    for (auto [value, what] : {std::pair{login, "login"}, {host, "host"}, {token, "access token"}}) {
        CheckCommandArgument(value, what);
        // ^A separates the fields of the response: one inside a value would
        // start a field of its own.
        if (value.find('\x01') != std::string_view::npos)
            throw EPop3Command(std::string("The ") + what + " holds ^A and was not sent");
    }
    std::string raw;
    if (mechanism == TOAuthMechanism::XOAuth2) {
        // "\x01" stays a literal of its own because a hex escape takes every hex digit after it:
        // joined to "auth", it would swallow the "a".
        raw = "user=" + std::string(login) + "\x01" + "auth=Bearer " + std::string(token) + "\x01\x01";
    } else {
        raw = "n,a=" + std::string(login) + ",\x01" + "host=" + std::string(host) + "\x01" +
              "port=" + std::to_string(port) + "\x01" + "auth=Bearer " + std::string(token) + "\x01\x01";
    }
    return Base64Encode(raw);
}

const char* ChallengeAnswer(TOAuthMechanism mechanism)
{
    return mechanism == TOAuthMechanism::OAuthBearer ? "AQ==" : "";
}

bool IsContinuation(std::string_view reply)
{
    const std::string_view line = WithoutLineEnd(reply);
    return line == "+" || line.substr(0, 2) == "+ ";
}

bool TokenRefused(std::string_view reply)
{
    // On a reply shorter than 11 characters substr returns what there is, so the comparison is
    // simply false.
    return reply.substr(0, 11) == "-ERR [AUTH]";
}

std::string Base64Encode(std::string_view bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs under two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over; the missing ones count as zero bits and "=" fills the group.
    // The single byte 0x01 becomes 0x010000, whose top two sextets are 0 and 16, hence "AQ==".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

} // namespace pop3
