// The Telnet layer in the client's role (quillan-tty's side of an RFC 2217
// port): what it asks for at the start, the owner told once the server agrees
// to the COM Port Control Option, the server's answers and notices handed to
// the owner unescaped, the server's flow control holding the client's data,
// and the server's bad input (requests of a client's kind, broken and
// endless subnegotiations) costing neither data nor memory.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/telnetlayer.h"
#include "tests/support/names.h"

using namespace quillan;

namespace {

std::string Bytes(std::initializer_list<int> Values) {
  std::string Result;
  for (int Value : Values) Result += char(Value);
  return Result;
}

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr int BINARY = 0, ECHO = 1, SGA = 3, COM = 44;

std::string Sub(int Code, const std::string& Value = {}) {
  return Bytes({IAC, SB, COM, Code}) + Value + Bytes({IAC, SE});
}

// The client's owner as a test sees it: every call recorded; the start sends
// one request so that a test sees where the owner's bytes go.
struct TFakeClient : TComPortClient {
  std::vector<std::string> Calls;
  void ComPortStarted(std::string& Reply) override {
    Calls.push_back("Started");
    Reply += TTelnetLayer::ComPortMessage(1, Bytes({0, 0, 0x25, 0x80}));
  }
  void Answered(uint8_t Code, std::string_view Value, std::string& Reply) override {
    (void)Reply;
    std::string Call = "Answered " + std::to_string(Code) + ":";
    for (unsigned char Byte : Value) Call += " " + std::to_string(Byte);
    Calls.push_back(Call);
  }
};

constexpr size_t HeldLimit = 100;

struct TClientFixture {
  TFakeClient* Client;
  TTelnetLayer Layer;
  std::string Plain;
  std::string Reply;
  TClientFixture() : Client(new TFakeClient), Layer(std::unique_ptr<TComPortClient>(Client), HeldLimit) {}
  void Read(const std::string& Wire) { ASSERT_TRUE(Layer.FromWire(Wire, Plain, Reply)); }
  void Agree() {
    Read("");
    Read(Bytes({IAC, DO, COM}));
    Reply.clear();
    Client->Calls.clear();
  }
};

TEST(TelnetClientOpeningTest, AsksForBinarySgaAndOffersTheOption) {
  TClientFixture F;
  EXPECT_TRUE(F.Layer.ClientRole());
  F.Read("");
  EXPECT_EQ(F.Reply, Bytes({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, COM}));
  F.Reply.clear();
  F.Read("");
  EXPECT_EQ(F.Reply, "");
}

struct ClientNegotiationCase {
  const char* Name;
  std::string In;
  std::string Reply;  // after the opening
  bool Started;
};

const ClientNegotiationCase kClientNegotiationCases[] = {
    {"ServerAgrees", Bytes({IAC, DO, COM}), Sub(1, Bytes({0, 0, 0x25, 0x80})), true},
    {"ServerRefuses", Bytes({IAC, DONT, COM}), "", false},
    {"ServerOffersEchoRefused", Bytes({IAC, WILL, ECHO}), Bytes({IAC, DONT, ECHO}), false},
    {"ServerOffersItsOwnSideRefused", Bytes({IAC, WILL, COM}), Bytes({IAC, DONT, COM}), false},
    // A server that asks for what the client asked for, as ser2net does.
    {"CrossingRequests", Bytes({IAC, WILL, SGA, IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, COM}),
     Sub(1, Bytes({0, 0, 0x25, 0x80})), true},
    {"AgreedTwiceStartsOnce", Bytes({IAC, DO, COM, IAC, DO, COM}), Sub(1, Bytes({0, 0, 0x25, 0x80})), true},
};

class ClientNegotiationTest : public ::testing::TestWithParam<ClientNegotiationCase> {};

TEST_P(ClientNegotiationTest, StartsTheOwnerOnceTheServerAgrees) {
  const ClientNegotiationCase& Case = GetParam();
  TClientFixture F;
  F.Read("");
  F.Reply.clear();
  F.Read(Case.In);
  EXPECT_EQ(F.Reply, Case.Reply);
  EXPECT_EQ(F.Layer.ComPortOn(), Case.Started);
  EXPECT_EQ(F.Client->Calls, Case.Started ? std::vector<std::string>{"Started"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, ClientNegotiationTest, ::testing::ValuesIn(kClientNegotiationCases), CaseName());

struct AnswerCase {
  const char* Name;
  std::string In;
  std::vector<std::string> Calls;
  std::string Plain;
};

const AnswerCase kAnswerCases[] = {
    {"Baudrate", Sub(101, Bytes({0, 0, 0xE1, 0})), {"Answered 1: 0 0 225 0"}, ""},
    {"EscapedValue", Sub(101, Bytes({0, 0, IAC, IAC, 0})), {"Answered 1: 0 0 255 0"}, ""},
    {"ModemState", Sub(107, Bytes({0xB0})), {"Answered 7: 176"}, ""},
    {"Signature", Sub(100, "Quillan 1.4e"), {"Answered 0: 81 117 105 108 108 97 110 32 49 46 52 101"}, ""},
    {"AmidData", "ab" + Sub(103, Bytes({1})) + "cd", {"Answered 3: 1"}, "abcd"},
    // A client's request coming from the server means nothing here.
    {"ClientCodeIgnored", "x" + Sub(1, Bytes({0, 0, 0x25, 0x80})) + "y", {}, "xy"},
    {"EmptyIgnored", "x" + Bytes({IAC, SB, IAC, SE}) + "y", {}, "xy"},
    // Broken off by a command: the command is taken, the data goes on.
    {"BrokenOff", "x" + Bytes({IAC, SB, COM, 101, 0, IAC, WILL, ECHO}) + "y", {}, "xy"},
    {"DataWithIac", Bytes({'a', IAC, IAC, 'b'}), {}, Bytes({'a', IAC, 'b'})},
};

class ClientAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ClientAnswerTest, HandedToTheOwnerUnescaped) {
  const AnswerCase& Case = GetParam();
  TClientFixture F;
  F.Agree();
  F.Read(Case.In);
  EXPECT_EQ(F.Client->Calls, Case.Calls);
  EXPECT_EQ(F.Plain, Case.Plain);
  // Split at every byte, the same.
  TClientFixture Split;
  Split.Agree();
  for (char Byte : Case.In) Split.Read(std::string(1, Byte));
  EXPECT_EQ(Split.Client->Calls, Case.Calls);
  EXPECT_EQ(Split.Plain, Case.Plain);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientAnswerTest, ::testing::ValuesIn(kAnswerCases), CaseName());

TEST(TelnetClientAnswerTest, BeforeTheAgreementNothingReachesTheOwner) {
  TClientFixture F;
  F.Read("");
  F.Read(Sub(101, Bytes({0, 0, 0xE1, 0})) + "data");
  EXPECT_TRUE(F.Client->Calls.empty());
  EXPECT_EQ(F.Plain, "data");
}

TEST(TelnetClientFlowTest, TheServersSuspendHoldsTheClientsData) {
  TClientFixture F;
  F.Agree();
  F.Read(Sub(108));
  EXPECT_TRUE(F.Layer.Suspended());
  std::string Wire;
  ASSERT_TRUE(F.Layer.ToWire(Bytes({'a', IAC}), Wire));
  EXPECT_EQ(Wire, "");
  F.Read(Sub(109));
  EXPECT_FALSE(F.Layer.Suspended());
  EXPECT_EQ(F.Reply, Bytes({'a', IAC, IAC}));
  EXPECT_TRUE(F.Client->Calls.empty());
  // Past the bound the connection ends, in words that name the server.
  F.Read(Sub(108));
  EXPECT_FALSE(F.Layer.ToWire(std::string(HeldLimit + 1, 'x'), Wire));
  EXPECT_NE(F.Layer.Failure().find("the server suspended"), std::string::npos) << F.Layer.Failure();
}

// A server that never ends its subnegotiation: the layer keeps at most its
// bound and hands the owner nothing; the IAC SE that finally comes lets the
// data after it through.
TEST(TelnetClientSubnegotiationTest, AnEndlessOneStaysWithinItsBound) {
  TClientFixture F;
  F.Agree();
  F.Read(Bytes({IAC, SB, COM, 101}));
  for (int I = 0; I < 1000; ++I) F.Read(std::string(1000, 'z'));
  EXPECT_TRUE(F.Client->Calls.empty());
  EXPECT_EQ(F.Plain, "");
  F.Read(Bytes({IAC, SE}) + "after");
  EXPECT_EQ(F.Plain, "after");
  EXPECT_TRUE(F.Client->Calls.empty());
  EXPECT_EQ(F.Layer.DroppedSubnegotiations(), 1);
}

}  // namespace
