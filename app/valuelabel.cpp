#include "app/valuelabel.h"

TValueLabel::TValueLabel(const QString& Text, QWidget* Parent) : QLabel(Text, Parent), Value(Text) {
  Pending.setSingleShot(true);
  connect(&Pending, &QTimer::timeout, this, [this] { Show(); });
}

void TValueLabel::setText(const QString& Text) {
  if (Text == Value) return;
  Value = Text;
  if (Pending.isActive()) return;
  const qint64 Since = SinceShown.isValid() ? SinceShown.elapsed() : RefreshMs;
  if (Since >= RefreshMs)
    Show();
  else
    Pending.start(static_cast<int>(RefreshMs - Since));
}

void TValueLabel::Show() {
  QLabel::setText(Value);
  SinceShown.start();
}
