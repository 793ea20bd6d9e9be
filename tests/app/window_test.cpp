// The window's design: lists, defaults, limits, hints, enabling and keyboard order.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include "app/Unit1.h"
#include "tests/support/form_test.h"

namespace {

// The next widget that Tab moves to.
QWidget* NextTabStop(QWidget* From) {
  QWidget* Next = From->nextInFocusChain();
  while (Next != From && !(Next->focusPolicy() & Qt::TabFocus)) Next = Next->nextInFocusChain();
  return Next;
}

QStringList Items(const QComboBox* List) {
  QStringList Result;
  for (int I = 0; I < List->count(); ++I) Result << List->itemText(I);
  return Result;
}

using WindowTest = TFormTest;

TEST_F(WindowTest, ComPortListHasAllPortsThenNull) {
  ASSERT_EQ(Form.RadioGroup4->count(), 257);
  EXPECT_EQ(Form.RadioGroup4->itemText(0), "COM1");
  EXPECT_EQ(Form.RadioGroup4->itemText(9), "COM10");
  EXPECT_EQ(Form.RadioGroup4->itemText(255), "COM256");
  EXPECT_EQ(Form.RadioGroup4->itemText(256), "(Null)");
  EXPECT_EQ(Form.RadioGroup4->maxVisibleItems(), 24);
}

struct ListCase {
  const char* Name;
  QComboBox* TForm1::*List;
  QStringList Expected;
  int DesignIndex;
};

class DesignListTest : public WindowTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(DesignListTest, ItemsAndDesignSelection) {
  const ListCase& Case = GetParam();
  QComboBox* List = Form.*(Case.List);
  EXPECT_EQ(Items(List), Case.Expected);
  EXPECT_EQ(List->currentIndex(), Case.DesignIndex);
  EXPECT_FALSE(List->isEditable());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, DesignListTest,
    ::testing::Values(
        ListCase{"Baudrate", &TForm1::RadioGroup1,
                 {"110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200", "38400", "56000", "57600",
                  "115200", "128000", "256000"},
                 4},
        ListCase{"Databits", &TForm1::RadioGroup3, {"4", "5", "6", "7", "8"}, 4},
        ListCase{"Parity", &TForm1::RadioGroup2, {"Even", "Odd", "None", "Mark", "Space"}, 2},
        ListCase{"Stopbits", &TForm1::CBSTB, {"1", "1.5", "2"}, 0},
        ListCase{"FlowControl", &TForm1::CBFLC, {"None", "CTS", "DSR", "CTS+DSR", "Xon/Xoff"}, 0},
        ListCase{"TxBuffer", &TForm1::CBBS,
                 {"1 kB", "2 kB", "4 kB", "8 kB", "16 kB", "32 kB", "64 kB", "128 kB", "256 kB", "512 kB", "1 MB",
                  "2 MB", "4 MB"},
                 4},
        ListCase{"Tdma", &TForm1::CBTDMA,
                 {"(None)", "Strictly 1", "Strictly 1i", "0.1 sec.", "0.2 sec.", "0.5 sec.", "1.0 sec.", "2.0 sec.",
                  "5.0 sec.", "RDS"},
                 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(WindowTest, EditsHaveDesignTexts) {
  EXPECT_EQ(Form.Edit1->text(), "30");
  EXPECT_EQ(Form.Edit2->text(), "1");
  EXPECT_EQ(Form.ServerPortEdit->text(), "23");
}

struct LimitCase {
  const char* Name;
  QLineEdit* TForm1::*Edit;
  int Limit;
};

class TypingLimitTest : public WindowTest, public ::testing::WithParamInterface<LimitCase> {};

// Typing stops at the limit; a longer text set by the program stays whole and
// may be shortened, but typing never makes it longer.
TEST_P(TypingLimitTest, TypingStopsAtTheLimitAndALongerValueStaysWhole) {
  QLineEdit* Edit = Form.*(GetParam().Edit);
  const int Limit = GetParam().Limit;
  Edit->clear();
  for (int I = 0; I < Limit + 3; ++I) Edit->insert(QStringLiteral("7"));
  EXPECT_EQ(Edit->text(), QString(Limit, '7'));
  Edit->selectAll();
  Edit->insert(QString(Limit + 1, '8'));  // a paste is cut at the limit
  EXPECT_EQ(Edit->text(), QString(Limit, '8'));

  SetEditText(Edit, QStringLiteral("0002323"));
  EXPECT_EQ(Edit->text(), "0002323");
  Edit->end(false);
  Edit->insert(QStringLiteral("4"));
  EXPECT_EQ(Edit->text(), "0002323");
  Edit->backspace();
  EXPECT_EQ(Edit->text(), "000232");
  Edit->insert(QStringLiteral("3"));
  EXPECT_EQ(Edit->text(), "000232");
}

INSTANTIATE_TEST_SUITE_P(Edits, TypingLimitTest,
                         ::testing::Values(LimitCase{"MinDelay", &TForm1::Edit1, 5},
                                           LimitCase{"MaxLength", &TForm1::Edit2, 2},
                                           LimitCase{"ServerPort", &TForm1::ServerPortEdit, 5}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(WindowTest, ClientAreaCaptionAndDesignState) {
  // At least the design's width: a wide font widens the columns.
  EXPECT_GE(Form.width(), 351);
  EXPECT_EQ(Form.height(), 370);
  EXPECT_EQ(Form.windowTitle(), "Orvanex Quillan 1.4e");
  EXPECT_EQ(Form.Label7->text(), "Idle");
  EXPECT_EQ(Form.Label19->text(), "        ");
  EXPECT_TRUE(Form.BitBtn1->isEnabled());
  EXPECT_FALSE(Form.BitBtn3->isEnabled());
  EXPECT_EQ(Form.BitBtn1->text(), "Run!");
  EXPECT_TRUE(Form.BitBtn1->font().bold());
  EXPECT_EQ(Form.GroupBox5->title(), "Log to File");
}

TEST_F(WindowTest, OnlyTheLogButtonsShowHints) {
  EXPECT_EQ(Form.Button1->toolTip(), "Choose the Log File");
  EXPECT_EQ(Form.Button2->toolTip(), "Disable");
  for (QWidget* Child : Form.findChildren<QWidget*>()) {
    if (Child == Form.Button1 || Child == Form.Button2) continue;
    EXPECT_TRUE(Child->toolTip().isEmpty()) << Child->metaObject()->className();
  }
}

TEST_F(WindowTest, KeyboardOrderStartsWithTheCommands) {
  QWidget* Expected[] = {Form.BitBtn1, Form.BitBtn3, Form.BitBtn4, Form.BitBtn2, Form.BitBtn5, Form.RadioGroup4,
                         Form.RadioGroup1, Form.RadioGroup3, Form.RadioGroup2, Form.CBSTB, Form.CBFLC, Form.CBBS,
                         Form.Edit1, Form.Edit2, Form.ServerPortEdit};
  for (size_t I = 0; I + 1 < std::size(Expected); ++I)
    EXPECT_EQ(NextTabStop(Expected[I]), Expected[I + 1]) << I;
  EXPECT_EQ(NextTabStop(Form.ER), Form.Button1);
  EXPECT_EQ(NextTabStop(Form.Button2), Form.CBTDMA);
}

// Tops, heights and the order of the columns are the design's; a font wider
// than the design's widens controls and moves the columns right of them over
// by as much, keeping the gaps between the columns.
TEST_F(WindowTest, ControlsSitWhereTheDesignPutsThem) {
  const auto Check = [](const QWidget* Control, QRect Design) {
    const QRect Now = Control->geometry();
    EXPECT_EQ(Now.top(), Design.top()) << Control->metaObject()->className();
    EXPECT_EQ(Now.height(), Design.height()) << Control->metaObject()->className();
    EXPECT_GE(Now.width(), Design.width()) << Control->metaObject()->className();
  };
  Check(Form.GroupBox6, {8, 8, 81, 49});
  Check(Form.GroupBox10, {8, 296, 81, 49});
  Check(Form.GroupBox4, {96, 67, 153, 182});
  Check(Form.GroupBox11, {255, 67, 90, 49});
  Check(Form.BitBtn1, {256, 128, 89, 41});
  Check(Form.BitBtn5, {256, 288, 89, 25});
  Check(Form.RadioGroup4, {8, 18, 65, 21});
  EXPECT_EQ(Form.GroupBox6->x(), 8);
  EXPECT_EQ(Form.RadioGroup4->x(), 8);
  EXPECT_EQ(Form.GroupBox4->x() - Form.GroupBox6->geometry().right(), 96 - 88);
  EXPECT_EQ(Form.GroupBox4->x(), Form.GroupBox2->x());
  EXPECT_EQ(Form.GroupBox4->x(), Form.GroupBox5->x());
  EXPECT_EQ(Form.BitBtn1->x() - Form.GroupBox4->geometry().right(), 256 - 248);
  EXPECT_EQ(Form.width() - Form.BitBtn1->geometry().right(), 351 - 344);
}

}  // namespace
