// nostrel-code: Base64 or UU coding of a file or of standard input.
//   nostrel-code encode|decode [--base64|--uu] [--crlf] [IN [OUT]]
// Base64 by default; standard input and output where IN or OUT is left out
// (or given as "-"). Encoded lines end in LF, as text files here do, or in
// CR LF with --crlf, as mail carries them. UU text is framed by "begin 644
// NAME" and "end" as uuencode writes it, so uudecode reads it. Decoding
// refuses (exit 1) input that is not of the chosen coding, as base64 -d does,
// although the coder itself writes whatever it can make of any text.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/terminal/CommandLine.h"
#include "app/terminal/Terminal.h"
#include "net/coding/UUProcessor.h"
#include "platform/Exceptions.h"
#include "platform/Stream.h"

namespace {

constexpr const char* kTool = "nostrel-code";

const char* kUsage =
    "usage: nostrel-code encode|decode [--base64|--uu] [--crlf] [IN [OUT]]\n"
    "       nostrel-code --help | --version\n";

int Fail(const std::string& text)
{
    return terminal::Complain(kTool, text, 1);
}

// What each byte is in a Base64 text: alphabet (or "="), line end, or neither.
constexpr std::array<std::uint8_t, 256> kBase64Class = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t)
        v = 2;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[static_cast<std::size_t>(c)] = t[static_cast<std::size_t>(c - 'A' + 'a')] = 0;
    for (int c = '0'; c <= '9'; ++c)
        t[static_cast<std::size_t>(c)] = 0;
    t['+'] = t['/'] = t['='] = 0;
    t['\r'] = t['\n'] = 1;
    return t;
}();

// What a run of bytes holds: whether one is not of a Base64 text, and how
// many line ends (the count modulo 4 is exact, all that matters).
struct Base64Scan {
    bool bad = false;
    unsigned ends = 0;
};

// Thirty-two bytes at a time, without branches, so checking costs little
// beside decoding; the per-lane counts may wrap. Built for AVX2 as well,
// which runs where the processor has it.
#if defined(__x86_64__)
[[gnu::target_clones("avx2", "default")]]
#endif
Base64Scan
ScanBase64(const unsigned char* bytes, std::int64_t n)
{
    constexpr std::int64_t kWidth = 32;
    using V = unsigned char __attribute__((vector_size(kWidth)));
    const V zero{};
    V bad{}, lineEnds{};
    std::int64_t i = 0;
    for (; i + kWidth <= n; i += kWidth) {
        V c;
        std::memcpy(&c, bytes + i, kWidth);
        const V alphabet = (V)((c - (zero + 'A')) < zero + 26) | (V)((c - (zero + 'a')) < zero + 26) |
                           (V)((c - (zero + '0')) < zero + 10) | (V)(c == zero + '+') | (V)(c == zero + '/') |
                           (V)(c == zero + '=');
        const V end = (V)(c == zero + '\r') | (V)(c == zero + '\n');
        bad |= ~(alphabet | end);
        lineEnds += end & (zero + 1);
    }
    Base64Scan scan;
    for (int k = 0; k < kWidth; ++k) {
        scan.ends += lineEnds[k];
        scan.bad = scan.bad || bad[k] != 0;
    }
    for (; i < n; ++i) {
        const std::uint8_t kind = kBase64Class[bytes[i]];
        scan.bad = scan.bad || (kind & 2) != 0;
        scan.ends += kind & 1;
    }
    return scan;
}

// Passes the source through to the coder and checks each byte once, the
// first time it is read, against the coding's alphabet.
class CheckedSource : public TStream {
public:
    CheckedSource(TStream& inner, UUMethods method) : inner_(inner), method_(method) {}
    std::int64_t Read(void* buffer, std::int64_t count) override
    {
        const std::int64_t at = inner_.Position();
        const std::int64_t n = inner_.Read(buffer, count);
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        const std::int64_t from = std::max<std::int64_t>(0, checked_ - at);
        if (method_ == UUMethods::uuMime)
            CheckBase64(bytes + from, n - from);
        else
            for (std::int64_t i = from; i < n; ++i)
                CheckUu(bytes[i]);
        checked_ = std::max(checked_, at + n);
        return n;
    }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override { return inner_.Seek(offset, origin); }
    std::int64_t Size() override { return inner_.Size(); }

    // Empty when everything read was of the coding.
    std::string Problem()
    {
        if (method_ == UUMethods::uuCode) {
            EndUuLine();
        } else if (notBase64_) {
            problem_ = "invalid input: a character that is not Base64";
        } else if (significant_ % 4 != 0) {
            problem_ = "invalid input: the Base64 text ends inside a group of four";
        }
        return problem_;
    }

private:
    void CheckBase64(const unsigned char* bytes, std::int64_t n)
    {
        const Base64Scan scan = ScanBase64(bytes, n);
        notBase64_ = notBase64_ || scan.bad;
        // Adds n - ends modulo 4, exactly.
        significant_ = (significant_ + n - static_cast<std::int64_t>(scan.ends % 256)) & 3;
    }
    // A UU line is a framing line ("begin ...", "end") or characters from the
    // blank to the back-quote.
    void CheckUu(unsigned char c)
    {
        if (c == '\n')
            return EndUuLine();
        if (head_.size() < 6)
            head_ += static_cast<char>(c);
        if (c != '\r' && (c < 0x20 || c > 0x60))
            lineBad_ = true;
    }
    void EndUuLine()
    {
        const bool framing = head_.starts_with("begin ") || head_ == "end" || head_ == "end\r";
        if (lineBad_ && !framing && problem_.empty())
            problem_ = "invalid input: a line that is not UU text";
        head_.clear();
        lineBad_ = false;
    }

    TStream& inner_;
    UUMethods method_;
    std::int64_t checked_ = 0;
    std::int64_t significant_ = 0;
    bool notBase64_ = false;
    std::string head_;
    bool lineBad_ = false;
    std::string problem_;
};

struct Options {
    bool decode = false;
    UUMethods method = UUMethods::uuMime;
    std::string lineBreak = "\n";
    std::vector<std::string> files; // IN and OUT, as far as given

    bool FromStdin() const { return files.empty() || files[0] == "-"; }
    bool ToStdout() const { return files.size() < 2 || files[1] == "-"; }
};

// Fills options from the command line; the text of a usage error when it
// does not fit.
std::optional<std::string> Parse(terminal::Arguments args, Options& o)
{
    const std::string verb = args.empty() ? "" : args[0];
    if (verb != "encode" && verb != "decode")
        return "the first word must be encode or decode";
    o.decode = verb == "decode";
    using enum terminal::Takes;
    const terminal::Option table[] = {
        {"--base64", Nothing, terminal::Sets(o.method, UUMethods::uuMime)},
        {"--uu", Nothing, terminal::Sets(o.method, UUMethods::uuCode)},
        {"--crlf", Nothing, terminal::Sets(o.lineBreak, "\r\n")},
    };
    if (auto problem = terminal::ParseArguments(args.subspan(1), table, [&o](const std::string& file) {
            o.files.push_back(file);
            return std::nullopt;
        }))
        return problem;
    if (o.files.size() > 2)
        return "at most two files: IN and OUT";
    return std::nullopt;
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat x {
    }, y{};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Creating OUT empties it before IN is read: the same file would be lost.
bool InIsOut(const Options& o)
{
    return !o.FromStdin() && !o.ToStdout() && (o.files[0] == o.files[1] || SameFile(o.files[0], o.files[1]));
}

std::string BaseName(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::unique_ptr<TStream> OpenInput(const Options& o)
{
    if (o.FromStdin())
        return std::make_unique<THandleStream>(STDIN_FILENO);
    return std::make_unique<TFileStream>(o.files[0], TFileStream::Mode::OpenRead);
}

std::unique_ptr<TStream> OpenOutput(const Options& o)
{
    if (o.ToStdout())
        return std::make_unique<THandleStream>(STDOUT_FILENO);
    return std::make_unique<TFileStream>(o.files[1], TFileStream::Mode::Create);
}

void Flush(TStream& out)
{
    if (auto* file = dynamic_cast<TFileStream*>(&out))
        file->Flush();
}

// UU text goes between "begin 644 NAME" and "end", as uuencode writes it.
void Encode(const Options& o, TNMUUProcessor& coder, TStream& out)
{
    const bool uu = o.method == UUMethods::uuCode;
    if (uu)
        out.WriteString("begin 644 " + (o.FromStdin() ? std::string("-") : BaseName(o.files[0])) + o.lineBreak);
    coder.Encode();
    if (uu) {
        out.Seek(0, TSeekOrigin::End);
        out.WriteString("end" + o.lineBreak);
    }
}

// Codes in into out; for a decode, what was not of the coding in the input
// (empty when nothing was).
std::string Transcode(const Options& o, TStream& in, TStream& out)
{
    TNMUUProcessor coder(nullptr);
    coder.Method = o.method;
    coder.LineBreak = o.lineBreak;
    coder.TargetStream = &out;
    if (!o.decode) {
        coder.SourceStream = &in;
        Encode(o, coder, out);
        Flush(out);
        return {};
    }
    CheckedSource checked(in, o.method);
    coder.SourceStream = &checked;
    coder.Decode();
    Flush(out);
    return checked.Problem();
}

// Codes IN into OUT; the exit status.
int Run(const Options& o)
{
    try {
        // IN first: when it cannot be opened, OUT is left as it was.
        const auto in = OpenInput(o);
        const auto out = OpenOutput(o);
        if (const std::string problem = Transcode(o, *in, *out); !problem.empty())
            return Fail(problem);
    } catch (const EWriteError&) {
        return Fail("cannot write the output");
    } catch (const Exception& e) {
        return Fail(e.Message());
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    // A closed output pipe is an error to report, not a silent death.
    ::signal(SIGPIPE, SIG_IGN);
    const terminal::Arguments args = terminal::ArgumentsOf(argc, argv);
    if (terminal::PrintHelpOrVersionFirst(kTool, kUsage, args))
        return terminal::FinishOutput(kTool, 0);
    Options options;
    if (const auto problem = Parse(args, options))
        return terminal::Complain(kTool, *problem, 2, kUsage);
    if (InIsOut(options))
        return Fail("IN and OUT are the same file");
    return Run(options);
}
