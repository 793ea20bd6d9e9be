// LINK: made when nothing is there or a stale link of ours is, refused in
// words otherwise, and removed only while it is still ours.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/support/tempdir.h"
#include "tty/ptydevice.h"

using namespace quillan;

namespace {

// readlink does not add a terminating NUL, so the returned length bounds the string; a missing
// path or one that is not a link gives the empty string, which the tests read as no link.
std::string LinkTarget(const std::string& Path) {
  char Buffer[256];
  const ssize_t Length = ::readlink(Path.c_str(), Buffer, sizeof Buffer);
  return Length < 0 ? std::string() : std::string(Buffer, size_t(Length));
}

// Each test gets a fresh temporary folder; LivePty holds a pseudo-terminal open for the whole
// test, so a link to it points at a terminal in use when MakeDeviceLink looks.
struct TLinkFixture : ::testing::Test {
  TTempDir Dir;
  std::string Link() const { return Dir.File("ttyV0"); }
  std::unique_ptr<TPtyDevice> LivePty;
};

TEST_F(TLinkFixture, MadeWhereNothingIsAndRemovedWhileOurs) {
  std::string Why;
  ASSERT_TRUE(MakeDeviceLink(Link(), "/dev/pts/999", Why)) << Why;
  EXPECT_EQ(LinkTarget(Link()), "/dev/pts/999");
  // After removal readlink fails, so the target reads as the empty string.
  RemoveDeviceLink(Link(), "/dev/pts/999");
  EXPECT_EQ(LinkTarget(Link()), "");
}

TEST_F(TLinkFixture, AStaleLinkOfOursIsReplaced) {
  // /dev/pts/99999 is taken to name no live terminal, so this link counts as a stale one of ours.
  ASSERT_EQ(::symlink("/dev/pts/99999", Link().c_str()), 0);
  std::string Why;
  ASSERT_TRUE(MakeDeviceLink(Link(), "/dev/pts/5", Why)) << Why;
  EXPECT_EQ(LinkTarget(Link()), "/dev/pts/5");
}

TEST_F(TLinkFixture, ALinkReplacedByOthersIsLeft) {
  ASSERT_EQ(::symlink("/dev/null", Link().c_str()), 0);
  // Removal expects /dev/pts/5 but the link now points to /dev/null, so it must stay.
  RemoveDeviceLink(Link(), "/dev/pts/5");
  EXPECT_EQ(LinkTarget(Link()), "/dev/null");
}

struct RefusedCase {
  const char* Name;
  int Kind;  // 0 a file, 1 a folder, 2 a link elsewhere, 3 a link to a live terminal
  const char* Words;
};

class RefusedTest : public TLinkFixture, public ::testing::WithParamInterface<RefusedCase> {};

// Each case puts something at LINK, then checks that MakeDeviceLink refuses with the row's words
// and that lstat sees the same inode before and after, so nothing was replaced.
TEST_P(RefusedTest, LeftAsItIsInWords) {
  std::string Live;
  switch (GetParam().Kind) {
    // Opening with O_CREAT and closing at once leaves an empty regular file.
    case 0: ::close(::open(Link().c_str(), O_CREAT | O_WRONLY, 0600)); break;
    case 1: ::mkdir(Link().c_str(), 0700); break;
    case 2: ASSERT_EQ(::symlink("/dev/null", Link().c_str()), 0); break;
    case 3: {
      std::string Why;
      LivePty = TPtyDevice::Open(Why);
      ASSERT_TRUE(LivePty) << Why;
      Live = LivePty->DeviceName();
      ASSERT_EQ(::symlink(Live.c_str(), Link().c_str()), 0);
      break;
    }
  }
  struct stat Before;
  // lstat rather than stat, so the link itself is compared and not its target.
  ASSERT_EQ(::lstat(Link().c_str(), &Before), 0);
  std::string Why;
  EXPECT_FALSE(MakeDeviceLink(Link(), "/dev/pts/5", Why));
  EXPECT_NE(Why.find(GetParam().Words), std::string::npos) << Why;
  struct stat After;
  ASSERT_EQ(::lstat(Link().c_str(), &After), 0);
  EXPECT_EQ(Before.st_ino, After.st_ino);
}

const RefusedCase kRefusedCases[] = {
    {"File", 0, "is not a symbolic link; it is left as it is"},
    {"Folder", 1, "is not a symbolic link"},
    {"LinkElsewhere", 2, "points to /dev/null; it is left as it is"},
    {"LinkToATerminalInUse", 3, ", a terminal in use; it is left as it is"},
};

// The row's Name becomes the suffix of each test's name.
INSTANTIATE_TEST_SUITE_P(Table, RefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(TLinkFixture, AMissingFolderIsSaid) {
  std::string Why;
  // A missing parent folder gets words of its own.
  EXPECT_FALSE(MakeDeviceLink(Dir.File("missing/ttyV0"), "/dev/pts/5", Why));
  EXPECT_NE(Why.find("its folder does not exist"), std::string::npos) << Why;
}

}  // namespace
