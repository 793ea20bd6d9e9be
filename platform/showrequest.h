#pragma once
// The call from a second start to the running instance of its folder: "show
// your window". The running instance listens on a Unix socket "show" in the
// folder "<Dir>/.quillan.run/", next to the instance lock; a second start
// connects to it and ends.
//
// Only the same user reaches it: the folder is made with mode 0700 and both
// sides use it only while it is a real folder (no symbolic link) owned by
// this user and closed to everyone else; the listener also takes a call only
// from a process of its own user (SO_PEERCRED), and the caller talks only to
// a listener of its own user. The socket is reached through the folder's
// open descriptor (/proc/self/fd/N/show), so the folder's path may be
// longer than a socket address allows.

#include <QObject>

#include <functional>
#include <string>

class QSocketNotifier;

namespace quillan {

// The folder of the channel for the program folder Dir (with or without its
// trailing '/'): "<Dir>/.quillan.run".
std::string ShowRequestFolder(const std::string& Dir);

// Opens the channel's folder for a side of the channel: creates it when
// Create, then checks it (a folder, not a link, of this user, mode 0700; a
// folder of this user open to others is closed when Create). Returns the
// folder's descriptor, or -1 with Why set.
int OpenShowRequestFolder(const std::string& Dir, bool Create, std::string& Why);

class TShowRequestListener : public QObject {
  Q_OBJECT
public:
  // Listens for the calls of second starts of folder Dir; when it cannot,
  // Listening() is false and Problem() says why (empty when the program's
  // folder cannot be written, where there is no instance lock either).
  explicit TShowRequestListener(const std::string& Dir, QObject* Parent = nullptr);
  // Removes the socket; the folder stays for the next start.
  ~TShowRequestListener() override;
  TShowRequestListener(const TShowRequestListener&) = delete;
  TShowRequestListener& operator=(const TShowRequestListener&) = delete;

  bool Listening() const { return Socket >= 0; }
  const std::string& Problem() const { return FProblem; }

  // A second start of this user asked for the window, through the dispatch
  // helper on the UI thread.
  std::function<void()> OnShowRequested;

private:
  void AcceptCalls();

  int Folder = -1;
  int Socket = -1;
  std::string FProblem;
  QSocketNotifier* Notifier = nullptr;
};

// A second start: asks the instance running for Dir to show its window.
// True when an instance of this user took the call; false with Why when
// there is no channel, no listener (an instance without a window, or one
// that has ended) or the listener is another user's. Never waits longer
// than TimeoutMs.
bool RequestShow(const std::string& Dir, std::string& Why, int TimeoutMs = 2000);

}  // namespace quillan
