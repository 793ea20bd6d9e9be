// A value label under a stream of values: Value() is always the latest, the
// screen catches up after a burst without showing every value, and a value
// after a quiet period shows at once.

#include <gtest/gtest.h>

#include <QWidget>

#include "app/valuelabel.h"
#include "tests/support/wait.h"

using namespace quillan;

namespace {

QString Shown(const TValueLabel& Label) { return Label.Shown().text(); }

TEST(ValueLabelTest, BurstIsPaintedOnceItSettlesAndAValueAfterQuietAtOnce) {
  QWidget Parent;
  TValueLabel Label(QStringLiteral("0"), &Parent);

  Label.SetValue(QStringLiteral("1"));
  EXPECT_EQ(Shown(Label), "1");  // after a quiet period: at once

  for (int I = 2; I <= 5000; ++I) Label.SetValue(QString::number(I));
  EXPECT_EQ(Label.Value(), "5000");
  EXPECT_EQ(Shown(Label), "1");  // the burst is not painted value by value
  EXPECT_TRUE(WaitUntil([&] { return Shown(Label) == "5000"; }));

  SpinFor(2 * TValueLabel::RefreshMs);
  Label.SetValue(QStringLiteral("7"));
  EXPECT_EQ(Shown(Label), "7");
  EXPECT_EQ(Label.Value(), "7");
}

}  // namespace
