#pragma once
// Watching for a serial device to appear.
//
// Given the device's name as the settings give it (often a link such as
// /dev/serial/by-id/usb-FTDI_...-if00-port0, in a folder that exists only
// while such an adapter is plugged in), OnAppeared fires once the name leads,
// after its links, to an existing node this process may open. A program
// that finds its device missing or lost starts a watch and opens the port
// when it fires, rather than at its next periodic attempt.
//
// What is watched: every existing folder along the name, and along each link
// target on the way. The deepest existing folder of a name sees the next one
// appear (a missing /dev/serial/by-id being made, then the link in it); a
// link's folder sees it re-pointed; a target's folder sees the node itself
// come, go or get its permissions (udev sets the group of a new node just
// after the kernel makes it). After every change the set is worked out
// again, since a folder that has just appeared needs a watch of its own, and
// the name is looked at after the watches are in place, so nothing that
// happens in between is missed.
//
// inotify rather than libudev: inotify needs no library, and sees every change
// of a folder whatever made it: a link re-pointed by hand or by udev, a
// pseudo-terminal or a link in any folder. udev announces only the kernel's
// devices and says nothing of the links and folders the settings name; what
// it would say of a USB adapter shows in /dev anyway, as the node and its
// by-id link appear there. Where the system has no inotify instance or watch
// to spare, the watch looks once a second instead.
//
// Events, on the UI thread through the dispatch helper:
//   OnAppeared  the name leads to a node that may be opened. At most once per
//               Watch call, and never from inside Watch: a node that is there
//               already is announced from the event loop right after. The
//               watch has ended when it fires (Watching() is false); the
//               handler may call Watch or Stop, and must not destroy the
//               object (deleteLater it instead).

#include <QObject>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace quillan {

class TDeviceWatch : public QObject {
  Q_OBJECT
public:
  explicit TDeviceWatch(QObject* Parent = nullptr);
  ~TDeviceWatch() override;

  // Starts watching for Path, ending any watch before. Looks only; the
  // device is never opened (on a serial line an open and close pulses DTR).
  void Watch(const std::string& Path);
  // Ends the watch; OnAppeared does not fire for it any more. Does nothing
  // when not watching.
  void Stop();
  // From Watch until OnAppeared fires or Stop.
  bool Watching() const { return FWatching; }
  const std::string& Path() const { return FPath; }
  // The folders watched now, sorted; empty when not watching or when inotify
  // cannot be used.
  std::vector<std::string> WatchedFolders() const;

  std::function<void()> OnAppeared;

  // The interval of looking when inotify cannot be used.
  static constexpr int PollMs = 1000;

private:
  void OnChanges();
  // After a change: the watches again, then the name.
  void Look();
  // Watches the folders the name needs now and drops the others; false when
  // inotify could not watch them all.
  bool Arm();
  void Release();

  std::string FPath;
  bool FWatching = false;
  int Inotify = -1;
  QSocketNotifier* Notifier = nullptr;
  // Single shot: the first look after Watch, and looking again while inotify
  // falls short.
  QTimer* LookSoon;
  // Watch descriptor -> folder.
  std::map<int, std::string> Folders;
};

}  // namespace quillan
