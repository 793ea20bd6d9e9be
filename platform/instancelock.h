#pragma once
// The single-instance lock: an exclusive advisory lock (flock) on a file in
// the program's folder, held for the life of the process and released by the
// system when it ends, also on a crash or SIGKILL. A file left behind by an
// ended holder is simply locked again.
//
// Only a process that can open the file can hold the lock. The file is
// created with mode 0600 in the folder, so a user who cannot write the folder
// cannot create it, cannot open it once it is there, and so cannot keep the
// program from starting.
//
// The holder writes its process number into the file, so that a second start
// can say which process it gave way to.

#include <string>
#include <sys/types.h>

namespace quillan {

// The lock file for the folder Dir (with or without its trailing '/'):
// "<Dir>/.quillan.lock". One file per folder, whatever the program is called,
// so two copies of the program in one folder (which share their settings)
// never run at once. Each folder has its own file, however its path is spelt.
std::string InstanceLockName(const std::string& Dir);

class TInstanceLock {
public:
  // Tries to take the lock on the file Path, creating it when missing.
  // Taken() tells whether this process holds it; false means another process
  // holds it (or another TInstanceLock of this process). When no lock can be
  // made (the folder cannot be written, the file cannot be opened or is no
  // regular file, the file system has no locks) the process counts as the
  // first and Taken() is true.
  explicit TInstanceLock(const std::string& Path);
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

  bool Taken() const { return FTaken; }

  // When the lock was not taken: the process number the holder wrote into the
  // file, 0 when it could not be read (the holder was just writing it).
  pid_t HolderPid() const { return FHolderPid; }
  // When the lock was not taken, the sentence a second start prints after the
  // program's name: "another instance (PID 1234, quillan) already runs for
  // this folder", with the holder's command name from the system, or without
  // the parenthesis when the holder cannot be told. Empty when Taken().
  std::string HolderDescription() const;

private:
  int Handle = -1;
  bool FTaken = false;
  pid_t FHolderPid = 0;
  std::string HolderName;
};

// The process number written into the lock file Path by the process that
// last took the lock; 0 when the file holds none or cannot be read. The
// number stays in the file after its process has ended: it names the holder
// only while the lock is held.
pid_t RecordedLockHolder(const std::string& Path);

}  // namespace quillan
