// The RFC 2217 port's Telnet layer as bytes in, bytes out: option
// negotiation by RFC 1143's rules, IAC doubling of every byte value, reads
// split at any byte, bounded and broken subnegotiations, and the COM Port
// Control commands turned into calls on the line's owner with their answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bridge/telnetlayer.h"
#include "tests/support/names.h"

using namespace quillan;

namespace {

// Bytes from a list of values, for readable tables.
std::string Bytes(std::initializer_list<int> Values) {
  // Each value is narrowed to char, so 255 becomes the byte 0xFF whatever the signedness of char;
  // callers pass only 0 to 255.
  std::string Result;
  for (int Value : Values) Result += char(Value);
  return Result;
}

// Telnet command codes, used to spell wire bytes in the tables. IAC (255) is also the one data
// byte that goes doubled on the wire.
constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
// Option numbers. COM is the COM Port Control option the layer serves; the negotiation table
// expects ECHO, TTYPE and NAWS to be refused.
constexpr int BINARY = 0, ECHO = 1, SGA = 3, COM = 44, TTYPE = 24, NAWS = 31;

// IAC SB 44 Code Value... IAC SE, the value given as it goes on the wire.
std::string Sub(int Code, const std::string& Value = {}) {
  // Value is put in as given, with no doubling, so a caller whose value holds 0xFF must double it
  // itself: ModemTest passes it through Doubled, and BaudrateWithFF writes 255, 255.
  return Bytes({IAC, SB, COM, Code}) + Value + Bytes({IAC, SE});
}

// The line's owner as a test sees it: every call recorded, answers as set.
struct TFakeControl : TComPortControl {
  // Every owner call except ModemLines, in order, so command cases can compare the whole sequence.
  std::vector<std::string> Calls;
  // The rate a query reports until a set changes it. The QueryBaudrate case expects it as 0, 0,
  // 37, 128, since 37 * 256 + 128 = 9600.
  uint32_t RateInForce = 9600;
  uint8_t ModemNow = 0;
  bool EchoRequests = false;
  // Zero is a query, answered with the rate in force. A nonzero request sets that rate and is
  // returned, unless EchoRequests is set, in which case it is echoed and the rate is left alone.
  uint32_t Baudrate(uint32_t Requested) override {
    Calls.push_back("Baudrate " + std::to_string(Requested));
    if (Requested != 0 && !EchoRequests) RateInForce = Requested;
    return Requested != 0 && EchoRequests ? Requested : RateInForce;
  }
  // The same query rule as Baudrate: zero is answered with a default (8 here, 1 for Parity,
  // StopSize and Control), and any other value is taken as it comes.
  uint8_t DataSize(uint8_t Requested) override {
    Calls.push_back("DataSize " + std::to_string(Requested));
    return Requested ? Requested : 8;
  }
  uint8_t Parity(uint8_t Requested) override {
    Calls.push_back("Parity " + std::to_string(Requested));
    return Requested ? Requested : 1;
  }
  uint8_t StopSize(uint8_t Requested) override {
    Calls.push_back("StopSize " + std::to_string(Requested));
    return Requested ? Requested : 1;
  }
  uint8_t Control(uint8_t Requested) override {
    Calls.push_back("Control " + std::to_string(Requested));
    return Requested == 0 ? 1 : Requested;
  }
  // Not recorded in Calls, so the command tables stay free of it. Its value is what the agreement
  // notice and poll answers report; AgreementStartsTheWatch sets it to get 0x90.
  uint8_t ModemLines() override { return ModemNow; }
  // Names each purged direction, so a purge of both gives "Purge received transmit", as PurgeBoth
  // expects.
  void Purge(bool Received, bool Transmit) override {
    Calls.push_back(std::string("Purge") + (Received ? " received" : "") + (Transmit ? " transmit" : ""));
  }
  // Recorded so a test can check the watch is started once per agreement and not again on a later
  // DO.
  void ComPortStarted() override { Calls.push_back("Started"); }
};

// The layer's bound on outbound bytes held while the client has suspended flow.
// MoreThanTheBoundEndsTheConnectionInWords fills exactly this many and then fails on one more.
constexpr size_t HeldLimit = 1000;

// A layer on a fake owner, fed through one call per read.
struct TTelnetFixture {
  // Kept only for inspection; the layer owns the object. It is declared before Layer so it is set
  // before Layer's initializer uses it.
  TFakeControl* Control;
  TTelnetLayer Layer;
  std::string Plain;
  std::string Reply;
  // Control is built first and then handed to the layer inside a unique_ptr. The pointer stays
  // valid exactly as long as the fixture's Layer.
  TTelnetFixture() : Control(new TFakeControl), Layer(std::unique_ptr<TComPortControl>(Control), "Quillan 9.9", HeldLimit) {}
  // Plain and Reply gather output across reads; tests clear them themselves. A failed ASSERT here
  // only leaves this helper, and the test goes on.
  void Read(const std::string& Wire) { ASSERT_TRUE(Layer.FromWire(Wire, Plain, Reply)); }
  void ReadByteByByte(const std::string& Wire) {
    // One read per byte, so every command and subnegotiation must be carried across read
    // boundaries.
    for (char Byte : Wire) Read(std::string(1, Byte));
  }
  // The client agrees to the option; the layer's notice taken out of Reply.
  void AgreeComPort() {
    // The client's WILL 44 draws DO 44, the modem-state notice and the owner's "Started". Clearing
    // Reply and Calls leaves a case comparing only what its own bytes cause. Anything already in
    // Reply, such as an earlier DO BINARY, is cleared too.
    Read(Bytes({IAC, WILL, COM}));
    Reply.clear();
    Control->Calls.clear();
  }
};

// --- Negotiation -------------------------------------------------------------

struct NegotiationCase {
  const char* Name;
  // When set, Opening is called first, so the layer's WILL BINARY, DO BINARY and WILL SGA are
  // already outstanding.
  bool Opened;  // the layer's own requests went out first (and are not in Reply)
  std::string In;
  std::string Reply;
};

// A refusal leaves the option's state unchanged, so a repeated DO TTYPE is refused again, while a
// repeated DO BINARY finds it already on and goes unanswered. A DONT or WONT for an option that is
// already off gets no reply. In PyserialOpening the client's DO SGA and DO BINARY settle the
// layer's own requests silently. Its WILL SGA, which the layer never asked for, is answered DO
// SGA, and WILL 44 brings DO 44 followed by a modem notice of 0.
const NegotiationCase kNegotiationCases[] = {
    {"DoBinary", false, Bytes({IAC, DO, BINARY}), Bytes({IAC, WILL, BINARY})},
    {"WillBinary", false, Bytes({IAC, WILL, BINARY}), Bytes({IAC, DO, BINARY})},
    {"DoSga", false, Bytes({IAC, DO, SGA}), Bytes({IAC, WILL, SGA})},
    {"DoEchoRefused", false, Bytes({IAC, DO, ECHO}), Bytes({IAC, WONT, ECHO})},
    {"WillEchoRefused", false, Bytes({IAC, WILL, ECHO}), Bytes({IAC, DONT, ECHO})},
    {"DoUnknownRefused", false, Bytes({IAC, DO, TTYPE}), Bytes({IAC, WONT, TTYPE})},
    {"WillUnknownRefused", false, Bytes({IAC, WILL, NAWS}), Bytes({IAC, DONT, NAWS})},
    {"HighestOptionRefused", false, Bytes({IAC, DO, 255}), Bytes({IAC, WONT, 255})},
    {"DontNeverOffered", false, Bytes({IAC, DONT, TTYPE}), ""},
    {"WontNeverOffered", false, Bytes({IAC, WONT, NAWS}), ""},
    {"DontBinaryNeverOffered", false, Bytes({IAC, DONT, BINARY}), ""},
    {"RefusedTwiceAnsweredTwice", false, Bytes({IAC, DO, TTYPE, IAC, DO, TTYPE}),
     Bytes({IAC, WONT, TTYPE, IAC, WONT, TTYPE})},
    {"RepeatedDoAnsweredOnce", false, Bytes({IAC, DO, BINARY, IAC, DO, BINARY}), Bytes({IAC, WILL, BINARY})},
    {"DoThenDont", false, Bytes({IAC, DO, BINARY, IAC, DONT, BINARY}), Bytes({IAC, WILL, BINARY, IAC, WONT, BINARY})},
    {"WillThenWont", false, Bytes({IAC, WILL, SGA, IAC, WONT, SGA}), Bytes({IAC, DO, SGA, IAC, DONT, SGA})},
    {"OwnRequestsAgreed", true, Bytes({IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA}), ""},
    {"OwnRequestsRefused", true, Bytes({IAC, DONT, BINARY, IAC, WONT, BINARY, IAC, DONT, SGA}), ""},
    {"AgreedThenDropped", true, Bytes({IAC, DO, BINARY, IAC, DONT, BINARY}), Bytes({IAC, WONT, BINARY})},
    {"RefusedThenAsked", true, Bytes({IAC, DONT, BINARY, IAC, DO, BINARY}), Bytes({IAC, WILL, BINARY})},
    // pyserial's opening: DO ECHO, WILL SGA, DO SGA, WILL 44, DO 44.
    {"PyserialOpening", true,
     Bytes({IAC, DO, ECHO, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, COM, IAC, DO, COM}),
     Bytes({IAC, WONT, ECHO, IAC, DO, SGA, IAC, DO, COM, IAC, SB, COM, 107, 0, IAC, SE, IAC, WILL, COM})},
};

class NegotiationTest : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(NegotiationTest, AnswersByTheRulesWithoutRepeating) {
  const NegotiationCase& Case = GetParam();
  TTelnetFixture F;
  if (Case.Opened) {
    // These opening bytes are Opening's return value and never reach Reply, which is why an Opened
    // case expects only the answers beyond them.
    EXPECT_EQ(F.Layer.Opening(), Bytes({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA}));
  }
  F.Read(Case.In);
  EXPECT_EQ(F.Reply, Case.Reply);
  EXPECT_EQ(F.Plain, "");
  // The same bytes one at a time give the same answers.
  TTelnetFixture Split;
  // Called only to put the split layer's option state where the first one's is; its bytes are not
  // needed again.
  if (Case.Opened) Split.Layer.Opening();
  Split.ReadByteByByte(Case.In);
  EXPECT_EQ(Split.Reply, Case.Reply);
}

INSTANTIATE_TEST_SUITE_P(Table, NegotiationTest, ::testing::ValuesIn(kNegotiationCases), CaseName());

// The server reads no bytes as it accepts the connection: the layer's own
// requests answer that, once.
TEST(TelnetOpeningTest, AnswersTheAcceptOnce) {
  TTelnetFixture F;
  // An empty read stands for the accept. Its reply is the opening.
  F.Read("");
  EXPECT_EQ(F.Reply, Bytes({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA}));
  F.Reply.clear();
  // Neither a second empty read nor a later Opening call repeats the opening: it goes out once.
  F.Read("");
  EXPECT_EQ(F.Layer.Opening(), "");
  EXPECT_EQ(F.Reply, "");
}

// Two ends by the same rules, each asking for options on and off at random,
// with the requests crossing on the way: the exchange always comes to rest,
// and both ends then agree on every option's state.
TEST(TelnetOptionsTest, TwoEndsComeToRestAndAgree) {
  // A fixed seed, so a failing round repeats from run to run.
  std::mt19937 Random(2217);
  const uint8_t Options[] = {Telnet::Binary, Telnet::Echo, Telnet::SuppressGoAhead, 24};
  for (int Round = 0; Round < 200; ++Round) {
    // The two ends are built with different option lists, so random requests meet both agreement
    // and refusal.
    TTelnetOptions A({Telnet::Binary, Telnet::SuppressGoAhead}, {Telnet::Binary, 24});
    TTelnetOptions B({Telnet::Binary, 24, Telnet::Echo}, {Telnet::Binary, Telnet::SuppressGoAhead});
    std::string ToB, ToA;
    // All six requests are made before anything is delivered, so requests from both ends cross on
    // the way.
    for (int Ask = 0; Ask < 6; ++Ask) {
      const uint8_t Option = Options[Random() % 4];
      const bool Enable = Random() % 2;
      switch (Random() % 4) {
        case 0: A.AskLocal(Option, Enable, ToB); break;
        case 1: A.AskRemote(Option, Enable, ToB); break;
        case 2: B.AskLocal(Option, Enable, ToA); break;
        default: B.AskRemote(Option, Enable, ToA); break;
      }
    }
    int Steps = 0;
    // Each round delivers everything in flight. A loop that never settles stops at 100 rounds and
    // fails the ASSERT below instead of hanging.
    while ((!ToA.empty() || !ToB.empty()) && Steps < 100) {
      ++Steps;
      std::string NextToA, NextToB;
      // Each message is three bytes, IAC verb option, so bytes I+1 and I+2 are the verb and
      // option. Answers go to the Next buffers and are delivered only in the following round.
      for (size_t I = 0; I + 3 <= ToB.size(); I += 3) B.Received(uint8_t(ToB[I + 1]), uint8_t(ToB[I + 2]), NextToA);
      for (size_t I = 0; I + 3 <= ToA.size(); I += 3) A.Received(uint8_t(ToA[I + 1]), uint8_t(ToA[I + 2]), NextToB);
      ToA = NextToA;
      ToB = NextToB;
    }
    ASSERT_LT(Steps, 100) << "round " << Round;
    for (uint8_t Option : Options) {
      // At rest, what A holds for its own side must be what B holds for A's side, and the other
      // way round.
      EXPECT_EQ(A.LocalOn(Option), B.RemoteOn(Option)) << "round " << Round << " option " << int(Option);
      EXPECT_EQ(A.RemoteOn(Option), B.LocalOn(Option)) << "round " << Round << " option " << int(Option);
    }
  }
}

// --- Data --------------------------------------------------------------------

std::string AllByteValues() {
  // Every byte value once, 0 to 255 in order, so 0xFF comes last.
  std::string Result;
  for (int Value = 0; Value < 256; ++Value) Result += char(Value);
  return Result;
}

std::string Reversed(std::string Bytes) {
  std::reverse(Bytes.begin(), Bytes.end());
  return Bytes;
}

// The expected wire form: each 0xFF followed by a second one, everything else unchanged. It serves
// both to check ToWire and to build client input.
std::string Doubled(const std::string& Plain) {
  std::string Wire;
  for (char Byte : Plain) {
    Wire += Byte;
    if (uint8_t(Byte) == 255) Wire += Byte;
  }
  return Wire;
}

struct DataCase {
  const char* Name;
  std::string Plain;
};

// RunOfFF doubles to 2000 wire bytes. CommandLookalikes would read as commands if not doubled.
// ZerosAndCr relies on BINARY being agreed before the data is read.
const DataCase kDataCases[] = {
    {"AllByteValues", AllByteValues()},
    {"AllByteValuesBackwards", Reversed(AllByteValues())},
    {"OneFF", std::string(1, char(255))},
    {"RunOfFF", std::string(1000, char(255))},
    {"OddRunOfFF", std::string(333, char(255)) + "x"},
    {"FFAroundText", "\xFF" "abc\xFF\xFF" "def\xFF"},
    {"CommandLookalikes", Bytes({255, 251, 0, 255, 250, 44, 1, 255, 240, 255, 253})},
    {"ZerosAndCr", Bytes({13, 0, 13, 10, 0, 0, 13})},
};

class DataTest : public ::testing::TestWithParam<DataCase> {};

TEST_P(DataTest, EscapedBothWaysAndSplitAnywhere) {
  const DataCase& Case = GetParam();
  TTelnetFixture Sender;
  std::string Wire;
  // A fresh layer with nothing negotiated still doubles 0xFF on the way out.
  ASSERT_TRUE(Sender.Layer.ToWire(Case.Plain, Wire));
  EXPECT_EQ(Wire, Doubled(Case.Plain));

  // Every cut of the client's wire bytes into two reads gives the same data.
  const std::string In = Doubled(Case.Plain);
  // Longer inputs are cut only every 7th position to keep the number of fixtures down: 2000 bytes
  // give cuts 0, 7, …, 1995, so 286 fixtures instead of 2001.
  const size_t Step = In.size() > 600 ? 7 : 1;
  for (size_t Cut = 0; Cut <= In.size(); Cut += Step) {
    TTelnetFixture F;
    // The client's WILL BINARY comes first so that CR NUL in ZerosAndCr is kept as data; see
    // CrNulIsABareCrUntilTheClientSendsBinary.
    F.Read(Bytes({IAC, WILL, BINARY}));
    F.Read(In.substr(0, Cut));
    F.Read(In.substr(Cut));
    ASSERT_EQ(F.Plain, Case.Plain) << "cut at " << Cut;
  }
  TTelnetFixture F;
  F.Read(Bytes({IAC, WILL, BINARY}));
  F.ReadByteByByte(In);
  EXPECT_EQ(F.Plain, Case.Plain);
}

INSTANTIATE_TEST_SUITE_P(Table, DataTest, ::testing::ValuesIn(kDataCases), CaseName());

TEST(TelnetDataTest, RandomBytesWithOneTenthFFInRandomReads) {
  std::mt19937 Random(44);
  std::string Plain;
  // About one byte in ten is 0xFF. A second Random call picks the byte only when the first does
  // not choose 0xFF.
  for (int I = 0; I < 200000; ++I) Plain += Random() % 10 == 0 ? char(255) : char(Random() % 256);
  TTelnetFixture F;
  F.Read(Bytes({IAC, WILL, BINARY}));
  F.Reply.clear();
  std::string Wire;
  // F sends and then reads its own wire bytes, so escaping and unescaping are checked against each
  // other over 200000 bytes.
  ASSERT_TRUE(F.Layer.ToWire(Plain, Wire));
  for (size_t At = 0; At < Wire.size();) {
    // Reads of 1 to 3000 bytes cut the stream at random points, including between the two halves
    // of a doubled 0xFF.
    const size_t Length = 1 + Random() % 3000;
    F.Read(Wire.substr(At, Length));
    At += Length;
  }
  EXPECT_EQ(F.Plain, Plain);
  // Data never draws an answer; the DO BINARY from the agreement was cleared above.
  EXPECT_EQ(F.Reply, "");
}

TEST(TelnetDataTest, CrNulIsABareCrUntilTheClientSendsBinary) {
  TTelnetFixture F;
  // Before BINARY, the CR at the end of this read waits for the next one, whose NUL is then
  // dropped: "a\r" followed by "\0b\r\n" gives "a\rb\r\n". CR LF is kept.
  F.Read("a\r");
  F.Read(std::string("\0b\r\n", 4));
  EXPECT_EQ(F.Plain, "a\rb\r\n");
  F.Plain.clear();
  F.Read(Bytes({IAC, WILL, BINARY}));
  // Once the client has said WILL BINARY, the NUL after CR is kept as data.
  F.Read(std::string("a\r\0b", 4));
  EXPECT_EQ(F.Plain, std::string("a\r\0b", 4));
}

struct IacAtEndCase {
  const char* Name;
  std::string First;
  std::string Second;
  std::string Plain;
  std::string Reply;
};

// In each case the first read ends inside a command. DoubledFF gives one 0xFF. A NOP (241) and a
// stray SE are read and give nothing. Signature request 0 is answered with code 100 and the
// layer's name. In DoubledFFInSubnegotiation the mask 0xFF is split between its two IACs, and the
// answer carries it doubled.
const IacAtEndCase kIacAtEndCases[] = {
    {"DoubledFF", "ab\xFF", "\xFF" "cd", "ab\xFF" "cd", ""},
    {"Verb", "ab\xFF", Bytes({DO, BINARY}) + "cd", "abcd", Bytes({IAC, WILL, BINARY})},
    {"VerbThenOption", "ab" + Bytes({IAC, DO}), Bytes({BINARY}) + "cd", "abcd", Bytes({IAC, WILL, BINARY})},
    {"Nop", "ab\xFF", Bytes({241}) + "cd", "abcd", ""},
    {"StraySe", "ab\xFF", Bytes({SE}) + "cd", "abcd", ""},
    {"SubnegotiationEnd", "ab" + Bytes({IAC, SB, COM, 0, IAC}), Bytes({SE}) + "cd", "abcd",
     Bytes({IAC, SB, COM, 100}) + "Quillan 9.9" + Bytes({IAC, SE})},
    {"DoubledFFInSubnegotiation", Bytes({IAC, SB, COM, 11, IAC}), Bytes({IAC, IAC, SE}) + "x", "x",
     Bytes({IAC, SB, COM, 111, IAC, IAC, IAC, SE})},
};

class IacAtEndTest : public ::testing::TestWithParam<IacAtEndCase> {};

TEST_P(IacAtEndTest, CarriesOverToTheNextRead) {
  const IacAtEndCase& Case = GetParam();
  TTelnetFixture F;
  // BINARY is agreed before the COM agreement, whose Reply.clear also removes the DO BINARY
  // answer.
  F.Read(Bytes({IAC, WILL, BINARY}));
  F.AgreeComPort();
  F.Read(Case.First);
  F.Read(Case.Second);
  EXPECT_EQ(F.Plain, Case.Plain);
  EXPECT_EQ(F.Reply, Case.Reply);
}

INSTANTIATE_TEST_SUITE_P(Table, IacAtEndTest, ::testing::ValuesIn(kIacAtEndCases), CaseName());

// --- Subnegotiations ---------------------------------------------------------

struct SubnegotiationCase {
  const char* Name;
  std::string In;
  std::string Plain;
  std::string Reply;
  int64_t Dropped;
};

// A subnegotiation over the bound, or one ended by any IAC command other than SE, is dropped and
// counted, and that command still acts. Values of the wrong length are dropped and counted too.
// Unknown commands, server codes and the client's own signature are ignored without counting. "cd"
// after each shows the data that follows is kept. Option, code and 254 further bytes fit the
// bound; one more byte drops the subnegotiation.
const SubnegotiationCase kSubnegotiationCases[] = {
    {"Oversized", "ab" + Bytes({IAC, SB, COM, 0}) + std::string(5000, 'x') + Bytes({IAC, SE}) + "cd", "abcd", "", 1},
    {"OversizedWithFF", "ab" + Bytes({IAC, SB, COM, 0}) + Doubled(std::string(300, char(255))) + Bytes({IAC, SE}) + "cd",
     "abcd", "", 1},
    {"JustWithinTheBound", Bytes({IAC, SB, COM, 0}) + std::string(254, 'x') + Bytes({IAC, SE}) + "cd", "cd", "", 0},
    {"OneOverTheBound", Bytes({IAC, SB, COM, 0}) + std::string(255, 'x') + Bytes({IAC, SE}) + "cd", "cd", "", 1},
    {"BrokenOffByANegotiation", Bytes({IAC, SB, COM, 1, 0, 0, IAC, DO, BINARY}) + "cd", "cd",
     Bytes({IAC, WILL, BINARY}), 1},
    {"BrokenOffByANewOne", Bytes({IAC, SB, COM, 1, 0, IAC, SB, COM, 10, 3, IAC, SE}) + "cd", "cd",
     Bytes({IAC, SB, COM, 110, 3, IAC, SE}), 1},
    {"Empty", Bytes({IAC, SB, IAC, SE}) + "cd", "cd", "", 1},
    {"OptionOnly", Bytes({IAC, SB, COM, IAC, SE}) + "cd", "cd", "", 1},
    {"BaudrateTooShort", Sub(1, Bytes({0, 0, 37})) + "cd", "cd", "", 1},
    {"DataSizeTooLong", Sub(2, Bytes({8, 8})) + "cd", "cd", "", 1},
    {"PurgeOutOfRange", Sub(12, Bytes({4})) + "cd", "cd", "", 1},
    {"OtherOptionIgnored", Bytes({IAC, SB, TTYPE, 0, IAC, SE}) + "cd", "cd", "", 0},
    {"UnknownCommandIgnored", Sub(99, "x") + "cd", "cd", "", 0},
    {"ServerCodeFromClientIgnored", Sub(101, Bytes({0, 0, 37, 128})) + "cd", "cd", "", 0},
    {"ClientSignatureNotAnswered", Sub(0, "pyserial") + "cd", "cd", "", 0},
};

class SubnegotiationTest : public ::testing::TestWithParam<SubnegotiationCase> {};

TEST_P(SubnegotiationTest, DroppedWithoutLosingData) {
  const SubnegotiationCase& Case = GetParam();
  TTelnetFixture F;
  F.AgreeComPort();
  F.Read(Case.In);
  EXPECT_EQ(F.Plain, Case.Plain);
  EXPECT_EQ(F.Reply, Case.Reply);
  // The count covers dropped subnegotiations only, not ignored ones.
  EXPECT_EQ(F.Layer.DroppedSubnegotiations(), Case.Dropped);
  TTelnetFixture Split;
  Split.AgreeComPort();
  Split.ReadByteByByte(Case.In);
  EXPECT_EQ(Split.Plain, Case.Plain);
  EXPECT_EQ(Split.Reply, Case.Reply);
}

INSTANTIATE_TEST_SUITE_P(Table, SubnegotiationTest, ::testing::ValuesIn(kSubnegotiationCases), CaseName());

TEST(TelnetSubnegotiationTest, BeforeTheAgreementIsIgnored) {
  TTelnetFixture F;
  // Before the COM agreement a set-baudrate is neither answered nor passed to the owner, and the
  // data after it still comes through.
  F.Read(Sub(1, Bytes({0, 1, 194, 0})) + "x");
  EXPECT_EQ(F.Plain, "x");
  EXPECT_EQ(F.Reply, "");
  EXPECT_TRUE(F.Control->Calls.empty());
}

TEST(TelnetSubnegotiationTest, AnEndlessOneStaysWithinItsBound) {
  TTelnetFixture F;
  F.AgreeComPort();
  // Opened and never ended: 200 chunks of 64 KiB come to 13,107,200 bytes before the SE.
  F.Read(Bytes({IAC, SB, COM, 0}));
  const std::string Chunk(64 * 1024, 'x');
  for (int I = 0; I < 200; ++I) F.Read(Chunk);  // 12.5 MB, never kept
  F.Read(Bytes({IAC, SE}) + "after");
  EXPECT_EQ(F.Plain, "after");
  EXPECT_EQ(F.Layer.DroppedSubnegotiations(), 1);
}

// --- COM Port Control commands -----------------------------------------------

struct CommandCase {
  const char* Name;
  std::string In;
  std::vector<std::string> Calls;
  std::string Reply;
};

// Each answer's code is the command plus 100. A zero value is a query, answered with the fake
// owner's default. BaudrateWithFF: 0x0001C2FF = 65536 + 194 * 256 + 255 = 115455, with the 0xFF
// doubled in both directions. Masks are echoed back, polls are answered without an owner call, and
// suspend (8) and resume (9) get no answer.
const CommandCase kCommandCases[] = {
    {"Signature", Sub(0), {}, Sub(100, "Quillan 9.9")},
    {"SetBaudrate", Sub(1, Bytes({0, 1, 194, 0})), {"Baudrate 115200"}, Sub(101, Bytes({0, 1, 194, 0}))},
    {"QueryBaudrate", Sub(1, Bytes({0, 0, 0, 0})), {"Baudrate 0"}, Sub(101, Bytes({0, 0, 37, 128}))},
    // 0x0001C2FF: an IAC in the value, doubled both ways.
    {"BaudrateWithFF", Sub(1, Bytes({0, 1, 194, 255, 255})), {"Baudrate 115455"},
     Sub(101, Bytes({0, 1, 194, 255, 255}))},
    {"SetDataSize", Sub(2, Bytes({7})), {"DataSize 7"}, Sub(102, Bytes({7}))},
    {"QueryDataSize", Sub(2, Bytes({0})), {"DataSize 0"}, Sub(102, Bytes({8}))},
    {"SetParity", Sub(3, Bytes({3})), {"Parity 3"}, Sub(103, Bytes({3}))},
    {"QueryParity", Sub(3, Bytes({0})), {"Parity 0"}, Sub(103, Bytes({1}))},
    {"SetStopSize", Sub(4, Bytes({2})), {"StopSize 2"}, Sub(104, Bytes({2}))},
    {"SetControlFlow", Sub(5, Bytes({3})), {"Control 3"}, Sub(105, Bytes({3}))},
    {"QueryControlFlow", Sub(5, Bytes({0})), {"Control 0"}, Sub(105, Bytes({1}))},
    {"BreakOn", Sub(5, Bytes({5})), {"Control 5"}, Sub(105, Bytes({5}))},
    {"DtrOff", Sub(5, Bytes({9})), {"Control 9"}, Sub(105, Bytes({9}))},
    {"PollLineState", Sub(6), {}, Sub(106, Bytes({0}))},
    {"PollModemState", Sub(7), {}, Sub(107, Bytes({0}))},
    {"LineStateMask", Sub(10, Bytes({0x7F})), {}, Sub(110, Bytes({0x7F}))},
    {"ModemStateMask", Sub(11, Bytes({0xF0})), {}, Sub(111, Bytes({0xF0}))},
    {"PurgeReceived", Sub(12, Bytes({1})), {"Purge received"}, Sub(112, Bytes({1}))},
    {"PurgeTransmit", Sub(12, Bytes({2})), {"Purge transmit"}, Sub(112, Bytes({2}))},
    {"PurgeBoth", Sub(12, Bytes({3})), {"Purge received transmit"}, Sub(112, Bytes({3}))},
    {"SuspendAndResumeNotAnswered", Sub(8) + Sub(9), {}, ""},
    // pyserial's burst after the option is agreed.
    {"PyserialSettings",
     Sub(1, Bytes({0, 0, 37, 128})) + Sub(2, Bytes({8})) + Sub(3, Bytes({1})) + Sub(4, Bytes({1})),
     {"Baudrate 9600", "DataSize 8", "Parity 1", "StopSize 1"},
     Sub(101, Bytes({0, 0, 37, 128})) + Sub(102, Bytes({8})) + Sub(103, Bytes({1})) + Sub(104, Bytes({1}))},
};

class CommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandTest, CallsTheOwnerAndAnswers) {
  const CommandCase& Case = GetParam();
  TTelnetFixture F;
  F.AgreeComPort();
  F.Read(Case.In);
  // Calls are compared in full, order included.
  EXPECT_EQ(F.Control->Calls, Case.Calls);
  EXPECT_EQ(F.Reply, Case.Reply);
  EXPECT_EQ(F.Plain, "");
  TTelnetFixture Split;
  Split.AgreeComPort();
  Split.ReadByteByByte(Case.In);
  EXPECT_EQ(Split.Control->Calls, Case.Calls);
  EXPECT_EQ(Split.Reply, Case.Reply);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandTest, ::testing::ValuesIn(kCommandCases), CaseName());

TEST(TelnetCommandTest, AgreementStartsTheWatchAndTellsTheLinesOnce) {
  TTelnetFixture F;
  // The notice sent on agreement reports these lines; the expected value is 0x90.
  F.Control->ModemNow = ComPort::ModemCts | ComPort::ModemCd;
  F.Read(Bytes({IAC, WILL, COM}));
  EXPECT_EQ(F.Control->Calls, std::vector<std::string>{"Started"});
  EXPECT_EQ(F.Reply, Bytes({IAC, DO, COM}) + Sub(107, Bytes({0x90})));
  F.Reply.clear();
  // A DO after the agreement is answered WILL, and "Started" is not recorded a second time.
  F.Read(Bytes({IAC, DO, COM}));
  EXPECT_EQ(F.Reply, Bytes({IAC, WILL, COM}));
  EXPECT_EQ(F.Control->Calls.size(), 1u);
  EXPECT_TRUE(F.Layer.ComPortOn());
}

TEST(TelnetCommandTest, PurgeOfTransmitDropsTheDataReadBeforeItOnly) {
  TTelnetFixture F;
  F.AgreeComPort();
  // A transmit purge (value 2) drops "abc", read earlier in the same call, and keeps "def" after
  // it.
  F.Read("abc" + Sub(12, Bytes({2})) + "def");
  EXPECT_EQ(F.Plain, "def");
  // With value 1, neither the caller's earlier "kept" nor this read's data is dropped; what that
  // purge drops is held outbound data (see PurgeOfReceivedDropsWhatWaits).
  F.Plain = "kept";
  F.Read("ghi" + Sub(12, Bytes({1})) + "jkl");
  EXPECT_EQ(F.Plain, "keptghijkl");
}

// --- Flow control suspended by the client --------------------------------------

TEST(TelnetFlowTest, SuspendedDataWaitsAndFollowsTheResume) {
  TTelnetFixture F;
  F.AgreeComPort();
  // Command 8 makes ToWire hold its output instead of returning it.
  F.Read(Sub(8));
  std::string Wire;
  ASSERT_TRUE(F.Layer.ToWire("ab\xFF", Wire));
  ASSERT_TRUE(F.Layer.ToWire("cd", Wire));
  EXPECT_EQ(Wire, "");
  // Held bytes are counted after doubling: "ab\xFF" is 4 bytes and "cd" is 2, so 6.
  EXPECT_EQ(F.Layer.HeldBytes(), 6u);
  // Command 9 releases the held bytes into Reply in the order they were sent, and later ToWire
  // output goes straight out again.
  F.Read(Sub(9));
  EXPECT_EQ(F.Reply, "ab\xFF\xFF" "cd");
  EXPECT_EQ(F.Layer.HeldBytes(), 0u);
  ASSERT_TRUE(F.Layer.ToWire("e", Wire));
  EXPECT_EQ(Wire, "e");
}

TEST(TelnetFlowTest, PurgeOfReceivedDropsWhatWaits) {
  TTelnetFixture F;
  F.AgreeComPort();
  F.Read(Sub(8));
  std::string Wire;
  ASSERT_TRUE(F.Layer.ToWire("old", Wire));
  // The value-1 purge discards "old"; Reply is cleared of the purge's own answer so that only what
  // the resume releases is checked.
  F.Read(Sub(12, Bytes({1})));
  F.Reply.clear();
  F.Read(Sub(9));
  EXPECT_EQ(F.Reply, "");
}

TEST(TelnetFlowTest, MoreThanTheBoundEndsTheConnectionInWords) {
  TTelnetFixture F;
  F.AgreeComPort();
  F.Read(Sub(8));
  std::string Wire;
  // Exactly HeldLimit bytes still fit without a failure; one more makes ToWire return false, and
  // Failure names the bound.
  ASSERT_TRUE(F.Layer.ToWire(std::string(HeldLimit, 'x'), Wire));
  EXPECT_EQ(F.Layer.Failure(), "");
  EXPECT_FALSE(F.Layer.ToWire("y", Wire));
  EXPECT_NE(F.Layer.Failure().find("1000 bytes"), std::string::npos) << F.Layer.Failure();
}

// --- Modem-line notices ------------------------------------------------------

struct ModemCase {
  const char* Name;
  // -1 means no mask command is sent.
  int Mask;  // -1: the default (every bit)
  std::vector<int> Lines;         // successive levels after the agreement at 0
  std::vector<std::string> Notices;  // the value of each notice, empty for none
};

// As the table shows, each notice carries the current levels in the high nibble and change flags
// in the low nibble, masked by the client's mask. CtsRisesAndFalls: 0x10 gives 0x11, then 0x00
// gives 0x01. A level that stays the same gives no notice.
const ModemCase kModemCases[] = {
    {"CtsRisesAndFalls", -1, {0x10, 0x00}, {Bytes({0x11}), Bytes({0x01})}},
    {"NoChangeNoNotice", -1, {0x00, 0x30, 0x30}, {"", Bytes({0x33}), ""}},
    {"RiTrailingEdgeOnly", -1, {0x40, 0x00}, {Bytes({0x40}), Bytes({0x04})}},
    {"CdChanged", -1, {0x80}, {Bytes({0x88})}},
    {"MaskHidesCts", 0x20, {0x10, 0x30}, {"", Bytes({0x20})}},
    {"DeltaOnlyMask", 0x01, {0x10, 0x00, 0x10}, {Bytes({0x01}), Bytes({0x01}), Bytes({0x01})}},
    {"NothingAsked", 0x00, {0x10, 0xF0}, {"", ""}},
    {"AllBitsSet", -1, {0xF0, 0xB0}, {Bytes({0xF0 | 0x0B}), Bytes({0xB4})}},
};

class ModemTest : public ::testing::TestWithParam<ModemCase> {};

TEST_P(ModemTest, NoticesFollowTheClientsMask) {
  const ModemCase& Case = GetParam();
  TTelnetFixture F;
  // Before the agreement, a line change gives no notice.
  EXPECT_EQ(F.Layer.ModemLinesNotice(0x10), "") << "before the agreement";
  F.AgreeComPort();
  // The mask passes through Doubled so that a mask of 0xFF would still reach the layer as one
  // byte.
  if (Case.Mask >= 0) F.Read(Sub(11, Doubled(Bytes({Case.Mask}))));
  for (size_t I = 0; I < Case.Lines.size(); ++I) {
    const std::string Notice = F.Layer.ModemLinesNotice(uint8_t(Case.Lines[I]));
    EXPECT_EQ(Notice, Case.Notices[I].empty() ? "" : Sub(107, Doubled(Case.Notices[I]))) << "step " << I;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ModemTest, ::testing::ValuesIn(kModemCases), CaseName());

}  // namespace

namespace {

// --- A client that is not served ------------------------------------------------

// The owner refuses the client: its Telnet commands are read and dropped,
// unanswered and without a call; its data goes on for the owner to refuse.
// Once served it hears the opening first, and its requests are answered.
struct TRefusingControl : TFakeControl {
  bool Serving = false;
  // The layer asks this whether the client is served; the test flips Serving between reads.
  bool Served() override { return Serving; }
};

TEST(TelnetRefusedTest, NotServedHearsNothingAndChangesNothing) {
  // A raw pointer kept to flip Serving; the layer owns the object.
  auto* Control = new TRefusingControl;
  TTelnetLayer Layer(std::unique_ptr<TComPortControl>(Control), "Quillan 9.9", HeldLimit);
  std::string Plain, Reply;
  // Negotiation, COM commands and data with a doubled 0xFF, all in one read.
  const std::string Requests = Bytes({IAC, DO, ECHO, IAC, WILL, COM, IAC, DO, COM}) + Sub(1, Bytes({0, 0, 0x25, 0x80})) +
                               Sub(5, Bytes({5})) + "da" + Bytes({IAC, IAC}) + "ta";
  // The accept read gets no opening while the client is not served.
  ASSERT_TRUE(Layer.FromWire("", Plain, Reply));
  ASSERT_TRUE(Layer.FromWire(Requests, Plain, Reply));
  EXPECT_EQ(Reply, "");
  EXPECT_TRUE(Control->Calls.empty());
  EXPECT_FALSE(Layer.ComPortOn());
  // Data still passes through, with the doubled 0xFF read as one byte.
  EXPECT_EQ(Plain, "da\xFFta");

  Control->Serving = true;
  Plain.clear();
  // Once served, the next reply starts with the opening, then DO 44 and a modem notice of 0 from
  // ModemNow.
  ASSERT_TRUE(Layer.FromWire(Bytes({IAC, WILL, COM}), Plain, Reply));
  EXPECT_EQ(Reply, Bytes({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, COM, IAC, SB, COM, 107, 0,
                          IAC, SE}));
  EXPECT_TRUE(Layer.ComPortOn());
}

}  // namespace
