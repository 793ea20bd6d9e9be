// Session control: the Idle / Connecting / Running states, start attempts
// that retry, the settings that reach the serial component, "(Null)", a port
// lost and re-opened during a session, and the server port setting.

#include <QFileInfo>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "bridge/settingsmap.h"
#include "log/timestamp.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/support/files.h"

using namespace quillan;

namespace {

// The helpers read what the window would show: the error count, the last error's text and the
// status words of the run state.
class SessionTest : public TBridgeFixture {
protected:
  // "COM3" names a device that does not exist.
  void UseMissingCom3() {
    // Maps the item "COM3" to a file in the temp folder that is never created and selects list
    // index 2 (index n names COM n+1), so every start attempt fails at the device and the bridge
    // stays Connecting.
    Change([&](TBridgeSettings& S) {
      S.Ports["COM3"] = Temp.File("no-such-tty");
      S.ComPort = 2;
    });
  }
  int64_t Errors() const { return Bridge.Figures().ErrorCount; }
  std::string Last() const { return Bridge.LastError().Text; }
  std::string Status() const { return StatusText(Bridge.State()); }

  // How often Signal of the bridge is emitted from now on.
  template <class TSignal>
  std::shared_ptr<int> Count(TSignal Signal) {
    // The count lives in a shared_ptr so that the lambda and the caller both hold it after Count
    // returns; the connection is tied to the bridge as its context.
    auto Emitted = std::make_shared<int>(0);
    QObject::connect(&Bridge, Signal, &Bridge, [Emitted] { ++*Emitted; });
    return Emitted;
  }
};

// --- The state table ---

enum class TPath { Created, RunFails, RunSucceeds, StopWhileConnecting, StopWhileRunning };

// The expected state, status text and flags after one path through Run and Stop.
struct StateCase {
  const char* Name;
  TPath Path;
  TRunState State;
  const char* Status;
  bool Running, Active, RetryTimer, GatherTimer;
};

class StateTableTest : public SessionTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateTableTest, StateAndTimers) {
  const StateCase& Case = GetParam();
  const auto StateChanges = Count(&TBridge::StateChanged);
  // RunFails and StopWhileConnecting go through the missing COM3, so PressRun returns false and
  // leaves the bridge Connecting; the other two start a "(Null)" session, which succeeds.
  switch (Case.Path) {
    case TPath::Created:
      break;
    case TPath::RunFails:
    case TPath::StopWhileConnecting:
      UseMissingCom3();
      UseFreePort();
      ASSERT_FALSE(PressRun());
      break;
    case TPath::RunSucceeds:
    case TPath::StopWhileRunning:
      ASSERT_TRUE(StartNullSession());
      break;
  }
  if (Case.Path == TPath::StopWhileConnecting || Case.Path == TPath::StopWhileRunning) PressStop();

  EXPECT_EQ(Bridge.State(), Case.State);
  EXPECT_EQ(Status(), Case.Status);
  EXPECT_EQ(Bridge.SessionRunning(), Case.Running);
  EXPECT_EQ(Bridge.Active(), Case.Active);
  EXPECT_EQ(Bridge.RetryTimer().Enabled(), Case.RetryTimer);
  // The retry interval is 20000 ms in every state, also while the timer is off.
  EXPECT_EQ(Bridge.RetryTimer().Interval(), 20000);
  EXPECT_EQ(Bridge.GatherTimer().Enabled(), Case.GatherTimer);
  // Every path that left Idle told the window so.
  if (Case.Path == TPath::Created)
    EXPECT_EQ(*StateChanges, 0);
  else
    EXPECT_GE(*StateChanges, 1);
  // Stop closes the device and the serial component, whichever state it stopped from.
  if (Case.Path == TPath::StopWhileConnecting || Case.Path == TPath::StopWhileRunning) {
    EXPECT_FALSE(Bridge.DeviceOpen());
    EXPECT_FALSE(Bridge.Serial().Active());
  }
}

// Active is true while Connecting and Running alike; only Running has the gather timer on, and
// only Connecting has the retry timer on.
INSTANTIATE_TEST_SUITE_P(
    States, StateTableTest,
    ::testing::Values(
        //        name                   path                        state                 status          running active retry gather
        StateCase{"Idle", TPath::Created, TRunState::Idle, "Idle", false, false, false, false},
        StateCase{"Connecting", TPath::RunFails, TRunState::Connecting, "Connecting...", false, true, true, false},
        StateCase{"Running", TPath::RunSucceeds, TRunState::Running, "Server running", true, true, false, true},
        StateCase{"StopWhileConnecting", TPath::StopWhileConnecting, TRunState::Idle, "Idle", false, false, false,
                  false},
        StateCase{"StopWhileRunning", TPath::StopWhileRunning, TRunState::Idle, "Idle", false, false, false, false}),
    [](const ::testing::TestParamInfo<StateCase>& Info) { return std::string(Info.param.Name); });

// --- Start attempts ---

TEST_F(SessionTest, RetriesWhileThePortCannotBeOpened) {
  UseMissingCom3();
  UseFreePort();
  ASSERT_FALSE(PressRun());
  EXPECT_EQ(Status(), "Connecting...");
  EXPECT_TRUE(Bridge.RetryTimer().Enabled());
  EXPECT_EQ(Bridge.RetryTimer().Interval(), 20000);
  EXPECT_EQ(Errors(), 1);
  EXPECT_EQ(Last(), "Can't open COM3");
  // The words name the device and the system's reason.
  EXPECT_EQ(Bridge.LastError().Words, Bridge.Serial().DevicePath() + ": No such file or directory");
  EXPECT_FALSE(Bridge.DeviceOpen());
  // The server listens already; clients may connect while attempts fail.
  EXPECT_TRUE(Bridge.Server().Listen());

  // The next tick; only the device failed, so the attempt counts as made.
  EXPECT_TRUE(Bridge.StartAttempt());
  EXPECT_EQ(Errors(), 2);
  EXPECT_EQ(Status(), "Connecting...");
  EXPECT_TRUE(Bridge.RetryTimer().Enabled());

  // The device appears: the next tick starts the session and clears the count.
  TDevicePty Device;
  ASSERT_TRUE(Device.Ok());
  Change([&](TBridgeSettings& S) { S.Ports["COM3"] = Device.SlavePath(); });
  // A successful attempt clears the error count, the last error's text and its words, and stops
  // the retry timer.
  EXPECT_TRUE(Bridge.StartAttempt());
  EXPECT_TRUE(Bridge.SessionRunning());
  EXPECT_TRUE(Bridge.Serial().Active());
  EXPECT_EQ(Status(), "Server running");
  EXPECT_FALSE(Bridge.RetryTimer().Enabled());
  EXPECT_EQ(Errors(), 0);
  EXPECT_EQ(Last(), "");
  EXPECT_EQ(Bridge.LastError().Words, "");
  PressStop();
  EXPECT_FALSE(Bridge.Serial().Active());
}

TEST_F(SessionTest, RetriesWhileTheTcpPortIsInUse) {
  // The listener holds the port, so the bridge cannot listen on it.
  TLoopbackListener Holder;
  ASSERT_TRUE(Holder.IsOpen());
  Port = Holder.Port();
  Change([&](TBridgeSettings& S) { S.ServerPort = std::to_string(Port); });
  UseNullDevice();
  ASSERT_FALSE(PressRun());
  EXPECT_FALSE(Bridge.Server().Listen());
  EXPECT_EQ(Status(), "Connecting...");
  EXPECT_TRUE(Bridge.RetryTimer().Enabled());
  EXPECT_EQ(Errors(), 1);
  EXPECT_EQ(Last(), "Port " + std::to_string(Port) + " in use");
  // The attempt ended before the serial side.
  EXPECT_FALSE(Bridge.DeviceOpen());

  bool Made = true;
  // When the server cannot listen, StartAttempt returns false, unlike a device failure, and the
  // serial side is not reached.
  Dispatch([&] { Made = Bridge.StartAttempt(); });
  EXPECT_FALSE(Made);
  EXPECT_EQ(Errors(), 2);
  EXPECT_FALSE(Bridge.SessionRunning());
  EXPECT_FALSE(Bridge.DeviceOpen());

  // Once the port is free, the next attempt listens, starts the session and clears the errors.
  Holder.Close();
  Dispatch([&] { Made = Bridge.StartAttempt(); });
  EXPECT_TRUE(Made);
  EXPECT_TRUE(Bridge.Server().Listen());
  EXPECT_TRUE(Bridge.SessionRunning());
  EXPECT_EQ(Errors(), 0);
  EXPECT_EQ(Last(), "");
}

// A session starts with fresh counters, no last error and a new "Since:"
// stamp, and tells the window so.
TEST_F(SessionTest, SessionStartResetsCountersAndStamp) {
  // Counters from a session with traffic both ways, and an error after it.
  ASSERT_TRUE(StartPtySession());
  // Five bytes go to the device (TxBytes 5) and six come back from it (RxBytes 6), so the reset to
  // zero below can be seen.
  TBridgeClient* Client = Connect();
  ASSERT_TRUE(Client);
  ASSERT_TRUE(Client->Send("hello"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "hello"; }));
  ASSERT_TRUE(Pty->Write("answer"));
  ASSERT_TRUE(WaitUntil([&] { return Client->Received() == "answer"; }));
  PressStop();
  Bridge.ApplicationError(std::runtime_error("something"));
  // A history other than the starting {1, 1, 1} makes its reset visible.
  Bridge.Shared().RxLengthHistory = {7, 8, 9};
  ASSERT_EQ(Bridge.Figures().TxBytes, 5);
  ASSERT_EQ(Bridge.Figures().RxBytes, 6);
  ASSERT_NE(Bridge.Figures().AverageLength, 0);
  ASSERT_EQ(Errors(), 1);
  ASSERT_NE(Last(), "");
  ASSERT_NE(Bridge.LastError().Words, "");

  const auto FiguresShown = Count(&TBridge::FiguresChanged);
  const auto LastShown = Count(&TBridge::LastErrorChanged);
  const auto SinceShown = Count(&TBridge::SinceChanged);
  // Before is taken in the Long style, then Short is set, so the check below shows that PressRun
  // sets the Long style again; Since may match Before or After because the clock can move on
  // between the two stamps.
  SetStampStyle(TStampStyle::Long);
  const std::string Before = NowStamp();
  SetStampStyle(TStampStyle::Short);
  ASSERT_TRUE(PressRun());
  EXPECT_EQ(Bridge.Figures().TxBytes, 0);
  EXPECT_EQ(Bridge.Figures().RxBytes, 0);
  EXPECT_EQ(Bridge.Figures().AverageLength, 0);
  EXPECT_EQ(Errors(), 0);
  EXPECT_EQ(Last(), "");
  EXPECT_EQ(Bridge.LastError().Words, "");
  EXPECT_EQ(Bridge.Shared().RxLengthHistory, (std::array<int32_t, 3>{1, 1, 1}));
  EXPECT_EQ(StampStyle(), TStampStyle::Long);
  const std::string After = NowStamp();
  EXPECT_TRUE(Bridge.Since() == Before || Bridge.Since() == After) << Bridge.Since();
  EXPECT_GE(*FiguresShown, 1);
  EXPECT_GE(*LastShown, 1);
  EXPECT_GE(*SinceShown, 1);
}

TEST_F(SessionTest, NullDeviceRunsWithoutADevice) {
  // The relative name resolves in the program's folder, which here is the temp folder.
  Change([](TBridgeSettings& S) { S.LogFileName = "session.log"; });  // relative: the program's folder
  ASSERT_TRUE(StartNullSession());
  EXPECT_TRUE(Bridge.Shared().NullDevice);
  EXPECT_TRUE(Bridge.DeviceOpen());
  EXPECT_FALSE(Bridge.Serial().Active());
  // The null device has port number 257 and opens no serial component, yet counts as an open
  // device.
  EXPECT_EQ(Bridge.Serial().PortNum, 257);
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(Temp.File("session.log"))));
  PressStop();
  EXPECT_FALSE(Bridge.DeviceOpen());
  // The "Null" record came before the log was open.
  EXPECT_EQ(ReadWholeFile(Temp.File("session.log")), "");
}

// Stop ends the session but keeps the server listening and its client connected; SpinFor gives a
// close time to reach the client before it is checked.
TEST_F(SessionTest, StopKeepsTheServerAndItsClients) {
  ASSERT_TRUE(StartNullSession());
  TBridgeClient* Client = Connect();
  ASSERT_TRUE(Client);
  PressStop();
  EXPECT_TRUE(Bridge.Server().Listen());
  EXPECT_EQ(ClientCount(), 1);
  SpinFor(100);
  EXPECT_FALSE(Client->PeerClosed());
}

TEST_F(SessionTest, PortLostDuringSessionIsReopenedByTheRetryTimer) {
  Change([&](TBridgeSettings& S) { S.LogFileName = Temp.File("session.log"); });
  ASSERT_TRUE(StartPtySession());
  ASSERT_TRUE(Bridge.Serial().Active());
  EXPECT_FALSE(Bridge.RetryTimer().Enabled());
  TBridgeClient* Client = Connect();
  ASSERT_TRUE(Client);
  ASSERT_TRUE(Client->Send("hello"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "hello"; }));
  ASSERT_EQ(Bridge.Figures().TxBytes, 5);

  // Closing the master side makes the bridge drop the device; the session keeps running and the
  // retry timer starts with its 20 s interval.
  Pty->CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return !Bridge.DeviceOpen(); }, 3000));
  EXPECT_TRUE(Bridge.RetryTimer().Enabled());
  EXPECT_EQ(Bridge.RetryTimer().Interval(), 20000);
  EXPECT_TRUE(Bridge.SessionRunning());
  EXPECT_EQ(Status(), "Server running");

  // The device is back (a new pty under the same item); the tick re-opens it.
  UsePty(0);
  const auto FiguresShown = Count(&TBridge::FiguresChanged);
  EXPECT_TRUE(Bridge.StartAttempt());
  EXPECT_TRUE(Bridge.DeviceOpen());
  EXPECT_TRUE(Bridge.Serial().Active());
  EXPECT_FALSE(Bridge.RetryTimer().Enabled());
  EXPECT_TRUE(Bridge.SessionRunning());
  // Re-opening resets the byte counters and tells the window; the server and its client stay.
  EXPECT_EQ(Bridge.Figures().TxBytes, 0);
  EXPECT_GE(*FiguresShown, 1);
  EXPECT_TRUE(Bridge.Server().Listen());
  EXPECT_EQ(ClientCount(), 1);

  PressStop();
  EXPECT_FALSE(Bridge.RetryTimer().Enabled());
  const std::string Log = ReadWholeFile(Temp.File("session.log"));
  // The log starts with a single "COM port opened" record: searching from offset 3 skips the
  // first, found at offset 2, so the re-open wrote no second one.
  EXPECT_EQ(Log.rfind("\r\nCOM port opened (", 0), 0u) << Log;
  EXPECT_EQ(Log.find("COM port opened", 3), std::string::npos) << Log;
  EXPECT_EQ(Log.substr(Log.size() - 3), ")\r\n");
}

// --- Settings reaching the serial component ---

struct DeviceCase {
  // Index is the list position, Pattern and PortNum what the component is given, and Item the name
  // in the error text.
  int Index;
  const char* Pattern;
  int PortNum;
  const char* Item;
};

class DeviceNameTest : public SessionTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceNameTest, PatternAndNumber) {
  const DeviceCase& Case = GetParam();
  Change([&](TBridgeSettings& S) {
    S.Ports[Case.Item] = Temp.File("no-such-tty");
    S.ComPort = Case.Index;
  });
  UseFreePort();
  ASSERT_FALSE(PressRun());
  EXPECT_EQ(Bridge.Serial().DeviceName, Case.Pattern);
  EXPECT_EQ(Bridge.Serial().PortNum, Case.PortNum);
  EXPECT_EQ(Bridge.Serial().PortItem(), Case.Item);
  EXPECT_EQ(Bridge.Serial().DevicePath(), Temp.File("no-such-tty"));
  EXPECT_EQ(Last(), std::string("Can't open ") + Case.Item);
}

INSTANTIATE_TEST_SUITE_P(Ports, DeviceNameTest,
                         ::testing::Values(DeviceCase{0, "COM%d", 1, "COM1"}, DeviceCase{8, "COM%d", 9, "COM9"},
                                           DeviceCase{9, "\\\\.\\COM%d", 10, "COM10"},
                                           DeviceCase{255, "\\\\.\\COM%d", 256, "COM256"}));

TEST(DeviceNameForIndexTest, LongPatternIsNineCharacters) {
  // The long pattern, \\.\COM%d once unescaped, has nine characters; the null device uses it too,
  // with port number 257.
  EXPECT_EQ(DeviceNameForIndex(9).size(), 9u);
  EXPECT_EQ(DeviceNameForIndex(NullDeviceIndex), DeviceNameForIndex(9));
  EXPECT_EQ(PortNumForIndex(NullDeviceIndex), 257);
}

struct LineCase {
  const char* Name;
  // The inputs are window list positions, where -1 means no selection; the Exp fields are what the
  // component must hold afterwards.
  int Parity, Databits, Stopbits, Flow, Buffer, Baud;
  TParity ExpParity;
  TDataBits ExpDatabits;
  TStopBits ExpStopbits;
  bool Cts, Dsr, XIn, XOut;
  int WriteSize;
  int ExpBaud;
};

class LineSettingsTest : public SessionTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineSettingsTest, ReachTheComponent) {
  const LineCase& Case = GetParam();
  // Values the component holds before; an index outside its list keeps them.
  TSerialPort& Comm = Bridge.Serial();
  // Values set before the run, so the -1 case can show they are kept.
  Comm.Parity = TParity::Space;
  Comm.Databits = TDataBits::Five;
  Comm.Stopbits = TStopBits::Two;
  Comm.FlowControl.OutCtsFlow = true;
  Comm.FlowControl.OutDsrFlow = false;
  Comm.FlowControl.XonXoffIn = true;
  Comm.FlowControl.XonXoffOut = false;
  Comm.Baudrate = 600;
  Change([&](TBridgeSettings& S) {
    S.Parity = Case.Parity;
    S.Databits = Case.Databits;
    S.Stopbits = Case.Stopbits;
    S.FlowControl = Case.Flow;
    S.TxBuffer = Case.Buffer;
    S.Baudrate = Case.Baud;
  });
  UseMissingCom3();
  UseFreePort();
  ASSERT_FALSE(PressRun());
  EXPECT_EQ(Comm.Parity, Case.ExpParity);
  EXPECT_EQ(Comm.Databits, Case.ExpDatabits);
  EXPECT_EQ(Comm.Stopbits, Case.ExpStopbits);
  EXPECT_EQ(Comm.FlowControl.OutCtsFlow, Case.Cts);
  EXPECT_EQ(Comm.FlowControl.OutDsrFlow, Case.Dsr);
  EXPECT_EQ(Comm.FlowControl.XonXoffIn, Case.XIn);
  EXPECT_EQ(Comm.FlowControl.XonXoffOut, Case.XOut);
  EXPECT_EQ(Comm.Buffers.WriteSize, Case.WriteSize);
  EXPECT_EQ(Comm.Baudrate, Case.ExpBaud);
  // The read buffer is 16384 bytes whatever the write buffer is.
  EXPECT_EQ(Comm.Buffers.ReadSize, 16384);
}

// Parity positions run Even, Odd, None, Mark, Space; data bits Four to Eight; stop bits One,
// OneAndHalf, Two; flow none, CTS, DSR, CTS+DSR, Xon/Xoff both ways. Buffer position n gives 1024
// shifted left by n (4 gives 16384, 12 gives 4194304). Baud positions 0, 4, 7, 12 and 14 give 110,
// 2400, 14400, 115200 and 256000. Without a selection, the component keeps its values and gets a
// write buffer of 512.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineSettingsTest,
    ::testing::Values(
        //       name            par db sb flc buf baud
        LineCase{"Defaults16kB", 2, 4, 0, 0, 4, 4, TParity::None, TDataBits::Eight, TStopBits::One, false, false, false, false, 16384, 2400},
        LineCase{"EvenDb4Cts4MB", 0, 0, 1, 1, 12, 14, TParity::Even, TDataBits::Four, TStopBits::OneAndHalf, true, false, false, false, 4194304,
                 256000},
        LineCase{"OddDsr1kB", 1, 3, 2, 2, 0, 0, TParity::Odd, TDataBits::Seven, TStopBits::Two, false, true, false, false, 1024, 110},
        LineCase{"MarkCtsDsr", 3, 1, 0, 3, 10, 12, TParity::Mark, TDataBits::Five, TStopBits::One, true, true, false, false, 1048576, 115200},
        LineCase{"SpaceXonXoff", 4, 2, 0, 4, 5, 7, TParity::Space, TDataBits::Six, TStopBits::One, false, false, true, true, 32768, 14400},
        LineCase{"NoSelectionKeeps", -1, -1, -1, -1, -1, -1, TParity::Space, TDataBits::Five, TStopBits::Two, true, false, true, false, 512,
                 600}),
    [](const ::testing::TestParamInfo<LineCase>& Info) { return std::string(Info.param.Name); });

// Index is the list position; Slot is the mode's code and Interval the transmitter's pace in ms.
struct AccessModeCase {
  const char* Name;
  int Index;
  int32_t Slot;
  int Interval;
};

class AccessModeTest : public SessionTest, public ::testing::WithParamInterface<AccessModeCase> {};

TEST_P(AccessModeTest, SlotAndTransmitInterval) {
  const AccessModeCase& Case = GetParam();
  // Code 2000 is set before the run so that the -1 case shows the mode is kept.
  Bridge.Shared().Mode = TAccessMode::FromCode(2000);  // what an index outside the list keeps
  ASSERT_TRUE(StartNullSession(Case.Index));
  EXPECT_EQ(Bridge.Shared().Mode.Code(), Case.Slot);
  EXPECT_EQ(Bridge.Transmitter().PaceTimer().Interval(), Case.Interval);
}

// Both strict modes have code 1; the timed modes have their slot in ms as code (100, 500, 5000)
// and "Rds" has 101. The pace interval equals the code, except for codes 0 and 1, which pace at 50
// ms.
INSTANTIATE_TEST_SUITE_P(Modes, AccessModeTest,
                         ::testing::Values(AccessModeCase{"None", 0, 0, 50}, AccessModeCase{"Strictly1", 1, 1, 50},
                                           AccessModeCase{"Strictly1i", 2, 1, 50},
                                           AccessModeCase{"Tenth", 3, 100, 100}, AccessModeCase{"Half", 5, 500, 500},
                                           AccessModeCase{"Five", 8, 5000, 5000}, AccessModeCase{"Rds", 9, 101, 101},
                                           AccessModeCase{"NoSelection", -1, 2000, 2000}),
                         [](const ::testing::TestParamInfo<AccessModeCase>& Info) {
                           return std::string(Info.param.Name);
                         });

// --- "Min. Delay" and "Max. Length" ---

struct FieldCase {
  // The texts typed, what the session uses, and the texts the settings hold after the attempt.
  const char* Name;
  const char* MinDelay;
  const char* MaxLength;
  int GatherInterval;
  int32_t MaxLengthKB;
  const char* MinDelayKept;
  const char* MaxLengthKept;
};

class FieldFallbackTest : public SessionTest, public ::testing::WithParamInterface<FieldCase> {};

// An attempt reads both fields; a text that is no usable number is replaced
// by its default in the settings, and the window is told to show it.
TEST_P(FieldFallbackTest, AttemptReadsTheFields) {
  const FieldCase& Case = GetParam();
  Change([&](TBridgeSettings& S) {
    S.MinDelay = Case.MinDelay;
    S.MaxLength = Case.MaxLength;
  });
  const auto Corrected = Count(&TBridge::SettingsCorrected);
  ASSERT_TRUE(StartNullSession());
  EXPECT_EQ(Bridge.GatherTimer().Interval(), Case.GatherInterval);
  EXPECT_EQ(Bridge.Shared().MaxLengthKB, Case.MaxLengthKB);
  EXPECT_EQ(Bridge.Settings().MinDelay, Case.MinDelayKept);
  EXPECT_EQ(Bridge.Settings().MaxLength, Case.MaxLengthKept);
  // One SettingsCorrected per field whose text was replaced; a field kept as typed sends none.
  EXPECT_EQ(*Corrected, int(std::strcmp(Case.MinDelay, Case.MinDelayKept) != 0) +
                            int(std::strcmp(Case.MaxLength, Case.MaxLengthKept) != 0));
}

// The defaults are 30 ms and 1 kB. A sign is accepted in both fields except a negative delay ("-5"
// falls back while "-1" is kept as a length); letters, empty text and blanks anywhere fall back;
// leading zeros are read as a number and the text is kept as typed.
INSTANTIATE_TEST_SUITE_P(
    Fields, FieldFallbackTest,
    ::testing::Values(FieldCase{"Plain", "45", "8", 45, 8, "45", "8"},
                      FieldCase{"EmptyLength", "30", "", 30, 1, "30", "1"},
                      FieldCase{"LettersInDelay", "abc", "x", 30, 1, "30", "1"},
                      FieldCase{"ZeroDelay", "0", "0", 0, 0, "0", "0"},
                      FieldCase{"Signed", "+12", "-1", 12, -1, "+12", "-1"},
                      FieldCase{"NegativeDelay", "-5", "2", 30, 2, "30", "2"},
                      FieldCase{"LeadingZeros", "0000300", "01", 300, 1, "0000300", "01"},
                      FieldCase{"BlankInside", "1 2", "3 ", 30, 1, "30", "1"}),
    [](const ::testing::TestParamInfo<FieldCase>& Info) { return std::string(Info.param.Name); });

TEST_F(SessionTest, ZeroDelayNeverTicks) {
  // 0 is a valid delay, not replaced: the gather timer is on with interval 0.
  Change([](TBridgeSettings& S) { S.MinDelay = "0"; });
  ASSERT_TRUE(StartNullSession());
  EXPECT_TRUE(Bridge.GatherTimer().Enabled());
  EXPECT_EQ(Bridge.GatherTimer().Interval(), 0);
}

// --- "Server Port" ---

struct PortFieldCase {
  // The text typed, the port the server gets, and the text the setting holds afterwards.
  const char* Text;
  uint16_t Port;
  const char* Kept;
};

class PortFieldTest : public SessionTest, public ::testing::WithParamInterface<PortFieldCase> {};

TEST_P(PortFieldTest, SetsThePortOrFallsBack) {
  const PortFieldCase& Case = GetParam();
  // 4000 differs from every port in the table, so each case is a change, clears the client rows
  // once and leaves the server not listening.
  Bridge.Server().SetPort(4000);
  const auto Cleared = Count(&TBridge::ClientRowsCleared);
  const auto Corrected = Count(&TBridge::SettingsCorrected);
  Change([&](TBridgeSettings& S) { S.ServerPort = Case.Text; });
  Dispatch([this] { Bridge.ServerPortChanged(); });
  EXPECT_EQ(Bridge.Server().Port(), Case.Port);
  EXPECT_EQ(Bridge.Settings().ServerPort, Case.Kept);
  EXPECT_EQ(*Corrected, std::strcmp(Case.Text, Case.Kept) != 0 ? 1 : 0);
  EXPECT_EQ(*Cleared, 1);
  EXPECT_TRUE(ListLines().empty());
  EXPECT_FALSE(Bridge.Server().Listen());
}

// Ports 1 to 65535 are taken as typed; anything else (over 65535, 0, negative, letters, empty)
// becomes 23 and the setting is rewritten to "23".
INSTANTIATE_TEST_SUITE_P(Texts, PortFieldTest,
                         ::testing::Values(PortFieldCase{"2323", 2323, "2323"}, PortFieldCase{"65535", 65535, "65535"},
                                           PortFieldCase{"1", 1, "1"}, PortFieldCase{"70000", 23, "23"},
                                           PortFieldCase{"99999", 23, "23"}, PortFieldCase{"0", 23, "23"},
                                           PortFieldCase{"-1", 23, "23"}, PortFieldCase{"abc", 23, "23"},
                                           PortFieldCase{"", 23, "23"}));

TEST_F(SessionTest, PortFrom23To2323) {
  ASSERT_EQ(Bridge.Server().Port(), 23);
  Change([](TBridgeSettings& S) { S.ServerPort = "2323"; });
  Dispatch([this] { Bridge.ServerPortChanged(); });
  EXPECT_EQ(Bridge.Server().Port(), 2323);
  EXPECT_FALSE(Bridge.Server().Listen());
}

TEST_F(SessionTest, PortSameTextChangesNothingLeadingZeroDoes) {
  ASSERT_EQ(Bridge.Server().Port(), 23);
  const auto Cleared = Count(&TBridge::ClientRowsCleared);
  const auto Corrected = Count(&TBridge::SettingsCorrected);
  // The same text as the port in force changes nothing: no rows are cleared.
  Change([](TBridgeSettings& S) { S.ServerPort = "23"; });
  Dispatch([this] { Bridge.ServerPortChanged(); });
  EXPECT_EQ(*Cleared, 0);

  // "023" is read as 23 but counts as a change of text, so the rows are cleared; the text is kept
  // as typed and not corrected.
  Change([](TBridgeSettings& S) { S.ServerPort = "023"; });
  Dispatch([this] { Bridge.ServerPortChanged(); });
  EXPECT_EQ(*Cleared, 1);
  EXPECT_EQ(Bridge.Server().Port(), 23);
  EXPECT_EQ(Bridge.Settings().ServerPort, "023");
  EXPECT_EQ(*Corrected, 0);
}

TEST_F(SessionTest, PortChangeWhileListeningStopsAndDropsClients) {
  ASSERT_TRUE(StartNullSession());
  ASSERT_TRUE(Connect());
  PressStop();  // the port may change again; the server still listens
  ASSERT_EQ(ListLines().size(), 1u);

  // With the setting unchanged, the server keeps listening and keeps its client.
  Dispatch([this] { Bridge.ServerPortChanged(); });  // the setting is the port as it stands
  EXPECT_TRUE(Bridge.Server().Listen());
  EXPECT_EQ(ListLines().size(), 1u);
  EXPECT_EQ(ClientCount(), 1);

  // A new port stops the listening and closes every client, whose end then sees the connection
  // end.
  Change([](TBridgeSettings& S) { S.ServerPort = std::to_string(FreeTcpPort()); });
  Dispatch([this] { Bridge.ServerPortChanged(); });
  EXPECT_FALSE(Bridge.Server().Listen());
  EXPECT_TRUE(ListLines().empty());
  EXPECT_EQ(ClientCount(), 0);
  EXPECT_NE(Peers.back()->WaitForEnd(2000), TLoopbackPeer::TEnd::Open);
}

TEST_F(SessionTest, NewPortIsListenedOnAtTheNextRun) {
  ASSERT_TRUE(StartNullSession());
  ASSERT_TRUE(Connect());
  PressStop();
  // The new port is only used from the next Run; Port is updated so that Connect goes to it.
  const uint16_t Second = FreeTcpPort();
  Change([&](TBridgeSettings& S) { S.ServerPort = std::to_string(Second); });
  Dispatch([this] { Bridge.ServerPortChanged(); });
  EXPECT_FALSE(Bridge.Server().Listen());
  EXPECT_EQ(ClientCount(), 0);

  ASSERT_TRUE(PressRun());
  EXPECT_EQ(Bridge.Server().Port(), Second);
  Port = Second;
  ASSERT_TRUE(Connect());
}

}  // namespace
