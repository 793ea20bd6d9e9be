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

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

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

TSimpleTCPClient* ClientAtRow(TForm1& Form, int Row) {
  const QListWidgetItem* Item = Form.CLS->item(Row);
  if (!Item || !Form.Server->Clients) return nullptr;
  // Every line starts with "[" + socket handle + "]"; live connections have
  // distinct handles.
  const QString Text = Item->text();
  const qsizetype Close = Text.indexOf(']');
  bool Ok = false;
  const int Socket = Text.startsWith('[') && Close > 1 ? Text.mid(1, Close - 1).toInt(&Ok) : 0;
  if (!Ok) return nullptr;
  const TProofList& Clients = *Form.Server->Clients;
  for (int I = 0; I < Clients.Count(); ++I)
    if (Clients[I]->Socket() == Socket) return Clients[I];
  return nullptr;
}

QString ClientTip(TForm1& Form, int Row) {
  const TSimpleTCPClient* Client = ClientAtRow(Form, Row);
  if (!Client) return {};
  const TConnId Id{Client->Socket(), Client->Serial()};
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
  const TConnId Id{Client->Socket(), Client->Serial()};
  // The actions look the connection up again: it may have gone meanwhile.
  auto Live = [&Form, Id]() -> TSimpleTCPClient* {
    const TProofList& Clients = *Form.Server->Clients;
    for (int I = 0; I < Clients.Count(); ++I)
      if (Clients[I]->Socket() == Id.Socket && Clients[I]->Serial() == Id.Serial) return Clients[I];
    return nullptr;
  };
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
