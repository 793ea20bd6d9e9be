// SendBuffer: the fast path, the bytes a slow reader cannot take yet, the
// bound past which a connection that does not read is dropped, and failures
// met during a walk over the connections.
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <vector>

#include "platform/application.h"
#include "tests/net/server_fixture.h"

using namespace quillan;

namespace {

std::string Pattern(size_t Start, size_t Length) {
  std::string Bytes(Length, '\0');
  for (size_t I = 0; I < Length; ++I) Bytes[I] = static_cast<char>(((Start + I) * 7919) >> 5);
  return Bytes;
}

constexpr int32_t Chunk = 64 * 1024;

}  // namespace

class SendFixture : public ServerFixture {
protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Peer = std::make_unique<TLoopbackPeer>();
    Peer->ReceiveBufferSize = 16 * 1024;
    ASSERT_TRUE(Peer->Connect(Server.Port()));
    ASSERT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 1; }));
    Client = (*Server.Clients)[0];
  }

  // Sends the next chunk of the pattern.
  int32_t SendChunk() {
    const std::string Bytes = Pattern(Sent, Chunk);
    const int32_t Result = Server.SendBuffer(Client, Bytes.data(), Chunk);
    if (Result == Chunk) Sent += Chunk;
    return Result;
  }

  std::unique_ptr<TLoopbackPeer> Peer;
  TTcpConnection* Client = nullptr;
  size_t Sent = 0;
};

TEST_F(SendFixture, NothingToSendOrNoHandleReturnsZeroWithoutReport) {
  EXPECT_EQ(Server.SendBuffer(Client, "abc", 0), 0);
  TTcpConnection Unconnected;
  ASSERT_EQ(Unconnected.Socket(), -1);
  EXPECT_EQ(Server.SendBuffer(&Unconnected, "abc", 3), 0);
  EXPECT_EQ(Server.SendBuffer(Client, std::string("a\0c", 3).data(), 3), 3);
  ASSERT_TRUE(Peer->ReadAtLeast(3));
  EXPECT_EQ(Peer->Received(), std::string("a\0c", 3));
  EXPECT_TRUE(Errors.empty());
}

// What the kernel does not take is kept and follows, in order, once the reader
// catches up; nothing sent later overtakes it.
TEST_F(SendFixture, SlowReaderGetsEveryByteInOrder) {
  int Guard = 0;
  while (Client->UnsentBytes() == 0 && ++Guard < 1000) ASSERT_EQ(SendChunk(), Chunk);
  ASSERT_GT(Client->UnsentBytes(), 0u) << "the kernel never refused a byte";
  for (int I = 0; I < 6; ++I) ASSERT_EQ(SendChunk(), Chunk);
  EXPECT_LE(Client->UnsentBytes(), TTcpSocket::MaxSendBacklog);
  ASSERT_TRUE(Peer->ReadAtLeast(Sent, 10000)) << Peer->Received().size() << " of " << Sent;
  EXPECT_TRUE(Peer->Received() == Pattern(0, Sent));
  EXPECT_EQ(Client->UnsentBytes(), 0u);
  // The fast path again once everything has gone.
  const std::string Tail = "tail";
  EXPECT_EQ(Server.SendBuffer(Client, Tail.data(), 4), 4);
  ASSERT_TRUE(Peer->ReadAtLeast(Sent + 4));
  EXPECT_EQ(Peer->Received().substr(Sent), Tail);
  EXPECT_TRUE(Errors.empty());
  EXPECT_EQ(Server.Clients->Count(), 1);
}

TEST_F(SendFixture, ReaderThatNeverCatchesUpIsDroppedPastTheBound) {
  const int32_t Socket = Client->Socket();
  size_t UnsentBeforeFailure = 0;
  int32_t Result = 0;
  for (int I = 0; I < 10000; ++I) {
    UnsentBeforeFailure = Client->UnsentBytes();
    Result = SendChunk();
    if (Result != Chunk) break;
  }
  ASSERT_EQ(Result, -1);
  EXPECT_LE(UnsentBeforeFailure, TTcpSocket::MaxSendBacklog);
  EXPECT_GT(UnsentBeforeFailure + Chunk, TTcpSocket::MaxSendBacklog);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Socket, Socket);
  EXPECT_EQ(Errors[0].Code, 10035);
  EXPECT_EQ(Errors[0].Text, "Operation would block");
  EXPECT_EQ(Errors[0].ClientsAtReport, 0);
  EXPECT_EQ(Server.Clients->Count(), 0);
  // The peer reads an unbroken prefix of the stream, then the reset.
  EXPECT_EQ(Peer->WaitForEnd(5000), TLoopbackPeer::TEnd::Reset);
  EXPECT_LT(Peer->Received().size(), Sent);
  EXPECT_TRUE(Peer->Received() == Pattern(0, Peer->Received().size()));
  EXPECT_TRUE(Disconnected.empty());
}

TEST_F(SendFixture, SendToAPeerThatResetFailsAndDropsTheConnection) {
  const int32_t Socket = Client->Socket();
  Peer->Reset();
  // The reset may be noticed by the read side or by this send; either way the
  // connection goes once, with one report, and no disconnect event.
  int32_t Result = 0;
  WaitUntil([&] {
    if (Server.Clients->Count() == 1) Result = Server.SendBuffer(Client, "x", 1);
    return Server.Clients->Count() == 0;
  });
  EXPECT_EQ(Server.Clients->Count(), 0);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Socket, Socket);
  EXPECT_EQ(Errors[0].Code, 10054);
  EXPECT_TRUE(Result == 1 || Result == -1);
  EXPECT_TRUE(Disconnected.empty());
}

// Failures met while the server's user walks its connections are held until
// the outermost walk ends: the list keeps every entry meanwhile, a failed
// connection takes nothing more, and then each is removed and reported once,
// in order, even when a report's handler throws.
TEST_F(ServerFixture, FailuresDuringAWalkAreReportedWhenItEnds) {
  std::vector<std::unique_ptr<TLoopbackPeer>> Peers;
  for (int I = 0; I < 5; ++I) Peers.push_back(Join());
  ASSERT_EQ(Server.Clients->Count(), 5);
  const std::vector<int> FailingAt = {1, 3};
  std::vector<int32_t> FailingHandles;
  for (int At : FailingAt) {
    FailingHandles.push_back((*Server.Clients)[At]->Socket());
    Peers[size_t(At)]->Reset();
    // The reset has reached the server's socket; the event loop does not run
    // until the walk is over, so only the sends below can find it.
    pollfd Watch{FailingHandles.back(), POLLIN, 0};
    ASSERT_EQ(::poll(&Watch, 1, 2000), 1);
  }
  const TSocketErrorEvent Record = Server.OnError;
  Server.OnError = [&](TTcpSocket* Sender, int32_t Socket, int32_t Code, const std::string& Text) {
    Record(Sender, Socket, Code, Text);
    throw SilentAbort();
  };

  std::vector<int32_t> Results;
  {
    const TTcpServer::TWalk Walk(Server);
    {
      const TTcpServer::TWalk Inner(Server);
      for (int I = 0; I < Server.Clients->Count(); ++I)
        Results.push_back(Server.SendBuffer((*Server.Clients)[I], "abc", 3));
    }
    EXPECT_EQ(Server.Clients->Count(), 5);
    EXPECT_TRUE(Errors.empty());
    EXPECT_EQ(Server.SendBuffer((*Server.Clients)[FailingAt[0]], "x", 1), -1);
    EXPECT_TRUE(Errors.empty());
  }
  EXPECT_EQ(Results, (std::vector<int32_t>{3, -1, 3, -1, 3}));
  ASSERT_EQ(Errors.size(), 2u);
  for (size_t I = 0; I < 2; ++I) {
    EXPECT_EQ(Errors[I].Socket, FailingHandles[I]);
    EXPECT_EQ(Errors[I].Code, 10054);
  }
  EXPECT_EQ(Errors[0].ClientsAtReport, 4);
  EXPECT_EQ(Errors[1].ClientsAtReport, 3);
  EXPECT_EQ(Server.Clients->Count(), 3);
  EXPECT_TRUE(Disconnected.empty());
  for (int At : {0, 2, 4}) EXPECT_TRUE(Peers[size_t(At)]->ReadAtLeast(3)) << At;
  Server.OnError = Record;
}
