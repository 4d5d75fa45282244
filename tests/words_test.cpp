// Word picking: the words and positions that take replies apart.
#include <gtest/gtest.h>

#include "net/socket/Words.h"

namespace {

TEST(Words, NthWordAndNthPos)
{
    EXPECT_EQ(NthWord("+OK 2 320\r\n", ' ', 1), "+OK");
    EXPECT_EQ(NthWord("+OK 2 320\r\n", ' ', 2), "2");
    // Only the separator splits, so the last word keeps its CR LF.
    EXPECT_EQ(NthWord("+OK 2 320\r\n", ' ', 3), "320\r\n");
    EXPECT_EQ(NthWord("a,,b", ',', 2), "");
    EXPECT_EQ(NthWord("a,,b", ',', 3), "b");
    EXPECT_EQ(NthWord("a,,b", ',', 4), "");
    EXPECT_EQ(NthWord(",a", ',', 1), "");
    EXPECT_EQ(NthWord("a", ',', 0), "");
    EXPECT_EQ(NthWord("", ',', 1), "");
    // Positions count from 1; a missing third comma gives length plus one, 6.
    EXPECT_EQ(NthPos("a,b,c", ',', 2), 4);
    EXPECT_EQ(NthPos("a,b,c", ',', 3), 6);
    // A comma ending the text gives 5, length plus one, not its own position 4.
    EXPECT_EQ(NthPos("a,b,", ',', 2), 5);
    EXPECT_EQ(NthPos("", ',', 1), 1);
    EXPECT_EQ(NthPos("a,b", ',', 0), 4);
    EXPECT_EQ(NthPos("a,b", ',', -1), 4);
}

} // namespace
