// Watching for a device to appear: links and folders made, re-pointed or
// removed in a test folder, with a pseudo-terminal as the device node.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/devicewatch.h"
#include "tests/support/pty.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

using namespace quillan;

namespace {

// Generous for a loaded machine; a change is normally seen within milliseconds.
constexpr int AppearBoundMs = 3000;
// How long a watch is given to fire wrongly before a test says it did not.
constexpr int QuietMs = 200;

struct TStep {
  enum TKind { Folder, Link, Remove } Kind;
  const char* Name;  // under the test folder
  const char* Target = nullptr;  // for a link: "$D/" is the test folder, "@pty" the device node
};

struct AppearCase {
  const char* Name;
  const char* Watched;
  std::vector<TStep> Before;  // made before Watch
  std::vector<TStep> After;   // made one by one while watching; the last one makes the device appear
};

const AppearCase kAppearCases[] = {
    {"LinkMadeInItsFolder", "$D/by-id/port0", {{TStep::Folder, "by-id"}}, {{TStep::Link, "by-id/port0", "@pty"}}},
    {"MissingFoldersMadeThenTheLink",
     "$D/serial/by-id/port0",
     {},
     {{TStep::Folder, "serial"}, {TStep::Folder, "serial/by-id"}, {TStep::Link, "serial/by-id/port0", "@pty"}}},
    {"LinkRepointedFromAMissingNode",
     "$D/port0",
     {{TStep::Link, "port0", "$D/ttyUSB0"}},
     {{TStep::Link, "port0", "@pty"}}},
    // The target's folders are not the link's: they need watches of their own.
    {"LinkTargetAppearsInFoldersMadeLater",
     "$D/by-id/port0",
     {{TStep::Folder, "by-id"}, {TStep::Link, "by-id/port0", "$D/nodes/usb/tty"}},
     {{TStep::Folder, "nodes"}, {TStep::Folder, "nodes/usb"}, {TStep::Link, "nodes/usb/tty", "@pty"}}},
    {"RelativeLinkTargetAppears",
     "$D/by-id/port0",
     {{TStep::Folder, "by-id"}, {TStep::Link, "by-id/port0", "../tty"}},
     {{TStep::Link, "tty", "@pty"}}},
    // The adapter is pulled (its folder goes) and plugged in again.
    {"FolderRemovedAndMadeAgain",
     "$D/by-id/port0",
     {{TStep::Folder, "by-id"}},
     {{TStep::Remove, "by-id"}, {TStep::Folder, "by-id"}, {TStep::Link, "by-id/port0", "@pty"}}},
};

void PrintTo(const AppearCase& C, std::ostream* Out) { *Out << C.Name; }

std::string RealFolder(const TTempDir& Dir) {
  char* Real = ::realpath(Dir.Path().c_str(), nullptr);
  std::string Result = Real ? std::string(Real) + "/" : Dir.Path();
  std::free(Real);
  return Result;
}

class DeviceWatchTest : public ::testing::Test {
protected:
  DeviceWatchTest() : Folder(RealFolder(Dir)) {
    Watch.OnAppeared = [this] { ++Fired; };
  }

  std::string Expand(std::string Text) const {
    for (size_t At; (At = Text.find("$D/")) != std::string::npos;) Text.replace(At, 3, Folder);
    for (size_t At; (At = Text.find("@pty")) != std::string::npos;) Text.replace(At, 4, Pty.SlavePath());
    return Text;
  }

  // Makes the step; a link replaces any link of that name the way udev does,
  // by renaming a new one over it.
  void Make(const TStep& Step) {
    const std::string Name = Folder + Step.Name;
    switch (Step.Kind) {
      case TStep::Folder: ASSERT_EQ(::mkdir(Name.c_str(), 0700), 0) << Name; break;
      case TStep::Remove: ASSERT_EQ(::rmdir(Name.c_str()), 0) << Name; break;
      case TStep::Link: {
        const std::string Fresh = Name + ".new";
        ASSERT_EQ(::symlink(Expand(Step.Target).c_str(), Fresh.c_str()), 0) << Fresh;
        ASSERT_EQ(::rename(Fresh.c_str(), Name.c_str()), 0) << Name;
        break;
      }
    }
  }

  TTempDir Dir;
  const std::string Folder;
  TPtyPair Pty;
  TDeviceWatch Watch;
  int Fired = 0;
};

class DeviceAppearTest : public DeviceWatchTest, public ::testing::WithParamInterface<AppearCase> {};

TEST_P(DeviceAppearTest, FiresOnceWhenTheLastStepMakesTheDeviceAppear) {
  const AppearCase& C = GetParam();
  for (const TStep& Step : C.Before) ASSERT_NO_FATAL_FAILURE(Make(Step));
  Watch.Watch(Expand(C.Watched));
  EXPECT_TRUE(Watch.Watching());
  for (size_t I = 0; I + 1 < C.After.size(); ++I) {
    SpinFor(QuietMs);
    ASSERT_EQ(Fired, 0) << "before step " << I;
    ASSERT_NO_FATAL_FAILURE(Make(C.After[I]));
  }
  SpinFor(QuietMs);
  ASSERT_EQ(Fired, 0);
  // The folder the device appears in is watched by now. (Other programs'
  // changes in the shared folders above also wake the watch, so firing
  // alone would not show that every folder on the way was watched.)
  const std::string Last = Folder + C.After.back().Name;
  const std::string LastFolder = Last.substr(0, Last.rfind('/'));
  const std::vector<std::string> Watched = Watch.WatchedFolders();
  EXPECT_NE(std::find(Watched.begin(), Watched.end(), LastFolder), Watched.end())
      << LastFolder << " is not among the " << Watched.size() << " watched folders";

  QElapsedTimer Clock;
  Clock.start();
  ASSERT_NO_FATAL_FAILURE(Make(C.After.back()));
  ASSERT_TRUE(WaitUntil([&] { return Fired == 1; }, AppearBoundMs));
  EXPECT_LE(Clock.elapsed(), AppearBoundMs);
  EXPECT_FALSE(Watch.Watching());

  // Once per Watch: the device going and coming again says nothing more.
  ASSERT_EQ(::unlink(Expand(C.Watched).c_str()), 0);
  SpinFor(QuietMs);
  EXPECT_EQ(Fired, 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, DeviceAppearTest, ::testing::ValuesIn(kAppearCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(DeviceWatchTest, DeviceAlreadyThereIsAnnouncedFromTheEventLoop) {
  Make({TStep::Link, "port0", "@pty"});
  Watch.Watch(Folder + "port0");
  EXPECT_EQ(Fired, 0);
  ASSERT_TRUE(WaitUntil([&] { return Fired == 1; }, AppearBoundMs));
  SpinFor(QuietMs);
  EXPECT_EQ(Fired, 1);
}

TEST_F(DeviceWatchTest, StopEndsTheWatch) {
  // Stopped while waiting for a change, and before the first look at a
  // device that is there already.
  Watch.Watch(Folder + "port0");
  SpinFor(QuietMs);
  Watch.Stop();
  EXPECT_FALSE(Watch.Watching());
  Make({TStep::Link, "port0", "@pty"});
  SpinFor(QuietMs);
  EXPECT_EQ(Fired, 0);

  Watch.Watch(Folder + "port0");
  Watch.Stop();
  SpinFor(QuietMs);
  EXPECT_EQ(Fired, 0);
}

TEST_F(DeviceWatchTest, NewWatchReplacesTheOldOneAndMayStartFromTheHandler) {
  Watch.Watch(Folder + "first");
  Watch.Watch(Folder + "second");
  EXPECT_EQ(Watch.Path(), Folder + "second");
  Make({TStep::Link, "first", "@pty"});
  SpinFor(QuietMs);
  EXPECT_EQ(Fired, 0);

  Watch.OnAppeared = [this] {
    if (++Fired == 1) Watch.Watch(Folder + "third");
  };
  Make({TStep::Link, "second", "@pty"});
  ASSERT_TRUE(WaitUntil([&] { return Fired == 1; }, AppearBoundMs));
  EXPECT_TRUE(Watch.Watching());
  Make({TStep::Link, "third", "@pty"});
  ASSERT_TRUE(WaitUntil([&] { return Fired == 2; }, AppearBoundMs));
}

TEST_F(DeviceWatchTest, FolderInsteadOfADeviceDoesNotCount) {
  Watch.Watch(Folder + "port0");
  Make({TStep::Folder, "port0"});
  SpinFor(QuietMs);
  EXPECT_EQ(Fired, 0);
  EXPECT_TRUE(Watch.Watching());
}

}  // namespace
