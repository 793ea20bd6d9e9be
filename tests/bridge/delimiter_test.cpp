// The delimiter of Delimiter=: its escapes read into bytes (and refused in
// words), and where a gathered buffer is cut into chunks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/delimiter.h"
#include "tests/support/names.h"

using namespace quillan;

namespace {

using namespace std::string_literals;

// Problem: a part of the words for a refused text; empty for one taken.
struct ParseCase {
  const char* Name;
  std::string Text;
  // Bytes is a std::string so that a NUL byte, written as "\0"s, keeps its length of one and
  // compares as a byte.
  std::string Bytes;
  const char* Problem;
};

// Hex escapes take at most two digits, so "\\x414" reads as 0x41 followed by a plain '4', giving
// "A4". A text is refused once it reads as more than 8 bytes, whether those bytes were written
// plainly or as escapes.
const ParseCase kParseCases[] = {
    {"Empty", "", "", ""},
    {"BlanksOnly", "  \t ", "", ""},
    {"LineFeed", "\\n", "\n", ""},
    {"CarriageReturnLineFeed", "\\r\\n", "\r\n", ""},
    {"BlanksAroundAreNoPart", "  \\r\\n ", "\r\n", ""},
    {"Tab", "\\t", "\t", ""},
    {"Backslash", "\\\\", "\\", ""},
    {"HexOneDigit", "\\x3", "\x03", ""},
    {"HexTwoDigits", "\\x03", "\x03", ""},
    {"HexStopsAfterTwoDigits", "\\x414", "A4", ""},
    {"HexUpperCase", "\\xFF", "\xff", ""},
    {"NulByte", "\\0", "\0"s, ""},
    {"NulThenDigitIsOctal", "\\012", "\n", ""},
    {"OctalHighest", "\\377", "\xff", ""},
    {"Escape", "\\e", "\x1b", ""},
    {"PlainCharacters", "END", "END", ""},
    {"MixedPlainAndEscapes", "*\\r\\n", "*\r\n", ""},
    {"EightBytes", "12345678", "12345678", ""},
    {"EightEscapedBytes", "\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08", "\x01\x02\x03\x04\x05\x06\x07\x08", ""},
    {"NineBytes", "123456789", "", "longer than 8 bytes"},
    {"NineEscapedBytes", "\\r\\n\\r\\n\\r\\n\\r\\n\\r", "", "longer than 8 bytes"},
    {"UnknownEscape", "\\q", "", "\\q is no escape"},
    {"LoneBackslashAtTheEnd", "\\r\\", "", "lone backslash"},
    {"HexWithoutDigits", "\\xg", "", "\\x is not followed by a hexadecimal digit"},
    {"HexAtTheEnd", "\\x", "", "\\x is not followed by a hexadecimal digit"},
    {"OctalAboveByte", "\\400", "", "above \\377"},
};

class ParseDelimiterTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDelimiterTest, ReadsOrRefusesInWords) {
  const ParseCase& Case = GetParam();
  // Both outputs start non-empty, so the checks below show that ParseDelimiter sets both of them:
  // Problem is emptied on success, and Bytes is emptied on refusal.
  std::string Bytes = "left over", Problem = "left over";
  const bool Taken = ParseDelimiter(Case.Text, Bytes, Problem);
  const std::string Expected = Case.Problem;
  // Taken must be true exactly when no problem is expected; on a mismatch, the problem text is
  // printed.
  EXPECT_EQ(Taken, Expected.empty()) << Problem;
  if (Expected.empty()) {
    EXPECT_EQ(Bytes, Case.Bytes);
    EXPECT_EQ(Problem, "");
  } else {
    EXPECT_EQ(Bytes, "");
    // Only a part of the words is searched for, so the message may say more around it.
    EXPECT_NE(Problem.find(Expected), std::string::npos) << Problem;
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseDelimiterTest, ::testing::ValuesIn(kParseCases), CaseName());

// Every delimiter a user can write comes back as a text that reads as the same bytes.
TEST(DelimiterTextTest, ReadsBackAsTheSameBytes) {
  // The set includes NUL, a backslash and bytes above 0x7f, so each of these must come back as an
  // escape that reads again as the same byte.
  for (const std::string& Bytes : {"\r\n"s, "\x03"s, "\\"s, "\0"s, "A\tB"s, "\xff\x80"s}) {
    std::string Again, Problem;
    ASSERT_TRUE(ParseDelimiter(DelimiterText(Bytes), Again, Problem)) << DelimiterText(Bytes) << ": " << Problem;
    EXPECT_EQ(Again, Bytes) << DelimiterText(Bytes);
  }
  // Beyond the round trip, one exact text is pinned: CR LF is written with its short escapes.
  EXPECT_EQ(DelimiterText("\r\n"), "\\r\\n");
}

struct CutCase {
  const char* Name;
  std::string Buffer;
  size_t SearchFrom;
  std::string Delimiter;
  size_t Limit;
  // Cut is the length of the first chunk to take from the front of the buffer, or 0 when no chunk
  // is ready yet; a Limit of 0 means no length limit.
  size_t Cut;
};

// In "DelimiterSplitAcrossReads" the search starts at 4, yet the "\r\n" that begins at 3 is still
// found and the cut is 5. In "OnlyNewBytesAreSearched" the delimiter at 1 lies wholly before
// position 4, so the cut is 0. In "LimitBeforeALateDelimiter" the limit of 4 comes before the
// delimiter at 6, so the cut is 4.
const CutCase kCutCases[] = {
    {"NoDelimiterYet", "$GPGGA,1", 0, "\r\n", 1024, 0},
    {"OneWholeLine", "$GPGGA,1\r\n", 0, "\r\n", 1024, 10},
    {"TheFirstOfTwoLines", "A\r\nB\r\n", 0, "\r\n", 1024, 3},
    {"LineAndAnUnfinishedOne", "A\r\nBC", 0, "\r\n", 1024, 3},
    {"DelimiterSplitAcrossReads", "ABC\r\n", 4, "\r\n", 1024, 5},
    {"OnlyNewBytesAreSearched", "A\r\nBC", 4, "\r\n", 1024, 0},
    {"HalfADelimiterIsNone", "ABC\r", 0, "\r\n", 1024, 0},
    {"SingleByteDelimiter", "AB\x03" "CD", 0, "\x03", 1024, 3},
    {"DelimiterFirst", "\nAB", 0, "\n", 1024, 1},
    {"LimitCutsALongLine", std::string(10, 'x'), 0, "\n", 4, 4},
    {"LimitBeforeALateDelimiter", "xxxxxx\n", 0, "\n", 4, 4},
    {"DelimiterRightAtTheLimit", "xxx\n", 0, "\n", 4, 4},
    {"DelimiterBeforeTheLimit", "x\nxxxxxx", 0, "\n", 4, 2},
    {"BelowTheLimitWithout", "xxx", 0, "\n", 4, 0},
    {"NoLimit", std::string(100, 'x'), 0, "\n", 0, 0},
    {"SearchFromBeyondTheEnd", "AB\n", 50, "\n", 1024, 0},
    {"NulInTheDelimiter", "A\0\0B"s, 0, "\0\0"s, 1024, 3},
};

class DelimitedCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(DelimitedCutTest, CutsAfterTheDelimiterOrAtTheLimit) {
  const CutCase& Case = GetParam();
  EXPECT_EQ(DelimitedCut(Case.Buffer, Case.SearchFrom, Case.Delimiter, Case.Limit), Case.Cut);
}

INSTANTIATE_TEST_SUITE_P(Buffers, DelimitedCutTest, ::testing::ValuesIn(kCutCases), CaseName());

// A stream cut as the gathering cuts it, read by read: whatever the reads'
// boundaries, the chunks are the whole lines, in order, and nothing is lost.
TEST(DelimitedCutTest, ReadsOfAnySizeGiveTheSameLines) {
  const std::string Stream = "$GPGGA,1*47\r\n$GPRMC,2*4B\r\n\r\n$GPGSV,3*1F\r\nrest";
  const std::vector<std::string> Lines = {"$GPGGA,1*47\r\n", "$GPRMC,2*4B\r\n", "\r\n", "$GPGSV,3*1F\r\n"};
  // Every read size from 1 byte up to the whole stream is tried, so delimiters fall across read
  // boundaries at every position.
  for (size_t ReadSize = 1; ReadSize <= Stream.size(); ++ReadSize) {
    std::vector<std::string> Chunks;
    std::string Buffer;
    for (size_t At = 0; At < Stream.size(); At += ReadSize) {
      const size_t Before = Buffer.size();
      Buffer += Stream.substr(At, ReadSize);
      // The search starts at the newly added bytes; a delimiter that began in the earlier read is
      // still found.
      size_t From = Before;
      while (const size_t Cut = DelimitedCut(Buffer, From, "\r\n", 1024)) {
        Chunks.push_back(Buffer.substr(0, Cut));
        Buffer.erase(0, Cut);
        // Erasing the chunk shifts every remaining position, so the next search starts from the
        // buffer's front.
        From = 0;
      }
    }
    EXPECT_EQ(Chunks, Lines) << "reads of " << ReadSize;
    // "rest" has no delimiter and stays under the limit of 1024, so it is never cut and remains in
    // the buffer.
    EXPECT_EQ(Buffer, "rest") << "reads of " << ReadSize;
  }
}

}  // namespace
