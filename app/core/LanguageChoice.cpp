/*
 * Keeps the language choice in the settings file and settles it on a first run.
 * ResolveLanguageFile looks at the ReadReg mark, and when it is not set takes over the installer's
 * name through the table of languages. Every way through it ends in CopyStoredName, so the
 * caller's buffer is filled from the settings file and not from the registry directly.
 */
#include "app/core/LanguageChoice.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Ini.h"
#include "platform/ProgramDir.h"
#include "platform/Registry.h"

namespace nvk::app {

namespace {

struct LanguageRow {
  const char* file;
  const char* installerName;
};

// A row's position is the index stored under Language, so the rows may not be reordered: a stored
// 2 stands for French.dat.
constexpr LanguageRow kLanguages[kLanguageCount] = {
    {"English.dat", "English"},   {"Deutsch.dat", "Deutsch"},   {"French.dat", "French"},
    {"Spanish.dat", "Spanish"},   {"Japanese.dat", "Japanese"}, {"Portuguesa(Br).dat", "BrazilianPortuguese"},
};

constexpr const char* kSection = "register";

}  // namespace

void CopyStoredName(char* fileName, const std::string& path) {
  GetPrivateProfileStringA(kSection, "LanguageName", "English.dat", fileName, 260, path.c_str());
}

const char* LanguageFileForIndex(int index) {
  return index >= 0 && index < kLanguageCount ? kLanguages[index].file : nullptr;
}

int LanguageIndexForInstallerName(const std::string& name) {
  for (int i = 0; i < kLanguageCount; ++i) {
    if (name == kLanguages[i].installerName) return i;
  }
  return -1;
}

}  // namespace nvk::app

std::string GetLanguageConfigPath() { return GetModuleDir() + "Config.dat"; }

int SetConfigLanguage(int index, const char* fileName) {
  // fileName is not compared with the table's name for this index, so the caller must pass a
  // matching pair.
  if (index < 0 || index >= nvk::app::kLanguageCount) return -1;
  const std::string path = GetLanguageConfigPath();
  WritePrivateProfileStringA("register", "LanguageName", fileName, path.c_str());
  WritePrivateProfileStringA("register", "Language", std::to_string(index).c_str(), path.c_str());
  return 0;
}

void ResolveLanguageFile(char* fileName) {
  const std::string path = GetLanguageConfigPath();
  if (GetPrivateProfileIntA("register", "ReadReg", 0, path.c_str()) != 0) {
    nvk::app::CopyStoredName(fileName, path);
    return;
  }
  // Written first, so that the registry is consulted at most once, whatever follows.
  WritePrivateProfileStringA("register", "ReadReg", "1", path.c_str());
  if (!nvk::platform::RegistryKeyExists(nvk::platform::kLanguageRegistryKey)) {
    nvk::app::CopyStoredName(fileName, path);
    return;
  }
  const std::string value = nvk::platform::ReadRegistryString(nvk::platform::kLanguageRegistryKey,
                                                              nvk::platform::kLanguageRegistryValue)
                                .value_or("");
  const int index = nvk::app::LanguageIndexForInstallerName(value);
  // An unknown name writes neither key, and the copy below then gives the name already stored, or
  // English.dat.
  if (index >= 0) {
    WritePrivateProfileStringA("register", "Language", std::to_string(index).c_str(), path.c_str());
    WritePrivateProfileStringA("register", "LanguageName", nvk::app::LanguageFileForIndex(index), path.c_str());
  }
  nvk::app::CopyStoredName(fileName, path);
}
