// The two error handlers. Every counted failure is
// reported the same way: count, "Last:" text, optional record; the handlers
// then end the processing in progress with SilentAbort. No dialog is shown.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include "app/Unit1.h"
#include "log/record.h"
#include "log/timestamp.h"
#include "platform/application.h"
#include "platform/journal.h"

namespace {

constexpr int32_t AddressInUse = 10048;
constexpr int32_t ConnectionAborted = 10053;

constexpr int32_t AccessDenied = 10013;

void ShowLast(TValueLabel* Label, const std::string& Text, const std::string& Words) {
  Label->SetValue(QString::fromLatin1(Text), QString::fromLatin1(Words));
}

// The words under "Last:" for a socket error: its code and text, and for a
// refused port below 1024 where to read about it.
std::string SocketErrorWords(int32_t ErrorCode, const std::string& ErrorMsg, uint16_t Port) {
  std::string Words = std::to_string(ErrorCode) + " - " + ErrorMsg;
  if (ErrorCode == AccessDenied && Port < 1024) Words += ": ports below 1024 need a capability, see the README";
  return Words;
}

}  // namespace

// The server's OnError. Socket is not used. For an error on a connection the
// server has already removed and destroyed it. May run inside an assignment
// of Server->Listen; the SilentAbort then ends that operation as well.
void TForm1::ServerError(TCustomSocket*, int32_t, int32_t ErrorCode, const std::string& ErrorMsg) {
  ++Bridge.ErrorCount;
  ShowErrorCount();
  SetStampStyle(TStampStyle::Short);
  if (ErrorCode == AddressInUse) {
    Label21->SetValue(QStringLiteral("Port ") + ServerPortEdit->text() + QStringLiteral(" in use"),
                      QString::fromLatin1(SocketErrorWords(ErrorCode, ErrorMsg, Server->Port())));
    JournalRecord(TPriority::Error, "Port " + ServerPortEdit->text().toStdString() + " in use, trying again every 20 s");
  } else {
    const std::string Code = std::to_string(ErrorCode);
    ShowLast(Label21, Code + " (" + NowStamp() + ")", SocketErrorWords(ErrorCode, ErrorMsg, Server->Port()));
    const std::string Record = TextRecord("Socket Error " + Code + " - " + ErrorMsg, NowStamp());
    if (ER->isChecked()) LogniText(Record);
    JournalRecord(TPriority::Error, Record);
  }
  if (ErrorCode == ConnectionAborted) {
    // Drops every connection without disconnect events, then listens again
    // on the same port.
    Server->SetListen(false);
    Server->SetListen(true);
  }
  throw SilentAbort();
}

// The hook for every failure that no handler caught.
void TForm1::AppException(const std::exception& E) {
  ++Bridge.ErrorCount;
  ShowErrorCount();
  SetStampStyle(TStampStyle::Short);
  const auto* Raised = dynamic_cast<const Exception*>(&E);
  const std::string Context = std::to_string(Raised ? Raised->HelpContext : 0);
  ShowLast(Label21, Context + " (" + NowStamp() + ")", std::string("Application error: ") + E.what());
  const std::string Record = TextRecord("Application Error " + Context + " - " + E.what(), NowStamp());
  if (ER->isChecked()) LogniText(Record);
  JournalRecord(TPriority::Error, Record);
  throw SilentAbort();
}
