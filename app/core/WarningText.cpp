/*
 * Reads one text out of an XML layout file and shortens it for display; a step that fails on the
 * way gives an empty string, not an error.
 */
#include "app/core/WarningText.h"

#include <tinyxml.h>

#include "app/core/Format.h"

namespace nvk::app {

std::string CutWarningText(const std::string& text) {
  // Bad bytes are replaced before the cut, so the limit counts characters of the repaired text.
  return Utf8Head(SanitizeUtf8(text), kWarningTextChars);
}

std::string ReadUncompletedWarning(const std::string& layoutPath) {
  TiXmlDocument document;
  if (!document.LoadFile(layoutPath.c_str(), TIXML_ENCODING_UTF8)) return std::string();
  TiXmlElement* root = document.RootElement();
  TiXmlElement* preview = root != nullptr ? root->FirstChildElement("PreviewWnd") : nullptr;
  // This level is taken by position, whatever the element's name.
  TiXmlElement* first = preview != nullptr ? preview->FirstChildElement() : nullptr;
  TiXmlElement* warning = first != nullptr ? first->FirstChildElement("UncompletedWarning") : nullptr;
  const char* text = warning != nullptr ? warning->GetText() : nullptr;
  return text != nullptr ? CutWarningText(text) : std::string();
}

}  // namespace nvk::app
