#pragma once
// The two ends of a connected TCP socket, IPv4 or IPv6, and the texts the
// program writes for an address and an address with its port.
//
// One address form: an IPv4 client that reaches a dual-stack (IPv6) socket
// arrives as an IPv4-mapped address (::ffff:a.b.c.d); it is kept, shown,
// matched and traced as the plain IPv4 address a.b.c.d, exactly as if it had
// reached an IPv4 socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillan {

struct TEndpoint {
  uint32_t Address = 0;  // IPv4 (V6 false): the address in host byte order
  uint16_t Port = 0;
  bool V6 = false;
  std::array<uint8_t, 16> Address6{};  // IPv6 (V6 true): the address's bytes, network order
  uint32_t Scope = 0;                  // IPv6: the interface index of a scoped (link-local) address; 0 none
  bool operator==(const TEndpoint&) const = default;
};

// The endpoint of a socket address as the kernel gives it (sockaddr_in or
// sockaddr_in6; an IPv4-mapped IPv6 address becomes IPv4). False (Out left
// as it was) for any other family or a short Length.
bool EndpointOfSocketAddress(const void* Address, size_t Length, TEndpoint& Out);

// The peer's and our own end of the connected socket Fd. False (both left
// as they were) when Fd is not a connected IPv4 or IPv6 socket.
bool SocketEndpoints(int Fd, TEndpoint& Peer, TEndpoint& Local);

// The address alone: dotted IPv4 ("127.0.0.1") or compressed IPv6 as
// RFC 5952 writes it ("::1", "2001:db8::1"), without a scope.
std::string AddressText(const TEndpoint& End);

// AddressText followed by "%" and the interface's name (or number, when the
// interface is gone) for a scoped IPv6 address: "fe80::1%eth0".
std::string ScopedAddressText(const TEndpoint& End);

// "host:port", where an IPv6 host (one that holds a ":") is bracketed:
// "127.0.0.1:3000", "[::1]:3000", "[fe80::1%eth0]:3000". Every text the
// program writes with an address and a port is made here.
std::string HostAndPort(const std::string& Host, uint16_t Port);

}  // namespace quillan
