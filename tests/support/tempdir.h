#pragma once
// A temporary folder for one test, removed with it. Each folder has its own
// instance lock file, so copies of the program run by tests at the same time
// in folders of their own never meet.

#include <QTemporaryDir>

#include <memory>
#include <string>

class TTempDir {
public:
  TTempDir() : Dir(std::make_unique<QTemporaryDir>()) { Dir->setAutoRemove(true); }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  // With the trailing separator, like AppDir.
  std::string Path() const { return Dir->path().toStdString() + "/"; }
  std::string File(const std::string& Name) const { return Path() + Name; }

private:
  std::unique_ptr<QTemporaryDir> Dir;
};
