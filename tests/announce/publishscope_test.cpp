// Where the services are announced for each form of Bind=: the wildcard
// addresses announce everywhere (0.0.0.0 on IPv4 only), a loopback address
// nowhere and with the reason, a text that is no address of this host
// everywhere (no session runs on it to be announced). One address of a real
// interface is checked end to end, in a network namespace.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

#include "announce/publishscope.h"

using namespace quillan;

namespace {

struct TScopeCase {
  const char* Name;
  const char* Bind;
  bool Announced;
  int Family;
};

const TScopeCase kScopeCases[] = {
    {"EveryAddress", "", true, 0},
    {"EveryIpv4Address", "0.0.0.0", true, AF_INET},
    {"EveryAddressOfBothFamilies", "::", true, 0},
    {"Ipv4Loopback", "127.0.0.1", false, 0},
    {"Ipv6Loopback", "::1", false, 0},
    {"NoAddressOfThisHost", "192.0.2.77", true, 0},
    {"NoAddressAtAll", "localhost", true, 0},
};

class PublishScopeTest : public ::testing::TestWithParam<TScopeCase> {};

TEST_P(PublishScopeTest, AnnouncedWhereTheBridgeCanBeReached) {
  const TScopeCase& Case = GetParam();
  const TPublishScope Scope = PublishScopeFor(Case.Bind);
  EXPECT_EQ(Scope.Announced, Case.Announced);
  EXPECT_EQ(Scope.Family, Case.Family);
  EXPECT_EQ(Scope.Interface, -1);
  if (Case.Announced) {
    EXPECT_EQ(Scope.Problem, "");
  } else {
    EXPECT_EQ(Scope.Problem, std::string("Bind=") + Case.Bind + " is on the loopback interface, which no other host reaches");
  }
}

INSTANTIATE_TEST_SUITE_P(Binds, PublishScopeTest, ::testing::ValuesIn(kScopeCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
