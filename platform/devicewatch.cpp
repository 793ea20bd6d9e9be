#include "platform/devicewatch.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <filesystem>
#include <set>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/application.h"
#include "platform/devicename.h"

namespace quillan {

namespace {

// Entries made, removed, renamed or changed in a folder, and the folder
// itself going (its watch then ends; the next arming finds what replaced it).
constexpr uint32_t FolderChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool IsFolder(const std::string& Path) {
  struct stat Entry;
  return ::stat(Path.c_str(), &Entry) == 0 && S_ISDIR(Entry.st_mode);
}

// The existing folders along Name, from the root down to the deepest one
// that exists (a missing folder cannot hold the next).
void AddFoldersAlong(const std::string& Name, std::set<std::string>& Folders) {
  const std::filesystem::path Parent = std::filesystem::path(Name).lexically_normal().parent_path();
  std::filesystem::path Folder;
  for (const auto& Component : Parent) {
    Folder /= Component;
    if (!IsFolder(Folder.string())) return;
    Folders.insert(Folder.string());
  }
}

// The folders whose changes can change what Path leads to.
std::set<std::string> FoldersFor(const std::string& Path) {
  std::set<std::string> Folders;
  for (const std::string& Name : LinkChain(Path)) AddFoldersAlong(Name, Folders);
  return Folders;
}

}  // namespace

TDeviceWatch::TDeviceWatch(QObject* Parent) : QObject(Parent), LookSoon(new QTimer(this)) {
  LookSoon->setSingleShot(true);
  connect(LookSoon, &QTimer::timeout, this, [this] { Dispatch([this] { Look(); }); });
}

TDeviceWatch::~TDeviceWatch() { Release(); }

void TDeviceWatch::Watch(const std::string& Path) {
  Release();
  FPath = Path;
  FWatching = true;
  Inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (Inotify >= 0) {
    Notifier = new QSocketNotifier(Inotify, QSocketNotifier::Read, this);
    connect(Notifier, &QSocketNotifier::activated, this, [this] { Dispatch([this] { OnChanges(); }); });
    Arm();
  }
  // The first look comes from the event loop, so that a device already
  // there is never announced from inside this call.
  LookSoon->start(0);
}

void TDeviceWatch::Stop() { Release(); }

std::vector<std::string> TDeviceWatch::WatchedFolders() const {
  std::set<std::string> Sorted;
  for (const auto& Entry : Folders) Sorted.insert(Entry.second);
  return {Sorted.begin(), Sorted.end()};
}

void TDeviceWatch::OnChanges() {
  // What changed does not matter, only what the name leads to now; the
  // events are read to the end and dropped (an overflow of the queue the same).
  alignas(inotify_event) char Events[4096];
  while (Inotify >= 0) {
    const ssize_t N = ::read(Inotify, Events, sizeof Events);
    if (N > 0) continue;
    if (N < 0 && errno == EINTR) continue;
    break;
  }
  Look();
}

void TDeviceWatch::Look() {
  if (!FWatching) return;
  const bool Armed = Arm();
  if (DeviceReady(FPath)) {
    Release();
    if (OnAppeared) OnAppeared();
    return;
  }
  if (!Armed && !LookSoon->isActive()) LookSoon->start(PollMs);
}

bool TDeviceWatch::Arm() {
  if (Inotify < 0) return false;
  bool All = true;
  std::map<int, std::string> Now;
  for (const std::string& Folder : FoldersFor(FPath)) {
    // The same folder under two names (through a link) gives the same descriptor.
    const int Descriptor = ::inotify_add_watch(Inotify, Folder.c_str(), FolderChanges);
    if (Descriptor >= 0)
      Now.emplace(Descriptor, Folder);
    else if (errno != ENOENT && errno != ENOTDIR)  // gone since it was looked at: the parent saw that
      All = false;
  }
  for (const auto& [Descriptor, Folder] : Folders)
    if (!Now.count(Descriptor)) ::inotify_rm_watch(Inotify, Descriptor);
  Folders.swap(Now);
  return All;
}

void TDeviceWatch::Release() {
  FWatching = false;
  LookSoon->stop();
  if (Notifier) {
    // May run inside the notifier's own activation: it goes later.
    Notifier->setEnabled(false);
    Notifier->deleteLater();
    Notifier = nullptr;
  }
  if (Inotify >= 0) ::close(Inotify);
  Inotify = -1;
  Folders.clear();
}

}  // namespace quillan
