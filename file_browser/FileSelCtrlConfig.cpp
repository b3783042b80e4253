/*
 * Resolves which resource folder and language subfolder the browser reads from, and takes numbers
 * and texts out of its layout XML without disturbing defaults that the XML does not replace. A
 * config object reads the language id from the ini file and derives the subfolder from it, which
 * the path getters then append. PreviewTexts begins with built-in English and Load overwrites only
 * entries that are present and fit, so a partial layout still gives a full set. ReadPreviewWndText
 * stands apart: it opens and parses the layout file on every call.
 */
#include "file_browser/FileSelCtrlConfig.h"

#include <tinyxml.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "file_browser/BrowserXml.h"
#include "platform/Ini.h"
#include "platform/ProgramDir.h"

namespace FileSelCtrl {
namespace {

const char* const kSubfolders[6] = {"Eng/", "Ger/", "Fra/", "Spa/", "Jpn/", "Por(Br)/"};

// All or nothing: a text that does not fit leaves the field as it was, so nothing is cut in the
// middle of a UTF-8 character. The terminator counts, so a field of 20 takes 19 bytes and refuses
// 20.
void CopyIfFits(const char* text, char* field, size_t fieldSize) {
  if (text == nullptr) return;
  const size_t n = std::strlen(text);
  if (n >= fieldSize) return;
  std::memcpy(field, text, n + 1);
}

}  // namespace

CFileSelCtrlConfig::CFileSelCtrlConfig(std::string dir) : resourceDir(std::move(dir)) {
  if (!resourceDir.empty() && resourceDir.back() != '/') resourceDir.push_back('/');
  languageId = nvk::ini::GetInt("Language", "Id", 0, resourceDir + "Languange.ini");
  SelectSubfolder();
}

CFileSelCtrlConfig* CFileSelCtrlConfig::GetInstance() {
  // The folder is the program's as it stands now, not as it stood at the first call: a program
  // folder given later (tests give each run its own) must not leave the browser reading from
  // one that is gone, with none of its layout, texts or pictures.
  static std::mutex lock;
  static std::string dir;
  static std::optional<CFileSelCtrlConfig> instance;
  const std::string now = GetModuleDir() + "Resource/";
  std::lock_guard<std::mutex> guard(lock);
  if (!instance || now != dir) {
    dir = now;
    // emplace rebuilds the object in the same static storage, so the returned address does not
    // change when the folder does.
    instance.emplace(now);
  }
  return &*instance;
}

void CFileSelCtrlConfig::SelectSubfolder() {
  // The range check keeps the index inside the six-entry table; id 1 gives "Ger/".
  if (languageId >= 0 && languageId < 6) subfolder = kSubfolders[languageId];
}

bool CFileSelCtrlConfig::SetLanguage(int32_t id) {
  // The id is stored in the ini file, where the constructor reads it at the next start. True tells
  // the caller that the language folder has to be read again.
  if (id == languageId) return false;
  languageId = id;
  WritePrivateProfileStringA("Language", "Id", std::to_string(id).c_str(), (resourceDir + "Languange.ini").c_str());
  SelectSubfolder();
  return true;
}

void ReadLayoutInt(const TiXmlElement* section, const char* attribute, int32_t* value) {
  if (section == nullptr) return;
  const char* text = section->Attribute(attribute);
  if (text == nullptr) {
    *value = 0;
    return;
  }
  errno = 0;
  // Reading stops at the first character that is no digit, so "12px" gives 12 and "abc" gives 0.
  // The wider type makes the clamp possible: "3000000000" becomes INT_MAX.
  const long long v = std::strtoll(text, nullptr, 10);
  if (v > INT_MAX) *value = INT_MAX;
  else if (v < INT_MIN) *value = INT_MIN;
  else *value = static_cast<int32_t>(v);
}

void ReadLayoutText(const TiXmlElement* section, const char* attribute, char* field, size_t fieldSize) {
  if (section == nullptr) return;
  CopyIfFits(section->Attribute(attribute), field, fieldSize);
}

const std::array<PreviewTexts::Entry, PreviewTexts::kCount>& PreviewTexts::Entries() {
  // The number is the text's limit in bytes with its terminator. It must not exceed the 160 bytes
  // of an element of texts, and the table needs exactly kCount rows, because the loops below use
  // every key.
  static const std::array<Entry, kCount> entries = {{
      {"TipOfLoading", 60, "Loading,Please wait..."},
      {"Filename", 20, "Filename"},
      {"Size", 20, "Size"},
      {"Dimension", 20, "Dimension"},
      {"Creation", 30, "Creation"},
      {"Type", 20, "Type"},
      {"Unknown", 20, "Unknown"},
      {"NotSupport", 80, "Warning! Not support the image format!"},
      {"CanNotPreview", 80, "Cannot preview this file."},
      {"PreviewEncrypt", 80, "Cannot preview encrypted file."},
      {"FileTooLarge", 120, "The file is too big to preview. (Max size: 100M)"},
      {"NotSupportOffice", 140, "Failed to preview the file. The file is neither a valid Word nor Excel document."},
      {"EmptyDir", 60, "This folder is empty!"},
      {"FilePreview", 40, "- File Preview"},
      {"TextPreview", 20, "Text"},
      {"HexPreview", 20, "Hex"},
      {"ImgPreview", 20, "Image"},
      {"ButRecovery", 20, "Recovery"},
      {"ButClose", 20, "Close"},
      {"LostPartition", 50, "Lost Partition"},
  }};
  return entries;
}

PreviewTexts::PreviewTexts() {
  for (size_t i = 0; i < kCount; ++i) CopyIfFits(Entries()[i].fallback, texts[i].data(), Entries()[i].field);
}

void PreviewTexts::Load(const TiXmlElement* root) {
  if (root == nullptr) return;
  const TiXmlElement* wnd = root->FirstChildElement("PreviewWnd");
  const TiXmlElement* res = wnd != nullptr ? wnd->FirstChildElement("TextResource") : nullptr;
  if (res == nullptr) return;
  // An element without text yields null from GetText and keeps the current entry, just as a
  // missing element does.
  for (size_t i = 0; i < kCount; ++i) {
    const TiXmlElement* e = res->FirstChildElement(Entries()[i].key);
    if (e != nullptr) CopyIfFits(e->GetText(), texts[i].data(), Entries()[i].field);
  }
}

std::string PreviewTexts::Get(const char* key) const {
  for (size_t i = 0; i < kCount; ++i) {
    if (std::strcmp(Entries()[i].key, key) == 0) return texts[i].data();
  }
  return {};
}

std::string ReadPreviewWndText(const std::string& layoutPath, const char* element, const std::string& fallback) {
  TiXmlDocument doc;
  if (!LoadBrowserXml(layoutPath, &doc)) return fallback;
  const TiXmlElement* wnd = doc.RootElement()->FirstChildElement("PreviewWnd");
  const TiXmlElement* e = wnd != nullptr ? wnd->FirstChildElement(element) : nullptr;
  if (e == nullptr) return fallback;
  const char* text = e->GetText();
  // An element that is there but empty gives an empty text, not the fallback. At the other end,
  // 259 bytes are returned and 260 give the fallback.
  if (text == nullptr) return std::string();
  if (std::strlen(text) >= 260) return fallback;
  return text;
}

}  // namespace FileSelCtrl
