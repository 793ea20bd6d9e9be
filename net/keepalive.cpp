/*
 * Turns a keepalive setting in seconds into kernel TCP figures, then sets those figures on a
 * socket. KeepAliveFor only computes, and ApplyKeepAlive writes its result with setsockopt.
 */
#include "net/keepalive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quillan {

namespace {

constexpr int MaxIdleSeconds = 32767;  // MAX_TCP_KEEPIDLE
constexpr int MaxIntervalSeconds = 5;
constexpr int ProbeCount = 3;

void SetOption(int Handle, int Level, int Option, int Value, const char* Name) {
  if (::setsockopt(Handle, Level, Option, &Value, sizeof Value) != 0)
    std::fprintf(stderr, "Socket option %s not set: %s\n", Name, std::strerror(errno));
}

}  // namespace

TKeepAlive KeepAliveFor(int Seconds) {
  TKeepAlive K;
  if (Seconds <= 0) return K;
  K.Enabled = true;
  K.IdleSeconds = std::min(Seconds, MaxIdleSeconds);
  // Seconds 60 gives Idle 60, Interval clamp(15, 1, 5) = 5, and UserTimeout (60 + 5 × 3) × 1000 =
  // 75000. Seconds 2 gives Interval 1, since 2 / 4 is 0.
  K.IntervalSeconds = std::clamp(K.IdleSeconds / 4, 1, MaxIntervalSeconds);
  K.Probes = ProbeCount;
  K.UserTimeoutMs = static_cast<unsigned>(K.IdleSeconds + K.IntervalSeconds * K.Probes) * 1000u;
  return K;
}

void ApplyKeepAlive(int Handle, const TKeepAlive& K) {
  // Keepalive is switched off explicitly when disabled. Each failed option is only logged, and the
  // remaining ones are still tried.
  SetOption(Handle, SOL_SOCKET, SO_KEEPALIVE, K.Enabled ? 1 : 0, "SO_KEEPALIVE");
  if (!K.Enabled) return;
  SetOption(Handle, IPPROTO_TCP, TCP_KEEPIDLE, K.IdleSeconds, "TCP_KEEPIDLE");
  SetOption(Handle, IPPROTO_TCP, TCP_KEEPINTVL, K.IntervalSeconds, "TCP_KEEPINTVL");
  SetOption(Handle, IPPROTO_TCP, TCP_KEEPCNT, K.Probes, "TCP_KEEPCNT");
  SetOption(Handle, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(K.UserTimeoutMs), "TCP_USER_TIMEOUT");
}

}  // namespace quillan
