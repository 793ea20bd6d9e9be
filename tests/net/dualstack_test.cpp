// Listening on both address families: the dual-stack socket a server opens
// without Host, the addresses its clients report, and what each Host text
// listens on (or why it cannot).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "net/tcpserver.h"
#include "tests/net/server_fixture.h"
#include "tests/support/names.h"

using namespace quillan;

namespace {

int FamilyOf(int Handle) {
  sockaddr_storage Local{};
  socklen_t Length = sizeof Local;
  return ::getsockname(Handle, reinterpret_cast<sockaddr*>(&Local), &Length) == 0 ? Local.ss_family : -1;
}

}  // namespace

// One IPv6 socket serves both families; an IPv4 client on it is plain IPv4.
TEST_F(ServerFixture, WithoutHostOneSocketServesBothFamiliesEachInItsOwnForm) {
  if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << NoIpv6Loopback;
  EXPECT_EQ(FamilyOf(Server.Socket()), AF_INET6);
  int V6Only = -1;
  socklen_t Length = sizeof V6Only;
  ASSERT_EQ(::getsockopt(Server.Socket(), IPPROTO_IPV6, IPV6_V6ONLY, &V6Only, &Length), 0);
  EXPECT_EQ(V6Only, 0);

  auto V4 = Join("127.0.0.1");
  auto V6 = Join("::1");
  ASSERT_EQ(Server.Clients->Count(), 2);
  EXPECT_EQ((*Server.Clients)[0]->Host(), "127.0.0.1");
  EXPECT_EQ((*Server.Clients)[1]->Host(), "::1");
  EXPECT_EQ((*Server.Clients)[1]->Port(), Server.Port());

  ASSERT_TRUE(V4->Send("four"));
  ASSERT_TRUE(WaitUntil([&] { return AllReadBytes() == "four"; }));
  ASSERT_TRUE(V6->Send("six"));
  ASSERT_TRUE(WaitUntil([&] { return AllReadBytes() == "foursix"; }));
  ASSERT_EQ(Server.SendBuffer((*Server.Clients)[1], "back", 4), 4);
  ASSERT_TRUE(V6->ReadAtLeast(4));
  EXPECT_EQ(V6->Received(), "back");

  V6->Close();
  ASSERT_TRUE(WaitUntil([&] { return Disconnected.size() == 1; }));
  EXPECT_EQ(Disconnected[0].substr(0, 4), "::1:");
  EXPECT_TRUE(Errors.empty());
}

struct BindCase {
  const char* Name;
  const char* Host;
  int Family;     // of the listening socket
  bool TakesV4;   // a client from 127.0.0.1 gets in
  bool TakesV6;   // a client from ::1 gets in
};

const BindCase kBindCases[] = {
    {"Empty", "", AF_INET6, true, true},
    {"Ipv4Wildcard", "0.0.0.0", AF_INET, true, false},
    {"Ipv6Wildcard", "::", AF_INET6, true, true},
    {"Ipv4Loopback", "127.0.0.1", AF_INET, true, false},
    {"Ipv6Loopback", "::1", AF_INET6, false, true},
    {"Ipv6LoopbackFullForm", "0:0:0:0:0:0:0:1", AF_INET6, false, true},
};

class BindTest : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindTest, ListensOnTheFamiliesHostNames) {
  const BindCase& Case = GetParam();
  if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << NoIpv6Loopback;
  TTcpServer Server;
  std::vector<int32_t> Codes;
  Server.OnError = [&](TTcpSocket*, int32_t, int32_t Code, const std::string&) { Codes.push_back(Code); };
  Server.SetHost(Case.Host);
  Server.SetPort(UnusedLoopbackPort());
  Server.SetListen(true);
  ASSERT_TRUE(Server.Listen());
  EXPECT_EQ(FamilyOf(Server.Socket()), Case.Family);

  TLoopbackPeer V4(Server.Port(), "127.0.0.1");
  TLoopbackPeer V6(Server.Port(), "::1");
  EXPECT_EQ(V4.IsOpen(), Case.TakesV4);
  EXPECT_EQ(V6.IsOpen(), Case.TakesV6);
  const int Expected = int(Case.TakesV4) + int(Case.TakesV6);
  EXPECT_TRUE(WaitUntil([&] { return Server.Clients->Count() == Expected; }));
  if (Case.TakesV4) {
    EXPECT_EQ((*Server.Clients)[0]->Host(), "127.0.0.1");
  }
  if (Case.TakesV6) {
    EXPECT_EQ((*Server.Clients)[Expected - 1]->Host(), "::1");
  }
  EXPECT_TRUE(Codes.empty());
}

INSTANTIATE_TEST_SUITE_P(Hosts, BindTest, ::testing::ValuesIn(kBindCases), CaseName());

// A text that is no address of either family fails as an address this
// machine does not have, once, when listening starts: as a bad IPv4 text
// always has.
struct BadHostCase {
  const char* Name;
  const char* Host;
};

const BadHostCase kBadHostCases[] = {
    {"Ipv4Shorthand", "127.1"},
    {"HostName", "localhost"},
    {"Bracketed", "[::1]"},
    {"TwoGaps", "1::2::3"},
    {"UnknownScope", "fe80::1%no-such-if0"},
    {"LinkLocalWithoutScope", "fe80::1"},
    {"LinkLocalWithoutScopeUpperCase", "FE80::abcd"},
    {"WithPort", "::1:23:"},
    {"TrailingSpace", "::1 "},
};

class BadHostTest : public ::testing::TestWithParam<BadHostCase> {};

TEST_P(BadHostTest, FailsAsAnAddressThisMachineDoesNotHave) {
  TTcpServer Server;
  std::vector<std::pair<int32_t, std::string>> Reported;
  Server.OnError = [&](TTcpSocket*, int32_t, int32_t Code, const std::string& Text) {
    Reported.push_back({Code, Text});
  };
  Server.SetHost(GetParam().Host);
  Server.SetPort(UnusedLoopbackPort());
  Server.SetListen(true);
  EXPECT_FALSE(Server.Listen());
  EXPECT_EQ(Server.Socket(), -1);
  ASSERT_EQ(Reported.size(), 1u);
  EXPECT_EQ(Reported[0].first, 10049);
  EXPECT_EQ(Reported[0].second, "Can't assign requested address");
}

INSTANTIATE_TEST_SUITE_P(Hosts, BadHostTest, ::testing::ValuesIn(kBadHostCases), CaseName());
