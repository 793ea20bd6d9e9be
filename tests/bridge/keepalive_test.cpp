// Keepalive as the bridge sets it: the setting reaches the connections it
// accepts, and a client whose machine vanished ends as any failing
// connection does, its access passing on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "tests/bridge/bridge_fixture.h"
#include "tests/support/files.h"
#include "tests/support/vanishinglink.h"

namespace {

int IntOption(int Handle, int Level, int Option) {
  int Value = -1;
  socklen_t Length = sizeof Value;
  if (::getsockopt(Handle, Level, Option, &Value, &Length) != 0) return -1;
  return Value;
}

struct KeepAliveCase {
  const char* Name;
  bool Set;     // false: the settings' default
  int Seconds;
  bool On;
  int Idle;
};

void PrintTo(const KeepAliveCase& C, std::ostream* Out) { *Out << C.Name; }

class KeepAliveSettingTest : public TBridgeFixture, public ::testing::WithParamInterface<KeepAliveCase> {};

// Read on the server's own end of each connection: only in the process.
TEST_P(KeepAliveSettingTest, ReachesAcceptedConnections) {
  const KeepAliveCase& C = GetParam();
  if (C.Set) Change([&](TBridgeSettings& S) { S.KeepAliveSeconds = C.Seconds; });
  ASSERT_TRUE(StartNullSession());
  ASSERT_TRUE(Connect());
  const int Handle = (*Bridge.Server().Clients)[0]->Socket();
  EXPECT_EQ(IntOption(Handle, SOL_SOCKET, SO_KEEPALIVE) != 0, C.On);
  if (C.On) {
    EXPECT_EQ(IntOption(Handle, IPPROTO_TCP, TCP_KEEPIDLE), C.Idle);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, KeepAliveSettingTest,
                         ::testing::Values(KeepAliveCase{"Default", false, 0, true, 60},
                                           KeepAliveCase{"SevenSeconds", true, 7, true, 7},
                                           KeepAliveCase{"Off", true, 0, false, 0},
                                           KeepAliveCase{"Negative", true, -3, false, 0}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

using KeepAliveTest = TBridgeFixture;

// A changed setting is taken by the next connection; the one before keeps
// what it got.
TEST_F(KeepAliveTest, ChangeReachesLaterConnections) {
  ASSERT_TRUE(StartNullSession());
  ASSERT_TRUE(Connect());
  Change([](TBridgeSettings& S) { S.KeepAliveSeconds = 9; });
  ASSERT_TRUE(Connect());
  EXPECT_EQ(IntOption((*Bridge.Server().Clients)[0]->Socket(), IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(IntOption((*Bridge.Server().Clients)[1]->Socket(), IPPROTO_TCP, TCP_KEEPIDLE), 9);
}

// Under "Strictly 1" the served client's machine vanishes (its network is
// cut, nothing is sent); a second client, on the server's own machine,
// waits. Keepalive ends the dead connection with 10060, told as any socket
// error, and the second client is served from then on.
TEST_F(KeepAliveTest, VanishedClientEndsWithTimeOutAndAccessPassesOn) {
  TVanishingLink Link;
  if (!Link.Ready() || !Link.ServerLoopbackUp()) GTEST_SKIP() << "no test network: " << Link.Reason();

  Change([&](TBridgeSettings& S) {
    S.KeepAliveSeconds = 2;  // 2 s silence, then 3 probes 1 s apart
    S.LogFileName = Temp.File("session.log");
    S.LogErrors = true;
  });
  UseAccessMode(1);
  UsePty();
  UseFreePort();
  bool Running = false;
  ASSERT_TRUE(Link.InServerSpace([&] { Running = PressRun(); }));
  ASSERT_TRUE(Running);

  const int Far = Link.ConnectFromPeer(Port);
  ASSERT_GE(Far, 0) << std::strerror(errno);
  const auto FarEnd = TLoopbackPeer::Adopt(Far);
  ASSERT_TRUE(WaitUntil([&] { return ClientCount() == 1; }));

  std::unique_ptr<TBridgeClient> Near;
  ASSERT_TRUE(Link.InServerSpace([&] { Near = std::make_unique<TBridgeClient>(Port, "127.0.0.1"); }));
  ASSERT_TRUE(Near->IsOpen());
  ASSERT_TRUE(WaitUntil([&] { return ClientCount() == 2; }));
  ASSERT_TRUE(Near->Send("waits"));
  SpinFor(200);
  EXPECT_EQ(Pty->Received(), "");

  ASSERT_TRUE(Link.Cut());
  ASSERT_TRUE(WaitUntil([&] { return ClientCount() == 1; }, 20000));
  EXPECT_EQ(Bridge.LastError().Text.rfind("10060 (", 0), 0u) << Bridge.LastError().Text;
  EXPECT_EQ(Bridge.LastError().Words, "10060 - Connection timed out");
  EXPECT_EQ(Bridge.Figures().ErrorCount, 1);
  EXPECT_EQ(Bridge.Totals().LastErrorCode, 10060);

  ASSERT_TRUE(Near->Send("served"));
  EXPECT_TRUE(WaitUntil([&] { return Pty->Received() == "served"; })) << Pty->Received();
  PressStop();
  const std::string Log = ReadWholeFile(Temp.File("session.log"));
  EXPECT_EQ(Log.rfind("\r\nSocket Error 10060 - Connection timed out (", 0), 0u) << Log;
}

}  // namespace
