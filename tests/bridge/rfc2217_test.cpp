// The bridge with its RFC 2217 port: data escaped both ways beside a raw
// client, the line requests under each policy (the line, the window's
// settings, the settings kept for the file), the purge of one client's
// chunks, the notice of the modem lines, the tooltip and the access messages.

#include <gtest/gtest.h>

#include <termios.h>

#include <memory>
#include <string>

#include "bridge/comportcontrol.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/support/names.h"
#include "tests/support/stderrcapture.h"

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
  if (First != std::string::npos) EXPECT_EQ(Err.find("not applied", First + 1), std::string::npos) << Err;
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
  ASSERT_TRUE(WaitUntil([&] { return Bridge.Shared().TxQueue.Chunks.size() == 1; }, 3000));
  ASSERT_TRUE(Raw->Send("A2"));
  ASSERT_TRUE(WaitUntil([&] { return Bridge.Shared().TxQueue.Chunks.size() == 2; }, 3000));
  EXPECT_EQ(Ask(Telnet, Sub(12, Bytes({2})), 112), Sub(112, Bytes({2})));
  // The holder's chunk, now at the head, goes at once.
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "A1A2"; }, 3000)) << Pty->Received();
  EXPECT_TRUE(Bridge.Shared().TxQueue.Empty());
  EXPECT_EQ(Bridge.Shared().TxQueue.Bytes, 0u);
}

TEST_F(Rfc2217Test, TooltipTellsThePort) {
  ASSERT_TRUE(StartSession("echo"));
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(ConnectTelnet());
  EXPECT_EQ(Bridge.ClientTip(0).find("RFC 2217"), std::string::npos);
  EXPECT_NE(Bridge.ClientTip(1).find("RFC 2217"), std::string::npos) << Bridge.ClientTip(1);
}

TEST_F(Rfc2217Test, AccessMessagesGoEscaped) {
  Change([](TBridgeSettings& S) { S.AccessDeniedMsg = "wait \xFF"; });
  ASSERT_TRUE(StartSession("echo", ModeStrictly1i));
  ASSERT_TRUE(Connect());
  TBridgeClient* Telnet = ConnectTelnet();
  ASSERT_TRUE(Telnet);
  const std::string Escaped = "\r\nwait \xFF\xFF\r\n";
  EXPECT_NE(Agreement.find(Escaped), std::string::npos);
}

}  // namespace
