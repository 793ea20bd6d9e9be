#pragma once

namespace quillan {

// Keepalive of accepted connections. A client whose machine vanishes (power
// cut, cable pulled, a NAT entry dropped) sends neither FIN nor RST: without
// keepalive its connection, descriptor and unsent bytes stay until the
// program stops. With it the kernel probes a silent connection and ends it
// when nobody answers; the end then comes as any failed connection's does,
// with error TimedOut (ETIMEDOUT) through the server's OnError.

// The figures the kernel is given for one connection.
struct TKeepAlive {
  bool Enabled = false;
  // Seconds of silence before the first probe (TCP_KEEPIDLE).
  int IdleSeconds = 0;
  // Seconds between unanswered probes (TCP_KEEPINTVL).
  int IntervalSeconds = 0;
  // Unanswered probes that end the connection (TCP_KEEPCNT).
  int Probes = 0;
  // How long sent bytes may stay unacknowledged before the connection ends
  // (TCP_USER_TIMEOUT, ms); 0 leaves the kernel's retransmission limit (about
  // 15 minutes).
  unsigned UserTimeoutMs = 0;
};

// The figures for a keepalive of Seconds (0 or less: off). Probes follow the
// idle time every IntervalSeconds, at most 5 s apart and at most a quarter of
// the idle time: an answer to a probe takes one round trip, far below a
// second on any working path, so 5 s forgives a lost probe or two while a
// dead peer is found soon after the idle time; a short keepalive gets
// proportionally shorter gaps, so the whole wait stays in proportion to the
// setting. Three probes unanswered end the connection, after
// Idle + 3 x Interval seconds (60 s: 75 s). Sent bytes left unacknowledged
// for that same time end it as well, so a peer that vanished while the
// program was sending to it goes no later than a silent one. Idle is
// limited to the kernel's largest (32767 s).
TKeepAlive KeepAliveFor(int Seconds);

// Sets the figures on a connected TCP socket. Failures are written as one
// line to standard error (a service's journal keeps it); the connection is
// served without keepalive then.
void ApplyKeepAlive(int Handle, const TKeepAlive& KeepAlive);

}  // namespace quillan
