// The serial component against a pseudo-terminal: the test holds the master
// side as the device and reads the slave's settings back from the kernel.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/serial.h"
#include "platform/serialline.h"
#include "tests/support/deviceholder.h"
#include "tests/support/pty.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

using namespace quillan;

namespace {

std::string RandomBytes(size_t N, unsigned Seed) {
  std::mt19937 Gen(Seed);
  std::string Data(N, '\0');
  for (auto& C : Data) C = static_cast<char>(Gen() & 0xFF);
  return Data;
}

// A component wired the way the program uses it: "COM5" mapped to the pty,
// every received byte read from inside OnRxChar.
class SerialTest : public ::testing::Test {
protected:
  SerialTest() { Attach(Comm, Pty.SlavePath()); }

  void Attach(TSerialPort& C, const std::string& Path) {
    C.DeviceName = "COM%d";
    C.PortNum = 5;
    C.Ports["COM5"] = Path;
    C.OnOpen = [this] { ++Opens; };
    C.OnClose = [this] { ++Closes; };
    C.OnTxEmpty = [this] { ++TxEmpties; };
    C.OnRxChar = [this, &C](int) {
      ++RxEvents;
      Received += C.ReadText();
    };
  }

  TPtyPair Pty;
  TSerialPort Comm;
  int Opens = 0;
  int Closes = 0;
  int TxEmpties = 0;
  int RxEvents = 0;
  std::string Received;
};

// ---- settings reach the device ------------------------------------------------

struct LineCase {
  const char* Name;
  int Baud;
  TParity Parity;
  TDataBits Databits;
  TStopBits Stopbits;
  bool Cts, XonIn, XonOut;
  unsigned Size;     // CSx expected
  unsigned ParityBits;  // PARENB / PARODD / CMSPAR expected
  bool TwoStop;
  long Rate;
};

const LineCase kLineCases[] = {
    {"Slowest", 110, TParity::None, TDataBits::Eight, TStopBits::One, false, false, false, CS8, 0, false, 110},
    {"Even7", 2400, TParity::Even, TDataBits::Seven, TStopBits::One, false, false, false, CS7, PARENB, false, 2400},
    {"Odd8Two", 9600, TParity::Odd, TDataBits::Eight, TStopBits::Two, true, false, false, CS8, PARENB | PARODD, true, 9600},
    {"Mark14400", 14400, TParity::Mark, TDataBits::Eight, TStopBits::One, false, false, false, CS8, PARENB | PARODD | CMSPAR, false, 14400},
    {"Space56000", 56000, TParity::Space, TDataBits::Seven, TStopBits::Two, false, true, true, CS7, PARENB | CMSPAR, true, 56000},
    {"Six57600", 57600, TParity::None, TDataBits::Six, TStopBits::One, false, true, false, CS6, 0, false, 57600},
    {"FiveOneAndHalf", 115200, TParity::Even, TDataBits::Five, TStopBits::OneAndHalf, false, false, true, CS5, PARENB, true, 115200},
    {"Custom128000", 128000, TParity::Odd, TDataBits::Eight, TStopBits::One, true, true, true, CS8, PARENB | PARODD, false, 128000},
    {"Custom256000", 256000, TParity::None, TDataBits::Eight, TStopBits::Two, false, false, false, CS8, 0, true, 256000},
};

class SerialLineTest : public SerialTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(SerialLineTest, SettingsReachTheDevice) {
  const LineCase& C = GetParam();
  Comm.Baudrate = C.Baud;
  Comm.Parity = C.Parity;
  Comm.Databits = C.Databits;
  Comm.Stopbits = C.Stopbits;
  Comm.FlowControl.OutCtsFlow = C.Cts;
  Comm.FlowControl.XonXoffIn = C.XonIn;
  Comm.FlowControl.XonXoffOut = C.XonOut;
  ASSERT_NO_THROW(Comm.Open());

  const TPtyTermios T = Pty.SlaveSettings();
  EXPECT_EQ(T.Rate, C.Rate);
  // A pseudo-terminal keeps every flag but the character size and the parity
  // enable (it forces 8 bits, no parity); those are checked on the flags below.
  EXPECT_EQ(T.Cflag & (PARODD | CMSPAR), C.ParityBits & (PARODD | CMSPAR));
  EXPECT_EQ((T.Cflag & CSTOPB) != 0, C.TwoStop);
  EXPECT_EQ((T.Cflag & CRTSCTS) != 0, C.Cts);
  EXPECT_EQ((T.Iflag & IXOFF) != 0, C.XonIn);
  EXPECT_EQ((T.Iflag & IXON) != 0, C.XonOut);
  // A raw 8-bit line: no echo, no line editing, no translation either way.
  EXPECT_EQ(T.Lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(T.Oflag & OPOST, 0u);
  EXPECT_EQ(T.Iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXANY), 0u);
  EXPECT_EQ(T.Cflag & (CREAD | CLOCAL), unsigned(CREAD | CLOCAL));
}

INSTANTIATE_TEST_SUITE_P(Lines, SerialLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

class SerialLineFlagsTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(SerialLineFlagsTest, SettingsGiveTheLineFlags) {
  const LineCase& C = GetParam();
  TSerialPort Comm;
  Comm.Baudrate = C.Baud;
  Comm.Parity = C.Parity;
  Comm.Databits = C.Databits;
  Comm.Stopbits = C.Stopbits;
  Comm.FlowControl.OutCtsFlow = C.Cts;
  Comm.FlowControl.XonXoffIn = C.XonIn;
  Comm.FlowControl.XonXoffOut = C.XonOut;
  TLineSettings Line;
  std::string Why;
  ASSERT_TRUE(LineSettingsFor(Comm, Line, Why)) << Why;
  EXPECT_EQ(Line.ControlFlags & CSIZE, C.Size);
  EXPECT_EQ(Line.ControlFlags & (PARENB | PARODD | CMSPAR), C.ParityBits);
  EXPECT_EQ((Line.ControlFlags & CSTOPB) != 0, C.TwoStop);
  EXPECT_EQ(Line.BitsPerSecond, C.Rate);
}

INSTANTIATE_TEST_SUITE_P(Lines, SerialLineFlagsTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(SerialTest, ReopenAppliesChangedSettings) {
  Comm.Baudrate = 9600;
  Comm.Parity = TParity::Even;
  Comm.Open();
  Comm.Close();
  Comm.Baudrate = 19200;
  Comm.Parity = TParity::None;
  Comm.FlowControl.OutCtsFlow = true;
  Comm.Open();
  const TPtyTermios T = Pty.SlaveSettings();
  EXPECT_EQ(T.Rate, 19200);
  EXPECT_EQ(T.Cflag & PARENB, 0u);
  EXPECT_NE(T.Cflag & CRTSCTS, 0u);
}

// ---- open failures -------------------------------------------------------------

struct RefusedCase {
  const char* Name;
  TDataBits Databits;
  TStopBits Stopbits;
  bool DsrFlow;
};

const RefusedCase kRefusedCases[] = {
    {"FourDataBits", TDataBits::Four, TStopBits::One, false},
    {"OneAndHalfStopWithEightBits", TDataBits::Eight, TStopBits::OneAndHalf, false},
    {"TwoStopWithFiveBits", TDataBits::Five, TStopBits::Two, false},
    {"DsrFlow", TDataBits::Eight, TStopBits::One, true},
};

class SerialRefusedTest : public SerialTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SerialRefusedTest, OpenFailsAndLeavesTheDeviceFree) {
  const RefusedCase& C = GetParam();
  Comm.Databits = C.Databits;
  Comm.Stopbits = C.Stopbits;
  Comm.FlowControl.OutDsrFlow = C.DsrFlow;
  EXPECT_THROW(Comm.Open(), ESerialError);
  EXPECT_FALSE(Comm.Active());
  EXPECT_EQ(Opens, 0);
  EXPECT_EQ(Comm.WriteBufFree(), 0);

  // The failed attempt holds nothing: a sound setting opens the same device.
  Comm.Databits = TDataBits::Eight;
  Comm.Stopbits = TStopBits::One;
  Comm.FlowControl.OutDsrFlow = false;
  EXPECT_NO_THROW(Comm.Open());
  EXPECT_TRUE(Comm.Active());
}

INSTANTIATE_TEST_SUITE_P(Settings, SerialRefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(SerialTest, OpenFailsForMissingOrNonTerminalDevices) {
  TTempDir Dir;
  for (const std::string& Path : {Dir.File("no-such-tty"), std::string("/dev/null"), Dir.Path()}) {
    Comm.Ports["COM5"] = Path;
    EXPECT_THROW(Comm.Open(), ESerialError) << Path;
    EXPECT_FALSE(Comm.Active()) << Path;
  }
  EXPECT_EQ(Opens, 0);
}

TEST_F(SerialTest, OpenFailsWhileAnotherComponentHoldsTheDevice) {
  TSerialPort Other;
  Attach(Other, Pty.SlavePath());
  Other.Open();
  EXPECT_THROW(Comm.Open(), ESerialError);
  EXPECT_FALSE(Comm.Active());
  Other.Close();
  EXPECT_NO_THROW(Comm.Open());
}

TEST_F(SerialTest, OpenFailsWhileAnotherProgramHoldsTheDeviceExclusively) {
  // The way other serial programs claim a port: an exclusive lock on the open device.
  const int Held = ::open(Pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(Held, 0);
  ASSERT_EQ(::flock(Held, LOCK_EX | LOCK_NB), 0);
  ::ioctl(Held, TIOCEXCL);
  EXPECT_THROW(Comm.Open(), ESerialError);
  ::ioctl(Held, TIOCNXCL);  // a pty's mode outlives the descriptor
  ::close(Held);
  EXPECT_NO_THROW(Comm.Open());
}

TEST_F(SerialTest, OpenFailsWhileAnotherProgramHoldsTheDeviceInExclusiveMode) {
  // Exclusive mode alone, without a lock; root is let in by the kernel, so
  // the component must look at the mode itself and leave it as it found it.
  const int Held = ::open(Pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(Held, 0);
  ASSERT_EQ(::ioctl(Held, TIOCEXCL), 0);
  EXPECT_THROW(Comm.Open(), ESerialError);
  int StillExclusive = 0;
  ASSERT_EQ(::ioctl(Held, TIOCGEXCL, &StillExclusive), 0);
  EXPECT_NE(StillExclusive, 0);
  ::ioctl(Held, TIOCNXCL);
  ::close(Held);
  EXPECT_NO_THROW(Comm.Open());
}

// A device held by another program: the failure names the holder, a process
// that has it open, found by the same look at /proc that tells a live holder
// of exclusive mode from one that has ended.
class SerialHolderTest : public SerialTest, public ::testing::WithParamInterface<TDeviceHolder::TClaim> {};

TEST_P(SerialHolderTest, BusyNamesTheHoldersPidAndCommand) {
  TDeviceHolder Holder(Pty.SlavePath(), GetParam());
  ASSERT_TRUE(Holder.WaitUntilHolding());
  try {
    Comm.Open();
    FAIL() << "opened a device another program holds";
  } catch (const ESerialError& E) {
    EXPECT_EQ(std::string(E.what()), "Cannot open " + Pty.SlavePath() + ": device is busy (held by PID " +
                                         std::to_string(Holder.Pid()) + ", sleep)");
  }
  EXPECT_FALSE(Comm.Active());
}

INSTANTIATE_TEST_SUITE_P(Claims, SerialHolderTest,
                         ::testing::Values(TDeviceHolder::Lock, TDeviceHolder::ExclusiveMode),
                         [](const auto& Info) { return std::string(Info.param == TDeviceHolder::Lock ? "Lock" : "ExclusiveMode"); });

// Several processes hold the device: the report names each (at most three),
// the one that holds it exclusively first, whatever order /proc lists them
// in. The ones that merely have it open came first here.
TEST_F(SerialTest, BusyNamesEveryHolderTheExclusiveOneFirst) {
  std::vector<std::unique_ptr<TDeviceHolder>> Openers;
  for (int I = 0; I < 3; ++I) {
    Openers.push_back(std::make_unique<TDeviceHolder>(Pty.SlavePath(), TDeviceHolder::OpenOnly));
    ASSERT_TRUE(Openers.back()->WaitUntilHolding());
  }
  TDeviceHolder Locker(Pty.SlavePath(), TDeviceHolder::Lock);
  ASSERT_TRUE(Locker.WaitUntilHolding());
  try {
    Comm.Open();
    FAIL() << "opened a device another program holds";
  } catch (const ESerialError& E) {
    const auto Named = [](pid_t Pid) { return "PID " + std::to_string(Pid) + ", sleep"; };
    EXPECT_EQ(std::string(E.what()), "Cannot open " + Pty.SlavePath() + ": device is busy (held by " +
                                         Named(Locker.Pid()) + "; " + Named(Openers[0]->Pid()) + "; " +
                                         Named(Openers[1]->Pid()) + "; and 1 more)");
  }
}

// Exclusive mode left on the device by a process that has ended (killed
// before it could clear it; on a pseudo-terminal the mode outlives every
// descriptor): no descriptor is open on the device, so nobody holds it.
// The kernel lets only root open such a device at all.
TEST_F(SerialTest, ExclusiveModeThatNobodyHoldsIsCleared) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can open a device in exclusive mode";
  const int Left = ::open(Pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(Left, 0);
  ASSERT_EQ(::ioctl(Left, TIOCEXCL), 0);
  ::close(Left);
  EXPECT_NO_THROW(Comm.Open());
  ASSERT_TRUE(Comm.Active());
  // A pseudo-terminal is guarded by the lock alone while open, so that this
  // program's next start finds it free even after a kill.
  const int Probe = ::open(Pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(Probe, 0);
  int Exclusive = -1;
  ASSERT_EQ(::ioctl(Probe, TIOCGEXCL, &Exclusive), 0);
  EXPECT_EQ(Exclusive, 0);
  EXPECT_NE(::flock(Probe, LOCK_EX | LOCK_NB), 0);
  ::close(Probe);
}

TEST_F(SerialTest, OpenAndCloseRaiseTheirEventsBeforeReturning) {
  bool ActiveInOnOpen = false;
  Comm.OnOpen = [&] { ++Opens; ActiveInOnOpen = Comm.Active(); };
  Comm.Open();
  EXPECT_EQ(Opens, 1);
  EXPECT_TRUE(ActiveInOnOpen);
  Comm.Open();  // already open: nothing happens
  EXPECT_EQ(Opens, 1);
  Comm.Close();
  EXPECT_EQ(Closes, 1);
  Comm.Close();  // already closed: nothing happens
  EXPECT_EQ(Closes, 1);
}

TEST_F(SerialTest, ClosedPortReadsNothingWritesNothingAndHasNoRoom) {
  EXPECT_EQ(Comm.ReadText(), "");
  EXPECT_EQ(Comm.WriteBufFree(), 0);
  Comm.WriteText("lost");
  Comm.Open();
  EXPECT_EQ(Comm.WriteBufFree(), Comm.Buffers.WriteSize);
  SpinFor(50);
  EXPECT_EQ(Pty.ReadAvailable(), "");
}

// ---- data both ways ------------------------------------------------------------

class SerialDataTest : public SerialTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(SerialDataTest, DeviceBytesArriveUnchangedAndInOrder) {
  const std::string Data = RandomBytes(GetParam(), 7);
  Comm.Open();
  ASSERT_TRUE(Pty.WriteAll(Data, 20000));
  ASSERT_TRUE(WaitUntil([&] { return Received.size() >= Data.size(); }, 20000));
  EXPECT_TRUE(Received == Data);
  EXPECT_GE(RxEvents, 1);
}

TEST_P(SerialDataTest, WrittenBytesReachTheDeviceUnchangedAndInOrder) {
  const std::string Data = RandomBytes(GetParam(), 11);
  Comm.Buffers.WriteSize = 4 * 1024 * 1024;
  Comm.Open();
  // Handed over in pieces of varying size, as client chunks come.
  std::mt19937 Gen(3);
  for (size_t At = 0; At < Data.size();) {
    const size_t Piece = std::min<size_t>(Data.size() - At, 1 + Gen() % 9000);
    Comm.WriteText(Data.substr(At, Piece));
    At += Piece;
  }
  const std::string Got = Pty.ReadExactly(Data.size(), 20000);
  EXPECT_EQ(Got.size(), Data.size());
  EXPECT_TRUE(Got == Data);
}

// The device reads while pieces keep coming: what waits in the component is
// sent by the event loop as room appears, and new pieces queue behind it.
TEST_P(SerialDataTest, WritesWhileTheDeviceReadsKeepTheirOrder) {
  const std::string Data = RandomBytes(GetParam(), 13);
  Comm.Buffers.WriteSize = 4 * 1024 * 1024;
  Comm.Open();
  std::mt19937 Gen(5);
  std::string Got;
  for (size_t At = 0; At < Data.size();) {
    const size_t Piece = std::min<size_t>(Data.size() - At, 1 + Gen() % 30000);
    Comm.WriteText(Data.substr(At, Piece));
    At += Piece;
    Got += Pty.ReadAvailable(Gen() % 20000);
    SpinFor(1);
  }
  Got += Pty.ReadExactly(Data.size() - Got.size(), 20000);
  EXPECT_EQ(Got.size(), Data.size());
  EXPECT_TRUE(Got == Data);
  EXPECT_TRUE(WaitUntil([&] { return TxEmpties >= 1 && Comm.WriteBufFree() == Comm.Buffers.WriteSize; }));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SerialDataTest, ::testing::Values(size_t(1), size_t(256), size_t(70000), size_t(1) << 20));

TEST_F(SerialTest, ZeroBytesAndEveryByteValuePassBothWays) {
  std::string All;
  for (int V = 0; V < 256; ++V) All += static_cast<char>(V);
  All += std::string("\0\r\n\x11\x13\x7f\xff\0", 8);
  Comm.Open();
  Comm.WriteText(All);
  EXPECT_TRUE(Pty.ReadExactly(All.size()) == All);
  ASSERT_TRUE(Pty.WriteAll(All));
  ASSERT_TRUE(WaitUntil([&] { return Received.size() >= All.size(); }));
  EXPECT_TRUE(Received == All);
}

TEST_F(SerialTest, UnreadInputIsReportedOnceUntilMoreArrives) {
  Comm.OnRxChar = [&](int) { ++RxEvents; };  // a handler that does not read
  Comm.Open();
  ASSERT_TRUE(Pty.WriteAll("abc"));
  ASSERT_TRUE(WaitUntil([&] { return RxEvents == 1; }));
  SpinFor(100);
  EXPECT_EQ(RxEvents, 1);
  ASSERT_TRUE(Pty.WriteAll("de"));
  ASSERT_TRUE(WaitUntil([&] { return RxEvents == 2; }));
  EXPECT_EQ(Comm.ReadText(), "abcde");
  EXPECT_EQ(Comm.ReadText(), "");
}

// ---- writer: free space and drain ------------------------------------------------

TEST_F(SerialTest, FreeSpaceShrinksWithAWriteAndRecoversAsTheDeviceReads) {
  Comm.Buffers.WriteSize = 1 << 20;
  Comm.Open();
  ASSERT_EQ(Comm.WriteBufFree(), 1 << 20);
  const std::string Data = RandomBytes(512 * 1024, 5);
  Comm.WriteText(Data);
  // The device reads nothing yet: most of it is still waiting in the writer.
  SpinFor(50);
  const int Free = Comm.WriteBufFree();
  EXPECT_LT(Free, (1 << 20) - 256 * 1024);
  EXPECT_GE(Free, (1 << 20) - 512 * 1024);

  EXPECT_TRUE(Pty.ReadExactly(Data.size(), 20000) == Data);
  EXPECT_TRUE(WaitUntil([&] { return Comm.WriteBufFree() == (1 << 20); }));
}

TEST_F(SerialTest, EmptyWriteAddsNothing) {
  Comm.Open();
  Comm.WriteText("");
  EXPECT_EQ(Comm.WriteBufFree(), Comm.Buffers.WriteSize);
  SpinFor(100);
  EXPECT_EQ(TxEmpties, 0);
  EXPECT_EQ(Pty.ReadAvailable(), "");
}

TEST_F(SerialTest, TxEmptyFiresOncePerDrainAndNeverWhileIdle) {
  Comm.Buffers.WriteSize = 1 << 20;
  Comm.Open();
  SpinFor(100);
  EXPECT_EQ(TxEmpties, 0);

  Comm.WriteText("first");
  Comm.WriteText("second");
  EXPECT_EQ(Pty.ReadExactly(11), "firstsecond");
  ASSERT_TRUE(WaitUntil([&] { return TxEmpties == 1; }));
  SpinFor(200);
  EXPECT_EQ(TxEmpties, 1);

  // Output the device does not take yet has not drained.
  const std::string Big = RandomBytes(300 * 1024, 9);
  Comm.WriteText(Big);
  SpinFor(100);
  EXPECT_EQ(TxEmpties, 1);
  EXPECT_TRUE(Pty.ReadExactly(Big.size(), 20000) == Big);
  ASSERT_TRUE(WaitUntil([&] { return TxEmpties == 2; }));
  SpinFor(200);
  EXPECT_EQ(TxEmpties, 2);
}

// The backlog event tells a user that throttles its sources when the device
// has caught up: once per fall below the mark, only after the mark was
// reached, never from inside WriteText, and not for the bytes a close drops.
TEST_F(SerialTest, BacklogFellFiresOnceWhenTheDeviceCatchesUp) {
  constexpr size_t Mark = 64 * 1024;
  Comm.Buffers.WriteSize = 1 << 20;
  Comm.BacklogMark = Mark;
  int Falls = 0;
  size_t BacklogAtFall = 0;
  Comm.OnBacklogFell = [&] {
    ++Falls;
    BacklogAtFall = Comm.Backlog();
  };
  Comm.Open();
  EXPECT_EQ(Comm.Backlog(), 0u);

  // Below the mark: nothing to tell.
  Comm.WriteText("short");
  EXPECT_EQ(Pty.ReadExactly(5), "short");
  SpinFor(100);
  EXPECT_EQ(Falls, 0);

  // The device reads nothing: the writer keeps most of it.
  const std::string Big = RandomBytes(300 * 1024, 11);
  Comm.WriteText(Big);
  EXPECT_EQ(Falls, 0);
  EXPECT_GE(Comm.Backlog(), Mark);
  SpinFor(50);
  EXPECT_EQ(Falls, 0);
  EXPECT_TRUE(Pty.ReadExactly(Big.size(), 20000) == Big);
  ASSERT_TRUE(WaitUntil([&] { return Falls == 1; }));
  EXPECT_LT(BacklogAtFall, Mark);
  SpinFor(100);
  EXPECT_EQ(Falls, 1);
  EXPECT_EQ(Comm.Backlog(), 0u);

  // A close drops the backlog without the event; the next open starts afresh.
  Comm.WriteText(RandomBytes(300 * 1024, 12));
  ASSERT_GE(Comm.Backlog(), Mark);
  Comm.Close();
  EXPECT_EQ(Comm.Backlog(), 0u);
  Pty.ReadAvailable();
  SpinFor(100);
  EXPECT_EQ(Falls, 1);
}

TEST_F(SerialTest, CloseDropsUnsentOutputAndReportsNoDrain) {
  Comm.Buffers.WriteSize = 1 << 20;
  Comm.Open();
  Comm.WriteText(RandomBytes(300 * 1024, 1));
  Comm.Close();
  Pty.ReadAvailable();
  SpinFor(100);
  EXPECT_EQ(TxEmpties, 0);
  EXPECT_EQ(Comm.WriteBufFree(), 0);
}

// ---- the device goes away ----------------------------------------------------------

TEST_F(SerialTest, DeviceHangUpClosesThePortOnce) {
  Comm.Open();
  Pty.CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return Closes == 1; }));
  EXPECT_FALSE(Comm.Active());
  SpinFor(200);
  EXPECT_EQ(Closes, 1);
  EXPECT_EQ(RxEvents, 0);
  EXPECT_EQ(Comm.ReadText(), "");
}

TEST_F(SerialTest, HangUpWhileWritingClosesOnceAndTheNextDeviceOpens) {
  Comm.Buffers.WriteSize = 1 << 20;
  Comm.Open();
  Comm.WriteText(RandomBytes(300 * 1024, 2));
  SpinFor(20);
  Pty.CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return Closes == 1; }));
  SpinFor(200);
  EXPECT_EQ(Closes, 1);
  EXPECT_EQ(TxEmpties, 0);

  // The device comes back (here: a new pseudo-terminal under the same name).
  TPtyPair Back;
  Comm.Ports["COM5"] = Back.SlavePath();
  ASSERT_NO_THROW(Comm.Open());
  EXPECT_EQ(Opens, 2);
  Comm.WriteText("again");
  EXPECT_EQ(Back.ReadExactly(5), "again");
  ASSERT_TRUE(Back.WriteAll("back"));
  EXPECT_TRUE(WaitUntil([&] { return Received == "back"; }));
}

// A write that meets the device gone, before the port has noticed, takes
// nothing: the port is as good as closed, with no room, until it closes
// (from the event loop), and the close has nothing of those bytes to report.
TEST_F(SerialTest, WriteToADeviceJustGoneTakesNothing) {
  size_t Lost = 0;
  Comm.OnWriteLost = [&](size_t Count, const std::string&) { Lost += Count; };
  Comm.Open();
  Pty.CloseMaster();
  EXPECT_EQ(Comm.WriteText("12345"), 0u);
  EXPECT_TRUE(Comm.Active());
  EXPECT_EQ(Comm.WriteBufFree(), 0);
  EXPECT_EQ(Comm.WriteText("678"), 0u);
  ASSERT_TRUE(WaitUntil([&] { return Closes == 1; }));
  EXPECT_EQ(Lost, 0u);
}

TEST_F(SerialTest, WriteTextTellsWhatItTook) {
  Comm.Open();
  EXPECT_EQ(Comm.WriteText("abc"), 3u);
  EXPECT_EQ(Comm.WriteText(""), 0u);
  EXPECT_EQ(Pty.ReadExactly(3), "abc");
  Comm.Close();
  EXPECT_EQ(Comm.WriteText("closed"), 0u);
}

TEST_F(SerialTest, HandlersMayCloseAndReopenThePort) {
  Comm.OnRxChar = [&](int) {
    ++RxEvents;
    Received += Comm.ReadText();
    Comm.Close();
  };
  Comm.Open();
  ASSERT_TRUE(Pty.WriteAll("x"));
  ASSERT_TRUE(WaitUntil([&] { return Closes == 1; }));
  EXPECT_EQ(Received, "x");
  Comm.OnRxChar = [&](int) { Received += Comm.ReadText(); };
  Comm.OnTxEmpty = [&] {
    ++TxEmpties;
    Comm.Close();
    Comm.Open();
  };
  Comm.Open();
  Comm.WriteText("y");
  EXPECT_EQ(Pty.ReadExactly(1), "y");
  ASSERT_TRUE(WaitUntil([&] { return TxEmpties == 1; }));
  SpinFor(100);
  EXPECT_EQ(TxEmpties, 1);
  EXPECT_TRUE(Comm.Active());
}

// ---- device naming -----------------------------------------------------------------

struct NameCase {
  const char* Pattern;
  int PortNum;
  std::map<std::string, std::string> Ports;
  const char* Item;
  const char* Path;
};

const NameCase kNameCases[] = {
    {"COM%d", 1, {}, "COM1", "/dev/ttyS0"},
    {"COM%d", 9, {}, "COM9", "/dev/ttyS8"},
    {"\\\\.\\COM%d", 10, {}, "COM10", "/dev/ttyS9"},
    {"\\\\.\\COM%d", 256, {}, "COM256", "/dev/ttyS255"},
    {"COM%d", 3, {{"COM3", "/dev/ttyUSB0"}, {"COM4", "/dev/ttyUSB1"}}, "COM3", "/dev/ttyUSB0"},
    {"\\\\.\\COM%d", 12, {{"COM12", "/dev/serial/by-id/x"}}, "COM12", "/dev/serial/by-id/x"},
    {"COM%d", 2, {{"com2", "/dev/ttyACM0"}}, "COM2", "/dev/ttyACM0"},
    {"COM%d", 4, {{"COM3", "/dev/ttyUSB0"}}, "COM4", "/dev/ttyS3"},
};

class SerialNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SerialNameTest, ItemAndPath) {
  TSerialPort C;
  C.DeviceName = GetParam().Pattern;
  C.PortNum = GetParam().PortNum;
  C.Ports = GetParam().Ports;
  EXPECT_EQ(C.PortItem(), GetParam().Item);
  EXPECT_EQ(C.DevicePath(), GetParam().Path);
}

INSTANTIATE_TEST_SUITE_P(Names, SerialNameTest, ::testing::ValuesIn(kNameCases));

}  // namespace
