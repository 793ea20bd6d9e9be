#pragma once
// The address the metrics page is served on, as the settings file gives it
// (key "Metrics" of [General]):
//
//   127.0.0.1:9771   one local IPv4 address and a port
//   localhost:9771   the same as 127.0.0.1:9771
//   [::1]:9771       one local IPv6 address (in brackets) and a port
//   :9771 or 9771    every local address of both families, as the bridge's
//                    own port without Bind
//
// Addresses are numeric (no name is looked up, so reading the setting never
// waits); the port is 1 to 65535.

#include <cstdint>
#include <string>

namespace quillan {

struct TListenAddress {
  std::string Host;  // numeric; empty: every local address
  uint16_t Port = 0;
  bool operator==(const TListenAddress&) const = default;
};

// Blanks around Text are ignored. False, with Why in words, when Text is not
// one of the forms above.
bool ParseListenAddress(const std::string& Text, TListenAddress& Address, std::string& Why);

// "127.0.0.1:9771", "[::1]:9771", "0.0.0.0:9771" for every address: the
// address as messages show it.
std::string ListenAddressText(const TListenAddress& Address);
// The address a bound socket has, as the system gives it: "[::]:9773" for a
// socket on every address of both families, "127.0.0.1:9773"; empty when it
// cannot be told.
std::string BoundAddressText(int Fd);

}  // namespace quillan
