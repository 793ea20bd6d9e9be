#pragma once
// The serial port component. Settings keep the names the program uses
// (Baudrate, Parity, Databits, Stopbits, FlowControl, Buffers, DeviceName,
// PortNum); events arrive on the UI thread through the dispatch helper.
//
// Device naming: DeviceName is a pattern ("COM%d" or "\\.\COM%d") into which
// PortNum is substituted; both give the item "COM<n>". That item opens the path
// given in Ports under key "COM<n>" (from section [Ports] of the settings
// file, key matched without regard to case), else /dev/ttyS<n-1>. A name that
// is not "COM<n>" is taken as the device path itself.
//
// Settings this platform cannot apply make Open fail as a missing device does:
// 4 data bits; DSR output flow control (Linux has none); 1.5 stop bits other
// than with 5 data bits and 2 stop bits with 5 data bits (termios has a single
// "more stop bits" flag, which a UART sends as 1.5 after a 5-bit byte); and
// any setting or rate the driver does not take (read back after setting; a
// rate within 3% is taken). Rates without a B constant (14400, 56000, 128000,
// 256000) are set as explicit rates.
//
// Threads: reading, writing and every event happen on the UI thread; the
// descriptor is non-blocking, so WriteText never waits for the device.

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/application.h"
#include "platform/devicename.h"

namespace quillan {

enum class TParity { None, Odd, Even, Mark, Space };
enum class TDataBits { Four, Five, Six, Seven, Eight };
enum class TStopBits { One, OneAndHalf, Two };

struct TSerialFlowControl {
  bool OutCtsFlow = false;
  bool OutDsrFlow = false;
  bool XonXoffIn = false;
  bool XonXoffOut = false;
  // DTR and RTS are held on while the port is open; they are not handshake lines.
  bool ControlDtr = true;
  bool ControlRts = true;
};

// Levels of DTR and RTS asked for at open. Unset, a line follows ControlDtr or
// ControlRts, and closing the port drops both lines (HUPCL), as for any
// program that opens a serial port. Set, the level is applied inside Open,
// before any byte can be written, and the port is opened without hang-up on
// close, so that closing it leaves both lines as they are: a device that
// resets on a DTR edge (many boards with a USB serial bridge) is not reset by
// a close and reopen. The kernel raises both lines when it opens a port, so a
// line asked to be off may still be raised for the moment between the open
// and the level being applied.
struct TSerialLineLevels {
  std::optional<bool> Dtr;
  std::optional<bool> Rts;
  bool Any() const { return Dtr.has_value() || Rts.has_value(); }
};

struct TSerialBuffers {
  int ReadSize = 16384;
  int WriteSize = 16384;
};

// The levels of the input modem lines.
struct TModemStatus {
  bool Cts = false;
  bool Dsr = false;
  bool Ri = false;
  bool Cd = false;
  bool operator==(const TModemStatus&) const = default;
};

// Raised by Open when the device is missing, busy or cannot take the settings.
class ESerialError : public Exception {
public:
  using Exception::Exception;
};

// The path an item opens: for "COM<n>" the entry of Ports under that key
// (matched without regard to case), else /dev/ttyS<n-1>; any other item is
// taken as the path itself.
std::string ItemDevicePath(const std::string& Item, const std::map<std::string, std::string>& Ports);

class TSerialPortPrivate;

class TSerialPort : public QObject {
  Q_OBJECT
public:
  explicit TSerialPort(QObject* Parent = nullptr);
  ~TSerialPort() override;

  int Baudrate = 2400;
  TParity Parity = TParity::None;
  TDataBits Databits = TDataBits::Eight;
  TStopBits Stopbits = TStopBits::One;
  TSerialFlowControl FlowControl;
  TSerialBuffers Buffers;
  TSerialLineLevels LineLevels;
  std::string DeviceName = "COM%d";
  int PortNum = 1;
  // "COM<n>" -> device path, from section [Ports] of the settings file.
  std::map<std::string, std::string> Ports;

  // "COM<n>" from DeviceName and PortNum.
  std::string PortItem() const;
  // The path Open uses for PortItem().
  std::string DevicePath() const;
  // What the last Open used, also one that failed: DevicePath() at that
  // moment and the node it led to then (links are followed at every Open,
  // never remembered). Empty names before the first Open.
  const TDeviceNames& LastDevice() const;

  // Opens the device exclusively with the current settings (it is busy when
  // another program holds it in exclusive mode, TIOCEXCL, or with a lock,
  // flock; this open takes both and gives them up on Close),
  // raw 8-bit, modem status ignored, DTR and RTS as LineLevels or else
  // ControlDtr/ControlRts, both queues emptied; raises OnOpen before it
  // returns. Throws ESerialError when the device is missing, busy or cannot
  // take the settings, or when it has modem lines and refuses a level set in
  // LineLevels (the port stays closed). A device without modem lines (a
  // pseudo-terminal) opens whatever LineLevels say. Does nothing when already
  // open. A failure thrown by OnOpen passes out of Open with the port open.
  void Open();
  // Does nothing when closed; otherwise drops output not yet sent (a stalled
  // line would otherwise hold the close), closes, raises OnWriteLost for the
  // dropped output, then OnClose, before it returns. Destroying an open
  // component closes it without raising either.
  void Close();
  bool Active() const;

  // Every byte waiting at this moment (inside OnRxChar: what the event found);
  // empty while closed.
  std::string ReadText();
  // Writes what the device takes now, keeps the rest for later, and returns at
  // once with the number of bytes taken: all of Data, unless the device is
  // gone. Empty data adds nothing; writing to a closed port does nothing and
  // takes nothing. Data beyond the free space is still taken; callers that
  // must not exceed Buffers.WriteSize check WriteBufFree first. Bytes taken
  // here either reach the device or are told of through OnWriteLost. A write
  // that finds the device gone takes only what went out before the failure:
  // the rest, and every later write until the port closes (from the event
  // loop, never under the caller), finds the port as good as closed, and the
  // caller accounts for it as for a closed port.
  size_t WriteText(const std::string& Data);
  // Buffers.WriteSize minus the bytes handed over and not yet sent (those the
  // component keeps and the kernel's output queue); never below 0;
  // 0 while closed, and once a write has found the device gone.
  int WriteBufFree() const;
  // Bytes handed to WriteText that the device's driver has not taken yet (the
  // kernel's output queue not included); 0 while closed.
  size_t Backlog() const;
  // OnBacklogFell is raised when Backlog() falls below this mark, after it
  // had reached it; 0 raises nothing.
  size_t BacklogMark = 0;

  // Applies Parity, Databits, Stopbits, FlowControl and Baudrate to the open
  // port at once; output waiting is kept. False with the reason when they
  // cannot be applied (the line then stays as it was). While closed: true,
  // the settings are taken by the next Open.
  bool ApplyLine(std::string& Why);
  // Starts or ends a BREAK on the open line; false with the reason.
  bool SetBreak(bool On, std::string& Why);
  // Raises or drops DTR or RTS on the open line; a device without modem
  // lines counts as done.
  bool SetDtr(bool On, std::string& Why);
  bool SetRts(bool On, std::string& Why);
  // The input modem lines now; nothing while closed or when the device has
  // no modem lines (a pseudo-terminal).
  std::optional<TModemStatus> ModemStatus() const;

  // Events, on the UI thread. Handlers may call any operation of the component
  // (read, write, close, open again) but must not destroy it.
  // OnRxChar: new bytes are waiting; Count is how many the component holds
  //   (more may wait in the device). Raised again only when more arrive. Up to
  //   max(Buffers.ReadSize, 64 KB) unread bytes are held; beyond that the
  //   component stops taking input until ReadText.
  // OnTxEmpty: everything handed over has left, the kernel's output
  //   queue included; once per drain, never while idle, not after Close.
  // OnOpen/OnClose: from inside Open/Close. OnClose is raised once, through
  //   the dispatch helper, also when the device disappears while open (adapter
  //   pulled, pseudo-terminal master closed): the port is then closed.
  std::function<void()> OnOpen;
  std::function<void()> OnClose;
  std::function<void(int Count)> OnRxChar;
  std::function<void()> OnTxEmpty;
  // OnBacklogFell: the device took bytes and Backlog() is now below
  //   BacklogMark, having been at or above it since the last time. Raised by
  //   the write notifier only: never from inside WriteText, not at Close.
  std::function<void()> OnBacklogFell;
  // OnWriteLost: Count bytes handed to WriteText will never reach the device:
  //   the port closed (the device vanished, or Close) before they were
  //   written out; Reason is the system's text for the failed write, or
  //   "Port closed" when no write failed. Raised from inside Close, before
  //   OnClose.
  std::function<void(size_t Count, const std::string& Reason)> OnWriteLost;

private:
  std::unique_ptr<TSerialPortPrivate> D;
  friend class TSerialPortPrivate;
};

}  // namespace quillan
