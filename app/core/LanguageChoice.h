// The language choice kept in "Config.dat" beside the program (section "register"): writing it,
// and settling it on the first run from the installer's registry value. Reading the index is
// GetConfigLanguage's, beside these.
#pragma once

#include <string>

// The settings file: "Config.dat" in the program folder.
std::string GetLanguageConfigPath();

// -1 when index is outside 0..5; else writes "LanguageName" = fileName, then "Language" = index,
// and returns 0.
int SetConfigLanguage(int index, const char* fileName);

// Fills a buffer of 260 characters with the language file to use now. On the first run (no
// "ReadReg" yet) the installer's registry value is taken over once, compared exactly.
void ResolveLanguageFile(char* fileName);

namespace nvk::app {

inline constexpr int kLanguageCount = 6;
// The language file of an index ("English.dat" ...), null outside 0..5.
const char* LanguageFileForIndex(int index);
// The index of an installer's registry value (compared exactly), -1 when unknown.
int LanguageIndexForInstallerName(const std::string& name);
// Copies "LanguageName" of the settings file (default "English.dat") into a 260-byte buffer.
void CopyStoredName(char* fileName, const std::string& path);

}  // namespace nvk::app
