// The line follows the program and the terminal shows what the server put in
// force: terminal flags to and from line states, and the requests and
// answers of the RFC 2217 client's part, with a fake terminal.

#include <gtest/gtest.h>

#include <asm/termbits.h>

#include <string>
#include <vector>

#include "bridge/telnetlayer.h"
#include "tests/support/names.h"
#include "tty/linefollower.h"

using namespace quillan;

namespace {

// Each int becomes one byte; values from 128 to 255 come through as the raw byte.
std::string Bytes(std::initializer_list<int> Values) {
  std::string Result;
  for (int Value : Values) Result += char(Value);
  return Result;
}

// A whole framed RFC 2217 message as TTelnetLayer builds it, so tests compare complete wire
// strings.
std::string Request(int Code, const std::string& Value) { return TTelnetLayer::ComPortMessage(uint8_t(Code), Value); }
// The four big-endian bytes of a rate value: 9600 gives 00 00 25 80.
std::string Rate(uint32_t R) { return Bytes({int(R >> 24), int((R >> 16) & 255), int((R >> 8) & 255), int(R & 255)}); }

struct FlagsCase {
  const char* Name;
  TTermFlags Flags;
  TLineState State;
};

// Each row pairs terminal flags with the state they mean, {rate, stop size, flow}; flow reads 1
// with no flow flags, 2 with IXON and IXOFF, 3 with CRTSCTS, and B0 reads as rate 0.
const FlagsCase kFlagsCases[] = {
    {"B9600", {B9600 | CS8, 0, 9600, 9600}, {9600, 1, 1}},
    {"B57600TwoStopRtsCts", {B57600 | CS8 | CSTOPB | CRTSCTS, 0, 57600, 57600}, {57600, 2, 3}},
    {"XonXoff", {B115200 | CS8, IXON | IXOFF, 115200, 115200}, {115200, 1, 2}},
    {"OtherRate", {BOTHER | CS8, 0, 250000, 250000}, {250000, 1, 1}},
    {"HangUp", {B0 | CS8, 0, 0, 0}, {0, 1, 1}},
};

class FlagsTest : public ::testing::TestWithParam<FlagsCase> {};

// Reading the row's flags must give its state, and writing that state over unrelated flags must
// read back the same, while CREAD and ICRNL, which carry no line state, survive.
TEST_P(FlagsTest, ReadAndWrittenTheSameWay) {
  const FlagsCase& Case = GetParam();
  EXPECT_EQ(LineStateOf(Case.Flags), Case.State);
  // Written into flags that held something else, read back the same.
  const TTermFlags Other{B1200 | CS8 | CREAD | CSTOPB | CRTSCTS, IXON | ICRNL, 1200, 1200};
  const TTermFlags Written = WithLineState(Other, Case.State, LineAll);
  EXPECT_EQ(LineStateOf(Written), Case.State);
  EXPECT_TRUE(Written.ControlFlags & CREAD);
  EXPECT_TRUE(Written.InputFlags & ICRNL);
}

INSTANTIATE_TEST_SUITE_P(Table, FlagsTest, ::testing::ValuesIn(kFlagsCases), CaseName());

TEST(LineFlagsTest, OnlyTheChosenFieldIsWritten) {
  const TTermFlags Before{B9600 | CS8 | CSTOPB, IXON, 9600, 9600};
  // Only LineRate is written, so stop size and flow stay as Before has them: CSTOPB gives 2 and
  // IXON alone gives 2, though the state passed in holds 1 and 3.
  const TTermFlags After = WithLineState(Before, TLineState{115200, 1, 3}, LineRate);
  EXPECT_EQ(LineStateOf(After), (TLineState{115200, 2, 2}));
}

// A terminal as the follower sees it, and the words it says.
struct TFollowerFixture {
  // The fake terminal's settings: read by the follower through ReadLine and rewritten by
  // PutOnLine.
  TLineState Terminal{38400, 1, 1};
  std::vector<std::string> Said;
  // The Fields mask of each PutOnLine call, so a test can tell whether the terminal was touched at
  // all.
  std::vector<unsigned> Puts;
  TLineFollower Follower;
  explicit TFollowerFixture(TFixedLine Fixed = {})
      : Follower(Fixed, [this] { return Terminal; },
                 [this](const TLineState& State, unsigned Fields) {
                   // The current state is written into blank flags, then only the chosen Fields of
                   // State over them, and read back, so fields not chosen keep their value as on a
                   // real terminal.
                   Terminal = LineStateOf(WithLineState(WithLineState(TTermFlags{}, Terminal, LineAll), State, Fields));
                   Puts.push_back(Fields);
                 },
                 [this](const std::string& Words) { Said.push_back(Words); }) {}
  std::string Start() {
    std::string Wire;
    Follower.ComPortStarted(Wire);
    return Wire;
  }
  std::string Change(TLineState State) {
    // Terminal is set first, as a program changes the terminal before the follower hears of it.
    Terminal = State;
    std::string Wire;
    Follower.TerminalChanged(State, Wire);
    return Wire;
  }
  void Answer(int Code, const std::string& Value) {
    std::string Reply;
    Follower.Answered(uint8_t(Code), Value, Reply);
    // Answers never produce a reply, so Reply must stay empty.
    EXPECT_EQ(Reply, "");
  }
};

TEST(LineFollowerTest, BeforeAnyProgramTheServersSettingsGoOnTheTerminal) {
  TFollowerFixture F;
  // With no program change yet, the start asks for rate 0, stop size 0 and flow 0; the answers to
  // these queries go onto the terminal without any words.
  EXPECT_EQ(F.Start(), Request(1, Rate(0)) + Request(4, Bytes({0})) + Request(5, Bytes({0})));
  F.Answer(1, Rate(115200));
  F.Answer(4, Bytes({2}));
  F.Answer(5, Bytes({3}));
  EXPECT_EQ(F.Terminal, (TLineState{115200, 2, 3}));
  EXPECT_TRUE(F.Said.empty());
  EXPECT_FALSE(F.Follower.OwnedByProgram());
}

TEST(LineFollowerTest, EachChangeSendsWhatDiffersOnly) {
  TFollowerFixture F;
  F.Start();
  F.Answer(1, Rate(38400));
  F.Answer(4, Bytes({1}));
  F.Answer(5, Bytes({1}));
  // The answers equal the terminal's 38400/1/1, so the first change sends only the rate, the
  // second all three fields, and repeating it nothing.
  EXPECT_EQ(F.Change({9600, 1, 1}), Request(1, Rate(9600)));
  EXPECT_EQ(F.Change({57600, 2, 3}), Request(1, Rate(57600)) + Request(4, Bytes({2})) + Request(5, Bytes({3})));
  EXPECT_EQ(F.Change({57600, 2, 3}), "");
  EXPECT_TRUE(F.Follower.OwnedByProgram());
}

TEST(LineFollowerTest, ARefusedRateShowsAsTheRateInForce) {
  TFollowerFixture F;
  F.Start();
  F.Answer(1, Rate(38400));
  F.Change({250000, 1, 1});
  // The server answers 115200 to the 250000 request: that rate goes on the terminal and one line
  // of words is said.
  F.Answer(1, Rate(115200));
  EXPECT_EQ(F.Terminal.Rate, 115200u);
  ASSERT_EQ(F.Said.size(), 1u);
  EXPECT_EQ(F.Said[0], "the server refused 250000 bit/s; 115200 is in force");
  // The terminal's own news of that change sends nothing more.
  EXPECT_EQ(F.Change(F.Terminal), "");
}

TEST(LineFollowerTest, AnswersToEarlierRequestsOfABurstLeaveTheTerminal) {
  TFollowerFixture F;
  F.Start();
  F.Answer(1, Rate(38400));
  F.Puts.clear();
  F.Change({9600, 1, 1});
  F.Change({19200, 1, 1});
  F.Change({57600, 1, 1});
  // Only the answer to the last of the three outstanding requests is acted on, and it equals the
  // rate already known, so PutOnLine is never called.
  F.Answer(1, Rate(9600));
  F.Answer(1, Rate(19200));
  F.Answer(1, Rate(57600));
  EXPECT_TRUE(F.Puts.empty());
  EXPECT_EQ(F.Terminal.Rate, 57600u);
}

TEST(LineFollowerTest, AReconnectSendsTheProgramsSettingsAndTheFixedOnes) {
  // Fixed data bits 7, parity 3, DTR on and RTS off; the reconnect sends the program's state, then
  // these, DTR on as control value 8 and RTS off as 12.
  TFollowerFixture F(TFixedLine{7, 3, true, false});
  F.Start();
  F.Change({57600, 2, 2});
  F.Follower.Disconnected();
  // Changed while disconnected: nothing to send until the next start.
  EXPECT_EQ(F.Change({19200, 2, 2}), "");
  EXPECT_EQ(F.Start(), Request(1, Rate(19200)) + Request(2, Bytes({7})) + Request(3, Bytes({3})) +
                           Request(4, Bytes({2})) + Request(5, Bytes({2})) + Request(5, Bytes({8})) +
                           Request(5, Bytes({12})));
}

TEST(LineFollowerTest, FixedSettingsTheServerKeepsAreSaid) {
  // Answers that differ from the fixed data bits and parity are reported; parity answer 1 reads as
  // none.
  TFollowerFixture F(TFixedLine{7, 2, {}, {}});
  F.Start();
  F.Answer(2, Bytes({8}));
  F.Answer(3, Bytes({1}));
  EXPECT_EQ(F.Said, (std::vector<std::string>{"the server keeps 8 data bits", "the server keeps parity none"}));
}

TEST(LineFollowerTest, BadAnswersChangeNothing) {
  TFollowerFixture F;
  F.Start();
  // Each answer below is malformed or not about the terminal, so the terminal must stay as it was.
  const TLineState Before = F.Terminal;
  F.Answer(1, Bytes({1, 2}));       // a rate of two bytes
  F.Answer(1, Rate(0));             // no rate
  F.Answer(4, "");                  // no value
  F.Answer(5, Bytes({9}));          // DTR's answer, not flow control
  F.Answer(7, Bytes({0xFF}));       // a modem-state notice
  F.Answer(99, Bytes({1, 2, 3}));   // no such command
  EXPECT_EQ(F.Terminal, Before);
}

}  // namespace
