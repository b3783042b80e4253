/*
 * Turns the filter's XML text into extension-to-category entries. The file loader reads up to a
 * size limit and hands the text to the text loader, which checks size and estimated nesting before
 * the recursive parser sees it. Then, for each category in kLoadOrder, the extensions are joined
 * into one string with ';' after each, lower-cased, split again and entered. The load order
 * matters: whoever takes the first entry of an extension gets the category loaded earliest.
 */
#include "model/filter/FileFilterXml.h"

#include <tinyxml.h>

#include <fstream>
#include <iterator>
#include <string_view>

namespace nvk::model {

namespace {

// The categories in the order in which the filter enters them.
constexpr uint32_t kLoadOrder[] = {3, 4, 5, 7, 6, 8};

// ASCII comparison without regard to case (element names are ASCII).
bool EqualsNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// A text that ends too soon simply compares unequal; pos must not exceed the size, or compare
// throws.
bool StartsWith(const std::string& text, size_t pos, std::string_view what) {
  return text.compare(pos, what.size(), what) == 0;
}

// Concatenated extension text of one category: every piece followed by ';'.
bool CollectCategoryText(const TiXmlElement* root, uint32_t category, std::string& text) {
  // Starting at 0 makes a first category without the attribute count as category 3.
  int iconIndex = 0;
  for (const TiXmlElement* cat = root->FirstChildElement("FileCategory"); cat != nullptr;
       cat = cat->NextSiblingElement()) {
    // A category without the attribute (or with a value that is no number) keeps the value of
    // the one before it.
    cat->Attribute("iconIndex", &iconIndex);
    if (CategoryOfIconIndex(iconIndex) != category) continue;
    for (const TiXmlElement* type = cat->FirstChildElement("FileType"); type != nullptr;
         type = type->NextSiblingElement()) {
      for (const TiXmlElement* ext = type->FirstChildElement("Extention"); ext != nullptr;
           ext = ext->NextSiblingElement()) {
        if (!EqualsNoCase(ext->Value(), "Extention")) continue;
        const char* value = ext->GetText();
        if (value == nullptr || value[0] == '\0') continue;
        // The first character is dropped whatever it is, so the text must begin with the dot:
        // ".jpg" becomes "jpg".
        text += value + 1;  // without the leading dot
        text += ';';
      }
    }
    // Only the first element of this category is read; later ones with the same category are
    // ignored.
    return true;
  }
  return false;
}

}  // namespace

uint32_t CategoryOfIconIndex(int iconIndex) {
  switch (iconIndex) {
    case 0: return 3;
    case 3: return 4;
    case 4: return 5;
    case 2: return 6;
    case 1: return 7;
    case 5: return 8;
    default: return 9;
  }
}

int EstimateXmlDepth(const std::string& text, int limit) {
  int depth = 0;
  int deepest = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    // Comments and CDATA are tested before the general "<!" case, since they may hold a '>' that
    // is not their end.
    if (StartsWith(text, i, "<!--")) {
      size_t end = text.find("-->", i + 4);
      if (end == std::string::npos) break;
      i = end + 3;
      continue;
    }
    if (StartsWith(text, i, "<![CDATA[")) {
      size_t end = text.find("]]>", i + 9);
      if (end == std::string::npos) break;
      i = end + 3;
      continue;
    }
    if (StartsWith(text, i, "<?") || StartsWith(text, i, "<!")) {
      size_t end = text.find('>', i + 2);
      if (end == std::string::npos) break;
      i = end + 1;
      continue;
    }
    const bool closing = i + 1 < n && text[i + 1] == '/';
    // Find the end of the tag, stepping over quoted attribute values.
    size_t j = i + 1;
    char quote = 0;
    while (j < n) {
      char c = text[j];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
      ++j;
    }
    const bool selfClosing = j < n && j > i + 1 && text[j - 1] == '/';
    if (closing) {
      // Stray closing tags stop at 0, so they cannot offset later openings and hide real depth.
      if (depth > 0) --depth;
    } else if (!selfClosing) {
      ++depth;
      if (depth > deepest) deepest = depth;
      // With limit 64 this returns 65 at the 65th open level, which is enough for the caller to
      // refuse the text.
      if (deepest > limit) return deepest;
    }
    i = j + 1;
  }
  return deepest;
}

size_t LoadFilterCategoriesFromText(const std::string& xmlText, ExtensionCategoryMap& out) {
  if (xmlText.size() > kMaxFilterXmlBytes) return 0;
  if (EstimateXmlDepth(xmlText, kMaxFilterXmlDepth) > kMaxFilterXmlDepth) return 0;
  TiXmlDocument doc;
  doc.Parse(xmlText.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (doc.Error()) return 0;
  const TiXmlElement* root = doc.RootElement();
  if (root == nullptr || !EqualsNoCase(root->Value(), "xml")) return 0;

  size_t added = 0;
  for (uint32_t category : kLoadOrder) {
    std::string text;
    // A category absent from the file adds nothing, while one present without extensions still
    // adds the empty key.
    if (!CollectCategoryText(root, category, text)) continue;
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Every piece between the separators is entered, the empty one after the last ';' too.
    size_t start = 0;
    while (true) {
      // "jpg;png;" enters "jpg", "png" and "", so added grows by 3.
      size_t semi = text.find(';', start);
      out.emplace(text.substr(start, semi == std::string::npos ? std::string::npos : semi - start),
                  category);
      ++added;
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  return added;
}

size_t LoadFilterCategoriesFromFile(const std::string& path, ExtensionCategoryMap& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::string text;
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof(buffer));
    // The last, short read ends the loop, but its bytes still count and are appended first.
    text.append(buffer, static_cast<size_t>(in.gcount()));
    // Checked after each chunk, so text never grows past the limit by more than one buffer.
    if (text.size() > kMaxFilterXmlBytes) return 0;
  }
  return LoadFilterCategoriesFromText(text, out);
}

}  // namespace nvk::model
