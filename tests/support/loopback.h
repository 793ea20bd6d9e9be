#pragma once
// Loopback TCP peers for socket tests: a client socket that can connect from a
// chosen 127.x.y.z source address (or from ::1 to ::1), send, read with a bound, close in order or
// reset (SO_LINGER 0), and a plain listener for testing outbound clients.
// Reads and sends never block: the component under test runs on the same
// thread, so every wait spins the Qt event loop (bounded, see wait.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class TLoopbackPeer {
public:
  TLoopbackPeer() = default;
  // Connects at once; check IsOpen().
  explicit TLoopbackPeer(uint16_t Port, const std::string& SourceAddress = "127.0.0.1", bool Blocking = true);
  // Takes over an accepted handle.
  static std::unique_ptr<TLoopbackPeer> Adopt(int Handle);
  ~TLoopbackPeer();
  TLoopbackPeer(const TLoopbackPeer&) = delete;
  TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;

  // Receive buffer size asked for before connecting (SO_RCVBUF); 0 leaves the default.
  int ReceiveBufferSize = 0;

  // Connects to 127.0.0.1:Port from SourceAddress, or to [::1]:Port when
  // SourceAddress is an IPv6 address ("::1"). Blocking: the handshake is
  // done when this returns (a listening peer completes it without running
  // its event loop); otherwise the attempt goes on in the background.
  // Returns false with LastError() set when the connect failed at once.
  bool Connect(uint16_t Port, const std::string& SourceAddress = "127.0.0.1", bool Blocking = true);
  bool IsOpen() const { return Fd >= 0; }
  int Handle() const { return Fd; }
  int LastError() const { return Error; }
  // The local port of the connection.
  uint16_t LocalPort() const;

  // Sends every byte, spinning the event loop while the socket is full; false
  // when the send failed or TimeoutMs passed.
  bool Send(std::string_view Bytes, int TimeoutMs = 2000);

  // Appends what has arrived (at most MaxBytes) to Received() without waiting.
  size_t ReadAvailable(size_t MaxBytes = SIZE_MAX);
  // Spins the event loop, reading, until Received() holds Count bytes.
  bool ReadAtLeast(size_t Count, int TimeoutMs = 2000);
  const std::string& Received() const { return Buffer; }
  void ClearReceived() { Buffer.clear(); }

  enum class TEnd { Open, Orderly, Reset };
  // Reads until the connection ends or TimeoutMs passes: Orderly when the other
  // side closed in order, Reset when reading failed (ECONNRESET, ...).
  TEnd WaitForEnd(int TimeoutMs = 2000);

  void Close();           // orderly: FIN
  void ShutdownWrite();   // half close
  void Reset();           // SO_LINGER {1, 0} then close: the other side sees a reset

private:
  int Fd = -1;
  int Error = 0;
  std::string Buffer;
};

class TLoopbackListener {
public:
  // Listens on Address:Port (0 = a free port) with SO_REUSEADDR; Address may
  // be "::1".
  explicit TLoopbackListener(uint16_t Port = 0, const std::string& Address = "127.0.0.1");
  ~TLoopbackListener();
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;

  bool IsOpen() const { return Fd >= 0; }
  uint16_t Port() const { return FPort; }
  // Spins the event loop until a connection waits; nullptr after TimeoutMs.
  std::unique_ptr<TLoopbackPeer> Accept(int TimeoutMs = 2000);
  void Close();

private:
  int Fd = -1;
  uint16_t FPort = 0;
};

// A loopback port with no listener at the moment of the call.
uint16_t UnusedLoopbackPort();

// True when the machine has an IPv6 loopback (a socket can be bound to ::1);
// IPv6 tests skip with that reason otherwise.
bool Ipv6LoopbackAvailable();
inline constexpr const char* NoIpv6Loopback = "this machine has no IPv6 loopback (::1 cannot be bound)";
