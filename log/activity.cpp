// The activity log: the one writing routine, the "Log to File" group's
// buttons and caption, and opening and closing the file around a session.

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QStringList>
#include <cerrno>
#include <cstring>

#include "app/Unit1.h"
#include "log/timestamp.h"
#include "log/trace.h"
#include "platform/endpoint.h"
#include "platform/journal.h"

namespace {

// The dialog's filter text "Description|pattern|Description|pattern" as Qt
// name filters. "*.*" is meant as every file; Qt would read it as "names
// with a dot", so it is given as "*".
QStringList NameFilters(const std::string& Filter) {
  const QStringList Parts = QString::fromLatin1(Filter).split(u'|');
  QStringList Result;
  for (qsizetype I = 0; I + 1 < Parts.size(); I += 2) {
    const QString Pattern = Parts[I + 1] == QLatin1String("*.*") ? QStringLiteral("*") : Parts[I + 1];
    QString Description = Parts[I];
    const qsizetype Open = Description.lastIndexOf(u'(');
    if (Open > 0 && Description.endsWith(u')')) Description = Description.left(Open).trimmed();
    Result << Description + QStringLiteral(" (") + Pattern + u')';
  }
  return Result;
}

// The real save dialog, set up as the log file wants it: no overwrite
// question (an existing file is continued), hidden files shown, and Qt's own
// dialog so that nothing lands in the desktop's recently-used list. Runs
// again while the chosen folder does not exist.
bool ExecuteSaveDialog(QWidget* Owner, TSaveDialog& Dialog) {
  QFileDialog Box(Owner, QString::fromLatin1(Dialog.Title));
  Box.setOption(QFileDialog::DontUseNativeDialog, true);
  Box.setOption(QFileDialog::DontConfirmOverwrite, true);
  Box.setAcceptMode(QFileDialog::AcceptSave);
  Box.setFileMode(QFileDialog::AnyFile);
  Box.setFilter(Box.filter() | QDir::Hidden);
  const QStringList Filters = NameFilters(Dialog.Filter);
  Box.setNameFilters(Filters);
  if (!Filters.isEmpty()) Box.selectNameFilter(Filters.first());
  Box.setDefaultSuffix(QString::fromLatin1(Dialog.DefaultExt));
  // A name typed without extension gets the one of the chosen filter.
  QObject::connect(&Box, &QFileDialog::filterSelected, &Box, [&Box, &Dialog](const QString& Filter) {
    const qsizetype Dot = Filter.lastIndexOf(QStringLiteral("(*."));
    const QString Suffix = Dot < 0 ? QString() : Filter.mid(Dot + 3).chopped(1);
    Box.setDefaultSuffix(Suffix.isEmpty() || Suffix.contains(u'*') ? QString::fromLatin1(Dialog.DefaultExt) : Suffix);
  });
  Box.setDirectory(QFile::decodeName(QByteArray::fromStdString(Dialog.InitialDir)));
  if (!Dialog.FileName.empty()) Box.selectFile(QFile::decodeName(QByteArray::fromStdString(Dialog.FileName)));
  for (;;) {
    if (Box.exec() != QDialog::Accepted || Box.selectedFiles().isEmpty()) return false;
    const QString Chosen = Box.selectedFiles().first();
    if (!QFileInfo(Chosen).absoluteDir().exists()) continue;
    Dialog.FileName = QFile::encodeName(Chosen).toStdString();
    return true;
  }
}

}  // namespace

// The single routine through which every record goes. Records are complete
// as handed over (their own CR LF framing included); nothing is added. A
// trace keeps the same records with the connections they concern.
void TForm1::LogniText(const std::string& Record, TRecordKind Kind, TConnId About) {
  if (!Bridge.LogOpen) return;
  SetStampStyle(TStampStyle::Long);
  TTraceFile& Trace = Bridge.Trace;
  if (!Trace.IsOpen()) {
    Bridge.LogFile.Write(Record);
    return;
  }
  switch (Kind) {
    case TRecordKind::Text:
      if (About.IsNobody()) {
        Trace.Text(Record, nullptr);
      } else {
        const TTracePeer Peer = TracePeer(About);
        Trace.Text(Record, &Peer);
      }
      break;
    case TRecordKind::Connected:
      Trace.Connected(Record, TracePeer(About));
      break;
    case TRecordKind::Disconnected:
      Trace.Disconnected(Record, TracePeer(About));
      break;
    case TRecordKind::Transmitted:
      Trace.Transmitted(Record, TracePeer(About));
      break;
    case TRecordKind::Received: {
      std::vector<TTracePeer> To;
      To.reserve(Bridge.RxSentTo.size());
      for (const TConnId& Id : Bridge.RxSentTo) To.push_back(TracePeer(Id));
      Trace.Received(Record, To, Bridge.RxEnd);
      break;
    }
  }
}

// Looked up once per connection: the live connection's socket, else what was
// kept from when it was live. A connection never seen live shows as 0.0.0.0:0.
TTracePeer TForm1::TracePeer(const TConnId& Id, const TSimpleTCPClient* Live) {
  auto& Known = Bridge.TracePeers;
  if (const auto Found = Known.find(Id.Serial); Found != Known.end() && Found->second.Socket == Id.Socket)
    return Found->second;
  if (!Live) {
    const TProofList& Clients = *Server->Clients;
    for (int I = 0; I < Clients.Count() && !Live; ++I)
      if (Clients[I]->Socket() == Id.Socket && Clients[I]->Serial() == Id.Serial) Live = Clients[I];
  }
  TTracePeer Peer;
  Peer.Socket = Id.Socket;
  Peer.Server.Port = Server->Port();
  if (!Live || !SocketEndpoints(Live->Socket(), Peer.Client, Peer.Server)) return Peer;
  // Connections removed by an error never say goodbye; start afresh past a bound.
  if (Known.size() >= 65536) Known.clear();
  Known[Id.Serial] = Peer;
  return Peer;
}

void TForm1::UpdateFileName() {
  const std::string& Name = SaveDialog1.FileName;
  const size_t Slash = Name.find_last_of('/');
  const std::string Part = Slash == std::string::npos ? Name : Name.substr(Slash + 1);
  if (Part.empty())
    GroupBox5->setTitle(QStringLiteral("Log to File"));
  else
    GroupBox5->setTitle(QStringLiteral("Log to File - ") + QFile::decodeName(QByteArray::fromStdString(Part)));
}

// "...": choose the log file. Relative names are relative to the program's
// folder, so the dialog starts there.
void TForm1::Button1Click() {
  TSaveDialog Choice = SaveDialog1;
  Choice.InitialDir = Bridge.AppDir;
  const bool Chosen = SaveDialog1.OnExecute ? SaveDialog1.OnExecute(Choice) : ExecuteSaveDialog(this, Choice);
  if (Chosen) SaveDialog1.FileName = Choice.FileName;
  UpdateFileName();
}

// "x": logging off; the next session start opens no file.
void TForm1::Button2Click() {
  SaveDialog1.FileName.clear();
  UpdateFileName();
}

// Session start. A log still open from the running session (the serial port
// was reopened) is kept as it is, buffered records included, rather than
// opened a second time.
void TForm1::OpenLogFile() {
  if (Bridge.LogFile.IsOpen() || Bridge.Trace.IsOpen()) {
    Bridge.LogOpen = true;
    return;
  }
  if (SaveDialog1.FileName.empty()) {
    Bridge.LogOpen = false;
    return;
  }
  const std::string Path = LogFilePath(Bridge.AppDir, SaveDialog1.FileName);
  if (IsTraceFileName(Path))
    Bridge.LogOpen = Bridge.Trace.Open(Path, Server->Port());
  else
    Bridge.LogOpen = Bridge.LogFile.Open(Path);
  // The session runs without its log, as chosen; the reason goes to
  // standard error so that it is not lost without a word.
  if (!Bridge.LogOpen)
    ReportLine(TPriority::Warning, "Cannot open the log file " + Path + ": " +
                                       (errno == EWOULDBLOCK ? "in use by another program" : std::strerror(errno)));
}

// "Stop" and exit: the rest of the buffer reaches the file; errors are ignored.
void TForm1::CloseLogFile() {
  if (!Bridge.LogOpen && !Bridge.LogFile.IsOpen() && !Bridge.Trace.IsOpen()) return;
  Bridge.LogFile.Close();
  Bridge.Trace.Close();
  Bridge.TracePeers.clear();
  Bridge.LogOpen = false;
}
