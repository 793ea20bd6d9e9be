// The bridge's failure reports: the counter, the "Last:" text and its words,
// the records, the timestamp style they leave, failures that reach the
// application's hook, and what error 10053 ends. Nothing is thrown:
// every report is read back from the bridge's outputs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/application.h"
#include "tests/bridge/log_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/names.h"
#include "tests/support/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace quillan;

namespace {

using FailureReportTest = TBridgeLogTest;

struct SocketErrorCase {
  const char* Name;
  int32_t Code;
  std::string Message;
};

void PrintTo(const SocketErrorCase& Case, std::ostream* Out) { *Out << Case.Name; }

const SocketErrorCase kSocketErrorCases[] = {
    {"Reset", 10054, "Connection reset by peer"},
    {"TimedOut", 10060, "Connection timed out"},
    {"BytesUnchanged", 10035, std::string("Resource \xe9 temporarily\0 unavailable", 36)},
};

class SocketErrorTest : public TBridgeLogTest, public ::testing::WithParamInterface<SocketErrorCase> {};

TEST_P(SocketErrorTest, CountsShowsAndLogsInTheShortStyle) {
  const SocketErrorCase& Case = GetParam();
  LogErrors();
  StartLog();
  const std::string Code = std::to_string(Case.Code);
  EXPECT_TRUE(MatchesWithStamp(
      TStampStyle::Short, [&] { Bridge.SocketError(Case.Code, Case.Message); }, [&] { return Last(); },
      [&](const std::string& Stamp) { return Code + " (" + Stamp + ")"; }));
  EXPECT_EQ(Bridge.Figures().ErrorCount, 1);
  EXPECT_EQ(Bridge.LastError().Words, Code + " - " + Case.Message);
  EXPECT_EQ(StampStyle(), TStampStyle::Long);  // the record was written
  const std::string Stamp = Last().substr(Code.size() + 2, Last().size() - Code.size() - 3);
  EXPECT_EQ(StopLog(), "\r\nSocket Error " + Code + " - " + Case.Message + " (" + Stamp + ")\r\n");
}

INSTANTIATE_TEST_SUITE_P(Codes, SocketErrorTest, ::testing::ValuesIn(kSocketErrorCases), CaseName());

// "Last:" keeps its short text; its words say the error in full.
TEST_F(FailureReportTest, LastWordsSayTheErrorInFull) {
  Bridge.Server().SetPort(23);
  Bridge.SocketError(10013, "Permission denied");
  EXPECT_EQ(Bridge.LastError().Words,
            "10013 - Permission denied: ports below 1024 need a capability, see the README");
  Bridge.Server().SetPort(2323);
  Bridge.SocketError(10013, "Permission denied");
  EXPECT_EQ(Bridge.LastError().Words, "10013 - Permission denied");
  Bridge.SocketError(10048, "Address already in use");
  EXPECT_EQ(Last(), "Port 23 in use");
  EXPECT_EQ(Bridge.LastError().Words, "10048 - Address already in use");
  Bridge.ApplicationError(std::runtime_error("boom"));
  EXPECT_EQ(Bridge.LastError().Words, "Application error: boom");
}

struct FailureCase {
  const char* Name;
  std::function<void()> Raise;
  const char* Context;
  const char* Message;
};

void PrintTo(const FailureCase& Case, std::ostream* Out) { *Out << Case.Name; }

const FailureCase kFailureCases[] = {
    {"NoContext", [] { throw Exception("boom"); }, "0", "boom"},
    {"WithContext", [] { throw Exception("List index out of bounds (5)", 7); }, "7", "List index out of bounds (5)"},
    {"Subclass", [] { throw EOutOfResources("Out of system resources", 12); }, "12", "Out of system resources"},
    {"StandardFailure", [] { throw std::length_error("too long"); }, "0", "too long"},
};

class ApplicationErrorTest : public TBridgeLogTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ApplicationErrorTest, CountsShowsAndLogsTheContextNumber) {
  const FailureCase& Case = GetParam();
  LogErrors();
  // Two failures before the log opens: the count goes on from them, and
  // they leave no record.
  Bridge.ApplicationError(Exception("earlier"));
  Bridge.ApplicationError(Exception("earlier"));
  ASSERT_EQ(Bridge.Figures().ErrorCount, 2);
  StartLog();
  const std::string Context = Case.Context;
  EXPECT_TRUE(MatchesWithStamp(
      TStampStyle::Short,
      [&] {
        try {
          Case.Raise();
        } catch (const std::exception& E) {
          Bridge.ApplicationError(E);
        }
      },
      [&] { return Last(); }, [&](const std::string& Stamp) { return Context + " (" + Stamp + ")"; }));
  EXPECT_EQ(Bridge.Figures().ErrorCount, 3);
  EXPECT_EQ(Bridge.LastError().Words, std::string("Application error: ") + Case.Message);
  const std::string Stamp = Last().substr(Context.size() + 2, Last().size() - Context.size() - 3);
  EXPECT_EQ(StopLog(), "\r\nApplication Error " + Context + " - " + Case.Message + " (" + Stamp + ")\r\n");
}

INSTANTIATE_TEST_SUITE_P(Failures, ApplicationErrorTest, ::testing::ValuesIn(kFailureCases), CaseName());

// "Port in use" names the server port setting as it stands, writes no record
// whatever "Errors" says, and leaves the short style in force.
TEST_F(FailureReportTest, AddressInUseWritesNoRecord) {
  LogErrors();
  Change([](TBridgeSettings& S) { S.ServerPort = "2323"; });
  StartLog();
  Bridge.SocketError(10048, "Address already in use");
  Bridge.SocketError(10048, "Address already in use");
  EXPECT_EQ(Last(), "Port 2323 in use");
  EXPECT_EQ(Bridge.Figures().ErrorCount, 2);
  EXPECT_EQ(StampStyle(), TStampStyle::Short);
  EXPECT_EQ(StopLog(), "");
}

// With "Errors" unticked the error writes nothing, so the next record (a
// client connect, built with the style in force) has the short stamp, and
// the one after it the long stamp again.
TEST_F(FailureReportTest, ShortStyleLastsUntilTheNextLogWrite) {
  StartLog();
  Bridge.SocketError(10054, "Connection reset by peer");
  EXPECT_EQ(Bridge.Figures().ErrorCount, 1);
  auto Record = [](const std::string& Stamp) { return "\r\nClient connected 127.0.0.1:23 (" + Stamp + ")\r\n"; };
  auto Connect = [&] { Bridge.WriteRecord(Record(NowStamp())); };
  const std::string ShortBefore = StampNow(TStampStyle::Short);
  Connect();
  const std::string ShortAfter = StampNow(TStampStyle::Short);
  const std::string LongBefore = StampNow(TStampStyle::Long);
  Connect();
  const std::string LongAfter = StampNow(TStampStyle::Long);
  const std::string File = StopLog();
  bool Found = false;
  for (const std::string& First : {ShortBefore, ShortAfter})
    for (const std::string& Second : {LongBefore, LongAfter}) Found |= File == Record(First) + Record(Second);
  EXPECT_TRUE(Found) << File;
}

// The counters go on past 32 bits without wrapping. They only grow by
// counting, so the test sets them near the boundary directly.
TEST_F(FailureReportTest, CountersGoOnPast32Bits) {
  ASSERT_TRUE(StartNullSession());
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);
  auto& Figures = const_cast<TBridgeFigures&>(Bridge.Figures());
  Figures.ErrorCount = 4294967295;
  Figures.TxBytes = 4294967295;
  Figures.RxBytes = 4294967296 + 4294967295;

  Bridge.SocketError(10054, "Connection reset by peer");
  EXPECT_EQ(Bridge.Figures().ErrorCount, 4294967296);
  ASSERT_TRUE(A.Peer->Send("ab"));
  EXPECT_TRUE(WaitUntil([&] { return Bridge.Figures().TxBytes != 4294967295; }));
  EXPECT_EQ(Bridge.Figures().TxBytes, 4294967297);
  Bridge.Shared().RxBuffer = "x";
  Bridge.SendGatheredChunk();
  EXPECT_EQ(Bridge.Figures().RxBytes, 8589934592);
}

// A failure that no handler catches reaches the bridge through the dispatch
// helper, as the program installs its hook.
TEST_F(FailureReportTest, UncaughtFailureIsReported) {
  TApplication::Instance().OnException = [this](const std::exception& E) { Bridge.ApplicationError(E); };
  EXPECT_TRUE(MatchesWithStamp(
      TStampStyle::Short, [] { Dispatch([] { throw Exception("boom"); }); }, [&] { return Last(); },
      [](const std::string& Stamp) { return "0 (" + Stamp + ")"; }));
  EXPECT_EQ(Bridge.Figures().ErrorCount, 1);
  // A SilentAbort passes through the helper without a report.
  Dispatch([] { throw SilentAbort(); });
  EXPECT_EQ(Bridge.Figures().ErrorCount, 1);
}

// Destroys the TCP sockets that match Filter (ss's syntax) as an
// administrator's "ss -K" does: each one fails with ECONNABORTED, 10053.
bool KillSockets(const std::string& Filter) {
  return std::system(("ss -K -tn " + Filter + " >/dev/null 2>&1").c_str()) == 0;
}

// Whether this kernel destroys sockets on request (CONFIG_INET_DIAG_DESTROY,
// and the privilege to ask): a connection of the test's own is killed and its
// peer must see the reset.
bool SocketsCanBeKilled() {
  TLoopbackListener Listener;
  if (!Listener.IsOpen()) return false;
  TLoopbackPeer Peer(Listener.Port());
  const std::unique_ptr<TLoopbackPeer> Accepted = Peer.IsOpen() ? Listener.Accept() : nullptr;
  return Accepted &&
         KillSockets("state established '( sport = :" + std::to_string(Listener.Port()) +
                     " and dport = :" + std::to_string(Peer.LocalPort()) + " )'") &&
         Peer.WaitForEnd() != TLoopbackPeer::TEnd::Open;
}

// The port at the other end of a connection the server holds.
uint16_t PeerPortOf(const TTcpConnection* Client) {
  sockaddr_storage Peer{};
  socklen_t Length = sizeof Peer;
  if (::getpeername(Client->Socket(), reinterpret_cast<sockaddr*>(&Peer), &Length) != 0) return 0;
  return ntohs(Peer.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&Peer)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&Peer)->sin_port);
}

// Error 10053 on the listening socket: the server has already stopped
// listening and dropped every connection when it reports the error; the
// bridge listens again on the same port.
TEST_F(FailureReportTest, ConnectionAbortedOnTheListenerListensAgain) {
  TTcpServer& Server = Bridge.Server();
  const uint16_t OtherPort = UnusedLoopbackPort();
  Server.SetPort(OtherPort);
  Server.SetListen(true);
  ASSERT_TRUE(Server.Listen());
  TLoopbackPeer First(OtherPort);
  ASSERT_TRUE(First.IsOpen());
  ASSERT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 1; }));

  Server.SetListen(false);  // the server's own clean-up of a failed listening socket
  Bridge.SocketError(10053, "Software caused connection abort");
  EXPECT_TRUE(Server.Listen());
  EXPECT_EQ(Server.Port(), OtherPort);
  EXPECT_EQ(Server.Clients->Count(), 0);
  EXPECT_NE(First.WaitForEnd(), TLoopbackPeer::TEnd::Open);
  EXPECT_EQ(Bridge.Figures().ErrorCount, 1);

  TLoopbackPeer Second(OtherPort);
  ASSERT_TRUE(Second.IsOpen());
  EXPECT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 1; }));
  Server.SetListen(false);
}

// Error 10053 on one connection (an administrator's "ss -K" ends it so) ends
// that connection alone: the server listens on, and the other client stays.
TEST_F(FailureReportTest, ConnectionAbortedOnOneConnectionEndsItAlone) {
  if (!SocketsCanBeKilled()) GTEST_SKIP() << "this kernel does not destroy sockets on request (ss -K)";
  TTcpServer& Server = Bridge.Server();
  // Disconnect events are counted on the way to the bridge's own handler;
  // the list outlives the test, as the hook may.
  auto Departed = std::make_shared<std::vector<std::string>>();
  Server.OnClientDisconnected = [Departed, Forward = Server.OnClientDisconnected](TTcpServer* From,
                                                                                 TTcpConnection* Client) {
    Departed->push_back(Client->Host());
    if (Forward) Forward(From, Client);
  };
  const uint16_t OtherPort = UnusedLoopbackPort();
  Server.SetPort(OtherPort);
  Server.SetListen(true);
  ASSERT_TRUE(Server.Listen());
  TLoopbackPeer First(OtherPort);
  TLoopbackPeer Second(OtherPort);
  ASSERT_TRUE(First.IsOpen() && Second.IsOpen());
  ASSERT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 2; }));

  ASSERT_TRUE(KillSockets("state established '( sport = :" + std::to_string(OtherPort) +
                          " and dport = :" + std::to_string(First.LocalPort()) + " )'"));
  ASSERT_TRUE(WaitUntil([&] { return Bridge.Figures().ErrorCount == 1; }));
  EXPECT_EQ(Bridge.LastError().Text.rfind("10053 (", 0), 0u) << Bridge.LastError().Text;
  EXPECT_NE(First.WaitForEnd(), TLoopbackPeer::TEnd::Open);
  EXPECT_TRUE(Server.Listen());
  ASSERT_EQ(Server.Clients->Count(), 1);
  EXPECT_EQ(PeerPortOf((*Server.Clients)[0]), Second.LocalPort());
  EXPECT_TRUE(Departed->empty());
  EXPECT_EQ(Bridge.Figures().ErrorCount, 1);

  TLoopbackPeer Third(OtherPort);
  ASSERT_TRUE(Third.IsOpen());
  EXPECT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 2; }));
  Server.SetListen(false);
}

}  // namespace

// A further port that cannot be opened is told as the server port's failure
// is, in "Last:" with its own number, while the server port serves on; the
// next time the server port opens it is tried again.
TEST_F(FailureReportTest, FurtherPortInUseLeavesTheServerPortServing) {
  TLoopbackListener Holder;
  ASSERT_TRUE(Holder.IsOpen());
  UseNullDevice();
  UseFreePort();
  Change([&](TBridgeSettings& S) { S.Rfc2217Port = Holder.Port(); });
  ASSERT_TRUE(PressRun());
  const std::string PortText = std::to_string(Holder.Port());
  EXPECT_EQ(Last(), "Port " + PortText + " in use");
  EXPECT_EQ(Bridge.LastError().Words,
            "RFC 2217 port " + PortText + " not opened: 10048 - Address already in use; the server port goes on");
  // Counted, though the session that began right after starts its figures afresh.
  EXPECT_EQ(Bridge.Totals().Errors, 1);
  TBridgeClient Client(Bridge.ServerPort());
  ASSERT_TRUE(WaitUntil([&] { return Bridge.ClientCount() == 1; }));

  Holder.Close();
  Bridge.Server().SetListen(false);
  Bridge.Server().SetListen(true);
  EXPECT_EQ(Bridge.Server().ListeningPorts(), std::vector<uint16_t>{Holder.Port()});
  EXPECT_EQ(Bridge.Totals().Errors, 1);
}
