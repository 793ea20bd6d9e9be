#pragma once
// NowStamp and the process-wide timestamp style. Long: "mm/dd/yy h:nn:ss",
// short: "mm/dd h:nn"; the "/" and ":" are the locale's date and time
// separators. The blank and the time are left out when the time is exactly
// 0:00:00 to the second. The style stays in force until the next switch.

#include <QDateTime>
#include <QLocale>
#include <string>

namespace quillan {

enum class TStampStyle { Long, Short };

void SetStampStyle(TStampStyle Style);
TStampStyle StampStyle();

// The current local date and time in the style in force, with the separators
// of the user's locale (read once per process).
std::string NowStamp();

// Moment written in Style with the given separators (pure; tests use it).
std::string FormatStamp(const QDateTime& Moment, TStampStyle Style, const std::string& DateSep,
                        const std::string& TimeSep);

struct TStampSeparators {
  std::string Date = "/";
  std::string Time = ":";
};

// The date separator (between the day, month and year fields of the locale's
// short date format) and the time separator (between its hour and minute).
// The C locale, and any locale whose separator is not plain printable ASCII,
// gives "/" and ":".
TStampSeparators LocaleSeparators(const QLocale& Locale);

// The locale whose date and time formats the regional settings choose, as
// the C library reads them: LC_ALL, else LC_TIME, else LANG (the first that
// is set and not empty); the encoding and modifier of a name such as
// "de_DE.UTF-8@euro" play no part. None set gives the C locale.
QLocale TimeLocale(const QByteArray& LcAll, const QByteArray& LcTime, const QByteArray& Lang);

}  // namespace quillan
