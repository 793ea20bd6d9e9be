#pragma once
// Turns the readiness of one non-blocking socket handle into notifications,
// handed to a sink (a plain callback) on the UI thread through the dispatch
// helper:
//   Accept  (listening handle) when a connection waits; announced again after
//           each accept call while more wait.
//   Connect (connecting handle) once, with 0 or the attempt's error.
//   Read    (connected handle) when bytes are pending, with the count found;
//           announced again after a receive while bytes remain. A Read that
//           nobody answers with a receive is not repeated until the next
//           receive, so a handler that ignores a handle cannot make the loop
//           spin.
//   Close   once per connection: 0 when the peer closed in order, after
//           every byte it sent before has been announced and read; the mapped
//           error (ConnectionReset, ...) when the connection was reset or aborted, or
//           when sending the kept bytes failed.
// Error codes are the program's socket error numbers (net/socketerror.h).
//
// The watcher also keeps the bytes the kernel did not take on a send and sends
// them, oldest first, as soon as the socket can take more. It asks for
// writability only while such bytes wait (or while a connect is under way);
// left on, the event loop would spin.
//
// All watchers share one epoll set, which the event loop watches as a single
// descriptor: a wake-up costs the same however many connections are open.
//
// Destroying the watcher cancels the subscription: no notification follows,
// and unsent bytes are dropped. It does not close the handle.

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quillan {

// What a notification announces.
enum class TSocketEvent { Read, Accept, Connect, Close };

// Receives every notification: the handle, the kind, 0 or an error number, and
// for Read the byte count found pending just before (0 for other kinds).
using TSocketSink = std::function<void(int Handle, TSocketEvent Kind, int32_t ErrorCode, int32_t Pending)>;

class TSocketNotifier : public QObject {
  Q_OBJECT
public:
  enum class TMode { Listening, Connecting, Connected };

  TSocketNotifier(int Handle, TMode Mode, TSocketSink Sink);
  ~TSocketNotifier() override;

  int Handle() const { return FHandle; }
  // False when the shared set could not be made (no descriptor left for it):
  // then nothing about the handle is ever announced.
  bool Watching() const { return Key != 0; }

  // Called after every receive or accept on the handle: the next Read or Accept
  // may be announced again.
  void Rearm();

  // While paused no Read or Accept is announced; a connection's bytes wait in
  // the kernel, and TCP holds the peer back once its buffers are full. A
  // paused connection is still watched for its end. When its peer resets or
  // fails, Close is announced at once with the error (bytes it sent and nobody
  // read are lost with it), and so it is when the peer closes in order with
  // nothing left unread: a departed client does not hold its descriptor until
  // reading resumes. A peer that closes in order with bytes still unread
  // keeps its connection, paused and closing, until reading resumes: then
  // those bytes are announced as usual, in order, and the Close after them. A
  // reset meanwhile still ends it at once. Resuming announces what has
  // waited.
  void SetReadPaused(bool Paused);
  bool ReadPaused() const { return Paused; }

  enum class TSendResult { Done, Failed, Overflow };
  // Sends Data after any bytes kept from earlier sends. What the kernel does
  // not take now is kept and sent later. Failed: the send failed, Error holds
  // errno. Overflow: keeping the rest would take the kept bytes past MaxKept;
  // nothing of Data is kept.
  TSendResult Send(const char* Data, size_t Length, size_t MaxKept, int& Error);
  size_t Unsent() const { return Pending.size() - PendingOffset; }

  // Called by the shared set with the epoll events found for the handle.
  void Ready(uint32_t Events);

private:
  void ReadReady();
  void WriteReady();
  void PeerEnded();
  void Flush();
  void UpdateWriting();
  void UpdateReading();
  void StopReading();
  // Tells the set what is wanted now: reading, the end of a paused
  // connection, writing.
  void UpdateInterest();
  // Runs the sink; returns false when this watcher was destroyed inside it
  // (then nothing of it may be touched).
  bool Deliver(TSocketEvent Kind, int32_t ErrorCode, int32_t Count = 0);
  void DeliverClose(int32_t ErrorCode);

  int FHandle;
  TMode Mode;
  TSocketSink Sink;
  uint64_t Key;
  uint32_t Registered = 0;  // the events the set asks for now
  bool ReadOn = false;
  bool WriteOn = false;
  bool Consumed = false;
  bool CloseDelivered = false;
  bool Paused = false;
  bool EndWatched = false;
  bool FailureWatched = false;
  // The peer of the paused connection has closed in order with bytes still
  // unread; the close is found again once they have been read.
  bool PeerFinished = false;
  std::string Pending;
  size_t PendingOffset = 0;
};

}  // namespace quillan
