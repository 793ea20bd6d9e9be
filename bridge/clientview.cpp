// The client list's tooltip and context menu. The bridge's handlers only bump
// counters in ClientFigures; the text is built when a tooltip is about to
// show, so a chunk costs nothing more than the counting.

#include "bridge/clientview.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QHelpEvent>
#include <QListWidget>
#include <QMenu>

#include <chrono>

#include "app/Unit1.h"
#include "bridge/patterns.h"
#include "platform/application.h"
#include "platform/endpoint.h"

namespace {

QString Address(const TSimpleTCPClient* Client, const TClientFigures& Figures) {
  return QString::fromLatin1(Client->Host().c_str()) + ":" + QString::number(Figures.PeerPort);
}

// Builds the tooltip of a list line as it is about to show.
class TClientTips : public QObject {
public:
  explicit TClientTips(TForm1& Owner) : QObject(&Owner), Form(Owner) {}
  bool eventFilter(QObject*, QEvent* Event) override {
    if (Event->type() == QEvent::ToolTip) {
      QListWidgetItem* Item = Form.CLS->itemAt(static_cast<QHelpEvent*>(Event)->pos());
      if (Item) Item->setToolTip(ClientTip(Form, Form.CLS->row(Item)));
    }
    return false;
  }

private:
  TForm1& Form;
};

}  // namespace

void NoteClientConnected(BridgeState& Bridge, const TProofList& Clients, const TSimpleTCPClient* Client) {
  if (Bridge.ClientFigures.size() >= static_cast<size_t>(Clients.Count())) {
    std::unordered_map<uint64_t, TClientFigures> Live;
    for (int I = 0; I < Clients.Count(); ++I) {
      const auto Found = Bridge.ClientFigures.find(Clients[I]->Serial());
      if (Found != Bridge.ClientFigures.end()) Live.insert(*Found);
    }
    Bridge.ClientFigures.swap(Live);
  }
  TClientFigures& Figures = Bridge.ClientFigures[Client->Serial()];
  Figures = {};
  TEndpoint Peer, Local;
  if (SocketEndpoints(Client->Socket(), Peer, Local)) Figures.PeerPort = Peer.Port;
  Figures.ConnectedAtMs = QDateTime::currentMSecsSinceEpoch();
}

TClientFigures* FiguresOf(BridgeState& Bridge, const TConnId& Id) {
  const auto Found = Bridge.ClientFigures.find(Id.Serial);
  return Found == Bridge.ClientFigures.end() ? nullptr : &Found->second;
}

TConnId IdOf(const TSimpleTCPClient* Client) { return {Client->Socket(), Client->Serial()}; }

TSimpleTCPClient* ClientById(const TProofList& Clients, const TConnId& Id) {
  for (int I = 0; I < Clients.Count(); ++I)
    if (IdOf(Clients[I]) == Id) return Clients[I];
  return nullptr;
}

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The rows of CLS are ListedClients, in order, whenever the two have as many
// entries; a row whose connection has gone (a reset leaves its row until the
// next event) finds nobody, even when its handle number is in use again.
TSimpleTCPClient* ClientAtRow(TForm1& Form, int Row) {
  if (!Form.Server->Clients || Row < 0 || Form.CLS->count() != int(Form.ListedClients.size()) ||
      Row >= Form.CLS->count())
    return nullptr;
  return ClientById(*Form.Server->Clients, Form.ListedClients[size_t(Row)]);
}

QString ClientTip(TForm1& Form, int Row) {
  const TSimpleTCPClient* Client = ClientAtRow(Form, Row);
  if (!Client) return {};
  const TConnId Id = IdOf(Client);
  const TClientFigures* Figures = FiguresOf(Form.Bridge, Id);
  if (!Figures) return {};
  const TClientFigures& F = *Figures;
  QStringList Lines;
  Lines << "Address: " + Address(Client, F);
  Lines << "Connected: " + QDateTime::fromMSecsSinceEpoch(F.ConnectedAtMs).toString("yyyy-MM-dd hh:mm:ss");
  Lines << QString("Bytes from client: %1").arg(F.BytesFrom);
  Lines << QString("Bytes to client: %1").arg(F.BytesTo);
  Lines << QString("Chunks refused: %1 (ban list %2, \"Strictly 1\" %3)")
               .arg(F.RefusedBanList + F.RefusedStrictlyOne)
               .arg(F.RefusedBanList)
               .arg(F.RefusedStrictlyOne);
  Lines << QString("Chunks cut: %1 (overflow, %2 byte(s) lost)").arg(F.Overflows).arg(F.OverflowBytes);
  if (Form.Bridge.AccessHolder == Id)
    Lines << QString("Holds access for %1 s").arg(double(SteadyMs() - F.HolderSinceMs) / 1000.0, 0, 'f', 1);
  else
    Lines << "Does not hold access";
  return Lines.join('\n');
}

QMenu* ClientMenu(TForm1& Form, int Row, QWidget* Parent) {
  auto* Menu = new QMenu(Parent);
  const TSimpleTCPClient* Client = ClientAtRow(Form, Row);
  if (!Client) return Menu;
  const TConnId Id = IdOf(Client);
  // The actions look the connection up again: it may have gone meanwhile.
  auto Live = [&Form, Id] { return ClientById(*Form.Server->Clients, Id); };
  QObject::connect(Menu->addAction("Disconnect"), &QAction::triggered, Menu, [&Form, Live] {
    Dispatch([&] {
      if (TSimpleTCPClient* Target = Live()) Form.Server->Disconnect(Target);
      Form.ShowTrayState();
    });
  });
  QObject::connect(Menu->addAction("Copy address"), &QAction::triggered, Menu, [&Form, Live, Id] {
    const TSimpleTCPClient* Target = Live();
    const TClientFigures* Figures = FiguresOf(Form.Bridge, Id);
    if (Target && Figures) QApplication::clipboard()->setText(Address(Target, *Figures));
  });
  return Menu;
}

void InstallClientView(TForm1& Form) {
  Form.CLS->viewport()->installEventFilter(new TClientTips(Form));
  Form.CLS->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(Form.CLS, &QWidget::customContextMenuRequested, &Form, [&Form](const QPoint& At) {
    QListWidgetItem* Item = Form.CLS->itemAt(At);
    if (!Item) return;
    QMenu* Menu = ClientMenu(Form, Form.CLS->row(Item), Form.CLS);
    Menu->setAttribute(Qt::WA_DeleteOnClose);
    Menu->popup(Form.CLS->viewport()->mapToGlobal(At));
  });
}
