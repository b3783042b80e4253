// The launcher's language: a code from the installer's registry value, and its strings (box
// title, not an administrator, unsupported system, the main program out of memory, the main
// program crashed with no reporter) from a language data file beside the launcher, or from the
// built-in table.
#pragma once

#include <string>

namespace nvk::launcher {

// 1 Chinese, 2 English, 3 German, 4 Japanese.
enum LauncherLanguageCode { kLanguageChinese = 1, kLanguageEnglish = 2, kLanguageGerman = 3, kLanguageJapanese = 4 };

inline constexpr int kStringTitle = 346;
inline constexpr int kStringNotAdministrator = 473;
inline constexpr int kStringUnsupportedOs = 474;
inline constexpr int kStringMainOutOfMemory = 475;
inline constexpr int kStringMainCrashed = 476;

// Reads the installer's value and compares it exactly ("Deutsch" 3, "Japanese" 4, "Chinese" 1,
// anything else, a missing key included, 2).
int ReadLanguageFromRegistry();
// The code, read from the registry on the first call of the run only.
int GetLauncherLanguage();
// Test seam: the next GetLauncherLanguage reads the registry again.
void ResetLauncherLanguage();

// The language data file for a code ("Chinese.lang", "Deutsch.lang", "Japanese.lang"), or an
// empty name for any other code.
std::string LanguageFileName(int code);
// The string module of a code: the path of its language data file in the program folder when
// that is a regular file, else empty (the built-in table). Nothing is loaded as code.
std::string LoadLanguageDll(int code, const std::string& programDir);

// The launcher's string table: the data file of the code in the given folder, then the built-in
// texts for every string the file lacks (or holds malformed).
class LauncherStrings {
 public:
  LauncherStrings(int code, const std::string& programDir);
  std::string Get(int id) const;
  bool FromFile() const { return !m_file.empty(); }

  static std::string BuiltIn(int id);

 private:
  std::string m_file;
};

}  // namespace nvk::launcher
