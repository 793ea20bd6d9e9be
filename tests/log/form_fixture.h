#pragma once
// A main window on a temporary program folder, with the log file "log.txt"
// there, for the log and error-report tests. The timestamp style is put back
// after each test.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <functional>
#include <string>

#include "app/Unit1.h"
#include "log/timestamp.h"
#include "platform/application.h"
#include "tests/support/files.h"
#include "tests/support/form_test.h"

class LogForm : public TFormTest {
protected:
  void SetUp() override { SetStampStyle(TStampStyle::Long); }

  void TearDown() override {
    Form.CloseLogFile();
    SetStampStyle(TStampStyle::Long);
  }

  std::string LogPath() const { return Dir.File("log.txt"); }

  // Opens log.txt as a session start does.
  void StartLog() {
    Form.SaveDialog1.FileName = "log.txt";
    Form.OpenLogFile();
    ASSERT_TRUE(Form.Bridge.LogOpen);
  }

  // Closes the log as "Stop" does and returns the file's bytes.
  std::string StopLog() {
    Form.CloseLogFile();
    return ReadWholeFile(LogPath());
  }

  std::string Last() const { return Form.Label21->Value().toStdString(); }

  const TTempDir& Dir = Temp;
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
