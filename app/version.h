#pragma once
// The program's version: the window's title shows it and the Debian package
// carries it (packaging/CMakeLists.txt reads it from this line).
#define QUILLAN_VERSION "1.4e"
