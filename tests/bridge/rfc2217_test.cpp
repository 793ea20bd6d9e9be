// The bridge with its RFC 2217 port: data escaped both ways beside a raw
// client, the line requests under each policy (the line, the window's
// settings, the settings kept for the file), the purge of one client's
// chunks, the notice of the modem lines, the tooltip and the access messages.

#include <gtest/gtest.h>

#include <termios.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "bridge/comportcontrol.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/support/files.h"
#include "tests/support/stderrcapture.h"
#include "tests/support/names.h"
#include "tests/support/stderrcapture.h"

using namespace quillan;

namespace {

std::string Bytes(std::initializer_list<int> Values) {
  std::string Result;
  for (int Value : Values) Result += char(Value);
  return Result;
}

constexpr int IAC = 255, WILL = 251, DO = 253, SB = 250, SE = 240, COM = 44;

std::string Sub(int Code, const std::string& Value = {}) {
  return Bytes({IAC, SB, COM, Code}) + Value + Bytes({IAC, SE});
}

// "TDMA" list indexes and the window's list positions used here.
constexpr int ModeNone = 0;
constexpr int ModeStrictly1i = 2;
constexpr int ModeFiveSeconds = 8;
constexpr int Baud57600 = 11;
constexpr int Baud115200 = 12;

class Rfc2217Test : public TBridgeFixture {
protected:
  // A pty session with the RFC 2217 port on a free port and Policy in force.
  bool StartSession(const std::string& Policy, int AccessMode = ModeNone) {
    Change([&](TBridgeSettings& S) {
      S.Baudrate = Baud115200;
      S.Rfc2217Port = FreeTcpPort();
      S.RemoteLineSettings = Policy;
    });
    return StartPtySession(AccessMode);
  }

  // A client of the RFC 2217 port that agreed to the option; its first
  // answers (the negotiation and the modem-state notice) are taken out.
  TBridgeClient* ConnectTelnet() {
    const int Before = ClientCount();
    auto Client = std::make_unique<TBridgeClient>(Bridge.Settings().Rfc2217Port);
    if (!Client->IsOpen() || !WaitUntil([&] { return ClientCount() == Before + 1; }, 3000)) return nullptr;
    Client->Send(Bytes({IAC, WILL, COM}));
    const std::string Notice = Bytes({IAC, SB, COM, 107});
    if (!WaitUntil([&] { return Client->Received().find(Notice) != std::string::npos; }, 3000)) return nullptr;
    Agreement = Client->Received();
    Client->ClearReceived();
    Peers.push_back(std::move(Client));
    return Peers.back().get();
  }

  // Sends a request and waits for the answer with the code Answer.
  std::string Ask(TBridgeClient* Client, const std::string& Request, int Answer) {
    Client->ClearReceived();
    Client->Send(Request);
    const std::string Head = Bytes({IAC, SB, COM, Answer});
    if (!WaitUntil([&] { return Client->Received().find(Head) != std::string::npos; }, 3000)) return "<none>";
    const std::string& Got = Client->Received();
    const size_t At = Got.find(Head);
    WaitUntil([&] { return Client->Received().find(Bytes({IAC, SE}), At) != std::string::npos; }, 3000);
    return Client->Received().substr(At);
  }

  std::string Agreement;
};

TEST_F(Rfc2217Test, DataIsEscapedOnTheTelnetPortOnly) {
  ASSERT_TRUE(StartSession("echo"));
  TBridgeClient* Raw = Connect();
  TBridgeClient* Telnet = ConnectTelnet();
  ASSERT_TRUE(Raw && Telnet);
  ASSERT_TRUE(Telnet->Send("a\xFF\xFF" "b"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "a\xFF" "b"; }, 3000)) << Pty->Received();
  ASSERT_TRUE(Pty->Write("x\xFFy"));
  ASSERT_TRUE(WaitUntil([&] { return Raw->Received() == "x\xFFy"; }, 3000));
  ASSERT_TRUE(WaitUntil([&] { return Telnet->Received() == "x\xFF\xFFy"; }, 3000)) << Telnet->Received();
}

TEST_F(Rfc2217Test, AgreementBringsTheReadyLineOfADeviceWithoutModemLines) {
  ASSERT_TRUE(StartSession("echo"));
  ASSERT_TRUE(ConnectTelnet());
  EXPECT_NE(Agreement.find(Bytes({IAC, DO, COM})), std::string::npos);
  EXPECT_NE(Agreement.find(Sub(107, Bytes({0xB0}))), std::string::npos);
}

struct PolicyCase {
  const char* Name;
  const char* Policy;
  bool Applied;
};

const PolicyCase kPolicyCases[] = {
    {"Echo", "echo", false},
    {"Default", "", false},
    {"Apply", "apply", true},
    {"HolderAlone", "holder", true},
};

class Rfc2217PolicyTest : public Rfc2217Test, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(Rfc2217PolicyTest, BaudRateRequest) {
  const PolicyCase& Case = GetParam();
  ASSERT_TRUE(StartSession(Case.Policy));
  TBridgeClient* Telnet = ConnectTelnet();
  ASSERT_TRUE(Telnet);
  int Changed = 0;
  QObject::connect(&Bridge, &TBridge::LineSettingsChanged, [&Changed] { ++Changed; });
  StderrCapture Capture;
  EXPECT_EQ(Ask(Telnet, Sub(1, Bytes({0, 0, 0xE1, 0})), 101), Sub(101, Bytes({0, 0, 0xE1, 0})));
  EXPECT_EQ(Bridge.Settings().Baudrate, Case.Applied ? Baud57600 : Baud115200);
  EXPECT_EQ(Pty->SlaveSettings().Rate, Case.Applied ? 57600 : 115200);
  EXPECT_EQ(Changed, Case.Applied ? 1 : 0);
  // The settings file keeps the owner's choice.
  EXPECT_EQ(Bridge.SettingsToSave().Baudrate, Baud115200);
  // A query tells the rate in force.
  EXPECT_EQ(Ask(Telnet, Sub(1, Bytes({0, 0, 0, 0})), 101),
            Sub(101, Case.Applied ? Bytes({0, 0, 0xE1, 0}) : Bytes({0, 1, 0xC2, 0})));
  // A change kept from the line is said once per client and kind: in the
  // client's tooltip and on standard error, also when asked again.
  EXPECT_EQ(Ask(Telnet, Sub(1, Bytes({0, 0, 0x96, 0})), 101), Sub(101, Bytes({0, 0, 0x96, 0})));
  const std::string Err = Capture.Text();
  const std::string Withheld = "asked for 57600 baud; not applied: RemoteLineSettings=echo";
  const std::string Tip = Bridge.ClientTip(0);
  EXPECT_EQ(Tip.find("Line: " + Withheld) != std::string::npos, !Case.Applied) << Tip;
  EXPECT_EQ(Tip.find("38400"), std::string::npos) << Tip;
  const size_t First = Err.find(Withheld);
  EXPECT_EQ(First != std::string::npos, !Case.Applied) << Err;
  if (First != std::string::npos) {
    EXPECT_EQ(Err.find("not applied", First + Withheld.size()), std::string::npos) << Err;
  }
  EXPECT_EQ(Err.find("RFC 2217 client 127.0.0.1:") != std::string::npos, !Case.Applied) << Err;
}

INSTANTIATE_TEST_SUITE_P(Policies, Rfc2217PolicyTest, ::testing::ValuesIn(kPolicyCases), CaseName());

TEST_F(Rfc2217Test, HolderEchoesWhileAnotherClientHoldsAccess) {
  ASSERT_TRUE(StartSession("holder"));
  TBridgeClient* Raw = Connect();
  ASSERT_TRUE(Raw && Raw->Send("r"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "r"; }, 3000));
  TBridgeClient* Telnet = ConnectTelnet();
  ASSERT_TRUE(Telnet);
  EXPECT_EQ(Ask(Telnet, Sub(1, Bytes({0, 0, 0xE1, 0})), 101), Sub(101, Bytes({0, 0, 0xE1, 0})));
  EXPECT_EQ(Bridge.Settings().Baudrate, Baud115200);
  ASSERT_TRUE(Telnet->Send("t"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "rt"; }, 3000));
  EXPECT_EQ(Ask(Telnet, Sub(1, Bytes({0, 0, 0xE1, 0})), 101), Sub(101, Bytes({0, 0, 0xE1, 0})));
  EXPECT_EQ(Bridge.Settings().Baudrate, Baud57600);
}

TEST_F(Rfc2217Test, ApplyAnswersARefusedSettingWithTheOneInForce) {
  ASSERT_TRUE(StartSession("apply"));
  TBridgeClient* Telnet = ConnectTelnet();
  ASSERT_TRUE(Telnet);
  // 1.5 stop bits need 5 data bits: the line cannot take them with 8.
  EXPECT_EQ(Ask(Telnet, Sub(4, Bytes({3})), 104), Sub(104, Bytes({1})));
  EXPECT_EQ(Bridge.Settings().Stopbits, 0);
  EXPECT_EQ(Pty->SlaveSettings().Cflag & CSTOPB, 0u);
}

TEST_F(Rfc2217Test, PurgeDropsOnlyTheAskingClientsChunks) {
  ASSERT_TRUE(StartSession("echo", ModeFiveSeconds));
  TBridgeClient* Raw = Connect();
  TBridgeClient* Telnet = ConnectTelnet();
  ASSERT_TRUE(Raw && Telnet);
  ASSERT_TRUE(Raw->Send("A1"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "A1"; }, 3000));
  ASSERT_TRUE(Telnet->Send("B1"));
  ASSERT_TRUE(WaitUntil([&] { return Bridge.Transmitter().Queue().Chunks.size() == 1; }, 3000));
  ASSERT_TRUE(Raw->Send("A2"));
  ASSERT_TRUE(WaitUntil([&] { return Bridge.Transmitter().Queue().Chunks.size() == 2; }, 3000));
  EXPECT_EQ(Ask(Telnet, Sub(12, Bytes({2})), 112), Sub(112, Bytes({2})));
  // The holder's chunk, now at the head, goes at once.
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "A1A2"; }, 3000)) << Pty->Received();
  EXPECT_TRUE(Bridge.Transmitter().Queue().Empty());
  EXPECT_EQ(Bridge.Transmitter().Queue().Bytes, 0u);
}

TEST_F(Rfc2217Test, TooltipTellsThePort) {
  ASSERT_TRUE(StartSession("echo"));
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(ConnectTelnet());
  EXPECT_EQ(Bridge.ClientTip(0).find("RFC 2217"), std::string::npos);
  EXPECT_NE(Bridge.ClientTip(1).find("RFC 2217"), std::string::npos) << Bridge.ClientTip(1);
}

// A client that waits hears its access message, escaped, and nothing of
// Telnet's until it is served.
TEST_F(Rfc2217Test, AccessMessagesGoEscaped) {
  Change([](TBridgeSettings& S) { S.AccessDeniedMsg = "wait \xFF"; });
  ASSERT_TRUE(StartSession("echo", ModeStrictly1i));
  ASSERT_TRUE(Connect());
  const int Before = ClientCount();
  auto Telnet = std::make_unique<TBridgeClient>(Bridge.Settings().Rfc2217Port);
  ASSERT_TRUE(Telnet->IsOpen() && WaitUntil([&] { return ClientCount() == Before + 1; }, 3000));
  const std::string Escaped = "\r\nwait \xFF\xFF\r\n";
  EXPECT_TRUE(WaitUntil([&] { return Telnet->Received() == Escaped; }, 3000)) << Telnet->Received();
  Peers.push_back(std::move(Telnet));
}

// --- Refused clients ----------------------------------------------------------

constexpr int ModeStrictly1 = 1;

struct RefusedCase {
  const char* Name;
  const char* Policy;
  bool Banned;  // by the ban list; otherwise second under "Strictly 1"
};

void PrintTo(const RefusedCase& Case, std::ostream* Out) { *Out << Case.Name; }

class RefusedTelnetTest : public Rfc2217Test, public ::testing::WithParamInterface<RefusedCase> {};

// A refused client's Telnet commands are read and dropped like its data: no
// answer, no change of the line, nothing of the agreement.
TEST_P(RefusedTelnetTest, RefusedClientChangesNothingAndHearsNothing) {
  const RefusedCase& Case = GetParam();
  if (Case.Banned) WriteWholeFile(Temp.File("quillan.ban"), "127.0.0.5\n");
  Bridge.LoadLists();
  ASSERT_TRUE(StartSession(Case.Policy, Case.Banned ? ModeNone : ModeStrictly1));
  TBridgeClient* First = nullptr;
  if (!Case.Banned) {
    First = Connect();
    ASSERT_TRUE(First);
  }
  const int Before = ClientCount();
  Peers.push_back(std::make_unique<TBridgeClient>(Bridge.Settings().Rfc2217Port, "127.0.0.5"));
  TBridgeClient* Refused = Peers.back().get();
  ASSERT_TRUE(Refused->IsOpen() && WaitUntil([&] { return ClientCount() == Before + 1; }, 3000));
  const int64_t RefusedBefore = Bridge.Totals().ChunksRefusedBanList + Bridge.Totals().ChunksRefusedStrictlyOne;
  // Agreement, 9600 baud, even parity, BREAK on; then a data byte, whose
  // refusal shows that everything before it has been read.
  ASSERT_TRUE(Refused->Send(Bytes({IAC, WILL, COM, IAC, DO, COM}) + Sub(1, Bytes({0, 0, 0x25, 0x80})) +
                            Sub(3, Bytes({3})) + Sub(5, Bytes({5})) + "x"));
  ASSERT_TRUE(WaitUntil(
      [&] { return Bridge.Totals().ChunksRefusedBanList + Bridge.Totals().ChunksRefusedStrictlyOne == RefusedBefore + 1; },
      3000));
  // Answers would have gone out ahead of the data's refusal.
  EXPECT_EQ(Refused->Received(), "");
  EXPECT_EQ(Bridge.Settings().Baudrate, Baud115200);
  EXPECT_EQ(Pty->SlaveSettings().Rate, 115200);
  EXPECT_EQ(Bridge.Settings().Parity, TBridgeSettings().Parity);
  EXPECT_FALSE(Bridge.Shared().LineBreak);
  EXPECT_EQ(Pty->Received(), "");

  if (Case.Banned) return;
  // Served once the first client has gone: it hears the opening and its
  // requests are answered from then on.
  ASSERT_TRUE(Disconnect(First));
  ASSERT_TRUE(Refused->Send(Bytes({IAC, WILL, COM})));
  const std::string Notice = Bytes({IAC, SB, COM, 107});
  ASSERT_TRUE(WaitUntil([&] { return Refused->Received().find(Notice) != std::string::npos; }, 3000))
      << Refused->Received();
  EXPECT_EQ(Refused->Received().rfind(Bytes({IAC, WILL, 0, IAC, DO, 0}), 0), 0u) << Refused->Received();
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedTelnetTest,
                         ::testing::Values(RefusedCase{"BannedApply", "apply", true},
                                           RefusedCase{"BannedHolder", "holder", true},
                                           RefusedCase{"SecondUnderStrictly1Apply", "apply", false}),
                         CaseName());

// Under "holder" the only client served may change the line, whoever else is
// connected and refused; a refused client alone is never the only client.
TEST_F(Rfc2217Test, HolderLetsTheOnlyServedClientBesideABannedOne) {
  WriteWholeFile(Temp.File("quillan.ban"), "127.0.0.5\n");
  Bridge.LoadLists();
  ASSERT_TRUE(StartSession("holder"));
  ASSERT_TRUE(Connect("127.0.0.5"));
  TBridgeClient* Telnet = ConnectTelnet();
  ASSERT_TRUE(Telnet);
  EXPECT_EQ(Ask(Telnet, Sub(1, Bytes({0, 0, 0xE1, 0})), 101), Sub(101, Bytes({0, 0, 0xE1, 0})));
  EXPECT_EQ(Bridge.Settings().Baudrate, Baud57600);
}

// --- BREAK, DTR and RTS of a client that leaves ---------------------------------

struct LeftLevelCase {
  const char* Name;
  int Set;          // the SET-CONTROL value the leaving client sends
  int Query;        // the query of the same group
  int LevelAfter;   // what the query answers once it has gone
  std::optional<bool> DtrSetting;  // DTR= in the settings
};

void PrintTo(const LeftLevelCase& Case, std::ostream* Out) { *Out << Case.Name; }

class LeftLevelTest : public Rfc2217Test, public ::testing::WithParamInterface<LeftLevelCase> {};

TEST_P(LeftLevelTest, LevelGoesBackWhenItsClientLeaves) {
  const LeftLevelCase& Case = GetParam();
  Change([&](TBridgeSettings& S) { S.Dtr = Case.DtrSetting; });
  ASSERT_TRUE(StartSession("apply"));
  TBridgeClient* Leaving = ConnectTelnet();
  ASSERT_TRUE(Leaving);
  EXPECT_EQ(Ask(Leaving, Sub(5, Bytes({Case.Set})), 105), Sub(105, Bytes({Case.Set})));
  Leaving->Close();
  ASSERT_TRUE(WaitUntil([&] { return ClientCount() == 0; }, 3000));
  TBridgeClient* Next = ConnectTelnet();
  ASSERT_TRUE(Next);
  EXPECT_EQ(Ask(Next, Sub(5, Bytes({Case.Query})), 105), Sub(105, Bytes({Case.LevelAfter})));
}

INSTANTIATE_TEST_SUITE_P(Levels, LeftLevelTest,
                         ::testing::Values(LeftLevelCase{"BreakEnds", 5, 4, 6, std::nullopt},
                                           LeftLevelCase{"DtrRaisedAgain", 9, 7, 8, std::nullopt},
                                           LeftLevelCase{"RtsRaisedAgain", 12, 10, 11, std::nullopt},
                                           LeftLevelCase{"DtrOffAgainAsTheSettingsSay", 8, 7, 9, false}),
                         CaseName());

// A level that another client set since is that client's: it stays when the
// first one leaves, and goes back when its own client does.
TEST_F(Rfc2217Test, BreakOfAClientStillThereStays) {
  ASSERT_TRUE(StartSession("apply"));
  TBridgeClient* A = ConnectTelnet();
  TBridgeClient* B = ConnectTelnet();
  ASSERT_TRUE(A && B);
  EXPECT_EQ(Ask(A, Sub(5, Bytes({5})), 105), Sub(105, Bytes({5})));
  EXPECT_EQ(Ask(B, Sub(5, Bytes({5})), 105), Sub(105, Bytes({5})));
  ASSERT_TRUE(Disconnect(A));
  EXPECT_EQ(Ask(B, Sub(5, Bytes({4})), 105), Sub(105, Bytes({5})));
  ASSERT_TRUE(Disconnect(B));
  EXPECT_FALSE(Bridge.Shared().LineBreak);
}

}  // namespace

namespace {

// A connection reset before it was accepted has no ends to ask the socket
// for; the journal still names the client's own port, known from the accept.
TEST_F(Rfc2217Test, ConnectionResetAtOnceIsJournalledWithItsPort) {
  ASSERT_TRUE(StartSession("echo"));
  SetJournalLines(true);
  StderrCapture Journal;
  const int64_t Accepted = Bridge.Totals().ConnectionsAccepted;
  TBridgeClient Client(Bridge.Settings().Rfc2217Port);
  ASSERT_TRUE(Client.IsOpen());
  const std::string Own = "127.0.0.1:" + std::to_string(Client.LocalPort());
  Client.Reset();
  const bool Seen = WaitUntil([&] { return Bridge.Totals().ConnectionsAccepted == Accepted + 1; }, 3000);
  WaitUntil([&] { return ClientCount() == 0; }, 3000);
  const std::string Lines = Journal.Text();
  SetJournalLines(false);
  ASSERT_TRUE(Seen);
  EXPECT_NE(Lines.find("Client connected " + Own + "\n"), std::string::npos) << Lines;
  EXPECT_EQ(Lines.find(":0\n"), std::string::npos) << Lines;
  EXPECT_EQ(Lines.find(":0,"), std::string::npos) << Lines;
}

}  // namespace

namespace {

// A client that changes the line without pause writes a bounded number of
// journal lines; how many were left out is said, at the latest as it leaves.
TEST_F(Rfc2217Test, LineChangesOfOneClientAreBoundInTheJournal) {
  ASSERT_TRUE(StartSession("apply"));
  TBridgeClient* Telnet = ConnectTelnet();
  ASSERT_TRUE(Telnet);
  SetJournalLines(true);
  StderrCapture Journal;
  for (int I = 0; I < 30; ++I) {
    const std::string Rate = I % 2 == 0 ? Bytes({0, 0, 0xE1, 0}) : Bytes({0, 1, 0xC2, 0});
    if (Ask(Telnet, Sub(1, Rate), 101) != Sub(101, Rate)) break;
  }
  const bool Gone = Disconnect(Telnet);
  const std::string Lines = Journal.Text();
  SetJournalLines(false);
  ASSERT_TRUE(Gone);
  size_t Written = 0;
  for (size_t At = Lines.find(" set baud rate "); At != std::string::npos; At = Lines.find(" set baud rate ", At + 1))
    ++Written;
  EXPECT_EQ(Written, 10u) << Lines;
  EXPECT_NE(Lines.find(": 20 more line change(s) not written here (at most 10 in 10 s)\n"), std::string::npos)
      << Lines;
}

}  // namespace
