// "Takeover" under the single-user rule: a new connection from the address
// of the served (first) connection takes its place at once. The old
// connection ends as an orderly close is handled, the newcomer is served,
// and everyone else sees a departure and an arrival. Anywhere else a
// newcomer waits its turn as before.

#include <ostream>
#include <string>
#include <vector>

#include "tests/bridge/bridge_fixture.h"
#include "tests/support/files.h"

namespace {

using TLines = std::vector<std::string>;

// The connection records of a text log, in order, without their stamps:
// "Client connected 127.0.0.5", ...
TLines ConnectionRecords(const std::string& Log) {
  TLines Records;
  for (size_t At = Log.find("\r\nClient "); At != std::string::npos; At = Log.find("\r\nClient ", At + 2)) {
    const size_t Colon = Log.find(':', At);
    if (Colon != std::string::npos) Records.push_back(Log.substr(At + 2, Colon - At - 2));
  }
  return Records;
}

struct TakeoverCase {
  const char* Name;
  int AccessMode;  // index in the "TDMA" list
  bool Takeover;
  TLines Before;   // addresses connected first, in order
  const char* Newcomer;
  bool TakesOver;
};

void PrintTo(const TakeoverCase& C, std::ostream* Out) { *Out << C.Name; }

const TakeoverCase kTakeoverCases[] = {
    {"Strictly1Alone", 1, true, {"127.0.0.5"}, "127.0.0.5", true},
    {"Strictly1iAlone", 2, true, {"127.0.0.5"}, "127.0.0.5", true},
    {"Strictly1WithOneWaiting", 1, true, {"127.0.0.5", "127.0.0.6"}, "127.0.0.5", true},
    {"Strictly1iWithTwoWaiting", 2, true, {"127.0.0.5", "127.0.0.6", "127.0.0.7"}, "127.0.0.5", true},
    {"Strictly1iWithoutTakeover", 2, false, {"127.0.0.5", "127.0.0.6"}, "127.0.0.5", false},
    {"Strictly1iFromAnotherAddress", 2, true, {"127.0.0.5"}, "127.0.0.6", false},
    {"Strictly1iFromAWaitingClientsAddress", 2, true, {"127.0.0.5", "127.0.0.6"}, "127.0.0.6", false},
    {"NoSingleUserRule", 0, true, {"127.0.0.5"}, "127.0.0.5", false},
};

class TakeoverFixture : public TBridgeFixture {
protected:
  // A client from Source, once the server has accepted it; unlike Connect it
  // does not count on the number of clients growing.
  TBridgeClient* Arrive(const std::string& Source) {
    const int64_t Accepted = Bridge.Totals().ConnectionsAccepted;
    Peers.push_back(std::make_unique<TBridgeClient>(Bridge.Server().Port(), Source));
    if (!Peers.back()->IsOpen() ||
        !WaitUntil([&] { return Bridge.Totals().ConnectionsAccepted == Accepted + 1; }, 3000))
      return nullptr;
    return Peers.back().get();
  }
  TTcpConnection* Connection(int Index) { return (*Bridge.Server().Clients)[Index]; }
  std::string Line(int Index, bool Served) {
    TTcpConnection* C = Connection(Index);
    return "[" + std::to_string(C->Socket()) + "] " + C->Host() + (Served ? ":" + std::to_string(Port) : " - banned");
  }
  // The lines as the server's connections stand: the first served, the
  // others refused under the single-user rule.
  TLines ExpectedLines(bool Strict) {
    TLines Lines;
    for (int I = 0; I < ClientCount(); ++I) Lines.push_back(Line(I, I == 0 || !Strict));
    return Lines;
  }
};

class TakeoverTest : public TakeoverFixture, public ::testing::WithParamInterface<TakeoverCase> {};

TEST_P(TakeoverTest, NewcomerFromTheServedAddress) {
  const TakeoverCase& C = GetParam();
  const bool Strict = C.AccessMode == 1 || C.AccessMode == 2;
  const bool Informed = C.AccessMode == 2;
  const std::string Denied = FramedMessage(DefaultAccessDeniedMsg);
  Change([&](TBridgeSettings& S) {
    S.Takeover = C.Takeover;
    S.LogFileName = Temp.File("session.log");
    S.LogConnections = true;
  });
  ASSERT_TRUE(StartPtySession(C.AccessMode));
  std::vector<TJoined> Before;
  for (const std::string& Source : C.Before) {
    Before.push_back(Join(Source));
    ASSERT_TRUE(Before.back().Peer) << Source;
  }
  // Those who wait were told so when they came.
  for (size_t I = 1; I < Before.size() && Informed; ++I)
    ASSERT_TRUE(WaitUntil([&] { return Before[I].Peer->Received() == Denied; })) << I;

  TBridgeClient* Newcomer = Arrive(C.Newcomer);
  ASSERT_TRUE(Newcomer);
  SpinFor(150);

  TBridgeClient* Old = Before[0].Peer;
  if (C.TakesOver) {
    EXPECT_NE(Old->WaitForEnd(2000), TLoopbackPeer::TEnd::Open);
    ASSERT_EQ(ClientCount(), int(C.Before.size()));
    // The newcomer's own connection is first: its port, not only its address.
    ASSERT_TRUE(StateOf(Connection(0)));
    EXPECT_EQ(StateOf(Connection(0))->Figures.PeerPort, Newcomer->LocalPort());
    EXPECT_EQ(Bridge.Shared().FirstClient, IdOf(Connection(0)));
    // The others keep their order behind it.
    for (size_t I = 1; I < Before.size(); ++I) EXPECT_EQ(IdOf(Connection(int(I))), Before[I].Id) << I;
  } else {
    EXPECT_FALSE(Old->PeerClosed());
    ASSERT_EQ(ClientCount(), int(C.Before.size() + 1));
    EXPECT_EQ(IdOf(Connection(0)), Before[0].Id);
  }
  EXPECT_EQ(ListLines(), ExpectedLines(Strict));
  EXPECT_EQ(Bridge.ListedClients().size(), size_t(ClientCount()));

  // The newcomer is told it waits only when it does; nobody else hears a word.
  EXPECT_EQ(Newcomer->Received(), Informed && !C.TakesOver ? Denied : "");
  for (size_t I = 1; I < Before.size(); ++I) EXPECT_EQ(Before[I].Peer->Received(), Informed ? Denied : "") << I;

  // Whoever is first now is served; a client that waits is not.
  if (Before.size() > 1) {
    ASSERT_TRUE(Before[1].Peer->Send("waiting"));
  }
  ASSERT_TRUE(Newcomer->Send("newcomer"));
  if (C.TakesOver || !Strict) {
    EXPECT_TRUE(WaitUntil([&] { return Pty->Received().find("newcomer") != std::string::npos; }));
  } else {
    ASSERT_TRUE(Old->Send("old"));
    EXPECT_TRUE(WaitUntil([&] { return Pty->Received().find("old") != std::string::npos; }));
  }
  SpinFor(100);
  if (Strict) {
    EXPECT_EQ(Pty->Received().find("waiting"), std::string::npos) << Pty->Received();
  }
  if (Strict && !C.TakesOver) {
    EXPECT_EQ(Pty->Received().find("newcomer"), std::string::npos) << Pty->Received();
  }

  PressStop();
  TLines Records;
  for (const std::string& Source : C.Before) Records.push_back("Client connected " + Source);
  if (C.TakesOver) Records.push_back("Client disconnected " + C.Before[0]);
  Records.push_back(std::string("Client connected ") + C.Newcomer);
  EXPECT_EQ(ConnectionRecords(ReadWholeFile(Temp.File("session.log"))), Records);
}

INSTANTIATE_TEST_SUITE_P(Newcomers, TakeoverTest, ::testing::ValuesIn(kTakeoverCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Once the newcomer has taken over, the list goes on following arrivals and
// departures as usual: a newcomer from elsewhere waits, and the served one
// leaving hands access to the next with "Strictly 1i"'s message.
TEST_F(TakeoverFixture, ListFollowsAsUsualAfterATakeover) {
  const std::string Denied = FramedMessage(DefaultAccessDeniedMsg);
  const std::string Allowed = FramedMessage(DefaultAccessAllowedMsg);
  Change([](TBridgeSettings& S) { S.Takeover = true; });
  ASSERT_TRUE(StartNullSession(2));
  ASSERT_TRUE(Arrive("127.0.0.5"));
  TBridgeClient* Other = Arrive("127.0.0.6");
  ASSERT_TRUE(Other);
  // Read, so that its close below is an orderly one (unread bytes would reset it).
  ASSERT_TRUE(WaitUntil([&] { return Other->Received() == Denied; }));
  TBridgeClient* Again = Arrive("127.0.0.5");
  ASSERT_TRUE(Again);
  ASSERT_EQ(ClientCount(), 2);
  EXPECT_EQ(ListLines(), ExpectedLines(true));

  TBridgeClient* Late = Arrive("127.0.0.7");
  ASSERT_TRUE(Late);
  ASSERT_TRUE(WaitUntil([&] { return Late->Received() == Denied; }));
  EXPECT_EQ(ListLines(), ExpectedLines(true));

  ASSERT_TRUE(Disconnect(Again));
  EXPECT_EQ(ListLines(), ExpectedLines(true));
  ASSERT_TRUE(Disconnect(Other));
  ASSERT_TRUE(WaitUntil([&] { return Late->Received() == Denied + Allowed; }));
  EXPECT_EQ(ListLines(), ExpectedLines(true));
  EXPECT_EQ(Bridge.RefusalOf(Connection(0)), TRefusal::None);
}

}  // namespace

namespace {

// The old connection ends as an orderly close does: what its peer sent before
// the newcomer came, still unread (its reading paused, as a full queue does),
// is read and queued first, and reaches the device.
TEST_F(TakeoverFixture, WhatTheOldConnectionSentBeforeIsQueuedFirst) {
  Change([](TBridgeSettings& S) { S.Takeover = true; });
  ASSERT_TRUE(StartPtySession(1));
  TBridgeClient* Old = Arrive("127.0.0.5");
  ASSERT_TRUE(Old);
  Bridge.Server().PauseReading(Connection(0), true);
  ASSERT_TRUE(Old->Send("last record of the old session\n"));
  TBridgeClient* Newcomer = Arrive("127.0.0.5");
  ASSERT_TRUE(Newcomer);
  EXPECT_NE(Old->WaitForEnd(2000), TLoopbackPeer::TEnd::Open);
  ASSERT_TRUE(Newcomer->Send("first record of the new one\n"));
  EXPECT_TRUE(WaitUntil(
      [&] { return Pty->Received() == "last record of the old session\nfirst record of the new one\n"; }, 3000))
      << Pty->Received();
  EXPECT_EQ(Bridge.Totals().ChunksRefusedStrictlyOne, 0);
}

}  // namespace
