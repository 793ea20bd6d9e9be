// Timestamps: the two styles, the midnight rule, and the separators taken
// from the user's locale.

#include <gtest/gtest.h>

#include "log/timestamp.h"
#include "tests/support/names.h"

using namespace quillan;

namespace {

struct StampCase {
  const char* Name;
  QDate Day;
  QTime Time;
  TStampStyle Style;
  const char* DateSep;
  const char* TimeSep;
  const char* Expected;
};

void PrintTo(const StampCase& Case, std::ostream* Out) { *Out << Case.Name; }

const StampCase kStampCases[] = {
    {"LongMorning", {2024, 3, 7}, {9, 5, 3}, TStampStyle::Long, "/", ":", "03/07/24 9:05:03"},
    {"ShortMorning", {2024, 3, 7}, {9, 5, 3}, TStampStyle::Short, "/", ":", "03/07 9:05"},
    {"LongMidnightDropsTime", {2024, 3, 7}, {0, 0, 0}, TStampStyle::Long, "/", ":", "03/07/24"},
    {"ShortMidnightDropsTime", {2024, 3, 7}, {0, 0, 0}, TStampStyle::Short, "/", ":", "03/07"},
    {"MidnightToTheSecond", {2024, 3, 7}, {0, 0, 0, 500}, TStampStyle::Long, "/", ":", "03/07/24"},
    {"OneSecondPastMidnight", {2024, 3, 7}, {0, 0, 1}, TStampStyle::Long, "/", ":", "03/07/24 0:00:01"},
    {"ShortKeepsTimeWhenSecondsAreNotZero", {2024, 3, 7}, {0, 0, 1}, TStampStyle::Short, "/", ":", "03/07 0:00"},
    {"LastSecondOfCentury", {2000, 12, 31}, {23, 59, 59}, TStampStyle::Long, "/", ":", "12/31/00 23:59:59"},
    {"TwoDigitYear", {2109, 1, 2}, {10, 0, 0}, TStampStyle::Long, "/", ":", "01/02/09 10:00:00"},
    {"LocaleSeparators", {2024, 3, 7}, {9, 5, 3}, TStampStyle::Long, ".", ".", "03.07.24 9.05.03"},
    {"ShortLocaleSeparators", {2024, 11, 27}, {14, 30, 0}, TStampStyle::Short, "-", ".", "11-27 14.30"},
};

class FormatStampTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(FormatStampTest, WritesTheStyle) {
  const StampCase& Case = GetParam();
  EXPECT_EQ(FormatStamp(QDateTime(Case.Day, Case.Time), Case.Style, Case.DateSep, Case.TimeSep), Case.Expected);
}

INSTANTIATE_TEST_SUITE_P(Stamps, FormatStampTest, ::testing::ValuesIn(kStampCases),
                         CaseName());

struct SeparatorCase {
  const char* Locale;
  const char* Date;
  const char* Time;
};

void PrintTo(const SeparatorCase& Case, std::ostream* Out) { *Out << Case.Locale; }

// C gives the defaults; the others come from the locale's short formats
// (with quoted text, directional marks and blanks around the separator).
const SeparatorCase kSeparatorCases[] = {
    {"C", "/", ":"},     {"en_US", "/", ":"}, {"de_DE", ".", ":"}, {"fi_FI", ".", "."},
    {"sv_SE", "-", ":"}, {"hu_HU", ".", ":"}, {"ko_KR", ".", ":"}, {"ar_SA", "/", ":"},
    {"bg_BG", ".", ":"}, {"nl_NL", "-", ":"},
};

class LocaleSeparatorsTest : public ::testing::TestWithParam<SeparatorCase> {};

TEST_P(LocaleSeparatorsTest, DerivesSeparators) {
  const SeparatorCase& Case = GetParam();
  const TStampSeparators Separators = LocaleSeparators(QLocale(QString::fromLatin1(Case.Locale)));
  EXPECT_EQ(Separators.Date, Case.Date);
  EXPECT_EQ(Separators.Time, Case.Time);
}

INSTANTIATE_TEST_SUITE_P(Locales, LocaleSeparatorsTest, ::testing::ValuesIn(kSeparatorCases),
                         [](const auto& Info) { return std::string(Info.param.Locale); });

// Which variable chooses the separators: LC_ALL over LC_TIME over LANG, also
// when LANG is C; encodings and modifiers of the names are ignored.
struct EnvironmentCase {
  const char* Name;
  const char* LcAll;
  const char* LcTime;
  const char* Lang;
  const char* Date;
};

class TimeLocaleTest : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(TimeLocaleTest, ChoosesTheVariableThatDecides) {
  const EnvironmentCase& Case = GetParam();
  EXPECT_EQ(LocaleSeparators(TimeLocale(Case.LcAll, Case.LcTime, Case.Lang)).Date, Case.Date);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, TimeLocaleTest,
    ::testing::Values(EnvironmentCase{"LcTimeOverCLang", "", "de_DE.UTF-8", "C.UTF-8", "."},
                      EnvironmentCase{"LcAllOverLcTime", "sv_SE.UTF-8", "de_DE.UTF-8", "C.UTF-8", "-"},
                      EnvironmentCase{"LcAllC", "C", "de_DE.UTF-8", "de_DE.UTF-8", "/"},
                      EnvironmentCase{"LangOnly", "", "", "nl_NL.UTF-8", "-"},
                      EnvironmentCase{"Modifier", "", "de_DE.UTF-8@euro", "", "."},
                      EnvironmentCase{"Posix", "", "POSIX", "de_DE", "/"},
                      EnvironmentCase{"NothingSet", "", "", "", "/"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// NowStamp is the local time now, in the style in force, with the system
// locale's separators. Taken between two reference stamps so that a minute
// change during the test cannot fail it.
TEST(NowStampTest, FollowsTheStyleInForce) {
  const TStampSeparators Separators = LocaleSeparators(TimeLocale(qgetenv("LC_ALL"), qgetenv("LC_TIME"), qgetenv("LANG")));
  for (TStampStyle Style : {TStampStyle::Short, TStampStyle::Long}) {
    SetStampStyle(Style);
    const std::string Before = FormatStamp(QDateTime::currentDateTime(), Style, Separators.Date, Separators.Time);
    const std::string Now = NowStamp();
    const std::string After = FormatStamp(QDateTime::currentDateTime(), Style, Separators.Date, Separators.Time);
    EXPECT_TRUE(Now == Before || Now == After) << Now;
    EXPECT_EQ(StampStyle(), Style);
  }
  SetStampStyle(TStampStyle::Long);
}

}  // namespace
