/*
 * Turns payload bytes into message text, and message text into the form a POP3 server sends.
 * Output of Base64Lines or UuLines can serve as a Part body for Multipart, whose result OnTheWire
 * can then prepare for sending. The functions keep no state, so equal arguments give equal text.
 */
#include "tests/support/MailFixtures.h"

#include <QByteArray>

#include <random>

namespace testing_support {

std::string Base64Lines(const std::string& bytes)
{
    const QByteArray coded = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64();
    std::string out;
    for (qsizetype i = 0; i < coded.size(); i += 76)
        out += coded.mid(i, 76).toStdString() + "\r\n";
    return out;
}

std::string UuLines(const std::string& bytes, const std::string& name)
{
    // Six-bit values become printable characters from 32 up; zero becomes a backtick instead of a
    // space, which could be stripped from a line's end.
    const auto ch = [](unsigned v) { return static_cast<char>(v == 0 ? '`' : 32 + v); };
    std::string out = "begin 644 " + name + "\r\n";
    for (std::size_t i = 0; i < bytes.size(); i += 45) {
        const std::size_t n = std::min<std::size_t>(45, bytes.size() - i);
        out += ch(static_cast<unsigned>(n));
        for (std::size_t j = 0; j < n; j += 3) {
            // Missing bytes of a short last group stay zero, and the length character tells a
            // decoder how many count. A full group such as "Cat" becomes the line "#0V%T".
            unsigned char b[3] = {0, 0, 0};
            for (std::size_t k = 0; k < 3 && j + k < n; ++k)
                b[k] = static_cast<unsigned char>(bytes[i + j + k]);
            out += ch(b[0] >> 2);
            out += ch(((b[0] & 3) << 4) | (b[1] >> 4));
            out += ch(((b[1] & 15) << 2) | (b[2] >> 6));
            out += ch(b[2] & 63);
        }
        out += "\r\n";
    }
    return out + "`\r\nend\r\n";
}

std::string BinaryPayload(std::size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out(count, '\0');
    // The first 256 bytes run from 0 to 255, so a count of 256 or more holds every value; the rest
    // come from a generator whose sequence the seed fixes.
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<char>(i < 256 ? i : random() & 0xFF);
    return out;
}

std::string Multipart(const std::vector<Part>& parts, const std::string& subject)
{
    std::string out = "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject +
                      "\r\nMessage-ID: <parts@example.org>\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed;\r\n boundary=\"=_b0und\"\r\n\r\n"
                      "This is a multi-part message in MIME format.\r\n";
    for (const auto& part : parts)
        out += "--=_b0und\r\n" + part.header + "\r\n" + part.body;
    return out + "--=_b0und--\r\nepilogue, not read\r\n";
}

std::string OnTheWire(const std::string& message)
{
    std::string out;
    std::size_t start = 0;
    while (start < message.size()) {
        std::size_t end = message.find('\n', start);
        end = end == std::string::npos ? message.size() : end + 1;
        // A line ".a" is sent as "..a", so it cannot be taken for the end. The message must end in
        // a line break, because none is added before the final dot.
        if (message[start] == '.')
            out += '.';
        out.append(message, start, end - start);
        start = end;
    }
    return out + ".\r\n";
}

} // namespace testing_support
