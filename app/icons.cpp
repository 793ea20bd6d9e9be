/*
 * Paints the program's icons with QPainter: the application icon at each size in AppIconSizes, and
 * the run arrow in a green normal and a grey disabled form.
 */
#include "app/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace quillan {

namespace {

QPixmap DrawAppIcon(int Size) {
  QPixmap Picture(Size, Size);
  // Cleared first, since a new QPixmap's contents are undefined.
  Picture.fill(Qt::transparent);
  QPainter P(&Picture);
  P.setRenderHint(QPainter::Antialiasing);
  // Drawing is on a 32-by-32 grid scaled to Size, so at 16 every coordinate halves.
  P.scale(Size / 32.0, Size / 32.0);
  P.setPen(Qt::NoPen);
  P.setBrush(QColor(0x1f, 0x5f, 0x99));
  P.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
  // The port: a trapezoid with pins, on the left.
  QPainterPath Port;
  Port.moveTo(4, 10);
  Port.lineTo(14, 10);
  Port.lineTo(13, 22);
  Port.lineTo(5, 22);
  Port.closeSubpath();
  P.setBrush(QColor(0xf2, 0xf2, 0xf2));
  P.drawPath(Port);
  P.setBrush(QColor(0x1f, 0x5f, 0x99));
  // Three pins on the upper row at y 14 and two on the lower at y 18, shifted right by 1.2 to sit
  // inside the narrowing trapezoid.
  for (int Row = 0; Row < 2; ++Row)
    for (int Pin = 0; Pin < 3 - Row; ++Pin) P.drawEllipse(QPointF(6.5 + Pin * 2.5 + Row * 1.2, 14 + Row * 4), 0.9, 0.9);
  // Three lines fanning out to the clients on the right.
  P.setPen(QPen(QColor(0xf2, 0xc1, 0x2e), 1.8, Qt::SolidLine, Qt::RoundCap));
  // Each line leaves the port's right edge at (14, 16) and ends at a client dot centred at x 26.
  for (int Y : {7, 16, 25}) P.drawLine(QPointF(14, 16), QPointF(25, Y));
  P.setPen(Qt::NoPen);
  P.setBrush(QColor(0xf2, 0xc1, 0x2e));
  for (int Y : {7, 16, 25}) P.drawEllipse(QPointF(26, Y), 2.6, 2.6);
  return Picture;
}

QPixmap DrawRun(bool Enabled) {
  QPixmap Picture(16, 16);
  Picture.fill(Qt::transparent);
  QPainter P(&Picture);
  P.setRenderHint(QPainter::Antialiasing);
  P.setPen(QPen(Enabled ? QColor(0x10, 0x60, 0x10) : QColor(0x80, 0x80, 0x80), 1));
  P.setBrush(Enabled ? QColor(0x30, 0xb0, 0x30) : QColor(0xc0, 0xc0, 0xc0));
  QPolygonF Arrow;
  Arrow << QPointF(4, 2) << QPointF(14, 8) << QPointF(4, 14);
  P.drawPolygon(Arrow);
  return Picture;
}

}  // namespace

QIcon AppIcon() {
  QIcon Icon;
  // One pixmap per size lets QIcon pick the closest one for each requested size.
  for (int Size : AppIconSizes) Icon.addPixmap(DrawAppIcon(Size));
  return Icon;
}

QIcon RunIcon() {
  QIcon Icon;
  // A disabled pixmap of its own, so a disabled button shows the grey arrow in place of a dimmed
  // copy.
  Icon.addPixmap(DrawRun(true), QIcon::Normal);
  Icon.addPixmap(DrawRun(false), QIcon::Disabled);
  return Icon;
}

}  // namespace quillan
