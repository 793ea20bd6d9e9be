/*
 * Hands a local path or a link to the desktop's default program as one URL; empty or invalid input
 * returns false.
 */
#include "app/shell.h"

#include <QByteArray>
#include <QDesktopServices>
#include <QFile>
#include <QUrl>

namespace quillan {

bool OpenDocument(const std::string& Path) {
  if (Path.empty()) return false;
  // decodeName reads the bytes in the local file-name encoding rather than taking them as plain
  // text.
  const QString Name = QFile::decodeName(QByteArray::fromStdString(Path));
  return QDesktopServices::openUrl(QUrl::fromLocalFile(Name));
}

bool OpenLink(const std::string& Link) {
  if (Link.empty()) return false;
  const QUrl Url(QString::fromStdString(Link), QUrl::StrictMode);
  if (!Url.isValid() || Url.scheme().isEmpty()) return false;
  return QDesktopServices::openUrl(Url);
}

}  // namespace quillan
