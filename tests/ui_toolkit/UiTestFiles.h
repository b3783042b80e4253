// Language files and layout documents written by the toolkit's tests.
#pragma once

#include <fstream>
#include <string>

#include "base/charset/Utf.h"

namespace nvk::uitest {

// A language file as the program ships it: UTF-16LE, optionally with a BOM, CR LF line ends.
inline void WriteLanguageFile(const std::string& path, const std::string& utf8Body, bool bom = true) {
  std::string text;
  for (char c : utf8Body) {
    if (c == '\n') text += '\r';
    text += c;
  }
  std::string bytes = bom ? std::string("\xFF\xFE", 2) : std::string();
  bytes += nvk::utf::Utf8ToUtf16Le(text);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace nvk::uitest
