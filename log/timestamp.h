#pragma once
// NowStamp and the process-wide timestamp style. Long: "mm/dd/yy h:nn:ss",
// short: "mm/dd h:nn"; the "/" and ":" are the locale's date and time
// separators. The blank and the time are left out when the time is exactly
// 0:00:00. The style stays in force until the next switch.

#include <QDateTime>
#include <string>

enum class TStampStyle { Long, Short };

void SetStampStyle(TStampStyle Style);
TStampStyle StampStyle();

// The current local date and time in the style in force.
std::string NowStamp();
// The same for a given moment and separators, for tests.
std::string FormatStamp(const QDateTime& Moment, TStampStyle Style, const std::string& DateSep,
                        const std::string& TimeSep);
