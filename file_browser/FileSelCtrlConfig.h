// Where the browser's resource files lie, which language is in force, and the reading rules of
// its layout file ("FileSelCtrl.xml"): integers, texts in fixed fields, and the browser texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class TiXmlElement;

namespace FileSelCtrl {

class CFileSelCtrlConfig {
 public:
  // Reads "Languange.ini" below resourceDir (section "Language", key "Id"; 0 when missing).
  explicit CFileSelCtrlConfig(std::string resourceDir);
  // The program's object: the resource folder beside the program.
  static CFileSelCtrlConfig* GetInstance();
  virtual ~CFileSelCtrlConfig() = default;

  std::string GetLanguageFolder() const { return resourceDir + subfolder; }
  std::string GetLayoutFilePath() const { return GetLanguageFolder() + "FileSelCtrl.xml"; }
  std::string GetTypeFilePath() const { return resourceDir + "FileType.xml"; }
  int32_t GetLanguage() const { return languageId; }
  // False, and nothing written, when id is the current one.
  bool SetLanguage(int32_t id);

 private:
  void SelectSubfolder();
  std::string resourceDir;  // with a trailing '/'
  std::string subfolder;    // "Eng/" ... or "" when no language applies
  int32_t languageId = 0;
};

// An integer attribute: kept when the section is missing, 0 when the attribute is missing,
// otherwise as atoi reads it with overflow clamped to the 32-bit range.
void ReadLayoutInt(const TiXmlElement* section, const char* attribute, int32_t* value);
// A text or name attribute into a field of fieldSize bytes (terminator included): taken only
// when present and shorter than the field, byte for byte (UTF-8 stays UTF-8).
void ReadLayoutText(const TiXmlElement* section, const char* attribute, char* field, size_t fieldSize);

// The browser texts, read from PreviewWnd/TextResource.
struct PreviewTexts {
  static constexpr size_t kCount = 20;
  struct Entry {
    const char* key;
    size_t field;
    const char* fallback;
  };
  static const std::array<Entry, kCount>& Entries();
  PreviewTexts();
  // Reads the layout document's root element; null keeps every text.
  void Load(const TiXmlElement* root);
  std::string Get(const char* key) const;
  std::array<std::array<char, 160>, kCount> texts{};
};

// A text that a reader takes from the layout file itself: the element text of
// PreviewWnd/<element> (field 260), or the fallback when missing or too long.
std::string ReadPreviewWndText(const std::string& layoutPath, const char* element, const std::string& fallback);

}  // namespace FileSelCtrl
