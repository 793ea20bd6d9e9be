/*
 * Runs a copy of the built program as a child process through QProcess: the constructor copies the
 * executable into the test folder and sets the environment, channel mode and working folder, and
 * the other methods start, signal, wait for and read the child. Readiness is judged by the
 * instance lock: HoldsLock compares the process number recorded in the lock named from the folder
 * with the child's, so SetArguments must come before WaitUntilReady when "--folder" points
 * elsewhere.
 */
#include "tests/support/program.h"

#include <QFile>
#include <csignal>

#include "platform/instancelock.h"
#include "tests/support/wait.h"

using namespace quillan;

#ifndef QUILLAN_EXECUTABLE
#error "QUILLAN_EXECUTABLE must name the built program"
#endif

TProgram::TProgram(const std::string& Folder)
    : ExePath(Folder + "quillan"), LockName(InstanceLockName(Folder)) {
  // An earlier copy is removed first, since QFile::copy does not overwrite an existing file.
  QFile::remove(QString::fromStdString(ExePath));
  QFile::copy(QStringLiteral(QUILLAN_EXECUTABLE), QString::fromStdString(ExePath));
  // Owner read, write and execute, group read and execute, nothing for others.
  QFile::setPermissions(QString::fromStdString(ExePath),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
  QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
  // The offscreen platform is added to the inherited environment.
  Env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  Process.setProcessEnvironment(Env);
  // Merged by default, so Output() returns standard output and standard error together.
  Process.setProcessChannelMode(QProcess::MergedChannels);
  Process.setWorkingDirectory(QString::fromStdString(Folder));
}

TProgram::~TProgram() {
  if (Process.state() != QProcess::NotRunning) {
    Process.kill();
    Process.waitForFinished(5000);
  }
}

bool TProgram::Start() {
  Process.start(QString::fromStdString(ExePath), Arguments);
  return Process.waitForStarted(10000);
}

void TProgram::SetArguments(const QStringList& Given) {
  Arguments = Given;
  const qsizetype At = Arguments.indexOf(QStringLiteral("--folder"));
  if (At >= 0 && At + 1 < Arguments.size()) {
    std::string Folder = Arguments[At + 1].toStdString();
    // A slash is added so "dir" and "dir/" name the same lock, like the constructor's Folder,
    // which is joined to "quillan" directly.
    if (Folder.empty() || Folder.back() != '/') Folder += '/';
    LockName = InstanceLockName(Folder);
  }
}

void TProgram::SetEnvironment(const QString& Name, const QString& Value) {
  QProcessEnvironment Env = Process.processEnvironment();
  Env.insert(Name, Value);
  Process.setProcessEnvironment(Env);
}

void TProgram::SeparateChannels() { Process.setProcessChannelMode(QProcess::SeparateChannels); }

std::string TProgram::ErrorOutput() { return Process.readAllStandardError().toStdString(); }

bool TProgram::Terminate(int TimeoutMs) {
  if (Process.state() == QProcess::NotRunning) return true;
  ::kill(static_cast<pid_t>(Process.processId()), SIGTERM);
  return WaitForExit(TimeoutMs);
}

bool TProgram::WaitForExit(int TimeoutMs) {
  // A child that has already ended counts as success without waiting.
  return Process.state() == QProcess::NotRunning || Process.waitForFinished(TimeoutMs);
}

bool TProgram::Running() const { return Process.state() != QProcess::NotRunning; }

std::string TProgram::Output() { return Process.readAll().toStdString(); }

// The program writes its process number into its lock file once it holds
// the lock, so a number of this process there means it holds it now.
bool TProgram::HoldsLock() const {
  return Running() && RecordedLockHolder(LockName) == static_cast<pid_t>(Process.processId());
}

bool TProgram::WaitUntilReady(int TimeoutMs) {
  // The wait ends early if the program exits; the result is true only if it is still running, so a
  // program that exits after taking the lock gives false.
  return WaitUntil([this] { return HoldsLock() || !Running(); }, TimeoutMs) && Running();
}
