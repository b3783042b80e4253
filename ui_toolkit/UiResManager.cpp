/*
 * Looks up localised texts in the current language file and holds the small text helpers that go
 * with it. SetLanguage builds a complete new language state and swaps it in under a lock; each
 * reader takes a shared pointer to one state and works on that without the lock. A looked-up text
 * passes from UTF-16 to UTF-8 and then has its written line breaks expanded.
 */
#include "ui_toolkit/UiResManager.h"

#include "base/charset/Utf.h"
#include "platform/Ini.h"
#include "platform/ProgramDir.h"

std::atomic<const char*> UiFontFace{nullptr};

namespace {

// The language files' value buffer: 1023 units, terminator included.
constexpr uint32_t kValueUnits = 1023;

// Of two backslashes followed by "n", the first is kept and the second forms the line feed. A
// backslash at the very end is kept.
std::string ExpandLineBreaks(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

CUiResManager& CUiResManager::Instance() {
  // Never destroyed: fonts and pictures are released when the application is about to quit, and
  // threads may still ask for texts while the process exits.
  static CUiResManager* manager = new CUiResManager;
  return *manager;
}

// The copied pointer keeps its state alive for the caller even when SetLanguage replaces it
// meanwhile.
std::shared_ptr<const CUiResManager::LanguageState> CUiResManager::Snapshot() const {
  std::lock_guard<std::mutex> guard(m_languageLock);
  return m_language;
}

int CUiResManager::SetLanguage(int languageIndex, const char* fileName) {
  if (fileName == nullptr) return -1;
  UiFontFace.store(languageIndex == 4 ? kFaceMeiryoUi : kFaceArial);
  auto state = std::make_shared<LanguageState>();
  state->index = languageIndex;
  // The name is appended directly, so the folder has to end with its separator.
  state->path = GetModuleDir() + fileName;
  state->widePath = nvk::utf::Utf8ToUtf16(state->path);
  // Read before the move below, which leaves state null.
  const int units = static_cast<int>(state->widePath.size());
  {
    std::lock_guard<std::mutex> guard(m_languageLock);
    m_language = std::move(state);
  }
  return units;
}

std::string CUiResManager::GetString(const char* key) const {
  if (key == nullptr) return std::string();
  const std::shared_ptr<const LanguageState> language = Snapshot();
  if (language->path.empty()) return std::string();
  const std::u16string wideKey = nvk::utf::Utf8ToUtf16(key);
  char16_t value[kValueUnits];
  const uint32_t n =
      GetPrivateProfileStringW(u"string", wideKey.c_str(), u"", value, kValueUnits, language->path.c_str());
  return ExpandLineBreaks(nvk::utf::Utf16ToUtf8(std::u16string_view(value, n)));
}

std::u16string CUiResManager::GetLanguagePath() const { return Snapshot()->widePath; }

int CUiResManager::GetLanguageIndex() const { return Snapshot()->index; }

// Masking off the height's top bit keeps a negative height out of the underline bit: -12 is
// 0xFFFFFFF4 and is stored as 0x7FFFFFF4. The weight goes through uint32_t so that a negative one
// cannot spread into the height.
uint64_t MakeFontKey(int height, int weight, int underline) {
  return (static_cast<uint64_t>(underline & 1) << 63) |
         ((static_cast<uint64_t>(static_cast<uint32_t>(height)) & 0x7FFFFFFFu) << 32) |
         static_cast<uint32_t>(weight);
}

// For "hello" a call with a null destination gives 6, and a second call with that size writes all
// five units and returns 5. With a size of 4 it writes "hel" and a terminator and returns 3.
int AnsiToWide(const char* source, char16_t* destination, int* length) {
  if (source == nullptr || length == nullptr) return 0;
  const std::u16string wide = nvk::utf::Utf8ToUtf16(source);
  if (destination == nullptr) {
    *length = static_cast<int>(wide.size()) + 1;
    return *length;
  }
  if (*length <= 0) {
    *length = 0;
    return 0;
  }
  size_t n = std::min(wide.size(), static_cast<size_t>(*length - 1));
  // Half a surrogate pair is never left at the end.
  if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  std::copy(wide.begin(), wide.begin() + static_cast<ptrdiff_t>(n), destination);
  destination[n] = 0;
  *length = static_cast<int>(n);
  return *length;
}

int WideToAnsiBuffer(const char16_t* source, char* destination, int* length) {
  if (source == nullptr || length == nullptr) return 0;
  const std::string narrow = nvk::utf::Utf16ToUtf8(source);
  if (destination == nullptr) {
    *length = static_cast<int>(narrow.size()) + 1;
    return *length;
  }
  if (*length <= 0) {
    *length = 0;
    return 0;
  }
  // One byte is reserved for the terminator. With a size of 3, "aé" needs three bytes but has room
  // for two, so only "a" is written.
  const size_t n = nvk::utf::Utf8CutLength(narrow, static_cast<size_t>(*length - 1));
  std::copy(narrow.begin(), narrow.begin() + static_cast<ptrdiff_t>(n), destination);
  destination[n] = 0;
  *length = static_cast<int>(n);
  return *length;
}

// Bytes of multi-byte UTF-8 sequences lie outside "A" to "Z", so such text survives unchanged.
int MakeLowerAscii(char* text) {
  if (text == nullptr) return 0;
  for (char* p = text; *p; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  }
  return 0;
}

int MakeLowerAscii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return 0;
}

// Arguments are still evaluated at each call, although nothing reads them.
int UiTrace(const char*, ...) { return 0; }
