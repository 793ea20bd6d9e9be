#pragma once
// Runs a copy of the real executable in a test folder, the way a user starts
// it: no arguments, its own folder, the offscreen platform.

#include <QProcess>
#include <string>

class TProgram {
public:
  // Copies the built executable to Folder + "quillan".
  explicit TProgram(const std::string& Folder);
  ~TProgram();

  // Starts the copy; false when it could not be started.
  bool Start();
  // Arguments for the next Start; with "--folder" DIR the lock looked for
  // is the one named from DIR.
  void SetArguments(const QStringList& Arguments);
  // An environment variable for the next Start.
  void SetEnvironment(const QString& Name, const QString& Value);
  // Standard output and standard error apart (Output() then reads only the
  // first); merged unless this is called before Start.
  void SeparateChannels();
  std::string ErrorOutput();
  // SIGTERM, then waits for the exit; true when it ended in time.
  bool Terminate(int TimeoutMs = 10000);
  bool WaitForExit(int TimeoutMs);
  bool Running() const;
  // Whether the program holds its instance lock; it takes the lock after its
  // termination handlers are in place, so a SIGTERM from then on is handled.
  bool HoldsLock() const;
  // Waits until the program holds its lock (false if it ended first).
  bool WaitUntilReady(int TimeoutMs = 10000);
  int ExitCode() const { return Process.exitCode(); }
  QProcess::ExitStatus ExitStatus() const { return Process.exitStatus(); }
  std::string Output();
  qint64 Pid() const { return Process.processId(); }
  const std::string& Path() const { return ExePath; }

private:
  std::string ExePath;
  std::string LockName;
  QStringList Arguments;
  QProcess Process;
};
