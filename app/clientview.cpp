// The client list's tooltip and context menu, and the tooltips of "Min.
// Delay" and "Max. Length". Their texts come from the bridge when a tooltip
// is about to show, so a chunk costs nothing more than the bridge's counting.

#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QLineEdit>
#include <QGroupBox>
#include <QListWidget>
#include <QMenu>

#include "app/keyboardmenu.h"
#include "app/mainwindow.h"
#include "app/tipfiller.h"
#include "bridge/bridge.h"
#include "platform/application.h"

namespace quillan {

namespace {

QString Latin1(const std::string& Text) { return QString::fromLatin1(Text.data(), qsizetype(Text.size())); }

}  // namespace

void TMainWindow::InstallClientView() {
  ClientList->viewport()->installEventFilter(new TTipFiller(this, [this](QObject*, QHelpEvent* Event) {
    if (QListWidgetItem* Item = ClientList->itemAt(Event->pos()))
      Item->setToolTip(Latin1(Bridge.ClientTip(ClientList->row(Item))));
  }));
  ClientList->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(ClientList, &QWidget::customContextMenuRequested, this, [this](const QPoint& At) {
    QListWidgetItem* Item = ClientList->itemAt(At);
    if (!Item) return;
    const TConnId Id = Bridge.ClientIdAt(ClientList->row(Item));
    auto* Menu = new QMenu(ClientList);
    Menu->setAttribute(Qt::WA_DeleteOnClose);
    if (!Id.IsNobody()) {
      // The connection's row is looked up again when an action runs: the
      // connection may have gone, and rows above it may have gone too.
      connect(Menu->addAction("Disconnect"), &QAction::triggered, Menu,
              [this, Id] { Dispatch([&] { Bridge.DisconnectClient(Bridge.ClientRowOf(Id)); }); });
      connect(Menu->addAction("Copy address"), &QAction::triggered, Menu, [this, Id] {
        const std::string Address = Bridge.ClientAddress(Bridge.ClientRowOf(Id));
        if (!Address.empty()) QApplication::clipboard()->setText(Latin1(Address));
      });
    }
    Menu->popup(ClientList->viewport()->mapToGlobal(At));
  });
  // From the keyboard, the menu of the current row (the first when none is
  // current), opened over that row.
  OpenMenuFromKeyboard(ClientList, [this] {
    QListWidgetItem* Item = ClientList->currentItem() ? ClientList->currentItem() : ClientList->item(0);
    return Item ? ClientList->visualItemRect(Item).center() : QPoint(-1, -1);
  });
}

void TMainWindow::InstallGatheringAdvice() {
  auto* Tips = new TTipFiller(this, [this](QObject* Watched, QHelpEvent*) {
    auto* Widget = static_cast<QWidget*>(Watched);
    const bool ForMinDelay = Widget == MinDelayEdit || Widget == MinDelayGroup;
    Widget->setToolTip(QString::fromStdString(Bridge.GatheringAdvice(ForMinDelay)));
  });
  for (QWidget* Widget : std::initializer_list<QWidget*>{MinDelayEdit, MinDelayGroup, MaxLengthEdit, MaxLengthGroup})
    Widget->installEventFilter(Tips);
}

}  // namespace quillan
