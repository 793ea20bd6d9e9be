// The TLS port: its files read into a context (at the start of the program,
// on a change of settings, on SIGHUP), each connection's layer made from the
// context in force, and the ban list checked before a handshake starts.

#include "bridge/bridge.h"

#include "log/record.h"
#include "log/timestamp.h"
#include "net/tcpserver.h"
#include "net/tlslayer.h"
#include "net/tlsservercontext.h"
#include "platform/endpoint.h"

namespace quillan {

namespace {

std::string InFolder(const std::string& Dir, const std::string& Name) {
  if (Name.empty() || Name.front() == '/') return Name;
  return Dir + Name;
}

}  // namespace

TTlsFiles TBridge::TlsFilesOf(const TBridgeSettings& Settings) const {
  return {InFolder(AppDir, Settings.TlsCertificate), InFolder(AppDir, Settings.TlsKey),
          InFolder(AppDir, Settings.TlsClientCA)};
}

bool TBridge::LoadTlsContext(bool Reloading) {
  std::string Why;
  std::shared_ptr<TTlsServerContext> Loaded = TTlsServerContext::Load(TlsFilesOf(FSettings), Why);
  if (Loaded) {
    TlsContext = std::move(Loaded);
    return true;
  }
  const std::string Port = std::to_string(FSettings.TlsPort);
  TFailure Report;
  if (Reloading && TlsContext) {
    Report.Last = "TLS files not read again";
    Report.Words = Why + "; the TLS port " + Port + " goes on with the files read before";
  } else {
    Report.Last = "TLS port " + Port + " not opened";
    Report.Words = Why + "; the TLS port " + Port + " is not opened, the server port goes on";
  }
  Report.JournalText = Report.Words;
  ReportFailure(Report);
  // With a window the journal's lines are off; the reason goes to standard error all the same.
  if (!JournalLines()) ReportLine(TPriority::Error, Report.Words);
  TlsTrouble = FLastError;
  return false;
}

void TBridge::ReloadTlsFiles() {
  if (FSettings.TlsPort == 0) return;
  const bool WasShut = !TlsContext;
  if (!LoadTlsContext(true)) return;
  JournalRecord(TPriority::Info, "TLS files read again: " + TlsContext->Subject() + ", valid until " +
                                     TlsContext->NotAfter());
  if (WasShut) FServer->SetListeners(ListenerSpecs());
}

// The TLS port is listed only while a context is in force (ListenerSpecs),
// and a context is only ever replaced by another, so there always is one here.
std::unique_ptr<TStreamLayer> TBridge::MakeTlsLayer(TTcpConnection*) {
  return std::make_unique<TTlsLayer>(TlsContext);
}

void TBridge::ScreenAccepted(TTcpConnection* Client, bool& Accept) {
  if (Client->ListenerTag() != TlsListener || !ListsRefuse(Client->Host())) return;
  Accept = false;
  const std::string Line =
      "Client refused before the TLS handshake (ban list) " + HostAndPort(Client->Host(), Client->PeerEnd().Port);
  Note(TextRecord(Line, NowStamp()), Line, FSettings.LogConnections, TPriority::Info);
}

}  // namespace quillan
