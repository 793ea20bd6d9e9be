#pragma once
// TBridge: one serial device shared by many TCP clients. It owns the server,
// the serial port, the transmitter (bridge/transmitter.h: the transmit queue,
// the access holder and its pacing), the gathering and start-attempt timers,
// the access arbitration, the ban and VIP lists and the activity log. It takes a
// plain settings value and commands (Start, Stop, ServerPortChanged,
// DisconnectClient, Reload, Shutdown) and tells what happens through Qt signals with
// plain values; it knows no widget. The window renders those outputs, the
// headless service only hears the status.
//
// Everything runs on the thread of the event loop. Every entry from it (timer
// tick, socket and serial notification) goes through the dispatch helper, so
// nothing a handler throws reaches Qt; the bridge's own failures travel as
// values and are reported through one function (ReportFailure).
//
// The events of the parts are handled in private; a few steps stay public
// for the bridge's tests, which run one step directly instead of waiting for
// a timer. The window calls only the commands and the read-only accessors.

#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/accessmode.h"
#include "bridge/advice.h"
#include "bridge/bridgesettings.h"
#include "bridge/clientstate.h"
#include "bridge/outage.h"
#include "bridge/remoteline.h"
#include "bridge/transmitter.h"
#include "log/activitylog.h"
#include "platform/journal.h"

namespace quillan {

class TTcpServer;
class TTcpConnection;
class TStreamLayer;
class TTlsServerContext;
struct TListenerSpec;
struct TTlsFiles;
class TTcpSocket;
class TDeviceWatch;
class TDialer;
class TTimer;
class TSerialPort;
struct TFileBytes;
struct TListsRead;

// Where the bridge stands: idle, trying to start ("Run!" pressed, the server
// or the device not up yet), or running a session.
enum class TRunState { Idle, Connecting, Running };

// The status text the window shows for a state: "Idle", "Connecting...",
// "Server running".
std::string StatusText(TRunState State);

// The counters the window shows, as they stand.
struct TBridgeFigures {
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
  int64_t AverageLength = 0;  // of the last three gathered chunks
  int64_t ErrorCount = 0;
};

// Counters from the program's start that never go back (the window's
// figures start afresh with each session): what a monitoring system scrapes.
struct TBridgeTotals {
  int64_t ConnectionsAccepted = 0;
  int64_t ChunksRefusedBanList = 0;
  int64_t ChunksRefusedStrictlyOne = 0;
  int64_t BytesToDevice = 0;
  int64_t ChunksToDevice = 0;
  int64_t BytesFromDevice = 0;
  int64_t ChunksFromDevice = 0;
  int64_t BytesToClients = 0;      // gathered chunks and access messages
  int64_t BytesLostOverflow = 0;   // cut for want of room in the port's output
  int64_t BytesLostDeviceGone = 0; // written, never sent: the port closed first
  int64_t Errors = 0;              // what "Errors:" counts
  int32_t LastErrorCode = 0;       // the last socket or application error's number
  int64_t DeviceOpens = 0;
  int64_t DeviceLosses = 0;        // the device closed under a running session
  int64_t DeviceAwayMs = 0;        // how long such lost devices were away (outages that ended)
  int64_t HolderChanges = 0;
  int64_t DialAttempts = 0;        // connects begun to the Dial= targets (the dialer counts them)
  int64_t ListenerBytesDropped = 0; // bytes listeners sent, never sent to the device
};

// The last failure: the short text beside "Last:" and the words that explain it.
struct TLastError {
  std::string Text;
  std::string Words;
};

// The run-time state of the sharing. Everything is touched on the thread of
// the event loop only, so nothing is locked.
struct TBridgeState {
  std::string RxBuffer;
  // Framed by line breaks, as they go out.
  std::string AccessDeniedMsg;
  std::string AccessAllowedMsg;
  int32_t MaxLengthKB = 0;
  // The delimiter that ends a chunk (Delimiter=), taken at each start of a
  // session; empty: chunks end by quiet time and length alone.
  std::string Delimiter;
  // The session's access mode, taken at each start of a session.
  TAccessMode Mode;
  TConnId FirstClient;
  bool PortOpen = false;
  bool NullDevice = false;
  // Why the chunk being sent ended and, while a trace is open, who got it.
  TGatherEnd RxEnd = TGatherEnd::Quiet;
  std::vector<std::shared_ptr<TClientState>> RxSentTo;
  // The device's timing, for the advice on "Min. Delay" and "Max. Length".
  TGatherStats Gathering;
  std::array<int32_t, 3> RxLengthHistory{0, 0, 0};
  // The connection whose reads gather while the port's writer is behind, and
  // the low-water mark it has now (1: none); see bridge/readgathering.h.
  TConnId ReadGatherer;
  size_t ReadLowWater = 1;
  std::vector<std::string> VipList;
  std::vector<std::string> BanList;
  // BREAK, DTR and RTS as the line has them: set at each open of the
  // device, changed by clients of the RFC 2217 port.
  bool LineBreak = false;
  bool LineDtr = true;
  bool LineRts = true;
  // The client that set each of them last (nobody: as the open set it).
  TConnId LineBreakBy;
  TConnId LineDtrBy;
  TConnId LineRtsBy;
};

// The modem lines are looked at this often while a client of the RFC 2217
// port wants to hear of their changes.
inline constexpr int ModemPollMs = 50;

// Which listening port accepted a connection (its ListenerTag()); a
// connection the bridge dialled (Dial=) carries DialledConnection.
enum TListenerKind : int {
  ServerPortListener = 0,
  Rfc2217Listener = 1,
  TlsListener = 2,
  // ListenPort=: clients that hear every chunk and never reach the device.
  ListenOnlyListener = 3,
  DialledConnection = 4
};

// Why a client's chunks are not served.
enum class TRefusal { None, BanList, StrictlyOne };

// What a record is, for the trace; the text log writes the bytes alone.
enum class TRecordKind { Text, Connected, Disconnected, Transmitted, Received };

class TBridge : public QObject, private TTxHost {
  Q_OBJECT
public:
  // AppDir (ending in "/") and BaseName name the program's files: the lists
  // BaseName.ban and BaseName.vip, relative log file names.
  TBridge(std::string AppDir, std::string BaseName, QObject* Parent = nullptr);
  ~TBridge() override;

  // --- Settings ---
  // Stored; each field is read when a session needs it. Bind, Ports and
  // KeepAliveSeconds are taken at once (Bind only while the server does not
  // listen; the keepalive by the connections accepted from then on).
  void ApplySettings(const TBridgeSettings& Settings);
  const TBridgeSettings& Settings() const { return FSettings; }
  // The settings as the settings file keeps them: a line setting that a
  // client of the RFC 2217 port changed is written as its owner chose it.
  TBridgeSettings SettingsToSave() const;
  // What SIGNATURE answers on the RFC 2217 port: the program and its version.
  void SetSignature(std::string Text) { FSignature = std::move(Text); }
  // Reads BaseName.vip, then BaseName.ban, adding to the lists in force.
  void LoadLists();
  // The lists have changed: every connection's ban decision is made again.
  void ListsChanged();
  // Reads BaseName.vip and BaseName.ban again and puts them in force in
  // place of the lists before (a missing file: an empty list). When either
  // cannot be read (a folder, a FIFO, no permission) both lists in force
  // stay as they are and one line on standard error says so. False then.
  bool ReloadLists();
  // Whether a reload's read of the lists is under way (see Reload).
  bool ListsReading() const { return FListsReading; }

  // --- Commands ---
  // "Run!": arms the start attempts and makes the first one at once.
  void Start();
  // "Stop": ends the session or the attempts; the server keeps listening and
  // the clients stay connected.
  void Stop();
  // The server port in the settings may have changed: a listening server on
  // another port stops listening, and the client list is emptied.
  void ServerPortChanged();
  // Ends the connection of a row of the client list, as an orderly close by
  // its peer is handled; nothing when it has gone.
  void DisconnectClient(int Row);
  // The service's reload (SIGHUP): the ban and VIP lists are read again
  // (ReloadLists), the client list shows them, and a log file that is open
  // is closed and opened again under the name the settings give, so that a
  // file renamed away (rotated) keeps everything written before and a new
  // file takes the records from the next one on. The TLS port's files are
  // read again for the connections that come from then on (ReloadTlsFiles).
  // The session, the clients and the device are left as they are.
  // The lists are read and parsed on a thread of their own, so that a long
  // list does not hold up the clients' bytes: the lists in force decide
  // until the new ones are whole, then both are put in force at once, with
  // the lines and journal record ReloadLists writes. A reload while a read
  // is under way reads the files once more after it, so the newest files
  // are the ones left in force.
  void Reload();
  // Program end: stops listening and ends the session or attempts. Returns
  // whether "Stop" could be pressed (saved as "Connect").
  bool Shutdown();
  // The hook for every failure that no handler caught: counted and shown
  // under "Last:" as an application error.
  void ApplicationError(const std::exception& Failure);

  // --- Outputs, as they stand ---
  TRunState State() const { return FState; }
  bool SessionRunning() const { return FState == TRunState::Running; }
  // "Stop" can be pressed: a session runs or start attempts are armed.
  bool Active() const { return FState != TRunState::Idle; }
  bool Listening() const;
  // The device is open (a session may run on with it closed, waiting for it
  // to come back).
  bool DeviceOpen() const { return S.PortOpen; }
  // Port is one of the further ports (RFC 2217, TLS) and listens now.
  bool FurtherPortListening(uint16_t Port) const;
  int ClientCount() const;
  const TBridgeFigures& Figures() const { return FFigures; }
  const TBridgeTotals& Totals() const { return FTotals; }
  // Bytes in the transmit queue.
  size_t QueuedBytes() const { return FTransmitter->QueuedBytes(); }
  // The device path the selected item opens ("(Null)" for none).
  std::string DevicePath() const;
  uint16_t ServerPort() const;
  const TLastError& LastError() const { return FLastError; }
  // A standing note of a consumer of the bridge (the name the network
  // announcement had to take), shown after the words of "Last:"; it counts
  // as no failure and stays until replaced.
  void SetNotice(std::string Text);
  const std::string& Notice() const { return FNotice; }
  const std::string& Since() const { return FSince; }
  // The lines of the client list, in order.
  const std::vector<std::string>& ClientRows() const { return Rows; }
  // The tooltip of a row and its client's address; empty once it has gone.
  std::string ClientTip(int Row) const;
  std::string ClientAddress(int Row) const;
  // The connection a row shows (nobody once it has gone), and the row that
  // shows a connection now (-1: none). Rows move up as others go, so a menu
  // opened on a row keeps its connection and finds its row again.
  TConnId ClientIdAt(int Row) const;
  int ClientRowOf(const TConnId& Id) const;
  // The advice on "Min. Delay" (or "Max. Length") from the device's timing.
  std::string GatheringAdvice(bool ForMinDelay) const;
  // "Server running, 3 clients, COM1 open": what a service manager shows.
  std::string ServiceStatus() const;
  // The tray's line: the status and, while listening, the number of clients;
  // a device that is away, since when and what was lost meanwhile.
  std::string TrayStatus() const;
  // The device's last outage under a running session, ongoing or ended,
  // its loss counted up to now.
  TDeviceOutage Outage() const;
  // Milliseconds the device was away under running sessions, the ongoing
  // outage included.
  int64_t DeviceAwayMs() const;
  // Listeners connected now, and dialled connections open now.
  int ListenerCount() const;
  int DialledCount() const;
  // Connects begun to the Dial= targets since the program started.
  int64_t DialAttempts() const;

  // --- Parts and state, for the bridge's tests ---
  TBridgeState& Shared() { return S; }
  TTcpServer& Server() { return *FServer; }
  TSerialPort& Serial() { return *FSerial; }
  TTimer& GatherTimer() { return *FGatherTimer; }
  // The transmitter, driven through its own interface.
  TTransmitter& Transmitter() { return *FTransmitter; }
  const TTransmitter& Transmitter() const { return *FTransmitter; }
  TTimer& RetryTimer() { return *FRetryTimer; }
  TDeviceWatch& DeviceWatch() { return *FDeviceWatch; }
  TActivityLog& Log() { return FLog; }
  const std::vector<TConnId>& ListedClients() const { return Listed; }

  // --- Handlers (events of the parts) ---
  // One start attempt: brings up what is not up yet; false when it failed.
  bool StartAttempt();
  void TakeGatheringSettings();
  // The watched device has appeared: a start attempt, as the retry timer's
  // tick makes, while "Run!" is in force and the port is not open.
  void DeviceAppeared();
  void ClientChunkArrived(TTcpConnection* Client, std::string& Chunk);
  void SocketError(int32_t ErrorCode, const std::string& ErrorMsg);
  // The send step: the gathering timer's tick, also run at "Max. Length".
  void SendGatheredChunk();
  // Why Client's chunks are not served (ban list first).
  TRefusal RefusalOf(const TTcpConnection* Client) const;
  bool Refused(const TTcpConnection* Client) const { return RefusalOf(Client) != TRefusal::None; }
  // Writes a record to the log (when one is open). About: the client it
  // concerns; Received records go to S.RxSentTo.
  void WriteRecord(const std::string& Record, TRecordKind Kind = TRecordKind::Text,
                   const TClientState* About = nullptr);
  void OpenLogFile();
  void CloseLogFile();

  // --- The RFC 2217 port (comport.cpp) ---
  // Client is served now; one not yet among the clients (as it is accepted)
  // as it will be once it joins them.
  bool Served(const TTcpConnection* Client) const;

signals:
  // The run state changed (status text, which buttons work).
  void StateChanged();
  // A handler that may have changed the state or the number of clients has
  // run: the tray's tooltip and the service status follow.
  void StatusChanged();
  void FiguresChanged();
  void LastErrorChanged();
  void SinceChanged();
  // A settings field was replaced by its default (a text that was no number).
  void SettingsCorrected();
  // A client of the RFC 2217 port changed the line settings.
  void LineSettingsChanged();
  // The device went away under a running session, or came back (Outage()).
  void OutageChanged();
  // The client list: emptied, a row appended, a row taken out, a row's text.
  void ClientRowsCleared();
  void ClientRowAdded(const QString& Text);
  void ClientRowRemoved(int Row);
  void ClientRowChanged(int Row, const QString& Text);

private:
  // One connection's view of the RFC 2217 port (comport.cpp) calls the
  // port's steps below.
  friend class TClientComPort;
  // --- Handlers (events of the parts) and the steps they share ---
  // The line settings in force on the device.
  TRemoteLine LineInForce() const;
  TTimer& ModemTimer() { return *FModemTimer; }
  bool OpenSerialDevice();
  void BeginSession();
  void DeviceOpened();
  void DeviceClosed();
  // Watches the device's name when the device is missing (not there, or not
  // to be opened by this process), so that the next start attempt comes as
  // soon as it appears rather than at the retry timer's tick. A device that
  // is there and still failed (busy, a setting it does not take) is left to
  // the retry timer: a watch would announce it again at once.
  void WatchForDevice();
  void ClientConnected(TTcpConnection* Client);
  // "Takeover" under "Strictly 1" and "Strictly 1i": Client, just connected
  // from the address of the served (first) connection, takes its place: it
  // moves to the front and the old connection is ended as an orderly close
  // by its peer is handled. True when it took over.
  bool TakeOver(TTcpConnection* Client);
  // Client, connecting while Served is the first connection, takes its place.
  bool TakesOverFrom(const TTcpConnection* Client, const TTcpConnection* Served) const;
  void ClientDisconnected(TTcpConnection* Client);
  // A further listening port (RFC 2217, TLS) could not be opened or failed:
  // told as the server port's failure is, while the server port and the
  // other ports go on.
  void ListenerFailed(int Kind, uint16_t Port, int32_t ErrorCode, const std::string& ErrorMsg);
  // A connection's layer ended it (a failed handshake, a protocol error, a
  // handshake not finished in time): a socket error record and "Last:" with
  // the reason in words.
  void LayerFailed(TTcpConnection* Client, const std::string& Words);
  // The further listening ports the settings ask for, each with the layer
  // its connections speak.
  std::vector<TListenerSpec> ListenerSpecs();
  void DeviceWriteLost(size_t Count, const std::string& Reason);
  void DeviceInput();
  // Rebuilds the client list from the server's connections; false when a
  // failed access message ended it early.
  bool RebuildClientList(bool AfterConnect, bool AfterDisconnect);
  // The send step of a delimiter: every whole line from SearchFrom on (and
  // every Limit bytes of a line too long) goes as a chunk of its own.
  void SendDelimitedChunks(size_t SearchFrom, size_t Limit);
  // The connection "Strictly 1" serves: the oldest that is no listener
  // (nullptr: none).
  TTcpConnection* ServedClient() const;
  // Connections that are no listeners.
  int ServedCandidates() const;
  // A listener's bytes: counted, said once per connection, never queued.
  void ListenerSpoke(TTcpConnection* Client, size_t Count);
  void DialFailed(const std::string& Target, const std::string& Words);
  // Whether the lists refuse Address: on the ban list and not on the VIP list.
  bool ListsRefuse(const std::string& Address) const;
  std::string ClientLine(const TTcpConnection* Client, bool First) const;
  // "Strictly 1i" is in force: clients are told when they wait and when they are served.
  bool Informed() const;
  // Reload: an open log file closed and opened again (OpenLogFile).
  void ReopenLogFile();
  // Sets the access holder's receive low-water mark from the port writer's
  // backlog, and lowers an earlier holder's; after every write and whenever
  // the backlog falls or the port closes.
  void UpdateReadGathering();
  TRemoteLinePolicy RemoteLinePolicy() const;
  // RemoteLineSettings= lets Client change the line now.
  bool MayChangeLine(const TTcpConnection* Client) const;
  // The connection Id has gone: a BREAK it set ends, and a DTR or RTS level
  // it set goes back to the line's own level; the journal's lines about its
  // changes left out are told (State: its state, when it asked for any).
  void LineClientLeft(const TConnId& Id, TClientState* State);
  // A journal line about a change of the line by the client of State,
  // within the bound of lines per client.
  void JournalLineChange(TClientState* State, TPriority Priority, const std::string& Line);
  // A request of Client's for the line: the value to answer with.
  uint32_t RemoteLineRequest(TTcpConnection* Client, TLineRequest Kind, uint32_t Requested);
  // Tells a change that the policy kept from the line, once per client and kind.
  void TellWithheld(TTcpConnection* Client, const TLineAnswer& Answer);
  // Puts Line in force for Client (What: the change in words); false, and
  // the line as it was, when the device refuses it.
  bool PutLineInForce(const TRemoteLine& Line, TTcpConnection* Client, const std::string& What);
  // PURGE-DATA of Client: Transmit drops its chunks waiting in the queue.
  void PurgeClient(TTcpConnection* Client, bool Received, bool Transmit);
  // CTS, DSR, RI and CD as RFC 2217's modem-state bits; CTS, DSR and CD
  // raised for a device without modem lines or while the port is closed.
  uint8_t ModemLinesNow() const;
  // A client wants modem-line notices: the watch runs (ModemLinesTick)
  // while any such client is connected.
  void WatchModemLines();
  void ModemLinesTick();

  // A counted failure, as ReportFailure tells it.
  struct TFailure {
    std::string Last;          // beside "Last:"
    bool LastStamped = true;   // followed by " (<time>)"
    std::string Words;         // the tooltip of "Last:"
    std::string RecordText;    // a record for the log (stamped) and the journal (with its client); empty: none
    std::string JournalText;   // the journal's line when there is no record, or in place of the record's text
    TPriority Priority = TPriority::Error;
    const TClientState* About = nullptr;
    bool ShortStamps = true;   // switches the timestamps to the short style first
    int32_t Code = 0;          // a socket or application error's number
  };
  // Counts a failure, shows it under "Last:", writes its record to the log
  // when errors are logged and to the journal.
  void ReportFailure(const TFailure& Failure);
  // Writes Record to the log when Logged, and Line to the journal in any
  // case: the journal stamps its lines itself, so Line is the record's text
  // without the time, with what the record leaves out (the client's own
  // port, the device).
  void Note(const std::string& Record, const std::string& Line, bool Logged, TPriority Priority,
            TRecordKind Kind = TRecordKind::Text, const TClientState* About = nullptr);
  void SetState(TRunState State);
  // The outage in progress ends: the device is back, or the session stopped.
  void EndOutage(bool Back);
  // Client bytes lost for any reason since the program's start.
  int64_t BytesLost() const { return FTotals.BytesLostOverflow + FTotals.BytesLostDeviceGone; }
  // --- What the transmitter tells (transmit.cpp) ---
  // Stops or resumes reading on every connection.
  void PauseReaders(bool Paused) override;
  // Lost bytes of Owner's chunk: no room in the port's output, or no device
  // open (DeviceGone); counted, reported as an overflow.
  void ChunkLost(TClientState* Owner, size_t Lost, bool DeviceGone) override;
  // Counted, shown and logged.
  void ChunkWritten(const std::string& Bytes, TClientState* Owner, bool HolderChanged) override;
  void StepDone() override { UpdateReadGathering(); }
  // The transmitter, on the bridge's serial port.
  void MakeTransmitter();
  void SetLastError(std::string Text, std::string Words);
  void ShowFigures() { emit FiguresChanged(); }
  int FollowClientList();
  void ClearRows();
  void AddRow(std::string Text, const TConnId& Id);
  // Sends an access message; false when the send failed (the client is gone).
  bool SendAccessMessage(TTcpConnection* Client, const std::string& Message);
  int ValueOf(std::string& Field, int Fallback, int Lowest, int Highest);
  // Puts a read of the lists in force (its lines on standard error first);
  // false when it was refused and the lists in force stay.
  bool PutListsInForce(TListsRead Read);
  // Starts the reload's read of the lists on a thread of its own, or marks
  // one more read to follow the one under way.
  void ReadListsAgain();
  // The loop's side of a read done on the reader thread.
  void ListsReadDone(TListsRead Read);
  void ConnectParts();
  // The failure of listening on Port ("Port 2001 in use", or the error's number).
  void ListenFailure(int32_t ErrorCode, const std::string& ErrorMsg, uint16_t Port);
  // The layer of a connection accepted on the RFC 2217 port (comport.cpp).
  std::unique_ptr<TStreamLayer> MakeRfc2217Layer(TTcpConnection* Client);
  // --- The TLS port (tlsport.cpp) ---
  // The layer of a connection accepted on the TLS port: a handshake with
  // the context in force when it came.
  std::unique_ptr<TStreamLayer> MakeTlsLayer(TTcpConnection* Client);
  // The TLS files the settings name, relative names taken from AppDir.
  TTlsFiles TlsFilesOf(const TBridgeSettings& Settings) const;
  // Reads the TLS files of the settings into TlsContext. A failure is told
  // ("Last:", its tooltip, standard error); Reloading: the context in force
  // is kept then, otherwise there is none and the TLS port stays shut.
  bool LoadTlsContext(bool Reloading);
  // SIGHUP: the TLS files read again for new connections; a TLS port shut
  // for want of usable files opens once they are.
  void ReloadTlsFiles();
  // OnAccept: a connection to the TLS port from an address the lists
  // refuse is reset before any cryptography.
  void ScreenAccepted(TTcpConnection* Client, bool& Accept);
  std::shared_ptr<TTlsServerContext> TlsContext;
  // The files TlsContext was last loaded (or tried) from: port, cert, key, CA.
  std::vector<std::string> TlsLoadedFrom;
  // How the last failure to load the TLS files was told.
  TLastError TlsTrouble;
  // The ports the further listeners were last given.
  std::array<uint16_t, 3> ListenerPorts{0, 0, 0};
  // How the last further port that failed was told.
  TLastError ListenerTrouble;

  TBridgeSettings FSettings;
  // The line settings as the owner (window or settings file) last chose them.
  TRemoteLine FOwnerLine;
  std::string FSignature = "Quillan";
  TBridgeState S;
  TBridgeFigures FFigures;
  TBridgeTotals FTotals;
  TLastError FLastError;
  TDeviceOutage FOutage;
  std::string FNotice;
  std::string FSince;
  TRunState FState = TRunState::Idle;
  std::string AppDir;
  std::string BaseName;
  TActivityLog FLog;

  // The client list: its lines and the connections they show, in order,
  // and whether the single-user rule was on when they were written.
  std::vector<std::string> Rows;
  std::vector<TConnId> Listed;
  bool ListedStrict = false;

  TTcpServer* FServer;
  TSerialPort* FSerial;
  TTimer* FGatherTimer;
  TTimer* FRetryTimer;
  // The serial port as the transmitter sees it, and the transmitter.
  std::unique_ptr<TTxPort> FTxPort;
  std::unique_ptr<TTransmitter> FTransmitter;
  // The lost device is watched once LostDeviceSettleMs have passed.
  TTimer* FLostDeviceTimer;
  TDeviceWatch* FDeviceWatch;
  TTimer* FModemTimer;
  TDialer* FDialer;
  // Writes out the log's buffer LogFlushMs after a record was left in it.
  TTimer* FLogFlushTimer;
  // The reload's read of the lists (Reload): the thread, whether it is
  // under way, and whether another reload came meanwhile.
  std::thread FListsReader;
  bool FListsReading = false;
  bool FListsAgain = false;
};

}  // namespace quillan
