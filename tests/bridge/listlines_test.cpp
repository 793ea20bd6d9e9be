// Lines of the ban and VIP lists that can never match an address: why a
// pattern cannot, which lines of a file are such (split as the lists split
// them), and the line that names one on standard error.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/patterns.h"
#include "tests/support/names.h"

using namespace quillan;

namespace {

using namespace std::string_literals;

// Witness: an address the line matches, for the lines that have one.
struct ReasonCase {
  // Name labels the case among the instantiated tests and is what CaseName() at the suite's
  // instantiation is given to work with.
  const char* Name;
  std::string Pattern;
  // Empty when some address can match the pattern; otherwise the exact text UnmatchableReason must
  // return.
  const char* Reason;
  // Null in every case with a reason and set in every case without one, so each empty reason is
  // backed by an address that EntryMatches really accepts.
  const char* Witness;
};

const ReasonCase kReasonCases[] = {
    {"Exact", "127.0.0.1", "", "127.0.0.1"},
    {"LowestAndHighest", "0.0.0.0", "", "0.0.0.0"},
    {"Highest", "255.255.255.255", "", "255.255.255.255"},
    {"PrefixAfterADot", "192.168.1.*", "", "192.168.1.7"},
    {"PrefixInsideANumber", "10.0.0.1*", "", "10.0.0.15"},
    {"PrefixOfTheFirstNumber", "26*", "", "26.1.2.3"},
    {"PrefixOfFourNumbers", "1.2.3.4*", "", "1.2.3.45"},
    {"EveryAddress", "*", "", "8.8.8.8"},
    {"AfterTheStarIsIgnored", "10.* junk", "", "10.1.1.1"},
    {"StarFirst", "*10.0.0.1", "", "192.168.1.5"},
    {"LeadingSpace", " 127.0.0.1", "has a leading space", nullptr},
    {"LeadingTab", "\t127.0.0.1", "has a leading tab", nullptr},
    {"LeadingSpaceBeforeAStar", " *", "has a leading space", nullptr},
    {"TrailingSpace", "127.0.0.1 ", "has a trailing space", nullptr},
    {"TrailingTab", "127.0.0.1\t", "has a trailing tab", nullptr},
    {"SpaceBeforeTheStar", "10.0.0. *", "has a space before its *", nullptr},
    {"ByteOrderMark", "\xEF\xBB\xBF" "10.0.0.1", "starts with a byte order mark", nullptr},
    {"ZeroByte", "10.0.0.1\0"s, "holds a zero byte", nullptr},
    {"LeadingZeros", "127.000.000.001", "has a number with a leading zero (000)", nullptr},
    {"LeadingZeroInAPrefix", "10.01*", "has a number with a leading zero (01)", nullptr},
    {"HostPrefix", "127.0.0.1/32", "", "127.0.0.1"},
    {"NetworkPrefix", "10.0.0.0/8", "", "10.200.3.4"},
    {"EveryIpv4Address", "0.0.0.0/0", "", "8.8.8.8"},
    {"Ipv6Prefix", "2001:db8::/32", "", "2001:db8:ffff::1"},
    {"Ipv6PrefixFullForm", "2001:0db8:0000:0000:0000:0000:0000:0000/32", "", "2001:db8::7"},
    {"Ipv4PrefixTooLong", "10.0.0.0/33", "has a prefix length above 32 (/33)", nullptr},
    {"Ipv6PrefixTooLong", "::/129", "has a prefix length above 128 (/129)", nullptr},
    {"PrefixLengthWithLeadingZero", "10.0.0.0/08", "has a network suffix (/08) that is no prefix length", nullptr},
    {"PrefixWithoutLength", "10.0.0.0/", "has a network suffix (/) that is no prefix length", nullptr},
    {"SuffixAfterPartOfAnAddress", "10.0.0/8", "has a network suffix (/8) after no whole address", nullptr},
    {"SuffixAfterAStarPattern", "10.*/8", "", "10.0.0.1"},
    {"NumberAbove255", "10.0.0.256", "has a number above 255 (256)", nullptr},
    {"LongNumber", "1.1.1.1234", "has a number above 255 (1234)", nullptr},
    {"PrefixAbove255", "300*", "has a number above 255 (300)", nullptr},
    {"FiveNumbers", "1.2.3.4.5", "has more than four numbers", nullptr},
    {"PrefixPastFourNumbers", "1.2.3.4.*", "has more than four numbers", nullptr},
    {"EmptyNumber", "10..0.1", "has an empty number", nullptr},
    {"LeadingDot", ".10.0.1*", "has an empty number", nullptr},
    {"HostName", "localhost", "holds \"l\", which no address does", nullptr},
    {"Ipv6", "::1", "", "::1"},
    {"Ipv6FullForm", "0:0:0:0:0:0:0:1", "", "::1"},
    {"Ipv6UpperCase", "2001:DB8::1", "", "2001:db8::1"},
    {"Ipv6TextPrefix", "2001:db8:*", "", "2001:db8::1"},
    {"Ipv6UpperCaseTextPrefix", "2001:DB8:*", "holds \"D\", which no address does", nullptr},
    {"Ipv6WithScope", "fe80::1%eth0", "holds \"%\", which no address does", nullptr},
    {"Ipv6PartWithoutStar", "2001:db8", "is no whole address and has no *", nullptr},
    {"Ipv6TwoGaps", "1::2::3", "is no whole address and has no *", nullptr},
    {"SpaceInside", "10.0. 0.1", "holds a space, which no address does", nullptr},
    {"ControlByte", "10.0.0.1\x01", "holds byte 0x01, which no address does", nullptr},
    {"PrefixWithoutItsStar", "192.168.1.", "is no whole address and has no *", nullptr},
    {"ThreeNumbers", "192.168.1", "is no whole address and has no *", nullptr},
};

class UnmatchableReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(UnmatchableReasonTest, NamesWhatKeepsEveryAddressOut) {
  const ReasonCase& Case = GetParam();
  // The reason must agree to the letter; an empty expected reason means the pattern is judged able
  // to match.
  EXPECT_EQ(UnmatchableReason(Case.Pattern), Case.Reason);
  // Unmatchable patterns get no address check here; only the usable ones are shown to match
  // something.
  if (Case.Witness) {
    EXPECT_TRUE(EntryMatches(Case.Pattern, Case.Witness)) << Case.Witness;
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, UnmatchableReasonTest, ::testing::ValuesIn(kReasonCases), CaseName());

// A file's bytes and the problems found, as (line, text, reason, ignored).
using TFound = std::tuple<size_t, std::string, std::string, bool>;

// The raw bytes of one list file, and the problems UnmatchableListLines must report, in line
// order.
struct FileCase {
  const char* Name;
  std::string Bytes;
  std::vector<TFound> Problems;
};

const FileCase kFileCases[] = {
    {"AllUsable", "127.0.0.1\n192.168.*\n*\n", {}},
    {"ByteOrderMarkOfTheFile",
     "\xEF\xBB\xBF" "127.0.0.1\r\n10.0.0.1\r\n",
     {{1, "\xEF\xBB\xBF" "127.0.0.1", "starts with a byte order mark", false}}},
    {"CrLfLinesCarryNoTrailingBlank", "10.0.0.1\r\n 10.0.0.2\r\n", {{2, " 10.0.0.2", "has a leading space", false}}},
    {"TextAfterALoneCrIsSkipped", "10.0.0.1\r junk\n 10.0.0.2\n", {{2, " 10.0.0.2", "has a leading space", false}}},
    {"EmptyLinesCount", "\n\r\n127.0.0.1 \n", {{3, "127.0.0.1 ", "has a trailing space", false}}},
    {"LastLineWithoutItsEnd", "10.0.0.1\n10.0.0.1\t", {{2, "10.0.0.1\t", "has a trailing tab", false}}},
    {"CtrlZEndsTheFile", "10.0.0.1\n\x1A 10.0.0.2\n", {}},
    {"LongLineIsIgnored",
     "192.168.100.100/32\nffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128\n"
     "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/1280\n127.0.0.1/33\n",
     {{3, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/1280", "is longer than 49 characters and is ignored", true},
      {4, "127.0.0.1/33", "has a prefix length above 32 (/33)", false}}},
    {"LongIpv4TextIsIgnored", "127.0.0.5*abcdef\n192.168.100.100/32\n::ffff:127.0.0.5\n127.0.0.5*\n",
     {{1, "127.0.0.5*abcdef", "is longer than 15 characters, is no IPv6 address or address prefix, and is ignored",
       true}}},
};

// A stored list's long lines of IPv4 text, ignored when the list was
// written, ban nothing now either.
TEST(StoredListTest, LongLinesOfIpv4TextBanNothing) {
  // Each of these four lines is more than 15 characters and is neither an IPv6 address nor an
  // address prefix, so none is kept.
  const std::vector<std::string> Lines =
      ListFileLines("127.0.0.5*abcdef\n127.0.0.5*abc:def\n127.0.0.5 lab one\n127.0.0.50000000\n");
  EXPECT_TRUE(Lines.empty());
  // With an empty list nothing matches, including the mapped IPv6 form of the address.
  for (const char* Address : {"127.0.0.5", "127.0.0.50", "::ffff:127.0.0.5"})
    EXPECT_FALSE(ListMatches(Lines, Address)) << Address;
  // The dropped line is still reported, as a problem whose Ignored flag is set.
  EXPECT_EQ(UnmatchableListLines("127.0.0.5*abcdef\n").size(), 1u);
}

class UnmatchableListLinesTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(UnmatchableListLinesTest, FindsTheLinesAsTheListSplitsThem) {
  const std::vector<TListLineProblem> Problems = UnmatchableListLines(GetParam().Bytes);
  std::vector<TFound> Found;
  // Flattened into tuples so that one EXPECT_EQ compares the whole result, order included, and
  // gtest can print both sides on a mismatch.
  for (const TListLineProblem& P : Problems) Found.emplace_back(P.Line, P.Text, P.Reason, P.Ignored);
  EXPECT_EQ(Found, GetParam().Problems);
  // A line named as unmatchable is one the list keeps; an ignored one is not.
  const std::vector<std::string> Kept = ListFileLines(GetParam().Bytes);
  // A reported line's text must be among the kept lines exactly when it is not Ignored. This ties
  // UnmatchableListLines to ListFileLines, so both must split the file the same way.
  for (const TListLineProblem& P : Problems)
    EXPECT_EQ(std::find(Kept.begin(), Kept.end(), P.Text) != Kept.end(), !P.Ignored) << P.Line;
}

INSTANTIATE_TEST_SUITE_P(Files, UnmatchableListLinesTest, ::testing::ValuesIn(kFileCases), CaseName());

// The expected standard-error line for one problem found in the list file at Path.
struct DescribeCase {
  const char* Name;
  // Printed at the start of the line as given, whether it is absolute or relative.
  const char* Path;
  TListLineProblem Problem;
  const char* Line;
};

// Control and high bytes are written as escapes such as \t and \xEF, and a quote or backslash is
// preceded by a backslash. Text longer than 40 characters is cut to its first 40, with "..."
// added. Unmatchable lines end with "and can never match an address"; ignored ones end with their
// reason alone.
const DescribeCase kDescribeCases[] = {
    {"LeadingSpace", "quillan.ban", {3, " 127.0.0.1", "has a leading space", false},
     "quillan.ban line 3: \" 127.0.0.1\" has a leading space and can never match an address"},
    {"ControlAndHighBytesEscaped", "/srv/q/quillan.vip", {1, "\xEF\xBB\xBF" "1\t2\0"s, "starts with a byte order mark", false},
     "/srv/q/quillan.vip line 1: \"\\xEF\\xBB\\xBF1\\t2\\x00\" starts with a byte order mark and can never match an "
     "address"},
    {"QuoteAndBackslashEscaped", "quillan.ban", {2, "a\"b\\", "holds \"a\", which no address does", false},
     "quillan.ban line 2: \"a\\\"b\\\\\" holds \"a\", which no address does and can never match an address"},
    {"IgnoredLine", "quillan.ban", {7, "2001:db8::1/128 # the office, second floor, east wing", "is longer than 49 characters and is ignored", true},
     "quillan.ban line 7: \"2001:db8::1/128 # the office, second flo...\" is longer than 49 characters and is ignored"},
    {"LongTextIsCut", "quillan.ban", {1, std::string(50, '9'), "is longer than 49 characters and is ignored", true},
     "quillan.ban line 1: \"9999999999999999999999999999999999999999...\" is longer than 49 characters and is "
     "ignored"},
};

class DescribeListProblemTest : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeListProblemTest, GivesTheLineForStandardError) {
  // The whole message must match, so any change to its wording or escaping shows up here.
  EXPECT_EQ(DescribeListProblem(GetParam().Path, GetParam().Problem), GetParam().Line);
}

INSTANTIATE_TEST_SUITE_P(Problems, DescribeListProblemTest, ::testing::ValuesIn(kDescribeCases), CaseName());

}  // namespace
