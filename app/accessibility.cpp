// The window for the keyboard and for screen readers: the Tab order follows
// the screen column by column, every control carries its caption as its
// accessible name, each value is labelled by its caption, and Alt+letter
// reaches each control. The shown texts stay as they are: the mnemonics are
// shortcuts of their own, not "&" marks in the captions.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>

#include "app/mainwindow.h"
#include "app/mnemonicstyle.h"

namespace quillan {

namespace {

const char* const MnemonicKey = "QuillanMnemonic";

// A drop-down list as screen readers see it. Qt's own interface on Linux
// gives a combo box its current item as its name, so "Parity" and "Flow
// Control" would both be announced as "None"; here the name is the caption
// (the accessible name), the value and the description are the item shown,
// and the items' list is the one child, as before.
class TComboAccessible : public QAccessibleWidget {
public:
  explicit TComboAccessible(QComboBox* Box) : QAccessibleWidget(Box, QAccessible::ComboBox) {}

  QString text(QAccessible::Text Kind) const override {
    switch (Kind) {
      case QAccessible::Name: return Box()->accessibleName();
      case QAccessible::Value:
      case QAccessible::Description: return Box()->currentText();
      case QAccessible::Accelerator: return Box()->property(MnemonicKey).toString();
      default: return QAccessibleWidget::text(Kind);
    }
  }
  int childCount() const override { return 1; }
  QAccessibleInterface* child(int Index) const override {
    return Index == 0 ? QAccessible::queryAccessibleInterface(Box()->view()) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* Child) const override {
    return Child && Child->object() == Box()->view() ? 0 : -1;
  }
  QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
  void doAction(const QString& Action) override {
    if (Action == showMenuAction() || Action == pressAction()) Box()->showPopup();
  }
  QStringList keyBindingsForAction(const QString& Action) const override {
    const QString Mnemonic = Box()->property(MnemonicKey).toString();
    return Action == pressAction() && !Mnemonic.isEmpty() ? QStringList{Mnemonic} : QStringList{};
  }

private:
  QComboBox* Box() const { return static_cast<QComboBox*>(object()); }
};

// Only lists that were given a name take this interface; any other combo box
// (in a file dialog, say) keeps Qt's.
QAccessibleInterface* NamedComboFactory(const QString& ClassName, QObject* Object) {
  if (ClassName != QLatin1String("QComboBox")) return nullptr;
  auto* Box = qobject_cast<QComboBox*>(Object);
  return Box && !Box->accessibleName().isEmpty() ? new TComboAccessible(Box) : nullptr;
}

}  // namespace

// Column by column, each from top to bottom: the serial settings; the
// gathering edits, the client list and the log's controls; the server port,
// the access mode and the commands. "Run!" has the focus when the window
// first becomes active.
void TMainWindow::SetKeyboardOrder() {
  QWidget* const Order[] = {ComPortBox,       BaudrateBox,         DatabitsBox,      ParityBox,       StopbitsBox,
                            FlowControlBox,   TxBufferBox,         MinDelayEdit,     MaxLengthEdit,   ClientList,
                            LogConnectionsCheck, LogTransmitCheck, LogReceiveCheck,  LogErrorsCheck,  ChooseLogButton,
                            DisableLogButton, PortEdit,            AccessModeBox,    RunButton,       StopButton,
                            HideButton,       ExitButton,          InfoButton};
  for (size_t I = 0; I + 1 < std::size(Order); ++I) setTabOrder(Order[I], Order[I + 1]);
  RunButton->setFocus();
}

void TMainWindow::InstallAccessibleLists() {
  static const bool Installed = (QAccessible::installFactory(NamedComboFactory), true);
  (void)Installed;
}

void TMainWindow::NameControls() {
  struct TNamed {
    QWidget* Control;
    const char* Name;  // empty: the control's own text names it
    char Mnemonic;     // 0: none
  };
  const TNamed Controls[] = {
      {ComPortBox, "COM Port", 'C'},       {BaudrateBox, "Baudrate", 'B'},
      {DatabitsBox, "Databits", 'D'},      {ParityBox, "Parity", 'P'},
      {StopbitsBox, "Stopbits", 'T'},      {FlowControlBox, "Flow Control", 'F'},
      {TxBufferBox, "Tx Buffer Size", 'Z'}, {MinDelayEdit, "Min. Delay", 'Y'},
      {MaxLengthEdit, "Max. Length", 'G'}, {ClientList, "Clients connected", 'N'},
      {LogConnectionsCheck, "", 'O'},      {LogTransmitCheck, "", 'U'},
      {LogReceiveCheck, "", 'L'},          {LogErrorsCheck, "", 'E'},
      {ChooseLogButton, "Choose the Log File", 0}, {DisableLogButton, "Disable the Log File", 0},
      {PortEdit, "Server Port", 'V'},      {AccessModeBox, "TDMA", 'M'},
      {RunButton, "", 'R'},                {StopButton, "", 'S'},
      {HideButton, "", 'H'},               {ExitButton, "", 'X'},
      {InfoButton, "", 'I'},
  };
  // The letters are drawn underlined while Alt is held: on the buttons and
  // check boxes themselves, on the captions of the lists and edits.
  auto* Underline = new TMnemonicStyle;
  Underline->setParent(this);
  Underline->FollowAltKey(this);
  MnemonicStyle = Underline;
  for (const TNamed& Named : Controls) {
    if (*Named.Name) Named.Control->setAccessibleName(QString::fromLatin1(Named.Name));
    if (!Named.Mnemonic) continue;
    QWidget* Captioned = Named.Control;
    QString Caption;
    if (auto* Button = qobject_cast<QAbstractButton*>(Named.Control)) {
      Caption = Button->text();
    } else if (Named.Control == ClientList) {
      Captioned = ClientsCaption;
      Caption = ClientsCaption->text();
    } else if (auto* Group = qobject_cast<QGroupBox*>(Named.Control->parentWidget())) {
      Captioned = Group;
      Caption = Group->title();
    }
    Underline->AddCaption(Caption, QLatin1Char(Named.Mnemonic));
    Captioned->setStyle(Underline);
    const QKeySequence Keys(Qt::ALT | Qt::Key(Named.Mnemonic));
    Named.Control->setProperty(MnemonicKey, Keys.toString(QKeySequence::NativeText));
    if (auto* Button = qobject_cast<QAbstractButton*>(Named.Control)) {
      // As a mnemonic does: a button is clicked, a check box toggled.
      Button->setShortcut(Keys);
      continue;
    }
    // A list or an edit takes the focus, as its caption's mnemonic would give it.
    QWidget* Target = Named.Control;
    connect(new QShortcut(Keys, this), &QShortcut::activated, Target, [Target] {
      if (Target->isEnabled()) Target->setFocus(Qt::ShortcutFocusReason);
    });
  }

  // Each value is labelled by its caption: a screen reader says "Last:" with
  // the value, also while the value is empty (it would otherwise fall back to
  // the group's title, "Statistics").
  const std::pair<QLabel*, TValueLabel*> Values[] = {{TxBytesCaption, TxBytesLabel},
                                                     {RxBytesCaption, RxBytesLabel},
                                                     {AverageLengthCaption, AverageLengthLabel},
                                                     {ErrorCountCaption, ErrorCountLabel},
                                                     {LastErrorCaption, LastErrorLabel}};
  for (const auto& [Caption, Value] : Values) Value->SetCaption(Caption);
  StatusCaption->setBuddy(StatusLabel);
  SinceCaption->setBuddy(SinceLabel);
}

void TMainWindow::KeepFocusOnACommand() {
  const QWidget* Focused = focusWidget();
  if (Focused && Focused->isEnabled()) return;
  for (QPushButton* Command : {RunButton, StopButton})
    if (Command->isEnabled()) {
      Command->setFocus();
      return;
    }
}

}  // namespace quillan
