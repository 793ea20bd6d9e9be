#include "platform/journal.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <unistd.h>

namespace quillan {

namespace {

bool LinesOn = false;

}  // namespace

void SetJournalLines(bool On) { LinesOn = On; }

bool JournalLines() { return LinesOn; }

std::string JournalLine(TPriority Priority, const std::string& Text) {
  std::string Line;
  Line.reserve(Text.size() + 4);
  for (char C : Text) Line += static_cast<unsigned char>(C) < 0x20 || C == 0x7f ? ' ' : C;
  const size_t First = Line.find_first_not_of(' ');
  if (First == std::string::npos) Line.clear();
  else Line = Line.substr(First, Line.find_last_not_of(' ') - First + 1);
  // Built apart and inserted: g++ 12 at -O3 warns of an overlap (-Wrestrict)
  // in the chained operator+ that ends in Line itself.
  if (LinesOn) {
    std::string Mark = "<";
    Mark += std::to_string(static_cast<int>(Priority));
    Mark += '>';
    Line.insert(0, Mark);
  }
  return Line;
}

void ReportLine(TPriority Priority, const std::string& Text) {
  std::string Line = JournalLine(Priority, Text);
  // Up to PIPE_BUF bytes go into a pipe in one piece once poll says it has
  // room; a standard error that nobody reads (a full pipe) drops the line
  // instead of stopping the program's event loop.
  if (Line.size() > PIPE_BUF - 1) Line.resize(PIPE_BUF - 1);
  Line += '\n';
  pollfd Ready{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&Ready, 1, 0) != 1 || !(Ready.revents & POLLOUT)) return;
  size_t Done = 0;
  while (Done < Line.size()) {
    const ssize_t Put = ::write(STDERR_FILENO, Line.data() + Done, Line.size() - Done);
    if (Put > 0) Done += static_cast<size_t>(Put);
    else if (Put < 0 && errno == EINTR) continue;
    else return;
  }
}

void JournalRecord(TPriority Priority, const std::string& Record) {
  if (LinesOn) ReportLine(Priority, Record);
}

}  // namespace quillan
