// The client list's view of each connection: the tooltip's figures, the
// address and "Disconnect" of a row, with real loopback clients and a
// pseudo-terminal device.

#include <QRegularExpression>

#include "tests/bridge/bridge_fixture.h"
#include "tests/support/files.h"

namespace {

class ClientViewTest : public TBridgeFixture {
protected:
  static bool Has(const std::string& Text, const std::string& Part) { return Text.find(Part) != std::string::npos; }
  static bool Matches(const std::string& Text, const char* Pattern) {
    return QRegularExpression(Pattern).match(QString::fromStdString(Text)).hasMatch();
  }
  void DisconnectRow(int Row) {
    Dispatch([&] { Bridge.DisconnectClient(Row); });
  }
};

TEST_F(ClientViewTest, TooltipShowsEachClientsOwnFigures) {
  Bridge.Shared().BanList.push_back("127.0.0.3");
  Change([](TBridgeSettings& S) { S.MinDelay = "50"; });
  ASSERT_TRUE(StartPtySession(0));
  TBridgeClient* A = Connect("127.0.0.2");
  TBridgeClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(A && B);
  const std::vector<std::string> Before = ListLines();

  ASSERT_TRUE(A->Send("hello"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "hello"; }));
  // Two refused chunks: the second is sent once the first has been read.
  const TConnId IdB = IdOf((*Bridge.Server().Clients)[1]);
  auto ReadFromB = [&](int64_t Count) {
    return WaitUntil([&] { return StateOfId(IdB) && StateOfId(IdB)->Figures.BytesFrom == Count; });
  };
  ASSERT_TRUE(B->Send("xy"));
  ASSERT_TRUE(ReadFromB(2));
  ASSERT_TRUE(B->Send("z"));
  ASSERT_TRUE(ReadFromB(3));
  ASSERT_TRUE(Pty->Write("answer!"));
  ASSERT_TRUE(WaitUntil([&] { return A->Received() == "answer!"; }));

  const std::string TipA = Bridge.ClientTip(0);
  const std::string TipB = Bridge.ClientTip(1);
  EXPECT_TRUE(Has(TipA, "Address: 127.0.0.2:" + std::to_string(A->LocalPort()) + "\n")) << TipA;
  EXPECT_TRUE(Has(TipB, "Address: 127.0.0.3:" + std::to_string(B->LocalPort()) + "\n")) << TipB;
  EXPECT_TRUE(Matches(TipA, "\nConnected: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n")) << TipA;
  EXPECT_TRUE(Has(TipA, "Bytes from client: 5\nBytes to client: 7\n")) << TipA;
  EXPECT_TRUE(Has(TipA, "Chunks refused: 0 (ban list 0, \"Strictly 1\" 0)\n")) << TipA;
  EXPECT_TRUE(Has(TipA, "Chunks cut: 0 (overflow, 0 byte(s) lost)\n")) << TipA;
  EXPECT_TRUE(Matches(TipA, "\nHolds access for \\d+\\.\\d s$")) << TipA;
  // B is on the ban list: its bytes are counted but refused, and it gets nothing.
  EXPECT_TRUE(Has(TipB, "Bytes from client: 3\nBytes to client: 0\n")) << TipB;
  EXPECT_TRUE(Has(TipB, "Chunks refused: 2 (ban list 2, \"Strictly 1\" 0)\n")) << TipB;
  EXPECT_TRUE(Matches(TipB, "\nDoes not hold access$")) << TipB;
  EXPECT_TRUE(B->Received().empty());
  // The address of a row is the tooltip's.
  EXPECT_EQ(Bridge.ClientAddress(0), "127.0.0.2:" + std::to_string(A->LocalPort()));
  EXPECT_EQ(Bridge.ClientAddress(1), "127.0.0.3:" + std::to_string(B->LocalPort()));
  // The lines themselves are untouched.
  EXPECT_EQ(ListLines(), Before);
}

// The access messages of "Strictly 1i" count among the bytes sent to the
// client that gets them, and to no other.
TEST_F(ClientViewTest, AccessMessagesCountAsBytesSentToTheirClient) {
  ASSERT_TRUE(StartNullSession(StrictlyOneInformedIndex));
  TBridgeClient* A = Connect("127.0.0.2");
  TBridgeClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(A && B);
  const std::string Denied = FramedMessage(DefaultAccessDeniedMsg);
  const std::string Allowed = FramedMessage(DefaultAccessAllowedMsg);
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == Denied; }));
  const std::string TipA = Bridge.ClientTip(0);
  const std::string TipB = Bridge.ClientTip(1);
  EXPECT_TRUE(Has(TipA, "Bytes to client: 0\n")) << TipA;
  EXPECT_TRUE(Has(TipB, "Bytes to client: " + std::to_string(Denied.size()) + "\n")) << TipB;

  ASSERT_TRUE(Disconnect(A));
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == Denied + Allowed; }));
  const std::string TipAfter = Bridge.ClientTip(0);
  EXPECT_TRUE(Has(TipAfter, "Bytes to client: " + std::to_string(Denied.size() + Allowed.size()) + "\n"))
      << TipAfter;
}

TEST_F(ClientViewTest, DisconnectEndsThatConnectionWithItsRecord) {
  Change([&](TBridgeSettings& S) {
    S.LogFileName = Temp.File("activity.log");
    S.LogConnections = true;
  });
  ASSERT_TRUE(StartNullSession(0));
  TBridgeClient* A = Connect("127.0.0.2");
  TBridgeClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(A && B);
  const std::string KeptLine = ListLines()[0];

  DisconnectRow(1);
  EXPECT_EQ(ClientCount(), 1);
  EXPECT_EQ(ListLines(), std::vector<std::string>{KeptLine});
  EXPECT_NE(B->WaitForEnd(3000), TLoopbackPeer::TEnd::Open);
  EXPECT_TRUE(A->Send("still here"));
  EXPECT_FALSE(A->PeerClosed());
  PressStop();

  const std::string PortText = std::to_string(this->Port);
  const QString Log = QString::fromLatin1(ReadWholeFile(Temp.File("activity.log")));
  const QRegularExpression Records(QString::fromStdString(
      "\\A\\r\\nClient connected 127\\.0\\.0\\.2:" + PortText + " \\([^()\\r\\n]+\\)\\r\\n" +
      "\\r\\nClient connected 127\\.0\\.0\\.3:" + PortText + " \\([^()\\r\\n]+\\)\\r\\n" +
      "\\r\\nClient disconnected 127\\.0\\.0\\.3:" + PortText + " \\([^()\\r\\n]+\\)\\r\\n\\z"));
  EXPECT_TRUE(Records.match(Log).hasMatch()) << Log.toStdString();
}

TEST_F(ClientViewTest, AddressIsTheClientsAddressAndPort) {
  ASSERT_TRUE(StartNullSession(0));
  TBridgeClient* A = Connect("127.0.0.2");
  TBridgeClient* B = Connect("127.0.0.4");
  ASSERT_TRUE(A && B);
  EXPECT_EQ(Bridge.ClientAddress(1), "127.0.0.4:" + std::to_string(B->LocalPort()));
  EXPECT_EQ(Bridge.ClientAddress(0), "127.0.0.2:" + std::to_string(A->LocalPort()));
}

// A row's connection is found again after rows above it have gone, and
// its row then is the one the address and "Disconnect" act on.
TEST_F(ClientViewTest, ConnectionKeepsBeingFoundAsRowsAboveGo) {
  ASSERT_TRUE(StartNullSession(0));
  TBridgeClient* A = Connect("127.0.0.2");
  const TJoined B = Join("127.0.0.3");
  TBridgeClient* C = Connect("127.0.0.4");
  ASSERT_TRUE(A && B.Peer && C);
  ASSERT_EQ(Bridge.ClientIdAt(1), B.Id);
  EXPECT_EQ(Bridge.ClientRowOf(B.Id), 1);

  ASSERT_TRUE(Disconnect(A));
  EXPECT_EQ(Bridge.ClientRowOf(B.Id), 0);
  EXPECT_EQ(Bridge.ClientAddress(Bridge.ClientRowOf(B.Id)), "127.0.0.3:" + std::to_string(B.Peer->LocalPort()));
  DisconnectRow(Bridge.ClientRowOf(B.Id));
  EXPECT_NE(B.Peer->WaitForEnd(3000), TLoopbackPeer::TEnd::Open);
  EXPECT_EQ(Bridge.ClientRowOf(B.Id), -1);
  EXPECT_EQ(ClientCount(), 1);
  EXPECT_FALSE(C->PeerClosed());
  EXPECT_EQ(Bridge.ClientRowOf(TConnId{}), -1);
}

// A row whose connection was reset stays until the next event; meanwhile it
// shows nobody and "Disconnect" on it ends nothing. Rows outside the list
// show nobody either.
TEST_F(ClientViewTest, RowOfAResetConnectionFindsNobody) {
  ASSERT_TRUE(StartNullSession(0));
  TBridgeClient* A = Connect("127.0.0.2");
  TBridgeClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(A && B);
  B->Reset();
  ASSERT_TRUE(WaitUntil([&] { return ClientCount() == 1; }, 3000));
  ASSERT_EQ(ListLines().size(), 2u);
  EXPECT_EQ(Bridge.ClientTip(1), "");
  EXPECT_EQ(Bridge.ClientAddress(1), "");
  EXPECT_TRUE(Bridge.ClientIdAt(1).IsNobody());
  DisconnectRow(1);
  EXPECT_EQ(ClientCount(), 1);

  // The next connect takes the stale row out; the newcomer's row shows it.
  TBridgeClient* C = Connect("127.0.0.4");
  ASSERT_TRUE(C);
  ASSERT_EQ(ListLines().size(), 2u);
  EXPECT_EQ(Bridge.ClientAddress(1), "127.0.0.4:" + std::to_string(C->LocalPort()));
  EXPECT_TRUE(Has(Bridge.ClientTip(1), "Address: 127.0.0.4:" + std::to_string(C->LocalPort()) + "\n"));

  for (const int Row : {-1, 2, 100}) {
    EXPECT_EQ(Bridge.ClientTip(Row), "") << Row;
    EXPECT_EQ(Bridge.ClientAddress(Row), "") << Row;
    EXPECT_TRUE(Bridge.ClientIdAt(Row).IsNobody()) << Row;
    DisconnectRow(Row);
  }
  EXPECT_EQ(ClientCount(), 2);
  SpinFor(100);
  EXPECT_FALSE(A->PeerClosed());
  EXPECT_FALSE(C->PeerClosed());
}

}  // namespace
