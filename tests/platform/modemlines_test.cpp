// DTR and RTS at open: which lines an open raises and drops, whether a close
// drops them (HUPCL), and that a device without modem lines still opens.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>

#include "platform/serial.h"
#include "platform/serialline.h"
#include "tests/support/pty.h"

using namespace quillan;

namespace {

constexpr int Dtr = TIOCM_DTR;
constexpr int Rts = TIOCM_RTS;
constexpr std::optional<bool> AsBefore;
constexpr std::optional<bool> On = true;
constexpr std::optional<bool> Off = false;

struct PlanCase {
  const char* Name;
  bool ControlDtr, ControlRts;
  std::optional<bool> DtrLevel, RtsLevel;
  TModemLinePlan Plan;  // Raise, Drop, HangUpOnClose, Required
};

const PlanCase kPlanCases[] = {
    // Without levels: the Control flags, and a close drops both lines.
    {"BothHeld", true, true, AsBefore, AsBefore, {Dtr | Rts, 0, true, false}},
    {"DtrNotHeld", false, true, AsBefore, AsBefore, {Rts, Dtr, true, false}},
    {"NeitherHeld", false, false, AsBefore, AsBefore, {0, Dtr | Rts, true, false}},
    // Any level: applied, and a close leaves both lines alone.
    {"DtrOn", true, true, On, AsBefore, {Dtr | Rts, 0, false, true}},
    {"DtrOff", true, true, Off, AsBefore, {Rts, Dtr, false, true}},
    {"RtsOff", true, true, AsBefore, Off, {Dtr, Rts, false, true}},
    {"BothOff", true, true, Off, Off, {0, Dtr | Rts, false, true}},
    // A level wins over its line's Control flag; the other line keeps its flag.
    {"LevelOverridesFlag", false, true, On, AsBefore, {Dtr | Rts, 0, false, true}},
    {"OtherLineKeepsItsFlag", true, false, Off, AsBefore, {0, Dtr | Rts, false, true}},
};

void PrintTo(const PlanCase& C, std::ostream* Out) { *Out << C.Name; }

class ModemLinePlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ModemLinePlanTest, LinesAndHangUpFollowTheLevels) {
  const PlanCase& C = GetParam();
  TSerialFlowControl Flow;
  Flow.ControlDtr = C.ControlDtr;
  Flow.ControlRts = C.ControlRts;
  const TModemLinePlan Got = PlanModemLines(Flow, TSerialLineLevels{C.DtrLevel, C.RtsLevel});
  EXPECT_EQ(Got.Raise, C.Plan.Raise);
  EXPECT_EQ(Got.Drop, C.Plan.Drop);
  EXPECT_EQ(Got.HangUpOnClose, C.Plan.HangUpOnClose);
  EXPECT_EQ(Got.Required, C.Plan.Required);
}

INSTANTIATE_TEST_SUITE_P(Levels, ModemLinePlanTest, ::testing::ValuesIn(kPlanCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Only the answers of a device without modem lines are forgiven; any other
// refusal of a required level fails.
TEST(SetModemLines, RefusalFailsOnlyWhenRequiredAndNotForLackOfLines) {
  TPtyPair Pty;
  const int Slave = ::open(Pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(Slave, 0);
  int Pipe[2];
  ASSERT_EQ(::pipe(Pipe), 0);
  const int NoDescriptor = -1;

  struct {
    int Fd;
    bool Required;
    bool Done;
  } const Cases[] = {
      {Slave, true, true},    // pseudo-terminal: no modem lines
      {Pipe[0], true, true},  // not a terminal at all: ENOTTY
      {NoDescriptor, true, false},  // any other failure of a required level
      {NoDescriptor, false, true},  // ignored when nothing was asked for
  };
  for (const auto& C : Cases) {
    TModemLinePlan Plan;
    Plan.Raise = Dtr;
    Plan.Drop = Rts;
    Plan.Required = C.Required;
    std::string Why;
    EXPECT_EQ(SetModemLines(C.Fd, Plan, Why), C.Done) << "fd " << C.Fd << " required " << C.Required;
    EXPECT_EQ(Why.empty(), C.Done) << Why;
  }
  ::close(Pipe[0]);
  ::close(Pipe[1]);
  ::close(Slave);
}

// ---- on a pseudo-terminal ----------------------------------------------------

struct HangUpCase {
  const char* Name;
  std::optional<bool> DtrLevel, RtsLevel;
  bool HangUpOnClose;
};

const HangUpCase kHangUpCases[] = {
    {"NoLevels", AsBefore, AsBefore, true},
    {"DtrOn", On, AsBefore, false},
    {"DtrOff", Off, AsBefore, false},
    {"RtsOn", AsBefore, On, false},
    {"BothOff", Off, Off, false},
};

void PrintTo(const HangUpCase& C, std::ostream* Out) { *Out << C.Name; }

class HangUpFlagTest : public ::testing::TestWithParam<HangUpCase> {
protected:
  // The slave's HUPCL, read on the slave itself as any program sees it.
  bool SlaveHangsUp() {
    const int Fd = ::open(Pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(Fd, 0);
    termios T{};
    EXPECT_EQ(::tcgetattr(Fd, &T), 0);
    ::close(Fd);
    return (T.c_cflag & HUPCL) != 0;
  }
  // Sets the slave's HUPCL through the master, as a previous user of the
  // device may have left it.
  void LeaveHangUp(bool HangUp) {
    termios T{};
    ASSERT_EQ(::tcgetattr(Pty.Master(), &T), 0);
    T.c_cflag = HangUp ? (T.c_cflag | HUPCL) : (T.c_cflag & ~HUPCL);
    ASSERT_EQ(::tcsetattr(Pty.Master(), TCSANOW, &T), 0);
  }

  TPtyPair Pty;
  TSerialPort Comm;
};

TEST_P(HangUpFlagTest, OpenSetsItFromTheLevelsAndCloseKeepsIt) {
  const HangUpCase& C = GetParam();
  Comm.DeviceName = Pty.SlavePath();
  Comm.LineLevels = {C.DtrLevel, C.RtsLevel};
  // Whatever the device was left with, the open decides.
  LeaveHangUp(!C.HangUpOnClose);
  ASSERT_NO_THROW(Comm.Open());
  ASSERT_TRUE(Comm.Active());
  EXPECT_EQ(SlaveHangsUp(), C.HangUpOnClose);
  Comm.Close();
  // The close is made with the flag as the open set it.
  EXPECT_EQ((Pty.SlaveSettings().Cflag & HUPCL) != 0, C.HangUpOnClose);
}

INSTANTIATE_TEST_SUITE_P(Levels, HangUpFlagTest, ::testing::ValuesIn(kHangUpCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
