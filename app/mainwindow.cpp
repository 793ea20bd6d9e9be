// The main window: every control with its caption, items, limits, place and
// tab order, the tray menu, the wiring of clicks to commands, and the
// rendering of what the bridge reports.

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
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStyleOptionFrame>

#include <algorithm>

#include "app/linklabel.h"
#include "app/mainwindow.h"
#include "app/icons.h"
#include "app/palette.h"
#include "app/trayicon.h"
#include "app/version.h"
#include "bridge/bridge.h"
#include "bridge/constants.h"
#include "bridge/settingsmap.h"
#include "platform/application.h"

namespace quillan {

namespace {

// What "Av. Length:" shows, over its caption and its value.
const QString AverageLengthWords = QStringLiteral(
    "Bytes per chunk sent to the clients: the mean length of the last three chunks gathered from the device "
    "(a session starts from three chunks of 1 byte)");

// Client area of the fixed-size window.
constexpr int ClientWidth = 351;
constexpr int ClientHeight = 370;

// The client list only displays: no type-ahead search. With the focus and
// no current row (an empty list, say) it draws the focus around its inside,
// where a row would draw it: the focus is never invisible.
class TDisplayList : public QListWidget {
public:
  using QListWidget::QListWidget;
  void keyboardSearch(const QString&) override {}

protected:
  void paintEvent(QPaintEvent* Event) override {
    QListWidget::paintEvent(Event);
    if (!hasFocus() || currentIndex().isValid()) return;
    QPainter Painter(viewport());
    QStyleOptionFocusRect Focus;
    Focus.initFrom(this);
    Focus.rect = viewport()->rect().adjusted(1, 1, -1, -1);
    Focus.backgroundColor = viewport()->palette().color(viewport()->backgroundRole());
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &Focus, &Painter, this);
  }
};

QStringList ComPortItems() {
  QStringList Items;
  for (int Index = 0; Index <= NullDeviceIndex; ++Index) Items << QString::fromStdString(ComPortItem(Index));
  return Items;
}

QGroupBox* MakeGroup(QWidget* Parent, const char* Caption, QRect Geometry, bool LightFace) {
  auto* Box = new QGroupBox(QString::fromLatin1(Caption), Parent);
  Box->setGeometry(Geometry);
  if (LightFace) {
    // The role, not its colour of the moment: a change of theme repaints it.
    Box->setAutoFillBackground(true);
    Box->setBackgroundRole(QPalette::Midlight);
  }
  return Box;
}

QComboBox* MakeList(QGroupBox* Box, const QStringList& Items, int Selected, int Width = 65) {
  auto* List = new QComboBox(Box);
  // Named before anything is put in it: screen readers ask for the list's
  // interface at its first change and keep the one they got.
  List->setAccessibleName(Box->title());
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

}  // namespace

void SetEditText(QLineEdit* Edit, const QString& Text) {
  const int Limit = Edit->property(TypingLimit).isValid() ? Edit->property(TypingLimit).toInt() : 0;
  Edit->setMaxLength(std::max({Limit, int(Text.size()), 1}));
  Edit->setText(Text);
}

TMainWindow::TMainWindow(TBridge& TheBridge, std::string Dir, std::string Base, QWidget* Parent)
    : QWidget(Parent), Bridge(TheBridge), AppDir(std::move(Dir)), BaseName(std::move(Base)) {
  setWindowTitle(QStringLiteral("Quillan " QUILLAN_VERSION));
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
  FollowPalette();

  InstallAccessibleLists();
  CreateControls();
  FitToFont();
  CreateMenus();
  Tray = new TTrayIcon(this);
  Tray->SetPopupMenu(TrayMenu);
  ShowSettings(Bridge.Settings());
  ShowState();
  ShowFigures();
  ShowLastError();
  ShowOutage();
  SinceLabel->setText(QString::fromStdString(Bridge.Since()));
  ConnectControls();
  ConnectBridge();
  InstallGatheringAdvice();
  InstallClientView();
  InstallDevicePicker();
}

namespace {

// Runs Changed whenever the application's palette changes (a desktop theme
// switched to dark, say). A top-level window is not told itself.
class TPaletteWatch : public QObject {
public:
  TPaletteWatch(QObject* Owner, std::function<void()> OnChange) : QObject(Owner), Changed(std::move(OnChange)) {
    qApp->installEventFilter(this);
  }
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Watched == qApp && Event->type() == QEvent::ApplicationPaletteChange) Changed();
    return false;
  }

private:
  std::function<void()> Changed;
};

}  // namespace

// The window's palette is the application's, with readable disabled texts;
// it is made again from each new palette of the application.
void TMainWindow::FollowPalette() {
  setPalette(ReadableDisabledTexts(QApplication::palette(this)));
  new TPaletteWatch(this, [this] { setPalette(ReadableDisabledTexts(QApplication::palette(this))); });
}

TMainWindow::~TMainWindow() {
  // The bridge outlives the window: none of its signals may reach it now.
  Bridge.disconnect(this);
}

void TMainWindow::CreateControls() {
  CreateSerialColumn();
  CreateGatheringGroups();
  CreateStatisticsGroup();
  CreateLogGroup();
  CreateCommandColumn();
  CreateAboutLabels();
  SetKeyboardOrder();
  NameControls();
}

// Left column: the serial line settings, one group box with one list each.
void TMainWindow::CreateSerialColumn() {
  ComPortGroup = MakeGroup(this, "COM Port", {8, 8, 81, 49}, true);
  ComPortBox = MakeList(ComPortGroup, ComPortItems(), 0);
  ComPortBox->setMaxVisibleItems(24);
  BaudrateGroup = MakeGroup(this, "Baudrate", {8, 56, 81, 49}, true);
  BaudrateBox = MakeList(BaudrateGroup, TChoiceList::Baudrate, 4);
  DatabitsGroup = MakeGroup(this, "Databits", {8, 104, 81, 49}, true);
  DatabitsBox = MakeList(DatabitsGroup, TChoiceList::Databits, 4);
  ParityGroup = MakeGroup(this, "Parity", {8, 152, 81, 49}, true);
  ParityBox = MakeList(ParityGroup, TChoiceList::Parity, 2);
  StopbitsGroup = MakeGroup(this, "Stopbits", {8, 200, 81, 49}, true);
  StopbitsBox = MakeList(StopbitsGroup, TChoiceList::Stopbits, 0);
  FlowControlGroup = MakeGroup(this, "Flow Control", {8, 248, 81, 49}, true);
  FlowControlBox = MakeList(FlowControlGroup, TChoiceList::FlowControl, 0);
  TxBufferGroup = MakeGroup(this, "Tx Buffer Size", {8, 296, 81, 49}, true);
  TxBufferBox = MakeList(TxBufferGroup, TChoiceList::TxBufferSize, 4);
}

// Middle column, top row: the gathering settings, and the line under them.
void TMainWindow::CreateGatheringGroups() {
  MinDelayGroup = MakeGroup(this, "Min. Delay", {96, 8, 73, 49}, false);
  MinDelayEdit = MakeEdit(MinDelayGroup, QString::number(DefaultMinDelayMs), 5, 37);
  MinDelayUnit = MakeLabel(MinDelayGroup, "ms", 52, 21);
  MaxLengthGroup = MakeGroup(this, "Max. Length", {176, 8, 73, 49}, false);
  MaxLengthEdit = MakeEdit(MaxLengthGroup, QString::number(DefaultMaxLengthKB), 2, 37);
  MaxLengthUnit = MakeLabel(MaxLengthGroup, "kB", 52, 21);
  Divider = new QFrame(this);
  Divider->setFrameShape(QFrame::HLine);
  Divider->setFrameShadow(QFrame::Sunken);
  Divider->setGeometry(96, 64, 249, 2);
}

// Middle column: the statistics, captions on the left, values beside them.
void TMainWindow::CreateStatisticsGroup() {
  StatisticsGroup = MakeGroup(this, "Statistics", {96, 67, 153, 182}, false);
  StatusCaption = MakeLabel(StatisticsGroup, "Status:", 8, 16);
  TxBytesCaption = MakeLabel(StatisticsGroup, "Tx Bytes:", 8, 31);
  RxBytesCaption = MakeLabel(StatisticsGroup, "Rx Bytes:", 8, 46);
  AverageLengthCaption = MakeLabel(StatisticsGroup, "Av. Length:", 8, 61);
  AverageLengthCaption->setToolTip(AverageLengthWords);
  ErrorCountCaption = MakeLabel(StatisticsGroup, "Errors:", 8, 80);
  LastErrorCaption = MakeLabel(StatisticsGroup, "Last:", 8, 95);
  SinceCaption = MakeLabel(StatisticsGroup, "Since:", 8, 110);
  ClientsCaption = MakeLabel(StatisticsGroup, "Clients connected:", 8, 128);
  // Value labels reach the group's inner edge. Their size never changes, so
  // a new value repaints the label and asks for no layout pass.
  const int Inner = StatisticsGroup->width() - 1;
  StatusLabel = MakeLabel(StatisticsGroup, "Idle", 72, 16);
  StatusLabel->setFixedWidth(Inner - 72);
  TxBytesLabel = MakeValue(StatisticsGroup, "0", {72, 31, Inner - 72, StatusLabel->height()});
  RxBytesLabel = MakeValue(StatisticsGroup, "0", {72, 46, Inner - 72, StatusLabel->height()});
  AverageLengthLabel = MakeValue(StatisticsGroup, "0", {72, 61, Inner - 72, StatusLabel->height()});
  ErrorCountLabel = MakeValue(StatisticsGroup, "0", {72, 80, Inner - 72, StatusLabel->height()});
  LastErrorLabel = MakeValue(StatisticsGroup, "", {48, 95, Inner - 48, StatusLabel->height()});
  SinceLabel = MakeLabel(StatisticsGroup, "        ", 48, 110);
  SinceLabel->setFixedWidth(Inner - 48);
  ClientList = new TDisplayList(StatisticsGroup);
  ClientList->setGeometry(8, 143, 138, 30);
  ClientList->setSelectionMode(QAbstractItemView::SingleSelection);
  // Every row is one line in one font: the view lays out one row, not each
  // of thousands, when clients come and go.
  ClientList->setUniformItemSizes(true);
  ClientList->setBackgroundRole(QPalette::Button);
}

// Middle column, bottom: what the log records, and its file.
void TMainWindow::CreateLogGroup() {
  LogGroup = MakeGroup(this, "Log to File", {96, 248, 153, 97}, false);
  LogConnectionsCheck = MakeCheck(LogGroup, "Connections", {8, 17, 89, 17});
  LogTransmitCheck = MakeCheck(LogGroup, "Capture TX Line", {8, 33, 105, 17});
  LogReceiveCheck = MakeCheck(LogGroup, "Capture RX Line", {8, 49, 105, 17});
  LogErrorsCheck = MakeCheck(LogGroup, "Errors", {8, 65, 57, 17});
  ChooseLogButton = MakeButton(LogGroup, "...", {96, 68, 25, 21}, {});
  ChooseLogButton->setToolTip(QStringLiteral("Choose the Log File"));
  DisableLogButton = MakeButton(LogGroup, "x", {128, 68, 17, 21}, {});
  DisableLogButton->setToolTip(QStringLiteral("Disable"));
}

// Right column: server port, access mode, commands.
void TMainWindow::CreateCommandColumn() {
  PortGroup = MakeGroup(this, "Server Port", {256, 8, 89, 49}, false);
  PortEdit = MakeEdit(PortGroup, QString::number(DefaultServerPort), 5, 57);
  AccessModeGroup = MakeGroup(this, "TDMA", {255, 67, 90, 49}, false);
  AccessModeBox = MakeList(AccessModeGroup, TChoiceList::Tdma, 0, 73);

  QStyle* Look = style();
  RunButton = MakeButton(this, "Run!", {256, 128, 89, 41}, RunIcon());
  QFont Bold = RunButton->font();
  Bold.setBold(true);
  RunButton->setFont(Bold);
  StopButton = MakeButton(this, "Stop", {256, 176, 89, 33}, Look->standardIcon(QStyle::SP_DialogNoButton));
  StopButton->setEnabled(false);
  HideButton = MakeButton(this, "Hide", {256, 224, 89, 25}, Look->standardIcon(QStyle::SP_DialogDiscardButton));
  ExitButton = MakeButton(this, "Exit", {256, 256, 89, 25}, Look->standardIcon(QStyle::SP_DialogCancelButton));
  InfoButton = MakeButton(this, "Info", {256, 288, 89, 25}, Look->standardIcon(QStyle::SP_DialogHelpButton));
}

// About-labels: hidden at start and never shown.
void TMainWindow::CreateAboutLabels() {
  AboutName = MakeLabel(this, "Quillan", 256, 332);
  AboutLink = new TLinkLabel(this);
  AboutLink->setGeometry(8, 352, 97, 13);
  AboutSlogan = MakeLabel(this, "One port, many clients", 104, 352);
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
void TMainWindow::FitToFont() {
  // Longest texts the values show: the states, counters of a port that ran
  // for years, the longest reports under "Last:", a "Since:" time.
  const std::pair<const QWidget*, QStringList> Values[] = {
      {StatusLabel, {QStringLiteral("Connecting..."), QStringLiteral("Server running")}},
      {&TxBytesLabel->Shown(), {QStringLiteral("999999999999")}},
      {&RxBytesLabel->Shown(), {QStringLiteral("999999999999")}},
      {&AverageLengthLabel->Shown(), {QStringLiteral("9999999")}},
      {&ErrorCountLabel->Shown(), {QStringLiteral("999999999")}},
      {&LastErrorLabel->Shown(), {QStringLiteral("10013 (12/28 23:59)"), QStringLiteral("Can't open COM256")}},
      {SinceLabel, {QStringLiteral("12/28/26 23:59:59")}},
  };
  QGroupBox* const LeftGroups[] = {ComPortGroup, BaudrateGroup, DatabitsGroup, ParityGroup, StopbitsGroup, FlowControlGroup, TxBufferGroup};
  QComboBox* const LeftLists[] = {ComPortBox, BaudrateBox, DatabitsBox, ParityBox, StopbitsBox, FlowControlBox, TxBufferBox};

  // Left column: the lists' longest items and the group titles.
  int Left = 0;
  for (QComboBox* List : LeftLists) Left = std::max(Left, Missing(List, List->sizeHint().width()));
  for (QGroupBox* Group : LeftGroups) Left = std::max(Left, Missing(Group, Group->minimumSizeHint().width()));
  for (QWidget* Child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (Child->x() > ComPortGroup->geometry().right()) Shift(Child, Left);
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
  Shift(MaxLengthGroup, FitGathering(MinDelayGroup, MinDelayEdit, MinDelayUnit, 5));
  FitGathering(MaxLengthGroup, MaxLengthEdit, MaxLengthUnit, 2);
  // Middle column: the values and captions of the statistics, the log's check boxes.
  int Middle = std::max(0, MaxLengthGroup->geometry().right() - StatisticsGroup->geometry().right());
  for (const auto& [Value, Texts] : Values)
    for (const QString& Text : Texts) Middle = std::max(Middle, Missing(Value, TextWidth(Value, Text)));
  for (QCheckBox* Box : {LogConnectionsCheck, LogTransmitCheck, LogReceiveCheck, LogErrorsCheck})
    Middle = std::max(Middle, Box->sizeHint().width() - (LogGroup->width() - 2 - Box->x()));
  for (QWidget* Child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (Child->x() > StatisticsGroup->geometry().right()) Shift(Child, Middle);
  for (QWidget* Grown : std::initializer_list<QWidget*>{StatisticsGroup, LogGroup, ClientList, StatusLabel, SinceLabel, Divider})
    Widen(Grown, Middle);
  for (TValueLabel* Value : {TxBytesLabel, RxBytesLabel, AverageLengthLabel, ErrorCountLabel, LastErrorLabel}) {
    const QLabel& Shown = Value->Shown();
    Value->SetGeometry(Shown.geometry().adjusted(0, 0, Middle, 0));
  }
  for (QCheckBox* Box : {LogConnectionsCheck, LogTransmitCheck, LogReceiveCheck, LogErrorsCheck}) Box->resize(std::max(Box->width(), Box->sizeHint().width()), Box->height());
  Shift(ChooseLogButton, Middle);
  Shift(DisableLogButton, Middle);

  // Right column: the port edit, the access mode list, the titles.
  int Right = std::max({Missing(PortEdit, EditWidth(PortEdit, 5)), Missing(AccessModeBox, AccessModeBox->sizeHint().width()),
                        Missing(PortGroup, PortGroup->minimumSizeHint().width()),
                        Missing(AccessModeGroup, AccessModeGroup->minimumSizeHint().width())});
  for (QPushButton* Button : {RunButton, StopButton, HideButton, ExitButton, InfoButton})
    Right = std::max(Right, Missing(Button, TextWidth(Button, Button->text()) + Button->iconSize().width() + 12));
  for (QWidget* Grown : std::initializer_list<QWidget*>{PortGroup, AccessModeGroup, AccessModeBox, PortEdit, RunButton, StopButton,
                                                        HideButton, ExitButton, InfoButton, Divider})
    Widen(Grown, Right);

  setFixedSize(ClientWidth + Left + Middle + Right, ClientHeight);
}

void TMainWindow::CreateMenus() {
  TrayMenu = new QMenu(this);
  ShowHideAction = TrayMenu->addAction(QStringLiteral("Show/Hide"));
  TrayMenu->addSeparator();
  ExitAction = TrayMenu->addAction(QStringLiteral("Exit"));
}

// Clicks become the bridge's commands or the window's own; every change of a
// setting goes to the bridge at once.
void TMainWindow::ConnectControls() {
  auto OnClick = [this](QPushButton* Button, auto Handler) {
    connect(Button, &QPushButton::clicked, this, [Handler] { Dispatch([&] { Handler(); }); });
  };
  OnClick(RunButton, [this] {
    HandSettingsOver();
    Bridge.Start();
  });
  OnClick(StopButton, [this] { Bridge.Stop(); });
  OnClick(HideButton, [this] { ToggleVisible(); });
  OnClick(ExitButton, [this] { close(); });
  OnClick(InfoButton, [this] { ShowInfo(); });
  OnClick(ChooseLogButton, [this] { ChooseLogFile(); });
  OnClick(DisableLogButton, [this] { DisableLogFile(); });
  connect(PortEdit, &QLineEdit::editingFinished, this, [this] {
    Dispatch([this] {
      HandSettingsOver();
      Bridge.ServerPortChanged();
    });
  });
  connect(ShowHideAction, &QAction::triggered, this, [this] { Dispatch([this] { ToggleVisible(); }); });
  connect(ExitAction, &QAction::triggered, this, [this] { Dispatch([this] { close(); }); });
  Tray->OnDblClick = [this](TTrayIcon*) { ToggleVisible(); };

  const auto Changed = [this] { Dispatch([this] { HandSettingsOver(); }); };
  for (QComboBox* List : {ComPortBox, BaudrateBox, DatabitsBox, ParityBox, StopbitsBox, FlowControlBox, TxBufferBox,
                          AccessModeBox})
    connect(List, &QComboBox::currentIndexChanged, this, Changed);
  for (QLineEdit* Edit : {MinDelayEdit, MaxLengthEdit, PortEdit}) connect(Edit, &QLineEdit::textChanged, this, Changed);
  for (QCheckBox* Check : {LogConnectionsCheck, LogTransmitCheck, LogReceiveCheck, LogErrorsCheck})
    connect(Check, &QCheckBox::toggled, this, Changed);
}

void TMainWindow::ConnectBridge() {
  connect(&Bridge, &TBridge::StateChanged, this, &TMainWindow::ShowState);
  connect(&Bridge, &TBridge::StatusChanged, this, &TMainWindow::ShowStatus);
  connect(&Bridge, &TBridge::FiguresChanged, this, &TMainWindow::ShowFigures);
  connect(&Bridge, &TBridge::LastErrorChanged, this, &TMainWindow::ShowLastError);
  connect(&Bridge, &TBridge::OutageChanged, this, &TMainWindow::ShowOutage);
  // What is lost while the device is away is counted as the figures change.
  connect(&Bridge, &TBridge::FiguresChanged, this, [this] {
    if (ShownAway) ShowOutage();
  });
  connect(&Bridge, &TBridge::SinceChanged, this,
          [this] { SinceLabel->setText(QString::fromStdString(Bridge.Since())); });
  connect(&Bridge, &TBridge::SettingsCorrected, this, [this] { ShowSettings(Bridge.Settings()); });
  connect(&Bridge, &TBridge::LineSettingsChanged, this, [this] { ShowSettings(Bridge.Settings()); });
  connect(&Bridge, &TBridge::ClientRowsCleared, ClientList, &QListWidget::clear);
  connect(&Bridge, &TBridge::ClientRowAdded, this, [this](const QString& Text) { ClientList->addItem(Text); });
  connect(&Bridge, &TBridge::ClientRowRemoved, this, [this](int Row) { delete ClientList->takeItem(Row); });
  connect(&Bridge, &TBridge::ClientRowChanged, this,
          [this](int Row, const QString& Text) { ClientList->item(Row)->setText(Text); });
}

void TMainWindow::HandSettingsOver() {
  if (!ShowingSettings) Bridge.ApplySettings(ControlSettings());
}

TBridgeSettings TMainWindow::ControlSettings() const {
  TBridgeSettings Settings = Bridge.Settings();
  Settings.ComPort = ComPortBox->currentIndex();
  Settings.Baudrate = BaudrateBox->currentIndex();
  Settings.Parity = ParityBox->currentIndex();
  Settings.Databits = DatabitsBox->currentIndex();
  Settings.Stopbits = StopbitsBox->currentIndex();
  Settings.FlowControl = FlowControlBox->currentIndex();
  Settings.TxBuffer = TxBufferBox->currentIndex();
  Settings.AccessMode = AccessModeBox->currentIndex();
  Settings.ServerPort = PortEdit->text().toLatin1().toStdString();
  Settings.MinDelay = MinDelayEdit->text().toLatin1().toStdString();
  Settings.MaxLength = MaxLengthEdit->text().toLatin1().toStdString();
  Settings.LogConnections = LogConnectionsCheck->isChecked();
  Settings.LogTransmitted = LogTransmitCheck->isChecked();
  Settings.LogReceived = LogReceiveCheck->isChecked();
  Settings.LogErrors = LogErrorsCheck->isChecked();
  Settings.LogFileName = LogFileDialog.FileName;
  return Settings;
}

namespace {

// An index outside the list leaves the list with no item chosen (-1), which
// is what the save then writes back.
void ShowIndex(QComboBox* List, int Index) {
  List->setCurrentIndex(Index >= 0 && Index < List->count() ? Index : -1);
}

void ShowText(QLineEdit* Edit, const std::string& Text) {
  const QString Shown = QString::fromLatin1(Text.data(), qsizetype(Text.size()));
  if (Edit->text() != Shown) SetEditText(Edit, Shown);
}

}  // namespace

void TMainWindow::ShowSettings(const TBridgeSettings& Settings) {
  ShowingSettings = true;
  ShowIndex(ComPortBox, Settings.ComPort);
  ShowIndex(BaudrateBox, Settings.Baudrate);
  ShowIndex(ParityBox, Settings.Parity);
  ShowIndex(DatabitsBox, Settings.Databits);
  ShowIndex(StopbitsBox, Settings.Stopbits);
  ShowIndex(FlowControlBox, Settings.FlowControl);
  ShowIndex(TxBufferBox, Settings.TxBuffer);
  ShowIndex(AccessModeBox, Settings.AccessMode);
  ShowText(PortEdit, Settings.ServerPort);
  ShowText(MinDelayEdit, Settings.MinDelay);
  ShowText(MaxLengthEdit, Settings.MaxLength);
  LogConnectionsCheck->setChecked(Settings.LogConnections);
  LogTransmitCheck->setChecked(Settings.LogTransmitted);
  LogReceiveCheck->setChecked(Settings.LogReceived);
  LogErrorsCheck->setChecked(Settings.LogErrors);
  LogFileDialog.FileName = Settings.LogFileName;
  ShowLogFileName();
  ShowingSettings = false;
  // What the controls could not show (an index outside its list) is what
  // the bridge goes by from now on, as the save writes it.
  if (ControlSettings() != Bridge.Settings()) Bridge.ApplySettings(ControlSettings());
}

// The state decides which commands and settings work: "Run!" until a session
// runs, "Stop" from "Run!" on, the line and session settings while no
// session runs, the log file's buttons only while idle.
void TMainWindow::ShowState() {
  const TRunState State = Bridge.State();
  StatusLabel->setText(QString::fromStdString(StatusText(State)));
  const bool Running = State == TRunState::Running;
  RunButton->setEnabled(!Running);
  StopButton->setEnabled(State != TRunState::Idle);
  ChooseLogButton->setEnabled(State == TRunState::Idle);
  DisableLogButton->setEnabled(State == TRunState::Idle);
  for (QWidget* Setting : std::initializer_list<QWidget*>{BaudrateBox, ParityBox, DatabitsBox, ComPortBox, AccessModeBox,
                                                          StopbitsBox, FlowControlBox, TxBufferBox, PortEdit,
                                                          MinDelayEdit, MaxLengthEdit})
    Setting->setEnabled(!Running);
  KeepFocusOnACommand();
}

void TMainWindow::ShowStatus() {
  if (Tray) Tray->ShowState(Bridge.TrayStatus());
}

void TMainWindow::ShowFigures() {
  const TBridgeFigures& Figures = Bridge.Figures();
  TxBytesLabel->SetValue(QString::number(Figures.TxBytes));
  RxBytesLabel->SetValue(QString::number(Figures.RxBytes));
  AverageLengthLabel->SetValue(QString::number(Figures.AverageLength), AverageLengthWords);
  ErrorCountLabel->SetValue(QString::number(Figures.ErrorCount));
}

void TMainWindow::ShowOutage() {
  const TDeviceOutage Outage = Bridge.Outage();
  const QString Words = QString::fromLocal8Bit(OutageText(Outage));
  if (Words != StatusLabel->toolTip()) {
    for (QLabel* Label : {StatusCaption, StatusLabel}) Label->setToolTip(Words);
    StatusLabel->setAccessibleDescription(Words);
  }
  if (Outage.Away == ShownAway) return;
  ShownAway = Outage.Away;
  if (!ShownAway) {
    // The window's colours again, following its palette.
    StatusLabel->setPalette(QPalette());
    return;
  }
  // A red that stands out from the face it is drawn on, light or dark.
  QPalette Colours = StatusLabel->palette();
  const QColor Face = Colours.color(QPalette::Window);
  const QColor Dark(0xb0, 0x00, 0x00), Light(0xff, 0x80, 0x80);
  Colours.setColor(QPalette::WindowText, ContrastRatio(Dark, Face) >= ContrastRatio(Light, Face) ? Dark : Light);
  StatusLabel->setPalette(Colours);
}

void TMainWindow::ShowLastError() {
  const TLastError& Last = Bridge.LastError();
  std::string Words = Last.Words;
  if (!Bridge.Notice().empty()) Words += (Words.empty() ? "" : "\n\n") + Bridge.Notice();
  const QString Shown = QString::fromLocal8Bit(Words.data(), qsizetype(Words.size()));
  LastErrorLabel->SetValue(QString::fromLatin1(Last.Text.data(), qsizetype(Last.Text.size())), Shown);
  // The caption explains its value too: a person looks at "Last:" first.
  LastErrorCaption->setToolTip(Shown);
}

void TMainWindow::closeEvent(QCloseEvent* Event) {
  Event->accept();
  if (OnClosed) Dispatch([this] { OnClosed(); });
}

void TMainWindow::keyPressEvent(QKeyEvent* Event) {
  switch (Event->key()) {
    case Qt::Key_Escape:
      // "Exit" is the first cancel button in the window's order and is never
      // disabled, so Escape always exits (with the saving of FormClose).
      Dispatch([this] { close(); });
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

}  // namespace quillan
