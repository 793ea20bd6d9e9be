#include "log/activitylog.h"

#include "log/timestamp.h"

bool TActivityLog::Open(const std::string& Path, uint16_t ListenPort) {
  if (File.IsOpen() || Trace.IsOpen()) return SessionOpen = true;
  SessionOpen = IsTraceFileName(Path) ? Trace.Open(Path, ListenPort) : File.Open(Path);
  return SessionOpen;
}

void TActivityLog::Close() {
  File.Close();
  Trace.Close();
  SessionOpen = false;
}

// Every record switches the timestamps to the long style, as the records of
// the log always had it.
void TActivityLog::Text(const std::string& Record, const TTracePeer* About) {
  if (!SessionOpen) return;
  SetStampStyle(TStampStyle::Long);
  if (Trace.IsOpen())
    Trace.Text(Record, About);
  else
    File.Write(Record);
}

void TActivityLog::Connected(const std::string& Record, const TTracePeer& Peer) {
  if (!SessionOpen) return;
  SetStampStyle(TStampStyle::Long);
  if (Trace.IsOpen())
    Trace.Connected(Record, Peer);
  else
    File.Write(Record);
}

void TActivityLog::Disconnected(const std::string& Record, const TTracePeer& Peer) {
  if (!SessionOpen) return;
  SetStampStyle(TStampStyle::Long);
  if (Trace.IsOpen())
    Trace.Disconnected(Record, Peer);
  else
    File.Write(Record);
}

void TActivityLog::Transmitted(const std::string& Bytes, const TTracePeer& Owner) {
  if (!SessionOpen) return;
  SetStampStyle(TStampStyle::Long);
  if (Trace.IsOpen())
    Trace.Transmitted(Bytes, Owner);
  else
    File.Write(Bytes);
}

void TActivityLog::Received(const std::string& Bytes, const std::vector<TTracePeer>& To, TGatherEnd End) {
  if (!SessionOpen) return;
  SetStampStyle(TStampStyle::Long);
  if (Trace.IsOpen())
    Trace.Received(Bytes, To, End);
  else
    File.Write(Bytes);
}

void TActivityLog::Forget(const TTracePeer& Peer) {
  if (Trace.IsOpen()) Trace.Forget(Peer);
}
