/*
 * Picks the launcher's language from a registry value and supplies its message texts.
 * GetLauncherLanguage keeps the code under a lock for later calls; LauncherStrings turns a code
 * into a data file path once, at construction, and Get looks each text up there before falling
 * back to the built-in English table.
 */
#include "launcher/LauncherLanguage.h"

#include <sys/stat.h>

#include <array>
#include <mutex>
#include <optional>

#include "base/charset/Utf.h"
#include "platform/Ini.h"
#include "platform/Registry.h"

namespace nvk::launcher {

namespace {
std::mutex g_languageLock;
std::optional<int> g_languageCode;
// A text longer than this is not a box text; it is taken for a damaged file.
constexpr size_t kMaxStringBytes = 1024;
}  // namespace

int ReadLanguageFromRegistry() {
  const std::string value = platform::ReadRegistryString(platform::kLanguageRegistryKey,
                                                         platform::kLanguageRegistryValue)
                                .value_or("");
  if (value == "Deutsch") return kLanguageGerman;
  if (value == "Japanese") return kLanguageJapanese;
  if (value == "Chinese") return kLanguageChinese;
  return kLanguageEnglish;
}

int GetLauncherLanguage() {
  std::lock_guard<std::mutex> guard(g_languageLock);
  // The lock is held during the registry read, so callers racing on the first call share one read
  // and one answer.
  if (!g_languageCode) g_languageCode = ReadLanguageFromRegistry();
  return *g_languageCode;
}

void ResetLauncherLanguage() {
  std::lock_guard<std::mutex> guard(g_languageLock);
  g_languageCode.reset();
}

std::string LanguageFileName(int code) {
  switch (code) {
    case kLanguageChinese: return "Chinese.lang";
    case kLanguageGerman: return "Deutsch.lang";
    case kLanguageJapanese: return "Japanese.lang";
    // English lands here too: with no file name, LoadLanguageDll returns an empty path and the
    // built-in texts are used.
    default: return "";
  }
}

std::string LoadLanguageDll(int code, const std::string& programDir) {
  const std::string name = LanguageFileName(code);
  if (name.empty()) return "";
  std::string path = programDir;
  // Both "/opt/app" and "/opt/app/" give "/opt/app/Deutsch.lang" for German; an empty folder
  // leaves the bare name, relative to the current directory.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : "";
}

LauncherStrings::LauncherStrings(int code, const std::string& programDir)
    : m_file(LoadLanguageDll(code, programDir)) {}

std::string LauncherStrings::Get(int id) const {
  if (!m_file.empty()) {
    // Room for one byte over the limit plus the terminator: a text of 1025 bytes or more is seen
    // as too long by the check below, instead of being cut to 1024 and accepted.
    std::array<char, kMaxStringBytes + 2> buffer{};
    const uint32_t n = GetPrivateProfileStringA("Strings", std::to_string(id).c_str(), "", buffer.data(),
                                                static_cast<uint32_t>(buffer.size()), m_file.c_str());
    const std::string_view text(buffer.data(), n);
    if (n > 0 && n <= kMaxStringBytes && nvk::utf::IsValidUtf8(text)) return std::string(text);
  }
  return BuiltIn(id);
}

std::string LauncherStrings::BuiltIn(int id) {
  switch (id) {
    case kStringTitle: return "Norvik Data Recovery";
    case kStringNotAdministrator: return "You must have administrator rights to run Norvik Data Recovery!";
    case kStringUnsupportedOs:
      return "Norvik Data Recovery should be running Under Windows 2000/XP/2003/VISTA/7/2008!";
    case kStringMainOutOfMemory:
      return "Norvik Data Recovery ran out of memory and was closed. Please close other programs "
             "and start it again.";
    case kStringMainCrashed:
      return "Norvik Data Recovery crashed and was closed. The crash could not be reported; its crash dump "
             "is kept here:";
    // An unknown id gives an empty text, not an error.
    default: return "";
  }
}

}  // namespace nvk::launcher
