// How connections end, also under hostile or unlucky peers: every way frees
// the connection object and its descriptor, and nothing a peer does can keep
// a connection from being noticed when it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "platform/application.h"
#include "tests/net/server_fixture.h"
#include "tests/support/files.h"

using namespace quillan;

namespace {

enum class TEnding { PeerCloses, PeerResets, ServerStops };

struct EndCase {
  const char* Name;
  TEnding How;
  bool Paused;  // reading on the connection is paused when it ends
};

const EndCase kEndCases[] = {
    {"PeerCloses", TEnding::PeerCloses, false},     {"PeerResets", TEnding::PeerResets, false},
    {"ServerStops", TEnding::ServerStops, false},   {"PeerClosesWhilePaused", TEnding::PeerCloses, true},
    {"PeerResetsWhilePaused", TEnding::PeerResets, true},
};

class ConnectionEndTest : public ServerFixture, public ::testing::WithParamInterface<EndCase> {};

// Restores the descriptor limit of this process when it goes.
class TDescriptorLimit {
public:
  TDescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &Saved); }
  ~TDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &Saved); }
  // Leaves no descriptor number free: the next socket or accept fails with EMFILE.
  bool Exhaust() {
    rlimit Tight = Saved;
    Tight.rlim_cur = static_cast<rlim_t>(LowestFree());
    return ::setrlimit(RLIMIT_NOFILE, &Tight) == 0;
  }
  void Restore() { ::setrlimit(RLIMIT_NOFILE, &Saved); }

private:
  static int LowestFree() {
    int Fd = 0;
    while (::fcntl(Fd, F_GETFD) != -1) ++Fd;
    return Fd;
  }
  rlimit Saved{};
};

}  // namespace

TEST_P(ConnectionEndTest, FreesTheConnectionAndItsDescriptor) {
  const int Before = OpenDescriptorCount();
  auto Peer = Join();
  TTcpConnection* Client = (*Server.Clients)[0];
  if (GetParam().Paused) Server.PauseReading(Client, true);
  ASSERT_TRUE(Peer->Send("last words"));
  SpinFor(30);
  switch (GetParam().How) {
    case TEnding::PeerCloses:
      Peer->Close();
      // What the peer sent is read before its close is handled; a paused
      // connection keeps both until reading resumes.
      if (GetParam().Paused) {
        SpinFor(30);
        ASSERT_GE(Server.Clients->IndexOf(Client), 0);
        Server.PauseReading(Client, false);
      }
      ASSERT_TRUE(WaitUntil([&] { return Disconnected.size() == 1; }));
      EXPECT_EQ(AllReadBytes(), "last words");
      EXPECT_TRUE(Errors.empty());
      break;
    case TEnding::PeerResets:
      Peer->Reset();
      ASSERT_TRUE(WaitUntil([&] { return Errors.size() == 1; }));
      EXPECT_EQ(Errors[0].Code, 10054);
      EXPECT_TRUE(Disconnected.empty());
      break;
    case TEnding::ServerStops:
      Server.SetListen(false);
      EXPECT_EQ(Peer->WaitForEnd(), TLoopbackPeer::TEnd::Reset);
      Peer.reset();
      Server.SetListen(true);
      break;
  }
  EXPECT_EQ(Server.Clients->Count(), 0);
  Peer.reset();
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() == Before; })) << OpenDescriptorCount() << " vs " << Before;
}

INSTANTIATE_TEST_SUITE_P(Endings, ConnectionEndTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// An orderly close comes after everything its peer sent before it: the peer
// sends, then shuts its sending side. Unpaused, the bytes are read and the
// close follows. Paused, the close waits with the connection until reading
// resumes; then the bytes are read, at most MaxReadChunk at a time, and only
// then is the close handled. A peer that closes with nothing unread is seen at
// once, paused or not, so it does not hold its descriptor meanwhile.
namespace {

struct OrderlyEndCase {
  const char* Name;
  size_t Bytes;
  bool Paused;
};

constexpr size_t kSeveralReads = 3 * TTcpSocket::MaxReadChunk + 1000;

const OrderlyEndCase kOrderlyEndCases[] = {
    {"NothingWhilePaused", 0, true},
    {"CommandWhilePaused", 7, true},
    {"SeveralReadsWhilePaused", kSeveralReads, true},
    {"Command", 7, false},
    {"SeveralReads", kSeveralReads, false},
};

class OrderlyEndTest : public ServerFixture, public ::testing::WithParamInterface<OrderlyEndCase> {};

std::string Payload(size_t Size) {
  if (Size == 7) return "command";
  std::string Bytes(Size, '\0');
  for (size_t I = 0; I < Size; ++I) Bytes[I] = static_cast<char>(I * 13 + (I >> 10));
  return Bytes;
}

// Whether the peer's close has reached Handle (the event loop may not have
// seen it yet).
bool PeerClosedOn(int Handle) {
  pollfd Probe{Handle, POLLRDHUP, 0};
  return ::poll(&Probe, 1, 0) == 1 && (Probe.revents & POLLRDHUP);
}

}  // namespace

TEST_P(OrderlyEndTest, DeliversEveryByteBeforeTheDisconnect) {
  // Room in the kernel for the largest case while the connection is paused;
  // accepted connections take the listening socket's size.
  const int Room = 4 * 1024 * 1024;
  ASSERT_EQ(::setsockopt(Server.Socket(), SOL_SOCKET, SO_RCVBUF, &Room, sizeof Room), 0);
  std::string ReadAtDisconnect = "(none)";
  const auto Record = Server.OnClientDisconnected;
  Server.OnClientDisconnected = [&, Record](TTcpServer* Sender, TTcpConnection* Client) {
    ReadAtDisconnect = AllReadBytes();
    Record(Sender, Client);
  };
  auto Peer = Join();
  TTcpConnection* Client = (*Server.Clients)[0];
  const int Handle = Client->Socket();
  if (GetParam().Paused) Server.PauseReading(Client, true);
  const std::string Data = Payload(GetParam().Bytes);
  ASSERT_TRUE(Peer->Send(Data, 10000));
  Peer->ShutdownWrite();
  if (GetParam().Paused && !Data.empty()) {
    ASSERT_TRUE(WaitUntil([&] { return PeerClosedOn(Handle); }));
    SpinFor(50);  // the event loop's turn to handle the close
    ASSERT_TRUE(Disconnected.empty()) << "handled while reading was paused";
    EXPECT_TRUE(Reads.empty());
    Server.PauseReading(Client, false);
  }
  ASSERT_TRUE(WaitUntil([&] { return Disconnected.size() == 1; }, 10000));
  EXPECT_TRUE(ReadAtDisconnect == Data) << ReadAtDisconnect.size() << " of " << Data.size() << " bytes";
  for (const auto& Read : Reads) EXPECT_LE(Read.second.size(), static_cast<size_t>(TTcpSocket::MaxReadChunk));
  EXPECT_EQ(Server.Clients->Count(), 0);
  EXPECT_TRUE(Errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, OrderlyEndTest, ::testing::ValuesIn(kOrderlyEndCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A peer that closes in order while its bytes wait unread, and then resets,
// is handled at the reset, still paused: the reset takes the unread bytes and
// the connection with it.
TEST_F(ServerFixture, ResetAfterAnOrderlyCloseEndsAPausedConnectionAtOnce) {
  const int Before = OpenDescriptorCount();
  auto Peer = Join();
  TTcpConnection* Client = (*Server.Clients)[0];
  const int Handle = Client->Socket();
  Server.PauseReading(Client, true);
  ASSERT_TRUE(Peer->Send("unread"));
  Peer->ShutdownWrite();
  ASSERT_TRUE(WaitUntil([&] { return PeerClosedOn(Handle); }));
  SpinFor(30);
  ASSERT_TRUE(Disconnected.empty());
  Peer->Reset();
  ASSERT_TRUE(WaitUntil([&] { return Errors.size() == 1; }));
  EXPECT_EQ(Errors[0].Socket, Handle);
  EXPECT_TRUE(Disconnected.empty());
  EXPECT_TRUE(Reads.empty());
  EXPECT_EQ(Server.Clients->Count(), 0);
  Peer.reset();
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() == Before; })) << OpenDescriptorCount() << " vs " << Before;
}

// The program's disconnect handler can end in a failure report that throws;
// the departing connection must go all the same.
TEST_F(ServerFixture, DisconnectHandlerThatThrowsStillFreesTheConnection) {
  TApplication::Instance().OnException = [](const std::exception&) {};
  const int Before = OpenDescriptorCount();
  int Calls = 0;
  Server.OnClientDisconnected = [&](TTcpServer*, TTcpConnection*) {
    ++Calls;
    throw Exception("handler failed");
  };
  auto Peer = Join();
  Peer->Close();
  ASSERT_TRUE(WaitUntil([&] { return Calls == 1; }));
  Peer.reset();
  EXPECT_EQ(Server.Clients->Count(), 0);
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() == Before; })) << OpenDescriptorCount() << " vs " << Before;
  // Still serving.
  auto Next = Join();
  ASSERT_TRUE(Next->Send("on"));
  EXPECT_TRUE(WaitUntil([&] { return AllReadBytes() == "on"; }));
  TApplication::Instance().OnException = nullptr;
}

// Urgent (out-of-band) data is an ordinary byte to this program: it arrives
// in order and the connection's close is still seen.
TEST_F(ServerFixture, UrgentDataIsReadInlineAndTheCloseIsSeen) {
  const int Before = OpenDescriptorCount();
  for (int Round = 0; Round < 5; ++Round) {
    auto Peer = Join();
    ASSERT_EQ(::send(Peer->Handle(), "!", 1, MSG_OOB), 1);
    ASSERT_TRUE(Peer->Send("abc"));
    Peer->Close();
    ASSERT_TRUE(WaitUntil([&] { return Disconnected.size() == static_cast<size_t>(Round + 1); })) << Round;
    EXPECT_EQ(Server.Clients->Count(), 0);
  }
  std::string Expected;
  for (int Round = 0; Round < 5; ++Round) Expected += "!abc";
  EXPECT_EQ(AllReadBytes(), Expected);
  EXPECT_TRUE(Errors.empty());
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() == Before; }));
}

// One notification takes what was waiting, at most MaxReadChunk bytes, and
// returns to the event loop; the rest comes in later reads, in order.
TEST_F(ServerFixture, OneReadTakesAtMostTheBoundAndTheRestFollows) {
  auto Peer = Join();
  std::string Data(1024 * 1024, '\0');
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<char>(I * 7 + (I >> 9));
  ASSERT_TRUE(Peer->Send(Data, 10000));
  ASSERT_TRUE(WaitUntil([&] { return AllReadBytes().size() >= Data.size(); }, 10000));
  EXPECT_TRUE(AllReadBytes() == Data);
  for (const auto& Read : Reads) EXPECT_LE(Read.second.size(), static_cast<size_t>(TTcpSocket::MaxReadChunk));
  EXPECT_GT(Reads.size(), 1u);
}

// Out of descriptors, a failed accept is reported once, the listening socket
// is left alone for a while instead of spinning the loop, connected clients
// are still served, and waiting clients are taken once descriptors free up.
TEST_F(ServerFixture, AcceptWithoutDescriptorsBacksOffAndReportsOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens a pipe to check memory for its type checks;
  // with no descriptor left it reports sound objects as broken.
  GTEST_SKIP() << "needs free descriptors for the sanitizer's own checks";
#endif
  auto Served = Join();
  TLoopbackPeer Waiting1(Server.Port()), Waiting2(Server.Port());
  ASSERT_TRUE(Waiting1.IsOpen() && Waiting2.IsOpen());
  TDescriptorLimit Limit;
  ASSERT_TRUE(Limit.Exhaust());
  ASSERT_TRUE(WaitUntil([&] { return !Errors.empty(); }));
  // Several back-off periods: a server that retried at once would report each time.
  SpinFor(3 * TTcpServer::AcceptRetryMs);
  ASSERT_TRUE(Served->Send("still served"));
  EXPECT_TRUE(WaitUntil([&] { return AllReadBytes() == "still served"; }));
  Limit.Restore();
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Code, 10024);
  EXPECT_EQ(Errors[0].Text, "Too many open files");
  EXPECT_EQ(Errors[0].Socket, -1);
  EXPECT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 3; }));
  EXPECT_EQ(Errors.size(), 1u);
}

// Pausing and resuming many connections while peers come, close and reset
// leaves nothing behind once reading runs again everywhere.
TEST_F(ServerFixture, PauseChurnLeavesNoDescriptorBehind) {
  const int Before = OpenDescriptorCount();
  std::vector<std::unique_ptr<TLoopbackPeer>> Peers;
  auto PauseAll = [&](bool Paused) {
    for (int I = 0; I < Server.Clients->Count(); ++I) Server.PauseReading((*Server.Clients)[I], Paused);
  };
  for (int Round = 0; Round < 20; ++Round) {
    PauseAll(true);
    for (int I = 0; I < 5; ++I) {
      Peers.push_back(Join());
      Server.PauseReading((*Server.Clients)[Server.Clients->Count() - 1], true);
      ASSERT_TRUE(Peers.back()->Send("x"));
    }
    for (size_t I = 0; I < Peers.size(); I += 3) {
      if (!Peers[I]) continue;
      if (I % 2) Peers[I]->Reset();
      else Peers[I]->Close();
      Peers[I].reset();
    }
    SpinFor(20);
    PauseAll(false);
    SpinFor(20);
  }
  Peers.clear();
  ASSERT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() == Before; })) << OpenDescriptorCount() << " vs " << Before;
}

// A listening server has raised the descriptor limit to the hard limit, so
// that thousands of clients are not turned away by the usual soft limit.
TEST_F(ServerFixture, ListeningRaisesTheDescriptorLimitToTheHardLimit) {
  rlimit Limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &Limit), 0);
  EXPECT_EQ(Limit.rlim_cur, Limit.rlim_max);
}

namespace {

// What a peer sent and nobody has read yet is handed on at once, also while
// its reading is paused, before a Disconnect ends the connection; nothing
// more than what waited is read.
TEST_F(ServerFixture, ReadWaitingHandsOnWhatWaitsBeforeADisconnect) {
  auto Peer = Join();
  TTcpConnection* Client = (*Server.Clients)[0];
  Server.PauseReading(Client, true);
  // More than one read takes at once.
  const std::string Sent(100 * 1024, 'w');
  ASSERT_TRUE(Peer->Send(Sent, 5000));
  ASSERT_TRUE(WaitUntil([&] {
    int Waiting = 0;
    return ::ioctl(Client->Socket(), FIONREAD, &Waiting) == 0 && Waiting == int(Sent.size());
  }));
  EXPECT_TRUE(Server.ReadWaiting(Client));
  EXPECT_EQ(AllReadBytes(), Sent);
  Server.Disconnect(Client);
  EXPECT_EQ(Disconnected.size(), 1u);
  EXPECT_TRUE(Errors.empty());
}

}  // namespace
