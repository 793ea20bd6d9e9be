#include "platform/inifile.h"

#include "platform/application.h"

TIniFile::TIniFile(std::string FileName) : FFileName(std::move(FileName)) {}

bool TIniFile::ValueExists(const std::string&, const std::string&) const { return false; }

std::string TIniFile::ReadString(const std::string&, const std::string&,
                                 const std::string& Default) const {
  return Default;
}

int TIniFile::ReadInteger(const std::string&, const std::string&, int Default) const {
  return Default;
}

bool TIniFile::ReadBool(const std::string&, const std::string&, bool Default) const {
  return Default;
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSection(const std::string&) const {
  return {};
}

void TIniFile::WriteString(const std::string&, const std::string&, const std::string&) {}
void TIniFile::WriteInteger(const std::string&, const std::string&, int) {}
void TIniFile::WriteBool(const std::string&, const std::string&, bool) {}
void TIniFile::UpdateFile() {}

bool ProfileToInt(const std::string&, int&) { return false; }
