// Device names: where a configured name leads now, how it is shown, and that
// the serial component follows a link anew at every open.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/devicename.h"
#include "platform/serial.h"
#include "tests/support/pty.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

using namespace quillan;

namespace {

std::string RealFolder(const TTempDir& Dir) {
  char* Real = ::realpath(Dir.Path().c_str(), nullptr);
  std::string Result = Real ? std::string(Real) + "/" : Dir.Path();
  std::free(Real);
  return Result;
}

// "$D/" stands for the test folder, "@pty" for the pseudo-terminal's node.
std::string Expand(std::string Text, const std::string& Folder, const std::string& Pty) {
  for (size_t At; (At = Text.find("$D/")) != std::string::npos;) Text.replace(At, 3, Folder);
  for (size_t At; (At = Text.find("@pty")) != std::string::npos;) Text.replace(At, 4, Pty);
  return Text;
}

// Points Link at Target the way udev does: a new link renamed over the old
// one, so that the name never goes missing in between.
void PointLink(const std::string& Link, const std::string& Target) {
  const std::string Fresh = Link + ".new";
  ::unlink(Fresh.c_str());
  ASSERT_EQ(::symlink(Target.c_str(), Fresh.c_str()), 0) << Fresh;
  ASSERT_EQ(::rename(Fresh.c_str(), Link.c_str()), 0) << Link;
}

struct TEntry {
  const char* Name;    // under the test folder
  const char* Target;  // a link's target; nullptr for a folder
};

struct DescribeCase {
  const char* Name;
  std::vector<TEntry> Entries;
  const char* Path;
  const char* Shown;
};

const DescribeCase kDescribeCases[] = {
    {"NodeItself", {}, "@pty", "@pty"},
    {"MissingName", {}, "$D/ttyUSB7", "$D/ttyUSB7"},
    {"LinkToNode", {{"port0", "@pty"}}, "$D/port0", "$D/port0 -> @pty"},
    {"ChainOfLinks", {{"a", "$D/b"}, {"b", "@pty"}}, "$D/a", "$D/a -> @pty"},
    {"RelativeLinkAsUdevWritesIt",
     {{"by-id", nullptr}, {"by-id/usb-FTDI-port0", "../tty"}, {"tty", "@pty"}},
     "$D/by-id/usb-FTDI-port0", "$D/by-id/usb-FTDI-port0 -> @pty"},
    {"LinkThroughLinkedFolder", {{"real", nullptr}, {"real/port", "@pty"}, {"alias", "real"}}, "$D/alias/port",
     "$D/alias/port -> @pty"},
    // A link whose node is gone shows the node that is missing.
    {"DanglingLink", {{"port1", "$D/ttyUSB9"}}, "$D/port1", "$D/port1 -> $D/ttyUSB9"},
    {"DanglingRelativeLink", {{"by-id", nullptr}, {"by-id/port2", "../ttyUSB3"}}, "$D/by-id/port2",
     "$D/by-id/port2 -> $D/ttyUSB3"},
    {"LinkToItself", {{"loop", "$D/loop"}}, "$D/loop", "$D/loop"},
};

void PrintTo(const DescribeCase& C, std::ostream* Out) { *Out << C.Name; }

class DescribeDeviceTest : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeDeviceTest, ShowsWhereTheNameLeadsNow) {
  TTempDir Dir;
  TPtyPair Pty;
  const std::string Folder = RealFolder(Dir);
  for (const TEntry& E : GetParam().Entries) {
    const std::string Name = Folder + E.Name;
    if (E.Target)
      ASSERT_EQ(::symlink(Expand(E.Target, Folder, Pty.SlavePath()).c_str(), Name.c_str()), 0) << Name;
    else
      ASSERT_EQ(::mkdir(Name.c_str(), 0700), 0) << Name;
  }
  const std::string Path = Expand(GetParam().Path, Folder, Pty.SlavePath());
  EXPECT_EQ(DescribeDevice(Path), Expand(GetParam().Shown, Folder, Pty.SlavePath()));
  EXPECT_EQ(ResolveDevice(Path).Configured, Path);
}

INSTANTIATE_TEST_SUITE_P(Names, DescribeDeviceTest, ::testing::ValuesIn(kDescribeCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(DeviceReady, OnlyAnExistingNodeThatCanBeOpenedCounts) {
  TTempDir Dir;
  TPtyPair Pty;
  const std::string Folder = RealFolder(Dir);
  ASSERT_EQ(::symlink(Pty.SlavePath().c_str(), (Folder + "port").c_str()), 0);
  ASSERT_EQ(::symlink((Folder + "gone").c_str(), (Folder + "dangling").c_str()), 0);
  EXPECT_TRUE(DeviceReady(Pty.SlavePath()));
  EXPECT_TRUE(DeviceReady(Folder + "port"));
  EXPECT_FALSE(DeviceReady(Folder + "dangling"));
  EXPECT_FALSE(DeviceReady(Folder + "missing"));
  EXPECT_FALSE(DeviceReady(Folder));
}

// ---- the serial component follows the link at every open -------------------

class SerialLinkTest : public ::testing::Test {
protected:
  SerialLinkTest() : Folder(RealFolder(Dir)), Link(Folder + "usb-FTDI_FT232R-if00-port0") {
    Comm.PortNum = 5;
    Comm.Ports["COM5"] = Link;
  }

  // Opens, writes a word and checks that it reaches Device; closes again.
  void ExpectOpenReaches(TPtyPair& Device, const char* Word) {
    ASSERT_NO_THROW(Comm.Open());
    Comm.WriteText(Word);
    EXPECT_EQ(Device.ReadExactly(std::string(Word).size()), Word);
    EXPECT_EQ(Comm.LastDevice(), (TDeviceNames{Link, Device.SlavePath()}));
    Comm.Close();
  }

  TTempDir Dir;
  const std::string Folder;
  const std::string Link;
  TPtyPair First;
  TPtyPair Second;
  TSerialPort Comm;
};

TEST_F(SerialLinkTest, EveryOpenFollowsTheLinkAnew) {
  EXPECT_EQ(Comm.LastDevice(), TDeviceNames{});
  PointLink(Link, First.SlavePath());
  ExpectOpenReaches(First, "one");
  // The adapter came back as another node.
  PointLink(Link, Second.SlavePath());
  ExpectOpenReaches(Second, "two");
  EXPECT_EQ(First.ReadAvailable(), "");
  PointLink(Link, First.SlavePath());
  ExpectOpenReaches(First, "three");
}

TEST_F(SerialLinkTest, FailedOpenTellsWhereTheLinkLed) {
  PointLink(Link, First.SlavePath());
  ExpectOpenReaches(First, "one");
  PointLink(Link, Folder + "ttyUSB4");
  EXPECT_THROW(Comm.Open(), ESerialError);
  EXPECT_EQ(Comm.LastDevice(), (TDeviceNames{Link, Folder + "ttyUSB4"}));
  EXPECT_EQ(DescribeDevice(Comm.LastDevice()), Link + " -> " + Folder + "ttyUSB4");

  // A setting the device cannot take fails before any open; the names are
  // those of this attempt all the same.
  PointLink(Link, Second.SlavePath());
  Comm.Databits = TDataBits::Four;
  EXPECT_THROW(Comm.Open(), ESerialError);
  EXPECT_EQ(Comm.LastDevice(), (TDeviceNames{Link, Second.SlavePath()}));
}

}  // namespace
