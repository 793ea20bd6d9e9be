// Writes the program icon as PNG files for the desktop's icon theme:
// <out>/<N>x<N>/apps/quillan.png for every size the icon is drawn at. Runs at build
// time on the offscreen platform, so no display is needed.

#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>

#include "app/icons.h"

using namespace quillan;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication App(argc, argv);

  const QIcon Icon = AppIcon();
  const QDir Out(QString::fromLocal8Bit(argv[1]));
  for (int Size : AppIconSizes) {
    const QString Folder = QStringLiteral("%1x%1/apps").arg(Size);
    const QPixmap Picture = Icon.pixmap(QSize(Size, Size));
    // The icon theme wants exactly N x N; a scaled stand-in would blur.
    if (Picture.size() != QSize(Size, Size)) {
      std::fprintf(stderr, "no %dx%d picture in the program icon\n", Size, Size);
      return 1;
    }
    if (!Out.mkpath(Folder) || !Picture.save(Out.filePath(Folder + QStringLiteral("/quillan.png")), "PNG")) {
      std::fprintf(stderr, "cannot write %s/quillan.png\n", qPrintable(Out.filePath(Folder)));
      return 1;
    }
  }
  return EXIT_SUCCESS;
}
