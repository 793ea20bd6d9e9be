// The window's design: lists, defaults, limits, hints, enabling and keyboard order.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <gtest/gtest.h>

#include "app/mainwindow.h"
#include "tests/app/window_fixture.h"

using namespace quillan;

namespace {

// The next widget that Tab moves to.
QWidget* NextTabStop(QWidget* From) {
  // Walks the focus chain from the widget after From and skips every widget whose focus policy
  // lacks Qt::TabFocus. If the walk comes back round to From without finding a tab stop, it
  // returns From itself, so the loop always ends and never yields null.
  QWidget* Next = From->nextInFocusChain();
  while (Next != From && !(Next->focusPolicy() & Qt::TabFocus)) Next = Next->nextInFocusChain();
  return Next;
}

// Gathers the texts of all items in list order, so a whole list can be compared in one EXPECT_EQ
// and a failure prints both lists side by side.
QStringList Items(const QComboBox* List) {
  QStringList Result;
  for (int I = 0; I < List->count(); ++I) Result << List->itemText(I);
  return Result;
}

using WindowTest = TWindowTest;

// 256 ports, with index N showing COM(N+1) (index 9 is COM10, index 255 is COM256), then one
// "(Null)" entry last at index 256. The ASSERT ends the test early on a shorter list, so the index
// checks never read past its end.
TEST_F(WindowTest, ComPortListHasAllPortsThenNull) {
  ASSERT_EQ(Form.ComPortBox->count(), 257);
  EXPECT_EQ(Form.ComPortBox->itemText(0), "COM1");
  EXPECT_EQ(Form.ComPortBox->itemText(9), "COM10");
  EXPECT_EQ(Form.ComPortBox->itemText(255), "COM256");
  EXPECT_EQ(Form.ComPortBox->itemText(256), "(Null)");
  EXPECT_EQ(Form.ComPortBox->maxVisibleItems(), 24);
}

// One combo box per case, reached through a pointer to a member of TMainWindow so one test body
// can read a different box of each fresh window. Name becomes the test's suffix. DesignIndex is
// the item selected when the window opens.
struct ListCase {
  const char* Name;
  QComboBox* TMainWindow::*List;
  QStringList Expected;
  int DesignIndex;
};

class DesignListTest : public WindowTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(DesignListTest, ItemsAndDesignSelection) {
  const ListCase& Case = GetParam();
  // Applies the member pointer to this test's own Form, which the fixture builds anew for every
  // case.
  QComboBox* List = Form.*(Case.List);
  EXPECT_EQ(Items(List), Case.Expected);
  EXPECT_EQ(List->currentIndex(), Case.DesignIndex);
  // Not editable, so the user can only pick one of the listed texts.
  EXPECT_FALSE(List->isEditable());
}

// Items compares position by position, so each expected list is also the required order; the
// Baudrate list must have 256000 before 230400. The design indexes select, for example, "2400" for
// Baudrate, "8" for Databits, "None" for Parity and "16 kB" for TxBuffer. The lambda turns each
// case's Name into the test's name, such as Lists/DesignListTest.ItemsAndDesignSelection/Baudrate.
INSTANTIATE_TEST_SUITE_P(
    Lists, DesignListTest,
    ::testing::Values(
        ListCase{"Baudrate", &TMainWindow::BaudrateBox,
                 {"110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200", "38400", "56000", "57600",
                  "115200", "128000", "256000", "230400", "460800", "921600"},
                 4},
        ListCase{"Databits", &TMainWindow::DatabitsBox, {"4", "5", "6", "7", "8"}, 4},
        ListCase{"Parity", &TMainWindow::ParityBox, {"Even", "Odd", "None", "Mark", "Space"}, 2},
        ListCase{"Stopbits", &TMainWindow::StopbitsBox, {"1", "1.5", "2"}, 0},
        ListCase{"FlowControl", &TMainWindow::FlowControlBox, {"None", "CTS", "DSR", "CTS+DSR", "Xon/Xoff"}, 0},
        ListCase{"TxBuffer", &TMainWindow::TxBufferBox,
                 {"1 kB", "2 kB", "4 kB", "8 kB", "16 kB", "32 kB", "64 kB", "128 kB", "256 kB", "512 kB", "1 MB",
                  "2 MB", "4 MB"},
                 4},
        ListCase{"Tdma", &TMainWindow::AccessModeBox,
                 {"(None)", "Strictly 1", "Strictly 1i", "0.1 sec.", "0.2 sec.", "0.5 sec.", "1.0 sec.", "2.0 sec.",
                  "5.0 sec.", "RDS"},
                 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Every caption as the window shows it.
TEST_F(WindowTest, CaptionsAreTheDesigns) {
  // Each table pairs a widget with the caption it must show. The loops below check every pair
  // alike, and gtest prints both texts on a mismatch.
  const std::pair<QGroupBox*, const char*> Groups[] = {
      {Form.ComPortGroup, "COM Port"},       {Form.BaudrateGroup, "Baudrate"},     {Form.DatabitsGroup, "Databits"},
      {Form.ParityGroup, "Parity"},          {Form.StopbitsGroup, "Stopbits"},     {Form.FlowControlGroup, "Flow Control"},
      {Form.TxBufferGroup, "Tx Buffer Size"}, {Form.MinDelayGroup, "Min. Delay"}, {Form.MaxLengthGroup, "Max. Length"},
      {Form.PortGroup, "Server Port"},       {Form.AccessModeGroup, "TDMA"},       {Form.StatisticsGroup, "Statistics"},
      {Form.LogGroup, "Log to File"}};
  for (const auto& [Group, Caption] : Groups) EXPECT_EQ(Group->title(), Caption);
  const std::pair<QCheckBox*, const char*> Checks[] = {{Form.LogConnectionsCheck, "Connections"},
                                                       {Form.LogTransmitCheck, "Capture TX Line"},
                                                       {Form.LogReceiveCheck, "Capture RX Line"},
                                                       {Form.LogErrorsCheck, "Errors"}};
  for (const auto& [Check, Caption] : Checks) EXPECT_EQ(Check->text(), Caption);
  const std::pair<QPushButton*, const char*> Buttons[] = {
      {Form.RunButton, "Run!"},  {Form.StopButton, "Stop"},       {Form.HideButton, "Hide"},      {Form.ExitButton, "Exit"},
      {Form.InfoButton, "Info"}, {Form.ChooseLogButton, "..."}, {Form.DisableLogButton, "x"}};
  for (const auto& [Button, Caption] : Buttons) EXPECT_EQ(Button->text(), Caption);
  const std::pair<QLabel*, const char*> Labels[] = {
      {Form.StatusCaption, "Status:"},      {Form.TxBytesCaption, "Tx Bytes:"},  {Form.RxBytesCaption, "Rx Bytes:"},
      {Form.AverageLengthCaption, "Av. Length:"}, {Form.ErrorCountCaption, "Errors:"}, {Form.LastErrorCaption, "Last:"},
      {Form.SinceCaption, "Since:"},        {Form.ClientsCaption, "Clients connected:"},
      {Form.MinDelayUnit, "ms"},            {Form.MaxLengthUnit, "kB"}};
  for (const auto& [Label, Caption] : Labels) EXPECT_EQ(Label->text(), Caption);
}

TEST_F(WindowTest, EditsHaveDesignTexts) {
  EXPECT_EQ(Form.MinDelayEdit->text(), "30");
  EXPECT_EQ(Form.MaxLengthEdit->text(), "1");
  EXPECT_EQ(Form.PortEdit->text(), "23");
}

// One line edit per case, reached through a member pointer, and the most characters typing may put
// into it.
struct LimitCase {
  const char* Name;
  QLineEdit* TMainWindow::*Edit;
  int Limit;
};

class TypingLimitTest : public WindowTest, public ::testing::WithParamInterface<LimitCase> {};

// Typing stops at the limit; a longer text set by the program stays whole and
// may be shortened, but typing never makes it longer.
TEST_P(TypingLimitTest, TypingStopsAtTheLimitAndALongerValueStaysWhole) {
  QLineEdit* Edit = Form.*(GetParam().Edit);
  const int Limit = GetParam().Limit;
  Edit->clear();
  // Limit + 3 single inserts fill the edit only up to Limit. For MaxLength, with a Limit of 2,
  // five inserts of "7" leave "77".
  for (int I = 0; I < Limit + 3; ++I) Edit->insert(QStringLiteral("7"));
  EXPECT_EQ(Edit->text(), QString(Limit, '7'));
  Edit->selectAll();
  // With the whole text selected, the insert replaces it, and Limit + 1 eights are cut to Limit
  // eights.
  Edit->insert(QString(Limit + 1, '8'));  // a paste is cut at the limit
  EXPECT_EQ(Edit->text(), QString(Limit, '8'));

  // Seven characters, over every limit here (5, 2 and 5). Text set by the program must keep them
  // all.
  SetEditText(Edit, QStringLiteral("0002323"));
  EXPECT_EQ(Edit->text(), "0002323");
  Edit->end(false);
  // With the text already over the limit, an insert at the end is refused and the text stays at
  // seven characters.
  Edit->insert(QStringLiteral("4"));
  EXPECT_EQ(Edit->text(), "0002323");
  // Backspace may shorten the text to six characters. That is still over the limit, so the insert
  // of "3" is refused as well: editing can only bring an overlong text down.
  Edit->backspace();
  EXPECT_EQ(Edit->text(), "000232");
  Edit->insert(QStringLiteral("3"));
  EXPECT_EQ(Edit->text(), "000232");
}

INSTANTIATE_TEST_SUITE_P(Edits, TypingLimitTest,
                         ::testing::Values(LimitCase{"MinDelay", &TMainWindow::MinDelayEdit, 5},
                                           LimitCase{"MaxLength", &TMainWindow::MaxLengthEdit, 2},
                                           LimitCase{"ServerPort", &TMainWindow::PortEdit, 5}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The width is only bounded below because it follows the font; the height has no such freedom and
// must match exactly.
TEST_F(WindowTest, ClientAreaCaptionAndDesignState) {
  // At least the design's width: a wide font widens the columns.
  EXPECT_GE(Form.width(), 351);
  EXPECT_EQ(Form.height(), 370);
  EXPECT_EQ(Form.windowTitle(), "Quillan 1.4e");
  EXPECT_EQ(Form.StatusLabel->text(), "Idle");
  // The window shows the bridge's Since() text unchanged.
  EXPECT_EQ(Form.SinceLabel->text().toStdString(), Bridge.Since());
  EXPECT_TRUE(Form.RunButton->isEnabled());
  EXPECT_FALSE(Form.StopButton->isEnabled());
  EXPECT_EQ(Form.RunButton->text(), "Run!");
  EXPECT_TRUE(Form.RunButton->font().bold());
  EXPECT_EQ(Form.LogGroup->title(), "Log to File");
}

TEST_F(WindowTest, OnlyTheLogButtonsShowHints) {
  EXPECT_EQ(Form.ChooseLogButton->toolTip(), "Choose the Log File");
  EXPECT_EQ(Form.DisableLogButton->toolTip(), "Disable");
  // findChildren searches all descendants, not only direct children, so widgets inside group boxes
  // are checked too.
  for (QWidget* Child : Form.findChildren<QWidget*>()) {
    if (Child == Form.ChooseLogButton || Child == Form.DisableLogButton) continue;
    // "Av. Length:" and its value explain the figure, which has no other word.
    if (Child->toolTip() == Form.AverageLengthCaption->toolTip()) continue;
    // The class name and the hint in the message identify which widget carries an unexpected hint.
    EXPECT_TRUE(Child->toolTip().isEmpty()) << Child->metaObject()->className() << " " << Child->toolTip().toStdString();
  }
}

// Tab follows the screen column by column, each from top to bottom, and
// comes round again; "Run!" has the focus first.
TEST_F(WindowTest, KeyboardOrderFollowsTheScreenColumnByColumn) {
  // ComPortBox appears again at the end, so the last pair checks that Tab from InfoButton wraps
  // around to the first control.
  QWidget* Expected[] = {Form.ComPortBox,      Form.BaudrateBox,      Form.DatabitsBox,      Form.ParityBox,
                         Form.StopbitsBox,     Form.FlowControlBox,   Form.TxBufferBox,      Form.MinDelayEdit,
                         Form.MaxLengthEdit,   Form.ClientList,       Form.LogConnectionsCheck, Form.LogTransmitCheck,
                         Form.LogReceiveCheck, Form.LogErrorsCheck,   Form.ChooseLogButton,  Form.DisableLogButton,
                         Form.PortEdit,        Form.AccessModeBox,    Form.RunButton,        Form.StopButton,
                         Form.HideButton,      Form.ExitButton,       Form.InfoButton,       Form.ComPortBox};
  for (size_t I = 0; I + 1 < std::size(Expected); ++I)
    EXPECT_EQ(NextTabStop(Expected[I]), Expected[I + 1]) << I;
  // Within each column, top to bottom.
  for (size_t I = 0; I + 2 < std::size(Expected); ++I) {
    // mapTo gives each widget's top-left corner in window coordinates, so widgets inside different
    // group boxes compare on one grid.
    const QPoint Here = Expected[I]->mapTo(&Form, QPoint(0, 0));
    const QPoint Next = Expected[I + 1]->mapTo(&Form, QPoint(0, 0));
    // A step passes if it stays level or moves down, or if it jumps to a column starting right of
    // the current widget's middle. The loop stops one pair short, so the wrap from InfoButton back
    // to ComPortBox, which goes up and left, is not checked here.
    EXPECT_TRUE(Next.x() > Here.x() + Expected[I]->width() / 2 || Next.y() >= Here.y()) << I;
  }
  // At start the focus is on RunButton, not on the first control in Tab order.
  EXPECT_EQ(Form.focusWidget(), Form.RunButton);
}

// Tops, heights and the order of the columns are the design's; a font wider
// than the design's widens controls and moves the columns right of them over
// by as much, keeping the gaps between the columns.
TEST_F(WindowTest, ControlsSitWhereTheDesignPutsThem) {
  // Top and height must equal the design exactly; the width need only be at least the design's,
  // since a wider font may widen it. The class name in the message identifies the control.
  const auto Check = [](const QWidget* Control, QRect Design) {
    const QRect Now = Control->geometry();
    EXPECT_EQ(Now.top(), Design.top()) << Control->metaObject()->className();
    EXPECT_EQ(Now.height(), Design.height()) << Control->metaObject()->className();
    EXPECT_GE(Now.width(), Design.width()) << Control->metaObject()->className();
  };
  Check(Form.ComPortGroup, {8, 8, 81, 49});
  Check(Form.TxBufferGroup, {8, 296, 81, 49});
  Check(Form.StatisticsGroup, {96, 67, 153, 182});
  Check(Form.AccessModeGroup, {255, 67, 90, 49});
  Check(Form.RunButton, {256, 128, 89, 41});
  Check(Form.InfoButton, {256, 288, 89, 25});
  // geometry() is relative to the parent widget, so this top of 18 is measured inside the box's
  // parent, not from the window.
  Check(Form.ComPortBox, {8, 18, 65, 21});
  EXPECT_EQ(Form.ComPortGroup->x(), 8);
  EXPECT_EQ(Form.ComPortBox->x(), 8);
  // QRect::right() is left + width - 1. At the design's x of 8 and width of 81 that gives 88,
  // leaving a gap of 8 to the Statistics column at 96. The gap must stay 8 however wide the group
  // grows.
  EXPECT_EQ(Form.StatisticsGroup->x() - Form.ComPortGroup->geometry().right(), 96 - 88);
  EXPECT_EQ(Form.StatisticsGroup->x(), Form.MinDelayGroup->x());
  EXPECT_EQ(Form.StatisticsGroup->x(), Form.LogGroup->x());
  // Design numbers: Statistics at x 96 with width 153 has right() 248, and Run at 256 leaves the
  // same gap of 8.
  EXPECT_EQ(Form.RunButton->x() - Form.StatisticsGroup->geometry().right(), 256 - 248);
  // Run at x 256 with width 89 has right() 344, and a 351-pixel window leaves 7 beyond it, a
  // margin that must stay when the font widens the columns.
  EXPECT_EQ(Form.width() - Form.RunButton->geometry().right(), 351 - 344);
}

}  // namespace
