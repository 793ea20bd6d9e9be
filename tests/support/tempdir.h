#pragma once
// A temporary folder for one test, removed with it.

#include <QTemporaryDir>
#include <string>

class TTempDir {
public:
  TTempDir() { Dir.setAutoRemove(true); }
  // With the trailing separator, like AppDir.
  std::string Path() const { return Dir.path().toStdString() + "/"; }
  std::string File(const std::string& Name) const { return Path() + Name; }

private:
  QTemporaryDir Dir;
};
