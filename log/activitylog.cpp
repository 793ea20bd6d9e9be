#include "log/activitylog.h"

#include "log/timestamp.h"

namespace quillan {

bool TActivityLog::Open(const std::string& Path, uint16_t ListenPort) {
  if (File.IsOpen() || Trace.IsOpen()) return SessionOpen = true;
  SessionOpen = IsTraceFileName(Path) ? Trace.Open(Path, ListenPort) : File.Open(Path);
  return SessionOpen;
}

void TActivityLog::Flush() {
  File.Flush();
  if (Trace.IsOpen()) Trace.Flush();
}

void TActivityLog::Close() {
  File.Close();
  Trace.Close();
  SessionOpen = false;
}

// Every record switches the timestamps to the long style, as the records of
// the log always had it. The text log takes the bytes alone; the trace
// takes them with the connections they concern (ToTrace).
template <class F>
void TActivityLog::Write(const std::string& Bytes, F&& ToTrace) {
  if (!SessionOpen) return;
  SetStampStyle(TStampStyle::Long);
  if (Trace.IsOpen())
    ToTrace();
  else
    File.Write(Bytes);
}

void TActivityLog::Text(const std::string& Record, const TTracePeer* About) {
  Write(Record, [&] { Trace.Text(Record, About); });
}

void TActivityLog::Connected(const std::string& Record, const TTracePeer& Peer) {
  Write(Record, [&] { Trace.Connected(Record, Peer); });
}

void TActivityLog::Disconnected(const std::string& Record, const TTracePeer& Peer) {
  Write(Record, [&] { Trace.Disconnected(Record, Peer); });
}

void TActivityLog::Transmitted(const std::string& Bytes, const TTracePeer& Owner) {
  Write(Bytes, [&] { Trace.Transmitted(Bytes, Owner); });
}

void TActivityLog::Received(const std::string& Bytes, const std::vector<TTracePeer>& To, TGatherEnd End) {
  Write(Bytes, [&] { Trace.Received(Bytes, To, End); });
}

void TActivityLog::Forget(const TTracePeer& Peer) {
  if (Trace.IsOpen()) Trace.Forget(Peer);
}

}  // namespace quillan
