// Line framing without a socket: every input is fed whole, one byte at a
// time, ten bytes at a time and cut between CR and LF, and must frame the
// same lines each way.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket/LineBuffer.h"

namespace {

constexpr std::size_t kMax = 65536;

// Feeds the pieces one after the other, taking every complete line as soon
// as it is there, as ReadLn does. "<too long>" marks a refused line; the
// bytes left unframed at the end come last, marked "<rest>".
std::vector<std::string> Frame(const std::vector<std::string>& pieces)
{
    TLineBuffer buffer(kMax);
    std::vector<std::string> out;
    auto takeLines = [&] {
        for (;;) {
            const auto line = buffer.FindLine(kMax);
            if (line.status == TLineBuffer::Line::Complete) {
                out.push_back(buffer.Take(line.length));
            } else if (line.status == TLineBuffer::Line::TooLong) {
                out.push_back("<too long>");
                buffer.Drop(kMax);
            } else {
                return;
            }
        }
    };
    for (const auto& piece : pieces) {
        buffer.Append(piece);
        takeLines();
    }
    if (!buffer.Empty())
        out.push_back("<rest>" + buffer.Take(buffer.Size()));
    return out;
}

std::vector<std::string> Cut(const std::string& input, std::size_t size)
{
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < input.size(); at += size)
        pieces.push_back(input.substr(at, size));
    return pieces;
}

// Every cut right after a CR.
std::vector<std::string> CutAfterCr(const std::string& input)
{
    std::vector<std::string> pieces(1);
    for (char c : input) {
        pieces.back() += c;
        if (c == '\r')
            pieces.emplace_back();
    }
    return pieces;
}

struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
};

std::vector<Case> Cases()
{
    const std::string longest = std::string(kMax - 2, 'm') + "\r\n";
    const std::string tooLong = std::string(kMax, 'n');
    return {
        {"reply and the start of the next", "+OK ready\r\n+OK se", {"+OK ready\r\n", "<rest>+OK se"}},
        {"bare LF and empty lines", "a\n\r\n\nb\r\n", {"a\n", "\r\n", "\n", "b\r\n"}},
        {"CR alone is no line end", "x\ry\r\n", {"x\ry\r\n"}},
        {"a line of exactly the maximum length", longest + "next\n", {longest, "next\n"}},
        {"maximum length without LF", tooLong + "tail\n", {"<too long>", "tail\n"}},
        {"one byte over with its LF", tooLong + "\n", {"<too long>", "\n"}},
        {"nothing", "", {}},
    };
}

TEST(LineFraming, SameLinesHoweverTheInputIsCut)
{
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Frame({c.input}), c.lines) << "whole";
        EXPECT_EQ(Frame(Cut(c.input, 10)), c.lines) << "ten bytes at a time";
        EXPECT_EQ(Frame(CutAfterCr(c.input)), c.lines) << "cut between CR and LF";
        if (c.input.size() < 1000) {
            EXPECT_EQ(Frame(Cut(c.input, 1)), c.lines) << "one byte at a time";
        }
    }
}

TEST(LineFraming, LongInputsOneByteAtATime)
{
    // The scan resumes where it stopped, so this costs one pass.
    const std::string longest = std::string(kMax - 1, 'z') + "\n";
    EXPECT_EQ(Frame(Cut(longest, 1)), std::vector<std::string>{longest});
    EXPECT_EQ(Frame(Cut(std::string(kMax, 'z') + "\n", 1)), (std::vector<std::string>{"<too long>", "\n"}));
}

TEST(LineFraming, ReceivesGoStraightIntoTheBuffer)
{
    TLineBuffer buffer(16, 8);
    for (int round = 0; round < 100; ++round) {
        const std::string line = "line " + std::to_string(round) + "\n";
        for (char c : line) {
            auto space = buffer.Space();
            ASSERT_FALSE(space.empty());
            space[0] = c;
            buffer.Commit(1);
        }
        const auto found = buffer.FindLine(16);
        ASSERT_EQ(found.status, TLineBuffer::Line::Complete);
        EXPECT_EQ(buffer.Take(found.length), line);
    }
    EXPECT_TRUE(buffer.Empty());
}

TEST(LineFraming, TakeAndDropLeaveTheRest)
{
    TLineBuffer buffer(64);
    buffer.Append("0123456789");
    EXPECT_EQ(buffer.Take(3), "012");
    buffer.Drop(2);
    EXPECT_EQ(buffer.View(), "56789");
    EXPECT_EQ(buffer.Take(100), "56789");
    EXPECT_TRUE(buffer.Empty());
}

} // namespace
