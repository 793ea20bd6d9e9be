// Keepalive of accepted connections: the figures each connection is given,
// and a peer that vanishes without a word ending its connection through the
// error report.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/net/server_fixture.h"
#include "tests/support/vanishinglink.h"

namespace {

int IntOption(int Handle, int Level, int Option) {
  int Value = -1;
  socklen_t Length = sizeof Value;
  if (::getsockopt(Handle, Level, Option, &Value, &Length) != 0) return -1;
  return Value;
}

constexpr int NotLookedAt = -2;

struct KeepAliveCase {
  const char* Name;
  int Seconds;  // NotLookedAt: the server's default
  int KeepAlive, Idle, Interval, Probes, UserTimeoutMs;
};

const KeepAliveCase kKeepAliveCases[] = {
    {"Default", NotLookedAt, 1, 60, 5, 3, 75000},
    {"TwoSeconds", 2, 1, 2, 1, 3, 5000},
    {"TenSeconds", 10, 1, 10, 2, 3, 16000},
    {"TwoHours", 7200, 1, 7200, 5, 3, 7215000},
    {"BeyondTheKernelsLargest", 100000, 1, 32767, 5, 3, 32782000},
    // Off: no probes, and sent bytes wait as long as the kernel lets them.
    {"Off", 0, 0, NotLookedAt, NotLookedAt, NotLookedAt, 0},
    {"Negative", -5, 0, NotLookedAt, NotLookedAt, NotLookedAt, 0},
};

void PrintTo(const KeepAliveCase& C, std::ostream* Out) { *Out << C.Name; }

class KeepAliveOptionsTest : public ServerFixture, public ::testing::WithParamInterface<KeepAliveCase> {};

TEST_P(KeepAliveOptionsTest, AcceptedConnectionCarriesTheFigures) {
  const KeepAliveCase& C = GetParam();
  if (C.Seconds != NotLookedAt) Server.KeepAliveSeconds = C.Seconds;
  auto Peer = Join();
  const int Handle = (*Server.Clients)[0]->Socket();
  EXPECT_EQ(IntOption(Handle, SOL_SOCKET, SO_KEEPALIVE) != 0, C.KeepAlive != 0);
  EXPECT_EQ(IntOption(Handle, IPPROTO_TCP, TCP_USER_TIMEOUT), C.UserTimeoutMs);
  if (C.KeepAlive) {
    EXPECT_EQ(IntOption(Handle, IPPROTO_TCP, TCP_KEEPIDLE), C.Idle);
    EXPECT_EQ(IntOption(Handle, IPPROTO_TCP, TCP_KEEPINTVL), C.Interval);
    EXPECT_EQ(IntOption(Handle, IPPROTO_TCP, TCP_KEEPCNT), C.Probes);
  }
  // The peer's own socket is left alone.
  EXPECT_EQ(IntOption(Peer->Handle(), SOL_SOCKET, SO_KEEPALIVE), 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, KeepAliveOptionsTest, ::testing::ValuesIn(kKeepAliveCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(ServerFixture, KeepAliveChangeReachesOnlyLaterConnections) {
  auto Before = Join();
  Server.KeepAliveSeconds = 0;
  auto After = Join();
  EXPECT_EQ(IntOption((*Server.Clients)[0]->Socket(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption((*Server.Clients)[1]->Socket(), SOL_SOCKET, SO_KEEPALIVE), 0);
}

// ---- a peer that vanishes ------------------------------------------------------

struct VanishCase {
  const char* Name;
  // The server sends to the peer after it vanished: the bytes stay
  // unacknowledged, and the user timeout rather than the probes ends it.
  bool ServerSends;
};

void PrintTo(const VanishCase& C, std::ostream* Out) { *Out << C.Name; }

class VanishedPeerTest : public ::testing::TestWithParam<VanishCase> {};

TEST_P(VanishedPeerTest, ConnectionEndsWithTimeOutWithinIdleAndProbes) {
  TVanishingLink Link;
  if (!Link.Ready()) {
    GTEST_SKIP() << "no test network: " << Link.Reason();
  }

  constexpr uint16_t Port = 2323;
  TTcpServer Server;
  std::vector<TErrorReport> Errors;
  int Disconnects = 0;
  Server.OnError = [&](TTcpSocket*, int32_t Socket, int32_t Code, const std::string& Text) {
    Errors.push_back({Socket, Code, Text, Server.Clients->Count()});
  };
  Server.OnClientDisconnected = [&](TTcpServer*, TTcpConnection*) { ++Disconnects; };
  Server.KeepAliveSeconds = 2;  // 2 s idle, then 3 probes 1 s apart: 5 s
  Server.SetHost(TVanishingLink::ServerAddress);
  Server.SetPort(Port);
  ASSERT_TRUE(Link.InServerSpace([&] { Server.SetListen(true); }));
  ASSERT_TRUE(Server.Listen());

  const int Peer = Link.ConnectFromPeer(Port);
  ASSERT_GE(Peer, 0) << std::strerror(errno);
  // Closed with the test; by then nothing it sends can arrive anywhere.
  const auto PeerEnd = TLoopbackPeer::Adopt(Peer);
  ASSERT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 1; }));
  TTcpConnection* Client = (*Server.Clients)[0];

  ASSERT_TRUE(Link.Cut());
  QElapsedTimer Clock;
  Clock.start();
  if (GetParam().ServerSends) {
    ASSERT_EQ(Server.SendBuffer(Client, "anyone there?", 13), 13);
  }
  ASSERT_TRUE(WaitUntil([&] { return !Errors.empty(); }, 20000));
  const qint64 Elapsed = Clock.elapsed();

  EXPECT_EQ(Errors[0].Code, 10060);
  EXPECT_EQ(Errors[0].Text, "Connection timed out");
  EXPECT_EQ(Errors[0].ClientsAtReport, 0);
  EXPECT_EQ(Disconnects, 0);
  // Not before the silence and the probes (nothing else may end it), and
  // within them give or take a loaded machine.
  EXPECT_GE(Elapsed, 4000);
  EXPECT_LE(Elapsed, 12000);
}

INSTANTIATE_TEST_SUITE_P(Ways, VanishedPeerTest,
                         ::testing::Values(VanishCase{"Silent", false}, VanishCase{"WhileSending", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
