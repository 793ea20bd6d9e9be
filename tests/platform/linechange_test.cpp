// The line of an open port changed in place: new settings reach the device
// without a reopen and its output is kept, a setting the device refuses
// leaves the line as it was, and BREAK, DTR, RTS and the modem status work
// without errors on a device without modem lines.

#include <gtest/gtest.h>

#include <termios.h>

#include <string>

#include "platform/serial.h"
#include "tests/support/pty.h"

using namespace quillan;

namespace {

struct LineChangeTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(Pty.Ok());
    Comm.DeviceName = Pty.SlavePath();
    Comm.Baudrate = 9600;
    ASSERT_NO_THROW(Comm.Open());
  }
  TPtyPair Pty;
  TSerialPort Comm;
};

TEST_F(LineChangeTest, NewSettingsReachTheOpenLine) {
  EXPECT_EQ(Pty.SlaveSettings().Rate, 9600);
  Comm.Baudrate = 115200;
  Comm.Stopbits = TStopBits::Two;
  Comm.FlowControl.OutCtsFlow = true;
  std::string Why;
  ASSERT_TRUE(Comm.ApplyLine(Why)) << Why;
  const TPtyTermios Line = Pty.SlaveSettings();
  EXPECT_EQ(Line.Rate, 115200);
  EXPECT_NE(Line.Cflag & CSTOPB, 0u);
  EXPECT_NE(Line.Cflag & CRTSCTS, 0u);
  Comm.FlowControl.OutCtsFlow = false;
  Comm.FlowControl.XonXoffIn = Comm.FlowControl.XonXoffOut = true;
  ASSERT_TRUE(Comm.ApplyLine(Why)) << Why;
  EXPECT_EQ(Pty.SlaveSettings().Cflag & CRTSCTS, 0u);
  EXPECT_NE(Pty.SlaveSettings().Iflag & IXON, 0u);
  EXPECT_TRUE(Comm.Active());
}

TEST_F(LineChangeTest, OutputWaitingIsKept) {
  Comm.WriteText("before");
  Comm.Baudrate = 57600;
  std::string Why;
  ASSERT_TRUE(Comm.ApplyLine(Why)) << Why;
  Comm.WriteText("after");
  EXPECT_EQ(Pty.ReadExactly(11), "beforeafter");
}

TEST_F(LineChangeTest, ARefusedSettingLeavesTheLineAsItWas) {
  Comm.Stopbits = TStopBits::OneAndHalf;  // with 8 data bits: not possible
  std::string Why;
  EXPECT_FALSE(Comm.ApplyLine(Why));
  EXPECT_FALSE(Why.empty());
  EXPECT_EQ(Pty.SlaveSettings().Cflag & CSTOPB, 0u);
  EXPECT_EQ(Pty.SlaveSettings().Rate, 9600);
}

TEST_F(LineChangeTest, BreakAndModemLinesOnADeviceWithoutThem) {
  std::string Why;
  EXPECT_TRUE(Comm.SetBreak(true, Why)) << Why;
  EXPECT_TRUE(Comm.SetBreak(false, Why)) << Why;
  EXPECT_TRUE(Comm.SetDtr(false, Why)) << Why;
  EXPECT_TRUE(Comm.SetRts(true, Why)) << Why;
  EXPECT_FALSE(Comm.ModemStatus().has_value());
}

TEST(LineChangeClosedTest, SettingsWaitForTheOpenAndLinesNeedIt) {
  TSerialPort Comm;
  std::string Why;
  EXPECT_TRUE(Comm.ApplyLine(Why));
  EXPECT_FALSE(Comm.SetBreak(true, Why));
  EXPECT_EQ(Why, "the port is closed");
  EXPECT_FALSE(Comm.ModemStatus().has_value());
}

}  // namespace
