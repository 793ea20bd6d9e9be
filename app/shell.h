#pragma once
// Opening files and links with the desktop's own programs, never through a
// shell: the path or link is handed over as one URL, so no character in it is
// interpreted as a command.

#include <string>

namespace quillan {

// Opens the file at Path (a local path as bytes) with the desktop's default
// program for its type. Returns false when no program could be started; a
// missing file is left to that program to report.
bool OpenDocument(const std::string& Path);

// Opens Link (a URL such as http://...) with the desktop's default program.
// Returns false for an empty or malformed link or when nothing could be started.
bool OpenLink(const std::string& Link);

}  // namespace quillan
