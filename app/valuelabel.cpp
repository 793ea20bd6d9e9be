/*
 * Limits how often a label repaints: SetValue stores every value at once, and Show paints the
 * latest one at most once per RefreshMs, or later through the single-shot timer.
 */
#include "app/valuelabel.h"

namespace quillan {

TValueLabel::TValueLabel(const QString& Text, QWidget* Parent)
    : Display(new QLabel(Text, Parent)), FValue(Text) {
  setParent(Display);
  Pending.setSingleShot(true);
  connect(&Pending, &QTimer::timeout, this, [this] { Show(); });
}

void TValueLabel::SetValue(const QString& Text, const QString& ToolTip) {
  if (ToolTip != Display->toolTip()) Display->setToolTip(ToolTip);
  if (Text == FValue) return;
  FValue = Text;
  if (Pending.isActive()) return;
  // A label never shown counts as a full period, so its first value shows at once; 20 ms after a
  // paint, the timer waits 30 ms.
  const qint64 Since = SinceShown.isValid() ? SinceShown.elapsed() : RefreshMs;
  if (Since >= RefreshMs)
    Show();
  else
    Pending.start(static_cast<int>(RefreshMs - Since));
}

void TValueLabel::Show() {
  Display->setText(FValue);
  SinceShown.start();
}

}  // namespace quillan
