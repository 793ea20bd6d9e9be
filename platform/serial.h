#pragma once
// The serial port component. Settings keep the names the program uses
// (Baudrate, Parity, Databits, Stopbits, FlowControl, Buffers, DeviceName,
// PortNum); events arrive on the UI thread through the dispatch helper.
//
// Device naming: DeviceName is a pattern ("COM%d" or "\\.\COM%d") into which
// PortNum is substituted; both give the item "COM<n>". That item opens the path
// given in Ports under key "COM<n>" (from section [Ports] of the settings
// file), else /dev/ttyS<n-1>.

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/application.h"

enum TBaudrate : int {
  br110 = 110, br300 = 300, br600 = 600, br1200 = 1200, br2400 = 2400, br4800 = 4800,
  br9600 = 9600, br14400 = 14400, br19200 = 19200, br38400 = 38400, br56000 = 56000,
  br57600 = 57600, br115200 = 115200, br128000 = 128000, br256000 = 256000
};
enum TParity { paNone, paOdd, paEven, paMark, paSpace };
enum TDatabits { db4, db5, db6, db7, db8 };
enum TStopbits { sb1, sb15, sb2 };

struct TVaCommFlowControl {
  bool OutCtsFlow = false;
  bool OutDsrFlow = false;
  bool XonXoffIn = false;
  bool XonXoffOut = false;
  // DTR and RTS are held on while the port is open; they are not handshake lines.
  bool ControlDtr = true;
  bool ControlRts = true;
};

struct TVaCommBuffers {
  int ReadSize = 16384;
  int WriteSize = 16384;
};

// Raised by Open when the device is missing, busy or cannot take the settings.
class EVaCommError : public Exception {
public:
  using Exception::Exception;
};

class TVaCommPrivate;

class TVaComm : public QObject {
  Q_OBJECT
public:
  explicit TVaComm(QObject* Parent = nullptr);
  ~TVaComm() override;

  TBaudrate Baudrate = br2400;
  TParity Parity = paNone;
  TDatabits Databits = db8;
  TStopbits Stopbits = sb1;
  TVaCommFlowControl FlowControl;
  TVaCommBuffers Buffers;
  std::string DeviceName = "COM%d";
  int PortNum = 1;
  // "COM<n>" -> device path, from section [Ports] of the settings file.
  std::map<std::string, std::string> Ports;

  // "COM<n>" from DeviceName and PortNum.
  std::string PortItem() const;
  // The path Open uses for PortItem().
  std::string DevicePath() const;

  // Opens the device exclusively with the current settings; raises OnOpen
  // before it returns. Throws EVaCommError on failure (the port stays closed).
  void Open();
  // Does nothing when closed; otherwise closes and raises OnClose before it returns.
  void Close();
  bool Active() const;

  // Every byte waiting at this moment; empty while closed.
  std::string ReadText();
  // Hands Data to the writer and returns at once. Empty data adds nothing;
  // writing to a closed port does nothing.
  void WriteText(const std::string& Data);
  // Buffers.WriteSize minus the bytes handed to the writer and not yet written
  // out; 0 while closed.
  int WriteBufFree() const;

  // Events, on the UI thread. OnRxChar: bytes are waiting (Count is a hint).
  // OnTxEmpty: everything handed to the writer has left, the kernel's output
  // queue included. OnOpen/OnClose: from inside Open/Close, and OnClose also
  // when the device disappears while open. Handlers may call any operation.
  std::function<void()> OnOpen;
  std::function<void()> OnClose;
  std::function<void(int Count)> OnRxChar;
  std::function<void()> OnTxEmpty;

private:
  std::unique_ptr<TVaCommPrivate> D;
  friend class TVaCommPrivate;
};
