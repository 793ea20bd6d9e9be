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

#include "app/URLLink.h"
#include "app/Unit1.h"
#include "app/icons.h"
#include "app/uVeskTrayIcon.h"
#include "bridge/constants.h"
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

QLineEdit* MakeEdit(QGroupBox* Box, const QString& Text, int MaxLength, int Width) {
  auto* Edit = new QLineEdit(Text, Box);
  Edit->setMaxLength(MaxLength);
  Edit->setGeometry(8, 18, Width, 21);
  return Edit;
}

template <class TKind = QLabel>
TKind* MakeLabel(QWidget* Parent, const char* Text, int Left, int Top) {
  auto* Label = new TKind(QString::fromLatin1(Text), Parent);
  Label->move(Left, Top);
  Label->adjustSize();
  return Label;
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

}  // namespace

TForm1::TForm1(std::string ExePathArg, QWidget* Parent)
    : QWidget(Parent), ExePath(ExePathArg.empty() ? ExecutablePath() : std::move(ExePathArg)) {
  setWindowTitle(QStringLiteral("Orvanex Quillan 1.4e"));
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
  // Left column: the serial line settings.
  GroupBox6 = MakeGroup(this, "COM Port", {8, 8, 81, 49}, true);
  RadioGroup4 = MakeList(GroupBox6, ComPortItems(), 0);
  RadioGroup4->setMaxVisibleItems(24);
  Baudrate = MakeGroup(this, "Baudrate", {8, 56, 81, 49}, true);
  RadioGroup1 = MakeList(Baudrate,
                         {"110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200", "38400", "56000",
                          "57600", "115200", "128000", "256000"},
                         4);
  GroupBox8 = MakeGroup(this, "Databits", {8, 104, 81, 49}, true);
  RadioGroup3 = MakeList(GroupBox8, {"4", "5", "6", "7", "8"}, 4);
  GroupBox7 = MakeGroup(this, "Parity", {8, 152, 81, 49}, true);
  RadioGroup2 = MakeList(GroupBox7, {"Even", "Odd", "None", "Mark", "Space"}, 2);
  GroupBox9 = MakeGroup(this, "Stopbits", {8, 200, 81, 49}, true);
  CBSTB = MakeList(GroupBox9, {"1", "1.5", "2"}, 0);
  GBFLC = MakeGroup(this, "Flow Control", {8, 248, 81, 49}, true);
  CBFLC = MakeList(GBFLC, {"None", "CTS", "DSR", "CTS+DSR", "Xon/Xoff"}, 0);
  GroupBox10 = MakeGroup(this, "Tx Buffer Size", {8, 296, 81, 49}, true);
  CBBS = MakeList(GroupBox10,
                  {"1 kB", "2 kB", "4 kB", "8 kB", "16 kB", "32 kB", "64 kB", "128 kB", "256 kB", "512 kB", "1 MB",
                   "2 MB", "4 MB"},
                  4);

  // Middle column: gathering settings, statistics, log.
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

  GroupBox4 = MakeGroup(this, "Statistics", {96, 67, 153, 182}, false);
  Label3 = MakeLabel(GroupBox4, "Status:", 8, 16);
  Label4 = MakeLabel(GroupBox4, "Tx Bytes:", 8, 31);
  Label5 = MakeLabel(GroupBox4, "Rx Bytes:", 8, 46);
  Label14 = MakeLabel(GroupBox4, "Av. Length:", 8, 61);
  Label16 = MakeLabel(GroupBox4, "Errors:", 8, 80);
  Label17 = MakeLabel(GroupBox4, "Last:", 8, 95);
  Label18 = MakeLabel(GroupBox4, "Since:", 8, 110);
  Label6 = MakeLabel(GroupBox4, "Clients connected:", 8, 128);
  Label7 = MakeLabel(GroupBox4, "Idle", 72, 16);
  Label8 = MakeLabel<TValueLabel>(GroupBox4, "0", 72, 31);
  Label9 = MakeLabel<TValueLabel>(GroupBox4, "0", 72, 46);
  Label15 = MakeLabel<TValueLabel>(GroupBox4, "0", 72, 61);
  Label20 = MakeLabel<TValueLabel>(GroupBox4, "0", 72, 80);
  Label21 = MakeLabel<TValueLabel>(GroupBox4, "", 48, 95);
  Label19 = MakeLabel(GroupBox4, "        ", 48, 110);
  // Value labels reach the group's inner edge. Their size never changes, so
  // a new value repaints the label and asks for no layout pass.
  for (QLabel* Value : std::initializer_list<QLabel*>{Label7, Label8, Label9, Label15, Label20})
    Value->setFixedSize(153 - 72 - 1, Value->height());
  for (QLabel* Value : std::initializer_list<QLabel*>{Label21, Label19})
    Value->setFixedSize(153 - 48 - 1, Value->height());
  CLS = new TDisplayList(GroupBox4);
  CLS->setGeometry(8, 143, 138, 30);
  CLS->setSelectionMode(QAbstractItemView::SingleSelection);
  CLS->setBackgroundRole(QPalette::Button);

  GroupBox5 = MakeGroup(this, "Log to File", {96, 248, 153, 97}, false);
  CC = MakeCheck(GroupBox5, "Connections", {8, 17, 89, 17});
  // Wider than their design size: the fallback font needs the room.
  TX = MakeCheck(GroupBox5, "Capture TX Line", {8, 33, 140, 17});
  RX = MakeCheck(GroupBox5, "Capture RX Line", {8, 49, 140, 17});
  ER = MakeCheck(GroupBox5, "Errors", {8, 65, 57, 17});
  Button1 = MakeButton(GroupBox5, "...", {96, 68, 25, 21}, {});
  Button1->setToolTip(QStringLiteral("Choose the Log File"));
  Button2 = MakeButton(GroupBox5, "x", {128, 68, 17, 21}, {});
  Button2->setToolTip(QStringLiteral("Disable"));

  // Right column: server port, access mode, commands.
  GroupBox1 = MakeGroup(this, "Server Port", {256, 8, 89, 49}, false);
  ServerPortEdit = MakeEdit(GroupBox1, QString::number(DefaultServerPort), 5, 57);
  GroupBox11 = MakeGroup(this, "TDMA", {255, 67, 90, 49}, false);
  CBTDMA = MakeList(GroupBox11,
                    {"(None)", "Strictly 1", "Strictly 1i", "0.1 sec.", "0.2 sec.", "0.5 sec.", "1.0 sec.",
                     "2.0 sec.", "5.0 sec.", "RDS"},
                    0, 73);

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

  // About-labels: hidden at start and never shown.
  Label13 = MakeLabel(this, "Quillan", 256, 332);
  Label11 = new TURLLink(this);
  Label11->setGeometry(8, 352, 97, 13);
  Label12 = MakeLabel(this, "One port, many clients", 104, 352);

  // Keyboard order: commands first, then the groups in design order.
  QWidget* Order[] = {BitBtn1, BitBtn3, BitBtn4, BitBtn2,        BitBtn5, RadioGroup4, RadioGroup1, RadioGroup3,
                      RadioGroup2, CBSTB, CBFLC,  CBBS,           Edit1,   Edit2,       ServerPortEdit, CLS,
                      CC,          TX,    RX,     ER,             Button1, Button2,     CBTDMA};
  for (size_t I = 0; I + 1 < std::size(Order); ++I) setTabOrder(Order[I], Order[I + 1]);
  BitBtn1->setFocus();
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
  auto OnClick = [this](QPushButton* Button, void (TForm1::*Handler)()) {
    connect(Button, &QPushButton::clicked, this, [this, Handler] { Dispatch([&] { (this->*Handler)(); }); });
  };
  OnClick(BitBtn1, &TForm1::BitBtn1Click);
  OnClick(BitBtn3, &TForm1::BitBtn3Click);
  OnClick(BitBtn4, &TForm1::VeskTray1DblClick);
  OnClick(BitBtn2, &TForm1::BitBtn2Click);
  OnClick(BitBtn5, &TForm1::BitBtn5Click);
  OnClick(Button1, &TForm1::Button1Click);
  OnClick(Button2, &TForm1::Button2Click);
  connect(ServerPortEdit, &QLineEdit::editingFinished, this,
          [this] { Dispatch([this] { ServerPortEditChange(); }); });
  connect(ShowHide1, &QAction::triggered, this, [this] { Dispatch([this] { VeskTray1DblClick(); }); });
  connect(Exit1, &QAction::triggered, this, [this] { Dispatch([this] { Exit1Click(); }); });

  Timer1->OnTimer = [this] { Timer1Timer(); };
  ReconTimer->OnTimer = [this] { ReconTimerTimer(); };
  TXTimer->OnTimer = [this] { TXTimerTimer(); };

  VaComm1->OnOpen = [this] { VaComm1Open(); };
  VaComm1->OnClose = [this] { VaComm1Close(); };
  VaComm1->OnRxChar = [this](int Count) { VaComm1RxChar(Count); };
  VaComm1->OnTxEmpty = [this] { VaComm1TxEmpty(); };
  VaComm1->OnWriteLost = [this](size_t Count, const std::string& Reason) { VaComm1WriteLost(Count, Reason); };

  Server->OnClientConnected = [this](TSimpleTCPServer* Sender, TSimpleTCPClient* Client) {
    ServerClientConnected(Sender, Client);
  };
  Server->OnClientDisconnected = [this](TSimpleTCPServer* Sender, TSimpleTCPClient* Client) {
    ServerClientDisconnected(Sender, Client);
  };
  Server->OnClientRead = [this](TSimpleTCPServer* Sender, TSimpleTCPClient* Client, TMemoryStream& Stream) {
    ServerClientRead(Sender, Client, Stream);
  };
  Server->OnError = [this](TCustomSocket* Sender, int32_t Socket, int32_t ErrorCode, const std::string& ErrorMsg) {
    ServerError(Sender, Socket, ErrorCode, ErrorMsg);
  };

  VeskTray1->OnDblClick = [this](TVeskTray*) { VeskTray1DblClick(); };
  InstallGatheringAdvice(*this);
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
