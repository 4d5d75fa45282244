#pragma once
// Editing Config.ini or Config.cod as text: an account's keys are set,
// added and removed so that every line the change does not touch stays as
// it was, byte for byte (comments, unknown keys, their order, blank lines,
// each line's own end, a byte-order mark), a changed value changes only its
// own line, and a new key goes right after the account's last line. For
// Config.cod that holds for the deciphered text; the enciphered lines after
// a change differ, since the key stream runs on through the whole file.
//
// Values are checked as the loader checks them, and a file is written only
// when it loads, so what is written always loads.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/accounts/Configuration.h"

namespace accounts {

// A change refused (a bad value, a key the editor does not know) or a file
// that cannot be edited or written; nothing was changed.
class EEdit : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The keys an account's lines are given through the editor.
bool IsEditableKey(std::string_view key);
// Throws EEdit naming the key and what is wrong with the value: a port that
// is not 1-65535, a Security that is none of tls, starttls or none, a
// fingerprint not of the form sha256: and 64 hexadecimal digits, a Keyring
// other than 1 or 0, a Timer
// that is not whole seconds, a CR, LF or NUL anywhere, a line too long for
// the loader. An empty value is always good (it removes the key).
void CheckValue(std::string_view key, std::string_view value);

// The lines of a configuration text, each with its own line end (CR LF, LF,
// CR or LF CR, as the loader breaks lines; none for a last line without
// one), and a byte-order mark before them when there was one.
class ConfigText {
public:
    struct Line {
        std::string text;
        std::string end;
    };

    ConfigText() = default;
    explicit ConfigText(std::string_view bytes);
    ConfigText(std::string byteOrderMark, std::vector<Line> lines);

    // The text again: unchanged lines exactly as they came.
    std::string Bytes() const;
    // The lines as the loader reads them (no byte-order mark, no line ends).
    std::vector<std::string> Lines() const;

    // The value of the account's key line that takes effect (the last one);
    // none without such a line.
    std::optional<std::string> Value(int account, std::string_view key) const;
    // Writes the value into the last line of that key, or adds a line after
    // the account's last line (at the end when it has none). An empty value
    // removes the key instead. Throws EEdit for a key or value CheckValue
    // refuses.
    void Set(int account, std::string_view key, std::string_view value);
    // Removes every line of the account's key.
    void Remove(int account, std::string_view key);
    // Removes every line of the account.
    void RemoveAccount(int account);
    // Whether some line is the account's.
    bool HasAccount(int account) const;

    const std::vector<Line>& TextLines() const { return lines_; }
    const std::string& ByteOrderMark() const { return bom_; }
    // The end of a new line when no line has one yet: LF unless set.
    void SetDefaultLineEnd(std::string end) { defaultEnd_ = std::move(end); }

private:
    // Whether line i is one of the account's, for key (any key when empty).
    bool Belongs(std::size_t i, int account, std::string_view key) const;
    std::string NewLineEnd(std::size_t after) const;

    std::string bom_;
    std::vector<Line> lines_;
    std::string defaultEnd_ = "\n";
};

// A configuration file open for editing; a file that is not there yet is
// an empty one.
struct ConfigDocument {
    ConfigFile file;
    std::string secretWord;        // Config.cod's
    std::string fileByteOrderMark; // before Config.cod's enciphered lines
    ConfigText text;               // deciphered for Config.cod, with the file's line ends

    // The accounts as the loader would read the text now.
    Configuration Parsed() const { return ParseLines(text.Lines()); }
};

// Reads and, for Config.cod, deciphers the file. Throws EEdit when it cannot
// be read or does not load (naming the line): a file is only edited when
// its text is understood, which also keeps a wrong secret word from
// writing garbage.
ConfigDocument OpenForEdit(const ConfigFile& file, const std::string& secretWord);

// Writes the document over its file: refused (EEdit) when the text would
// not load or the file is a symbolic link; else written to a private
// temporary file beside it, given the old file's mode (0600 for a new one)
// and renamed over it, so the file is never seen half written. A missing
// folder is made first, for its owner only (0700).
void Save(const ConfigDocument& document);

} // namespace accounts
