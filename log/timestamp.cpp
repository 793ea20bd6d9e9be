#include "log/timestamp.h"

namespace {
TStampStyle CurrentStyle = TStampStyle::Long;
}

void SetStampStyle(TStampStyle Style) { CurrentStyle = Style; }
TStampStyle StampStyle() { return CurrentStyle; }
std::string NowStamp() { return FormatStamp(QDateTime::currentDateTime(), CurrentStyle, "/", ":"); }
std::string FormatStamp(const QDateTime&, TStampStyle, const std::string&, const std::string&) { return {}; }
