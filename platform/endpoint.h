#pragma once
// The two ends of a connected IPv4 socket, as numbers in host byte order.

#include <cstdint>

struct TEndpoint {
  uint32_t Address = 0;
  uint16_t Port = 0;
  bool operator==(const TEndpoint&) const = default;
};

// The peer's and our own end of the connected socket Fd. False (both left
// as they were) when Fd is not a connected IPv4 socket.
bool SocketEndpoints(int Fd, TEndpoint& Peer, TEndpoint& Local);
