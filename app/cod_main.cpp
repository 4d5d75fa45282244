// nostrel-cod: writes Config.cod from the Config.ini of the current folder,
// enciphered with a secret word typed twice. The checker reads Config.cod in
// preference to Config.ini, so the plain file can then be removed.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/Kod.h"
#include "app/Terminal.h"
#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include "platform/widgets/Controls.h"

namespace {

int Fail(const std::string& text)
{
    std::fprintf(stderr, "nostrel-cod: %s\n", text.c_str());
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::puts("usage: nostrel-cod\n"
                  "Reads Config.ini in the current folder and writes Config.cod, enciphered with a\n"
                  "secret word that is asked twice (read from standard input when it is not a terminal).");
        return 0;
    }
    if (argc > 1)
        return Fail("takes no arguments (see --help)");
    try {
        TMemo memo(nullptr);
        memo.LoadFromFile("Config.ini");
        // The checker reads a line back at most 4096 characters long, and
        // each byte becomes two digits.
        for (const auto& line : memo.Lines.Lines()) {
            if (line.size() > TMemo::kMaxLine / 2)
                return Fail("a line of Config.ini is longer than 2048 characters");
        }
        const auto word = terminal::ReadSecret("Secret word: ");
        if (!word || word->empty())
            return Fail("the secret word must not be empty");
        const auto again = terminal::ReadSecret("Secret word again: ");
        if (!again || *again != *word)
            return Fail("the two words differ");
        const std::string text = kod::EncipherConfigLines(memo.Lines, *word);
        TFileStream out("Config.cod", TFileStream::Mode::Create);
        out.WriteString(text);
        out.Flush();
        ::chmod("Config.cod", 0600); // it holds the passwords, weakly enciphered
    } catch (const Exception& e) {
        return Fail(e.Message());
    }
    std::fprintf(stderr, "nostrel-cod: wrote Config.cod\n");
    return 0;
}
