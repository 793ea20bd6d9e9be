#pragma once
// The program's command line. Without arguments the program runs from its
// own folder; --folder names another folder for its files; --help and
// --version only print; --make-cert writes a self-signed TLS certificate and
// its key into the folder and ends.

#include <string>
#include <vector>

namespace quillan {

struct TCommandLine {
  enum TAction { Run, Help, Version, Refuse, MakeCertificate };
  TAction Action = Run;
  // From --folder: the folder as given, empty without the option.
  std::string Folder;
  // For Refuse: what is wrong, in one line.
  std::string Error;
};

// Reads the arguments after the program's name. Accepted: nothing;
// "--folder DIR" or "--folder=DIR" once; "--make-cert"; "--help" or "-h";
// "--version" or "-V". --help and --version win over everything else given
// with them, the first of them counting; anything else is refused.
TCommandLine ParseCommandLine(const std::vector<std::string>& Arguments);

// The folder Folder names, as an absolute path with every symbolic link
// resolved and a trailing '/', so that each folder has one spelling (and one
// instance lock). False with the reason when it is not an existing folder.
bool ResolveFolder(const std::string& Folder, std::string& Resolved, std::string& Why);

// The text of --help for a program named Name (its files are Name.ini, ...).
std::string UsageText(const std::string& Name);

}  // namespace quillan
