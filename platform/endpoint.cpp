#include "platform/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

bool Read(int Fd, bool PeerEnd, TEndpoint& Out) {
  sockaddr_in Address{};
  socklen_t Length = sizeof Address;
  const int Result = PeerEnd ? ::getpeername(Fd, reinterpret_cast<sockaddr*>(&Address), &Length)
                             : ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
  if (Result != 0 || Address.sin_family != AF_INET) return false;
  Out = {ntohl(Address.sin_addr.s_addr), ntohs(Address.sin_port)};
  return true;
}

}  // namespace

bool SocketEndpoints(int Fd, TEndpoint& Peer, TEndpoint& Local) {
  TEndpoint P, L;
  if (!Read(Fd, true, P) || !Read(Fd, false, L)) return false;
  Peer = P;
  Local = L;
  return true;
}
