// The client list's view of each connection: the tooltip's figures, and the
// context menu's "Disconnect" and "Copy address", with real loopback clients
// and a pseudo-terminal device.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHelpEvent>
#include <QMenu>
#include <QRegularExpression>

#include "bridge/clientview.h"
#include "tests/bridge/form_fixture.h"
#include "tests/support/files.h"

namespace {

class ClientViewTest : public TFormFixture {
protected:
  // The tooltip of a list line as the list shows it: a tooltip event on the
  // line, then the text the line carries.
  QString TipOf(int Row) {
    Form.CLS->doItemsLayout();
    QListWidgetItem* Item = Form.CLS->item(Row);
    if (!Item) return {};
    const QPoint At = Form.CLS->visualItemRect(Item).center();
    QHelpEvent Event(QEvent::ToolTip, At, Form.CLS->viewport()->mapToGlobal(At));
    QApplication::sendEvent(Form.CLS->viewport(), &Event);
    return Item->toolTip();
  }

  void Choose(int Row, const char* Action) {
    std::unique_ptr<QMenu> Menu(ClientMenu(Form, Row, nullptr));
    for (QAction* Each : Menu->actions())
      if (Each->text() == Action) return Each->trigger();
    ADD_FAILURE() << "no action " << Action;
  }

  static QString Line(const char* Text) { return QString::fromLatin1(Text); }
};

TEST_F(ClientViewTest, TooltipShowsEachClientsOwnFigures) {
  Form.Bridge.BanList.push_back("127.0.0.3");
  Form.Edit1->setText("50");
  ASSERT_TRUE(StartPtySession(0));
  TFormClient* A = Connect("127.0.0.2");
  TFormClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(A && B);
  const QStringList Before = ListLines();

  ASSERT_TRUE(A->Send("hello"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "hello"; }));
  // Two refused chunks: the second is sent once the first has been read.
  const TSimpleTCPClient* ConnB = (*Form.Server->Clients)[1];
  const TConnId IdB{ConnB->Socket(), ConnB->Serial()};
  auto ReadFromB = [&](int64_t Count) {
    return WaitUntil([&] { return FiguresOf(Form.Bridge, IdB) && FiguresOf(Form.Bridge, IdB)->BytesFrom == Count; });
  };
  ASSERT_TRUE(B->Send("xy"));
  ASSERT_TRUE(ReadFromB(2));
  ASSERT_TRUE(B->Send("z"));
  ASSERT_TRUE(ReadFromB(3));
  ASSERT_TRUE(Pty->Write("answer!"));
  ASSERT_TRUE(WaitUntil([&] { return A->Received() == "answer!"; }));

  const QString TipA = TipOf(0);
  const QString TipB = TipOf(1);
  EXPECT_TRUE(TipA.contains("Address: 127.0.0.2:" + QString::number(A->LocalPort()))) << TipA.toStdString();
  EXPECT_TRUE(TipB.contains("Address: 127.0.0.3:" + QString::number(B->LocalPort()))) << TipB.toStdString();
  EXPECT_TRUE(TipA.contains(QRegularExpression("Connected: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
  EXPECT_TRUE(TipA.contains("Bytes from client: 5\nBytes to client: 7\n")) << TipA.toStdString();
  EXPECT_TRUE(TipA.contains("Chunks refused: 0 ")) << TipA.toStdString();
  EXPECT_TRUE(TipA.contains(QRegularExpression("Holds access for \\d+\\.\\d s"))) << TipA.toStdString();
  // B is on the ban list: its bytes are counted but refused, and it gets nothing.
  EXPECT_TRUE(TipB.contains("Bytes from client: 3\nBytes to client: 0\n")) << TipB.toStdString();
  EXPECT_TRUE(TipB.contains("ban list 2, \"Strictly 1\" 0")) << TipB.toStdString();
  EXPECT_TRUE(TipB.contains("Does not hold access")) << TipB.toStdString();
  EXPECT_TRUE(B->Received().empty());
  // The lines themselves are untouched.
  EXPECT_EQ(ListLines(), Before);
}

// The access messages of "Strictly 1i" count among the bytes sent to the
// client that gets them, and to no other.
TEST_F(ClientViewTest, AccessMessagesCountAsBytesSentToTheirClient) {
  ASSERT_TRUE(StartNullSession(StrictlyOneInformedIndex));
  TFormClient* A = Connect("127.0.0.2");
  TFormClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(A && B);
  const std::string Denied = Form.Bridge.AccessDeniedMsg;
  const std::string Allowed = Form.Bridge.AccessAllowedMsg;
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == Denied; }));
  const QString TipA = TipOf(0);
  const QString TipB = TipOf(1);
  EXPECT_TRUE(TipA.contains("Bytes to client: 0\n")) << TipA.toStdString();
  EXPECT_TRUE(TipB.contains(QString("Bytes to client: %1\n").arg(Denied.size()))) << TipB.toStdString();

  ASSERT_TRUE(Disconnect(A));
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == Denied + Allowed; }));
  const QString TipAfter = TipOf(0);
  EXPECT_TRUE(TipAfter.contains(QString("Bytes to client: %1\n").arg(Denied.size() + Allowed.size())))
      << TipAfter.toStdString();
}

TEST_F(ClientViewTest, DisconnectEndsThatConnectionWithItsRecord) {
  Form.SaveDialog1.FileName = Temp.File("activity.log");
  Form.CC->setChecked(true);
  ASSERT_TRUE(StartNullSession(0));
  TFormClient* A = Connect("127.0.0.2");
  TFormClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(A && B);
  const QString KeptLine = ListLines()[0];

  Choose(1, "Disconnect");
  EXPECT_EQ(ClientCount(), 1);
  EXPECT_EQ(ListLines(), QStringList{KeptLine});
  EXPECT_NE(B->WaitForEnd(3000), TLoopbackPeer::TEnd::Open);
  EXPECT_TRUE(A->Send("still here"));
  EXPECT_FALSE(A->PeerClosed());
  Form.BitBtn3Click();

  const std::string Port = std::to_string(this->Port);
  const QString Log = QString::fromLatin1(ReadWholeFile(Temp.File("activity.log")));
  const QRegularExpression Records(QString::fromStdString(
      "\\A\\r\\nClient connected 127\\.0\\.0\\.2:" + Port + " \\([^()\\r\\n]+\\)\\r\\n" +
      "\\r\\nClient connected 127\\.0\\.0\\.3:" + Port + " \\([^()\\r\\n]+\\)\\r\\n" +
      "\\r\\nClient disconnected 127\\.0\\.0\\.3:" + Port + " \\([^()\\r\\n]+\\)\\r\\n\\z"));
  EXPECT_TRUE(Records.match(Log).hasMatch()) << Log.toStdString();
}

TEST_F(ClientViewTest, CopyAddressPutsTheClientsAddressAndPort) {
  ASSERT_TRUE(StartNullSession(0));
  TFormClient* A = Connect("127.0.0.2");
  TFormClient* B = Connect("127.0.0.4");
  ASSERT_TRUE(A && B);
  QApplication::clipboard()->setText("before");
  Choose(1, "Copy address");
  EXPECT_EQ(QApplication::clipboard()->text(), "127.0.0.4:" + QString::number(B->LocalPort()));
  Choose(0, "Copy address");
  EXPECT_EQ(QApplication::clipboard()->text(), "127.0.0.2:" + QString::number(A->LocalPort()));
}

}  // namespace
