#pragma once
// The framing of the activity log's text records.

#include <string>
#include <string_view>

namespace quillan {

// CR LF, Text, " (", Stamp, ")", CR LF. The leading and trailing line ends
// set every text record apart from the raw capture bytes around it, and two
// text records in a row are separated by an empty line.
std::string TextRecord(std::string_view Text, std::string_view Stamp);

}  // namespace quillan
