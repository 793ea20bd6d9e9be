#pragma once
// Turns the readiness of one non-blocking socket handle into the notifications
// the socket components expect, delivered on the UI thread through the
// dispatch helper:
//   Accept  (listening handle) when a connection waits; announced again after
//           each accept call while more wait.
//   Connect (connecting handle) once, with 0 or the attempt's error.
//   Read    (connected handle) when bytes are pending; announced again after a
//           receive while bytes remain. A Read that nobody answers with a
//           receive is not repeated until the next receive, so a handler that
//           ignores a handle cannot make the loop spin.
//   Close   once per connection: 0 when the peer closed in order, the mapped
//           error (10054, ...) when the connection was reset or aborted, or
//           when sending the kept bytes failed.
// Error codes are Windows Sockets numbers (net/wsaerrors.h).
//
// The watcher also keeps the bytes the kernel did not take on a send and sends
// them, oldest first, as soon as the socket can take more. Its write notifier
// is on only while such bytes wait (or while a connect is under way); left on,
// the event loop would spin.
//
// Destroying the watcher cancels the subscription: no notification follows,
// and unsent bytes are dropped. It does not close the handle.

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <string>

class QSocketNotifier;
class TCustomSocket;

// Notification kinds: the Windows Sockets event bits.
enum : int { FD_READ = 1, FD_WRITE = 2, FD_OOB = 4, FD_ACCEPT = 8, FD_CONNECT = 16, FD_CLOSE = 32 };

class TSocketNotifier : public QObject {
  Q_OBJECT
public:
  enum class TMode { Listening, Connecting, Connected };

  // Notifications for Handle go to Target->SocketNotification.
  TSocketNotifier(int Handle, TCustomSocket* Target, TMode Mode);
  ~TSocketNotifier() override;

  int Handle() const { return FHandle; }

  // Called after every receive or accept on the handle: the next Read or Accept
  // may be announced again.
  void Rearm();

  // While paused no Read (and so no Close) is announced; the peer's bytes wait
  // in the kernel, and TCP holds the peer back once its buffers are full.
  // Resuming announces what has waited.
  void SetReadPaused(bool Paused);
  bool ReadPaused() const { return Paused; }

  // The byte count this watcher found pending on Handle just before it
  // announced Read, taken once by the handler's first look so that it need
  // not ask the kernel again; false outside that announcement.
  static bool TakeAnnouncedPending(int Handle, int32_t& Count);

  enum class TSendResult { Done, Failed, Overflow };
  // Sends Data after any bytes kept from earlier sends. What the kernel does
  // not take now is kept and sent later. Failed: the send failed, Error holds
  // errno. Overflow: keeping the rest would take the kept bytes past MaxKept;
  // nothing of Data is kept.
  TSendResult Send(const char* Data, size_t Length, size_t MaxKept, int& Error);
  size_t Unsent() const { return Pending.size() - PendingOffset; }

private:
  void ReadReady();
  void WriteReady();
  void Flush();
  void UpdateWriteNotifier();
  // Runs the target's handler; returns false when this watcher was destroyed
  // inside it (then nothing of it may be touched).
  bool Deliver(int Kind, int32_t ErrorCode);
  void DeliverClose(int32_t ErrorCode);

  int FHandle;
  TCustomSocket* Target;
  TMode Mode;
  QSocketNotifier* ReadNotifier;
  QSocketNotifier* WriteNotifier;
  bool Consumed = false;
  bool CloseDelivered = false;
  bool Paused = false;
  std::string Pending;
  size_t PendingOffset = 0;
};

// Creates a non-blocking, close-on-exec IPv4 TCP socket; -1 with errno set on
// failure.
int CreateStreamSocket();
