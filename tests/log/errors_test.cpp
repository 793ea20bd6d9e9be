// Error reports: the counter, the "Last:" text, the records, the timestamp
// style they leave, the silent abort, and the restart after error 10053.

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "tests/support/names.h"
#include "tests/log/form_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace {

using ErrorReportTest = LogForm;

// One socket error to report: the code passed to ServerError and the message it must reappear with
// in the log record.
struct SocketErrorCase {
  const char* Name;
  int32_t Code;
  std::string Message;
};

// PrintTo prints only Name, so gtest labels and failure output show the case name rather than the
// message bytes.
void PrintTo(const SocketErrorCase& Case, std::ostream* Out) { *Out << Case.Name; }

// The BytesUnchanged message is built with an explicit length, so it keeps a zero byte and a
// non-ASCII byte that the record must carry through unchanged.
const SocketErrorCase kSocketErrorCases[] = {
    {"Reset", 10054, "Connection reset by peer"},
    {"TimedOut", 10060, "Connection timed out"},
    {"BytesUnchanged", 10035, std::string("Resource \xe9 temporarily\0 unavailable", 36)},
};

class SocketErrorTest : public LogForm, public ::testing::WithParamInterface<SocketErrorCase> {};

TEST_P(SocketErrorTest, CountsShowsAndLogsInTheShortStyle) {
  const SocketErrorCase& Case = GetParam();
  Form.ER->setChecked(true);
  StartLog();
  const std::string Code = std::to_string(Case.Code);
  // The error report sets the short stamp style, so "Last:" shows the code and a short stamp.
  // MatchesWithStamp accepts the stamp from just before or just after the call, because a minute
  // may turn meanwhile.
  EXPECT_TRUE(MatchesWithStamp(
      TStampStyle::Short,
      [&] { EXPECT_THROW(Form.ServerError(Form.Server, 7, Case.Code, Case.Message), SilentAbort); },
      [&] { return Last(); }, [&](const std::string& Stamp) { return Code + " (" + Stamp + ")"; }));
  // One report shows a count of 1.
  EXPECT_EQ(Form.Label20->Value(), "1");
  EXPECT_EQ(StampStyle(), TStampStyle::Long);  // the record was written
  // Last() is Code + " (" + Stamp + ")", so the stamp starts two bytes after the code and ends one
  // byte before the end. For "10054 (03/07 9:05)" this is substr(7, 18 - 8), giving "03/07 9:05".
  const std::string Stamp = Last().substr(Code.size() + 2, Last().size() - Code.size() - 3);
  // The record in the file uses the same short stamp as "Last:", with CRLF before and after it.
  EXPECT_EQ(StopLog(), "\r\nSocket Error " + Code + " - " + Case.Message + " (" + Stamp + ")\r\n");
}

// "Last:" keeps its short text; its tooltip says it in words.
TEST_F(LogForm, LastToolTipSaysTheErrorInWords) {
  Form.Server->SetPort(23);
  // Port 23 is below 1024, so a permission error gets the capability hint in the tooltip. At 2323
  // the same error shows only the code and message.
  EXPECT_THROW(Form.ServerError(Form.Server, 7, 10013, "Permission denied"), SilentAbort);
  EXPECT_EQ(Form.Label21->ToolTip(),
            "10013 - Permission denied: ports below 1024 need a capability, see the README");
  Form.Server->SetPort(2323);
  EXPECT_THROW(Form.ServerError(Form.Server, 7, 10013, "Permission denied"), SilentAbort);
  EXPECT_EQ(Form.Label21->ToolTip(), "10013 - Permission denied");
  // "Port in use" names the port edit's text, not the server's port, which is why 23 appears here
  // although the server was set to 2323.
  EXPECT_THROW(Form.ServerError(Form.Server, 7, 10048, "Address already in use"), SilentAbort);
  EXPECT_EQ(Last(), "Port 23 in use");
  EXPECT_EQ(Form.Label21->ToolTip(), "10048 - Address already in use");
  // An application error replaces the tooltip too, so the tooltip follows the latest report of
  // either kind.
  EXPECT_THROW(Form.AppException(std::runtime_error("boom")), SilentAbort);
  EXPECT_EQ(Form.Label21->ToolTip(), "Application error: boom");
}

INSTANTIATE_TEST_SUITE_P(Codes, SocketErrorTest, ::testing::ValuesIn(kSocketErrorCases),
                         CaseName());

struct FailureCase {
  const char* Name;
  std::function<void()> Raise;
  const char* Context;
  const char* Message;
};

void PrintTo(const FailureCase& Case, std::ostream* Out) { *Out << Case.Name; }

// Context is the number shown in "Last:" and in the record. Failures without one, including
// standard library ones, give "0".
const FailureCase kFailureCases[] = {
    {"NoContext", [] { throw Exception("boom"); }, "0", "boom"},
    {"WithContext", [] { throw Exception("List index out of bounds (5)", 7); }, "7", "List index out of bounds (5)"},
    {"Subclass", [] { throw EOutOfResources("Out of system resources", 12); }, "12", "Out of system resources"},
    {"StandardFailure", [] { throw std::length_error("too long"); }, "0", "too long"},
};

class AppExceptionTest : public LogForm, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AppExceptionTest, CountsShowsAndLogsTheContextNumber) {
  const FailureCase& Case = GetParam();
  Form.ER->setChecked(true);
  StartLog();
  // Starting at 2 shows that a report adds one to the existing count rather than setting it.
  Form.Bridge.ErrorCount = 2;
  const std::string Context = Case.Context;
  EXPECT_TRUE(MatchesWithStamp(
      TStampStyle::Short,
      [&] {
        // Raising inside try and passing on the caught std::exception lets the Exception subclass
        // and std::length_error take the same path into AppException.
        try {
          Case.Raise();
        } catch (const std::exception& E) {
          EXPECT_THROW(Form.AppException(E), SilentAbort);
        }
      },
      [&] { return Last(); }, [&](const std::string& Stamp) { return Context + " (" + Stamp + ")"; }));
  EXPECT_EQ(Form.Label20->Value(), "3");
  // This is the same split as for socket errors: with Context "12" and Last "12 (03/07 9:05)",
  // substr(4, 15 - 5) gives "03/07 9:05".
  const std::string Stamp = Last().substr(Context.size() + 2, Last().size() - Context.size() - 3);
  EXPECT_EQ(StopLog(), "\r\nApplication Error " + Context + " - " + Case.Message + " (" + Stamp + ")\r\n");
}

INSTANTIATE_TEST_SUITE_P(Failures, AppExceptionTest, ::testing::ValuesIn(kFailureCases),
                         CaseName());

// "Port in use" names the edit's current text, writes no record whatever
// "Errors" says, and leaves the short style in force.
TEST_F(ErrorReportTest, AddressInUseWritesNoRecord) {
  Form.ER->setChecked(true);
  Form.ServerPortEdit->setText("2323");
  StartLog();
  // Reporting twice shows the counter still rises for this error although nothing is logged.
  EXPECT_THROW(Form.ServerError(Form.Server, 0, 10048, "Address already in use"), SilentAbort);
  EXPECT_THROW(Form.ServerError(Form.Server, 0, 10048, "Address already in use"), SilentAbort);
  EXPECT_EQ(Last(), "Port 2323 in use");
  EXPECT_EQ(Form.Label20->Value(), "2");
  // With no record written, the short style set by the report stays in force.
  EXPECT_EQ(StampStyle(), TStampStyle::Short);
  EXPECT_EQ(StopLog(), "");
}

// With "Errors" unticked the error writes nothing, so the next record (a
// client connect, built with the style in force) has the short stamp, and
// the one after it the long stamp again.
TEST_F(ErrorReportTest, ShortStyleLastsUntilTheNextLogWrite) {
  StartLog();
  EXPECT_THROW(Form.ServerError(Form.Server, 0, 10054, "Connection reset by peer"), SilentAbort);
  EXPECT_EQ(Form.Label20->Value(), "1");
  auto Record = [](const std::string& Stamp) { return "\r\nClient connected 127.0.0.1:23 (" + Stamp + ")\r\n"; };
  // NowStamp is read when the record is built, so the first connect takes the short style. Once
  // that record is written, the long style is back for the second.
  auto Connect = [&] { Form.LogniText(Record(NowStamp())); };
  // Reference stamps are taken before and after each connect. The file must match one of the four
  // pairings, so a minute turning mid-test cannot fail it.
  const std::string ShortBefore = StampNow(TStampStyle::Short);
  Connect();
  const std::string ShortAfter = StampNow(TStampStyle::Short);
  const std::string LongBefore = StampNow(TStampStyle::Long);
  Connect();
  const std::string LongAfter = StampNow(TStampStyle::Long);
  const std::string File = StopLog();
  bool Found = false;
  for (const std::string& First : {ShortBefore, ShortAfter})
    for (const std::string& Second : {LongBefore, LongAfter}) Found |= File == Record(First) + Record(Second);
  EXPECT_TRUE(Found) << File;
}

// Counters are shown in plain decimal to their full 64-bit value.
TEST_F(ErrorReportTest, CountersBeyond32BitsAreShownInFull) {
  // Adding one to the largest 32-bit value gives 4294967296, which a 32-bit counter could not
  // show.
  Form.Bridge.ErrorCount = 4294967295;
  EXPECT_THROW(Form.ServerError(Form.Server, 0, 10054, "Connection reset by peer"), SilentAbort);
  EXPECT_EQ(Form.Label20->Value(), "4294967296");
  Form.Bridge.TxBytes = 9223372036854775807;
  Form.ShowTxBytes();
  EXPECT_EQ(Form.Label8->Value(), "9223372036854775807");
  // 2 × 4294967296 = 8589934592, checked in plain decimal.
  Form.Bridge.RxBytes = 4294967296 + 4294967296;
  Form.ShowRxBytes();
  EXPECT_EQ(Form.Label9->Value(), "8589934592");
}

// A failure that no handler catches reaches AppException through the
// dispatch helper, as the window installs it; no dialog appears.
TEST_F(ErrorReportTest, UncaughtFailureIsReportedWithoutADialog) {
  // The handler mirrors the window's: any exception that reaches the application object goes to
  // AppException.
  TApplication::Instance().OnException = [this](const std::exception& E) { Form.AppException(E); };
  EXPECT_TRUE(MatchesWithStamp(
      TStampStyle::Short, [] { Dispatch([] { throw Exception("boom"); }); }, [&] { return Last(); },
      [](const std::string& Stamp) { return "0 (" + Stamp + ")"; }));
  EXPECT_EQ(Form.Label20->Value(), "1");
  // The report must not open a modal window or leave any message box among the top-level windows.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  for (QWidget* Window : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<QMessageBox*>(Window), nullptr);
  // A SilentAbort passes through the helper without a report.
  Dispatch([] { throw SilentAbort(); });
  EXPECT_EQ(Form.Label20->Value(), "1");
}

// Error 10053 drops every client at once and listens again on the same port.
TEST_F(ErrorReportTest, ConnectionAbortedRestartsListening) {
  std::vector<std::string> Departed;
  // Clearing the other client handlers leaves only the disconnect handler, whose calls Departed
  // records.
  Form.Server->OnClientConnected = nullptr;
  Form.Server->OnClientRead = nullptr;
  Form.Server->OnClientDisconnected = [&](TSimpleTCPServer*, TSimpleTCPClient* Client) {
    Departed.push_back(Client->Host());
  };
  // A free loopback port keeps the test from clashing with another listener.
  const uint16_t Port = UnusedLoopbackPort();
  Form.Server->SetPort(Port);
  Form.Server->SetListen(true);
  ASSERT_TRUE(Form.Server->Listen());
  TLoopbackPeer First(Port);
  TLoopbackPeer Second(Port);
  ASSERT_TRUE(First.IsOpen() && Second.IsOpen());
  // The server accepts both peers asynchronously, so the count is polled until it reaches 2.
  ASSERT_TRUE(WaitUntil([&] { return Form.Server->Clients->Count() == 2; }));

  // As the checks below show, error 10053 clears the client list at once and listens again on the
  // same port without calling the disconnect handler.
  EXPECT_THROW(Form.ServerError(Form.Server, 0, 10053, "Software caused connection abort"), SilentAbort);
  EXPECT_EQ(Form.Server->Clients->Count(), 0);
  EXPECT_TRUE(Form.Server->Listen());
  EXPECT_EQ(Form.Server->Port(), Port);
  // Each peer must see its connection end rather than stay open.
  EXPECT_NE(First.WaitForEnd(), TLoopbackPeer::TEnd::Open);
  EXPECT_NE(Second.WaitForEnd(), TLoopbackPeer::TEnd::Open);
  EXPECT_TRUE(Departed.empty());
  EXPECT_EQ(Form.Label20->Value(), "1");

  // A new peer accepted after the restart shows that the listener works again.
  TLoopbackPeer Third(Port);
  ASSERT_TRUE(Third.IsOpen());
  EXPECT_TRUE(WaitUntil([&] { return Form.Server->Clients->Count() == 1; }));
  // Listening is turned off before the peer and the fixture are destroyed.
  Form.Server->SetListen(false);
}

}  // namespace
