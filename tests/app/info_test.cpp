// "Info": the help text next to the program goes to the desktop's viewer; when
// no viewer starts, the program shows the text in a read-only window of its own.

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/mainwindow.h"
#include "bridge/bridge.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

using namespace quillan;

namespace {

class InfoTest : public ::testing::Test {
protected:
  // Clicks "Info" with a viewer that starts (Starts) or does not.
  void ClickInfo(bool Starts) {
    Form.OpenDocument = [this, Starts](const std::string& Path) {
      Opened.push_back(Path);
      return Starts;
    };
    Form.InfoButton->click();
  }

  TTempDir Dir;
  TBridge Bridge{Dir.Path(), "quillan"};
  TMainWindow Form{Bridge, Dir.Path(), "quillan"};
  std::vector<std::string> Opened;
};

TEST_F(InfoTest, ViewerGetsTheHelpTextNextToTheProgram) {
  ClickInfo(true);
  EXPECT_EQ(Opened, std::vector<std::string>{Dir.File("quillan.txt")});
  EXPECT_TRUE(Form.InfoWindow.isNull());
}

TEST_F(InfoTest, WithoutAViewerTheTextShowsInAReadOnlyWindow) {
  WriteWholeFile(Dir.File("quillan.txt"), "Quillan help\nline two \xc3\xa9\n");
  ClickInfo(false);
  ASSERT_EQ(Opened.size(), 1u);
  ASSERT_FALSE(Form.InfoWindow.isNull());
  EXPECT_TRUE(Form.InfoWindow->isVisible());
  EXPECT_TRUE(Form.InfoWindow->isReadOnly());
  EXPECT_EQ(Form.InfoWindow->toPlainText(), QString::fromUtf8("Quillan help\nline two \xc3\xa9\n"));

  // A second click shows the same window with the file as it is now.
  QPlainTextEdit* First = Form.InfoWindow;
  WriteWholeFile(Dir.File("quillan.txt"), "edited\n");
  ClickInfo(false);
  EXPECT_EQ(Form.InfoWindow.data(), First);
  EXPECT_EQ(Form.InfoWindow->toPlainText(), "edited\n");
}

TEST_F(InfoTest, AMissingHelpTextIsSaidInWords) {
  ClickInfo(false);
  ASSERT_FALSE(Form.InfoWindow.isNull());
  const QString Text = Form.InfoWindow->toPlainText();
  EXPECT_TRUE(Text.contains(QString::fromStdString(Dir.File("quillan.txt")))) << Text.toStdString();
  EXPECT_TRUE(Text.contains(QStringLiteral("cannot be read"))) << Text.toStdString();
}

// The help text's own window closes from the keyboard as viewers close:
// Escape and Ctrl+W; the main window stays.
TEST_F(InfoTest, EscapeAndCtrlWCloseTheHelpWindow) {
  WriteWholeFile(Dir.File("quillan.txt"), "Quillan help\n");
  Form.show();
  for (const QKeyCombination Keys : {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::CTRL | Qt::Key_W)}) {
    ClickInfo(false);
    ASSERT_FALSE(Form.InfoWindow.isNull());
    QPointer<QPlainTextEdit> Info = Form.InfoWindow;
    QApplication::setActiveWindow(Info);
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == Info; }));
    QTest::keyClick(Info, Keys.key(), Keys.keyboardModifiers());
    EXPECT_TRUE(WaitUntil([&] { return Form.InfoWindow.isNull() || !Form.InfoWindow->isVisible(); }))
        << QKeySequence(Keys).toString().toStdString();
    EXPECT_TRUE(Form.isVisible());
  }
}

}  // namespace
