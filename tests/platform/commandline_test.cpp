// The command line: what each argument list asks for, and the folder a
// --folder value names.
#include "platform/commandline.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <cctype>

#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <QDir>
#include <unistd.h>

using namespace quillan;

namespace {

// One argument list and everything the parse must give back; Folder is checked even when the line
// is refused, e.g. FolderTwice keeps "/b".
struct LineCase {
  const char* Name;
  std::vector<std::string> Arguments;
  TCommandLine::TAction Action;
  const char* Folder;
  const char* Error;
};

// Makes gtest print only the case's name when a case fails.
void PrintTo(const LineCase& Case, std::ostream* Out) { *Out << Case.Name; }

// The rules these cases pin down: help wins over version given later, over --make-cert and over an
// earlier error; of help and version the first wins; otherwise the first error counts; the word
// after --folder is taken as the folder even when it looks like an option.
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
  // The expected text comes from realpath of the temporary folder itself, so the check holds even
  // when that folder lies under a symlink; a resolved folder ends in '/'.
  char* Real = ::realpath(Dir.Path().c_str(), nullptr);
  ASSERT_NE(Real, nullptr);
  const std::string Expected = std::string(Real) + "/dev/a/";
  std::free(Real);
  // Plain, trailing slash, doubled slash with "..", and a path through the symlink must all give
  // the same text.
  for (const std::string& Spelling : {Dir.File("dev/a"), Dir.File("dev/a/"), Dir.File("dev//a/../a"), Dir.File("link/a")}) {
    std::string Resolved, Why;
    ASSERT_TRUE(ResolveFolder(Spelling, Resolved, Why)) << Spelling << ": " << Why;
    EXPECT_EQ(Resolved, Expected) << Spelling;
  }
  std::string Resolved, Why;
  EXPECT_FALSE(ResolveFolder(Dir.File("none"), Resolved, Why));
  EXPECT_EQ(Why, Dir.File("none") + ": No such file or directory");
  // /dev/null exists but is no folder, so it is refused with its own reason.
  EXPECT_FALSE(ResolveFolder("/dev/null", Resolved, Why));
  EXPECT_EQ(Why, "/dev/null: not a folder");
}

// The README's headings, without their leading '#'s.
std::set<std::string> ReadmeHeadings() {
  std::ifstream In(std::string(QUILLAN_SOURCE_DIR) + "/README.md");
  std::set<std::string> Headings;
  bool InCode = false;
  for (std::string Line; std::getline(In, Line);) {
    // The fence flips InCode before the skip test, so '#' lines inside code blocks, such as shell
    // comments, are never taken as headings.
    if (Line.rfind("```", 0) == 0) InCode = !InCode;
    if (InCode || Line.empty() || Line[0] != '#') continue;
    // Strips the leading '#'s and blanks: "## Running as a service" gives "Running as a service".
    const size_t Text = Line.find_first_not_of("# ");
    if (Text != std::string::npos) Headings.insert(Line.substr(Text));
  }
  return Headings;
}

// Runs of blanks and line breaks as one blank, so a name broken over two
// lines reads whole.
std::string OneLine(const std::string& Text) {
  std::string Result;
  for (char C : Text) {
    const bool Blank = C == ' ' || C == '\n' || C == '\t';
    // Only the first blank of a run is kept, as ' ': "a \n\tb" gives "a b".
    if (Blank && !Result.empty() && Result.back() == ' ') continue;
    Result += Blank ? ' ' : C;
  }
  return Result;
}

// Every name between Open and Close in the sentences of Text that mention
// the README.
std::vector<std::string> ReadmeSectionsNamed(const std::string& Text, const std::string& Open, const std::string& Close) {
  std::vector<std::string> Names;
  for (size_t At = Text.find("README"); At != std::string::npos; At = Text.find("README", At + 1)) {
    size_t End = Text.find(". ", At);
    if (End == std::string::npos) End = Text.size();
    // Only names that open before the sentence's ". " are taken, searching from the word README
    // on. Find returns npos past the end, and npos is never below End, so the loop stops. Example:
    // "see the README section \"Running\". " gives Running.
    for (size_t Name = Text.find(Open, At); Name < End; Name = Text.find(Open, Name + 1)) {
      const size_t Stop = Text.find(Close, Name + Open.size());
      if (Stop == std::string::npos) break;
      Names.push_back(Text.substr(Name + Open.size(), Stop - Name - Open.size()));
      // Resumes after the closing mark, so with Open equal to Close ('"') a closing quote is never
      // read as the next opening one.
      Name = Stop;
    }
  }
  return Names;
}

std::string WholeFile(const std::string& Path) {
  std::ifstream In(Path);
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// The documentation pages a text names ("docs/settings.md", or a page name
// such as "serial-devices.md" in a list of docs/), roff's "\\-" read as "-".
std::vector<std::string> PagesNamed(std::string Text) {
  // Erases only the backslash; the search goes on from the same place, now holding the '-'.
  for (size_t At = Text.find("\\-"); At != std::string::npos; At = Text.find("\\-", At)) Text.erase(At, 1);
  std::vector<std::string> Pages;
  for (size_t At = Text.find(".md"); At != std::string::npos; At = Text.find(".md", At + 3)) {
    size_t Start = At;
    // Walks back from ".md" over letters, digits, '-', '/' and '_': "see docs/settings.md." gives
    // "docs/settings.md". A ".md" with none of these before it is skipped.
    while (Start > 0 && (std::isalnum(static_cast<unsigned char>(Text[Start - 1])) || Text[Start - 1] == '-' ||
                         Text[Start - 1] == '/' || Text[Start - 1] == '_'))
      --Start;
    if (Start < At) Pages.push_back(Text.substr(Start, At + 3 - Start));
  }
  return Pages;
}

// The pages and README sections --help, the man page and the help text send
// the reader to are there, under those very names.
TEST(Usage, TheDocumentationItNamesExists) {
  const std::string Source = QUILLAN_SOURCE_DIR;
  const std::set<std::string> Headings = ReadmeHeadings();
  ASSERT_GT(Headings.size(), 5u);
  const std::string Man = WholeFile(Source + "/packaging/quillan.1");
  const struct {
    const char* Source;
    std::string Text;
    std::vector<std::string> Sections;
  } Sources[] = {
      {"--help", UsageText("quillan"), ReadmeSectionsNamed(OneLine(UsageText("quillan")), "\"", "\"")},
      {"quillan.1", Man, ReadmeSectionsNamed(OneLine(Man), "\\(lq", "\\(rq")},
      {"quillan.txt", WholeFile(Source + "/packaging/quillan.txt"), {}},
  };
  for (const auto& Named : Sources) {
    const std::vector<std::string> Pages = PagesNamed(Named.Text);
    EXPECT_GE(Pages.size(), 1u) << Named.Source << " names no documentation page";
    for (const std::string& Page : Pages) {
      // A bare page name is looked for under docs/, except README.md, which is at the top:
      // "serial-devices.md" gives docs/serial-devices.md.
      const std::string Path = Page.find('/') != std::string::npos || Page == "README.md" ? Page : "docs/" + Page;
      EXPECT_EQ(access((Source + "/" + Path).c_str(), R_OK), 0) << Named.Source << " names " << Page
                                                                << ", which is not " << Source << "/" << Path;
    }
    for (const std::string& Name : Named.Sections)
      EXPECT_EQ(Headings.count(Name), 1u) << Named.Source << " names the README section \"" << Name << "\"";
  }
  // The settings page is where every key is explained in full.
  EXPECT_NE(UsageText("quillan").find("docs/settings.md"), std::string::npos);
  EXPECT_NE(Man.find("docs/settings.md"), std::string::npos);
}

TEST(Usage, NamesTheFilesAfterTheProgram) {
  // The usage text is built from the name it is given, so with "bridge" the usage line and every
  // file name must follow it.
  const std::string Text = UsageText("bridge");
  for (const char* Part : {"Usage: bridge [--folder DIR]", "bridge.ini", "bridge.ban", "bridge.vip", "bridge.txt",
                           "--version", "docs/settings.md"})
    EXPECT_NE(Text.find(Part), std::string::npos) << Part;
}

}  // namespace
