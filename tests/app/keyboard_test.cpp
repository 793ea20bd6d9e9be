// The window for the keyboard and for screen readers, in process: the names
// and roles that the accessibility interfaces give each control, the values
// labelled by their captions, the mnemonics, the client list's menu from the
// keyboard, and a control with the focus when "Run!" is pressed at start.
// The same is read over AT-SPI from the real program in atspi_xvfb_test.

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QCheckBox>
#include <QStyle>
#include <QStyleOption>
#include <QTest>
#include <gtest/gtest.h>

#include <QImage>

#include <iterator>
#include <memory>
#include <vector>

#include "app/quillan.h"
#include "tests/app/window_fixture.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

using namespace quillan;

namespace {

QString Name(QObject* Object) { return QAccessible::queryAccessibleInterface(Object)->text(QAccessible::Name); }
QAccessible::Role Role(QObject* Object) { return QAccessible::queryAccessibleInterface(Object)->role(); }

class KeyboardTest : public TWindowTest {
protected:
  void Activate() {
    Form.show();
    QApplication::setActiveWindow(&Form);
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == &Form; }));
  }
};

TEST_F(KeyboardTest, EveryControlIsNamedByItsCaptionNotByItsValue) {
  const std::tuple<QWidget*, const char*, QAccessible::Role> Controls[] = {
      {Form.ComPortBox, "COM Port", QAccessible::ComboBox},
      {Form.BaudrateBox, "Baudrate", QAccessible::ComboBox},
      {Form.DatabitsBox, "Databits", QAccessible::ComboBox},
      {Form.ParityBox, "Parity", QAccessible::ComboBox},
      {Form.StopbitsBox, "Stopbits", QAccessible::ComboBox},
      {Form.FlowControlBox, "Flow Control", QAccessible::ComboBox},
      {Form.TxBufferBox, "Tx Buffer Size", QAccessible::ComboBox},
      {Form.AccessModeBox, "TDMA", QAccessible::ComboBox},
      {Form.MinDelayEdit, "Min. Delay", QAccessible::EditableText},
      {Form.MaxLengthEdit, "Max. Length", QAccessible::EditableText},
      {Form.PortEdit, "Server Port", QAccessible::EditableText},
      {Form.ClientList, "Clients connected", QAccessible::List},
      {Form.LogConnectionsCheck, "Connections", QAccessible::CheckBox},
      {Form.LogTransmitCheck, "Capture TX Line", QAccessible::CheckBox},
      {Form.LogReceiveCheck, "Capture RX Line", QAccessible::CheckBox},
      {Form.LogErrorsCheck, "Errors", QAccessible::CheckBox},
      {Form.ChooseLogButton, "Choose the Log File", QAccessible::Button},
      {Form.DisableLogButton, "Disable the Log File", QAccessible::Button},
      {Form.RunButton, "Run!", QAccessible::Button},
      {Form.StopButton, "Stop", QAccessible::Button},
      {Form.HideButton, "Hide", QAccessible::Button},
      {Form.ExitButton, "Exit", QAccessible::Button},
      {Form.InfoButton, "Info", QAccessible::Button},
  };
  for (const auto& [Control, Caption, ControlRole] : Controls) {
    EXPECT_EQ(Name(Control), Caption);
    EXPECT_EQ(Role(Control), ControlRole) << Caption;
  }
  // The value a list shows is its value, not its name, and follows the choice.
  QAccessibleInterface* Parity = QAccessible::queryAccessibleInterface(Form.ParityBox);
  EXPECT_EQ(Parity->text(QAccessible::Value), "None");
  Form.ParityBox->setCurrentIndex(0);
  EXPECT_EQ(Parity->text(QAccessible::Value), "Even");
  EXPECT_EQ(Parity->text(QAccessible::Name), "Parity");
  // Its items are still there to read, as its one child.
  ASSERT_EQ(Parity->childCount(), 1);
  EXPECT_EQ(Parity->child(0)->object(), Form.ParityBox->view());
}

TEST_F(KeyboardTest, EachValueIsLabelledByItsCaptionAlsoWhenEmpty) {
  const std::pair<const QLabel*, const char*> Values[] = {
      {&Form.LastErrorLabel->Shown(), "Last:"}, {&Form.TxBytesLabel->Shown(), "Tx Bytes:"},
      {&Form.ErrorCountLabel->Shown(), "Errors:"}, {Form.StatusLabel, "Status:"}, {Form.SinceLabel, "Since:"}};
  for (const auto& [Value, Caption] : Values) {
    auto* Shown = const_cast<QLabel*>(Value);
    const auto Labels = QAccessible::queryAccessibleInterface(Shown)->relations(QAccessible::Label);
    // The caption first; the group's title follows, as for every control in a group.
    ASSERT_GE(Labels.size(), 1) << Caption;
    EXPECT_EQ(Labels[0].first->text(QAccessible::Name), Caption);
  }
  // "Last:" is empty at start: named by its caption, not by its group ("Statistics").
  ASSERT_TRUE(Form.LastErrorLabel->Value().isEmpty());
  EXPECT_EQ(Name(const_cast<QLabel*>(&Form.LastErrorLabel->Shown())), "Last:");
  // The shown texts stay as they are.
  EXPECT_EQ(Form.LastErrorCaption->text(), "Last:");
  EXPECT_EQ(Form.ParityGroup->title(), "Parity");
  EXPECT_EQ(Form.RunButton->text(), "Run!");
}

TEST_F(KeyboardTest, AltAndALetterReachEachControl) {
  Activate();
  const std::pair<QWidget*, Qt::Key> Focused[] = {
      {Form.ComPortBox, Qt::Key_C},    {Form.BaudrateBox, Qt::Key_B},    {Form.DatabitsBox, Qt::Key_D},
      {Form.ParityBox, Qt::Key_P},     {Form.StopbitsBox, Qt::Key_T},    {Form.FlowControlBox, Qt::Key_F},
      {Form.TxBufferBox, Qt::Key_Z},   {Form.MinDelayEdit, Qt::Key_Y},   {Form.MaxLengthEdit, Qt::Key_G},
      {Form.ClientList, Qt::Key_N},    {Form.PortEdit, Qt::Key_V},       {Form.AccessModeBox, Qt::Key_M},
  };
  for (const auto& [Control, Letter] : Focused) {
    QTest::keyClick(&Form, Letter, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), Control) << Name(Control).toStdString();
  }
  // Buttons and check boxes are pressed, as their mnemonics would be.
  const std::pair<QAbstractButton*, Qt::Key> Pressed[] = {
      {Form.LogConnectionsCheck, Qt::Key_O}, {Form.LogTransmitCheck, Qt::Key_U}, {Form.LogReceiveCheck, Qt::Key_L},
      {Form.LogErrorsCheck, Qt::Key_E},      {Form.RunButton, Qt::Key_R},        {Form.StopButton, Qt::Key_S},
      {Form.HideButton, Qt::Key_H},          {Form.ExitButton, Qt::Key_X},       {Form.InfoButton, Qt::Key_I}};
  for (const auto& [Button, Letter] : Pressed)
    EXPECT_EQ(Button->shortcut(), QKeySequence(Qt::ALT | Letter)) << Button->text().toStdString();
  // A button's shortcut shows the press before it clicks, as a mnemonic does.
  QTest::keyClick(&Form, Qt::Key_O, Qt::AltModifier);
  EXPECT_TRUE(WaitUntil([&] { return Form.LogConnectionsCheck->isChecked(); }));
  EXPECT_TRUE(Bridge.Settings().LogConnections);
  // A list that is off takes no focus.
  Form.AccessModeBox->setEnabled(false);
  Form.PortEdit->setFocus();
  QTest::keyClick(&Form, Qt::Key_M, Qt::AltModifier);
  EXPECT_EQ(QApplication::focusWidget(), Form.PortEdit);
  // The mnemonic of a list is its accelerator for screen readers.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(Form.ParityBox)->text(QAccessible::Accelerator),
            QKeySequence(Qt::ALT | Qt::Key_P).toString(QKeySequence::NativeText));
}

// Holding Alt underlines the mnemonic letters, drawn by the desktop's style;
// letting it go takes the lines away. The captions' texts stay as they are.
TEST_F(KeyboardTest, AltHeldUnderlinesTheMnemonics) {
  Activate();
  QWidget* const Captions[] = {Form.RunButton, Form.LogErrorsCheck, Form.ParityGroup, Form.ClientsCaption};
  std::vector<QImage> Plain;
  for (QWidget* Caption : Captions) Plain.push_back(Caption->grab().toImage());
  QTest::keyPress(QApplication::focusWidget(), Qt::Key_Alt);
  for (size_t I = 0; I < std::size(Captions); ++I)
    EXPECT_NE(Captions[I]->grab().toImage(), Plain[I]) << Captions[I]->objectName().toStdString() << " " << I;
  EXPECT_EQ(Form.RunButton->text(), "Run!");
  EXPECT_EQ(Form.ParityGroup->title(), "Parity");
  QTest::keyRelease(QApplication::focusWidget(), Qt::Key_Alt);
  for (size_t I = 0; I < std::size(Captions); ++I) EXPECT_EQ(Captions[I]->grab().toImage(), Plain[I]) << I;
}

// Every control that takes the focus shows it: the window drawn with the
// focus on it differs from the window drawn with the focus elsewhere, also
// for the empty client list.
TEST_F(KeyboardTest, TheFocusIsVisibleOnEveryControl) {
  Activate();
  Form.setAttribute(Qt::WA_KeyboardFocusChange);
  ASSERT_EQ(Form.ClientList->count(), 0);
  std::vector<QWidget*> Focusable;
  for (QWidget* Child : Form.findChildren<QWidget*>())
    if (Child->isVisibleTo(&Form) && Child->isEnabled() && (Child->focusPolicy() & Qt::TabFocus) &&
        !Child->focusProxy() && Child->window() == &Form)
      Focusable.push_back(Child);
  ASSERT_GE(Focusable.size(), 20u);
  for (QWidget* Control : Focusable) {
    QWidget* Other = Control == Form.RunButton ? Form.ExitButton : Form.RunButton;
    Other->setFocus(Qt::TabFocusReason);
    const QImage Without = Control->grab().toImage();
    Control->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), Control);
    EXPECT_NE(Control->grab().toImage(), Without)
        << "no visible focus on " << QAccessible::queryAccessibleInterface(Control)->text(QAccessible::Name).toStdString()
        << " (" << Control->metaObject()->className() << ")";
  }
}

TEST_F(KeyboardTest, ShiftF10AndTheMenuKeyOpenTheClientListsMenu) {
  Form.ComPortBox->setCurrentIndex(NullDeviceIndex);
  Form.PortEdit->setText(QString::number(UnusedLoopbackPort()));
  Form.RunButton->click();
  ASSERT_TRUE(Bridge.SessionRunning());
  TLoopbackPeer Client(Bridge.Server().Port());
  ASSERT_TRUE(WaitUntil([&] { return Form.ClientList->count() == 1; }, 5000));
  Activate();
  Form.ClientList->setFocus();
  for (const auto& [Key, Modifiers] : {std::pair{Qt::Key_F10, Qt::ShiftModifier}, std::pair{Qt::Key_Menu, Qt::NoModifier}}) {
    QTest::keyClick(Form.ClientList, Key, Modifiers);
    auto* Menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(Menu, nullptr) << Key;
    ASSERT_EQ(Menu->actions().size(), 2);
    EXPECT_EQ(Menu->actions()[0]->text(), "Disconnect");
    EXPECT_EQ(Menu->actions()[1]->text(), "Copy address");
    // Over the row, not wherever the pointer is.
    const QRect Row = Form.ClientList->visualItemRect(Form.ClientList->item(0));
    EXPECT_TRUE(Row.contains(Form.ClientList->viewport()->mapFromGlobal(Menu->pos()))) << Key;
    Menu->close();
  }
}

// With "Connect=1" "Run!" is pressed before the window shows and is off at
// once: "Stop" then holds the focus, so the window shows where the keyboard is.
using ConnectFocusTest = TWindowFolderTest;

TEST_F(ConnectFocusTest, AStartWithConnectLeavesTheFocusOnStop) {
  WriteWholeFile(Temp.File("quillan.ini"),
                 "[General]\nConnect=1\nCOMPort=256\nPort=" + std::to_string(UnusedLoopbackPort()) + "\n");
  TQuillan Program(Temp.Path(), "quillan", MakeMainWindow);
  Program.Start();
  TMainWindow& Form = static_cast<TMainWindow&>(*Program.Window());
  ASSERT_TRUE(Program.Bridge().SessionRunning());
  ASSERT_TRUE(Form.isVisible());
  EXPECT_FALSE(Form.RunButton->isEnabled());
  EXPECT_EQ(Form.focusWidget(), Form.StopButton);
  // And the style draws it: the focus frame is drawn after a keyboard focus change only.
  QApplication::setActiveWindow(&Form);
  ASSERT_TRUE(WaitUntil([&] { return Form.StopButton->hasFocus(); }));
  QStyleOption Shown;
  Shown.initFrom(Form.StopButton);
  EXPECT_TRUE(Shown.state & QStyle::State_HasFocus);
  EXPECT_TRUE(Shown.state & QStyle::State_KeyboardFocusChange);
  // "Stop" turns itself off: the focus goes on to a control that works.
  Form.StopButton->click();
  ASSERT_NE(Form.focusWidget(), nullptr);
  EXPECT_TRUE(Form.focusWidget()->isEnabled());
  Tidy(Program.Bridge());
}

}  // namespace
