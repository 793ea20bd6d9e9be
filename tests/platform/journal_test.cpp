// Lines on standard error: one line per report, with the journal's priority
// prefix while journal lines are on.
#include "platform/journal.h"
#include "tests/support/stderrcapture.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace quillan;

namespace {

// Line is what JournalLine must return for Text at Priority when journal lines are set to Journal;
// the table shows the prefixes, e.g. Info gives <6>, Warning <4> and Error <3>.
struct LineCase {
  const char* Name;
  bool Journal;
  TPriority Priority;
  const char* Text;
  const char* Line;
};

// Lets gtest name a failing case by its Name instead of dumping the struct's bytes.
void PrintTo(const LineCase& Case, std::ostream* Out) { *Out << Case.Name; }

const LineCase kLineCases[] = {
    {"RecordFraming", true, TPriority::Info, "\r\nClient connected 127.0.0.1:23 (12/17/26 7:00:01)\r\n",
     "<6>Client connected 127.0.0.1:23 (12/17/26 7:00:01)"},
    {"Warning", true, TPriority::Warning, "Buffer Overflow, 3 byte(s) lost", "<4>Buffer Overflow, 3 byte(s) lost"},
    {"Error", true, TPriority::Error, "Socket Error 10054 - Connection reset by peer",
     "<3>Socket Error 10054 - Connection reset by peer"},
    // A message with line breaks or a forged prefix inside stays one line.
    {"BreaksInside", true, TPriority::Error, "a\nb\r\n<6>c\td", "<3>a b  <6>c d"},
    {"WithoutJournal", false, TPriority::Error, "\r\nSettings not saved\r\n", "Settings not saved"},
    {"Empty", true, TPriority::Info, "\r\n", "<6>"},
};

class JournalLineTest : public ::testing::TestWithParam<LineCase> {
protected:
  // Journal lines are a process-wide setting, so each case turns them off again and later tests,
  // such as the record test below, start with them off.
  void TearDown() override { SetJournalLines(false); }
};

TEST_P(JournalLineTest, OneLineWithItsPrefix) {
  SetJournalLines(GetParam().Journal);
  EXPECT_EQ(JournalLine(GetParam().Priority, GetParam().Text), GetParam().Line);
}

INSTANTIATE_TEST_SUITE_P(Lines, JournalLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });


TEST(Journal, RecordsGoOutOnlyWhileJournalLinesAreOn) {
  StderrCapture Capture;
  // With journal lines off, JournalRecord writes nothing, while ReportLine still writes its line,
  // without a prefix.
  JournalRecord(TPriority::Info, "\r\nhidden\r\n");
  ReportLine(TPriority::Error, "always");
  SetJournalLines(true);
  JournalRecord(TPriority::Info, "\r\nshown\r\n");
  ReportLine(TPriority::Error, "prefixed");
  SetJournalLines(false);
  // Every written line ends in a newline and the record's CR/LF framing is stripped, so the text
  // shows exactly which of the four calls wrote and in what order.
  EXPECT_EQ(Capture.Text(), "always\n<6>shown\n<3>prefixed\n");
}

}  // namespace
