// What an RFC 2217 client's request does to the shared line under each
// policy, from a table: the answer, the line put in force, the words.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bridge/remoteline.h"
#include "tests/support/names.h"

using namespace quillan;

namespace {

// The window's list positions: 9600 baud, 8 data bits, no parity, 1 stop
// bit, no flow control.
TRemoteLine Line9600() {
  // The table's queries show the levels this line leaves at their defaults: BREAK off (query 4
  // answers 6), DTR on (query 7 answers 8) and RTS on (query 10 answers 11).
  TRemoteLine Line;
  Line.Baudrate = 6;
  Line.Databits = 4;
  Line.Parity = 2;
  Line.Stopbits = 0;
  Line.FlowControl = 0;
  return Line;
}

// Copies the 9600 line and sets one int field through a member pointer, so an expected Change
// differs from the line in force only in the field the request names; With(&L::Baudrate, 12) is
// the list position of 115200.
TRemoteLine With(int TRemoteLine::*Field, int Value) {
  TRemoteLine Line = Line9600();
  Line.*Field = Value;
  return Line;
}

// The same as With for the bool levels (Break, Dtr, Rts), so BREAK on or DTR off is one field away
// from the 9600 line.
TRemoteLine WithLevel(bool TRemoteLine::*Field, bool Value) {
  TRemoteLine Line = Line9600();
  Line.*Field = Value;
  return Line;
}

// Kind and Requested are what the client sends, where 0 asks for the value in force; MayApply is
// whether the policy lets this client change the line; Change is the line to put in force, or
// nullopt; What is the text reported, empty when nothing changes.
struct RequestCase {
  const char* Name;
  TLineRequest Kind;
  uint32_t Requested;
  bool MayApply;
  uint32_t Answer;
  std::optional<TRemoteLine> Change;
  const char* What;
};

using K = TLineRequest;
using L = TRemoteLine;

// With MayApply false every request is echoed as sent, even 921600 or parity 6, and nothing
// changes. With it true, a value the line cannot take is answered with the one in force (250000
// gives 9600, parity 6 gives 1, DSR flow 19 gives 1), and a request equal to the line gives no
// Change. Parity 3, 2 and 5 map to list positions 0, 1 and 4.
const RequestCase kRequestCases[] = {
    {"QueryBaud", K::Baudrate, 0, true, 9600, std::nullopt, ""},
    {"QueryBaudUnderEcho", K::Baudrate, 0, false, 9600, std::nullopt, ""},
    {"SetBaud", K::Baudrate, 115200, true, 115200, With(&L::Baudrate, 12), "baud rate 115200"},
    {"EchoBaud", K::Baudrate, 115200, false, 115200, std::nullopt, ""},
    {"EchoAnyBaud", K::Baudrate, 921600, false, 921600, std::nullopt, ""},
    {"BaudNotInTheList", K::Baudrate, 250000, true, 9600, std::nullopt, ""},
    {"SameBaud", K::Baudrate, 9600, true, 9600, std::nullopt, ""},
    {"SetDataBits", K::DataSize, 7, true, 7, With(&L::Databits, 3), "data bits 7"},
    {"DataBitsFour", K::DataSize, 4, true, 8, std::nullopt, ""},
    {"QueryDataBits", K::DataSize, 0, false, 8, std::nullopt, ""},
    {"SetParityEven", K::Parity, 3, true, 3, With(&L::Parity, 0), "parity Even"},
    {"SetParityOdd", K::Parity, 2, true, 2, With(&L::Parity, 1), "parity Odd"},
    {"SetParitySpace", K::Parity, 5, true, 5, With(&L::Parity, 4), "parity Space"},
    {"QueryParity", K::Parity, 0, true, 1, std::nullopt, ""},
    {"ParityOutOfRange", K::Parity, 6, true, 1, std::nullopt, ""},
    {"EchoParityOutOfRange", K::Parity, 6, false, 6, std::nullopt, ""},
    {"SetStopTwo", K::StopSize, 2, true, 2, With(&L::Stopbits, 2), "stop bits 2"},
    {"SetStopOneAndHalf", K::StopSize, 3, true, 3, With(&L::Stopbits, 1), "stop bits 1.5"},
    {"QueryStop", K::StopSize, 0, true, 1, std::nullopt, ""},
    {"QueryFlow", K::Control, 0, false, 1, std::nullopt, ""},
    {"SetFlowHardware", K::Control, 3, true, 3, With(&L::FlowControl, 1), "flow control CTS"},
    {"SetFlowXonXoff", K::Control, 2, true, 2, With(&L::FlowControl, 4), "flow control Xon/Xoff"},
    {"EchoFlowHardware", K::Control, 3, false, 3, std::nullopt, ""},
    {"FlowDsrNotPossible", K::Control, 19, true, 1, std::nullopt, ""},
    {"FlowDcdNotPossible", K::Control, 17, true, 1, std::nullopt, ""},
    {"InboundOnlyNotPossible", K::Control, 15, true, 14, std::nullopt, ""},
    {"QueryInboundFlow", K::Control, 13, true, 14, std::nullopt, ""},
    {"QueryBreak", K::Control, 4, true, 6, std::nullopt, ""},
    {"BreakOn", K::Control, 5, true, 5, WithLevel(&L::Break, true), "BREAK on"},
    {"EchoBreakOn", K::Control, 5, false, 5, std::nullopt, ""},
    {"BreakOffAlreadyOff", K::Control, 6, true, 6, std::nullopt, ""},
    {"QueryDtr", K::Control, 7, true, 8, std::nullopt, ""},
    {"DtrOff", K::Control, 9, true, 9, WithLevel(&L::Dtr, false), "DTR off"},
    {"QueryRts", K::Control, 10, false, 11, std::nullopt, ""},
    {"RtsOff", K::Control, 12, true, 12, WithLevel(&L::Rts, false), "RTS off"},
    {"UnknownControl", K::Control, 42, true, 1, std::nullopt, ""},
};

class RemoteLineTest : public ::testing::TestWithParam<RequestCase> {};

// Every request is answered against the same 9600 line, so the whole expected line can be
// compared.
TEST_P(RemoteLineTest, AnswersAndChangesByThePolicy) {
  const RequestCase& Case = GetParam();
  const TLineAnswer Answer = AnswerLineRequest(Case.Kind, Case.Requested, Line9600(), Case.MayApply);
  EXPECT_EQ(Answer.Value, Case.Answer);
  EXPECT_EQ(Answer.Change, Case.Change);
  EXPECT_EQ(Answer.What, Case.What);
}

INSTANTIATE_TEST_SUITE_P(Table, RemoteLineTest, ::testing::ValuesIn(kRequestCases), CaseName());

// Queries answer from the line passed in, not from the 9600 line: position 14 answers 256000,
// CTS+DSR flow answers 3 and 16 for the inbound query, DTR off answers 9, and DSR-only flow
// answers 19.
TEST(RemoteLineTest, QueriesTellTheLineInForce) {
  TRemoteLine Line = Line9600();
  Line.Baudrate = 14;  // 256000
  Line.FlowControl = 3;  // CTS+DSR
  Line.Dtr = false;
  EXPECT_EQ(AnswerLineRequest(K::Baudrate, 0, Line, false).Value, 256000u);
  EXPECT_EQ(AnswerLineRequest(K::Control, 0, Line, false).Value, 3u);
  EXPECT_EQ(AnswerLineRequest(K::Control, 13, Line, false).Value, 16u);
  EXPECT_EQ(AnswerLineRequest(K::Control, 7, Line, false).Value, 9u);
  Line.FlowControl = 2;  // DSR
  EXPECT_EQ(AnswerLineRequest(K::Control, 0, Line, false).Value, 19u);
}

// Policy is nullopt where the text names no policy.
struct PolicyCase {
  const char* Name;
  const char* Text;
  std::optional<TRemoteLinePolicy> Policy;
};

// Empty or blank text means Echo; case and surrounding blanks are ignored, but a prefix such as
// "app" is not accepted.
const PolicyCase kPolicyCases[] = {
    {"Empty", "", TRemoteLinePolicy::Echo},
    {"Blank", "  ", TRemoteLinePolicy::Echo},
    {"Echo", "echo", TRemoteLinePolicy::Echo},
    {"Apply", "apply", TRemoteLinePolicy::Apply},
    {"ApplyUpperWithBlanks", " APPLY\t", TRemoteLinePolicy::Apply},
    {"Holder", "Holder", TRemoteLinePolicy::Holder},
    {"Other", "always", std::nullopt},
    {"Prefix", "app", std::nullopt},
};

class RemoteLinePolicyTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(RemoteLinePolicyTest, ReadsTheSetting) {
  EXPECT_EQ(RemoteLinePolicyFrom(GetParam().Text), GetParam().Policy);
}

INSTANTIATE_TEST_SUITE_P(Table, RemoteLinePolicyTest, ::testing::ValuesIn(kPolicyCases), CaseName());

}  // namespace
