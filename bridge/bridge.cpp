// The bridge's parts and commands, and the session: "Run!" arms the start
// attempts and makes one at once; each attempt brings up what is not up yet
// (settings, listening, serial port) and starts the session once both ends
// are up; "Stop" ends the session or the attempts.

#include "bridge/bridge.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#include "bridge/delimiter.h"
#include "bridge/patterns.h"
#include "bridge/readgathering.h"
#include "bridge/settingsmap.h"
#include "log/record.h"
#include "log/timestamp.h"
#include "net/tcpserver.h"
#include "net/dialer.h"
#include "net/socketerror.h"
#include "platform/application.h"
#include "platform/devicename.h"
#include "platform/devicewatch.h"
#include "platform/endpoint.h"
#include "platform/privatefile.h"
#include "platform/readfile.h"
#include "platform/serial.h"
#include "platform/timer.h"

namespace quillan {

namespace {


// The usual remedy for a device node this user may not open, from its owner,
// group and mode: joining its group helps only when the group may use it.
std::string PermissionRemedy(const std::string& Node) {
  mode_t Mode = 0;
  TFileOwners Owners;
  std::string Why;
  if (Node.empty() || !FilePermissions(Node, Mode, Owners, Why)) return " - is your user in the dialout group?";
  char Octal[16];
  std::snprintf(Octal, sizeof Octal, "%04o", static_cast<unsigned>(Mode & 07777));
  const std::string Stands = Node + " is " + Owners.User + ":" + Owners.Group + " with mode " + Octal;
  if ((Mode & 060) != 060)
    return " - " + Stands + ": its group may not use it either; a udev rule (MODE=\"0660\") or \"chmod g+rw " +
           Node + "\" gives it to group " + Owners.Group;
  if (Owners.OwnGroup) return " - " + Stands + " and this process is in " + Owners.Group + ": refused all the same";
  if (UserIsMember(Owners.Group))
    return " - " + Stands + ": your user is in " + Owners.Group + " but this login is not yet (log in again)";
  return " - " + Stands + ": is your user in the " + Owners.Group + " group?";
}

// The words under "Can't open COM<n>": the device as the settings name it
// and the node that name led to at the open ("X -> /dev/ttyUSB0"), the
// system's reason, and the usual remedy when the reason is a missing
// permission. Failure is the open's message, "Cannot open NAME: REASON",
// NAME being the path or the list item.
std::string SerialOpenAdvice(std::string Failure, const TDeviceNames& Device, const std::string& Item) {
  const std::string Prefix = "Cannot open ";
  if (Failure.rfind(Prefix, 0) == 0) Failure.erase(0, Prefix.size());
  for (const std::string& Name : {Device.Configured, Item}) {
    if (Name.empty() || Failure.rfind(Name + ": ", 0) != 0) continue;
    Failure.replace(0, Name.size(), DescribeDevice(Device));
    break;
  }
  if (Failure.find(std::strerror(EACCES)) != std::string::npos) Failure += PermissionRemedy(Device.Node);
  return Failure;
}

// The words under "Last:" for a socket error: its code and text, and for a
// refused port below 1024 where to read about it.
std::string SocketErrorWords(int32_t ErrorCode, const std::string& ErrorMsg, uint16_t Port) {
  std::string Words = std::to_string(ErrorCode) + " - " + ErrorMsg;
  if (ErrorCode == TSocketError::AccessDenied && Port < 1024) Words += ": ports below 1024 need a capability, see the README";
  return Words;
}

std::string Framed(const std::string& Message) { return "\r\n" + Message + "\r\n"; }

// Now, written as "Since:" writes it, whatever style is in force.
std::string LongStampNow() {
  const TStampStyle Was = StampStyle();
  SetStampStyle(TStampStyle::Long);
  std::string Stamp = NowStamp();
  SetStampStyle(Was);
  return Stamp;
}

}  // namespace

std::string StatusText(TRunState State) {
  switch (State) {
    case TRunState::Idle: return "Idle";
    case TRunState::Connecting: return "Connecting...";
    case TRunState::Running: return "Server running";
  }
  return {};
}

std::string ComPortItem(int Index) {
  if (Index >= 0 && Index < ComPortCount) return "COM" + std::to_string(Index + 1);
  if (Index == NullDeviceIndex) return "(Null)";
  return {};
}

TBridge::TBridge(std::string Dir, std::string Base, QObject* Parent)
    : QObject(Parent), AppDir(std::move(Dir)), BaseName(std::move(Base)) {
  FSerial = new TSerialPort(this);
  FSerial->Baudrate = 2400;
  FSerial->DeviceName = "COM%d";
  FSerial->Buffers.ReadSize = 16384;
  FSerial->Buffers.WriteSize = 16384;
  FServer = new TTcpServer(this);
  FServer->SetPort(DefaultServerPort);
  FGatherTimer = new TTimer(DefaultMinDelayMs, this);
  FRetryTimer = new TTimer(RetryIntervalMs, this);
  MakeTransmitter();
  FLostDeviceTimer = new TTimer(LostDeviceSettleMs, this);
  FDeviceWatch = new TDeviceWatch(this);
  FModemTimer = new TTimer(ModemPollMs, this);
  FDialer = new TDialer(*FServer, DialledConnection, this);
  FLogFlushTimer = new TTimer(LogFlushMs, this);
  FOwnerLine = LineInForce();
  S.AccessDeniedMsg = Framed(FSettings.AccessDeniedMsg);
  S.AccessAllowedMsg = Framed(FSettings.AccessAllowedMsg);
  SetStampStyle(TStampStyle::Long);
  FSince = NowStamp();
  ConnectParts();
}

TBridge::~TBridge() {
  // The lists' reader touches no part of the bridge; what it posts to the
  // bridge goes with it.
  if (FListsReader.joinable()) FListsReader.join();
  // No event of a part may reach a half-destroyed bridge.
  FServer->OnClientConnected = nullptr;
  FServer->OnClientDisconnected = nullptr;
  FServer->OnClientRead = nullptr;
  FServer->OnError = nullptr;
  FServer->OnListenerError = nullptr;
  FServer->OnAccept = nullptr;
  FServer->OnLayerFailed = nullptr;
  FSerial->OnOpen = nullptr;
  FSerial->OnClose = nullptr;
  FSerial->OnRxChar = nullptr;
  FSerial->OnTxEmpty = nullptr;
  FSerial->OnBacklogFell = nullptr;
  FSerial->OnWriteLost = nullptr;
  FDeviceWatch->OnAppeared = nullptr;
  // Before the server: its connections go without a redial.
  delete FDialer;
  // The connections go while the bridge is whole: a connection's layer tells
  // the bridge as it goes (LineClientLeft).
  delete FServer;
}

namespace {

// Emits StatusChanged when it goes out of scope, also when the handler ends early.
struct TStatusAfter {
  TBridge* Bridge;
  ~TStatusAfter() { emit Bridge->StatusChanged(); }
};

}  // namespace

void TBridge::ConnectParts() {
  FGatherTimer->OnTimer = [this] { SendGatheredChunk(); };
  FRetryTimer->OnTimer = [this] {
    TStatusAfter After{this};
    StartAttempt();
  };
  FModemTimer->OnTimer = [this] { ModemLinesTick(); };
  FLogFlushTimer->OnTimer = [this] {
    FLogFlushTimer->SetEnabled(false);
    FLog.Flush();
  };
  FLostDeviceTimer->OnTimer = [this] {
    FLostDeviceTimer->SetEnabled(false);
    // Watched whether or not it is there: one that is back already is
    // announced at once.
    FDeviceWatch->Watch(FSerial->DevicePath());
  };
  FDeviceWatch->OnAppeared = [this] {
    TStatusAfter After{this};
    DeviceAppeared();
  };

  FSerial->OnOpen = [this] {
    TStatusAfter After{this};
    DeviceOpened();
  };
  FSerial->OnClose = [this] {
    TStatusAfter After{this};
    DeviceClosed();
  };
  FSerial->OnRxChar = [this](int) { DeviceInput(); };
  FSerial->OnTxEmpty = [this] { FTransmitter->PortDrained(); };
  FSerial->BacklogMark = ReadGatherMark;
  FSerial->OnBacklogFell = [this] { UpdateReadGathering(); };
  FSerial->OnWriteLost = [this](size_t Count, const std::string& Reason) { DeviceWriteLost(Count, Reason); };

  FServer->OnClientConnected = [this](TTcpServer*, TTcpConnection* Client) {
    TStatusAfter After{this};
    ClientConnected(Client);
  };
  FServer->OnClientDisconnected = [this](TTcpServer*, TTcpConnection* Client) {
    TStatusAfter After{this};
    ClientDisconnected(Client);
  };
  FServer->OnClientRead = [this](TTcpServer*, TTcpConnection* Client, std::string& Stream) {
    ClientChunkArrived(Client, Stream);
  };
  FServer->OnError = [this](TTcpSocket*, int32_t, int32_t ErrorCode, const std::string& ErrorMsg) {
    TStatusAfter After{this};
    SocketError(ErrorCode, ErrorMsg);
  };
  FServer->OnListenerError = [this](TTcpServer*, int Tag, uint16_t Port, int32_t ErrorCode,
                                    const std::string& ErrorMsg) {
    TStatusAfter After{this};
    ListenerFailed(Tag, Port, ErrorCode, ErrorMsg);
  };
  FServer->OnAccept = [this](TTcpServer*, TTcpConnection* Client, bool& Accept) {
    ScreenAccepted(Client, Accept);
  };
  FServer->OnLayerFailed = [this](TTcpServer*, TTcpConnection* Client, const std::string& Words) {
    TStatusAfter After{this};
    LayerFailed(Client, Words);
  };
  FDialer->OnFailure = [this](const std::string& Target, const std::string& Words) {
    TStatusAfter After{this};
    DialFailed(Target, Words);
  };
  FDialer->OnConnected = [](const std::string& Target) {
    JournalRecord(TPriority::Info, "Dialled " + Target + ": connected");
  };
}

// --- Settings ----------------------------------------------------------------

void TBridge::ApplySettings(const TBridgeSettings& Settings) {
  // A line setting given as it stands is no new choice of the owner's: the
  // window hands back what a client of the RFC 2217 port put in force.
  for (auto [Owner, Field] : {std::pair{&TRemoteLine::Baudrate, &TBridgeSettings::Baudrate},
                              std::pair{&TRemoteLine::Databits, &TBridgeSettings::Databits},
                              std::pair{&TRemoteLine::Parity, &TBridgeSettings::Parity},
                              std::pair{&TRemoteLine::Stopbits, &TBridgeSettings::Stopbits},
                              std::pair{&TRemoteLine::FlowControl, &TBridgeSettings::FlowControl}})
    if (Settings.*Field != FSettings.*Field) FOwnerLine.*Owner = Settings.*Field;
  if (Settings.RemoteLineSettings != FSettings.RemoteLineSettings &&
      !RemoteLinePolicyFrom(Settings.RemoteLineSettings))
    ReportLine(TPriority::Warning, "RemoteLineSettings=" + Settings.RemoteLineSettings +
                                       " is none of echo, apply and holder: echo is used");
  if (Settings.Delimiter != FSettings.Delimiter) {
    std::string Bytes, Problem;
    if (!ParseDelimiter(Settings.Delimiter, Bytes, Problem))
      ReportLine(TPriority::Warning, "Delimiter=" + Settings.Delimiter + " is not used: " + Problem +
                                         "; chunks end by quiet time and length alone");
  }
  const bool DialChanged = Settings.Dial != FSettings.Dial;
  FSettings = Settings;
  FTransmitter->SetMaxWait(FSettings.MaxWaitMs);
  if (DialChanged) {
    std::vector<std::string> Problems;
    std::vector<TDialTarget> Targets = ParseDialList(Settings.Dial, Problems);
    for (const std::string& Problem : Problems) ReportLine(TPriority::Warning, Problem + " (Dial=)");
    FDialer->SetTargets(std::move(Targets));
  }
  S.AccessDeniedMsg = Framed(Settings.AccessDeniedMsg);
  S.AccessAllowedMsg = Framed(Settings.AccessAllowedMsg);
  if (!FServer->Listen() && FServer->Host() != Settings.Bind) FServer->SetHost(Settings.Bind);
  FServer->KeepAliveSeconds = Settings.KeepAliveSeconds;
  FSerial->Ports = Settings.Ports;
  // Only a change of the further ports touches them: a port that failed is
  // tried again when the server port next opens, not at every settings change.
  const std::array<uint16_t, 3> Ports{Settings.Rfc2217Port, Settings.TlsPort, Settings.ListenPort};
  const std::vector<std::string> Tls = {std::to_string(Settings.TlsPort), Settings.TlsCertificate, Settings.TlsKey,
                                        Settings.TlsClientCA};
  if (Ports != ListenerPorts || Tls != TlsLoadedFrom) {
    ListenerPorts = Ports;
    if (Tls != TlsLoadedFrom) {
      TlsLoadedFrom = Tls;
      TlsContext.reset();
      if (Settings.TlsPort != 0) LoadTlsContext(false);
    }
    FServer->SetListeners(ListenerSpecs());
  }
}

TBridgeSettings TBridge::SettingsToSave() const {
  TBridgeSettings Saved = FSettings;
  CopyLineSettings(FOwnerLine, Saved);
  return Saved;
}

std::vector<TListenerSpec> TBridge::ListenerSpecs() {
  std::vector<TListenerSpec> Specs;
  if (FSettings.Rfc2217Port != 0) {
    TListenerSpec Spec;
    Spec.Port = FSettings.Rfc2217Port;
    Spec.Tag = Rfc2217Listener;
    Spec.MakeLayer = [this](TTcpConnection* Client) { return MakeRfc2217Layer(Client); };
    Specs.push_back(std::move(Spec));
  }
  // Without usable files the TLS port stays shut (LoadTlsContext told why).
  if (FSettings.TlsPort != 0 && TlsContext) {
    TListenerSpec Spec;
    Spec.Port = FSettings.TlsPort;
    Spec.Tag = TlsListener;
    Spec.MakeLayer = [this](TTcpConnection* Client) { return MakeTlsLayer(Client); };
    Spec.MaxPending = TlsMaxPendingHandshakes;
    Spec.PendingTimeoutMs = TlsHandshakeTimeoutMs;
    Specs.push_back(std::move(Spec));
  }
  if (FSettings.ListenPort != 0) {
    TListenerSpec Spec;
    Spec.Port = FSettings.ListenPort;
    Spec.Tag = ListenOnlyListener;
    Specs.push_back(std::move(Spec));
  }
  return Specs;
}

// The lists as one read of BaseName.vip and BaseName.ban found them, and the
// lines for standard error that the read has to say, in their order. Made
// on the reload's reader thread, put in force on the event loop's.
struct TListsRead {
  bool Taken = false;
  std::vector<std::string> Vip;
  std::vector<std::string> Ban;
  std::vector<std::pair<TPriority, std::string>> Report;
};

namespace {

// The patterns of a list file's bytes. Lines kept as patterns that can never
// match an address are named on standard error: the address the operator
// meant would be served without a word.
std::vector<std::string> ListLinesOf(const std::string& Path, const TFileBytes& File,
                                     std::vector<std::pair<TPriority, std::string>>& Report) {
  for (const TListLineProblem& Problem : UnmatchableListLines(File.Bytes))
    Report.emplace_back(TPriority::Warning, DescribeListProblem(Path, Problem));
  return ListFileLines(File.Bytes, File.State == TFileBytes::Read);
}

// Reads Stem.vip and Stem.ban for a reload. Touches nothing of the bridge,
// so that it can run on a thread of its own. Half a change would be worse
// than none: a VIP list lost serves no VIP, a ban list lost bans nobody, so
// when either cannot be read nothing is taken.
TListsRead ReadListFiles(const std::string& Stem) {
  TListsRead Read;
  try {
    for (const char* Ext : {"vip", "ban"}) {
      const bool IsVip = std::string(Ext) == "vip";
      const std::string Path = Stem + "." + Ext;
      const TFileBytes File = ReadRegularFile(Path);
      if (File.State == TFileBytes::Unreadable || File.Error == ENODEV) {
        Read.Report.emplace_back(
            TPriority::Error,
            std::string("Cannot read the ") + (IsVip ? "VIP" : "ban") + " list " + Path + ": " +
                (File.Error == ENODEV ? std::string("not a regular file") : std::strerror(File.Error)) +
                "; the lists in force are kept");
        return Read;
      }
      (IsVip ? Read.Vip : Read.Ban) = ListLinesOf(Path, File, Read.Report);
    }
    Read.Taken = true;
  } catch (const std::exception& Failure) {
    // Memory for a list too large to hold.
    Read = TListsRead{};
    Read.Report.emplace_back(TPriority::Error, "Cannot read the lists " + Stem + ".vip and " + Stem +
                                                   ".ban: " + Failure.what() + "; the lists in force are kept");
  }
  return Read;
}

}  // namespace

void TBridge::LoadLists() {
  for (const char* Ext : {"vip", "ban"}) {
    std::vector<std::string>& Target = std::string(Ext) == "vip" ? S.VipList : S.BanList;
    const std::string Path = AppDir + BaseName + "." + Ext;
    const TFileBytes File = ReadRegularFile(Path);
    // A ban list that is there but cannot be read leaves addresses served that
    // the operator meant to refuse: that is said on standard error. A missing
    // list is normal and stays silent.
    if (std::string(Ext) == "ban" && (File.State == TFileBytes::Unreadable || File.Error == ENODEV))
      ReportLine(TPriority::Error,
                 "Cannot read the ban list " + Path + ": " +
                     (File.Error == ENODEV ? std::string("not a regular file") : std::strerror(File.Error)) +
                     (File.Bytes.empty() ? "; no address is banned" : "; only its first part is used"));
    std::vector<std::pair<TPriority, std::string>> Report;
    std::vector<std::string> Lines = ListLinesOf(Path, File, Report);
    for (const auto& [Priority, Text] : Report) ReportLine(Priority, Text);
    for (std::string& Line : Lines) Target.push_back(std::move(Line));
  }
  ListsChanged();
}

bool TBridge::PutListsInForce(TListsRead Read) {
  for (const auto& [Priority, Text] : Read.Report) ReportLine(Priority, Text);
  if (!Read.Taken) return false;
  S.VipList = std::move(Read.Vip);
  S.BanList = std::move(Read.Ban);
  ListsChanged();
  JournalRecord(TPriority::Info, "Lists read again: " + std::to_string(S.BanList.size()) + " ban, " +
                                     std::to_string(S.VipList.size()) + " VIP pattern(s)");
  return true;
}

bool TBridge::ReloadLists() { return PutListsInForce(ReadListFiles(AppDir + BaseName)); }

void TBridge::ReadListsAgain() {
  if (FListsReading) {
    FListsAgain = true;
    return;
  }
  if (FListsReader.joinable()) FListsReader.join();
  FListsReading = true;
  try {
    FListsReader = std::thread([this, Stem = AppDir + BaseName] {
      auto Read = std::make_shared<TListsRead>(ReadListFiles(Stem));
      QMetaObject::invokeMethod(
          this, [this, Read] { Dispatch([&] { ListsReadDone(std::move(*Read)); }); }, Qt::QueuedConnection);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the lists are read here, as at start.
    ListsReadDone(ReadListFiles(AppDir + BaseName));
  }
}

void TBridge::ListsReadDone(TListsRead Read) {
  TStatusAfter After{this};
  if (FListsReader.joinable()) FListsReader.join();
  FListsReading = false;
  if (PutListsInForce(std::move(Read)) && ClientCount() > 0) {
    // The lines show who is refused by the lists now in force; no access
    // message goes out, as no connection came or went.
    ClearRows();
    RebuildClientList(false, false);
  }
  if (FListsAgain) {
    FListsAgain = false;
    ReadListsAgain();
  }
}

// The field's value, or Fallback written back into the field when it is not
// an integer from Lowest to Highest. A TCP port outside 1-65535 would listen
// somewhere else than the window says; a negative delay would never send.
int TBridge::ValueOf(std::string& Field, int Fallback, int Lowest, int Highest) {
  const auto Value = EditInteger(Field);
  if (Value && *Value >= Lowest && *Value <= Highest) return *Value;
  Field = std::to_string(Fallback);
  emit SettingsCorrected();
  return Fallback;
}

// --- Commands ------------------------------------------------------------------

void TBridge::Start() {
  TStatusAfter After{this};
  S.NullDevice = FSettings.ComPort == NullDeviceIndex;
  SetState(TRunState::Connecting);
  FRetryTimer->SetEnabled(true);
  // A failed listen ends here; the list is then not rebuilt.
  if (!StartAttempt()) return;
  ClearRows();
  if (FServer->Clients->Count() >= 1) RebuildClientList(false, false);
}

void TBridge::Stop() {
  TStatusAfter After{this};
  EndOutage(false);
  if (SessionRunning()) JournalRecord(TPriority::Info, "Session stopped");
  // The dialled connections end with the session that made them.
  FDialer->Stop();
  SetState(TRunState::Idle);
  FRetryTimer->SetEnabled(false);
  FLostDeviceTimer->SetEnabled(false);
  FDeviceWatch->Stop();
  FGatherTimer->SetEnabled(false);
  // "Stop" always completes: failures while closing are ignored.
  try {
    CloseLogFile();
  } catch (...) {
  }
  if (S.NullDevice) {
    S.PortOpen = false;
  } else {
    try {
      FSerial->Close();  // OnClose clears PortOpen
    } catch (...) {
    }
  }
}

void TBridge::ServerPortChanged() {
  TStatusAfter After{this};
  if (FSettings.ServerPort == std::to_string(FServer->Port())) return;
  if (FServer->Listen()) FServer->SetListen(false);
  FServer->SetPort(uint16_t(ValueOf(FSettings.ServerPort, DefaultServerPort, 1, 65535)));
  ClearRows();
}

void TBridge::Reload() {
  TStatusAfter After{this};
  ReadListsAgain();
  ReopenLogFile();
  ReloadTlsFiles();
}

bool TBridge::Shutdown() {
  FDialer->Stop();
  FServer->SetListen(false);
  const bool WasActive = Active();
  if (WasActive) Stop();
  return WasActive;
}

bool TBridge::Listening() const { return FServer->Listen(); }

int64_t TBridge::DialAttempts() const { return FDialer->Attempts(); }

uint16_t TBridge::ServerPort() const { return FServer->Port(); }

bool TBridge::FurtherPortListening(uint16_t Port) const {
  const std::vector<uint16_t> Ports = FServer->ListeningPorts();
  return Port != 0 && std::find(Ports.begin(), Ports.end(), Port) != Ports.end();
}

void TBridge::SetNotice(std::string Text) {
  if (Text == FNotice) return;
  FNotice = std::move(Text);
  emit LastErrorChanged();
}

std::string TBridge::DevicePath() const {
  if (FSettings.ComPort == NullDeviceIndex) return "(Null)";
  return ItemDevicePath(ComPortItem(FSettings.ComPort), FSettings.Ports);
}

int TBridge::ClientCount() const { return FServer->Clients ? FServer->Clients->Count() : 0; }

std::string TBridge::ServiceStatus() const {
  const int Clients = ClientCount();
  return StatusText(FState) + ", " + std::to_string(Clients) + (Clients == 1 ? " client, " : " clients, ") +
         ComPortItem(FSettings.ComPort) + (S.PortOpen ? " open" : " closed");
}

std::string TBridge::TrayStatus() const {
  std::string Status = StatusText(FState);
  if (FServer->Listen()) {
    const int Clients = ClientCount();
    Status += ", " + std::to_string(Clients) + (Clients == 1 ? " client" : " clients");
  }
  if (FOutage.Away) Status += ", " + OutageText(Outage());
  return Status;
}

TDeviceOutage TBridge::Outage() const {
  TDeviceOutage Now = FOutage;
  if (Now.Away) Now.LostBytes = BytesLost() - Now.LostBefore;
  return Now;
}

int64_t TBridge::DeviceAwayMs() const {
  return FTotals.DeviceAwayMs + (FOutage.Away ? SteadyMs() - FOutage.FromMs : 0);
}

void TBridge::EndOutage(bool Back) {
  if (!FOutage.Away) return;
  FOutage.LostBytes = BytesLost() - FOutage.LostBefore;
  FOutage.Away = false;
  FOutage.Until = LongStampNow();
  FOutage.DurationMs = SteadyMs() - FOutage.FromMs;
  FTotals.DeviceAwayMs += FOutage.DurationMs;
  JournalRecord(FOutage.LostBytes > 0 ? TPriority::Warning : TPriority::Info,
                FOutage.Device + (Back ? " back after " : " still away at Stop after ") +
                    DurationText(FOutage.DurationMs) + ", " + std::to_string(FOutage.LostBytes) +
                    " byte(s) lost while it was away");
  emit OutageChanged();
}

void TBridge::SetState(TRunState State) {
  FState = State;
  emit StateChanged();
}

void TBridge::SetLastError(std::string Text, std::string Words) {
  FLastError = {std::move(Text), std::move(Words)};
  emit LastErrorChanged();
}

// --- Session -----------------------------------------------------------------

// One start attempt; each step runs only when its part is not up yet, so an
// attempt after a lost port re-opens just the port. False when listening
// failed (the failure has been reported).
bool TBridge::StartAttempt() {
  if (!FServer->Listen() || !S.PortOpen) TakeGatheringSettings();

  if (!FServer->Listen()) {
    FServer->SetPort(uint16_t(ValueOf(FSettings.ServerPort, DefaultServerPort, 1, 65535)));
    // A failure is reported through SocketError.
    FServer->SetListen(true);
    if (!FServer->Listen()) return false;
  }

  if (!S.PortOpen && !OpenSerialDevice()) return true;

  if (FServer->Listen() && S.PortOpen) BeginSession();
  return true;
}

// The gathering settings and the access mode as the coming session uses them.
void TBridge::TakeGatheringSettings() {
  S.MaxLengthKB = ValueOf(FSettings.MaxLength, DefaultMaxLengthKB, INT_MIN, INT_MAX);
  S.Mode = TAccessMode::FromCode(TdmaSlotForIndex(FSettings.AccessMode, S.Mode.Code()));
  FTransmitter->SetMode(S.Mode);
  const int MinDelay = ValueOf(FSettings.MinDelay, DefaultMinDelayMs, 0, INT_MAX);
  // A delimiter that cannot be read was told when it was set; the session
  // then gathers as without one.
  std::string Problem;
  if (!ParseDelimiter(FSettings.Delimiter, S.Delimiter, Problem)) S.Delimiter.clear();
  FGatherTimer->SetInterval(S.Delimiter.empty() ? MinDelay
                                                : std::clamp(FSettings.DelimiterWaitMs, 0, MaxDelimiterWaitMs));
}

// Opens the selected device (or takes the "(Null)" device); false when it
// cannot be opened, which is counted and shown under "Last:".
bool TBridge::OpenSerialDevice() {
  const TBridgeSettings& Set = FSettings;
  ApplySerialSettings(*FSerial, {Set.Parity, Set.Databits, Set.Stopbits, Set.FlowControl, Set.TxBuffer, Set.Baudrate});
  const int Index = Set.ComPort;
  S.NullDevice = Index == NullDeviceIndex;
  FSerial->PortNum = PortNumForIndex(Index);
  FSerial->DeviceName = DeviceNameForIndex(Index);
  FSerial->LineLevels = {Set.Dtr, Set.Rts};
  if (S.NullDevice) {
    S.PortOpen = true;
    const std::string Text = "Device selected is 'Null'";
    Note(TextRecord(Text, NowStamp()), Text, true, TPriority::Info);
    return true;
  }
  try {
    FSerial->Open();  // OnOpen sets PortOpen
  } catch (const std::exception& Failure) {
    S.PortOpen = false;
    TFailure Report;
    Report.Last = "Can't open " + ComPortItem(Index);
    Report.LastStamped = false;
    Report.Words = SerialOpenAdvice(Failure.what(), FSerial->LastDevice(), FSerial->PortItem());
    Report.JournalText = "Can't open " + ComPortItem(Index) + " - " + Failure.what();
    Report.ShortStamps = false;
    ReportFailure(Report);
    // Another program holds the device: who it is goes to standard error with
    // a window too (the journal's line already says it without one), as the
    // operator has to end or reconfigure that program.
    if (!JournalLines() && std::string(Failure.what()).find("device is busy") != std::string::npos)
      ReportLine(TPriority::Warning, Report.JournalText);
    WatchForDevice();
    return false;
  }
  return true;
}

void TBridge::WatchForDevice() {
  const std::string Path = FSerial->DevicePath();
  if (!DeviceReady(Path)) FDeviceWatch->Watch(Path);
}

void TBridge::DeviceAppeared() {
  if (Active() && !S.PortOpen) StartAttempt();
}

// Both ends are up: the session runs from here, with fresh counters.
void TBridge::BeginSession() {
  OpenLogFile();
  // A device opened again under a running session starts its figures afresh
  // but no new session: the journal has told of its open ("COM port opened"),
  // as the log does.
  if (!SessionRunning())
    JournalRecord(TPriority::Info, "Session started: port " + FSettings.ServerPort + ", " +
                                       (S.NullDevice ? ComPortItem(FSettings.ComPort)
                                                     : ComPortItem(FSettings.ComPort) + " = " + DevicePath() + " at " +
                                                           LineSettingsText(*FSerial)));
  SetState(TRunState::Running);
  FRetryTimer->SetEnabled(false);
  FLostDeviceTimer->SetEnabled(false);
  FDeviceWatch->Stop();
  FGatherTimer->SetEnabled(true);
  FFigures = {};
  SetStampStyle(TStampStyle::Long);
  FSince = NowStamp();
  emit SinceChanged();
  ShowFigures();
  SetLastError({}, {});
  // A further port that could not be opened stays told: the session's fresh
  // start would otherwise hide it as soon as it was shown.
  if (FServer->ListeningPorts().size() < ListenerSpecs().size())
    SetLastError(ListenerTrouble.Text, ListenerTrouble.Words);
  // So does a TLS port kept shut by its files.
  if (FSettings.TlsPort != 0 && !TlsContext) SetLastError(TlsTrouble.Text, TlsTrouble.Words);
  S.RxLengthHistory = {1, 1, 1};
  S.Gathering.Reset();
  FTransmitter->SessionBegins();
  FDialer->Start();
}

void TBridge::DeviceOpened() {
  S.PortOpen = true;
  S.LineBreak = false;
  S.LineDtr = FSettings.Dtr.value_or(true);
  S.LineRts = FSettings.Rts.value_or(true);
  S.LineBreakBy = S.LineDtrBy = S.LineRtsBy = {};
  ++FTotals.DeviceOpens;
  Note(TextRecord("COM port opened", NowStamp()),
       "COM port opened: " + ComPortItem(FSettings.ComPort) + " = " + DescribeDevice(FSerial->LastDevice()), true,
       TPriority::Info);
  EndOutage(true);
}

void TBridge::DeviceClosed() {
  S.PortOpen = false;
  // The writer's backlog went with the port: the holder is read at once again.
  UpdateReadGathering();
  // A port lost during a session is re-opened by the start attempts: as soon
  // as its device is back (watched from a moment after the loss), and by the
  // retry timer's ticks. Its drain notice went with it: the queue moves on
  // now, its chunks reported lost while the port is closed, so that reading
  // paused by a full queue resumes.
  if (SessionRunning()) {
    ++FTotals.DeviceLosses;
    JournalRecord(TPriority::Warning, ComPortItem(FSettings.ComPort) +
                                          " lost, opened again as soon as it is back (tried every 20 s)");
    // What the clients lose from here on is told with the outage.
    FOutage = {};
    FOutage.Device = ComPortItem(FSettings.ComPort);
    FOutage.Away = true;
    FOutage.From = LongStampNow();
    FOutage.FromMs = SteadyMs();
    FOutage.LostBefore = BytesLost();
    emit OutageChanged();
    FRetryTimer->SetEnabled(true);
    FLostDeviceTimer->Restart();
    FTransmitter->PortClosed();
  }
}

// --- Failures ----------------------------------------------------------------

void TBridge::ReportFailure(const TFailure& F) {
  ++FFigures.ErrorCount;
  ++FTotals.Errors;
  if (F.Code) FTotals.LastErrorCode = F.Code;
  ShowFigures();
  if (F.ShortStamps) SetStampStyle(TStampStyle::Short);
  SetLastError(F.LastStamped ? F.Last + " (" + NowStamp() + ")" : F.Last, F.Words);
  if (F.RecordText.empty()) {
    JournalRecord(F.Priority, F.JournalText);
    return;
  }
  const std::string Record = TextRecord(F.RecordText, NowStamp());
  if (FSettings.LogErrors) WriteRecord(Record, TRecordKind::Text, F.About);
  const std::string& Line = F.JournalText.empty() ? F.RecordText : F.JournalText;
  JournalRecord(F.Priority, F.About ? Line + ", client " + EndpointText(F.About->Peer.Client) : Line);
}

void TBridge::Note(const std::string& Record, const std::string& Line, bool Logged, TPriority Priority,
                   TRecordKind Kind, const TClientState* About) {
  if (Logged) WriteRecord(Record, Kind, About);
  JournalRecord(Priority, Line);
}

// The server's error event. For an error on a connection the server has
// already removed and destroyed it; for one on the listening socket it has
// stopped listening and dropped every connection.
void TBridge::SocketError(int32_t ErrorCode, const std::string& ErrorMsg) {
  ListenFailure(ErrorCode, ErrorMsg, FServer->Port());
  // ConnectionAborted on the listening socket: listen again on the same port. On one
  // connection, or on one aborted before it was accepted, it ends that
  // connection alone: restarting would drop every other client with it.
  if (ErrorCode == TSocketError::ConnectionAborted && !FServer->Listen()) FServer->SetListen(true);
}

void TBridge::ListenFailure(int32_t ErrorCode, const std::string& ErrorMsg, uint16_t Port) {
  // The server port is named as its setting reads; a further port by number.
  const std::string Name = Port == FServer->Port() ? FSettings.ServerPort : std::to_string(Port);
  TFailure Report;
  Report.Code = ErrorCode;
  Report.Words = SocketErrorWords(ErrorCode, ErrorMsg, Port);
  if (ErrorCode == TSocketError::AddressInUse) {
    Report.Last = "Port " + Name + " in use";
    Report.LastStamped = false;
    Report.JournalText = "Port " + Name + " in use, trying again every 20 s";
  } else {
    Report.Last = std::to_string(ErrorCode);
    Report.RecordText = "Socket Error " + std::to_string(ErrorCode) + " - " + ErrorMsg;
  }
  ReportFailure(Report);
}

void TBridge::ListenerFailed(int Kind, uint16_t Port, int32_t ErrorCode, const std::string& ErrorMsg) {
  const char* What = Kind == TlsListener ? "TLS" : Kind == ListenOnlyListener ? "Listen" : "RFC 2217";
  TFailure Report;
  Report.Code = ErrorCode;
  Report.Words = std::string(What) + " port " + std::to_string(Port) + " not opened: " +
                 SocketErrorWords(ErrorCode, ErrorMsg, Port) + "; the server port goes on";
  Report.Last = ErrorCode == TSocketError::AddressInUse ? "Port " + std::to_string(Port) + " in use" : std::to_string(ErrorCode);
  Report.LastStamped = ErrorCode != TSocketError::AddressInUse;
  Report.JournalText = Report.Words;
  ReportFailure(Report);
  ListenerTrouble = FLastError;
}

void TBridge::LayerFailed(TTcpConnection* Client, const std::string& LayerWords) {
  const TClientState* State = StateOf(Client);
  // The server's own words (a timeout, a close before the handshake was
  // done) say which handshake they are about.
  const bool Tls = Client->ListenerTag() == TlsListener;
  const std::string Words = Tls && LayerWords.rfind("TLS", 0) != 0 ? "TLS handshake failed: " + LayerWords : LayerWords;
  TFailure Report;
  Report.Code = ErrorCodeOf(TSocketError::ConnectionAborted);
  Report.Last = std::to_string(ErrorCodeOf(TSocketError::ConnectionAborted));
  // A connection that never joined the clients has no state: its port is the accept's.
  const uint16_t PeerPort = State ? State->Figures.PeerPort : Client->PeerEnd().Port;
  Report.Words = HostAndPort(Client->Host(), PeerPort) + ": " + Words;
  Report.RecordText = "Socket Error " + std::to_string(ErrorCodeOf(TSocketError::ConnectionAborted)) + " - " + Words;
  Report.About = State;
  ReportFailure(Report);
  // The reason goes to standard error with a window too (without one the
  // record above went there).
  if (Tls && !JournalLines()) ReportLine(TPriority::Error, Report.Words);
  if (!State) return;  // it never joined the clients
  FLog.Forget(State->Peer);
  if (FollowClientList() != 0) {
    ClearRows();
    Listed.clear();
    if (FServer->Clients->Count() >= 1) RebuildClientList(false, true);
  }
}

// Said once per change of its words (the dialer sees to that): beside
// "Last:", in the log's errors and on standard error.
void TBridge::DialFailed(const std::string& Target, const std::string& Words) {
  TFailure Report;
  Report.Last = "Dial " + Target;
  Report.Words = "Dial " + Target + ": " + Words + "; dialled again after a growing wait (1 s doubling to 60 s)";
  Report.RecordText = "Dial " + Target + " failed - " + Words;
  Report.Priority = TPriority::Warning;
  ReportFailure(Report);
  if (!JournalLines()) ReportLine(TPriority::Warning, Report.Words);
}

void TBridge::ApplicationError(const std::exception& E) {
  const auto* Raised = dynamic_cast<const Exception*>(&E);
  const std::string Context = std::to_string(Raised ? Raised->HelpContext : 0);
  TFailure Report;
  Report.Code = Raised ? Raised->HelpContext : 0;
  Report.Last = Context;
  Report.Words = std::string("Application error: ") + E.what();
  Report.RecordText = "Application Error " + Context + " - " + E.what();
  ReportFailure(Report);
}

// --- The activity log --------------------------------------------------------

// The one routine through which every record goes. A trace keeps the records
// with the connections they concern.
void TBridge::WriteRecord(const std::string& Record, TRecordKind Kind, const TClientState* About) {
  if (!FLog.IsOpen()) return;
  static const TTracePeer Nobody{};
  const TTracePeer& Peer = About ? About->Peer : Nobody;
  switch (Kind) {
    case TRecordKind::Text: FLog.Text(Record, About ? &About->Peer : nullptr); break;
    case TRecordKind::Connected: FLog.Connected(Record, Peer); break;
    case TRecordKind::Disconnected: FLog.Disconnected(Record, Peer); break;
    case TRecordKind::Transmitted: FLog.Transmitted(Record, Peer); break;
    case TRecordKind::Received: {
      std::vector<TTracePeer> To;
      if (FLog.Tracing()) {
        To.reserve(S.RxSentTo.size());
        for (const auto& Client : S.RxSentTo) To.push_back(Client->Peer);
      }
      FLog.Received(Record, To, S.RxEnd);
      break;
    }
  }
  // Started by the first record left in the buffer, not restarted by later
  // ones: a busy port cannot keep its records from the file.
  if (FLog.Pending()) FLogFlushTimer->SetEnabled(true);
}

// Session start. A log still open from the running session (the serial port
// was reopened) is kept as it is, buffered records included.
void TBridge::OpenLogFile() {
  if (!FLog.FileOpen() && FSettings.LogFileName.empty()) {
    FLog.Off();
    return;
  }
  const std::string Path = LogFilePath(AppDir, FSettings.LogFileName);
  if (FLog.Open(Path, FServer->Port())) return;
  // The session runs without its log, as chosen; the reason goes to
  // standard error so that it is not lost without a word.
  ReportLine(TPriority::Warning, "Cannot open the log file " + Path + ": " +
                                     (errno == EWOULDBLOCK ? "in use by another program" : std::strerror(errno)));
}

// The buffered records go to the file as it is now (renamed or not), and the
// file is opened again by its name: a rotated log keeps everything written
// before, and the new file begins with the next whole record. Failures are
// told as at a session start.
void TBridge::ReopenLogFile() {
  if (!FLog.FileOpen()) return;
  FLog.Close();
  OpenLogFile();
}

// "Stop" and exit: the rest of the buffer reaches the file; errors are ignored.
void TBridge::CloseLogFile() {
  FLogFlushTimer->SetEnabled(false);
  if (FLog.Closed()) return;
  FLog.Close();
}

}  // namespace quillan
