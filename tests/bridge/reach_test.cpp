// The bridge with listeners (ListenPort=), dialled connections (Dial=) and a
// delimiter (Delimiter=): the client list's rows and tooltips, who
// "Strictly 1" serves, and the chunks a delimiter makes.

#include "net/dialer.h"
#include "tests/bridge/bridge_fixture.h"

using namespace quillan;

namespace {

class ReachTest : public TBridgeFixture {
protected:
  uint16_t ListenPort = FreeTcpPort();

  // A client of the listen-only port, joined when the server has it.
  TBridgeClient* Listen(const std::string& Source = "127.0.0.1") {
    const int Before = ClientCount();
    auto Client = std::make_unique<TBridgeClient>(ListenPort, Source);
    if (!Client->IsOpen() || !WaitUntil([&] { return ClientCount() == Before + 1; }, 3000)) return nullptr;
    Peers.push_back(std::move(Client));
    return Peers.back().get();
  }
  std::string Row(int Index) { return Index < int(ListLines().size()) ? ListLines()[size_t(Index)] : "<none>"; }
  static bool EndsWith(const std::string& Text, const std::string& End) {
    return Text.size() >= End.size() && Text.compare(Text.size() - End.size(), End.size(), End) == 0;
  }
};

// A listener that came first takes no part in "Strictly 1": the first
// client after it is served, the next waits; when the served one leaves,
// the one that waited is shown served, in its own row.
TEST_F(ReachTest, ListenersNeverCountForStrictlyOne) {
  Change([&](TBridgeSettings& S) { S.ListenPort = ListenPort; });
  ASSERT_TRUE(StartNullSession(1));
  ASSERT_TRUE(Listen());
  TBridgeClient* First = Connect();
  TBridgeClient* Second = Connect();
  ASSERT_TRUE(First && Second);
  ASSERT_EQ(ListLines().size(), 3u);
  EXPECT_TRUE(EndsWith(Row(0), "127.0.0.1:" + std::to_string(ListenPort) + " (listens)")) << Row(0);
  EXPECT_TRUE(EndsWith(Row(1), "127.0.0.1:" + std::to_string(Port))) << Row(1);
  EXPECT_TRUE(EndsWith(Row(2), "127.0.0.1 - banned")) << Row(2);
  EXPECT_EQ(Bridge.RefusalOf((*Bridge.Server().Clients)[0]), TRefusal::None);
  EXPECT_EQ(Bridge.RefusalOf((*Bridge.Server().Clients)[1]), TRefusal::None);
  EXPECT_EQ(Bridge.RefusalOf((*Bridge.Server().Clients)[2]), TRefusal::StrictlyOne);
  EXPECT_NE(Bridge.ClientTip(0).find("Listens only"), std::string::npos) << Bridge.ClientTip(0);

  ASSERT_TRUE(Disconnect(First));
  ASSERT_EQ(ListLines().size(), 2u);
  EXPECT_TRUE(EndsWith(Row(1), "127.0.0.1:" + std::to_string(Port))) << "the one that waited is served: " << Row(1);
  EXPECT_EQ(Bridge.RefusalOf((*Bridge.Server().Clients)[1]), TRefusal::None);
}

// A listener whose address the ban list refuses is shown banned and hears
// nothing; one that is not hears every chunk, in a timed mode too, where only
// the holder gets the device's bytes.
TEST_F(ReachTest, ListenersHearEveryChunkUnlessBanned) {
  Change([&](TBridgeSettings& S) { S.ListenPort = ListenPort; });
  TDevicePty& Device = UsePty();
  UseAccessMode(3);  // 0.1 sec.
  UseFreePort();
  ASSERT_TRUE(PressRun());
  Bridge.Shared().BanList = {"127.0.0.5"};
  Bridge.ListsChanged();
  TBridgeClient* Banned = Listen("127.0.0.5");
  TBridgeClient* Heard = Listen();
  TBridgeClient* Holder = Connect();
  ASSERT_TRUE(Banned && Heard && Holder);
  EXPECT_TRUE(EndsWith(Row(0), "127.0.0.5 - banned (listens)")) << Row(0);
  ASSERT_TRUE(Holder->Send("ask"));
  ASSERT_TRUE(WaitUntil([&] { return Device.Received() == "ask"; }, 3000));
  ASSERT_TRUE(Device.Write("answer"));
  ASSERT_TRUE(WaitUntil([&] { return Heard->Received() == "answer"; }, 3000));
  EXPECT_TRUE(WaitUntil([&] { return Holder->Received() == "answer"; }, 3000));
  EXPECT_EQ(Banned->Received(), "");

  // The listener's own bytes are dropped, counted.
  ASSERT_TRUE(Heard->Send("noise"));
  ASSERT_TRUE(WaitUntil([&] { return Bridge.Totals().ListenerBytesDropped == 5; }, 3000));
  EXPECT_EQ(Bridge.QueuedBytes(), 0u);
  EXPECT_EQ(Device.Received(), "ask");
}

// A dialled connection is shown with an arrow and its target, is never
// refused by the ban list, and its tooltip says it was dialled.
TEST_F(ReachTest, ADialledConnectionIsShownAndNeverBanned) {
  TLoopbackListener Target;
  Change([&](TBridgeSettings& S) { S.Dial = "127.0.0.1:" + std::to_string(Target.Port()); });
  ASSERT_TRUE(StartNullSession(0));
  Bridge.Shared().BanList = {"*"};
  Bridge.ListsChanged();
  auto Peer = Target.Accept(5000);
  ASSERT_TRUE(Peer);
  ASSERT_TRUE(WaitUntil([&] { return ClientCount() == 1; }, 3000));
  EXPECT_TRUE(EndsWith(Row(0), "\xE2\x86\x92 127.0.0.1:" + std::to_string(Target.Port()))) << Row(0);
  EXPECT_EQ(Bridge.RefusalOf((*Bridge.Server().Clients)[0]), TRefusal::None);
  EXPECT_NE(Bridge.ClientTip(0).find("Dialled by this bridge"), std::string::npos) << Bridge.ClientTip(0);
  EXPECT_EQ(Bridge.DialledCount(), 1);
  PressStop();
  EXPECT_EQ(ClientCount(), 0) << "Stop ends the dialled connections";
  EXPECT_NE(Peer->WaitForEnd(2000), TLoopbackPeer::TEnd::Open);
}

// Lines that come together in one read go out as one chunk each; the
// unfinished rest waits.
TEST_F(ReachTest, ADelimiterMakesOneChunkPerLine) {
  // Without a wait for unfinished lines: only delimiters end a chunk here.
  Change([&](TBridgeSettings& S) {
    S.Delimiter = "\\r\\n";
    S.DelimiterWaitMs = 0;
  });
  TDevicePty& Device = UsePty();
  UseFreePort();
  ASSERT_TRUE(PressRun());
  TBridgeClient* Client = Connect();
  ASSERT_TRUE(Client);
  ASSERT_TRUE(Device.Write("one\r\ntwo\r\nthr"));
  ASSERT_TRUE(WaitUntil([&] { return Client->Received() == "one\r\ntwo\r\n"; }, 3000));
  EXPECT_TRUE(WaitUntil([&] { return Bridge.Shared().RxBuffer == "thr"; }, 3000));
  EXPECT_EQ(Bridge.Totals().ChunksFromDevice, 2);
  ASSERT_TRUE(Device.Write("ee\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return Client->Received() == "one\r\ntwo\r\nthree\r\n"; }, 3000));
  EXPECT_EQ(Bridge.Totals().ChunksFromDevice, 3);
}

}  // namespace
