#pragma once
// A temporary folder for one test, removed with it.
//
// The program allows one running instance per folder byte sum, so two tests
// that run copies of it at the same time need folders whose sums differ: each
// folder reserves its sum with a lock file for as long as it exists, and a
// folder whose sum another test holds is given up for a new one.

#include <QDir>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/instancelock.h"

class TTempDir {
public:
  TTempDir() {
    for (int Attempt = 0; Attempt < 100; ++Attempt) {
      Dir = std::make_unique<QTemporaryDir>();
      Dir->setAutoRemove(true);
      const std::string Reservation =
          QDir::tempPath().toStdString() + "/quillan-test-" + InstanceLockName(Path()) + ".lock";
      Reserved = ::open(Reservation.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (Reserved < 0 || ::flock(Reserved, LOCK_EX | LOCK_NB) == 0) return;
      ::close(Reserved);
      Reserved = -1;
    }
  }
  ~TTempDir() {
    Dir.reset();
    if (Reserved >= 0) ::close(Reserved);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  // With the trailing separator, like AppDir.
  std::string Path() const { return Dir->path().toStdString() + "/"; }
  std::string File(const std::string& Name) const { return Path() + Name; }

private:
  std::unique_ptr<QTemporaryDir> Dir;
  int Reserved = -1;
};
