#pragma once
// One run of quillan-tty: the pseudo-terminal on one side, the connection to
// the server on the other, on one poll loop with the signals.
//
// The connection goes through its layers: TLS (when asked) next to the
// socket, Telnet with the COM Port Control Option above it (unless --raw).
// It is ready for data once both are: the TLS handshake done and the server
// agreed to the option, or ReadyTimeoutMs passed without its word (a plain
// Telnet server; the line settings are then not sent).
//
// While there is no ready connection the program's bytes wait here, up to
// HeldLimit; past that they are dropped and counted (said on return). The
// server's bytes go to the terminal as fast as the program reads them; while
// more than PtyBacklogLimit wait for it, the socket is not read, and TCP
// holds the server back.
//
// A lost connection (the server closed, a reset, a failed TLS or Telnet
// layer, a connect that failed or took longer than ConnectTimeoutMs) is said
// on standard error and tried again after a wait that starts at
// FirstRetryMs and doubles up to LastRetryMs; a connection that became ready
// for StableMs starts the count again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tty/linefollower.h"
#include "tty/ptydevice.h"
#include "tty/ttyoptions.h"

struct addrinfo;

namespace quillan {

// Bytes waiting to be written, taken from the front without moving the rest
// each time: the front is cut off only once it is at least half the buffer.
struct TByteQueue {
  std::string Bytes;
  size_t Head = 0;
  size_t Size() const { return Bytes.size() - Head; }
  bool Empty() const { return Head == Bytes.size(); }
  const char* Data() const { return Bytes.data() + Head; }
  void Consume(size_t Count);
  void Clear() {
    Bytes.clear();
    Head = 0;
  }
  TByteQueue& operator+=(std::string_view More) {
    Bytes.append(More);
    return *this;
  }
};

class TTelnetLayer;
class TStreamLayer;
class TTlsClientContext;

class TTtySession {
public:
  static constexpr size_t HeldLimit = 64 * 1024;
  static constexpr size_t PtyBacklogLimit = 256 * 1024;
  static constexpr size_t SocketBacklogLimit = 256 * 1024;
  static constexpr int FirstRetryMs = 500;
  static constexpr int LastRetryMs = 30000;
  static constexpr int ConnectTimeoutMs = 10000;
  static constexpr int ReadyTimeoutMs = 3000;
  static constexpr int StableMs = 5000;
  static constexpr int PtyRetryMs = 10;

  TTtySession(const TTtyOptions& Options, TPtyDevice& Pty, std::shared_ptr<const TTlsClientContext> Tls,
              std::function<void(const std::string&)> Say);
  ~TTtySession();

  // Runs until SIGTERM or SIGINT arrives on SignalFd (a signalfd that also
  // carries SIGUSR1 and SIGHUP); returns the exit code.
  int Run(int SignalFd);

private:
  using TClock = std::chrono::steady_clock;
  enum class TState { Waiting, Connecting, Connected };

  void StartAttempt();
  bool TryNextAddress();
  void Connected();
  void Lost(const std::string& Why);
  void ScheduleRetry(const std::string& Words);
  void CloseSocket();

  void ReadSocket();
  void FlushSocket();
  void ReadPty();
  void FlushPty();
  void BecomeReady(bool ComPortAgreed);
  void SendPlain(const std::string& Plain);
  void SendTelnetWire(const std::string& Wire);
  void PutHeld(const std::string& Bytes);
  bool HandleSignal(int SignalFd);

  bool WantPtyRead() const;
  int PollTimeoutMs() const;
  void RunTimers();

  const TTtyOptions& Options;
  TPtyDevice& Pty;
  std::shared_ptr<const TTlsClientContext> TlsContext;
  std::function<void(const std::string&)> Say;
  std::string Peer;  // "HOST:PORT" as given

  // The line's memory lives across connections; each connection's Telnet
  // layer reaches it through a forwarder of its own.
  TLineFollower Line;
  std::unique_ptr<TStreamLayer> Tls;
  std::unique_ptr<TTelnetLayer> Telnet;

  TState State = TState::Waiting;
  int Socket = -1;
  addrinfo* Addresses = nullptr;
  addrinfo* NextAddress = nullptr;
  std::string LastConnectError;
  bool Ready = false;
  bool EverConnected = false;
  int RetryMs = FirstRetryMs;
  TClock::time_point RetryAt;
  TClock::time_point ConnectDeadline;
  TClock::time_point ReadyDeadline;
  TClock::time_point ReadyAt;
  bool BreakPending = false;
  TClock::time_point BreakEnd;

  std::string Held;         // the program's bytes waiting for a ready connection
  uint64_t DroppedHeld = 0;
  TByteQueue Outbound;      // bytes for the socket the kernel has not taken
  TByteQueue ToPty;         // the server's bytes the terminal has not taken
};

}  // namespace quillan
