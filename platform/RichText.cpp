#include "platform/RichText.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/charset/Utf.h"

namespace nvk::platform {
namespace {

void AppendUtf8(std::string& out, uint32_t cp) { nvk::utf::AppendUtf8(char32_t(cp), out); }

// The match is exact and case-sensitive. ControlAt asks only about a control word that opens a
// group, so the same word later in a group hides nothing.
bool IsSkippedDestination(std::string_view word) {
  static constexpr std::string_view kSkipped[] = {
      "fonttbl", "colortbl", "stylesheet", "info", "pict", "object", "listtable",
      "listoverridetable", "revtbl", "rsidtbl", "filetbl", "pgdsctbl", "themedata",
      "colorschememapping", "datastore", "latentstyles", "generator", "xmlnstbl"};
  return std::find(std::begin(kSkipped), std::end(kSkipped), word) != std::end(kSkipped);
}

// The writer keeps a view of its input, which must outlive it. Run moves the result out, so one
// object serves one document.
class RtfTextWriter {
 public:
  explicit RtfTextWriter(std::string_view in) : m_in(in) {}
  ~RtfTextWriter() {
    if (m_iconv != reinterpret_cast<iconv_t>(-1)) iconv_close(m_iconv);
  }

  std::string Run() {
    // This base group is never popped, so m_groups.back() stays valid even when the input has
    // surplus closing braces.
    m_groups.push_back({});
    size_t i = 0;
    const size_t n = m_in.size();
    while (i < n && m_out.size() < kMaxRtfText) {
      char c = m_in[i];
      if (c == '{') {
        FlushBytes();
        // Fallback characters do not reach across a brace, so any that are still owed are
        // forgotten.
        m_fallbackLeft = 0;
        OpenGroup();
        ++i;
      } else if (c == '}') {
        FlushBytes();
        m_fallbackLeft = 0;
        CloseGroup();
        ++i;
      } else if (c == '\\') {
        i = ControlAt(i);
      } else if (c == '\r' || c == '\n') {
        // Raw line breaks only lay out the RTF source: they give no text and do not count as
        // fallback characters.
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

  // Real documents nest a few dozen groups deep; a hostile one can open a group per byte. Past
  // kMaxHeldGroups the groups are counted, not held: they share the innermost held group's state,
  // which is put back as it was whenever one of them closes. Their text is still read.
  static constexpr size_t kMaxHeldGroups = 4096;

  void OpenGroup() {
    if (m_groups.size() < kMaxHeldGroups) {
      m_groups.push_back(m_groups.back());
    } else if (m_unheldGroups++ == 0) {
      m_heldBeforeUnheld = m_groups.back();
    }
    m_groups.back().destinationPending = true;
  }

  void CloseGroup() {
    if (m_unheldGroups > 0) {
      --m_unheldGroups;
      m_groups.back() = m_heldBeforeUnheld;
    } else if (m_groups.size() > 1) {
      m_groups.pop_back();
    }
  }

  size_t ControlAt(size_t i) {
    const size_t n = m_in.size();
    // A lone backslash at the end of the input escapes nothing and ends the walk.
    if (i + 1 >= n) return n;
    char c = m_in[i + 1];
    Group& g = m_groups.back();
    if (!IsLetter(c)) {
      // A control symbol.
      size_t next = i + 2;
      if (c == '*') {
        g.starred = true;
        // At the start of a group \* hides the group at once, before its destination word is
        // known.
        if (g.destinationPending) g.skip = true;
        return next;
      }
      g.destinationPending = false;
      if (c == '\'') {
        if (i + 3 < n && IsHex(m_in[i + 2]) && IsHex(m_in[i + 3])) {
          if (!Skipping()) {
            // A \'hh escape counts as one fallback character. Otherwise "\'e9" gives the byte 14 *
            // 16 + 9 = 233.
            if (m_fallbackLeft > 0) --m_fallbackLeft;
            else m_bytes.push_back(char(HexValue(m_in[i + 2]) * 16 + HexValue(m_in[i + 3])));
          }
          return i + 4;
        }
        // A cut escape: its hex digits are not text.
        size_t next = i + 2;
        for (int k = 0; k < 2 && next < n && IsHex(m_in[next]); ++k) ++next;
        return next;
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
      // Once param has 12 digits, further ones are read past but not added, so a long run of
      // digits cannot overflow it.
      if (param < 100000000000LL) param = param * 10 + (m_in[j] - '0');
      ++j;
    }
    if (negative) param = -param;
    // One space after a control word is its delimiter; a second space would be text.
    if (j < n && m_in[j] == ' ') ++j;

    if (word == "bin") {
      // Binary data: skipped whatever the group, never shown.
      FlushBytes();
      uint64_t len = hasParam && param > 0 ? uint64_t(param) : 0;
      g.destinationPending = false;
      // The length is cut to what is left of the input. For "\bin3 abcX" reading goes on at the X.
      return size_t(std::min<uint64_t>(n, j + len));
    }
    if (g.destinationPending) {
      g.destinationPending = false;
      if (g.starred || IsSkippedDestination(word)) {
        g.skip = true;
        return j;
      }
    }
    // Tested before Skipping, so it also counts inside a skipped group. The flush comes first
    // because the bytes collected so far belong to the old code page.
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
      // RTF writes the unit as a signed 16-bit number: -10179 becomes 55357, which is 0xD83D. What
      // still falls outside 16 bits becomes U+FFFD.
      if (v < 0) v += 65536;
      if (v < 0 || v > 0xFFFF) v = 0xFFFD;
      AppendUnit(uint32_t(v));
      m_fallbackLeft = g.uc;
      return j;
    }
    // A control word in fallback position uses up one place and has no other effect.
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
        // For 0xD83D and 0xDE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendUtf8(m_out, 0x10000 + ((m_highSurrogate - 0xD800) << 10) + (unit - 0xDC00));
        m_highSurrogate = 0;
        return;
      }
      unit = 0xFFFD;
    }
    // An ordinary unit cannot complete the waiting half, so U+FFFD stands in for it.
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
    // Text has come between the two halves, so the waiting one can no longer be paired. Dropped
    // fallback characters never enter m_bytes and so do not split a pair.
    if (m_highSurrogate && !m_bytes.empty()) {
      AppendUtf8(m_out, 0xFFFD);
      m_highSurrogate = 0;
    }
    if (m_bytes.empty()) return;
    if (m_iconv == reinterpret_cast<iconv_t>(-1)) SetCodePage(1252);
    bool ascii = std::all_of(m_bytes.begin(), m_bytes.end(), [](char c) { return (unsigned char)c < 0x80; });
    // Pure ASCII needs no conversion. Without a converter, the other bytes become U+FFFD, which
    // keeps the output valid UTF-8.
    if (ascii || m_iconv == reinterpret_cast<iconv_t>(-1)) {
      for (char c : m_bytes) {
        if ((unsigned char)c < 0x80) m_out += c;
        else AppendUtf8(m_out, 0xFFFD);
      }
      m_bytes.clear();
      return;
    }
    // The converter is reused from run to run, so it is first put back to its initial state.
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
        // E2BIG only means that buf is full; its content is already appended and inPtr has moved
        // on, so the next round continues with buf empty.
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
  // Expects a character that passed IsHex. Setting bit 0x20 makes a letter lower case, so 'E' and
  // 'e' both give 14.
  static int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

  std::string_view m_in;
  std::string m_out;
  std::vector<Group> m_groups;
  size_t m_unheldGroups = 0;
  Group m_heldBeforeUnheld;
  std::string m_bytes;
  int m_fallbackLeft = 0;
  uint32_t m_highSurrogate = 0;
  iconv_t m_iconv = reinterpret_cast<iconv_t>(-1);
};

}  // namespace

std::string RtfToText(std::string_view rtf) { return RtfTextWriter(rtf).Run(); }

std::string RtfToPlainText(std::string_view rtf) {
  // substr accepts text shorter than five bytes, which then simply fails the comparison.
  if (rtf.substr(0, 5) != "{\\rtf") return utf::SanitizeUtf8(rtf);
  return RtfToText(rtf);
}

}  // namespace nvk::platform
