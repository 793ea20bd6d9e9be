// Client admission and the client list: the ban and VIP lists, the
// single-user rule of the "Strictly 1" modes, the list box CLS and the access
// messages of "Strictly 1i". Admission never refuses or closes a connection;
// a client that is not admitted stays connected and is simply not served.

#include <QComboBox>
#include <QCheckBox>
#include <QListWidget>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/Unit1.h"
#include "bridge/clientview.h"
#include "bridge/transmit.h"
#include "bridge/patterns.h"
#include "bridge/settingsmap.h"
#include "log/record.h"
#include "log/timestamp.h"
#include "platform/journal.h"
#include "platform/readfile.h"

namespace {

QString Latin1(const std::string& Text) { return QString::fromLatin1(Text.data(), qsizetype(Text.size())); }

// More rows than this gone at once are cheaper to rebuild than to take out
// one by one.
constexpr size_t MaxRowsDroppedInPlace = 64;

// Sends an access message of "Strictly 1i"; it counts among the bytes sent to
// the client, as chunks do. A failed send is reported by the server's error
// event (Client is then gone).
void SendAccessMessage(TSimpleTCPServer& Server, BridgeState& Bridge, TSimpleTCPClient* Client,
                       const std::string& Message) {
  const TConnId Id = IdOf(Client);
  if (Server.SendBuffer(Client, Message.data(), int32_t(Message.size())) > 0)
    if (TClientFigures* Figures = FiguresOf(Bridge, Id)) Figures->BytesTo += static_cast<int64_t>(Message.size());
}

}  // namespace

void TForm1::LoadFile(const std::string& Ext) {
  std::vector<std::string>* Target = Ext == "vip" ? &Bridge.VipList : Ext == "ban" ? &Bridge.BanList : nullptr;
  const std::string Path = Bridge.AppDir + Bridge.AppBaseName + "." + Ext;
  const TFileBytes File = ReadRegularFile(Path);
  // A ban list that is there but cannot be read leaves addresses served that
  // the operator meant to refuse: that is said on standard error. A missing
  // list is normal and stays silent.
  if (Ext == "ban" && (File.State == TFileBytes::Unreadable || File.Error == ENODEV))
    ReportLine(TPriority::Error, "Cannot read the ban list " + Path + ": " +
                                     (File.Error == ENODEV ? std::string("not a regular file") : std::strerror(File.Error)) +
                                     (File.Bytes.empty() ? "; no address is banned" : "; only its first part is used"));
  if (!Target) return;
  for (std::string& Line : ListFileLines(File.Bytes, File.State == TFileBytes::Read)) Target->push_back(std::move(Line));
}

bool TForm1::Banned(const std::string& Host, int32_t Socket) const {
  bool Refused = InList(Bridge.BanList, Host) && !InList(Bridge.VipList, Host);
  // Single-user rule: only the oldest connection is served; VIPs included.
  // Live connections have distinct handles, so the handle tells them apart.
  const TProofList* Clients = Server->Clients;
  if (Bridge.TdmaSlot == StrictlyOneSlot && Clients && Clients->Count() > 1 && Socket != (*Clients)[0]->Socket()) Refused = true;
  return Refused;
}

// One line of CLS: the connection is shown as refused when the ban list
// refuses its address, or when the single-user rule is on and it is not the
// first connection.
std::string TForm1::ClientLine(const TSimpleTCPClient* Client, bool First) const {
  const std::string Socket = std::to_string(Client->Socket());
  if (Banned(Client->Host(), Client->Socket()) || (Bridge.TdmaSlot == StrictlyOneSlot && !First))
    return "[" + Socket + "] " + Client->Host() + " - banned";
  return "[" + Socket + "] " + Client->Host() + ":" + std::to_string(Client->Port());
}

// Appends one line per connection to CLS (the caller has just cleared it). In
// the connect and disconnect modes it also sends the "Strictly 1i" messages
// and, on a connect, notes the first connection. A failed send is reported by
// the server's error event, which ends this rebuild.
void TForm1::VypisKlienty(TClientListMode Mode) {
  TProofList& Clients = *Server->Clients;
  const int Count = Clients.Count();
  const bool Informed = Bridge.TdmaSlot == StrictlyOneSlot && CBTDMA->currentIndex() == StrictlyOneInformedIndex;
  ListedClients.clear();
  ListedStrict = Bridge.TdmaSlot == StrictlyOneSlot;
  for (int I = 1; I <= Count; ++I) {
    // A failed send may have removed a connection; the list then ends early.
    if (I > Clients.Count()) break;
    TSimpleTCPClient* Client = Clients[I - 1];
    CLS->addItem(Latin1(ClientLine(Client, I == 1)));
    const TConnId Id = IdOf(Client);
    ListedClients.push_back(Id);

    if (Mode == TClientListMode::AfterConnect && I == Count && I > 1 && Informed) {
      SendAccessMessage(*Server, Bridge, Client, Bridge.AccessDeniedMsg);
    } else if (Mode == TClientListMode::AfterConnect && I == 1) {
      Bridge.FirstClientSocket = Id;
    } else if (Mode == TClientListMode::AfterDisconnect && Count == 1 && Informed && Id != Bridge.FirstClientSocket) {
      SendAccessMessage(*Server, Bridge, Client, Bridge.AccessAllowedMsg);
    }
  }
}

// Brings CLS in line with the server's list as a rebuild would, without
// rewriting the rows that stay: rows of connections that are gone (a reset
// drops a connection without a disconnect event) are taken out, and the
// first row is written again, as it may turn from refused to served. New
// connections are not added. Returns the number of connections at the end of
// the server's list that have no row yet, or -1 when CLS cannot follow (the
// list box was cleared, the access mode changed since the rows were written,
// or too much changed) and only a rebuild is right.
int TForm1::FollowClientList() {
  const TProofList& Clients = *Server->Clients;
  if (CLS->count() != int(ListedClients.size()) || ListedStrict != (Bridge.TdmaSlot == StrictlyOneSlot)) return -1;
  // Both lists keep the order of arrival and a serial is never reused, so a
  // row that does not match the next live connection belongs to one that is
  // gone.
  std::vector<size_t> Gone;
  int Live = 0;
  for (size_t Row = 0; Row < ListedClients.size(); ++Row) {
    if (Live < Clients.Count() && ListedClients[Row] == IdOf(Clients[Live])) {
      ++Live;
    } else if (Gone.size() < MaxRowsDroppedInPlace) {
      Gone.push_back(Row);
    } else {
      return -1;
    }
  }
  for (auto Row = Gone.rbegin(); Row != Gone.rend(); ++Row) {
    Bridge.ClientFigures.erase(ListedClients[*Row].Serial);
    delete CLS->takeItem(int(*Row));
    ListedClients.erase(ListedClients.begin() + std::ptrdiff_t(*Row));
  }
  if (!ListedClients.empty()) {
    const QString First = Latin1(ClientLine(Clients[0], true));
    if (CLS->item(0)->text() != First) CLS->item(0)->setText(First);
  }
  return Clients.Count() - Live;
}

void TForm1::ServerClientConnected(TSimpleTCPServer*, TSimpleTCPClient* Client) {
  if (Bridge.ReadersPaused) Server->PauseReading(Client, true);
  const TConnId Id = IdOf(Client);
  TProofList& Clients = *Server->Clients;
  const int Count = Clients.Count();
  // First the rows (and figures) of connections that are gone, so that
  // noting the new one finds nothing left to clear.
  const bool OneNew = FollowClientList() == 1 && Clients[Count - 1] == Client;
  NoteClientConnected(Bridge, Clients, Client);
  // A trace learns the connection's addresses while its socket is there.
  if (Bridge.Trace.IsOpen()) TracePeer(Id, Client);
  if (OneNew) {
    // The rows already there keep their text: only the new last row is added,
    // and the connect-time duties of the rebuild are done on the first and
    // the newest connection directly.
    CLS->addItem(Latin1(ClientLine(Client, Count == 1)));
    ListedClients.push_back(Id);
    Bridge.FirstClientSocket = IdOf(Clients[0]);
    if (Count > 1 && Bridge.TdmaSlot == StrictlyOneSlot && CBTDMA->currentIndex() == StrictlyOneInformedIndex)
      SendAccessMessage(*Server, Bridge, Client, Bridge.AccessDeniedMsg);
  } else {
    CLS->clear();
    ListedClients.clear();
    VypisKlienty(TClientListMode::AfterConnect);
  }
  const std::string Record =
      TextRecord("Client connected " + Client->Host() + ":" + std::to_string(Client->Port()), NowStamp());
  if (CC->isChecked()) LogniText(Record, TRecordKind::Connected, Id);
  JournalRecord(TPriority::Info, Record);
}

void TForm1::ServerClientDisconnected(TSimpleTCPServer*, TSimpleTCPClient* Client) {
  const TConnId Id = IdOf(Client);
  const std::string Record =
      TextRecord("Client disconnected " + Client->Host() + ":" + std::to_string(Client->Port()), NowStamp());
  if (CC->isChecked()) LogniText(Record, TRecordKind::Disconnected, Id);
  JournalRecord(TPriority::Info, Record);
  if (Bridge.Trace.IsOpen()) Bridge.Trace.Forget(TracePeer(Id, Client));
  Bridge.ClientFigures.erase(Id.Serial);
  TProofList& Clients = *Server->Clients;
  // The leaving connection is already out of the server's list: its row goes
  // with those of connections that are gone.
  if (FollowClientList() == 0) {
    const int Count = Clients.Count();
    if (Count == 1 && Bridge.TdmaSlot == StrictlyOneSlot && CBTDMA->currentIndex() == StrictlyOneInformedIndex &&
        ListedClients.front() != Bridge.FirstClientSocket)
      SendAccessMessage(*Server, Bridge, Clients[0], Bridge.AccessAllowedMsg);
  } else {
    CLS->clear();
    ListedClients.clear();
    if (Clients.Count() >= 1) VypisKlienty(TClientListMode::AfterDisconnect);
  }
}
