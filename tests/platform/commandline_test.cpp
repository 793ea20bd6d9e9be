// The command line: what each argument list asks for, and the folder a
// --folder value names.
#include "platform/commandline.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <ostream>

#include <QDir>
#include <unistd.h>

namespace {

struct LineCase {
  const char* Name;
  std::vector<std::string> Arguments;
  TCommandLine::TAction Action;
  const char* Folder;
  const char* Error;
};

void PrintTo(const LineCase& Case, std::ostream* Out) { *Out << Case.Name; }

const LineCase kLineCases[] = {
    {"Nothing", {}, TCommandLine::Run, "", ""},
    {"FolderSeparate", {"--folder", "/srv/a b"}, TCommandLine::Run, "/srv/a b", ""},
    {"FolderJoined", {"--folder=/srv/x"}, TCommandLine::Run, "/srv/x", ""},
    {"FolderLooksLikeAnOption", {"--folder", "--help"}, TCommandLine::Run, "--help", ""},
    {"Help", {"--help"}, TCommandLine::Help, "", ""},
    {"ShortHelp", {"-h"}, TCommandLine::Help, "", ""},
    {"Version", {"--version"}, TCommandLine::Version, "", ""},
    {"ShortVersion", {"-V"}, TCommandLine::Version, "", ""},
    {"FirstOfHelpAndVersion", {"--version", "--help"}, TCommandLine::Version, "", ""},
    {"HelpOverAnError", {"--nope", "-h"}, TCommandLine::Help, "", ""},
    {"HelpWithFolder", {"--folder", "/a", "--help"}, TCommandLine::Help, "/a", ""},
    {"Unknown", {"--nope"}, TCommandLine::Refuse, "", "unknown option --nope"},
    {"SingleDash", {"-x"}, TCommandLine::Refuse, "", "unknown option -x"},
    {"Stray", {"file.ini"}, TCommandLine::Refuse, "", "unexpected argument file.ini"},
    {"LoneDash", {"-"}, TCommandLine::Refuse, "", "unexpected argument -"},
    {"FolderMissingValue", {"--folder"}, TCommandLine::Refuse, "", "option --folder needs a folder"},
    {"FolderEmpty", {"--folder="}, TCommandLine::Refuse, "", "option --folder needs a folder"},
    {"FolderTwice", {"--folder", "/a", "--folder", "/b"}, TCommandLine::Refuse, "/b", "option --folder given twice"},
    {"FirstErrorCounts", {"a", "--nope"}, TCommandLine::Refuse, "", "unexpected argument a"},
    {"MakeCert", {"--make-cert"}, TCommandLine::MakeCertificate, "", ""},
    {"MakeCertInFolder", {"--make-cert", "--folder", "/a"}, TCommandLine::MakeCertificate, "/a", ""},
    {"MakeCertAfterFolder", {"--folder=/a", "--make-cert"}, TCommandLine::MakeCertificate, "/a", ""},
    {"HelpOverMakeCert", {"--make-cert", "--help"}, TCommandLine::Help, "", ""},
    {"MakeCertWithStray", {"--make-cert", "x"}, TCommandLine::Refuse, "", "unexpected argument x"},
    {"MakeCertAfterAnError", {"--nope", "--make-cert"}, TCommandLine::Refuse, "", "unknown option --nope"},
};

class CommandLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLineTest, ActionFolderAndError) {
  const TCommandLine Line = ParseCommandLine(GetParam().Arguments);
  EXPECT_EQ(Line.Action, GetParam().Action);
  EXPECT_EQ(Line.Folder, GetParam().Folder);
  EXPECT_EQ(Line.Error, GetParam().Error);
}

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Every spelling of one folder resolves to the same text, so it takes the
// same instance lock.
TEST(ResolveFolder, OneSpellingPerFolder) {
  TTempDir Dir;
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(Dir.File("dev/a"))));
  ASSERT_EQ(::symlink(Dir.File("dev").c_str(), Dir.File("link").c_str()), 0);
  char* Real = ::realpath(Dir.Path().c_str(), nullptr);
  ASSERT_NE(Real, nullptr);
  const std::string Expected = std::string(Real) + "/dev/a/";
  std::free(Real);
  for (const std::string& Spelling : {Dir.File("dev/a"), Dir.File("dev/a/"), Dir.File("dev//a/../a"), Dir.File("link/a")}) {
    std::string Resolved, Why;
    ASSERT_TRUE(ResolveFolder(Spelling, Resolved, Why)) << Spelling << ": " << Why;
    EXPECT_EQ(Resolved, Expected) << Spelling;
  }
  std::string Resolved, Why;
  EXPECT_FALSE(ResolveFolder(Dir.File("none"), Resolved, Why));
  EXPECT_EQ(Why, Dir.File("none") + ": No such file or directory");
  EXPECT_FALSE(ResolveFolder("/dev/null", Resolved, Why));
  EXPECT_EQ(Why, "/dev/null: not a folder");
}

TEST(Usage, NamesTheFilesAfterTheProgram) {
  const std::string Text = UsageText("bridge");
  for (const char* Part : {"Usage: bridge [--folder DIR]", "bridge.ini", "bridge.ban", "bridge.vip", "bridge.txt",
                           "--version", "README"})
    EXPECT_NE(Text.find(Part), std::string::npos) << Part;
}

}  // namespace
