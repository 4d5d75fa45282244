#include "app/terminal/Terminal.h"

#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace terminal {

namespace {

// The terminal's settings before the prompt, for the signal handler.
termios savedTerminal{};

// Why standard output could not be written, kept from the first time it was
// seen: later calls (a socket's) may have changed errno by the time the tool
// ends.
int outputError = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The length of the valid UTF-8 sequence of two to four bytes that starts
// at text[i], or 0 when none starts there.
std::size_t Utf8Sequence(std::string_view text, std::size_t i)
{
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte >= 0xF0 && byte <= 0xF4  ? 4
                               : byte >= 0xE0 && byte < 0xF0 ? 3
                               : byte >= 0xC2 && byte < 0xE0 ? 2
                                                             : 0;
    if (length == 0 || i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 0;
    }
    const auto next = static_cast<unsigned char>(text[i + 1]);
    // Overlong forms, encoded surrogates and code points beyond U+10FFFF.
    if ((byte == 0xE0 && next < 0xA0) || (byte == 0xED && next >= 0xA0) || (byte == 0xF0 && next < 0x90) ||
        (byte == 0xF4 && next >= 0x90))
        return 0;
    return length;
}

void RestoreAndRaise(int signal)
{
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

} // namespace

void KeepSecretsOutOfCoreDumps()
{
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

std::optional<std::string> ReadSecret(const std::string& prompt)
{
    const bool tty = ::isatty(STDIN_FILENO) != 0;
    struct sigaction previous[std::size(kEndingSignals)] = {};
    if (tty) {
        // Echo goes off before the prompt shows, so nothing typed at the
        // prompt is ever echoed, and a signal at the prompt finds the
        // handler that turns it on again.
        ::tcgetattr(STDIN_FILENO, &savedTerminal);
        struct sigaction restore {};
        restore.sa_handler = RestoreAndRaise;
        sigemptyset(&restore.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            ::sigaction(kEndingSignals[i], &restore, &previous[i]);
        termios quiet = savedTerminal;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        std::fprintf(stderr, "%s", prompt.c_str());
        std::fflush(stderr);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            ::sigaction(kEndingSignals[i], &previous[i], nullptr);
    }
    if (!got)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string Printable(std::string_view text)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&out](unsigned char byte) {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
        } else if (byte < 0x80) {
            out += text[i];
        } else if (const std::size_t length = Utf8Sequence(text, i); length == 0) {
            // A byte of no UTF-8 character: from 0x80 to 0x9F a C1 control,
            // which some terminals obey (0x9B as CSI).
            if (byte <= 0x9F)
                escape(byte);
            else
                out += text[i];
        } else if (byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // A C1 control written in UTF-8.
            escape(byte);
            escape(static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            // A whole character, whatever its bytes after the first.
            out.append(text.substr(i, length));
            i += length - 1;
        }
    }
    return out;
}

std::string JsonString(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(text.size() + 2);
    const auto escape = [&out](unsigned code) {
        out += "\\u00";
        out += kHex[(code >> 4) & 0x0F];
        out += kHex[code & 0x0F];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
            ++i;
        } else if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
            ++i;
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
            ++i;
        } else {
            // A whole UTF-8 sequence is kept; anything else is Latin-1.
            const std::size_t length = Utf8Sequence(text, i);
            const bool valid = length > 0;
            if (valid && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                // A C1 control: escaped, as some terminals obey it.
                escape(static_cast<unsigned char>(text[i + 1]));
                i += 2;
            } else if (valid) {
                out.append(text.substr(i, length));
                i += length;
            } else if (byte <= 0x9F) {
                escape(byte);
                ++i;
            } else {
                // U+00A0..U+00FF in UTF-8.
                out += static_cast<char>(0xC0 | (byte >> 6));
                out += static_cast<char>(0x80 | (byte & 0x3F));
                ++i;
            }
        }
    }
    return out + "\"";
}

bool OutputFailed()
{
    if (outputError == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout)))
        outputError = errno != 0 ? errno : EIO;
    return outputError != 0;
}

int FinishOutput(const char* tool, int status)
{
    if (OutputFailed()) {
        std::fprintf(stderr, "%s: cannot write the output: %s\n", tool, std::strerror(outputError));
        return 1;
    }
    return status;
}

} // namespace terminal
