#pragma once
// TValueLabel: a label for values that may change thousands of times a
// second (byte counters, the last error). text() is always the latest value;
// the screen follows at most RefreshMs later, so a busy port costs one paint
// per refresh period instead of one per chunk. A value set after a quiet
// period is shown at once.

#include <QElapsedTimer>
#include <QLabel>
#include <QString>
#include <QTimer>

class TValueLabel : public QLabel {
public:
  static constexpr int RefreshMs = 50;

  TValueLabel(const QString& Text, QWidget* Parent);

  // Hide QLabel's own: callers hold a TValueLabel*, so the value they set and
  // read is always the latest one.
  void setText(const QString& Text);
  QString text() const { return Value; }

private:
  void Show();

  QString Value;
  QElapsedTimer SinceShown;
  QTimer Pending;
};
