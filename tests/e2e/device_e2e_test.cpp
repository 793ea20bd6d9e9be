// The real program and a device that comes and goes behind a stable name
// (COM1 is a link in the test folder, as /dev/serial/by-id names an
// adapter): unplugged and plugged in again under another node, or missing
// when the program starts, it is served again at once rather than at the
// next 20-second retry; and the DTR and RTS levels of the settings file
// reach the port.

#include <QElapsedTimer>
#include <QRegularExpression>

#include <termios.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <ostream>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/deviceholder.h"
#include "tests/support/files.h"
#include "tests/support/httpclient.h"

namespace {

// Sends Probe every 20 ms until the device has received it; the time that
// took in ms, or -1 when it did not come within TimeoutMs. Probes sent while
// the port is closed go nowhere.
qint64 MsUntilThrough(TLoopbackPeer& Client, TPtyPair& Device, const std::string& Probe, int TimeoutMs) {
  QElapsedTimer Clock;
  Clock.start();
  std::string Seen;
  while (Clock.elapsed() < TimeoutMs) {
    if (!Client.Send(Probe)) return -1;
    if (WaitUntil([&] { return (Seen += Device.ReadAvailable()).find(Probe) != std::string::npos; }, 20))
      return Clock.elapsed();
  }
  return -1;
}

TEST_F(E2ETest, ReplugUnderAnotherNodeIsServedWithinTwoSeconds) {
  WriteSettings({});
  StartProgram();
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.Send("one"));
  ASSERT_EQ(Device->ReadExactly(3, 5000), "one");

  // Unplugged: the node goes, and the link is pointed at the next one (made
  // first, so that it does not get the number of the one going).
  auto Next = std::make_unique<TPtyPair>();
  ASSERT_TRUE(Next->Ok());
  Device->CloseMaster();
  Device = std::move(Next);
  LinkDevice();
  const qint64 Ms = MsUntilThrough(Client, *Device, "two", 5000);
  EXPECT_GE(Ms, 0) << Program->Output();
  EXPECT_LE(Ms, 2000);

  // The client stayed connected and hears the new device.
  ASSERT_TRUE(Device->WriteAll("back"));
  ASSERT_TRUE(Client.ReadAtLeast(4, 5000));
  EXPECT_EQ(Client.Received(), "back");
  StopProgram();
}

// Another program holds the device: the journal's line names it, and the
// device is served once that program has ended.
TEST_F(E2ETest, ABusyDeviceNamesItsHolderAndIsServedOnceItLetsGo) {
  WriteSettings({});
  auto Holder = std::make_unique<TDeviceHolder>(Device->SlavePath(), TDeviceHolder::Lock);
  ASSERT_TRUE(Holder->WaitUntilHolding());
  const pid_t HolderPid = Holder->Pid();
  StartProgram();
  std::string Err;
  EXPECT_TRUE(WaitForOutput(*Program, Err,
                            "<3>Can't open COM1 - Cannot open " + DeviceLink() + ": device is busy (held by PID " +
                                std::to_string(HolderPid) + ", sleep)\n"))
      << Err;
  Holder.reset();  // ended by its process number
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.IsOpen());
  // The next start attempt opens it: the retry timer's, within 20 s.
  EXPECT_GE(MsUntilThrough(Client, *Device, "free", 25000), 0) << Program->Output();
  StopProgram();
}

TEST_F(E2ETest, DeviceMissingAtStartIsOpenedWhenItAppears) {
  WriteSettings({});
  ::unlink(DeviceLink().c_str());
  StartProgram();
  std::string Err;
  ASSERT_TRUE(WaitForOutput(*Program, Err, "<3>Can't open COM1")) << Err;
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.IsOpen());

  LinkDevice();
  // Opened about at once; well within the retry timer's 20 s in any case.
  const qint64 Ms = MsUntilThrough(Client, *Device, "late", 10000);
  EXPECT_GE(Ms, 0) << Program->Output();
  EXPECT_LE(Ms, 3000);
  StopProgram();
}

// A client's chunk that meets the device gone under a running session (the
// device not back yet) is a buffer overflow, as every chunk that finds the
// port closed: its record with the short timestamp, byte for byte, then the
// port's record when the device is back. The journal and the metrics say
// that the device was gone.
TEST_F(E2ETest, ChunkWhileTheDeviceIsGoneIsLoggedAsABufferOverflow) {
  const uint16_t MetricsPort = UnusedLoopbackPort();
  WriteSettings({{"LogER", "1"}, {"File", "activity.txt"}, {"Metrics", "127.0.0.1:" + std::to_string(MetricsPort)}});
  StartProgram();
  ASSERT_TRUE(WaitUntil([&] { return PortListening(MetricsPort); }, 10000)) << Program->Output();
  const auto Sample = [&](const std::string& Name) { return SampleValue(HttpGet(MetricsPort, "/metrics").Body, Name); };
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.Send("one"));
  ASSERT_EQ(Device->ReadExactly(3, 5000), "one");

  // Gone: the pseudo-terminal closed and its link removed.
  Device->CloseMaster();
  ::unlink(DeviceLink().c_str());
  ASSERT_TRUE(Client.Send("12345"));
  const std::string Gone = "quillan_lost_bytes_total{reason=\"device_gone\"}";
  EXPECT_TRUE(WaitUntil([&] { return Sample(Gone) == 5; }, 5000)) << HttpGet(MetricsPort, "/metrics").Body;
  EXPECT_EQ(Sample("quillan_lost_bytes_total{reason=\"overflow\"}"), 0);
  std::string Err;
  EXPECT_TRUE(WaitForOutput(*Program, Err, "Buffer Overflow, 5 byte(s) lost: COM1 is not open (device gone), client "))
      << Err;

  // Back, under a new node.
  Device = std::make_unique<TPtyPair>();
  ASSERT_TRUE(Device->Ok());
  LinkDevice();
  ASSERT_TRUE(WaitUntil([&] { return Sample("quillan_device_open") == 1; }, 10000)) << Program->Output();
  Client.Close();
  StopProgram();

  const std::string Log = ReadWholeFile(Temp.File("activity.txt"));
  const QRegularExpression Expected(QRegularExpression::anchoredPattern(
      R"(\r\nBuffer Overflow, 5 byte\(s\) lost \(\d\d/\d\d \d{1,2}:\d\d\)\r\n)"
      R"(\r\nCOM port opened \(\d\d/\d\d/\d\d \d{1,2}:\d\d:\d\d\)\r\n)"));
  EXPECT_TRUE(Expected.match(QString::fromLatin1(Log.data(), qsizetype(Log.size()))).hasMatch()) << Log;
}

// ------------------------------------------------------------ DTR and RTS

struct LevelCase {
  const char* Name;
  std::map<std::string, std::string> Keys;
  bool HangUpOnClose;
};

void PrintTo(const LevelCase& C, std::ostream* Out) { *Out << C.Name; }

class LineLevelE2ETest : public E2ETest, public ::testing::WithParamInterface<LevelCase> {};

// A pseudo-terminal has no modem lines; whether the open turned off the
// hang-up on close shows whether it was given a level.
TEST_P(LineLevelE2ETest, SettingsFileLevelsReachThePort) {
  const LevelCase& C = GetParam();
  WriteSettings(C.Keys);
  termios T{};
  ASSERT_EQ(::tcgetattr(Device->Master(), &T), 0);
  T.c_cflag = C.HangUpOnClose ? (T.c_cflag & ~HUPCL) : (T.c_cflag | HUPCL);
  ASSERT_EQ(::tcsetattr(Device->Master(), TCSANOW, &T), 0);
  StartProgram();
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.Send("x"));
  ASSERT_EQ(Device->ReadExactly(1, 5000), "x");
  EXPECT_EQ((Device->SlaveSettings().Cflag & HUPCL) != 0, C.HangUpOnClose);
  StopProgram();
}

INSTANTIATE_TEST_SUITE_P(Levels, LineLevelE2ETest,
                         ::testing::Values(LevelCase{"Absent", {}, true},
                                           LevelCase{"DtrOff", {{"DTR", "off"}}, false},
                                           LevelCase{"RtsOn", {{"RTS", "on"}}, false},
                                           LevelCase{"NeitherReadable", {{"DTR", "maybe"}, {"RTS", ""}}, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
