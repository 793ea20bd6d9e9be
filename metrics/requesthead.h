#pragma once
// What the head of an HTTP request says about its connection, read from the
// bytes as they arrive (the HTTP server parses the request itself; this only
// tells whether the connection stays open after the answer).
//
// HTTP/1.1 keeps a connection open unless the request's Connection header
// lists "close"; HTTP/1.0 closes it after the answer unless the header lists
// "keep-alive" (RFC 9112, 9.3). Names and options compare without regard to
// case; a request line that names no version, or another than HTTP/1.1,
// counts as HTTP/1.0.

#include <cstddef>
#include <string_view>

namespace quillan {

struct TRequestHead {
  // The head has ended (an empty line after the request line and headers).
  bool Complete = false;
  bool Http10 = false;
  bool ConnectionClose = false;
  bool ConnectionKeepAlive = false;
  // Bytes up to and including the empty line that ends the head.
  std::size_t Length = 0;
};

// Reads the head at the start of Bytes; Complete is false while its end has
// not arrived, and the other fields are then those of what has.
TRequestHead ReadRequestHead(std::string_view Bytes);

// Whether the connection stays open after the answer to Head.
bool KeepsConnectionOpen(const TRequestHead& Head);

}  // namespace quillan
