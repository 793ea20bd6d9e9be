#pragma once
// TMainWindow: the program's window. It shows the bridge's settings in its
// controls and hands every change to the bridge, turns clicks into the
// bridge's commands, and renders what the bridge reports (state, counters,
// the last error, the client list). It holds no bridge logic.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "app/valuelabel.h"
#include "app/windowside.h"
#include "bridge/bridgesettings.h"
#include "platform/serialdevices.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPushButton;

namespace quillan {

class TBridge;
class TLinkLabel;
class TMnemonicStyle;
class TTrayIcon;

// The save dialog's settings and the chosen file name. OnExecute replaces the
// real dialog (tests answer it); it returns false for a cancel. InitialDir is
// the folder the dialog opens in, and relative names are taken from it.
struct TSaveDialog {
  std::string FileName;
  std::string InitialDir;
  std::string Title = "Log to File";
  std::string Filter = "Text files (*.txt)|*.txt|Packet capture (*.pcapng)|*.pcapng|All files (*.*)|*.*";
  std::string DefaultExt = "txt";
  std::function<bool(TSaveDialog& Dialog)> OnExecute;
};

// The main window of Bridge as the program's window (see windowside.h).
std::unique_ptr<TWindowSide> MakeMainWindow(TBridge& Bridge, const std::string& Dir, const std::string& BaseName);

// Sets an edit box's text whole: its length limit is for typing only.
void SetEditText(QLineEdit* Edit, const QString& Text);

class TMainWindow : public QWidget, public TWindowSide {
  Q_OBJECT
public:
  // AppDir (ending in "/") and BaseName name the help text; the bridge
  // outlives the window.
  TMainWindow(TBridge& Bridge, std::string AppDir, std::string BaseName, QWidget* Parent = nullptr);
  ~TMainWindow() override;

  // What the program asks of its window (see windowside.h).
  void Start(const TWindowPlacement& Placement, bool Connect) override;
  TWindowPlacement Placement() const override;
  void ShowOnTop() override;
  void Close() override;

  // --- Controls ---
  QGroupBox* ComPortGroup;
  QComboBox* ComPortBox;
  QGroupBox* BaudrateGroup;
  QComboBox* BaudrateBox;
  QGroupBox* DatabitsGroup;
  QComboBox* DatabitsBox;
  QGroupBox* ParityGroup;
  QComboBox* ParityBox;
  QGroupBox* StopbitsGroup;
  QComboBox* StopbitsBox;
  QGroupBox* FlowControlGroup;
  QComboBox* FlowControlBox;
  QGroupBox* TxBufferGroup;
  QComboBox* TxBufferBox;
  QGroupBox* AccessModeGroup;  // "TDMA"
  QComboBox* AccessModeBox;
  QGroupBox* MinDelayGroup;
  QLineEdit* MinDelayEdit;
  QLabel* MinDelayUnit;
  QGroupBox* MaxLengthGroup;
  QLineEdit* MaxLengthEdit;
  QLabel* MaxLengthUnit;
  QGroupBox* PortGroup;  // "Server Port"
  QLineEdit* PortEdit;
  QFrame* Divider;
  QGroupBox* StatisticsGroup;
  QLabel* StatusCaption;
  QLabel* TxBytesCaption;
  QLabel* RxBytesCaption;
  QLabel* AverageLengthCaption;
  QLabel* ErrorCountCaption;
  QLabel* LastErrorCaption;
  QLabel* SinceCaption;
  QLabel* ClientsCaption;
  QLabel* StatusLabel;
  TValueLabel* TxBytesLabel;
  TValueLabel* RxBytesLabel;
  TValueLabel* AverageLengthLabel;
  TValueLabel* ErrorCountLabel;
  TValueLabel* LastErrorLabel;
  QLabel* SinceLabel;
  QListWidget* ClientList;
  QGroupBox* LogGroup;  // "Log to File"
  QCheckBox* LogConnectionsCheck;
  QCheckBox* LogTransmitCheck;
  QCheckBox* LogReceiveCheck;
  QCheckBox* LogErrorsCheck;
  QPushButton* ChooseLogButton;   // "..."
  QPushButton* DisableLogButton;  // "x"
  QPushButton* RunButton;
  QPushButton* StopButton;
  QPushButton* HideButton;
  QPushButton* ExitButton;
  QPushButton* InfoButton;
  QLabel* AboutName;
  TLinkLabel* AboutLink;
  QLabel* AboutSlogan;

  TTrayIcon* Tray = nullptr;
  // Draws the mnemonics underlined while Alt is held.
  TMnemonicStyle* MnemonicStyle = nullptr;
  QMenu* TrayMenu;
  QAction* ShowHideAction;
  QAction* ExitAction;
  TSaveDialog LogFileDialog;

  TBridge& Bridge;

  // Opens a document with the desktop's viewer and says whether a viewer
  // started; tests replace it.
  std::function<bool(const std::string& Path)> OpenDocument;
  // The help text's own window, shown by "Info" when no viewer starts.
  QPointer<QPlainTextEdit> InfoWindow;

  // --- The device of a "COM Port" item ---
  // The settings file that [Ports] is written to.
  std::string SettingsPath;
  // The serial devices present, offered in the device menu; tests replace it.
  std::function<std::vector<TSerialDevice>()> ListDevices;
  // Asks for a device path, Path holding the current one; false for a
  // cancel. Tests answer it.
  std::function<bool(QString& Path)> AskDevicePath;
  // The menu of the selected item's device: what it opens, the devices
  // present, a path typed in. Built anew at each call; the caller shows it.
  QMenu* BuildDeviceMenu();
  // Maps the "COM" item at Index to Device: the bridge's next open and the
  // tooltips use it at once, and [Ports] of the settings file keeps it.
  void MapComPort(int Index, const std::string& Device);

  // --- Commands of the window ---
  void ToggleVisible();
  void ChooseLogFile();
  void DisableLogFile();
  void ShowInfo();
  std::string InfoFileName() const;
  // Whether the window counts as visible (saved as "Hidden" = !WindowVisible()).
  bool WindowVisible() const;
  void SetWindowVisible(bool Visible);
  // The start's showing: Hidden as the settings ask, or shown when there is
  // no notification area to bring a hidden window back from.
  void ShowAtStart(bool Hidden);

  // The settings as the controls show them (what the bridge does not take
  // from a control, it keeps).
  TBridgeSettings ControlSettings() const;
  // Shows Settings in the controls.
  void ShowSettings(const TBridgeSettings& Settings);

protected:
  void closeEvent(QCloseEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void changeEvent(QEvent* Event) override;

private:
  // Set while the window is minimised in place of hiding it (no notification
  // area to come back from); such a window counts as hidden.
  bool MinimisedForHiding = false;
  // Set while the window is shown although the settings ask for a hidden
  // start: without a notification area a hidden window could not be
  // reached. It counts as hidden (and is saved so) until shown or hidden
  // by a command.
  bool ShownForWantOfTray = false;
  // Set while the controls are being filled from the bridge's settings.
  bool ShowingSettings = false;
  // Why the last device chosen was not written to the settings file; empty
  // after a write that worked.
  std::string PortSaveProblem;
  // "Status:" is shown as for a device that is away.
  bool ShownAway = false;
  std::string AppDir;
  std::string BaseName;

  void FollowPalette();
  void CreateControls();
  void CreateSerialColumn();
  void CreateGatheringGroups();
  void CreateStatisticsGroup();
  void CreateLogGroup();
  void CreateCommandColumn();
  void CreateAboutLabels();
  // Tab follows the screen, column by column; "Run!" has the focus first.
  void SetKeyboardOrder();
  // Named drop-down lists are given to screen readers by their names, not
  // by their values; before the first list is made.
  static void InstallAccessibleLists();
  // Accessible names from the captions, the values' captions as their
  // labels, and a mnemonic (Alt+letter) for each control.
  void NameControls();
  // A disabled control cannot hold the focus: "Run!", or "Stop" while a
  // session runs, takes it, so a control always shows the focus.
  void KeepFocusOnACommand();
  // Widens what the font in use would cut, moving later columns over.
  void FitToFont();
  // Moves a window placed mostly outside every screen onto the primary one.
  void KeepOnScreen();
  void CreateMenus();
  void ConnectControls();
  void ConnectBridge();
  void InstallClientView();
  void InstallGatheringAdvice();
  void InstallDevicePicker();
  // Asks for a path for the item at Index and maps it.
  void TypeComPortDevice(int Index);

  // The controls' settings go to the bridge.
  void HandSettingsOver();
  // Renderers of the bridge's outputs.
  void ShowState();
  void ShowStatus();
  void ShowFigures();
  void ShowLastError();
  // A device away under a running session: "Status:" in a warning colour,
  // and since when and what was lost in its tooltip, which keeps the last
  // outage's figures once the device is back and the counters restart.
  void ShowOutage();
  void ShowLogFileName();
  void ShowInfoWindow();
};

}  // namespace quillan
