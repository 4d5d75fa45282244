// nostrel-code: Base64 or UU coding of a file or of standard input.
//   nostrel-code encode|decode [--base64|--uu] [--crlf] [IN [OUT]]
// Base64 by default; standard input and output where IN or OUT is left out
// (or given as "-"). Encoded lines end in LF, as text files here do, or in
// CR LF with --crlf, as mail carries them.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/coding/UUProcessor.h"
#include "platform/Exceptions.h"
#include "platform/Stream.h"

namespace {

const char* kUsage = "usage: nostrel-code encode|decode [--base64|--uu] [--crlf] [IN [OUT]]\n";

int Fail(const std::string& text)
{
    std::fprintf(stderr, "nostrel-code: %s\n", text.c_str());
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2)
        return std::fputs(kUsage, stderr), 1;
    const std::string verb = argv[1];
    if (verb == "--help" || verb == "-h")
        return std::fputs(kUsage, stdout), 0;
    if (verb != "encode" && verb != "decode")
        return Fail("the first word must be encode or decode\n" + std::string(kUsage));
    TNMUUProcessor coder(nullptr);
    coder.LineBreak = "\n";
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--base64")
            coder.Method = UUMethods::uuMime;
        else if (arg == "--uu")
            coder.Method = UUMethods::uuCode;
        else if (arg == "--crlf")
            coder.LineBreak = "\r\n";
        else if (arg.size() > 1 && arg[0] == '-')
            return Fail("unknown option " + arg);
        else
            files.push_back(arg);
    }
    if (files.size() > 2)
        return Fail("at most two files: IN and OUT");
    try {
        std::unique_ptr<TStream> in, out;
        if (files.empty() || files[0] == "-")
            in = std::make_unique<THandleStream>(STDIN_FILENO);
        else
            in = std::make_unique<TFileStream>(files[0], TFileStream::Mode::OpenRead);
        if (files.size() < 2 || files[1] == "-")
            out = std::make_unique<THandleStream>(STDOUT_FILENO);
        else
            out = std::make_unique<TFileStream>(files[1], TFileStream::Mode::Create);
        coder.SourceStream = in.get();
        coder.TargetStream = out.get();
        if (verb == "encode")
            coder.Encode();
        else
            coder.Decode();
        if (auto* file = dynamic_cast<TFileStream*>(out.get()))
            file->Flush();
    } catch (const Exception& e) {
        return Fail(e.Message());
    }
    return 0;
}
