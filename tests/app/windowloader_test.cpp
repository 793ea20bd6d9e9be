// The search for the window module: where it is looked for, which module is
// taken, and every module that is not, refused in words without harm to the
// program (a file that is no module, one from another build, one that needs
// what the program lacks, one another user could have written).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include "app/buildtoken.h"
#include "app/windowloader.h"
#include "app/windowmodule.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/tempdir.h"

using namespace quillan;

#ifndef QUILLAN_TEST_MODULE_SAME_BUILD
#error "the test modules must be named"
#endif

namespace {

namespace fs = std::filesystem;

// Copies the module at From into Folder under the name the program looks for.
std::string PlaceModule(const std::string& From, const std::string& Folder) {
  const std::string Path = Folder + WindowModuleFileName;
  fs::copy_file(From, Path, fs::copy_options::overwrite_existing);
  return Path;
}

TEST(WindowModuleFoldersTest, BesideTheProgramFirstThenInstalledThenTheBuild) {
  const std::vector<std::string> Folders = WindowModuleFolders("/opt/somewhere");
  ASSERT_GE(Folders.size(), 3u);
  EXPECT_EQ(Folders.front(), "/opt/somewhere/");
  EXPECT_EQ(Folders[1], std::string(QUILLAN_INSTALLED_MODULE_DIR) + "/");
  EXPECT_EQ(Folders.back(), std::string(QUILLAN_BUILD_MODULE_DIR) + "/");
  for (const std::string& Folder : Folders) {
    EXPECT_EQ(Folder.back(), '/') << Folder;
    EXPECT_EQ(std::count(Folders.begin(), Folders.end(), Folder), 1) << Folder;
  }
  // A program started from the build folder looks there first, and once.
  const std::vector<std::string> FromBuild = WindowModuleFolders(QUILLAN_BUILD_MODULE_DIR "/");
  EXPECT_EQ(FromBuild.front(), std::string(QUILLAN_BUILD_MODULE_DIR) + "/");
  EXPECT_EQ(std::count(FromBuild.begin(), FromBuild.end(), FromBuild.front()), 1);
  // Without the program's own folder the others remain.
  EXPECT_EQ(WindowModuleFolders("").front(), Folders[1]);
}

TEST(WindowModuleFoldersTest, AnInstalledProgramLooksInItsOwnInstallationNext) {
  for (const std::string Prefix : {"/opt/q/", "/usr/", "/home/me/.local/"}) {
    const std::vector<std::string> Folders = WindowModuleFolders(Prefix + QUILLAN_PROGRAM_DIR "/");
    ASSERT_GE(Folders.size(), 2u);
    EXPECT_EQ(Folders[0], Prefix + QUILLAN_PROGRAM_DIR "/");
    EXPECT_EQ(Folders[1], Prefix + QUILLAN_MODULE_DIR "/");
  }
  // A folder that only ends like one is no installation.
  EXPECT_EQ(WindowModuleFolders("/opt/notlib/quillan/")[1], std::string(QUILLAN_INSTALLED_MODULE_DIR) + "/");
}

// One module in a folder of its own that the loader must refuse, and the
// words that must say why.
struct TRefusalCase {
  const char* Name;
  std::function<void(const std::string& Folder)> Place;
  const char* Words;
};

const TRefusalCase RefusalCases[] = {
    {"NotThere", [](const std::string&) {}, "No such file or directory"},
    {"NoModuleAtAll",
     [](const std::string& Folder) { WriteWholeFile(Folder + WindowModuleFileName, std::string(4096, 'x')); },
     "invalid ELF header"},
    {"AnotherBuild", [](const std::string& Folder) { PlaceModule(QUILLAN_TEST_MODULE_OTHER_BUILD, Folder); },
     "from another build of the program"},
    {"NeedsWhatTheProgramLacks",
     [](const std::string& Folder) { PlaceModule(QUILLAN_TEST_MODULE_NEEDS_MISSING, Folder); },
     "QuillanFunctionNoProgramHas"},
    {"WritableByAnyone",
     [](const std::string& Folder) {
       ::chmod(PlaceModule(QUILLAN_TEST_MODULE_SAME_BUILD, Folder).c_str(), 0646);
     },
     "may be written by any user"},
    {"InAFolderWritableByAnyone",
     [](const std::string& Folder) {
       PlaceModule(QUILLAN_TEST_MODULE_SAME_BUILD, Folder);
       ::chmod(Folder.c_str(), 0777);
     },
     "may be written by any user"},
    {"NotAFile", [](const std::string& Folder) { fs::create_directory(Folder + WindowModuleFileName); },
     "not a regular file"},
};

class WindowModuleRefusalTest : public ::testing::TestWithParam<TRefusalCase> {};

TEST_P(WindowModuleRefusalTest, IsRefusedInWordsNamingThePath) {
  TTempDir Temp;
  GetParam().Place(Temp.Path());
  std::string Why;
  EXPECT_EQ(LoadWindowModule({Temp.Path()}, Why), nullptr);
  EXPECT_NE(Why.find(Temp.File(WindowModuleFileName)), std::string::npos) << Why;
  EXPECT_NE(Why.find(GetParam().Words), std::string::npos) << Why;
  ::chmod(Temp.Path().c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(Modules, WindowModuleRefusalTest, ::testing::ValuesIn(RefusalCases), CaseName());

TEST(WindowModuleLoadTest, TheFirstModuleOfThisBuildIsTakenAfterTheRefusedOnes) {
  TTempDir Other, Missing, Same, Later;
  PlaceModule(QUILLAN_TEST_MODULE_OTHER_BUILD, Other.Path());
  PlaceModule(QUILLAN_TEST_MODULE_SAME_BUILD, Same.Path());
  PlaceModule(QUILLAN_TEST_MODULE_SAME_BUILD, Later.Path());
  std::string Why;
  const TWindowModule* Module = LoadWindowModule({Other.Path(), Missing.Path(), Same.Path(), Later.Path()}, Why);
  ASSERT_NE(Module, nullptr) << Why;
  // The test module's table: an application maker that makes none.
  int Argc = 0;
  ASSERT_NE(Module->MakeApplication, nullptr);
  EXPECT_EQ(Module->MakeApplication(Argc, nullptr), nullptr);
  EXPECT_EQ(Module->MakeWindow, nullptr);
  // The module taken is the one in Same: it is mapped from there, not from Later.
  const std::string Maps = ReadWholeFile("/proc/self/maps");
  EXPECT_NE(Maps.find(Same.File(WindowModuleFileName)), std::string::npos);
  EXPECT_EQ(Maps.find(Later.File(WindowModuleFileName)), std::string::npos);
}

TEST(WindowModuleLoadTest, NoFolderSaysSo) {
  std::string Why;
  EXPECT_EQ(LoadWindowModule({}, Why), nullptr);
  EXPECT_FALSE(Why.empty());
}

}  // namespace
