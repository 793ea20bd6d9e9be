// Endpoints of IPv4 and IPv6 sockets: the kernel's socket addresses read as
// one address form (an IPv4-mapped IPv6 address is IPv4), the address texts
// and the "host:port" text every record and list line uses.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/endpoint.h"
#include "tests/support/loopback.h"
#include "tests/support/names.h"

using namespace quillan;

namespace {

// A socket address of Family (AF_INET or AF_INET6) from its address text.
sockaddr_storage SocketAddress(int Family, const char* Text, uint16_t Port, uint32_t Scope = 0) {
  sockaddr_storage Storage{};
  if (Family == AF_INET) {
    auto& V4 = reinterpret_cast<sockaddr_in&>(Storage);
    V4.sin_family = AF_INET;
    V4.sin_port = htons(Port);
    ::inet_pton(AF_INET, Text, &V4.sin_addr);
  } else {
    auto& V6 = reinterpret_cast<sockaddr_in6&>(Storage);
    V6.sin6_family = AF_INET6;
    V6.sin6_port = htons(Port);
    V6.sin6_scope_id = Scope;
    ::inet_pton(AF_INET6, Text, &V6.sin6_addr);
  }
  return Storage;
}

struct AddressCase {
  const char* Name;
  int Family;
  const char* Given;  // as the kernel would hand it over
  bool V6;            // read as IPv6 (false: as IPv4)
  const char* Text;   // AddressText: one spelling per address
  const char* Joined; // HostAndPort(Text, 3000)
};

const AddressCase kAddressCases[] = {
    {"Ipv4", AF_INET, "127.0.0.1", false, "127.0.0.1", "127.0.0.1:3000"},
    {"Ipv4Wildcard", AF_INET, "0.0.0.0", false, "0.0.0.0", "0.0.0.0:3000"},
    {"MappedIpv4IsIpv4", AF_INET6, "::ffff:127.0.0.1", false, "127.0.0.1", "127.0.0.1:3000"},
    {"MappedHighest", AF_INET6, "::ffff:255.255.255.255", false, "255.255.255.255", "255.255.255.255:3000"},
    {"Loopback6", AF_INET6, "::1", true, "::1", "[::1]:3000"},
    {"FullFormIsCompressed", AF_INET6, "2001:0DB8:0000:0000:0000:0000:0000:0001", true, "2001:db8::1",
     "[2001:db8::1]:3000"},
    {"LongestZeroRunIsCompressed", AF_INET6, "2001:db8:0:0:1:0:0:0", true, "2001:db8:0:0:1::",
     "[2001:db8:0:0:1::]:3000"},
    {"SingleZeroGroupStays", AF_INET6, "2001:db8:0:1:1:1:1:1", true, "2001:db8:0:1:1:1:1:1",
     "[2001:db8:0:1:1:1:1:1]:3000"},
    {"Unspecified6", AF_INET6, "::", true, "::", "[::]:3000"},
    // Only ::ffff:a.b.c.d is an IPv4 address; the old compatible form is not.
    {"CompatibleFormStaysIpv6", AF_INET6, "::127.0.0.1", true, "::127.0.0.1", "[::127.0.0.1]:3000"},
};

class EndpointAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(EndpointAddressTest, ReadsOneAddressFormAndWritesItsText) {
  const AddressCase& Case = GetParam();
  const sockaddr_storage Given = SocketAddress(Case.Family, Case.Given, 3000);
  const size_t Length = Case.Family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  TEndpoint End;
  ASSERT_TRUE(EndpointOfSocketAddress(&Given, Length, End));
  EXPECT_EQ(End.V6, Case.V6);
  EXPECT_EQ(End.Port, 3000);
  EXPECT_EQ(AddressText(End), Case.Text);
  EXPECT_EQ(ScopedAddressText(End), Case.Text);
  EXPECT_EQ(HostAndPort(AddressText(End), End.Port), Case.Joined);
  if (!Case.V6) {
    in_addr Expected{};
    ::inet_pton(AF_INET, Case.Text, &Expected);
    EXPECT_EQ(End.Address, ntohl(Expected.s_addr));
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, EndpointAddressTest, ::testing::ValuesIn(kAddressCases), CaseName());

TEST(EndpointOfSocketAddressTest, RefusesOtherFamiliesAndShortAddresses) {
  TEndpoint End{0x01020304, 7};
  const TEndpoint Before = End;
  sockaddr_storage Unix{};
  Unix.ss_family = AF_UNIX;
  EXPECT_FALSE(EndpointOfSocketAddress(&Unix, sizeof Unix, End));
  const sockaddr_storage V6 = SocketAddress(AF_INET6, "::1", 1);
  EXPECT_FALSE(EndpointOfSocketAddress(&V6, sizeof(sockaddr_in), End));
  const sockaddr_storage V4 = SocketAddress(AF_INET, "127.0.0.1", 1);
  EXPECT_FALSE(EndpointOfSocketAddress(&V4, sizeof(sockaddr_in) - 1, End));
  EXPECT_EQ(End, Before);
}

// The scope names the interface of a link-local address; the loopback's
// index is the one interface every machine has.
TEST(ScopedAddressTextTest, NamesTheInterfaceOfAScopedAddress) {
  const unsigned Loopback = ::if_nametoindex("lo");
  ASSERT_NE(Loopback, 0u);
  const sockaddr_storage Given = SocketAddress(AF_INET6, "fe80::1", 80, Loopback);
  TEndpoint End;
  ASSERT_TRUE(EndpointOfSocketAddress(&Given, sizeof(sockaddr_in6), End));
  EXPECT_EQ(End.Scope, Loopback);
  EXPECT_EQ(AddressText(End), "fe80::1");
  EXPECT_EQ(ScopedAddressText(End), "fe80::1%lo");
  EXPECT_EQ(HostAndPort(ScopedAddressText(End), 80), "[fe80::1%lo]:80");
  // An interface that is gone is named by its number.
  End.Scope = 999999;
  EXPECT_EQ(ScopedAddressText(End), "fe80::1%999999");
}

struct SocketCase {
  const char* Name;
  const char* Listen;  // the listener's address; the client comes from the same family
  bool V6;
  const char* Text;
};

const SocketCase kSocketCases[] = {
    {"Ipv4", "127.0.0.1", false, "127.0.0.1"},
    {"Ipv6", "::1", true, "::1"},
};

class SocketEndpointsTest : public ::testing::TestWithParam<SocketCase> {};

TEST_P(SocketEndpointsTest, ReadsBothEndsOfAConnection) {
  const SocketCase& Case = GetParam();
  if (Case.V6 && !Ipv6LoopbackAvailable()) GTEST_SKIP() << NoIpv6Loopback;
  TLoopbackListener Listener(0, Case.Listen);
  ASSERT_TRUE(Listener.IsOpen());
  TLoopbackPeer Client(Listener.Port(), Case.Listen);
  ASSERT_TRUE(Client.IsOpen());
  TEndpoint Peer, Local;
  ASSERT_TRUE(SocketEndpoints(Client.Handle(), Peer, Local));
  EXPECT_EQ(Peer.V6, Case.V6);
  EXPECT_EQ(AddressText(Peer), Case.Text);
  EXPECT_EQ(Peer.Port, Listener.Port());
  EXPECT_EQ(AddressText(Local), Case.Text);
  EXPECT_EQ(Local.Port, Client.LocalPort());
}

INSTANTIATE_TEST_SUITE_P(Families, SocketEndpointsTest, ::testing::ValuesIn(kSocketCases), CaseName());

TEST(SocketEndpointsTest, LeavesBothAsTheyWereForANonSocket) {
  TEndpoint Peer{1, 2}, Local{3, 4};
  EXPECT_FALSE(SocketEndpoints(0, Peer, Local));
  EXPECT_EQ(Peer, (TEndpoint{1, 2}));
  EXPECT_EQ(Local, (TEndpoint{3, 4}));
}

}  // namespace
