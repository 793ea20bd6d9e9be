// The framing of the log's text records, byte for byte.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "log/record.h"
#include "tests/support/names.h"

using namespace quillan;

namespace {

// One framing case: the record text, the stamp, and the exact bytes TextRecord must return.
struct RecordCase {
  const char* Name;
  std::string Text;
  std::string Stamp;
  std::string Expected;
};

void PrintTo(const RecordCase& Case, std::ostream* Out) { *Out << Case.Name; }

// Each expected record is CRLF, the text, a space, the stamp in parentheses, then CRLF. Empty text
// or an empty stamp still keeps the space and the parentheses. The last case gives explicit
// lengths so its zero byte counts: 2 + 6 + 2 + 5 + 3 = 18.
const RecordCase kRecordCases[] = {
    {"ClientConnected", "Client connected 192.168.1.20:23", "03/07/24 9:05:03",
     "\r\nClient connected 192.168.1.20:23 (03/07/24 9:05:03)\r\n"},
    {"SocketErrorShortStamp", "Socket Error 10054 - Connection reset by peer", "03/07 9:05",
     "\r\nSocket Error 10054 - Connection reset by peer (03/07 9:05)\r\n"},
    {"MidnightStamp", "COM port opened", "03/07/24", "\r\nCOM port opened (03/07/24)\r\n"},
    {"QuoteInText", "Device selected is 'Null'", "01/02/09 10:00:00",
     "\r\nDevice selected is 'Null' (01/02/09 10:00:00)\r\n"},
    {"EmptyText", "", "03/07 9:05", "\r\n (03/07 9:05)\r\n"},
    {"EmptyStamp", "Application Error 0 - x", "", "\r\nApplication Error 0 - x ()\r\n"},
    {"BytesKept", std::string("a\0\xff\r\nb", 6), "03/07", std::string("\r\na\0\xff\r\nb (03/07)\r\n", 18)},
};

class TextRecordTest : public ::testing::TestWithParam<RecordCase> {};

// Comparing whole std::strings checks every byte, including the zero byte and the CR LF inside the
// text.
TEST_P(TextRecordTest, FramesTextAndStamp) {
  EXPECT_EQ(TextRecord(GetParam().Text, GetParam().Stamp), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Records, TextRecordTest, ::testing::ValuesIn(kRecordCases), CaseName());

}  // namespace
