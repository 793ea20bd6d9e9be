#pragma once
// The fixture of the log and failure-report tests: a bridge on a temporary
// program folder whose log file is "log.txt" there. The timestamp style is
// process-wide, so it is put back after each test.

#include <gtest/gtest.h>

#include <QDateTime>
#include <functional>
#include <string>

#include "log/timestamp.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/support/files.h"

using namespace quillan;

class TBridgeLogTest : public TBridgeFixture {
protected:
  void SetUp() override { SetStampStyle(TStampStyle::Long); }

  void TearDown() override {
    Bridge.CloseLogFile();
    SetStampStyle(TStampStyle::Long);
  }

  std::string LogPath() const { return Temp.File("log.txt"); }

  // The log file chosen for the next session start (relative names are taken
  // from the program's folder); empty: none.
  void UseLogFile(const std::string& Name) {
    Change([&](TBridgeSettings& S) { S.LogFileName = Name; });
  }

  void LogErrors() {
    Change([](TBridgeSettings& S) { S.LogErrors = true; });
  }

  // Opens log.txt as a session start does.
  void StartLog() {
    UseLogFile("log.txt");
    Bridge.OpenLogFile();
    ASSERT_TRUE(Bridge.Log().IsOpen());
  }

  // Closes the log as "Stop" does and returns the file's bytes.
  std::string StopLog() {
    Bridge.CloseLogFile();
    return ReadWholeFile(LogPath());
  }

  // The short text beside "Last:".
  std::string Last() const { return Bridge.LastError().Text; }
};

// The stamp a NowStamp taken now in Style would give.
inline std::string StampNow(TStampStyle Style) {
  const TStampSeparators Separators = LocaleSeparators(TimeLocale(qgetenv("LC_ALL"), qgetenv("LC_TIME"), qgetenv("LANG")));
  return FormatStamp(QDateTime::currentDateTime(), Style, Separators.Date, Separators.Time);
}

// Runs Action and checks that Actual() equals Expected(stamp) for the stamp in
// Style taken just before or just after it, so that a minute change while the
// action runs cannot fail the check.
inline ::testing::AssertionResult MatchesWithStamp(TStampStyle Style, const std::function<void()>& Action,
                                                   const std::function<std::string()>& Actual,
                                                   const std::function<std::string(const std::string&)>& Expected) {
  const std::string Before = StampNow(Style);
  Action();
  const std::string After = StampNow(Style);
  const std::string Got = Actual();
  if (Got == Expected(Before) || Got == Expected(After)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got \"" << Got << "\", expected \"" << Expected(Before) << "\"";
}
