// Nothing in the window is clipped in the font in use: every caption, list
// item, check box, button and value (at its longest) fits its control, and
// every control lies inside its parent. Run at 96 dpi, and again in a child
// process with QT_SCALE_FACTOR=1.5, where rounding can eat a pixel.

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/linklabel.h"
#include "app/mainwindow.h"
#include "bridge/bridge.h"
#include "tests/support/tempdir.h"

using namespace quillan;

namespace {

// Room a control needs beside its text: frames and inner margins of the
// widget style, as the style itself gives them.
int LineEditWidthFor(const QLineEdit* Edit, const QString& Text) {
  QStyleOptionFrame Option;
  Option.initFrom(Edit);
  Option.lineWidth = Edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &Option, Edit);
  const QSize Contents(Edit->fontMetrics().horizontalAdvance(Text) + 4, Edit->fontMetrics().height());
  return Edit->style()->sizeFromContents(QStyle::CT_LineEdit, &Option, Contents, Edit).width();
}

class LayoutTest : public ::testing::Test {
protected:
  TTempDir Temp;
  TBridge Bridge{Temp.Path(), "quillan"};
  TMainWindow Form{Bridge, Temp.Path(), "quillan"};

  // Where the problems are written, one line each.
  std::vector<std::string> Problems;

  void Fits(const QWidget* Control, int Needed, const QString& What) {
    if (Needed > Control->width())
      Problems.push_back(Control->objectName().toStdString() + " " + Control->metaObject()->className() + " \"" +
                         What.toStdString() + "\" needs " + std::to_string(Needed) + ", has " +
                         std::to_string(Control->width()));
  }
  void TextFits(const QLabel* Label, const QString& Text) {
    Fits(Label, Label->fontMetrics().horizontalAdvance(Text) + 2 * Label->margin(), Text);
  }
};

TEST_F(LayoutTest, EveryTextFitsAndEveryControlLiesInsideItsParent) {
  Form.ensurePolished();
  for (QWidget* Child : Form.findChildren<QWidget*>()) Child->ensurePolished();
  const std::string Family = QFontInfo(Form.font()).family().toStdString();

  // The longest texts the values show in use: states, counters of a port that
  // ran for years, the longest "Last:" reports, a "Since:" time.
  const std::vector<std::pair<const QLabel*, QStringList>> Values = {
      {Form.StatusLabel, {"Idle", "Connecting...", "Server running"}},
      {&Form.TxBytesLabel->Shown(), {"999999999999"}},
      {&Form.RxBytesLabel->Shown(), {"999999999999"}},
      {&Form.AverageLengthLabel->Shown(), {"9999999"}},
      {&Form.ErrorCountLabel->Shown(), {"999999999"}},
      {&Form.LastErrorLabel->Shown(),
       {"10013 (12/28 23:59)", "Can't open COM256", "Port 65535 in use", "B/O (12/28 23:59)", "0 (12/28 23:59)"}},
      {Form.ClientsCaption, {"Clients connected:"}},
      {Form.SinceLabel, {"12/28/26 23:59:59"}},
  };
  for (const auto& [Label, Texts] : Values)
    for (const QString& Text : Texts) TextFits(Label, Text);

  for (const QLabel* Label : Form.findChildren<QLabel*>())
    if (Label != Form.AboutName && Label != Form.AboutLink && Label != Form.AboutSlogan)
      TextFits(Label, Label->text());
  for (const QCheckBox* Box : Form.findChildren<QCheckBox*>()) Fits(Box, Box->sizeHint().width(), Box->text());
  // A combo box's size hint is that of its longest item.
  for (const QComboBox* List : Form.findChildren<QComboBox*>()) Fits(List, List->sizeHint().width(), List->currentText());
  for (const QLineEdit* Edit : {Form.MinDelayEdit, Form.MaxLengthEdit, Form.PortEdit})
    Fits(Edit, LineEditWidthFor(Edit, QStringLiteral("99999").left(Edit == Form.MaxLengthEdit ? 2 : 5)), Edit->text());
  for (const QPushButton* Button : Form.findChildren<QPushButton*>()) {
    const int Icon = Button->icon().isNull() ? 0 : Button->iconSize().width() + 4;
    Fits(Button, Button->fontMetrics().horizontalAdvance(Button->text()) + Icon + 6, Button->text());
  }
  for (const QGroupBox* Box : Form.findChildren<QGroupBox*>())
    Fits(Box, Box->fontMetrics().horizontalAdvance(Box->title()) + 8, Box->title());
  // The window holds every control.

  // Inside the parent, and for a group's controls inside its frame.
  for (const QWidget* Child : Form.findChildren<QWidget*>()) {
    const QWidget* Parent = Child->parentWidget();
    if (Child->isWindow() || Child->isHidden() || !Parent) continue;
    if (Parent != &Form && !qobject_cast<const QGroupBox*>(Parent)) continue;
    const QRect Room = qobject_cast<const QGroupBox*>(Parent) ? Parent->rect().adjusted(1, 1, -1, -1) : Parent->rect();
    if (!Room.contains(Child->geometry()))
      Problems.push_back(std::string(Child->metaObject()->className()) + " at " + std::to_string(Child->x()) + "," +
                         std::to_string(Child->y()) + " " + std::to_string(Child->width()) + "x" +
                         std::to_string(Child->height()) + " is not inside its parent");
  }

  std::string Report;
  for (const std::string& Problem : Problems) Report += "\n  " + Problem;
  EXPECT_TRUE(Problems.empty()) << "font " << Family << ", scale "
                                << qEnvironmentVariable("QT_SCALE_FACTOR", "1").toStdString() << Report;
}

TEST_F(LayoutTest, EveryTextFitsAtScaleOneAndAHalf) {
  if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) GTEST_SKIP() << "this is the scaled run itself";
  QProcess Child;
  QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
  Env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("1.5"));
  Child.setProcessEnvironment(Env);
  Child.setProcessChannelMode(QProcess::MergedChannels);
  Child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=LayoutTest.EveryTextFitsAndEveryControlLiesInsideItsParent")});
  ASSERT_TRUE(Child.waitForFinished(120000));
  const std::string Output = Child.readAll().toStdString();
  EXPECT_EQ(Child.exitCode(), 0) << Output;
  EXPECT_NE(Output.find("[  PASSED  ] 1 test"), std::string::npos) << Output;
}

}  // namespace
