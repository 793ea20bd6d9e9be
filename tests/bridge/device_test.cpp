// The device across its comings and goings: the words of a failed open name
// the device and the node its link led to; a device missing at a start
// attempt or lost during a session is watched and opened as soon as it is
// back, with what a retry's open gives; a device that is there and still
// fails is left to the retry timer; the DTR and RTS levels reach the port at
// each open.

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <ostream>

#include "bridge/settingsmap.h"
#include "platform/devicewatch.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/support/deviceholder.h"
#include "tests/support/files.h"
#include "tests/support/stderrcapture.h"

using namespace quillan;

namespace {

class DeviceTest : public TBridgeFixture {
protected:
  // COM1 is named by a link in the test folder, as /dev/serial/by-id names
  // an adapter; the link may point nowhere yet.
  std::string Link() const { return Temp.File("ttyLink"); }
  void UseLink() {
    Change([&](TBridgeSettings& S) {
      S.Ports["COM1"] = Link();
      S.ComPort = 0;
    });
  }
  void PointLink(const std::string& Target) {
    ::unlink(Link().c_str());
    ASSERT_EQ(::symlink(Target.c_str(), Link().c_str()), 0);
  }
  // A new pty behind the link.
  void PlugIn() {
    Pty = std::make_unique<TDevicePty>();
    ASSERT_TRUE(Pty->IsOpen());
    PointLink(Pty->SlavePath());
  }
  int64_t Errors() const { return Bridge.Figures().ErrorCount; }
  std::string Last() const { return Bridge.LastError().Text; }
};

// --- The words of a failed open ---

enum class TTarget { None, MissingNode, Pty };

struct WordsCase {
  const char* Name;
  bool ThroughLink;
  TTarget Target;
  int Databits;         // 4 (index 0) is refused by the platform
  const char* Reason;   // after "<device>: "
};

void PrintTo(const WordsCase& C, std::ostream* Out) { *Out << C.Name; }

const WordsCase kWordsCases[] = {
    {"MissingPlainName", false, TTarget::None, 4, "No such file or directory"},
    {"LinkToAMissingNode", true, TTarget::MissingNode, 4, "No such file or directory"},
    {"LinkToADeviceThatRefusesTheSettings", true, TTarget::Pty, 0, "4 data bits are not supported"},
};

class OpenWordsTest : public DeviceTest, public ::testing::WithParamInterface<WordsCase> {};

TEST_P(OpenWordsTest, NameTheDeviceAndTheNodeItLedTo) {
  const WordsCase& C = GetParam();
  std::string Configured = Temp.File("no-such-tty");
  std::string Node;
  if (C.ThroughLink) {
    Configured = Link();
    if (C.Target == TTarget::MissingNode) {
      Node = Temp.File("ttyGone");
      PointLink(Node);
    } else {
      PlugIn();
      Node = Pty->SlavePath();
    }
  }
  Change([&](TBridgeSettings& S) {
    S.Ports["COM1"] = Configured;
    S.ComPort = 0;
    S.Databits = C.Databits;
  });
  UseFreePort();
  ASSERT_FALSE(PressRun());
  EXPECT_EQ(Last(), "Can't open COM1");
  const std::string Device = Node.empty() ? Configured : Configured + " -> " + Node;
  EXPECT_EQ(Bridge.LastError().Words, Device + ": " + C.Reason);
  EXPECT_EQ(DescribeDevice(Bridge.Serial().LastDevice()), Device);
}

INSTANTIATE_TEST_SUITE_P(Devices, OpenWordsTest, ::testing::ValuesIn(kWordsCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A device another program holds: the tooltip names the holder, and so does
// standard error, with a window (no journal lines) too.
TEST_F(DeviceTest, BusyNamesItsHolderInTheTooltipAndOnStandardError) {
  UseLink();
  PlugIn();
  TDeviceHolder Holder(Pty->SlavePath(), TDeviceHolder::Lock);
  ASSERT_TRUE(Holder.WaitUntilHolding());
  UseFreePort();
  StderrCapture Capture;
  ASSERT_FALSE(PressRun());
  const std::string Err = Capture.Text();
  const std::string Busy = "device is busy (held by PID " + std::to_string(Holder.Pid()) + ", sleep)";
  EXPECT_EQ(Bridge.LastError().Words, Link() + " -> " + Pty->SlavePath() + ": " + Busy);
  EXPECT_EQ(Err, "Can't open COM1 - Cannot open " + Link() + ": " + Busy + "\n");
}

// --- How long it was away, in words ---

TEST(DurationTextTest, RoundsDownToWhatAPersonReads) {
  const std::pair<int64_t, const char*> Cases[] = {{-5, "0 s"},          {0, "0 s"},         {59999, "59 s"},
                                                   {60000, "1 min"},      {62000, "1 min 2 s"}, {3599999, "59 min 59 s"},
                                                   {3600000, "1 h"},      {7500000, "2 h 5 min"}, {7505000, "2 h 5 min"}};
  for (const auto& [Ms, Text] : Cases) EXPECT_EQ(DurationText(Ms), Text) << Ms;
}

// --- Back at once ---

TEST_F(DeviceTest, MissingAtStartIsOpenedAsSoonAsItAppears) {
  UseLink();
  UseFreePort();
  ASSERT_FALSE(PressRun());
  EXPECT_EQ(Last(), "Can't open COM1");
  EXPECT_TRUE(Bridge.DeviceWatch().Watching());
  EXPECT_EQ(Bridge.DeviceWatch().Path(), Link());
  TBridgeClient* Client = Connect();
  ASSERT_TRUE(Client);

  PlugIn();
  // Long before the retry timer's 20 s.
  ASSERT_TRUE(WaitUntil([&] { return Bridge.SessionRunning(); }, 3000));
  EXPECT_FALSE(Bridge.DeviceWatch().Watching());
  EXPECT_FALSE(Bridge.RetryTimer().Enabled());
  EXPECT_EQ(Errors(), 0);
  EXPECT_EQ(Last(), "");
  EXPECT_EQ(Bridge.Totals().DeviceOpens, 1);
  ASSERT_TRUE(Client->Send("hello"));
  EXPECT_TRUE(WaitUntil([&] { return Pty->Received() == "hello"; }));
}

struct ReturnCase {
  const char* Name;
  bool ByWatch;  // otherwise the retry timer's tick, made at once
};

void PrintTo(const ReturnCase& C, std::ostream* Out) { *Out << C.Name; }

class LostDeviceTest : public DeviceTest, public ::testing::WithParamInterface<ReturnCase> {};

// The open after a return gives the same records, figures and totals,
// whether the watch or the retry timer's tick brought it.
TEST_P(LostDeviceTest, ReturnIsOpenedAsARetryOpensIt) {
  Change([&](TBridgeSettings& S) {
    S.LogFileName = Temp.File("session.log");
    S.LogErrors = true;
  });
  UseLink();
  PlugIn();
  UseFreePort();
  ASSERT_TRUE(PressRun());
  TBridgeClient* Client = Connect();
  ASSERT_TRUE(Client);
  ASSERT_TRUE(Client->Send("one"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "one"; }));

  Pty->CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return !Bridge.DeviceOpen(); }, 3000));
  EXPECT_TRUE(Bridge.RetryTimer().Enabled());
  // Away, and said so where the window and the tray look: since when, and
  // what the clients lose meanwhile.
  EXPECT_TRUE(Bridge.Outage().Away);
  EXPECT_EQ(OutageText(Bridge.Outage()).rfind("COM1 away since ", 0), 0u) << OutageText(Bridge.Outage());
  ASSERT_TRUE(Client->Send("lost"));
  ASSERT_TRUE(WaitUntil([&] { return Bridge.Outage().LostBytes == 4; })) << OutageText(Bridge.Outage());
  const std::string Tray = Bridge.TrayStatus();
  EXPECT_EQ(Tray.rfind("Server running, 1 client, COM1 away since ", 0), 0u) << Tray;
  EXPECT_EQ(Tray.substr(Tray.size() - 24), ", 4 bytes lost meanwhile") << Tray;
  PlugIn();
  if (GetParam().ByWatch) {
    ASSERT_TRUE(WaitUntil([&] { return Bridge.DeviceOpen(); }, 3000));
  } else {
    Dispatch([this] { Bridge.StartAttempt(); });
    ASSERT_TRUE(Bridge.DeviceOpen());
  }
  EXPECT_TRUE(Bridge.SessionRunning());
  EXPECT_FALSE(Bridge.RetryTimer().Enabled());
  EXPECT_FALSE(Bridge.DeviceWatch().Watching());
  EXPECT_EQ(Bridge.Figures().TxBytes, 0);
  EXPECT_EQ(Errors(), 0);
  EXPECT_EQ(Bridge.Totals().DeviceLosses, 1);
  EXPECT_EQ(Bridge.Totals().DeviceOpens, 2);
  // The figures start afresh; the outage's stay told.
  const TDeviceOutage Outage = Bridge.Outage();
  EXPECT_FALSE(Outage.Away);
  EXPECT_EQ(Outage.LostBytes, 4);
  EXPECT_FALSE(Outage.Until.empty());
  EXPECT_EQ(OutageText(Outage), "COM1 was away from " + Outage.From + " to " + Outage.Until + " (" +
                                    DurationText(Outage.DurationMs) + "), 4 bytes lost meanwhile");
  EXPECT_EQ(Bridge.TrayStatus(), "Server running, 1 client");
  // The client stayed, and is served by the device that came back.
  EXPECT_EQ(ClientCount(), 1);
  EXPECT_FALSE(Client->PeerClosed());
  ASSERT_TRUE(Client->Send("two"));
  EXPECT_TRUE(WaitUntil([&] { return Pty->Received() == "two"; }));
  // Nothing more comes of the watch afterwards.
  SpinFor(400);
  EXPECT_EQ(Bridge.Totals().DeviceOpens, 2);

  PressStop();
  const std::string Log = ReadWholeFile(Temp.File("session.log"));
  // The chunk sent while the device was away is logged as any chunk that
  // finds the port closed; the return is one "COM port opened".
  EXPECT_EQ(Log.rfind("\r\nBuffer Overflow, 4 byte(s) lost (", 0), 0u) << Log;
  const size_t Opened = Log.find("\r\nCOM port opened (");
  ASSERT_NE(Opened, std::string::npos) << Log;
  EXPECT_EQ(Log.find("COM port opened", Opened + 3), std::string::npos) << Log;
  EXPECT_EQ(Log.substr(Log.size() - 3), ")\r\n");
}

INSTANTIATE_TEST_SUITE_P(Returns, LostDeviceTest,
                         ::testing::Values(ReturnCase{"ByTheWatch", true}, ReturnCase{"ByARetryTick", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A device that is there but fails would be announced by a watch at once,
// again and again: it waits for the retry timer instead.
struct PresentCase {
  const char* Name;
  bool Locked;  // held by another open with a lock, else a setting it refuses
};

void PrintTo(const PresentCase& C, std::ostream* Out) { *Out << C.Name; }

class PresentDeviceTest : public DeviceTest, public ::testing::WithParamInterface<PresentCase> {};

TEST_P(PresentDeviceTest, ThatFailsIsLeftToTheRetryTimer) {
  UseLink();
  PlugIn();
  int Holder = -1;
  if (GetParam().Locked) {
    Holder = ::open(Pty->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(Holder, 0);
    ASSERT_EQ(::flock(Holder, LOCK_EX | LOCK_NB), 0);
  } else {
    Change([](TBridgeSettings& S) { S.Databits = 0; });
  }
  UseFreePort();
  ASSERT_FALSE(PressRun());
  EXPECT_FALSE(Bridge.DeviceWatch().Watching());
  SpinFor(500);
  EXPECT_EQ(Errors(), 1);
  EXPECT_TRUE(Bridge.RetryTimer().Enabled());
  if (Holder >= 0) ::close(Holder);
}

INSTANTIATE_TEST_SUITE_P(Failures, PresentDeviceTest,
                         ::testing::Values(PresentCase{"Busy", true}, PresentCase{"RefusesTheSettings", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(DeviceTest, StopEndsTheWatch) {
  UseLink();
  UseFreePort();
  ASSERT_FALSE(PressRun());
  ASSERT_TRUE(Bridge.DeviceWatch().Watching());
  PressStop();
  EXPECT_FALSE(Bridge.DeviceWatch().Watching());
  PlugIn();
  SpinFor(500);
  EXPECT_FALSE(Bridge.Active());
  EXPECT_FALSE(Bridge.Serial().Active());
}

TEST_F(DeviceTest, StopSoonAfterALossWatchesNothing) {
  UseLink();
  PlugIn();
  UseFreePort();
  ASSERT_TRUE(PressRun());
  Pty->CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return !Bridge.DeviceOpen(); }, 3000));
  PressStop();
  PlugIn();
  // Past the moment the lost device would have been watched.
  SpinFor(LostDeviceSettleMs + 400);
  EXPECT_FALSE(Bridge.DeviceWatch().Watching());
  EXPECT_FALSE(Bridge.Serial().Active());
}

// --- DTR and RTS ---

struct LevelCase {
  const char* Name;
  std::optional<bool> Dtr, Rts;
  bool HangUpOnClose;
};

void PrintTo(const LevelCase& C, std::ostream* Out) { *Out << C.Name; }

const LevelCase kLevelCases[] = {
    {"Unset", std::nullopt, std::nullopt, true},
    {"DtrOn", true, std::nullopt, false},
    {"RtsOff", std::nullopt, false, false},
    {"DtrOffRtsOn", false, true, false},
};

class LineLevelTest : public DeviceTest, public ::testing::WithParamInterface<LevelCase> {};

// The levels are in the component when it opens: a pty has no modem lines,
// but the hang-up on close that a set level switches off shows whether the
// open had them.
TEST_P(LineLevelTest, ReachThePortAtTheOpen) {
  const LevelCase& C = GetParam();
  Change([&](TBridgeSettings& S) {
    S.Dtr = C.Dtr;
    S.Rts = C.Rts;
  });
  UsePty();
  // As an earlier user may have left the device: the open decides.
  termios T{};
  ASSERT_EQ(::tcgetattr(Pty->Master(), &T), 0);
  T.c_cflag = C.HangUpOnClose ? (T.c_cflag & ~HUPCL) : (T.c_cflag | HUPCL);
  ASSERT_EQ(::tcsetattr(Pty->Master(), TCSANOW, &T), 0);
  UseFreePort();
  ASSERT_TRUE(PressRun());
  EXPECT_EQ(Bridge.Serial().LineLevels.Dtr, C.Dtr);
  EXPECT_EQ(Bridge.Serial().LineLevels.Rts, C.Rts);
  EXPECT_EQ((Pty->SlaveSettings().Cflag & HUPCL) != 0, C.HangUpOnClose);
}

INSTANTIATE_TEST_SUITE_P(Levels, LineLevelTest, ::testing::ValuesIn(kLevelCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

struct LevelTextCase {
  const char* Text;
  std::optional<bool> Level;
};

class LineLevelSettingTest : public ::testing::TestWithParam<LevelTextCase> {};

TEST_P(LineLevelSettingTest, ReadsOnOffOrNothing) {
  EXPECT_EQ(LineLevelSetting(GetParam().Text), GetParam().Level) << GetParam().Text;
}

INSTANTIATE_TEST_SUITE_P(Texts, LineLevelSettingTest,
                         ::testing::Values(LevelTextCase{"on", true}, LevelTextCase{"ON", true},
                                           LevelTextCase{" On\t", true}, LevelTextCase{"1", true},
                                           LevelTextCase{"off", false}, LevelTextCase{"Off", false},
                                           LevelTextCase{"0", false}, LevelTextCase{"", std::nullopt},
                                           LevelTextCase{"yes", std::nullopt}, LevelTextCase{"high", std::nullopt},
                                           LevelTextCase{"o n", std::nullopt}, LevelTextCase{"2", std::nullopt}));

}  // namespace
