/*
 * Gives the bridge's per-connection helpers: the state a connection carries, its lasting identity,
 * a lookup of a live connection by it, and a monotonic millisecond clock.
 */
#include "bridge/clientstate.h"

#include <chrono>

namespace quillan {

TClientState* StateOf(const TTcpConnection* Client) { return static_cast<TClientState*>(Client->State.get()); }

TConnId IdOf(const TTcpConnection* Client) { return {Client->Socket(), Client->Serial()}; }

TTcpConnection* ClientById(const TConnectionList& Clients, const TConnId& Id) {
  // Both the socket and the serial must match, so a reused handle number never finds a newer
  // connection.
  for (int I = 0; I < Clients.Count(); ++I)
    if (IdOf(Clients[I]) == Id) return Clients[I];
  return nullptr;
}

int64_t SteadyMs() {
  using namespace std::chrono;
  // Steady clock, so wall-clock changes never shift a measured hold time.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace quillan
