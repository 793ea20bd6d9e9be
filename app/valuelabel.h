#pragma once
// TValueLabel: a label for values that may change thousands of times a
// second (byte counters, the last error). Value() is always the latest value;
// the screen follows at most RefreshMs later, so a busy port costs one paint
// per refresh period instead of one per chunk. A value set after a quiet
// period is shown at once.
//
// It holds its QLabel instead of being one: the only way to change what the
// label shows is SetValue, so no caller can skip the throttle or read a stale
// text through a QLabel pointer.

#include <QElapsedTimer>
#include <QLabel>
#include <QObject>
#include <QString>
#include <QTimer>

namespace quillan {

class TValueLabel : public QObject {
public:
  static constexpr int RefreshMs = 50;

  // Creates the label as a child of Parent; this object lives as long as the label.
  TValueLabel(const QString& Text, QWidget* Parent);

  // ToolTip: words that explain the value, shown over the label at once
  // (empty: none); every new value replaces them.
  void SetValue(const QString& Text, const QString& ToolTip = QString());
  const QString& Value() const { return FValue; }
  QString ToolTip() const { return Display->toolTip(); }

  // The label's place; its size is then fixed, so a new value repaints the
  // label and asks for no layout pass.
  void SetGeometry(const QRect& Geometry) {
    Display->setGeometry(Geometry);
    Display->setFixedSize(Geometry.size());
  }
  // Caption labels the value (its buddy): screen readers name the value by
  // it, also while the value is empty.
  void SetCaption(QLabel* Caption) { Caption->setBuddy(Display); }
  // What the screen shows now; read-only, so it cannot bypass SetValue.
  const QLabel& Shown() const { return *Display; }

private:
  void Show();

  QLabel* Display;
  QString FValue;
  QElapsedTimer SinceShown;
  QTimer Pending;
};

}  // namespace quillan
