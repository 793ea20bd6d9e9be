#pragma once
// A peer that vanishes without a word, for keepalive tests: two network
// namespaces of the test joined by a veth pair with link-local addresses,
// the server's end 169.254.77.1/30 and the peer's 169.254.77.2/30. Deleting
// the pair takes the peer away without FIN or RST, as a pulled cable or a
// machine losing power does. Both namespaces go with the object. Needs root
// and the ip tool; Ready() tells whether the network could be made.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QString>

class TVanishingLink {
public:
  static constexpr const char* ServerAddress = "169.254.77.1";

  TVanishingLink();
  ~TVanishingLink();
  TVanishingLink(const TVanishingLink&) = delete;
  TVanishingLink& operator=(const TVanishingLink&) = delete;

  bool Ready() const { return Ok; }
  const std::string& Reason() const { return Why; }

  // Runs Body with this thread in the server's or the peer's namespace;
  // sockets made there stay there. False when the namespace could not be
  // entered or left.
  bool InServerSpace(const std::function<void()>& Body) { return Inside(ServerSpace, Body); }
  bool InPeerSpace(const std::function<void()>& Body) { return Inside(PeerSpace, Body); }
  // A socket made in the peer's namespace and connected to ServerAddress:Port
  // (sends give up after 5 s); -1 with errno when that fails.
  int ConnectFromPeer(uint16_t Port);

  // Brings up the loopback device of the server's namespace, for clients
  // that stay when the peer vanishes (127.0.0.1 there).
  bool ServerLoopbackUp() { return Ip({"-n", ServerSpace, "link", "set", "lo", "up"}); }

  // Deletes the pair: the peer's packets stop, and nothing tells either side.
  bool Cut() { return Ip({"-n", ServerSpace, "link", "delete", ServerEnd}); }

private:
  bool Ip(const std::vector<std::string>& Arguments);
  static bool Inside(const std::string& Space, const std::function<void()>& Body);

  QString IpTool;
  std::string ServerSpace, PeerSpace, ServerEnd, Why;
  bool MadeServerSpace = false, MadePeerSpace = false, Ok = false;
};
