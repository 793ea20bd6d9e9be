#pragma once
// One-line reports on standard error, in the form a service manager's journal
// reads: with journal lines on, each line starts with its priority ("<3>"
// error, "<4>" warning, "<6>" information), which journald takes as the
// line's priority and removes. Without, the line is written as it is.

#include <string>

namespace quillan {

enum class TPriority { Error = 3, Warning = 4, Info = 6 };

// Switched on at start when the program runs without a display (as a
// service): the records of the activity log then also go to standard error.
void SetJournalLines(bool On);
bool JournalLines();

// The line Text would be written as: control characters (line breaks
// included) become blanks, blanks at both ends are dropped, and the priority
// prefix leads while journal lines are on.
std::string JournalLine(TPriority Priority, const std::string& Text);

// Writes JournalLine(Priority, Text) (cut to PIPE_BUF - 1 bytes) and a line
// end to standard error with one write, so that lines of this process never
// interleave. Never waits: when standard error has no room (a pipe nobody
// reads), the line is dropped. A failed write is ignored.
void ReportLine(TPriority Priority, const std::string& Text);

// A record of the activity log ("\r\n" text "\r\n"), as one line on standard
// error while journal lines are on; nothing otherwise.
void JournalRecord(TPriority Priority, const std::string& Record);

}  // namespace quillan
