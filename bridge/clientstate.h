#pragma once
// What the bridge keeps about one connection, on the connection itself: its
// identity, the figures of the client list's tooltip and the trace's view of
// it. Chunks in the transmit queue hold it too, so a connection that has gone
// is still known to the records of its last chunks; it goes with the last
// holder, and nothing has to be pruned by hand.

#include <cstdint>
#include <string>
#include <vector>

#include "log/trace.h"
#include "net/tcpserver.h"

namespace quillan {

// Identifies one connection for as long as the process runs. The socket handle
// alone does not: Linux hands a closed handle's number to the very next
// connection. Socket 0 with Serial 0 means nobody.
struct TConnId {
  int32_t Socket = 0;
  uint64_t Serial = 0;
  bool operator==(const TConnId&) const = default;
  bool IsNobody() const { return Socket == 0 && Serial == 0; }
};

// What the client list's tooltip shows about one connection. Counters only;
// the text is built when the tooltip is asked for.
struct TClientFigures {
  uint16_t PeerPort = 0;          // the client's own port
  int64_t ConnectedAtMs = 0;      // wall clock, ms since the epoch
  int64_t BytesFrom = 0;          // chunk bytes the client sent
  int64_t BytesTo = 0;            // gathered serial bytes sent to the client
  int64_t RefusedBanList = 0;     // chunks dropped: address on the ban list
  int64_t RefusedStrictlyOne = 0; // chunks dropped: not the served client of "Strictly 1"
  int64_t Overflows = 0;          // chunks cut for want of room in the port's output
  int64_t OverflowBytes = 0;      // bytes lost by those cuts
  int64_t HolderSinceMs = 0;      // steady clock, when it last became the access holder
  int64_t LongestWaitMs = 0;      // longest a chunk of it waited at the head while the device talked
};

struct TClientState : TConnectionState {
  TConnId Id;
  TClientFigures Figures;
  // The trace's view, taken from the socket when the connection is accepted.
  TTracePeer Peer;
  // The ban list refuses the address (and the VIP list does not take it
  // back): decided when the connection is accepted and again when the lists
  // change, as an address never changes; a long list costs nothing per chunk.
  bool OnBanList = false;
  // The journal's lines about this client's changes of the line: those
  // written in the window that began at LineNoticesSinceMs (steady clock),
  // and those left out since the last word about them.
  int64_t LineNoticesSinceMs = 0;
  int LineNoticesWritten = 0;
  int64_t LineNoticesLeftOut = 0;
  // A listener's bytes have been said on standard error (once per connection).
  bool ListenerBytesTold = false;
  // Line changes this client asked for that RemoteLineSettings= kept from
  // the line, one notice per kind (bit 1 << TLineKind), told once each.
  uint8_t WithheldKinds = 0;
  std::vector<std::string> Withheld;
};

// The state of a connection the bridge has seen connect; nullptr otherwise.
TClientState* StateOf(const TTcpConnection* Client);
// A connection's identity for as long as the process runs.
TConnId IdOf(const TTcpConnection* Client);
// The live connection of that identity; nullptr once it has gone.
TTcpConnection* ClientById(const TConnectionList& Clients, const TConnId& Id);
// Milliseconds of the monotonic clock: how long a client has held access.
int64_t SteadyMs();

}  // namespace quillan
