#include "app/windowloader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/buildtoken.h"
#include "app/windowmodule.h"

namespace quillan {

namespace {

// Why a file or folder with Info may not be trusted with the program's code;
// empty when it may. What names it in the answer.
std::string Untrusted(const std::string& What, const struct stat& Info) {
  if (Info.st_uid != 0 && Info.st_uid != ::geteuid())
    return What + " belongs to user " + std::to_string(Info.st_uid) + ", neither root nor this program's user";
  if (Info.st_mode & S_IWOTH) return What + " may be written by any user";
  return {};
}

// Why the module at Path, in Folder, may not be opened; empty when it may.
std::string RefusalBeforeLoading(const std::string& Folder, const std::string& Path) {
  struct stat Info{};
  if (::stat(Path.c_str(), &Info) != 0) return Path + ": " + std::strerror(errno);
  if (!S_ISREG(Info.st_mode)) return Path + ": not a regular file";
  if (std::string Why = Untrusted(Path, Info); !Why.empty()) return Why;
  struct stat FolderInfo{};
  if (::stat(Folder.c_str(), &FolderInfo) != 0) return Path + ": its folder: " + std::strerror(errno);
  return Untrusted(Path + ": its folder", FolderInfo);
}

}  // namespace

std::vector<std::string> WindowModuleFolders(const std::string& ExecutableDir) {
  // An installed program (<prefix>/lib/quillan/quillan) finds the module of
  // its own installation, whatever the prefix.
  const std::string ProgramDir = "/" QUILLAN_PROGRAM_DIR "/";
  std::string OwnInstallation;
  if (ExecutableDir.size() > ProgramDir.size() &&
      ExecutableDir.compare(ExecutableDir.size() - ProgramDir.size(), ProgramDir.size(), ProgramDir) == 0)
    OwnInstallation = ExecutableDir.substr(0, ExecutableDir.size() - ProgramDir.size() + 1) + QUILLAN_MODULE_DIR;
  std::vector<std::string> Folders;
  for (std::string Folder : {ExecutableDir, OwnInstallation, std::string(QUILLAN_INSTALLED_MODULE_DIR),
                             std::string(QUILLAN_PACKAGED_MODULE_DIR), std::string(QUILLAN_BUILD_MODULE_DIR)}) {
    if (Folder.empty()) continue;
    if (Folder.back() != '/') Folder += '/';
    if (std::find(Folders.begin(), Folders.end(), Folder) == Folders.end()) Folders.push_back(Folder);
  }
  return Folders;
}

const TWindowModule* LoadWindowModule(const std::vector<std::string>& Folders, std::string& Why) {
  std::vector<std::string> Tried;
  for (const std::string& Folder : Folders) {
    const std::string Path = Folder + WindowModuleFileName;
    if (std::string Refusal = RefusalBeforeLoading(Folder, Path); !Refusal.empty()) {
      Tried.push_back(Refusal);
      continue;
    }
    // Every symbol bound now: a module that needs what this executable
    // lacks fails here, in the loader's words, not at its first call.
    void* Handle = ::dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Handle) {
      const char* Error = ::dlerror();
      Tried.push_back(Error ? std::string(Error) : Path + ": cannot be loaded");
      continue;
    }
    const auto* Build = static_cast<const char*>(::dlsym(Handle, WindowModuleBuildSymbol));
    if (!Build || std::strcmp(Build, QUILLAN_BUILD_TOKEN) != 0) {
      // Left loaded: its static objects may already be known to Qt.
      Tried.push_back(Path + ": from another build of the program");
      continue;
    }
    using TEntry = const TWindowModule* (*)();
    const auto Entry = reinterpret_cast<TEntry>(::dlsym(Handle, WindowModuleEntrySymbol));
    const TWindowModule* Module = Entry ? Entry() : nullptr;
    if (!Module) {
      Tried.push_back(Path + ": no " + WindowModuleEntrySymbol + " in it");
      continue;
    }
    return Module;
  }
  Why.clear();
  for (const std::string& Line : Tried) Why += (Why.empty() ? "" : "; ") + Line;
  if (Why.empty()) Why = "no folder to look in";
  return nullptr;
}

}  // namespace quillan
