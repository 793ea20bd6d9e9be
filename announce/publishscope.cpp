/*
 * Derives where to announce from Bind by finding which interface of this host carries the numeric
 * address. Wildcards, unparsable text and addresses this host lacks keep the default scope of
 * every interface, while a loopback match turns announcing off with a reason.
 */
#include "announce/publishscope.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace quillan {

namespace {

// Only the address bytes are compared; ports and IPv6 scope ids are not.
bool SameAddress(const sockaddr* A, const sockaddr* B) {
  if (!A || !B || A->sa_family != B->sa_family) return false;
  if (A->sa_family == AF_INET)
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(A)->sin_addr,
                       &reinterpret_cast<const sockaddr_in*>(B)->sin_addr, sizeof(in_addr)) == 0;
  if (A->sa_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(A)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(B)->sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

}  // namespace

TPublishScope PublishScopeFor(const std::string& Bind) {
  TPublishScope Scope;
  if (Bind.empty() || Bind == "0.0.0.0" || Bind == "::") {
    if (Bind == "0.0.0.0") Scope.Family = AF_INET;
    return Scope;
  }
  addrinfo Hints{};
  // Host names are not resolved, so a name fails and keeps the default scope. Only the first
  // result is used below.
  Hints.ai_flags = AI_NUMERICHOST;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* Found = nullptr;
  if (getaddrinfo(Bind.c_str(), nullptr, &Hints, &Found) != 0 || !Found) return Scope;
  ifaddrs* Interfaces = nullptr;
  if (getifaddrs(&Interfaces) != 0) {
    freeaddrinfo(Found);
    return Scope;
  }
  // The first interface carrying the address decides. With no match the default scope is returned.
  for (const ifaddrs* I = Interfaces; I; I = I->ifa_next) {
    if (!SameAddress(I->ifa_addr, Found->ai_addr)) continue;
    if (I->ifa_flags & IFF_LOOPBACK) {
      Scope.Announced = false;
      Scope.Problem = "Bind=" + Bind + " is on the loopback interface, which no other host reaches";
    } else {
      Scope.Interface = int(if_nametoindex(I->ifa_name));
      Scope.Family = Found->ai_family;
      // if_nametoindex gives 0 when it fails; the interface then falls back to every one, while
      // the family stays set.
      if (Scope.Interface == 0) Scope.Interface = -1;
    }
    break;
  }
  freeifaddrs(Interfaces);
  freeaddrinfo(Found);
  return Scope;
}

}  // namespace quillan
