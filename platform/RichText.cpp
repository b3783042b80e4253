#include "platform/RichText.h"

#include <cstdlib>
#include <vector>

#include "base/charset/Utf.h"

namespace nvk::platform {
namespace {

// Windows-1252 bytes 0x80 to 0x9F; the rest of the page is Latin-1.
constexpr char16_t kCp1252High[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                      0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

char32_t FromCp1252(unsigned b) { return (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : b; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSkippedDestination(const std::string& word) {
  static const char* const kSkipped[] = {"fonttbl", "colortbl", "stylesheet", "info", "pict", "object",
                                         "header", "footer", "listtable", "listoverridetable", "generator",
                                         "themedata", "latentstyles", "datastore", "xmlnstbl", "rsidtbl"};
  for (const char* s : kSkipped) {
    if (word == s) return true;
  }
  return false;
}

}  // namespace

std::string RtfToPlainText(std::string_view rtf) {
  if (rtf.substr(0, 5) != "{\\rtf") return utf::SanitizeUtf8(rtf);
  std::u32string out;
  struct Group {
    bool skip;
    int ucSkip;
  };
  std::vector<Group> stack{{false, 1}};
  int pendingSkip = 0;  // characters to drop after \uN
  const size_t n = rtf.size();
  size_t i = 0;
  // Groups nest at most this deep; deeper input is damaged and its text is dropped.
  constexpr size_t kMaxDepth = 256;
  while (i < n) {
    const char c = rtf[i];
    Group& g = stack.back();
    if (c == '{') {
      if (stack.size() >= kMaxDepth) return utf::Utf16ToUtf8(std::u16string());
      stack.push_back(g);
      ++i;
      continue;
    }
    if (c == '}') {
      if (stack.size() > 1) stack.pop_back();
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c != '\\') {
      if (pendingSkip > 0) {
        --pendingSkip;
      } else if (!g.skip) {
        // Bytes outside control words are text of the document's 8-bit code page.
        out += FromCp1252(static_cast<unsigned char>(c));
      }
      ++i;
      continue;
    }
    // A control word or symbol.
    ++i;
    if (i >= n) break;
    const char s = rtf[i];
    if (s == '\\' || s == '{' || s == '}') {
      if (pendingSkip > 0) --pendingSkip;
      else if (!g.skip) out += static_cast<char32_t>(s);
      ++i;
      continue;
    }
    if (s == '*') {
      g.skip = true;
      ++i;
      continue;
    }
    if (s == '\'') {
      if (i + 2 < n && HexValue(rtf[i + 1]) >= 0 && HexValue(rtf[i + 2]) >= 0) {
        const unsigned b = static_cast<unsigned>(HexValue(rtf[i + 1]) * 16 + HexValue(rtf[i + 2]));
        if (pendingSkip > 0) --pendingSkip;
        else if (!g.skip) out += FromCp1252(b);
        i += 3;
      } else {
        // A cut escape: its hex digits are not text.
        ++i;
        for (int k = 0; k < 2 && i < n && HexValue(rtf[i]) >= 0; ++k) ++i;
      }
      continue;
    }
    if (s == '~') {
      if (!g.skip) out += U'\u00A0';
      ++i;
      continue;
    }
    if (!((s >= 'a' && s <= 'z') || (s >= 'A' && s <= 'Z'))) {
      ++i;  // other control symbols carry no text
      continue;
    }
    std::string word;
    while (i < n && ((rtf[i] >= 'a' && rtf[i] <= 'z') || (rtf[i] >= 'A' && rtf[i] <= 'Z')) && word.size() < 32) word += rtf[i++];
    bool hasParam = false;
    long param = 0;
    bool negative = false;
    if (i < n && rtf[i] == '-') {
      negative = true;
      ++i;
    }
    int digits = 0;
    while (i < n && rtf[i] >= '0' && rtf[i] <= '9') {
      if (digits < 10) param = param * 10 + (rtf[i] - '0');
      ++digits;
      ++i;
      hasParam = true;
    }
    if (negative) param = -param;
    if (i < n && rtf[i] == ' ') ++i;  // the delimiter belongs to the word
    if (IsSkippedDestination(word)) {
      g.skip = true;
    } else if (word == "par" || word == "line") {
      if (!g.skip) out += U'\n';
    } else if (word == "tab") {
      if (!g.skip) out += U'\t';
    } else if (word == "uc" && hasParam) {
      g.ucSkip = static_cast<int>(param < 0 ? 0 : (param > 8 ? 8 : param));
    } else if (word == "u" && hasParam) {
      long v = param < 0 ? param + 65536 : param;
      if (!g.skip) {
        char32_t ch = static_cast<char32_t>(v & 0xFFFF);
        // Surrogate halves given one by one are joined when they pair up.
        if (ch >= 0xDC00 && ch <= 0xDFFF && !out.empty() && out.back() >= 0xD800 && out.back() <= 0xDBFF) {
          out.back() = 0x10000 + ((out.back() - 0xD800) << 10) + (ch - 0xDC00);
        } else {
          out += ch;
        }
      }
      pendingSkip = g.ucSkip;
    }
  }
  std::string utf8;
  for (char32_t ch : out) utf::AppendUtf8(ch, utf8);
  return utf8;
}

}  // namespace nvk::platform
