#pragma once
// A dialogue written as a transcript, top to bottom as it is read in a log:
//
//     Transcript script{"S: +OK ready", "C: USER ann", "S: +OK", ...};
//
// "S: text" is a line the server sends, "C: text" one the client must
// send; CR LF ends each. An S: text that ends in LF already is sent as
// written, for bare LF lines and multi-line replies. The server's lines are
// the input of a memory stream from the start (a client that reads one
// reply per command cannot tell), and after the last one the server has
// closed, unless the test makes Stream() silent. A test runs the client on
// Transport() and compares everything it sent in one expectation:
//
//     EXPECT_EQ(script.Client(), script.Expected());
//
// Client() cuts what was sent at each CR LF into "C: " lines; bytes after
// the last CR LF come as one more line marked " (no CR LF)".
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/MemoryStream.h"

namespace testing_support {

class Transcript {
public:
    Transcript(std::initializer_list<std::string> lines);
    // Raises std::invalid_argument for a line that is neither S: nor C:.
    explicit Transcript(const std::vector<std::string>& lines);

    std::unique_ptr<TTransport> Transport() { return stream_.Transport(); }
    MemoryStream& Stream() { return stream_; }

    std::vector<std::string> Client() const;
    const std::vector<std::string>& Expected() const { return expected_; }

private:
    MemoryStream stream_;
    std::vector<std::string> expected_;
};

} // namespace testing_support
