// nostrel-code: Base64 or UU coding of a file or of standard input.
//   nostrel-code encode|decode [--base64|--uu] [--crlf] [IN [OUT]]
// Base64 by default; standard input and output where IN or OUT is left out
// (or given as "-"). Encoded lines end in LF, as text files here do, or in
// CR LF with --crlf, as mail carries them. UU text is framed by "begin 644
// NAME" and "end" as uuencode writes it, so uudecode reads it. Decoding
// runs the coder's strict mode: input that is not of the chosen coding is
// refused (exit 1), as base64 -d refuses it, and an OUT file is removed
// then, so no half-decoded file is left.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

// Codes in into out; EDecodeError when a decode meets input that is not of
// the coding.
void Transcode(const Options& o, TStream& in, TStream& out)
{
    TNMUUProcessor coder(nullptr);
    coder.Method = o.method;
    coder.LineBreak = o.lineBreak;
    coder.TargetStream = &out;
    coder.SourceStream = &in;
    if (o.decode) {
        coder.Strict = true;
        coder.Decode();
    } else {
        Encode(o, coder, out);
    }
    Flush(out);
}

// Codes IN into OUT; the exit status.
int Run(const Options& o)
{
    try {
        // IN first: when it cannot be opened, OUT is left as it was.
        const auto in = OpenInput(o);
        auto out = OpenOutput(o);
        try {
            Transcode(o, *in, *out);
        } catch (const EDecodeError&) {
            // What was decoded before the bad input is no file to keep.
            out.reset();
            if (!o.ToStdout())
                ::unlink(o.files[1].c_str());
            throw;
        }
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
