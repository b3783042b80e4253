#include "platform/RichText.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

namespace {

void AppendUtf8(std::string& out, uint32_t cp) { nvk::utf::AppendUtf8(char32_t(cp), out); }

bool IsSkippedDestination(std::string_view word) {
  static constexpr std::string_view kSkipped[] = {
      "fonttbl", "colortbl", "stylesheet", "info", "pict", "object", "listtable",
      "listoverridetable", "revtbl", "rsidtbl", "filetbl", "pgdsctbl", "themedata",
      "colorschememapping", "datastore", "latentstyles", "generator", "xmlnstbl"};
  return std::find(std::begin(kSkipped), std::end(kSkipped), word) != std::end(kSkipped);
}

class RtfTextWriter {
 public:
  explicit RtfTextWriter(std::string_view in) : m_in(in) {}
  ~RtfTextWriter() {
    if (m_iconv != reinterpret_cast<iconv_t>(-1)) iconv_close(m_iconv);
  }

  std::string Run() {
    m_groups.push_back({});
    size_t i = 0;
    const size_t n = m_in.size();
    while (i < n && m_out.size() < kMaxRtfText) {
      char c = m_in[i];
      if (c == '{') {
        FlushBytes();
        m_fallbackLeft = 0;
        m_groups.push_back(m_groups.back());
        m_groups.back().destinationPending = true;
        ++i;
      } else if (c == '}') {
        FlushBytes();
        m_fallbackLeft = 0;
        if (m_groups.size() > 1) m_groups.pop_back();
        ++i;
      } else if (c == '\\') {
        i = ControlAt(i);
      } else if (c == '\r' || c == '\n') {
        ++i;
      } else {
        m_groups.back().destinationPending = false;
        if (!Skipping()) {
          if (m_fallbackLeft > 0) {
            --m_fallbackLeft;
          } else {
            m_bytes.push_back(c);
          }
        }
        ++i;
      }
    }
    FlushBytes();
    if (m_out.size() > kMaxRtfText) m_out.resize(kMaxRtfText);
    return std::move(m_out);
  }

 private:
  struct Group {
    bool skip = false;
    bool destinationPending = false;  // no control word or text seen yet in this group
    bool starred = false;
    int uc = 1;
  };

  bool Skipping() const { return m_groups.back().skip; }

  size_t ControlAt(size_t i) {
    const size_t n = m_in.size();
    if (i + 1 >= n) return n;
    char c = m_in[i + 1];
    Group& g = m_groups.back();
    if (!IsLetter(c)) {
      // A control symbol.
      size_t next = i + 2;
      if (c == '*') {
        g.starred = true;
        if (g.destinationPending) g.skip = true;
        return next;
      }
      g.destinationPending = false;
      if (c == '\'') {
        if (i + 3 < n && IsHex(m_in[i + 2]) && IsHex(m_in[i + 3])) {
          if (!Skipping()) {
            if (m_fallbackLeft > 0) --m_fallbackLeft;
            else m_bytes.push_back(char(HexValue(m_in[i + 2]) * 16 + HexValue(m_in[i + 3])));
          }
          return i + 4;
        }
        return std::min(n, i + 2);
      }
      if (Skipping()) return next;
      if (m_fallbackLeft > 0) {
        --m_fallbackLeft;
        return next;
      }
      switch (c) {
        case '\\': case '{': case '}': m_bytes.push_back(c); break;
        case '~': FlushBytes(); AppendUtf8(m_out, 0xA0); break;
        case '_': FlushBytes(); m_out += '-'; break;
        case '\r': case '\n': FlushBytes(); m_out += '\n'; break;
        default: break;  // \- optional hyphen, \| and others: nothing to show
      }
      return next;
    }
    size_t j = i + 1;
    while (j < n && j - (i + 1) < 32 && IsLetter(m_in[j])) ++j;
    std::string_view word = m_in.substr(i + 1, j - (i + 1));
    while (j < n && IsLetter(m_in[j])) ++j;  // an overlong word is dropped whole
    bool hasParam = false;
    bool negative = false;
    int64_t param = 0;
    if (j < n && m_in[j] == '-' && j + 1 < n && IsDigit(m_in[j + 1])) {
      negative = true;
      ++j;
    }
    while (j < n && IsDigit(m_in[j])) {
      hasParam = true;
      if (param < 100000000000LL) param = param * 10 + (m_in[j] - '0');
      ++j;
    }
    if (negative) param = -param;
    if (j < n && m_in[j] == ' ') ++j;

    if (word == "bin") {
      // Binary data: skipped whatever the group, never shown.
      FlushBytes();
      uint64_t len = hasParam && param > 0 ? uint64_t(param) : 0;
      g.destinationPending = false;
      return size_t(std::min<uint64_t>(n, j + len));
    }
    if (g.destinationPending) {
      g.destinationPending = false;
      if (g.starred || IsSkippedDestination(word)) {
        g.skip = true;
        return j;
      }
    }
    if (word == "ansicpg" && hasParam) {
      FlushBytes();
      SetCodePage(param);
      return j;
    }
    if (word == "uc") {
      g.uc = int(std::clamp<int64_t>(hasParam ? param : 1, 0, 16));
      return j;
    }
    if (Skipping()) return j;
    if (word == "u" && hasParam) {
      FlushBytes();
      int64_t v = param;
      if (v < 0) v += 65536;
      if (v < 0 || v > 0xFFFF) v = 0xFFFD;
      AppendUnit(uint32_t(v));
      m_fallbackLeft = g.uc;
      return j;
    }
    if (m_fallbackLeft > 0) {
      --m_fallbackLeft;
      return j;
    }
    if (word == "par" || word == "line" || word == "sect" || word == "row") {
      FlushBytes();
      m_out += '\n';
    } else if (word == "tab" || word == "cell") {
      FlushBytes();
      m_out += '\t';
    } else if (word == "emdash") {
      FlushBytes();
      AppendUtf8(m_out, 0x2014);
    } else if (word == "endash") {
      FlushBytes();
      AppendUtf8(m_out, 0x2013);
    } else if (word == "lquote" || word == "rquote") {
      FlushBytes();
      AppendUtf8(m_out, word == "lquote" ? 0x2018 : 0x2019);
    } else if (word == "ldblquote" || word == "rdblquote") {
      FlushBytes();
      AppendUtf8(m_out, word == "ldblquote" ? 0x201C : 0x201D);
    } else if (word == "bullet") {
      FlushBytes();
      AppendUtf8(m_out, 0x2022);
    }
    return j;
  }

  // \u gives UTF-16 units: a high surrogate waits for its low one.
  void AppendUnit(uint32_t unit) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (m_highSurrogate) AppendUtf8(m_out, 0xFFFD);
      m_highSurrogate = unit;
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (m_highSurrogate) {
        AppendUtf8(m_out, 0x10000 + ((m_highSurrogate - 0xD800) << 10) + (unit - 0xDC00));
        m_highSurrogate = 0;
        return;
      }
      unit = 0xFFFD;
    }
    if (m_highSurrogate) {
      AppendUtf8(m_out, 0xFFFD);
      m_highSurrogate = 0;
    }
    AppendUtf8(m_out, unit);
  }

  void SetCodePage(int64_t cp) {
    if (cp <= 0 || cp > 65535) return;
    std::string name = cp == 65001 ? "UTF-8" : "CP" + std::to_string(cp);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return;  // unknown code page: keep the old one
    if (m_iconv != reinterpret_cast<iconv_t>(-1)) iconv_close(m_iconv);
    m_iconv = cd;
  }

  // Code-page bytes collected since the last other output, converted together so that
  // double-byte characters written as two \'hh stay whole.
  void FlushBytes() {
    if (m_highSurrogate && !m_bytes.empty()) {
      AppendUtf8(m_out, 0xFFFD);
      m_highSurrogate = 0;
    }
    if (m_bytes.empty()) return;
    if (m_iconv == reinterpret_cast<iconv_t>(-1)) SetCodePage(1252);
    bool ascii = std::all_of(m_bytes.begin(), m_bytes.end(), [](char c) { return (unsigned char)c < 0x80; });
    if (ascii || m_iconv == reinterpret_cast<iconv_t>(-1)) {
      for (char c : m_bytes) {
        if ((unsigned char)c < 0x80) m_out += c;
        else AppendUtf8(m_out, 0xFFFD);
      }
      m_bytes.clear();
      return;
    }
    iconv(m_iconv, nullptr, nullptr, nullptr, nullptr);
    char* inPtr = m_bytes.data();
    size_t inLeft = m_bytes.size();
    std::vector<char> buf(inLeft * 4 + 16);
    while (inLeft > 0) {
      char* outPtr = buf.data();
      size_t outLeft = buf.size();
      size_t r = iconv(m_iconv, &inPtr, &inLeft, &outPtr, &outLeft);
      m_out.append(buf.data(), size_t(outPtr - buf.data()));
      if (r == size_t(-1)) {
        if (errno == E2BIG) continue;
        // An invalid or cut byte: one replacement character, then go on after it.
        AppendUtf8(m_out, 0xFFFD);
        ++inPtr;
        --inLeft;
        iconv(m_iconv, nullptr, nullptr, nullptr, nullptr);
      }
    }
    m_bytes.clear();
  }

  static bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  static int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

  std::string_view m_in;
  std::string m_out;
  std::vector<Group> m_groups;
  std::string m_bytes;
  int m_fallbackLeft = 0;
  uint32_t m_highSurrogate = 0;
  iconv_t m_iconv = reinterpret_cast<iconv_t>(-1);
};

}  // namespace

std::string RtfToText(std::string_view rtf) { return RtfTextWriter(rtf).Run(); }

}  // namespace nvk::platform
