// The process-wide resource manager of the windows: localised texts from the language file,
// fonts in the current language's face, the program's pictures and the layout sections of
// "Resource.xml".
//
// Texts and layout need no window: GetString and SetLanguage are safe from any thread (the
// language is an immutable snapshot that SetLanguage swaps), so the engine's workers may ask for
// texts while the user switches language. Fonts and pictures belong to the UI thread; they are
// defined with the window layer (ui_toolkit/qt/) and kept until the application is about to
// quit, so a font or picture once handed out stays valid for the rest of the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/GdiTypes.h"

struct GdiFont;
using HFONT = GdiFont*;
class Dc;
using HDC = Dc*;
class IPicture;
class TiXmlElement;

// The two faces the program uses, and the current one (set by SetLanguage; the application's
// start-up and its font setting overwrite it).
inline constexpr const char* kFaceArial = "Arial";
inline constexpr const char* kFaceMeiryoUi = "Meiryo UI";
extern std::atomic<const char*> UiFontFace;

// Picture resource types: a bitmap, or the named type "JPEG".
inline constexpr int RT_BITMAP = 2;
inline constexpr const char* kPictureTypeJpeg = "JPEG";

class CUiResManager {
 public:
  static CUiResManager& Instance();

  // -1 for a null name; else the number of UTF-16 units of the new language-file path (the
  // program folder followed by the name). Index 4 (Japanese) selects "Meiryo UI", any other
  // "Arial".
  int SetLanguage(int languageIndex, const char* fileName);
  // The key's text in section "string" of the current language file, as UTF-8, with every
  // backslash-n pair turned into a line feed; empty for a null key, a missing key or file.
  // At most 1022 UTF-16 units are read (never half a surrogate pair); the UTF-8 result is never
  // cut.
  std::string GetString(const char* key) const;
  // The language-file path of the current language (empty before SetLanguage).
  std::u16string GetLanguagePath() const;
  int GetLanguageIndex() const;

  // UI thread. A cached font of the current face; earlier fonts stay valid after a switch.
  HFONT GetFont(int height, int weight, int underline);
  // UI thread. The cached picture of a type and id, or null; two calls share one picture.
  IPicture* LoadPicture(int id, int type);
  IPicture* LoadPicture(int id, const char* namedType);
  // 1 when drawn, -2 for a null context or picture, -3 when the picture could not be drawn.
  // A non-zero transparent colour leaves out the pixels of exactly that colour (after scaling).
  static int DrawPicture(HDC dc, IPicture* picture, int left, int top, int right, int bottom,
                         COLORREF transparent);
  int ClearPictureCache();
  // Later pictures come from that folder (null: the program folder); clears the picture cache.
  int SetResourceModule(const char* folder);

  // Releases every font and picture; the application calls it when it is about to quit.
  void ReleaseUiObjects();

 private:
  CUiResManager() = default;

  struct LanguageState {
    int index = 0;
    std::string path;
    std::u16string widePath;
  };
  std::shared_ptr<const LanguageState> Snapshot() const;
  IPicture* LoadPictureByKey(int id, const std::string& typeText);

  mutable std::mutex m_languageLock;  // guards the pointer only; the snapshot is immutable
  std::shared_ptr<const LanguageState> m_language = std::make_shared<LanguageState>();

  // UI thread only.
  std::map<std::string, IPicture*> m_pictures;
  std::string m_resourceFolder;
  std::map<std::pair<std::string, uint64_t>, HFONT> m_fonts;
  std::vector<IPicture*> m_retiredPictures;  // cleared from the cache, still held by callers
};

// The key of a font: underline in bit 63, the height in bits 32 to 62, the weight in bits 0 to
// 31.
uint64_t MakeFontKey(int height, int weight, int underline);

// The section of "Resource.xml" (program folder) of that exact name, or null. The root must be
// "Resource" in any case; a missing, damaged or foreign file gives null and is tried again at the
// next call; once loaded, the document is kept for the run.
TiXmlElement* GetLayoutSection(const char* name);
// Test seam: forgets the loaded document.
void ResetLayoutDocument();

// UTF-8 (the program's ANSI code page) to UTF-16. With a null destination: the units needed,
// terminator included. Otherwise *length is the destination's size in units; at most
// *length - 1 units and a terminator are written, never half a surrogate pair; the units written
// (without the terminator) are returned and stored in *length. Invalid input is replaced.
int AnsiToWide(const char* source, char16_t* destination, int* length);
// UTF-16 to UTF-8 in the same way, in bytes, never cutting a sequence.
int WideToAnsiBuffer(const char16_t* source, char* destination, int* length);
// "A" to "Z" become "a" to "z"; every other byte stays. Returns 0.
int MakeLowerAscii(char* text);
int MakeLowerAscii(std::string& text);
// A trace hook that does nothing; safe from any thread. Returns 0.
int UiTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
