/*
 * Turns kernel socket addresses into TEndpoint values and writes them as text. SocketEndpoints
 * reads both ends of a socket through Read and EndpointOfSocketAddress, and writes its outputs
 * only when both reads succeed. AddressText and ScopedAddressText print an endpoint, and
 * HostAndPort joins any host text with a port.
 */
#include "platform/endpoint.h"

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quillan {

namespace {

// PeerEnd chooses getpeername (the remote end) over getsockname (our end); sockaddr_storage is
// large enough for either family.
bool Read(int Fd, bool PeerEnd, TEndpoint& Out) {
  sockaddr_storage Address{};
  socklen_t Length = sizeof Address;
  const int Result = PeerEnd ? ::getpeername(Fd, reinterpret_cast<sockaddr*>(&Address), &Length)
                             : ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
  return Result == 0 && EndpointOfSocketAddress(&Address, Length, Out);
}

}  // namespace

bool EndpointOfSocketAddress(const void* Address, size_t Length, TEndpoint& Out) {
  sa_family_t Family = AF_UNSPEC;
  // The family is copied rather than read through a cast, as Address may be unaligned; a Length
  // too short for it leaves AF_UNSPEC, which is refused.
  if (Length >= sizeof Family) std::memcpy(&Family, Address, sizeof Family);
  if (Family == AF_INET && Length >= sizeof(sockaddr_in)) {
    sockaddr_in V4;
    std::memcpy(&V4, Address, sizeof V4);
    Out = TEndpoint{ntohl(V4.sin_addr.s_addr), ntohs(V4.sin_port)};
    return true;
  }
  if (Family != AF_INET6 || Length < sizeof(sockaddr_in6)) return false;
  sockaddr_in6 V6;
  std::memcpy(&V6, Address, sizeof V6);
  TEndpoint End;
  End.Port = ntohs(V6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&V6.sin6_addr)) {
    // The last four bytes are the IPv4 address, in network order.
    uint32_t V4;
    std::memcpy(&V4, V6.sin6_addr.s6_addr + 12, 4);
    End.Address = ntohl(V4);
  } else {
    End.V6 = true;
    std::memcpy(End.Address6.data(), V6.sin6_addr.s6_addr, 16);
    End.Scope = V6.sin6_scope_id;
  }
  Out = End;
  return true;
}

bool SocketEndpoints(int Fd, TEndpoint& Peer, TEndpoint& Local) {
  // Locals keep Peer and Local untouched when the second read fails after the first succeeded.
  TEndpoint P, L;
  if (!Read(Fd, true, P) || !Read(Fd, false, L)) return false;
  Peer = P;
  Local = L;
  return true;
}

// inet_ntop writes IPv6 as RFC 5952 asks: lower case, leading zeros dropped,
// the longest run of zero groups (the first of equal runs, never a single
// group) as "::".
std::string AddressText(const TEndpoint& End) {
  char Text[INET6_ADDRSTRLEN] = {};
  if (End.V6) {
    ::inet_ntop(AF_INET6, End.Address6.data(), Text, sizeof Text);
  } else {
    // Address is kept in host order, and inet_ntop needs network order.
    const uint32_t Network = htonl(End.Address);
    ::inet_ntop(AF_INET, &Network, Text, sizeof Text);
  }
  return Text;
}

std::string ScopedAddressText(const TEndpoint& End) {
  std::string Text = AddressText(End);
  if (!End.V6 || End.Scope == 0) return Text;
  char Name[IF_NAMESIZE] = {};
  Text += '%';
  // When the interface no longer exists, its index is written instead, as in "fe80::1%3".
  Text += ::if_indextoname(End.Scope, Name) ? std::string(Name) : std::to_string(End.Scope);
  return Text;
}

std::string HostAndPort(const std::string& Host, uint16_t Port) {
  // Any colon marks an IPv6 host, scoped or not; names and IPv4 addresses get no brackets.
  if (Host.find(':') == std::string::npos) return Host + ":" + std::to_string(Port);
  return "[" + Host + "]:" + std::to_string(Port);
}

}  // namespace quillan
