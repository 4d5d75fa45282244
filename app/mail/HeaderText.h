#pragma once
// Header values as a mail program shows them, in UTF-8: folded lines
// joined, RFC 2047 encoded words decoded (any charset iconv knows, also
// inside quoted names), 8-bit bytes read as UTF-8 or else windows-1252.
// Control characters are kept: showing them safely is the caller's part.
#include <string>
#include <string_view>

namespace mail {

// An unstructured value (Subject, or any field read as text).
std::string DecodedText(std::string_view raw);

// An address field (From, To): each address with its decoded name, quoted
// again where the name needs it ("Dupont, Jérôme" <j@example.org>); a value
// that holds no address is read as text.
std::string DecodedAddresses(std::string_view raw);

} // namespace mail
