// TTcpServer against real loopback peers.
#include <gtest/gtest.h>

#include <set>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/application.h"
#include "tests/net/server_fixture.h"

using namespace quillan;

namespace {

// Records what reaches the application's failure hook while alive.
class TFailureHook {
public:
  // Replaces the application's OnException outright, so only one hook records at a time; each
  // message is the exception's what() text, in arrival order.
  TFailureHook() {
    TApplication::Instance().OnException = [this](const std::exception& E) { Messages.push_back(E.what()); };
  }
  // Clearing the hook matters because the lambda captures this; a later failure would otherwise
  // write into a destroyed Messages.
  ~TFailureHook() { TApplication::Instance().OnException = nullptr; }
  std::vector<std::string> Messages;
};

}  // namespace

TEST_F(ServerFixture, AcceptedConnectionsJoinClientsInOrderWithPeerAddressAndServerPort) {
  auto First = Join("127.0.0.5");
  EXPECT_TRUE(LastIsNewClient);
  auto Second = Join("127.0.0.5");
  EXPECT_TRUE(LastIsNewClient);
  auto Third = Join("127.0.0.9");
  ASSERT_EQ(Server.Clients->Count(), 3);
  ASSERT_EQ(Connected.size(), 3u);
  for (int I = 0; I < 3; ++I) EXPECT_EQ((*Server.Clients)[I], Connected[static_cast<size_t>(I)]);
  const TTcpConnection& A = *(*Server.Clients)[0];
  const TTcpConnection& B = *(*Server.Clients)[1];
  EXPECT_EQ(A.Host(), "127.0.0.5");
  EXPECT_EQ(B.Host(), "127.0.0.5");
  EXPECT_EQ((*Server.Clients)[2]->Host(), "127.0.0.9");
  // The server's own port, not the peer's.
  EXPECT_EQ(A.Port(), Server.Port());
  EXPECT_EQ(B.Port(), Server.Port());
  // The peer's local port is its ephemeral port, so it differs from the listening port that Port()
  // reports.
  EXPECT_NE(A.Port(), First->LocalPort());
  EXPECT_NE(A.Socket(), B.Socket());
  EXPECT_GT(A.Socket(), 0);
  // Serials rise with accept order: first < second < third.
  EXPECT_LT(A.Serial(), B.Serial());
  EXPECT_LT(B.Serial(), (*Server.Clients)[2]->Serial());
  EXPECT_TRUE(Errors.empty());
}

// Each round closes the peer and waits for an empty Clients before joining again, so the freed
// descriptor number is available for the next accept. Fewer than four distinct sockets with four
// distinct serials shows Serial does not follow the descriptor.
TEST_F(ServerFixture, SerialNumbersAreNeverReusedWhenDescriptorsAre) {
  std::set<uint64_t> Serials;
  std::set<int32_t> Sockets;
  for (int I = 0; I < 4; ++I) {
    auto Peer = Join();
    // Index 0 is the new connection because Clients is empty before each Join.
    Serials.insert((*Server.Clients)[0]->Serial());
    Sockets.insert((*Server.Clients)[0]->Socket());
    Peer->Close();
    ASSERT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 0; }));
  }
  EXPECT_EQ(Serials.size(), 4u);
  EXPECT_LT(Sockets.size(), 4u) << "descriptor numbers were expected to repeat";
}

// All three sends land in the kernel before the server reads, since the loop only runs inside
// WaitUntil or SpinFor.
TEST_F(ServerFixture, BytesSentBeforeTheNotificationArriveAsOneStream) {
  auto Peer = Join();
  // The server runs on this thread: nothing is read until the loop spins.
  ASSERT_TRUE(Peer->Send("ab"));
  // Three bytes with a NUL in the middle: the stream must not stop at the zero byte.
  ASSERT_TRUE(Peer->Send(std::string("c\0d", 3)));
  ASSERT_TRUE(Peer->Send("ef"));
  ASSERT_TRUE(WaitUntil([&] { return !Reads.empty(); }));
  // Extra spinning gives a second read event the chance to appear; exactly one entry means all
  // seven bytes came in one callback.
  SpinFor(100);
  ASSERT_EQ(Reads.size(), 1u);
  EXPECT_EQ(Reads[0].second, std::string("abc\0def", 7));
  EXPECT_EQ(Reads[0].first, (*Server.Clients)[0]->Serial());

  // A later send, after the first read, gets a callback of its own.
  ASSERT_TRUE(Peer->Send("later"));
  ASSERT_TRUE(WaitUntil([&] { return Reads.size() == 2; }));
  EXPECT_EQ(Reads[1].second, "later");
}

// 3 MiB plus 17 bytes, so the total is not a round multiple of any buffer size.
TEST_F(ServerFixture, LargeUploadArrivesCompleteAndInOrder) {
  auto Peer = Join();
  std::string Data(3 * 1024 * 1024 + 17, '\0');
  // Position-dependent bytes make reordering or loss visible: I=1 gives 131>>3 = 16, I=2 gives
  // 262>>3 = 32.
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<char>((I * 131) >> 3);
  ASSERT_TRUE(Peer->Send(Data, 10000));
  ASSERT_TRUE(WaitUntil([&] { return AllReadBytes().size() >= Data.size(); }, 10000));
  // Compared with == rather than EXPECT_EQ, so a mismatch does not print both multi-megabyte
  // strings.
  EXPECT_TRUE(AllReadBytes() == Data);
  EXPECT_TRUE(Errors.empty());
}

// An orderly close must raise exactly one OnClientDisconnected, after the final bytes are read,
// and no error.
TEST_F(ServerFixture, OrderlyCloseGivesDisconnectAfterTheLastBytesAndNoError) {
  auto Peer = Join("127.0.0.7");
  // Built before the close, while the connection is still listed, in the same Host:Socket form the
  // fixture records.
  const std::string Expected = "127.0.0.7:" + std::to_string((*Server.Clients)[0]->Socket());
  ASSERT_TRUE(Peer->Send("bye"));
  Peer->Close();
  ASSERT_TRUE(WaitUntil([&] { return !Disconnected.empty(); }));
  SpinFor(50);
  EXPECT_EQ(Disconnected, std::vector<std::string>{Expected});
  // False means the connection had already left Clients when OnClientDisconnected ran.
  EXPECT_FALSE(DepartedStillListed);
  EXPECT_EQ(Server.Clients->Count(), 0);
  EXPECT_EQ(AllReadBytes(), "bye");
  EXPECT_TRUE(Errors.empty());
}

// A reset peer raises only OnError, with 10054 and its text, and no disconnect event.
TEST_F(ServerFixture, PeerResetGivesErrorReportOnly) {
  auto Peer = Join();
  const int32_t Socket = (*Server.Clients)[0]->Socket();
  Peer->Reset();
  ASSERT_TRUE(WaitUntil([&] { return !Errors.empty(); }));
  SpinFor(50);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Socket, Socket);
  EXPECT_EQ(Errors[0].Code, 10054);
  EXPECT_EQ(Errors[0].Text, "Connection reset by peer");
  // Zero clients at report time: the connection is dropped before the handler runs.
  EXPECT_EQ(Errors[0].ClientsAtReport, 0);
  EXPECT_TRUE(Disconnected.empty());
}

// SetListen(false) works synchronously: on return Clients is empty and the socket is -1.
TEST_F(ServerFixture, StoppingDropsEveryConnectionWithResetAndNoEvents) {
  std::vector<std::unique_ptr<TLoopbackPeer>> Peers;
  for (int I = 0; I < 3; ++I) Peers.push_back(Join());
  Server.SetListen(false);
  EXPECT_EQ(Server.Clients->Count(), 0);
  EXPECT_EQ(Server.Socket(), -1);
  // Every peer sees a reset rather than an orderly end, and neither disconnect nor error events
  // fire.
  for (auto& Peer : Peers) EXPECT_EQ(Peer->WaitForEnd(), TLoopbackPeer::TEnd::Reset);
  SpinFor(50);
  EXPECT_TRUE(Disconnected.empty());
  EXPECT_TRUE(Errors.empty());
  // With nothing listening, a new connection to the old port fails.
  TLoopbackPeer Late(Server.Port());
  EXPECT_FALSE(Late.IsOpen());
}

// OnAccept sees Host before the connection is listed. Setting Accept to false resets the peer and
// raises no connect event.
TEST_F(ServerFixture, RefusedConnectionIsResetAndNeverListed) {
  std::string SeenHost;
  Server.OnAccept = [&](TTcpServer*, TTcpConnection* Client, bool& Accept) {
    SeenHost = Client->Host();
    Accept = Client->Host() != "127.0.0.3";
  };
  auto Kept = Join("127.0.0.2");
  TLoopbackPeer Refused(Server.Port(), "127.0.0.3");
  // The connect succeeds because the kernel completes it before the server's OnAccept decides.
  ASSERT_TRUE(Refused.IsOpen());
  EXPECT_EQ(Refused.WaitForEnd(), TLoopbackPeer::TEnd::Reset);
  EXPECT_EQ(SeenHost, "127.0.0.3");
  EXPECT_EQ(Server.Clients->Count(), 1);
  EXPECT_EQ(Connected.size(), 1u);
  EXPECT_TRUE(Errors.empty());
}

// The bind failure is reported to OnError while SetListen(true) is still running, so Assigning is
// true inside the handler.
TEST_F(ServerFixture, PortHeldByAnotherListenerFailsInsideTheAssignment) {
  TLoopbackListener Holder;
  ASSERT_TRUE(Holder.IsOpen());
  TTcpServer Other;
  Other.SetPort(Holder.Port());
  std::vector<std::pair<int32_t, std::string>> Reported;
  bool Assigning = false;
  Other.OnError = [&](TTcpSocket*, int32_t, int32_t Code, const std::string& Text) {
    EXPECT_TRUE(Assigning);
    // Inside the handler the server already reports not listening.
    EXPECT_FALSE(Other.Listen());
    Reported.push_back({Code, Text});
  };
  Assigning = true;
  Other.SetListen(true);
  Assigning = false;
  ASSERT_EQ(Reported.size(), 1u);
  EXPECT_EQ(Reported[0].first, 10048);
  EXPECT_EQ(Reported[0].second, "Address already in use");
  EXPECT_FALSE(Other.Listen());
  EXPECT_EQ(Other.Socket(), -1);

  // Without a handler the text leaves the assignment as an exception.
  Other.OnError = nullptr;
  // Without OnError the same text leaves SetListen as an Exception, and the server stays stopped.
  try {
    Other.SetListen(true);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "Address already in use");
  }
  EXPECT_FALSE(Other.Listen());
}

// Setting the same port while listening is a no-op. A different port throws and leaves port,
// listening state and clients unchanged.
TEST_F(ServerFixture, PortChangeWhileListening) {
  const uint16_t OldPort = Server.Port();
  auto Peer = Join();
  Server.SetPort(OldPort);  // same value: nothing happens
  const uint16_t NewPort = UnusedLoopbackPort();
  try {
    Server.SetPort(NewPort);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "Cannot change Port while active");
  }
  EXPECT_EQ(Server.Port(), OldPort);
  EXPECT_TRUE(Server.Listen());
  EXPECT_EQ(Server.Clients->Count(), 1);
  auto Second = Join();
  EXPECT_EQ(Server.Clients->Count(), 2);
  // Nothing was ever bound to NewPort, so this connect fails.
  TLoopbackPeer OnNewPort(NewPort);
  EXPECT_FALSE(OnNewPort.IsOpen());
  EXPECT_TRUE(Disconnected.empty());
  EXPECT_TRUE(Errors.empty());
}

struct TErrorNotificationCase {
  int32_t Code;
  const char* Text;
};

// Names each instance by its code instead of the struct's raw bytes in test output.
void PrintTo(const TErrorNotificationCase& Case, std::ostream* Out) { *Out << Case.Code; }

class ErrorNotificationTest : public ServerFixture, public ::testing::WithParamInterface<TErrorNotificationCase> {};

// A notification that carries an error code is only reported: the bytes that
// wait are neither read nor announced, and the connection goes first.
TEST_P(ErrorNotificationTest, ReportsOnlyAfterDroppingTheConnection) {
  auto Peer = Join();
  const int32_t Socket = (*Server.Clients)[0]->Socket();
  ASSERT_TRUE(Peer->Send("pending"));
  // The notification entry is called directly on this thread with an error code. The report is
  // made before the call returns, so Errors is checked without waiting.
  Server.SocketNotification(Socket, TSocketEvent::Read, GetParam().Code);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Socket, Socket);
  EXPECT_EQ(Errors[0].Code, GetParam().Code);
  EXPECT_EQ(Errors[0].Text, GetParam().Text);
  EXPECT_EQ(Errors[0].ClientsAtReport, 0);
  // The loop gets time to act, yet "pending" is never read, because the errored notification
  // dropped the connection.
  SpinFor(100);
  EXPECT_TRUE(Reads.empty());
  EXPECT_TRUE(Disconnected.empty());
  // The peer sees the drop as a reset.
  EXPECT_EQ(Peer->WaitForEnd(), TLoopbackPeer::TEnd::Reset);
}

// 12345 has no text of its own and gets the fallback text.
INSTANTIATE_TEST_SUITE_P(Codes, ErrorNotificationTest,
                         ::testing::Values(TErrorNotificationCase{10053, "Software caused connection abort"},
                                           TErrorNotificationCase{10054, "Connection reset by peer"},
                                           TErrorNotificationCase{12345, "Not a WinSock error ?"}));

TEST_F(ServerFixture, NotificationsForHandlesOfNobodyAreIgnored) {
  auto Peer = Join();
  // A live socket with bytes waiting that is none of the server's connections.
  TLoopbackListener Side;
  TLoopbackPeer Stranger(Side.Port());
  auto StrangerEnd = Side.Accept();
  ASSERT_TRUE(StrangerEnd && StrangerEnd->Send("not yours"));
  // Waits until all nine bytes are queued on the stranger's socket, so a read by the server would
  // be seen.
  ASSERT_TRUE(WaitUntil([&] { int N = 0; return ioctl(Stranger.Handle(), FIONREAD, &N) == 0 && N == 9; }));
  // Read and close notifications for a handle no connection owns must change nothing.
  Server.SocketNotification(Stranger.Handle(), TSocketEvent::Read, 0);
  Server.SocketNotification(Stranger.Handle(), TSocketEvent::Close, 0);
  EXPECT_TRUE(Reads.empty());
  EXPECT_TRUE(Errors.empty());
  EXPECT_TRUE(Disconnected.empty());
  EXPECT_EQ(Server.Clients->Count(), 1);
  // The nine bytes are still there, so the server consumed none of them.
  EXPECT_TRUE(Stranger.ReadAtLeast(9));
  EXPECT_EQ(Stranger.Received(), "not yours");
}

// SilentAbort thrown from OnError reaches neither the application hook nor stops the server: later
// peers are still accepted and read.
TEST_F(ServerFixture, SilentAbortFromOnErrorEndsTheNotificationQuietly) {
  TFailureHook Hook;
  Server.OnError = [this](TTcpSocket*, int32_t Socket, int32_t Code, const std::string& Text) {
    Errors.push_back({Socket, Code, Text, Server.Clients->Count()});
    throw SilentAbort();
  };
  auto Peer = Join();
  Peer->Reset();
  ASSERT_TRUE(WaitUntil([&] { return !Errors.empty(); }));
  SpinFor(50);
  EXPECT_TRUE(Hook.Messages.empty());
  auto Next = Join();
  ASSERT_TRUE(Next->Send("still serving"));
  ASSERT_TRUE(WaitUntil([&] { return !Reads.empty(); }));
}

// Without OnError the reset reaches the application hook as an exception with the error text. The
// connection is removed and the server keeps listening.
TEST_F(ServerFixture, OtherFailuresReachTheApplicationHook) {
  TFailureHook Hook;
  Server.OnError = nullptr;
  auto Peer = Join();
  Peer->Reset();
  ASSERT_TRUE(WaitUntil([&] { return !Hook.Messages.empty(); }));
  EXPECT_EQ(Hook.Messages, std::vector<std::string>{"Connection reset by peer"});
  EXPECT_EQ(Server.Clients->Count(), 0);
  EXPECT_TRUE(Server.Listen());
}

// A stop and restart inside OnError resets the bystander, and the server afterwards accepts new
// peers as its only clients.
TEST_F(ServerFixture, OnErrorMayRestartTheServer) {
  Server.OnError = [this](TTcpSocket*, int32_t Socket, int32_t Code, const std::string& Text) {
    Errors.push_back({Socket, Code, Text, Server.Clients->Count()});
    Server.SetListen(false);
    Server.SetListen(true);
  };
  auto Peer = Join();
  auto Bystander = Join();
  Peer->Reset();
  ASSERT_TRUE(WaitUntil([&] { return !Errors.empty(); }));
  EXPECT_EQ(Bystander->WaitForEnd(), TLoopbackPeer::TEnd::Reset);
  EXPECT_TRUE(Server.Listen());
  auto Next = Join();
  EXPECT_EQ(Server.Clients->Count(), 1);
}

// A handler that throws out of OnAccept leaves the object owned by the server,
// unlisted and ignored; the server keeps serving and frees it when destroyed.
TEST_F(ServerFixture, ConnectionLeftByAThrowingAcceptHandlerIsIgnoredUntilTheServerGoes) {
  TFailureHook Hook;
  Server.OnAccept = [](TTcpServer*, TTcpConnection*, bool&) { throw std::runtime_error("refuse by throwing"); };
  TLoopbackPeer Orphan(Server.Port());
  ASSERT_TRUE(WaitUntil([&] { return !Hook.Messages.empty(); }));
  // Bytes from the orphaned peer are never read; the server reads only "served".
  ASSERT_TRUE(Orphan.Send("ignored"));
  Server.OnAccept = nullptr;
  auto Served = Join();
  ASSERT_TRUE(Served->Send("served"));
  ASSERT_TRUE(WaitUntil([&] { return !Reads.empty(); }));
  SpinFor(50);
  EXPECT_EQ(AllReadBytes(), "served");
  EXPECT_EQ(Server.Clients->Count(), 1);
  // Stopping resets only listed connections. The orphan is not in Clients, so it still reads as
  // open after 200.
  Server.SetListen(false);
  EXPECT_EQ(Served->WaitForEnd(), TLoopbackPeer::TEnd::Reset);
  EXPECT_EQ(Orphan.WaitForEnd(200), TLoopbackPeer::TEnd::Open);
}

// Destroying a listening server resets each peer without firing OnClientDisconnected or OnError.
TEST(ServerLifetime, DestroyingAListeningServerResetsItsPeersWithoutEvents) {
  int Events = 0;
  auto Server = std::make_unique<TTcpServer>();
  Server->SetPort(UnusedLoopbackPort());
  Server->OnClientDisconnected = [&](TTcpServer*, TTcpConnection*) { ++Events; };
  Server->OnError = [&](TTcpSocket*, int32_t, int32_t, const std::string&) { ++Events; };
  Server->SetListen(true);
  TLoopbackPeer A(Server->Port()), B(Server->Port());
  ASSERT_TRUE(WaitUntil([&] { return Server->Clients->Count() == 2; }));
  // Events outlives the server, so the captured counter stays valid during destruction.
  Server.reset();
  EXPECT_EQ(A.WaitForEnd(), TLoopbackPeer::TEnd::Reset);
  EXPECT_EQ(B.WaitForEnd(), TLoopbackPeer::TEnd::Reset);
  EXPECT_EQ(Events, 0);
}

// A low-water mark keeps a few bytes in the kernel; lowering it announces
// them at once, and an orderly close behind bytes under the mark is not
// missed: they are read first, then the close follows.
TEST_F(ServerFixture, ReadLowWaterGathersBytesUntilLoweredOrClosed) {
  auto Peer = Join();
  TTcpConnection* Client = (*Server.Clients)[0];
  // With a mark of 1000, the 10 bytes sent stay unannounced through 200 of spinning.
  ASSERT_TRUE(Server.SetReadLowWater(Client, 1000));
  ASSERT_TRUE(Peer->Send("0123456789"));
  SpinFor(200);
  EXPECT_TRUE(Reads.empty());

  // Lowering the mark to 1 announces the 10 waiting bytes without new data arriving.
  ASSERT_TRUE(Server.SetReadLowWater(Client, 1));
  ASSERT_TRUE(WaitUntil([&] { return AllReadBytes() == "0123456789"; }));

  const std::string Block(600, 'x');
  // Back at 1000: two 600-byte blocks make 1200, which crosses the mark, so the total read reaches
  // 10 + 1200.
  ASSERT_TRUE(Server.SetReadLowWater(Client, 1000));
  ASSERT_TRUE(Peer->Send(Block));
  ASSERT_TRUE(Peer->Send(Block));
  ASSERT_TRUE(WaitUntil([&] { return AllReadBytes().size() == 10 + 1200; }));

  // "tail" is 4 bytes, under the mark; the close behind it must not hide them, and they are read
  // before the disconnect.
  ASSERT_TRUE(Peer->Send("tail"));
  Peer->Close();
  ASSERT_TRUE(WaitUntil([&] { return Disconnected.size() == 1; }));
  EXPECT_EQ(AllReadBytes(), "0123456789" + Block + Block + "tail");
  EXPECT_TRUE(Errors.empty());
}
