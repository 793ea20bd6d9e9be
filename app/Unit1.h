#pragma once
// TForm1, the main window. It owns every control and component of the program
// and holds every handler; each handler is defined in the folder of the
// subsystem it belongs to (app/, bridge/, log/).

#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>

#include "app/valuelabel.h"
#include "bridge/BridgeState.h"
#include "net/SimpleTCP.h"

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
class TIniFile;
class TTimer;
class TURLLink;
class TVaComm;
class TVeskTray;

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

// Sets an edit box's text whole: its length limit is for typing only.
void SetEditText(QLineEdit* Edit, const QString& Text);

enum class TClientListMode { AfterConnect, AfterDisconnect, Refresh };

// What a log record is, for the trace; the text log writes the bytes alone.
enum class TRecordKind { Text, Connected, Disconnected, Transmitted, Received };

class TForm1 : public QWidget {
  Q_OBJECT
public:
  // ExePath: the executable's full path (the running one when empty); the
  // program's files are named from it. The constructor builds the window's
  // design; FormCreate then runs the start-up steps.
  explicit TForm1(std::string ExePath = {}, QWidget* Parent = nullptr);
  ~TForm1() override;

  // --- Controls (design names) ---
  QGroupBox* GroupBox6;  // "COM Port"
  QComboBox* RadioGroup4;
  QGroupBox* Baudrate;
  QComboBox* RadioGroup1;
  QGroupBox* GroupBox8;  // "Databits"
  QComboBox* RadioGroup3;
  QGroupBox* GroupBox7;  // "Parity"
  QComboBox* RadioGroup2;
  QGroupBox* GroupBox9;  // "Stopbits"
  QComboBox* CBSTB;
  QGroupBox* GBFLC;  // "Flow Control"
  QComboBox* CBFLC;
  QGroupBox* GroupBox10;  // "Tx Buffer Size"
  QComboBox* CBBS;
  QGroupBox* GroupBox11;  // "TDMA"
  QComboBox* CBTDMA;
  QGroupBox* GroupBox2;  // "Min. Delay"
  QLineEdit* Edit1;
  QLabel* Label1;
  QGroupBox* GroupBox3;  // "Max. Length"
  QLineEdit* Edit2;
  QLabel* Label2;
  QGroupBox* GroupBox1;  // "Server Port"
  QLineEdit* ServerPortEdit;
  QFrame* Bevel1;
  QGroupBox* GroupBox4;  // "Statistics"
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label14;
  QLabel* Label16;
  QLabel* Label17;
  QLabel* Label18;
  QLabel* Label6;
  QLabel* Label7;   // status
  TValueLabel* Label8;   // Tx Bytes
  TValueLabel* Label9;   // Rx Bytes
  TValueLabel* Label15;  // Av. Length
  TValueLabel* Label20;  // Errors
  TValueLabel* Label21;  // Last
  QLabel* Label19;  // Since
  QListWidget* CLS;
  QGroupBox* GroupBox5;  // "Log to File"
  QCheckBox* CC;
  QCheckBox* TX;
  QCheckBox* RX;
  QCheckBox* ER;
  QPushButton* Button1;  // "..."
  QPushButton* Button2;  // "x"
  QPushButton* BitBtn1;  // "Run!"
  QPushButton* BitBtn3;  // "Stop"
  QPushButton* BitBtn4;  // "Hide"
  QPushButton* BitBtn2;  // "Exit"
  QPushButton* BitBtn5;  // "Info"
  QLabel* Label13;
  TURLLink* Label11;
  QLabel* Label12;

  // --- Components ---
  TVaComm* VaComm1;
  TSimpleTCPServer* Server;
  TVeskTray* VeskTray1 = nullptr;
  TTimer* Timer1;
  TTimer* ReconTimer;
  TTimer* TXTimer;
  QMenu* PopupMenu1;
  QAction* ShowHide1;
  QAction* N1;
  QAction* Exit1;
  TSaveDialog SaveDialog1;

  BridgeState Bridge;
  std::string ExePath;

  // Opens a document with the desktop's viewer and says whether a viewer
  // started; tests replace it.
  std::function<bool(const std::string& Path)> OpenDocument;
  // The help text's own window, shown by "Info" when no viewer starts.
  QPointer<QPlainTextEdit> InfoWindow;

  // --- Creation and closing (app/lifecycle.cpp) ---
  void FormCreate();
  void FormClose();

  // --- Window commands (app/visibility.cpp, app/window.cpp) ---
  void VeskTray1DblClick();
  // The tray icon's tooltip: the title, the state and the number of clients.
  // Called after every handler that may change them; OnStateShown hears it too.
  void ShowTrayState() noexcept;
  std::function<void()> OnStateShown;
  void BitBtn2Click();
  void Exit1Click();
  // Whether the window counts as visible (saved as "Hidden" = !FormVisible()).
  bool FormVisible() const;
  void SetFormVisible(bool Visible);

  // --- Settings file (app/settings.cpp) ---
  struct TStartFlags {
    bool Hidden = false;
    bool Connect = false;
  };
  std::string SettingsFileName() const;
  TStartFlags LoadSettings(const TIniFile& Ini);
  void SaveSettings(bool Connect);

  // --- Session (bridge/session.cpp) ---
  void BitBtn1Click();
  void BitBtn3Click();
  void ReconTimerTimer();
  void TakeGatheringSettings();
  bool OpenSerialDevice();
  void BeginSession();
  void VaComm1Open();
  void VaComm1Close();
  void ServerPortEditChange();
  // A session runs exactly while "Run!" is disabled.
  bool SessionRunning() const;

  // --- Transmit (bridge/transmit.cpp) ---
  void ServerClientRead(TSimpleTCPServer* Sender, TSimpleTCPClient* Client, TMemoryStream& Stream);
  void TXTimerTimer();
  void VaComm1TxEmpty();
  void VaComm1WriteLost(size_t Count, const std::string& Reason);

  // --- Receive (bridge/receive.cpp) ---
  void VaComm1RxChar(int Count);
  void Timer1Timer();

  // --- Admission (bridge/admission.cpp) ---
  void LoadFile(const std::string& Ext);
  bool Banned(const std::string& Host, int32_t Socket) const;
  void VypisKlienty(TClientListMode Mode);
  void ServerClientConnected(TSimpleTCPServer* Sender, TSimpleTCPClient* Client);
  void ServerClientDisconnected(TSimpleTCPServer* Sender, TSimpleTCPClient* Client);
  // The connections whose lines CLS shows, in the order of its rows, and
  // whether the single-user rule was on when they were written. A connect or
  // disconnect changes only the rows concerned while this still matches CLS;
  // anything else rebuilds the whole list. The client view finds a row's
  // connection here.
  std::vector<TConnId> ListedClients;
  bool ListedStrict = false;
  std::string ClientLine(const TSimpleTCPClient* Client, bool First) const;
  int FollowClientList();

  // --- Activity log (log/activity.cpp) ---
  // About: the connection a record concerns (the chunk's owner for
  // Transmitted); nobody for records about none, and for Received, whose
  // recipients are Bridge.RxSentTo.
  void LogniText(const std::string& Record, TRecordKind Kind = TRecordKind::Text, TConnId About = {});
  // The trace's view of a connection; Live when the caller holds it.
  TTracePeer TracePeer(const TConnId& Id, const TSimpleTCPClient* Live = nullptr);
  void UpdateFileName();
  void Button1Click();
  void Button2Click();
  // Session start: opens the chosen file (or keeps an open one); "Stop": closes it.
  void OpenLogFile();
  void CloseLogFile();

  // The advice on "Min. Delay" and "Max. Length" from the device's timing.
  QString GatheringAdvice(bool ForMinDelay) const;

  // --- "Info" (app/info.cpp) ---
  void BitBtn5Click();
  std::string InfoFileName() const;
  void ShowInfoWindow();

  // --- Statistics and errors (log/statistics.cpp, log/errors.cpp) ---
  void ServerError(TCustomSocket* Sender, int32_t Socket, int32_t ErrorCode, const std::string& ErrorMsg);
  void AppException(const std::exception& E);
  void ShowErrorCount();
  void ShowTxBytes();
  void ShowRxBytes();

protected:
  void closeEvent(QCloseEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void changeEvent(QEvent* Event) override;

private:
  // Set while the window is minimised in place of hiding it (no notification
  // area to come back from); such a window counts as hidden.
  bool MinimisedForHiding = false;

  void CreateControls();
  void CreateSerialColumn();
  void CreateGatheringGroups();
  void CreateStatisticsGroup();
  void CreateLogGroup();
  void CreateCommandColumn();
  void CreateAboutLabels();
  void SetKeyboardOrder();
  // Widens what the font in use would cut, moving later columns over.
  void FitToFont();
  // Moves a window placed mostly outside every screen onto the primary one.
  void KeepOnScreen();
  void CreateComponents();
  void CreateMenus();
  void ConnectEvents();
};
