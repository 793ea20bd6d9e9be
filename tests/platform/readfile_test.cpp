// Reading whole files: only regular files are read, and what kept a file from
// being read is told apart from a file that is not there.
#include "platform/inifile.h"
#include "platform/readfile.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <ostream>

#include <QDir>
#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quillan;

namespace {

struct ReadCase {
  const char* Name;
  // Makes the entry at Path; false when the test cannot make it.
  bool (*Make)(const std::string& Path);
  TFileBytes::TState State;
  int Error;
};

bool MakeFile(const std::string& Path) {
  WriteWholeFile(Path, std::string("a\r\nb\0c", 6));
  return true;
}
bool MakeNothing(const std::string&) { return true; }
bool MakeFifo(const std::string& Path) { return ::mkfifo(Path.c_str(), 0600) == 0; }
bool MakeFolder(const std::string& Path) { return QDir().mkpath(QString::fromStdString(Path)); }
bool MakeLoop(const std::string& Path) { return ::symlink(Path.c_str(), Path.c_str()) == 0; }
bool MakeDangling(const std::string& Path) { return ::symlink((Path + ".gone").c_str(), Path.c_str()) == 0; }
bool MakeDevice(const std::string& Path) { return ::symlink("/dev/zero", Path.c_str()) == 0; }
bool MakeSocket(const std::string& Path) {
  const int Fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  Path.copy(Address.sun_path, sizeof Address.sun_path - 1);
  const bool Ok = ::bind(Fd, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0;
  ::close(Fd);
  return Ok;
}

void PrintTo(const ReadCase& Case, std::ostream* Out) { *Out << Case.Name; }

const ReadCase kReadCases[] = {
    {"RegularFile", MakeFile, TFileBytes::Read, 0},
    {"Missing", MakeNothing, TFileBytes::Missing, ENOENT},
    {"DanglingLink", MakeDangling, TFileBytes::Missing, ENOENT},
    // Opening these could wait without end (no writer) or act on a device.
    {"Fifo", MakeFifo, TFileBytes::Missing, ENODEV},
    {"Device", MakeDevice, TFileBytes::Missing, ENODEV},
    {"Socket", MakeSocket, TFileBytes::Missing, ENODEV},
    {"Folder", MakeFolder, TFileBytes::Unreadable, EISDIR},
    {"LinkLoop", MakeLoop, TFileBytes::Unreadable, ELOOP},
};

class ReadFileTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadFileTest, StateErrorAndBytes) {
  TTempDir Dir;
  const std::string Path = Dir.File("entry");
  ASSERT_TRUE(GetParam().Make(Path));
  const TFileBytes File = ReadRegularFile(Path);
  EXPECT_EQ(File.State, GetParam().State);
  EXPECT_EQ(File.Error, GetParam().Error);
  const std::string Expected = GetParam().State == TFileBytes::Read ? std::string("a\r\nb\0c", 6) : "";
  EXPECT_EQ(File.Bytes, Expected);
  bool Complete = true;
  EXPECT_EQ(ReadFileBytes(Path, Complete), Expected);
  EXPECT_EQ(Complete, GetParam().State == TFileBytes::Read);
}

INSTANTIATE_TEST_SUITE_P(Entries, ReadFileTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A settings file that is a FIFO reads as empty at once and is replaced by a
// regular file on save.
TEST(ReadFile, SettingsFifoReadsAsEmptyAndIsReplacedOnSave) {
  TTempDir Dir;
  const std::string Path = Dir.File("quillan.ini");
  ASSERT_EQ(::mkfifo(Path.c_str(), 0600), 0);
  TIniFile Ini(Path);
  EXPECT_EQ(Ini.ReadString("General", "Port", "23"), "23");
  Ini.WriteString("General", "Port", "2323");
  Ini.UpdateFile();
  struct stat Info {};
  ASSERT_EQ(::stat(Path.c_str(), &Info), 0);
  EXPECT_TRUE(S_ISREG(Info.st_mode));
  EXPECT_EQ(TIniFile(Path).ReadString("General", "Port", ""), "2323");
}

}  // namespace
