#pragma once
// Message texts for the retrieval tests, built with coders that are not
// ours (Qt's Base64) or written out by hand (uuencode), so what our client
// saves can be compared with the payloads the messages were made from.
#include <string>
#include <vector>

namespace testing_support {

// Base64 of bytes in lines of 76 characters, each ending in CR LF.
std::string Base64Lines(const std::string& bytes);
// The classic uuencode file: "begin 644 name", data lines, "`", "end".
std::string UuLines(const std::string& bytes, const std::string& name);
// count bytes of every value, in a fixed shuffled order.
std::string BinaryPayload(std::size_t count, unsigned seed = 1);

struct Part {
    std::string header; // header lines, each ending in CR LF
    std::string body;   // body lines, each ending in CR LF
};
// A multipart/mixed message with the given parts; the boundary is "=_b0und".
std::string Multipart(const std::vector<Part>& parts, const std::string& subject = "parts");

// The message as a server sends it after "+OK": dot-stuffed, ended by ".".
std::string OnTheWire(const std::string& message);

} // namespace testing_support
