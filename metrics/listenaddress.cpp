/*
 * Turns the metrics listen setting into a numeric host and port, and turns addresses back into
 * text for messages. ParseListenAddress trims blanks, then splits either a bracketed IPv6 form or
 * an unbracketed form at its last colon. It checks the host with inet_pton and the port with
 * ParsePort. BoundAddressText asks getsockname what a socket is actually bound to, while
 * ListenAddressText only formats a parsed address.
 */
#include "metrics/listenaddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quillan {

namespace {

bool ParsePort(const std::string& Text, uint16_t& Port) {
  // At most five digits keeps stoi from overflowing, and digits only means no sign or blanks get
  // through; "0" or "70000" pass this test and fail the range check below.
  if (Text.empty() || Text.size() > 5 || Text.find_first_not_of("0123456789") != std::string::npos) return false;
  const int Value = std::stoi(Text);
  if (Value < 1 || Value > 65535) return false;
  Port = static_cast<uint16_t>(Value);
  return true;
}

// The buffer is sized for an IPv6 address, so either family fits; inet_pton accepts numeric text
// only, so no name is looked up.
bool IsAddress(int Family, const std::string& Host) {
  unsigned char Bytes[sizeof(in6_addr)];
  return ::inet_pton(Family, Host.c_str(), Bytes) == 1;
}

}  // namespace

bool ParseListenAddress(const std::string& Text, TListenAddress& Address, std::string& Why) {
  const size_t First = Text.find_first_not_of(" \t");
  const std::string Value =
      First == std::string::npos ? std::string() : Text.substr(First, Text.find_last_not_of(" \t") - First + 1);
  std::string Host;
  std::string PortText;
  if (!Value.empty() && Value.front() == '[') {
    // For "[::1]:9771", Close is 4, Host becomes "::1" and PortText "9771"; "[::1]" with no port
    // fails here.
    const size_t Close = Value.find("]:");
    if (Close == std::string::npos) {
      Why = "an IPv6 address is written in brackets before the port, as [::1]:9771";
      return false;
    }
    Host = Value.substr(1, Close - 1);
    PortText = Value.substr(Close + 2);
    if (!IsAddress(AF_INET6, Host)) {
      Why = "\"" + Host + "\" is not an IPv6 address";
      return false;
    }
  } else {
    // The last colon splits host from port, so "9771" gives an empty Host (every address) and an
    // unbracketed "::1:9771" leaves "::1", which then fails the IPv4 check.
    const size_t Colon = Value.rfind(':');
    if (Colon != std::string::npos) {
      Host = Value.substr(0, Colon);
      PortText = Value.substr(Colon + 1);
    } else {
      PortText = Value;
    }
    if (Host == "localhost") Host = "127.0.0.1";
    if (!Host.empty() && !IsAddress(AF_INET, Host)) {
      Why = "\"" + Host + "\" is not an IPv4 address (write ADDRESS:PORT, such as 127.0.0.1:9771)";
      return false;
    }
  }
  uint16_t Port = 0;
  if (!ParsePort(PortText, Port)) {
    Why = "\"" + PortText + "\" is not a port from 1 to 65535";
    return false;
  }
  Address = {Host, Port};
  return true;
}

std::string BoundAddressText(int Fd) {
  sockaddr_storage Bound{};
  socklen_t Length = sizeof Bound;
  if (::getsockname(Fd, reinterpret_cast<sockaddr*>(&Bound), &Length) != 0) return {};
  // INET6_ADDRSTRLEN is large enough for text of either family.
  char Text[INET6_ADDRSTRLEN] = {};
  if (Bound.ss_family == AF_INET6) {
    const auto* V6 = reinterpret_cast<const sockaddr_in6*>(&Bound);
    if (!::inet_ntop(AF_INET6, &V6->sin6_addr, Text, sizeof Text)) return {};
    return std::string("[") + Text + "]:" + std::to_string(ntohs(V6->sin6_port));
  }
  if (Bound.ss_family == AF_INET) {
    const auto* V4 = reinterpret_cast<const sockaddr_in*>(&Bound);
    if (!::inet_ntop(AF_INET, &V4->sin_addr, Text, sizeof Text)) return {};
    return std::string(Text) + ':' + std::to_string(ntohs(V4->sin_port));
  }
  return {};
}

std::string ListenAddressText(const TListenAddress& Address) {
  const std::string Port = std::to_string(Address.Port);
  // An empty Host is shown as the IPv4 wildcard, even when the socket listens on both families.
  if (Address.Host.empty()) return "0.0.0.0:" + Port;
  if (Address.Host.find(':') != std::string::npos) return "[" + Address.Host + "]:" + Port;
  return Address.Host + ":" + Port;
}

}  // namespace quillan
