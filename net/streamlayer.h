#pragma once
// A layer between a connection's socket and the connection's user, for a
// listening port whose bytes on the wire are not the bytes the user reads and
// writes (TLS records, Telnet's escaping and negotiation). The server runs
// every byte read through FromWire before the user's read event sees it and
// every byte the user sends through ToWire; a connection without a layer
// carries the user's bytes as they are.
//
// The server calls FromWire once with no bytes as it accepts the connection,
// so that a layer whose protocol speaks first (Telnet's offers) answers then.
//
// A layer lives with its connection and is called on the event loop's thread
// only, from the server's own read and send paths.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillan {

class TStreamLayer {
public:
  virtual ~TStreamLayer() = default;

  // Wire: bytes just read from the socket, in order. Appends to Plain the
  // user's bytes they carry, and to Reply what must go back to the peer at
  // once (handshake records, negotiation answers, bytes held back until now),
  // which the server sends ahead of anything the user sends afterwards.
  // False when the connection must end; Failure() then says why in words.
  virtual bool FromWire(std::string_view Wire, std::string& Plain, std::string& Reply) = 0;

  // Appends to Wire the bytes that carry Plain (possibly none yet: a layer
  // may hold bytes back, within its own bound, until it can send them). False
  // when the connection must end; Failure() then says why.
  virtual bool ToWire(std::string_view Plain, std::string& Wire) = 0;

  // Whether the connection is ready for its user: until then (a handshake
  // under way) it is not among the server's connections, its user hears
  // nothing of it, and it ends when PendingTimeoutMs pass first.
  virtual bool Ready() const { return true; }

  // Why the layer ended the connection, in words; empty while nothing failed.
  virtual std::string Failure() const { return {}; }

  // What the layer tells about its connection for a tooltip ("RFC 2217", a
  // certificate's subject); empty: nothing.
  virtual std::string Description() const { return {}; }
};

}  // namespace quillan
