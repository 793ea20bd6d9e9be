#pragma once
// Where the services are announced, from the address the bridge listens on
// (Bind=): everywhere Avahi serves when it listens on every address; on the
// one interface and family of the address otherwise, so that nobody is told
// of a port on an address where nothing listens. An address on the loopback
// interface is reached by no other host: nothing is announced then.

#include <string>

namespace quillan {

struct TPublishScope {
  bool Announced = true;
  int Interface = -1;  // the interface's index; -1: every interface
  int Family = 0;      // AF_INET, AF_INET6; 0: both
  // Why nothing is announced (Announced false), for standard error.
  std::string Problem;

  bool operator==(const TPublishScope&) const = default;
};

// Bind as the settings give it: empty, "0.0.0.0", "::", or one address
// ("fe80::1%eth0" with its interface). An address this host does not have
// gives every interface: the bridge cannot listen there, so no session runs
// to be announced.
TPublishScope PublishScopeFor(const std::string& Bind);

}  // namespace quillan
