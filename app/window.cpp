// The main window's design: every control with its caption, items, limits,
// place and tab order, the components, the tray menu, and the wiring of every
// event to its handler.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>

#include "app/URLLink.h"
#include "app/Unit1.h"
#include "app/icons.h"
#include "app/uVeskTrayIcon.h"
#include "app/version.h"
#include "bridge/settingsmap.h"
#include "bridge/constants.h"
#include "bridge/clientview.h"
#include "bridge/receive.h"
#include "platform/application.h"
#include "platform/programpath.h"
#include "platform/serial.h"
#include "platform/timer.h"

namespace {

// Client area of the fixed-size window.
constexpr int ClientWidth = 351;
constexpr int ClientHeight = 370;

// The client list only displays: no type-ahead search.
class TDisplayList : public QListWidget {
public:
  using QListWidget::QListWidget;
  void keyboardSearch(const QString&) override {}
};

QStringList ComPortItems() {
  QStringList Items;
  for (int N = 1; N <= ComPortCount; ++N) Items << QStringLiteral("COM%1").arg(N);
  Items << QStringLiteral("(Null)");
  return Items;
}

QGroupBox* MakeGroup(QWidget* Parent, const char* Caption, QRect Geometry, bool LightFace) {
  auto* Box = new QGroupBox(QString::fromLatin1(Caption), Parent);
  Box->setGeometry(Geometry);
  if (LightFace) {
    Box->setAutoFillBackground(true);
    QPalette Face = Box->palette();
    Face.setColor(QPalette::Window, Face.color(QPalette::Midlight));
    Box->setPalette(Face);
  }
  return Box;
}

QComboBox* MakeList(QGroupBox* Box, const QStringList& Items, int Selected, int Width = 65) {
  auto* List = new QComboBox(Box);
  List->setEditable(false);
  List->addItems(Items);
  List->setCurrentIndex(Selected);
  List->setGeometry(8, 18, Width, 21);
  return List;
}

QComboBox* MakeList(QGroupBox* Box, TChoiceList Choice, int Selected, int Width = 65) {
  QStringList Items;
  for (const std::string& Item : ChoiceItems(Choice)) Items << QString::fromStdString(Item);
  return MakeList(Box, Items, Selected, Width);
}

const char* const TypingLimit = "TypingLimit";

// Limit is a typing limit: typing or pasting stops at Limit characters. Qt's
// maxLength would also cut what the program sets, so the edit's maxLength
// follows its text: a longer value set through SetEditText is kept whole and
// may be shortened, but typing never makes it longer again.
QLineEdit* MakeEdit(QGroupBox* Box, const QString& Text, int Limit, int Width) {
  auto* Edit = new QLineEdit(Text, Box);
  Edit->setProperty(TypingLimit, Limit);
  Edit->setMaxLength(Limit);
  QObject::connect(Edit, &QLineEdit::textChanged, Edit, [Edit, Limit](const QString& Now) {
    Edit->setMaxLength(std::max(Limit, int(Now.size())));
  });
  Edit->setGeometry(8, 18, Width, 21);
  return Edit;
}

QLabel* MakeLabel(QWidget* Parent, const char* Text, int Left, int Top) {
  auto* Label = new QLabel(QString::fromLatin1(Text), Parent);
  Label->move(Left, Top);
  Label->adjustSize();
  return Label;
}

TValueLabel* MakeValue(QWidget* Parent, const char* Text, QRect Geometry) {
  auto* Value = new TValueLabel(QString::fromLatin1(Text), Parent);
  Value->SetGeometry(Geometry);
  return Value;
}

QCheckBox* MakeCheck(QGroupBox* Box, const char* Caption, QRect Geometry) {
  auto* Check = new QCheckBox(QString::fromLatin1(Caption), Box);
  Check->setGeometry(Geometry);
  return Check;
}

QPushButton* MakeButton(QWidget* Parent, const char* Caption, QRect Geometry, const QIcon& Picture) {
  auto* Button = new QPushButton(Picture, QString::fromLatin1(Caption), Parent);
  Button->setGeometry(Geometry);
  Button->setAutoDefault(false);
  Button->setDefault(false);
  return Button;
}

// Shows the state in the tray tooltip when it goes out of scope.
struct TTrayStateAfter {
  TForm1* Form;
  ~TTrayStateAfter() { Form->ShowTrayState(); }
};

}  // namespace

void SetEditText(QLineEdit* Edit, const QString& Text) {
  const int Limit = Edit->property(TypingLimit).isValid() ? Edit->property(TypingLimit).toInt() : 0;
  Edit->setMaxLength(std::max({Limit, int(Text.size()), 1}));
  Edit->setText(Text);
}

TForm1::TForm1(std::string ExePathArg, QWidget* Parent)
    : QWidget(Parent), ExePath(ExePathArg.empty() ? ExecutablePath() : std::move(ExePathArg)) {
  setWindowTitle(QStringLiteral("Orvanex Quillan " QUILLAN_VERSION));
  setWindowIcon(AppIcon());
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(ClientWidth, ClientHeight);
  QFont Face;
  Face.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
  Face.setPixelSize(11);
  setFont(Face);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Button);

  CreateControls();
  FitToFont();
  CreateMenus();
  CreateComponents();
  ConnectEvents();
}

TForm1::~TForm1() {
  // No event of a component may reach a half-destroyed window.
  Server->OnClientConnected = nullptr;
  Server->OnClientDisconnected = nullptr;
  Server->OnClientRead = nullptr;
  Server->OnError = nullptr;
  VaComm1->OnOpen = nullptr;
  VaComm1->OnClose = nullptr;
  VaComm1->OnRxChar = nullptr;
  VaComm1->OnTxEmpty = nullptr;
  VaComm1->OnWriteLost = nullptr;
}

void TForm1::CreateControls() {
  CreateSerialColumn();
  CreateGatheringGroups();
  CreateStatisticsGroup();
  CreateLogGroup();
  CreateCommandColumn();
  CreateAboutLabels();
  SetKeyboardOrder();
}

// Left column: the serial line settings, one group box with one list each.
void TForm1::CreateSerialColumn() {
  GroupBox6 = MakeGroup(this, "COM Port", {8, 8, 81, 49}, true);
  RadioGroup4 = MakeList(GroupBox6, ComPortItems(), 0);
  RadioGroup4->setMaxVisibleItems(24);
  Baudrate = MakeGroup(this, "Baudrate", {8, 56, 81, 49}, true);
  RadioGroup1 = MakeList(Baudrate, TChoiceList::Baudrate, 4);
  GroupBox8 = MakeGroup(this, "Databits", {8, 104, 81, 49}, true);
  RadioGroup3 = MakeList(GroupBox8, TChoiceList::Databits, 4);
  GroupBox7 = MakeGroup(this, "Parity", {8, 152, 81, 49}, true);
  RadioGroup2 = MakeList(GroupBox7, TChoiceList::Parity, 2);
  GroupBox9 = MakeGroup(this, "Stopbits", {8, 200, 81, 49}, true);
  CBSTB = MakeList(GroupBox9, TChoiceList::Stopbits, 0);
  GBFLC = MakeGroup(this, "Flow Control", {8, 248, 81, 49}, true);
  CBFLC = MakeList(GBFLC, TChoiceList::FlowControl, 0);
  GroupBox10 = MakeGroup(this, "Tx Buffer Size", {8, 296, 81, 49}, true);
  CBBS = MakeList(GroupBox10, TChoiceList::TxBufferSize, 4);
}

// Middle column, top row: the gathering settings, and the line under them.
void TForm1::CreateGatheringGroups() {
  GroupBox2 = MakeGroup(this, "Min. Delay", {96, 8, 73, 49}, false);
  Edit1 = MakeEdit(GroupBox2, QString::number(DefaultMinDelayMs), 5, 37);
  Label1 = MakeLabel(GroupBox2, "ms", 52, 21);
  GroupBox3 = MakeGroup(this, "Max. Length", {176, 8, 73, 49}, false);
  Edit2 = MakeEdit(GroupBox3, QString::number(DefaultMaxLengthKB), 2, 37);
  Label2 = MakeLabel(GroupBox3, "kB", 52, 21);
  Bevel1 = new QFrame(this);
  Bevel1->setFrameShape(QFrame::HLine);
  Bevel1->setFrameShadow(QFrame::Sunken);
  Bevel1->setGeometry(96, 64, 249, 2);
}

// Middle column: the statistics, captions on the left, values beside them.
void TForm1::CreateStatisticsGroup() {
  GroupBox4 = MakeGroup(this, "Statistics", {96, 67, 153, 182}, false);
  Label3 = MakeLabel(GroupBox4, "Status:", 8, 16);
  Label4 = MakeLabel(GroupBox4, "Tx Bytes:", 8, 31);
  Label5 = MakeLabel(GroupBox4, "Rx Bytes:", 8, 46);
  Label14 = MakeLabel(GroupBox4, "Av. Length:", 8, 61);
  Label16 = MakeLabel(GroupBox4, "Errors:", 8, 80);
  Label17 = MakeLabel(GroupBox4, "Last:", 8, 95);
  Label18 = MakeLabel(GroupBox4, "Since:", 8, 110);
  Label6 = MakeLabel(GroupBox4, "Clients connected:", 8, 128);
  // Value labels reach the group's inner edge. Their size never changes, so
  // a new value repaints the label and asks for no layout pass.
  const int Inner = GroupBox4->width() - 1;
  Label7 = MakeLabel(GroupBox4, "Idle", 72, 16);
  Label7->setFixedWidth(Inner - 72);
  Label8 = MakeValue(GroupBox4, "0", {72, 31, Inner - 72, Label7->height()});
  Label9 = MakeValue(GroupBox4, "0", {72, 46, Inner - 72, Label7->height()});
  Label15 = MakeValue(GroupBox4, "0", {72, 61, Inner - 72, Label7->height()});
  Label20 = MakeValue(GroupBox4, "0", {72, 80, Inner - 72, Label7->height()});
  Label21 = MakeValue(GroupBox4, "", {48, 95, Inner - 48, Label7->height()});
  Label19 = MakeLabel(GroupBox4, "        ", 48, 110);
  Label19->setFixedWidth(Inner - 48);
  CLS = new TDisplayList(GroupBox4);
  CLS->setGeometry(8, 143, 138, 30);
  CLS->setSelectionMode(QAbstractItemView::SingleSelection);
  // Every row is one line in one font: the view lays out one row, not each
  // of thousands, when clients come and go.
  CLS->setUniformItemSizes(true);
  CLS->setBackgroundRole(QPalette::Button);
}

// Middle column, bottom: what the log records, and its file.
void TForm1::CreateLogGroup() {
  GroupBox5 = MakeGroup(this, "Log to File", {96, 248, 153, 97}, false);
  CC = MakeCheck(GroupBox5, "Connections", {8, 17, 89, 17});
  TX = MakeCheck(GroupBox5, "Capture TX Line", {8, 33, 105, 17});
  RX = MakeCheck(GroupBox5, "Capture RX Line", {8, 49, 105, 17});
  ER = MakeCheck(GroupBox5, "Errors", {8, 65, 57, 17});
  Button1 = MakeButton(GroupBox5, "...", {96, 68, 25, 21}, {});
  Button1->setToolTip(QStringLiteral("Choose the Log File"));
  Button2 = MakeButton(GroupBox5, "x", {128, 68, 17, 21}, {});
  Button2->setToolTip(QStringLiteral("Disable"));
}

// Right column: server port, access mode, commands.
void TForm1::CreateCommandColumn() {
  GroupBox1 = MakeGroup(this, "Server Port", {256, 8, 89, 49}, false);
  ServerPortEdit = MakeEdit(GroupBox1, QString::number(DefaultServerPort), 5, 57);
  GroupBox11 = MakeGroup(this, "TDMA", {255, 67, 90, 49}, false);
  CBTDMA = MakeList(GroupBox11, TChoiceList::Tdma, 0, 73);

  QStyle* Look = style();
  BitBtn1 = MakeButton(this, "Run!", {256, 128, 89, 41}, RunIcon());
  QFont Bold = BitBtn1->font();
  Bold.setBold(true);
  BitBtn1->setFont(Bold);
  BitBtn3 = MakeButton(this, "Stop", {256, 176, 89, 33}, Look->standardIcon(QStyle::SP_DialogNoButton));
  BitBtn3->setEnabled(false);
  BitBtn4 = MakeButton(this, "Hide", {256, 224, 89, 25}, Look->standardIcon(QStyle::SP_DialogDiscardButton));
  BitBtn2 = MakeButton(this, "Exit", {256, 256, 89, 25}, Look->standardIcon(QStyle::SP_DialogCancelButton));
  BitBtn5 = MakeButton(this, "Info", {256, 288, 89, 25}, Look->standardIcon(QStyle::SP_DialogHelpButton));
}

// About-labels: hidden at start and never shown.
void TForm1::CreateAboutLabels() {
  Label13 = MakeLabel(this, "Quillan", 256, 332);
  Label11 = new TURLLink(this);
  Label11->setGeometry(8, 352, 97, 13);
  Label12 = MakeLabel(this, "One port, many clients", 104, 352);
}

// Keyboard order: commands first, then the groups in design order, so "Run!"
// has the focus when the window first becomes active.
void TForm1::SetKeyboardOrder() {
  QWidget* Order[] = {BitBtn1, BitBtn3, BitBtn4, BitBtn2,        BitBtn5, RadioGroup4, RadioGroup1, RadioGroup3,
                      RadioGroup2, CBSTB, CBFLC,  CBBS,           Edit1,   Edit2,       ServerPortEdit, CLS,
                      CC,          TX,    RX,     ER,             Button1, Button2,     CBTDMA};
  for (size_t I = 0; I + 1 < std::size(Order); ++I) setTabOrder(Order[I], Order[I + 1]);
  BitBtn1->setFocus();
}

namespace {

// How much wider than now Control must be for Needed pixels (0 when it fits).
int Missing(const QWidget* Control, int Needed) { return std::max(0, Needed - Control->width()); }

int TextWidth(const QWidget* Control, const QString& Text) { return Control->fontMetrics().horizontalAdvance(Text); }

// Width an edit box needs for Characters digits, with the style's frame.
int EditWidth(const QLineEdit* Edit, int Characters) {
  QStyleOptionFrame Option;
  Option.initFrom(Edit);
  Option.lineWidth = Edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &Option, Edit);
  const QSize Text(TextWidth(Edit, QString(Characters, QLatin1Char('9'))) + 4, Edit->fontMetrics().height());
  return Edit->style()->sizeFromContents(QStyle::CT_LineEdit, &Option, Text, Edit).width();
}

void Widen(QWidget* Control, int By) {
  if (Control->minimumWidth() == Control->maximumWidth())
    Control->setFixedWidth(Control->width() + By);
  else
    Control->resize(Control->width() + By, Control->height());
}
void Shift(QWidget* Control, int By) { Control->move(Control->x() + By, Control->y()); }

}  // namespace

// The design's sizes suit a narrow 11-pixel font. A wider one (DejaVu Sans on
// a Linux desktop, or any font at a scale) would cut texts, so each column
// grows by what its widest text lacks and the columns right of it move over
// by as much. With a font that fits, nothing moves: the design's places and
// order always hold, only widths grow.
void TForm1::FitToFont() {
  // Longest texts the values show: the states, counters of a port that ran
  // for years, the longest reports under "Last:", a "Since:" time.
  const std::pair<const QWidget*, QStringList> Values[] = {
      {Label7, {QStringLiteral("Connecting..."), QStringLiteral("Server running")}},
      {&Label8->Shown(), {QStringLiteral("999999999999")}},
      {&Label9->Shown(), {QStringLiteral("999999999999")}},
      {&Label15->Shown(), {QStringLiteral("9999999")}},
      {&Label20->Shown(), {QStringLiteral("999999999")}},
      {&Label21->Shown(), {QStringLiteral("10013 (12/28 23:59)"), QStringLiteral("Can't open COM256")}},
      {Label19, {QStringLiteral("12/28/26 23:59:59")}},
  };
  QGroupBox* const LeftGroups[] = {GroupBox6, Baudrate, GroupBox8, GroupBox7, GroupBox9, GBFLC, GroupBox10};
  QComboBox* const LeftLists[] = {RadioGroup4, RadioGroup1, RadioGroup3, RadioGroup2, CBSTB, CBFLC, CBBS};

  // Left column: the lists' longest items and the group titles.
  int Left = 0;
  for (QComboBox* List : LeftLists) Left = std::max(Left, Missing(List, List->sizeHint().width()));
  for (QGroupBox* Group : LeftGroups) Left = std::max(Left, Missing(Group, Group->minimumSizeHint().width()));
  for (QWidget* Child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (Child->x() > GroupBox6->geometry().right()) Shift(Child, Left);
  for (QGroupBox* Group : LeftGroups) Widen(Group, Left);
  for (QComboBox* List : LeftLists) Widen(List, Left);

  // Middle column, top row: each gathering edit, its unit and its group.
  const auto FitGathering = [](QGroupBox* Group, QLineEdit* Edit, QLabel* Unit, int Digits) {
    const int EditMore = Missing(Edit, EditWidth(Edit, Digits));
    Widen(Edit, EditMore);
    Shift(Unit, EditMore);
    const int GroupMore = std::max(Missing(Group, Group->minimumSizeHint().width()),
                                   Missing(Group, Unit->x() + TextWidth(Unit, Unit->text()) + 4));
    Widen(Group, GroupMore);
    return GroupMore;
  };
  Shift(GroupBox3, FitGathering(GroupBox2, Edit1, Label1, 5));
  FitGathering(GroupBox3, Edit2, Label2, 2);
  // Middle column: the values and captions of the statistics, the log's check boxes.
  int Middle = std::max(0, GroupBox3->geometry().right() - GroupBox4->geometry().right());
  for (const auto& [Value, Texts] : Values)
    for (const QString& Text : Texts) Middle = std::max(Middle, Missing(Value, TextWidth(Value, Text)));
  for (QCheckBox* Box : {CC, TX, RX, ER})
    Middle = std::max(Middle, Box->sizeHint().width() - (GroupBox5->width() - 2 - Box->x()));
  for (QWidget* Child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (Child->x() > GroupBox4->geometry().right()) Shift(Child, Middle);
  for (QWidget* Grown : std::initializer_list<QWidget*>{GroupBox4, GroupBox5, CLS, Label7, Label19, Bevel1})
    Widen(Grown, Middle);
  for (TValueLabel* Value : {Label8, Label9, Label15, Label20, Label21}) {
    const QLabel& Shown = Value->Shown();
    Value->SetGeometry(Shown.geometry().adjusted(0, 0, Middle, 0));
  }
  for (QCheckBox* Box : {CC, TX, RX, ER}) Box->resize(std::max(Box->width(), Box->sizeHint().width()), Box->height());
  Shift(Button1, Middle);
  Shift(Button2, Middle);

  // Right column: the port edit, the access mode list, the titles.
  int Right = std::max({Missing(ServerPortEdit, EditWidth(ServerPortEdit, 5)), Missing(CBTDMA, CBTDMA->sizeHint().width()),
                        Missing(GroupBox1, GroupBox1->minimumSizeHint().width()),
                        Missing(GroupBox11, GroupBox11->minimumSizeHint().width())});
  for (QPushButton* Button : {BitBtn1, BitBtn3, BitBtn4, BitBtn2, BitBtn5})
    Right = std::max(Right, Missing(Button, TextWidth(Button, Button->text()) + Button->iconSize().width() + 12));
  for (QWidget* Grown : std::initializer_list<QWidget*>{GroupBox1, GroupBox11, CBTDMA, ServerPortEdit, BitBtn1, BitBtn3,
                                                        BitBtn4, BitBtn2, BitBtn5, Bevel1})
    Widen(Grown, Right);

  setFixedSize(ClientWidth + Left + Middle + Right, ClientHeight);
}

void TForm1::CreateMenus() {
  PopupMenu1 = new QMenu(this);
  ShowHide1 = PopupMenu1->addAction(QStringLiteral("Show/Hide"));
  N1 = PopupMenu1->addSeparator();
  Exit1 = PopupMenu1->addAction(QStringLiteral("Exit"));
}

void TForm1::CreateComponents() {
  VaComm1 = new TVaComm(this);
  VaComm1->Baudrate = br2400;
  VaComm1->DeviceName = "COM%d";
  VaComm1->Buffers.ReadSize = 16384;
  VaComm1->Buffers.WriteSize = 16384;

  Server = new TSimpleTCPServer(this);
  Server->SetPort(DefaultServerPort);

  Timer1 = new TTimer(DefaultMinDelayMs, this);
  ReconTimer = new TTimer(RetryIntervalMs, this);
  TXTimer = new TTimer(1500, this);

  VeskTray1 = new TVeskTray(this);
  VeskTray1->SetPopupMenu(PopupMenu1);
}

void TForm1::ConnectEvents() {
  // Handlers that may change the state or the number of clients show them in
  // the tray tooltip afterwards, also when they end with a failure.
  auto Tracked = [this](auto Handler) {
    return [this, Handler](auto&&... Args) {
      TTrayStateAfter After{this};
      (this->*Handler)(std::forward<decltype(Args)>(Args)...);
    };
  };
  auto OnClick = [this](QPushButton* Button, auto Handler) {
    connect(Button, &QPushButton::clicked, this, [Handler] { Dispatch([&] { Handler(); }); });
  };
  OnClick(BitBtn1, Tracked(&TForm1::BitBtn1Click));
  OnClick(BitBtn3, Tracked(&TForm1::BitBtn3Click));
  OnClick(BitBtn4, [this] { VeskTray1DblClick(); });
  OnClick(BitBtn2, [this] { BitBtn2Click(); });
  OnClick(BitBtn5, [this] { BitBtn5Click(); });
  OnClick(Button1, [this] { Button1Click(); });
  OnClick(Button2, [this] { Button2Click(); });
  connect(ServerPortEdit, &QLineEdit::editingFinished, this,
          [Changed = Tracked(&TForm1::ServerPortEditChange)] { Dispatch(Changed); });
  connect(ShowHide1, &QAction::triggered, this, [this] { Dispatch([this] { VeskTray1DblClick(); }); });
  connect(Exit1, &QAction::triggered, this, [this] { Dispatch([this] { Exit1Click(); }); });

  Timer1->OnTimer = [this] { Timer1Timer(); };
  ReconTimer->OnTimer = Tracked(&TForm1::ReconTimerTimer);
  TXTimer->OnTimer = [this] { TXTimerTimer(); };

  VaComm1->OnOpen = Tracked(&TForm1::VaComm1Open);
  VaComm1->OnClose = Tracked(&TForm1::VaComm1Close);
  VaComm1->OnRxChar = [this](int Count) { VaComm1RxChar(Count); };
  VaComm1->OnTxEmpty = [this] { VaComm1TxEmpty(); };
  VaComm1->OnWriteLost = [this](size_t Count, const std::string& Reason) { VaComm1WriteLost(Count, Reason); };

  Server->OnClientConnected = Tracked(&TForm1::ServerClientConnected);
  Server->OnClientDisconnected = Tracked(&TForm1::ServerClientDisconnected);
  Server->OnClientRead = [this](TSimpleTCPServer* Sender, TSimpleTCPClient* Client, TMemoryStream& Stream) {
    ServerClientRead(Sender, Client, Stream);
  };
  Server->OnError = Tracked(&TForm1::ServerError);

  VeskTray1->OnDblClick = [this](TVeskTray*) { VeskTray1DblClick(); };
  InstallGatheringAdvice(*this);
  InstallClientView(*this);
}

void TForm1::BitBtn2Click() { close(); }

void TForm1::Exit1Click() { BitBtn2Click(); }

void TForm1::closeEvent(QCloseEvent* Event) {
  Dispatch([this] { FormClose(); });
  Event->accept();
  QCoreApplication::quit();
}

void TForm1::keyPressEvent(QKeyEvent* Event) {
  switch (Event->key()) {
    case Qt::Key_Escape:
      // "Exit" is the first cancel button in the window's order and is never
      // disabled, so Escape always exits (with the saving of FormClose).
      Dispatch([this] { BitBtn2Click(); });
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (auto* Focused = qobject_cast<QPushButton*>(focusWidget())) {
        Focused->click();
        return;
      }
      break;
    default:
      break;
  }
  QWidget::keyPressEvent(Event);
}
