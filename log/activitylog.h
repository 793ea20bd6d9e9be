#pragma once
// The activity log of a session: a text file of records, or the same records
// as a pcapng trace when the file's name ends in ".pcapng". Records are
// complete as handed over (their own CR LF framing included); nothing is
// added. A trace keeps each record with the connections it concerns.

#include <string>
#include <string_view>
#include <vector>

#include "log/logfile.h"
#include "log/trace.h"

namespace quillan {

class TActivityLog {
public:
  // Opens Path for this session (a trace when it asks for one; ListenPort is
  // the server's port for records about nobody). A log still open from the
  // running session (the device was reopened) is kept as it is. Returns
  // whether a log is open; on failure errno tells why.
  bool Open(const std::string& Path, uint16_t ListenPort);
  // The session's log is open (records are written).
  bool IsOpen() const { return SessionOpen; }
  // A file (text or trace) is open, whether or not this session writes to it.
  bool FileOpen() const { return File.IsOpen() || Trace.IsOpen(); }
  // Nothing to close.
  bool Closed() const { return !SessionOpen && !FileOpen(); }
  // The session ends without a log (none chosen).
  void Off() { SessionOpen = false; }
  // Writes out what is buffered and closes; errors are ignored.
  void Close();
  // Records wait in a buffer: Flush writes them out and keeps the file open.
  bool Pending() const { return File.Pending() || Trace.Pending(); }
  void Flush();
  bool Tracing() const { return Trace.IsOpen(); }

  // About: the client a record concerns, nullptr for none.
  void Text(const std::string& Record, const TTracePeer* About);
  void Connected(const std::string& Record, const TTracePeer& Peer);
  void Disconnected(const std::string& Record, const TTracePeer& Peer);
  void Transmitted(const std::string& Bytes, const TTracePeer& Owner);
  void Received(const std::string& Bytes, const std::vector<TTracePeer>& To, TGatherEnd End);
  // A connection whose end is not logged: the trace forgets its stream.
  void Forget(const TTracePeer& Peer);

private:
  template <class F>
  void Write(const std::string& Bytes, F&& ToTrace);

  TLogFile File;
  TTraceFile Trace;
  bool SessionOpen = false;
};

}  // namespace quillan
