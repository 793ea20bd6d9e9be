/*
 * Turns the argument list into one action, checks a folder name against the file system, and
 * builds the help text. ParseCommandLine walks the arguments once. An error is recorded only while
 * the action is still Run or MakeCertificate. A later --help or --version replaces the action and
 * clears that error. ResolveFolder and UsageText stand on their own.
 */
#include "platform/commandline.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace quillan {

TCommandLine ParseCommandLine(const std::vector<std::string>& Arguments) {
  TCommandLine Result;
  bool FolderGiven = false;
  // Only the first error is kept: once Action is Refuse, Help or Version, later calls change
  // nothing, so "x --folder" reports "unexpected argument x".
  auto Refuse = [&Result](const std::string& Why) {
    if (Result.Action == TCommandLine::Run || Result.Action == TCommandLine::MakeCertificate) {
      Result.Action = TCommandLine::Refuse;
      Result.Error = Why;
    }
  };
  for (size_t I = 0; I < Arguments.size(); ++I) {
    const std::string& Argument = Arguments[I];
    const bool Help = Argument == "--help" || Argument == "-h";
    if (Help || Argument == "--version" || Argument == "-V") {
      // Only the first of --help and --version counts. It replaces Run, MakeCertificate or Refuse
      // and drops any error, so "-V -h" gives Version and "-x -h" gives Help.
      if (Result.Action != TCommandLine::Help && Result.Action != TCommandLine::Version) {
        Result.Action = Help ? TCommandLine::Help : TCommandLine::Version;
        Result.Error.clear();
      }
    } else if (Argument == "--make-cert") {
      // --make-cert only upgrades Run; after a refusal, --help or --version it is ignored, and
      // repeating it changes nothing.
      if (Result.Action == TCommandLine::Run) Result.Action = TCommandLine::MakeCertificate;
    } else if (Argument == "--folder" || Argument.rfind("--folder=", 0) == 0) {
      std::string Value;
      if (Argument == "--folder") {
        if (I + 1 == Arguments.size()) {
          Refuse("option --folder needs a folder");
          continue;
        }
        // The next argument is taken as the value even when it starts with '-', so "--folder
        // --help" sets Folder to "--help" and shows no help.
        Value = Arguments[++I];
      } else {
        // 9 is the length of "--folder=", so "--folder=/srv/a" gives "/srv/a" and "--folder="
        // gives an empty value.
        Value = Argument.substr(9);
      }
      if (FolderGiven) Refuse("option --folder given twice");
      else if (Value.empty()) Refuse("option --folder needs a folder");
      // A repeated or empty folder is still stored, the last one given winning, but the refusal
      // recorded above decides the action.
      FolderGiven = true;
      Result.Folder = Value;
    } else if (Argument.size() > 1 && Argument[0] == '-') {
      Refuse("unknown option " + Argument);
    } else {
      Refuse("unexpected argument " + Argument);
    }
  }
  return Result;
}

bool ResolveFolder(const std::string& Folder, std::string& Resolved, std::string& Why) {
  // With a null buffer realpath allocates the result, freed once copied; a missing path or a
  // denied search reports errno's text.
  char* Real = ::realpath(Folder.c_str(), nullptr);
  if (!Real) {
    Why = Folder + ": " + std::strerror(errno);
    return false;
  }
  Resolved = Real;
  std::free(Real);
  struct stat Info {};
  // realpath also succeeds for files and devices, so stat must confirm a folder.
  if (::stat(Resolved.c_str(), &Info) != 0 || !S_ISDIR(Info.st_mode)) {
    Why = Folder + ": not a folder";
    return false;
  }
  // Names are appended straight after the folder; "/" already ends in '/' and stays as it is.
  if (Resolved.back() != '/') Resolved += '/';
  return true;
}

std::string UsageText(const std::string& Name) {
  return "Usage: " + Name + " [--folder DIR]\n"
         "       " + Name + " --make-cert [--folder DIR]\n"
         "       " + Name + " --help | --version\n"
         "\n"
         "Shares one serial port with many TCP clients: every client may send to the\n"
         "port, and what the port sends goes to the clients.\n"
         "\n"
         "Options:\n"
         "  --folder DIR  keep the files in DIR instead of the program's own folder\n"
         "                (one folder per device; one running copy per folder)\n"
         "  --make-cert   write a self-signed TLS certificate and its key as " + Name + ".crt\n"
         "                and " + Name + ".key in the folder (never over existing files),\n"
         "                print its SHA-256 fingerprint and exit\n"
         "  -h, --help    show this text and exit\n"
         "  -V, --version show the version and exit\n"
         "\n"
         "Files, in the program's folder, or in DIR; the installed launcher \"quillan\"\n"
         "gives each user ~/.local/share/quillan ($XDG_DATA_HOME/quillan when set):\n"
         "  " + Name + ".ini  settings, read at start and saved at exit; [Ports] maps\n"
         "               COM1, COM2, ... to device paths (COM<n> is /dev/ttyS<n-1>)\n"
         "  " + Name + ".ban  client addresses that are not served, one per line\n"
         "  " + Name + ".vip  addresses served even when banned\n"
         "  " + Name + ".txt  the text the \"Info\" button opens\n"
         "\n"
         "The default TCP port, 23, needs a privilege on Linux; the launcher starts a new\n"
         "user's " + Name + ".ini on port 2323, which needs none.\n"
         "\n"
         "Without a display it runs headless (set Connect=1 and Hidden=1 in " + Name + ".ini).\n"
         "As a service, one bridge per device: systemctl enable --now quillan@NAME\n"
         "(files in /var/lib/quillan/NAME; port 23 allowed there).\n"
         "Documentation in /usr/share/doc/quillan/ (or docs/ in the source tree):\n"
         "docs/settings.md for every key of " + Name + ".ini, docs/service.md for the\n"
         "service, and the README's \"TCP ports below 1024\" for port 23.\n"
         "SIGTERM and SIGINT stop the bridge and save the settings (exit code 0).\n"
         "SIGHUP reads " + Name + ".ban and " + Name + ".vip again and reopens the log file;\n"
         "the session and its clients go on.\n";
}

}  // namespace quillan
