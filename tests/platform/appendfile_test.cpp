// Appending by parts: however many parts there are (fewer or more than the
// kernel takes in one call), empty and long ones among them, they land in the
// file whole and in order, after what was there.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appendfile.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/tempdir.h"

using namespace quillan;

namespace {

struct PartsCase {
  const char* Name;
  size_t Count;
};

const PartsCase kPartsCases[] = {
    {"None", 0},
    {"One", 1},
    {"JustUnderTheLimitPerCall", IOV_MAX - 1},
    {"AtTheLimitPerCall", IOV_MAX},
    {"JustOverTheLimitPerCall", IOV_MAX + 1},
    {"SeveralCallsWorth", 3 * IOV_MAX + 7},
};

// Parts of varied lengths: some empty, some longer than a pipe or a page
// cache folio, each byte telling its part and place apart.
std::vector<std::string> MakeParts(size_t Count) {
  std::vector<std::string> Parts(Count);
  for (size_t I = 0; I < Count; ++I) {
    const size_t Length = I % 7 == 3 ? 0 : I % 97 == 5 ? 70000 : I % 50 + 1;
    for (size_t J = 0; J < Length; ++J) Parts[I] += static_cast<char>(I * 31 + J);
  }
  return Parts;
}

class AppendPartsTest : public ::testing::TestWithParam<PartsCase> {};

TEST_P(AppendPartsTest, PartsLandWholeAndInOrderAfterWhatWasThere) {
  TTempDir Dir;
  const std::string Path = Dir.File("log.bin");
  WriteWholeFile(Path, "before|");
  const std::vector<std::string> Parts = MakeParts(GetParam().Count);
  const std::vector<std::string_view> Views(Parts.begin(), Parts.end());
  std::string Expected = "before|";
  for (const std::string& Part : Parts) Expected += Part;

  TAppendFile File;
  ASSERT_TRUE(File.Open(Path));
  EXPECT_TRUE(File.Write(Views));
  EXPECT_TRUE(File.Write("|after", 6));
  File.Close();
  EXPECT_EQ(ReadWholeFile(Path), Expected + "|after");
}

INSTANTIATE_TEST_SUITE_P(Counts, AppendPartsTest, ::testing::ValuesIn(kPartsCases), CaseName());

TEST(AppendFileTest, WritingPartsToAClosedFileFails) {
  TAppendFile File;
  const std::string_view Parts[] = {"a", "b"};
  EXPECT_FALSE(File.Write(Parts));
}

// A file that takes no bytes (/dev/full), written whole or by parts: the
// first failure is said once with the file and the reason, later failures
// only add to the count of bytes lost, and the close says the total.
struct FailingCase {
  const char* Name;
  bool ByParts;
};

const FailingCase kFailingCases[] = {
    {"Whole", false},
    {"ByParts", true},
};

class AppendFailingTest : public ::testing::TestWithParam<FailingCase> {};

TEST_P(AppendFailingTest, FirstFailureAndTheLossAtCloseAreSaid) {
  TAppendFile File;
  if (!File.Open("/dev/full")) {
    GTEST_SKIP() << "/dev/full not available";
  }
  const std::string Text(300, 'x');
  const std::vector<std::string_view> Parts = {std::string_view(Text).substr(0, 100), "",
                                               std::string_view(Text).substr(100)};
  testing::internal::CaptureStderr();
  for (int Round = 0; Round < 3; ++Round)
    EXPECT_FALSE(GetParam().ByParts ? File.Write(Parts) : File.Write(Text.data(), Text.size()));
  EXPECT_EQ(File.LostBytes(), 900u);
  File.Close();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot write to /dev/full: No space left on device; what is written to it is lost until writing works "
            "again\nClosed /dev/full while writing to it failed; 900 bytes were lost\n");
  EXPECT_EQ(File.LostBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Writes, AppendFailingTest, ::testing::ValuesIn(kFailingCases), CaseName());

}  // namespace
