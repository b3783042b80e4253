// What the Word and the Excel readers (WordText.cpp, ExcelText.cpp) share: plain text written
// under a cap, and UTF-16 code units decoded into code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ByteReader.h"
#include "base/charset/Utf.h"

namespace nvk::file_browser::office_text {

// A checked reader over a stream's or a record's bytes.
inline ByteReader ReaderOf(std::string_view s) { return ByteReader(s.data(), s.size()); }

// UTF-8 text with a cap that never cuts a character: once a character does not fit, the text is
// full and takes nothing more.
class TextWriter {
 public:
  explicit TextWriter(size_t cap) : m_cap(cap) {}
  void Add(std::string_view s) {
    if (m_full) return;
    if (s.size() > m_cap - m_text.size()) {
      m_text.append(s.substr(0, nvk::utf::Utf8CutLength(s, m_cap - m_text.size())));
      m_full = true;
      return;
    }
    m_text.append(s);
  }
  void Add(char c) { Add(std::string_view(&c, 1)); }
  // A NUL or an invalid code point from a damaged document shows as U+FFFD.
  void AddCodePoint(char32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    m_scratch.clear();
    nvk::utf::AppendUtf8(cp, m_scratch);
    Add(m_scratch);
  }
  // Turns a trailing tab into a line break (a table row's end after its last cell).
  void EndRowAfterTab() {
    if (!m_text.empty() && m_text.back() == '\t') m_text.back() = '\n';
    else Add('\n');
  }
  bool Full() const { return m_full; }
  std::string& Text() { return m_text; }

 private:
  size_t m_cap;
  std::string m_text;
  std::string m_scratch;
  bool m_full = false;
};

// UTF-16 code units into code points; a lone surrogate shows as U+FFFD.
class Utf16Decoder {
 public:
  template <typename Sink>
  void Unit(uint16_t u, Sink&& sink) {
    if (m_high != 0) {
      const uint16_t high = m_high;
      m_high = 0;
      if (u >= 0xDC00 && u <= 0xDFFF) {
        sink(char32_t(0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00)));
        return;
      }
      sink(char32_t(0xFFFD));
    }
    if (u >= 0xD800 && u <= 0xDBFF) m_high = u;
    else sink(char32_t(u));
  }
  template <typename Sink>
  void Flush(Sink&& sink) {
    if (m_high != 0) sink(char32_t(0xFFFD));
    m_high = 0;
  }

 private:
  uint16_t m_high = 0;
};

}  // namespace nvk::file_browser::office_text
