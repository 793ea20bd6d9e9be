// Connections the program makes itself: the Dial= list read into targets
// (and refused entries said in words), the growing wait between attempts,
// and a dialler keeping a loopback peer connected through its server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/dialer.h"
#include "tests/net/server_fixture.h"
#include "tests/support/names.h"

using namespace quillan;

namespace {

// Targets: the entries taken, as DialTargetText writes them, blank-separated.
// Problem: a part of the one sentence expected; empty for none.
struct ListCase {
  const char* Name;
  const char* Text;
  const char* Targets;
  const char* Problem;
};

const ListCase kListCases[] = {
    {"Empty", "", "", ""},
    {"Blanks", "  \t ", "", ""},
    {"One", "127.0.0.1:5000", "127.0.0.1:5000", ""},
    {"Name", "gps.example:10110", "gps.example:10110", ""},
    {"Two", "127.0.0.1:5000 localhost:5001", "127.0.0.1:5000 localhost:5001", ""},
    {"CommasAndTabs", "a:1,\tb:2", "a:1 b:2", ""},
    {"Ipv6InBrackets", "[::1]:5000", "[::1]:5000", ""},
    {"Ipv6WithScope", "[fe80::1%eth0]:23", "[fe80::1%eth0]:23", ""},
    {"HighestPort", "h:65535", "h:65535", ""},
    {"Garbage", "garbage", "", "has no port"},
    {"GarbageBesideAGoodEntry", "garbage 127.0.0.1:5000", "127.0.0.1:5000", "has no port"},
    {"PortZero", "127.0.0.1:0", "", "port 0, which is no port to dial"},
    {"PortTooHigh", "127.0.0.1:65536", "", "port 65536"},
    {"PortNotANumber", "h:http", "", "port http"},
    {"EmptyPort", "h:", "", "has no port"},
    {"NoHost", ":5000", "", "names no host"},
    {"Ipv6WithoutBrackets", "::1:5000", "", "without brackets"},
    {"BracketLeftOpen", "[::1:5000", "", "does not close"},
    {"BracketWithoutPort", "[::1]", "", "no :PORT"},
    {"EmptyBrackets", "[]:5000", "", "names no host"},
    {"Twice", "h:1 h:1", "h:1", "named twice"},
    {"SlashInHost", "a/b:1", "", "names no host"},
};

class ParseDialListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ParseDialListTest, TakesGoodEntriesAndSaysWhatIsWrongWithTheRest) {
  const ListCase& Case = GetParam();
  std::vector<std::string> Problems;
  std::string Taken;
  for (const TDialTarget& Target : ParseDialList(Case.Text, Problems))
    Taken += (Taken.empty() ? "" : " ") + DialTargetText(Target);
  EXPECT_EQ(Taken, Case.Targets);
  const std::string Expected = Case.Problem;
  if (Expected.empty()) {
    EXPECT_TRUE(Problems.empty()) << Problems.front();
  } else {
    ASSERT_EQ(Problems.size(), 1u);
    EXPECT_NE(Problems[0].find(Expected), std::string::npos) << Problems[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, ParseDialListTest, ::testing::ValuesIn(kListCases), CaseName());

TEST(ParseDialListTest, EntriesBeyondTheMostAreLeftOutInWords) {
  std::string Text;
  for (size_t I = 1; I <= MaxDialTargets + 2; ++I) Text += "h:" + std::to_string(I) + " ";
  std::vector<std::string> Problems;
  EXPECT_EQ(ParseDialList(Text, Problems).size(), MaxDialTargets);
  ASSERT_EQ(Problems.size(), 2u);
  EXPECT_NE(Problems[0].find("is not dialled"), std::string::npos) << Problems[0];
}

struct WaitCase {
  const char* Name;
  int Failures;
  double Jitter;
  int WaitMs;
};

const WaitCase kWaitCases[] = {
    {"First", 1, 1.0, 1000},       {"Second", 2, 1.0, 2000},   {"Third", 3, 1.0, 4000},
    {"Sixth", 6, 1.0, 32000},      {"Seventh", 7, 1.0, 60000}, {"ManyMore", 1000, 1.0, 60000},
    {"JitterBelow", 1, 0.8, 800},  {"JitterAbove", 7, 1.2, 72000},
    {"NoFailureYet", 0, 1.0, 1000},
};

class DialWaitTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(DialWaitTest, DoublesFromOneSecondToAMinute) {
  EXPECT_EQ(DialWaitMs(GetParam().Failures, GetParam().Jitter), GetParam().WaitMs);
}

INSTANTIATE_TEST_SUITE_P(Failures, DialWaitTest, ::testing::ValuesIn(kWaitCases), CaseName());

constexpr int DialTag = 4;

class DialerTest : public ServerFixture {
protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Dialer.OnFailure = [this](const std::string& Target, const std::string& Words) {
      Failures.push_back(Target + ": " + Words);
    };
  }
  TDialer Dialer{Server, DialTag};
  std::vector<std::string> Failures;
};

// The connection made joins the server's clients with its tag and the peer
// as named; when the peer ends it, it is dialled again, and a stop ends it.
TEST_F(DialerTest, KeepsThePeerConnectedThroughTheServer) {
  TLoopbackListener Peer;
  ASSERT_TRUE(Peer.IsOpen());
  Dialer.SetTargets({{"127.0.0.1", Peer.Port()}});
  Dialer.Start();
  auto First = Peer.Accept(5000);
  ASSERT_TRUE(First);
  ASSERT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 1; }));
  TTcpConnection* Client = (*Server.Clients)[0];
  EXPECT_EQ(Client->ListenerTag(), DialTag);
  EXPECT_EQ(Client->Host(), "127.0.0.1");
  EXPECT_EQ(Client->Port(), Peer.Port());
  EXPECT_EQ(Dialer.Connected(), 1);
  EXPECT_NE(Dialer.Describe(Client).find("127.0.0.1:" + std::to_string(Peer.Port())), std::string::npos);

  // Bytes both ways, as for an accepted client.
  ASSERT_TRUE(First->Send("to the bridge"));
  ASSERT_TRUE(WaitUntil([&] { return AllReadBytes() == "to the bridge"; }));
  ASSERT_EQ(Server.SendBuffer(Client, "back", 4), 4);
  ASSERT_TRUE(First->ReadAtLeast(4));
  EXPECT_EQ(First->Received(), "back");

  First->Close();
  ASSERT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 0; }));
  auto Second = Peer.Accept(5000);
  ASSERT_TRUE(Second) << "not dialled again after the peer closed";
  ASSERT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 1; }));
  EXPECT_TRUE(Failures.empty());

  Dialer.Stop();
  EXPECT_EQ(Server.Clients->Count(), 0);
  // Ended as the program ends every connection: with a reset.
  EXPECT_EQ(Second->WaitForEnd(2000), TLoopbackPeer::TEnd::Reset);
  EXPECT_EQ(Dialer.Connected(), 0);
}

// A refused target is said once, in words, however often it is tried, and
// the wait between attempts grows.
TEST_F(DialerTest, ARefusedTargetIsSaidOnceAndTriedAgain) {
  const uint16_t Closed = UnusedLoopbackPort();
  Dialer.SetTargets({{"127.0.0.1", Closed}});
  Dialer.Start();
  ASSERT_TRUE(WaitUntil([&] { return Dialer.Attempts() >= 2; }, 5000));
  ASSERT_EQ(Failures.size(), 1u);
  EXPECT_NE(Failures[0].find("127.0.0.1:" + std::to_string(Closed)), std::string::npos) << Failures[0];
  EXPECT_NE(Failures[0].find("10061"), std::string::npos) << Failures[0];
  // Listening now: the next attempt (after at most 2.4 s) connects.
  TLoopbackListener Peer(Closed);
  ASSERT_TRUE(Peer.IsOpen());
  EXPECT_TRUE(Peer.Accept(6000));
  EXPECT_EQ(Failures.size(), 1u);
}

// A name that does not resolve is said in words; the lookup does not hold
// the event loop (a peer of another target is served meanwhile).
TEST_F(DialerTest, ANameThatDoesNotResolveIsSaidInWords) {
  TLoopbackListener Peer;
  Dialer.SetTargets({{"no-such-host.invalid", 5000}, {"127.0.0.1", Peer.Port()}});
  Dialer.Start();
  EXPECT_TRUE(Peer.Accept(5000));
  ASSERT_TRUE(WaitUntil([&] { return !Failures.empty(); }, 15000));
  EXPECT_NE(Failures[0].find("no-such-host.invalid:5000: the name does not resolve"), std::string::npos) << Failures[0];
}

// Targets taken while running: one that stays keeps its connection, one no
// longer named is ended, a new one is dialled.
TEST_F(DialerTest, ChangedTargetsTakeEffectAtOnce) {
  TLoopbackListener Kept, Dropped, Added;
  Dialer.SetTargets({{"127.0.0.1", Kept.Port()}, {"127.0.0.1", Dropped.Port()}});
  Dialer.Start();
  auto KeptPeer = Kept.Accept(5000);
  auto DroppedPeer = Dropped.Accept(5000);
  ASSERT_TRUE(KeptPeer && DroppedPeer);
  ASSERT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 2; }));
  Dialer.SetTargets({{"127.0.0.1", Kept.Port()}, {"127.0.0.1", Added.Port()}});
  EXPECT_EQ(DroppedPeer->WaitForEnd(2000), TLoopbackPeer::TEnd::Reset);
  EXPECT_TRUE(Added.Accept(5000));
  ASSERT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 2; }));
  EXPECT_EQ(Dialer.Connected(), 2);
  EXPECT_EQ(KeptPeer->WaitForEnd(100), TLoopbackPeer::TEnd::Open);
}

}  // namespace
