// Keepalive of accepted connections: the figures each connection is given,
// and a peer that vanishes without a word ending its connection through the
// error report.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/net/server_fixture.h"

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

// Two network namespaces of this test joined by a veth pair with link-local
// addresses: the server's end 169.254.77.1/30, the peer's 169.254.77.2/30.
// Deleting the pair takes the peer away without FIN or RST, as a pulled cable
// or a machine losing power does. Both namespaces go with the object.
class TVanishingLink {
public:
  static constexpr const char* ServerAddress = "169.254.77.1";

  TVanishingLink() {
    const std::string Tag = std::to_string(::getpid());
    ServerSpace = "quillan-srv-" + Tag;
    PeerSpace = "quillan-peer-" + Tag;
    ServerEnd = "qsrv" + Tag;
    const std::string PeerEnd = "qpeer" + Tag;
    IpTool = QStandardPaths::findExecutable("ip");
    if (IpTool.isEmpty()) IpTool = QStandardPaths::findExecutable("ip", {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    if (IpTool.isEmpty()) {
      Why = "the ip tool is not installed";
      return;
    }
    if (!Ip({"netns", "add", ServerSpace})) return;
    MadeServerSpace = true;
    if (!Ip({"netns", "add", PeerSpace})) return;
    MadePeerSpace = true;
    Ok = Ip({"-n", ServerSpace, "link", "add", ServerEnd, "type", "veth", "peer", "name", PeerEnd, "netns", PeerSpace}) &&
         Ip({"-n", ServerSpace, "address", "add", std::string(ServerAddress) + "/30", "dev", ServerEnd}) &&
         Ip({"-n", PeerSpace, "address", "add", "169.254.77.2/30", "dev", PeerEnd}) &&
         Ip({"-n", ServerSpace, "link", "set", ServerEnd, "up"}) && Ip({"-n", PeerSpace, "link", "set", PeerEnd, "up"});
  }
  ~TVanishingLink() {
    if (MadeServerSpace) Ip({"netns", "delete", ServerSpace});
    if (MadePeerSpace) Ip({"netns", "delete", PeerSpace});
  }

  bool Ready() const { return Ok; }
  const std::string& Reason() const { return Why; }

  // Runs Body with this thread in the server's or the peer's namespace;
  // sockets made there stay there. False when the namespace could not be
  // entered or left.
  bool InServerSpace(const std::function<void()>& Body) { return Inside(ServerSpace, Body); }
  bool InPeerSpace(const std::function<void()>& Body) { return Inside(PeerSpace, Body); }

  // Deletes the pair: the peer's packets stop, and nothing tells either side.
  bool Cut() { return Ip({"-n", ServerSpace, "link", "delete", ServerEnd}); }

private:
  bool Ip(const std::vector<std::string>& Arguments) {
    QStringList List;
    for (const auto& A : Arguments) List << QString::fromStdString(A);
    QProcess Tool;
    Tool.start(IpTool, List);
    const bool Done = Tool.waitForFinished(10000) && Tool.exitStatus() == QProcess::NormalExit && Tool.exitCode() == 0;
    if (!Done && Why.empty())
      Why = "ip " + List.join(' ').toStdString() + ": " + Tool.readAllStandardError().trimmed().toStdString();
    return Done;
  }

  static bool Inside(const std::string& Space, const std::function<void()>& Body) {
    const int Home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int There = ::open(("/run/netns/" + Space).c_str(), O_RDONLY | O_CLOEXEC);
    bool Entered = Home >= 0 && There >= 0 && ::setns(There, CLONE_NEWNET) == 0;
    if (Entered) {
      Body();
      // Staying in the test's namespace would spoil every later test.
      if (::setns(Home, CLONE_NEWNET) != 0) std::abort();
    }
    if (Home >= 0) ::close(Home);
    if (There >= 0) ::close(There);
    return Entered;
  }

  QString IpTool;
  std::string ServerSpace, PeerSpace, ServerEnd, Why;
  bool MadeServerSpace = false, MadePeerSpace = false, Ok = false;
};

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
  TSimpleTCPServer Server;
  std::vector<TErrorReport> Errors;
  int Disconnects = 0;
  Server.OnError = [&](TCustomSocket*, int32_t Socket, int32_t Code, const std::string& Text) {
    Errors.push_back({Socket, Code, Text, Server.Clients->Count()});
  };
  Server.OnClientDisconnected = [&](TSimpleTCPServer*, TSimpleTCPClient*) { ++Disconnects; };
  Server.KeepAliveSeconds = 2;  // 2 s idle, then 3 probes 1 s apart: 5 s
  Server.SetHost(TVanishingLink::ServerAddress);
  Server.SetPort(Port);
  ASSERT_TRUE(Link.InServerSpace([&] { Server.SetListen(true); }));
  ASSERT_TRUE(Server.Listen());

  int Peer = -1;
  ASSERT_TRUE(Link.InPeerSpace([&] { Peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
  ASSERT_GE(Peer, 0);
  const timeval Bound{5, 0};
  ::setsockopt(Peer, SOL_SOCKET, SO_SNDTIMEO, &Bound, sizeof Bound);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(Port);
  ::inet_pton(AF_INET, TVanishingLink::ServerAddress, &To.sin_addr);
  ASSERT_EQ(::connect(Peer, reinterpret_cast<const sockaddr*>(&To), sizeof To), 0) << std::strerror(errno);
  // Closed with the test; by then nothing it sends can arrive anywhere.
  const auto PeerEnd = TLoopbackPeer::Adopt(Peer);
  ASSERT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 1; }));
  TSimpleTCPClient* Client = (*Server.Clients)[0];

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
