// The window's client list: it shows the bridge's rows, fills a row's
// tooltip from the bridge when a tooltip event reaches it, and offers
// "Disconnect" and "Copy address" in a row's context menu. Real loopback
// clients on a "(Null)" session.

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QListWidget>
#include <QMenu>

#include <memory>

#include "app/mainwindow.h"
#include "tests/bridge/bridge_fixture.h"

using namespace quillan;

namespace {

class WindowClientListTest : public TBridgeFixture {
protected:
  // The window shows the settings as they stand when it is built.
  WindowClientListTest() {
    UseNullDevice();
    UseFreePort();
    Window = std::make_unique<TMainWindow>(Bridge, Temp.Path(), "quillan");
  }
  // The window goes before the bridge's session is stopped by the fixture.
  ~WindowClientListTest() override { Window.reset(); }

  QListWidget& List() { return *Window->ClientList; }

  QStringList Shown() {
    QStringList Lines;
    for (int I = 0; I < List().count(); ++I) Lines << List().item(I)->text();
    return Lines;
  }

  QPoint RowCentre(int Row) {
    List().doItemsLayout();
    return List().visualItemRect(List().item(Row)).center();
  }

  // The tooltip of a row as the list shows it: a tooltip event on the row,
  // then the text the row carries.
  std::string TipOf(int Row) {
    const QPoint At = RowCentre(Row);
    QHelpEvent Event(QEvent::ToolTip, At, List().viewport()->mapToGlobal(At));
    QApplication::sendEvent(List().viewport(), &Event);
    return List().item(Row)->toolTip().toStdString();
  }

  // The context menu the list opens at a point of its viewport; nullptr when
  // it opens none.
  std::unique_ptr<QMenu> MenuAt(const QPoint& At) {
    const QList<QMenu*> Before = List().findChildren<QMenu*>();
    emit List().customContextMenuRequested(At);
    for (QMenu* Menu : List().findChildren<QMenu*>())
      if (!Before.contains(Menu)) return std::unique_ptr<QMenu>(Menu);
    return nullptr;
  }

  static QStringList Actions(const QMenu& Menu) {
    QStringList Texts;
    for (const QAction* Each : Menu.actions()) Texts << Each->text();
    return Texts;
  }

  static void Choose(QMenu& Menu, const char* Action) {
    for (QAction* Each : Menu.actions())
      if (Each->text() == Action) return Each->trigger();
    ADD_FAILURE() << "no action " << Action;
  }

  std::unique_ptr<TMainWindow> Window;
};

TEST_F(WindowClientListTest, ShowsTheBridgesRowsAndTheirTooltips) {
  ASSERT_TRUE(PressRun());
  TBridgeClient* A = Connect("127.0.0.2");
  TBridgeClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(A && B);
  ASSERT_EQ(Shown().size(), 2);
  for (int Row = 0; Row < 2; ++Row) EXPECT_EQ(Shown()[Row].toStdString(), Bridge.ClientRows()[size_t(Row)]);

  const std::string TipA = TipOf(0);
  const std::string TipB = TipOf(1);
  EXPECT_EQ(TipA, Bridge.ClientTip(0));
  EXPECT_EQ(TipA.rfind("Address: 127.0.0.2:" + std::to_string(A->LocalPort()) + "\n", 0), 0u) << TipA;
  EXPECT_EQ(TipB.rfind("Address: 127.0.0.3:" + std::to_string(B->LocalPort()) + "\n", 0), 0u) << TipB;
}

TEST_F(WindowClientListTest, CopyAddressPutsTheClientsAddressAndPort) {
  ASSERT_TRUE(PressRun());
  TBridgeClient* A = Connect("127.0.0.2");
  TBridgeClient* B = Connect("127.0.0.4");
  ASSERT_TRUE(A && B);
  QApplication::clipboard()->setText("before");
  std::unique_ptr<QMenu> Menu = MenuAt(RowCentre(1));
  ASSERT_TRUE(Menu);
  EXPECT_EQ(Actions(*Menu), (QStringList{"Disconnect", "Copy address"}));
  Choose(*Menu, "Copy address");
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "127.0.0.4:" + std::to_string(B->LocalPort()));
  Menu = MenuAt(RowCentre(0));
  ASSERT_TRUE(Menu);
  Choose(*Menu, "Copy address");
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "127.0.0.2:" + std::to_string(A->LocalPort()));
  EXPECT_EQ(ClientCount(), 2);
}

TEST_F(WindowClientListTest, DisconnectEndsThatConnectionAndItsRow) {
  ASSERT_TRUE(PressRun());
  TBridgeClient* A = Connect("127.0.0.2");
  TBridgeClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(A && B);
  const QString KeptLine = Shown()[0];
  std::unique_ptr<QMenu> Menu = MenuAt(RowCentre(1));
  ASSERT_TRUE(Menu);
  Choose(*Menu, "Disconnect");
  EXPECT_EQ(ClientCount(), 1);
  EXPECT_EQ(Shown(), QStringList{KeptLine});
  EXPECT_NE(B->WaitForEnd(3000), TLoopbackPeer::TEnd::Open);
  EXPECT_FALSE(A->PeerClosed());
}

// A menu acts on the connection it was opened on: rows above it may go
// before an action is chosen.
TEST_F(WindowClientListTest, MenuKeepsItsConnectionWhenRowsAboveGo) {
  ASSERT_TRUE(PressRun());
  TBridgeClient* A = Connect("127.0.0.2");
  TBridgeClient* B = Connect("127.0.0.3");
  TBridgeClient* C = Connect("127.0.0.4");
  ASSERT_TRUE(A && B && C);
  std::unique_ptr<QMenu> Copy = MenuAt(RowCentre(1));
  std::unique_ptr<QMenu> End = MenuAt(RowCentre(1));
  ASSERT_TRUE(Copy && End);
  ASSERT_TRUE(Disconnect(A));
  ASSERT_EQ(Shown().size(), 2);

  QApplication::clipboard()->setText("before");
  Choose(*Copy, "Copy address");
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "127.0.0.3:" + std::to_string(B->LocalPort()));
  Choose(*End, "Disconnect");
  EXPECT_EQ(ClientCount(), 1);
  EXPECT_NE(B->WaitForEnd(3000), TLoopbackPeer::TEnd::Open);
  EXPECT_FALSE(C->PeerClosed());
}

// The row of a reset connection stays until the next event: its menu offers
// nothing, and the tooltip it showed before is emptied. Outside the rows no
// menu opens.
TEST_F(WindowClientListTest, RowOfAGoneConnectionOffersNothing) {
  ASSERT_TRUE(PressRun());
  TBridgeClient* A = Connect("127.0.0.2");
  TBridgeClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(A && B);
  ASSERT_NE(TipOf(1), "");
  B->Reset();
  ASSERT_TRUE(WaitUntil([&] { return ClientCount() == 1; }, 3000));
  ASSERT_EQ(Shown().size(), 2);
  std::unique_ptr<QMenu> Menu = MenuAt(RowCentre(1));
  ASSERT_TRUE(Menu);
  EXPECT_TRUE(Menu->actions().isEmpty());
  EXPECT_EQ(TipOf(1), "");

  const QPoint Below = List().visualItemRect(List().item(1)).bottomLeft() + QPoint(2, 20);
  ASSERT_EQ(List().itemAt(Below), nullptr);
  EXPECT_EQ(MenuAt(Below), nullptr);
  EXPECT_FALSE(A->PeerClosed());
}

}  // namespace
