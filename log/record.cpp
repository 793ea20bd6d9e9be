/*
 * Builds one framed text record of the activity log from its text and timestamp.
 */
#include "log/record.h"

namespace quillan {

std::string TextRecord(std::string_view Text, std::string_view Stamp) {
  std::string Record;
  // The 7 counts the framing bytes: 2 for the leading CR LF, 2 for " (", 3 for ")" CR LF.
  Record.reserve(Text.size() + Stamp.size() + 7);
  Record += "\r\n";
  Record += Text;
  Record += " (";
  Record += Stamp;
  Record += ")\r\n";
  return Record;
}

}  // namespace quillan
