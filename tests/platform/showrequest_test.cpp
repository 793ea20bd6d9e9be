// The channel from a second start to the running instance: a call reaches a
// listener of the same user, through a folder only that user can enter; a
// folder that is a link, another user's, or open to others is not used; and
// another user's process reaches nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/showrequest.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

using namespace quillan;

namespace {

constexpr uid_t Nobody = 65534;

class ShowRequestTest : public ::testing::Test {
protected:
  std::string Folder() const { return ShowRequestFolder(Temp.Path()); }
  mode_t FolderMode() const {
    struct stat Info {};
    ::lstat(Folder().c_str(), &Info);
    return Info.st_mode & 07777;
  }

  // RequestShow on another thread while this one runs the listener's loop.
  bool Request(std::string& Why) {
    auto Call = std::async(std::launch::async, [&] { return RequestShow(Temp.Path(), Why, 5000); });
    EXPECT_TRUE(WaitUntil([&] { return Call.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
    return Call.get();
  }

  TTempDir Temp;
};

TEST_F(ShowRequestTest, ACallReachesTheListenerOfTheSameUser) {
  TShowRequestListener Listener(Temp.Path());
  ASSERT_TRUE(Listener.Listening()) << Listener.Problem();
  EXPECT_EQ(FolderMode(), 0700u);
  int Calls = 0;
  Listener.OnShowRequested = [&] { ++Calls; };
  std::string Why;
  EXPECT_TRUE(Request(Why)) << Why;
  EXPECT_TRUE(WaitUntil([&] { return Calls == 1; }, 5000));
  EXPECT_TRUE(Request(Why)) << Why;
  EXPECT_TRUE(WaitUntil([&] { return Calls == 2; }, 5000));
}

TEST_F(ShowRequestTest, NoListenerNoShow) {
  std::string Why;
  EXPECT_FALSE(RequestShow(Temp.Path(), Why));
  EXPECT_NE(Why.find(".quillan.run"), std::string::npos) << Why;
  {
    TShowRequestListener Listener(Temp.Path());
    ASSERT_TRUE(Listener.Listening());
  }
  // The instance has ended: its socket went with it, the folder stays.
  EXPECT_FALSE(RequestShow(Temp.Path(), Why));
  EXPECT_EQ(FolderMode(), 0700u);
}

// A socket address holds about 100 characters; the folder is reached through
// its descriptor, so a deep program folder works too.
TEST_F(ShowRequestTest, ALongFolderPathWorks) {
  std::string Deep = Temp.Path();
  while (Deep.size() < 200) {
    Deep += "a-rather-long-folder-name/";
    ASSERT_EQ(::mkdir(Deep.c_str(), 0700), 0);
  }
  TShowRequestListener Listener(Deep);
  ASSERT_TRUE(Listener.Listening()) << Listener.Problem();
  std::atomic<bool> Shown = false;
  Listener.OnShowRequested = [&] { Shown = true; };
  std::string Why;
  auto Call = std::async(std::launch::async, [&] { return RequestShow(Deep, Why, 5000); });
  EXPECT_TRUE(WaitUntil([&] { return Shown.load(); }, 10000));
  EXPECT_TRUE(Call.get()) << Why;
}

TEST_F(ShowRequestTest, AFolderOpenToOthersIsClosedByItsOwner) {
  ASSERT_EQ(::mkdir(Folder().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(Folder().c_str(), 0777), 0);
  // The caller does not use it while it is open.
  std::string Why;
  EXPECT_FALSE(RequestShow(Temp.Path(), Why));
  EXPECT_EQ(Why, Folder() + ": open to other users");
  TShowRequestListener Listener(Temp.Path());
  EXPECT_TRUE(Listener.Listening()) << Listener.Problem();
  EXPECT_EQ(FolderMode(), 0700u);
}

TEST_F(ShowRequestTest, ALinkInPlaceOfTheFolderIsNotFollowed) {
  const std::string Elsewhere = Temp.File("elsewhere");
  ASSERT_EQ(::mkdir(Elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(Elsewhere.c_str(), Folder().c_str()), 0);
  TShowRequestListener Listener(Temp.Path());
  EXPECT_FALSE(Listener.Listening());
  EXPECT_EQ(Listener.Problem(), Folder() + ": not a folder");
  std::string Why;
  EXPECT_FALSE(RequestShow(Temp.Path(), Why));
  EXPECT_EQ(Why, Folder() + ": not a folder");
  struct stat Info {};
  EXPECT_NE(::stat((Elsewhere + "/show").c_str(), &Info), 0);
}

TEST_F(ShowRequestTest, AnotherUsersFolderIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  ASSERT_EQ(::mkdir(Folder().c_str(), 0700), 0);
  ASSERT_EQ(::chown(Folder().c_str(), Nobody, Nobody), 0);
  TShowRequestListener Listener(Temp.Path());
  EXPECT_FALSE(Listener.Listening());
  EXPECT_EQ(Listener.Problem(), Folder() + ": owned by user 65534, not by this user");
  std::string Why;
  EXPECT_FALSE(RequestShow(Temp.Path(), Why));
}

// A process of another user cannot enter the folder, so it cannot call.
TEST_F(ShowRequestTest, AnotherUserCannotCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ASSERT_EQ(::chmod(Temp.Path().c_str(), 0755), 0);
  TShowRequestListener Listener(Temp.Path());
  ASSERT_TRUE(Listener.Listening());
  int Calls = 0;
  Listener.OnShowRequested = [&] { ++Calls; };
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // Exit code 0: the call was refused, as it must be.
    if (::setgid(Nobody) != 0 || ::setuid(Nobody) != 0) ::_exit(2);
    std::string Why;
    ::_exit(RequestShow(Temp.Path(), Why, 2000) ? 1 : 0);
  }
  int Status = -1;
  ASSERT_TRUE(WaitUntil([&] { return ::waitpid(Child, &Status, WNOHANG) == Child; }, 10000));
  EXPECT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  EXPECT_EQ(Calls, 0);
}

}  // namespace
