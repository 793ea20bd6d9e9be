#include "app/URLLink.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>

TURLLink::TURLLink(QWidget* Parent) : QLabel(Parent) {
  setCursor(Qt::PointingHandCursor);
  FocusFont = font();
  FocusFont.setUnderline(true);
}

void TURLLink::enterEvent(QEnterEvent* Event) {
  NormalFont = font();
  setFont(FocusFont);
  QLabel::enterEvent(Event);
}

void TURLLink::leaveEvent(QEvent* Event) {
  setFont(NormalFont);
  QLabel::leaveEvent(Event);
}

void TURLLink::mouseReleaseEvent(QMouseEvent* Event) {
  if (Event->button() == Qt::LeftButton && !Link.empty())
    QDesktopServices::openUrl(QUrl(QString::fromStdString(Link)));
  QLabel::mouseReleaseEvent(Event);
}
