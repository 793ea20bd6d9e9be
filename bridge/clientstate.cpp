#include "bridge/clientstate.h"

#include <chrono>

TClientState* StateOf(const TSimpleTCPClient* Client) { return static_cast<TClientState*>(Client->State.get()); }

TConnId IdOf(const TSimpleTCPClient* Client) { return {Client->Socket(), Client->Serial()}; }

TSimpleTCPClient* ClientById(const TProofList& Clients, const TConnId& Id) {
  for (int I = 0; I < Clients.Count(); ++I)
    if (IdOf(Clients[I]) == Id) return Clients[I];
  return nullptr;
}

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
