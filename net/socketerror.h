#pragma once
// Socket error numbers as the program shows and compares them (10048 "Address
// already in use", 10054 "Connection reset by peer", ...): one numbering for
// the operator's log and the handlers' comparisons, translated from errno in
// this one place.

#include <cstdint>

// The program's socket error number for a native errno value. A native error that has
// no counterpart keeps its own number (and is then shown as "Not a WinSock
// error ?"); 0 stays 0.
int32_t SocketErrorFromErrno(int Errno);

// The text shown for a socket error number; "Not a WinSock error ?" for any
// number outside the table. The texts are the program's own, byte for byte.
const char* SocketErrorText(int32_t Code);

// SocketErrorFromErrno(errno), for the call that has just failed.
int32_t LastSocketError();
