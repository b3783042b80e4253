#include "file_browser/readers/CompoundText.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "base/charset/Utf.h"
#include "file_browser/readers/ZipPackage.h"

namespace nvk::file_browser {

namespace {

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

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

// ---- Word ------------------------------------------------------------------------------------

// The 8-bit text of a document's compressed pieces is code page 1252.
char32_t Cp1252(uint8_t b) {
  static const char16_t kHigh[32] = {
      0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  return b >= 0x80 && b < 0xA0 ? char32_t(kHigh[b - 0x80]) : char32_t(b);
}

// The characters of the main document into plain text: marks become line breaks and tabs,
// fields show their result only, other control characters go.
class WordChars {
 public:
  static constexpr size_t kMaxFieldDepth = 256;
  explicit WordChars(TextWriter& out) : m_out(out) {}

  void Char(char32_t c) {
    switch (c) {
      case 0x13:  // field begins: its code follows
        if (m_fields.size() < kMaxFieldDepth && m_deeper == 0) {
          m_fields.push_back(true);
          ++m_inCode;
        } else {
          ++m_deeper;
        }
        return;
      case 0x14:  // separator: the result follows
        if (m_deeper == 0 && !m_fields.empty() && m_fields.back()) {
          m_fields.back() = false;
          --m_inCode;
        }
        return;
      case 0x15:  // field ends
        if (m_deeper > 0) {
          --m_deeper;
        } else if (!m_fields.empty()) {
          if (m_fields.back()) --m_inCode;
          m_fields.pop_back();
        }
        return;
      default:
        break;
    }
    if (m_inCode > 0 || m_deeper > 0) return;
    if (c == 0x07) {
      // Each cell ends with a mark; a second mark in a row ends the table row.
      if (m_afterCell) m_out.EndRowAfterTab();
      else m_out.Add('\t');
      m_afterCell = true;
      return;
    }
    m_afterCell = false;
    if (c == 0x0D || c == 0x0B || c == 0x0C) m_out.Add('\n');
    else if (c == 0x09) m_out.Add('\t');
    else if (c == 0x1E) m_out.Add('-');  // non-breaking hyphen
    else if (c < 0x20) return;           // objects, pictures, notes' marks, optional hyphens
    else m_out.AddCodePoint(c);
  }

 private:
  TextWriter& m_out;
  std::vector<bool> m_fields;  // per open field: still in its code
  size_t m_inCode = 0;
  size_t m_deeper = 0;  // fields nested beyond the depth kept: hidden whole
  bool m_afterCell = false;
};

struct FibFacts {
  bool ok = false;
  bool unsupported = false;
  bool tableOne = false;
  uint32_t ccpText = 0;
  uint32_t fcClx = 0;
  uint32_t lcbClx = 0;
};

FibFacts ReadFib(std::string_view doc) {
  FibFacts f;
  const uint8_t* d = Bytes(doc);
  const size_t n = doc.size();
  if (n < 34 || Get16(d) != 0xA5EC) return f;
  const uint16_t nFib = Get16(d + 2);
  const uint16_t flags = Get16(d + 0x0A);
  // Word 95 and older lay out the header otherwise; encrypted text cannot be read.
  if (nFib < 0x00C0 || (flags & 0x0100) != 0) {
    f.unsupported = true;
    return f;
  }
  f.tableOne = (flags & 0x0200) != 0;
  size_t at = 32;
  const size_t csw = Get16(d + at);
  at += 2 + csw * 2;
  if (at + 2 > n) return f;
  const size_t cslw = Get16(d + at);
  const size_t lw = at + 2;
  at = lw + cslw * 4;
  if (cslw < 4 || at + 2 > n) return f;
  const size_t pairs = Get16(d + at);
  const size_t fcLcb = at + 2;
  if (pairs < 34 || fcLcb + 34 * 8 > n) return f;
  f.ccpText = Get32(d + lw + 12);
  f.fcClx = Get32(d + fcLcb + 33 * 8);
  f.lcbClx = Get32(d + fcLcb + 33 * 8 + 4);
  f.ok = f.ccpText <= 0x7FFFFFFF;
  return f;
}

// The piece table inside the complex part: past the property runs, the one piece table.
bool FindPieceTable(std::string_view table, uint32_t fcClx, uint32_t lcbClx, std::string_view& plc) {
  if (uint64_t(fcClx) + lcbClx > table.size()) return false;
  const uint8_t* d = Bytes(table);
  size_t i = fcClx;
  const size_t end = size_t(fcClx) + lcbClx;
  while (i < end) {
    if (d[i] == 0x01) {
      if (end - i < 3) return false;
      i += 3 + Get16(d + i + 1);
    } else if (d[i] == 0x02) {
      if (end - i < 5) return false;
      const uint32_t lcb = Get32(d + i + 1);
      if (lcb > end - i - 5) return false;
      plc = table.substr(i + 5, lcb);
      return true;
    } else {
      return false;
    }
  }
  return false;
}

}  // namespace

namespace {

OfficeText WordTextCore(std::string_view doc, bool docCapped, std::string_view table, bool haveTable, size_t maxText) {
  OfficeText result;
  result.kind = OfficePackageKind::Word;
  const FibFacts fib = ReadFib(doc);
  if (fib.unsupported) {
    result.unsupported = true;
    return result;
  }
  if (!fib.ok) {
    result.damaged = true;
    return result;
  }
  std::string_view plc;
  if (!haveTable || !FindPieceTable(table, fib.fcClx, fib.lcbClx, plc) || plc.size() < 4 || (plc.size() - 4) % 12 != 0) {
    result.damaged = true;
    return result;
  }

  TextWriter out(maxText);
  WordChars chars(out);
  Utf16Decoder utf16;
  auto emit = [&](char32_t c) { chars.Char(c); };
  const uint8_t* p = Bytes(plc);
  const uint8_t* d = Bytes(doc);
  const size_t pieces = (plc.size() - 4) / 12;
  const uint8_t* descriptors = p + 4 * (pieces + 1);
  for (size_t k = 0; k < pieces && !out.Full(); ++k) {
    const uint32_t cpStart = Get32(p + 4 * k);
    const uint32_t cpEnd = Get32(p + 4 * k + 4);
    if (cpEnd < cpStart) {
      result.damaged = true;
      break;
    }
    if (cpStart >= fib.ccpText) break;
    const uint64_t count = std::min(cpEnd, fib.ccpText) - cpStart;
    const uint32_t fcRaw = Get32(descriptors + 8 * k + 2);
    const bool compressed = (fcRaw & 0x40000000u) != 0;
    const uint64_t offset = compressed ? (fcRaw & 0x3FFFFFFFu) / 2 : (fcRaw & 0x3FFFFFFFu);
    const uint64_t width = compressed ? 1 : 2;
    const uint64_t avail = offset < doc.size() ? (doc.size() - offset) / width : 0;
    const uint64_t take = std::min(count, avail);
    for (uint64_t c = 0; c < take && !out.Full(); ++c) {
      if (compressed) emit(Cp1252(d[offset + c]));
      else utf16.Unit(Get16(d + offset + 2 * c), emit);
    }
    if (take < count) {
      // The piece runs past its stream: the text so far, marked.
      if (docCapped) result.capped = true;
      else result.damaged = true;
      break;
    }
  }
  utf16.Flush(emit);
  if (out.Full() || docCapped) result.capped = true;
  result.text = std::move(out.Text());
  return result;
}

}  // namespace

OfficeText WordTextOfStreams(std::string_view wordDocument, std::string_view table, size_t maxText) {
  return WordTextCore(wordDocument, false, table, true, maxText);
}

OfficeText ReadWordText(const CompoundFile& file, size_t maxText) {
  std::string doc;
  const CompoundRead docRead = file.ReadStream(u"WordDocument", kMaxOfficePart, doc);
  if (docRead == CompoundRead::Missing) return {};
  const FibFacts fib = ReadFib(doc);
  std::string table;
  const CompoundRead tableRead = file.ReadStream(fib.tableOne ? u"1Table" : u"0Table", kMaxOfficePart, table);
  OfficeText result = WordTextCore(doc, docRead == CompoundRead::Capped, table, tableRead != CompoundRead::Missing, maxText);
  if (!result.unsupported && (docRead == CompoundRead::Damaged || tableRead == CompoundRead::Damaged)) result.damaged = true;
  return result;
}

// ---- Excel ---------------------------------------------------------------------------------

namespace {

constexpr uint16_t kBof = 0x0809;
constexpr uint16_t kEof = 0x000A;
constexpr uint16_t kContinue = 0x003C;

// One record with the CONTINUE records that follow it.
struct BiffRecord {
  uint16_t type = 0;
  std::vector<std::string_view> parts;
  std::string_view Body() const { return parts.front(); }
  uint64_t Size() const { return 4 * parts.size() + std::accumulate(parts.begin(), parts.end(), uint64_t(0), [](uint64_t n, std::string_view p) { return n + p.size(); }); }
};

class BiffStream {
 public:
  BiffStream(std::string_view data, size_t at) : m_data(data), m_at(at) {}
  // False at the stream's end or at a record that does not fit (then damaged).
  bool Next(BiffRecord& r) {
    std::string_view body;
    if (!Header(r.type, body)) return false;
    r.parts.assign(1, body);
    uint16_t type = 0;
    std::string_view more;
    size_t save = m_at;
    while (PeekContinue() && Header(type, more)) {
      r.parts.push_back(more);
      save = m_at;
    }
    m_at = save;
    return true;
  }
  bool Damaged() const { return m_damaged; }

 private:
  bool PeekContinue() const { return m_data.size() - m_at >= 4 && Get16(Bytes(m_data) + m_at) == kContinue; }
  bool Header(uint16_t& type, std::string_view& body) {
    if (m_at >= m_data.size()) return false;
    if (m_data.size() - m_at < 4) {
      m_damaged = true;
      return false;
    }
    const uint8_t* h = Bytes(m_data) + m_at;
    const size_t len = Get16(h + 2);
    if (len > kMaxBiffRecord || len > m_data.size() - m_at - 4) {
      m_damaged = true;
      return false;
    }
    type = Get16(h);
    body = m_data.substr(m_at + 4, len);
    m_at += 4 + len;
    return true;
  }

  std::string_view m_data;
  size_t m_at;
  bool m_damaged = false;
};

// Reads across a record and its continuations; strings' characters carry a fresh flags byte at
// the start of each continuation.
class BiffCursor {
 public:
  explicit BiffCursor(const BiffRecord& r, size_t skip = 0) : m_parts(r.parts), m_pos(skip) {}
  bool Byte(uint8_t& b) {
    if (!Settle()) return false;
    b = uint8_t(m_parts[m_seg][m_pos++]);
    return true;
  }
  bool U16(uint16_t& v) {
    uint8_t a, b;
    if (!Byte(a) || !Byte(b)) return false;
    v = uint16_t(a | (b << 8));
    return true;
  }
  bool U32(uint32_t& v) {
    uint16_t a, b;
    if (!U16(a) || !U16(b)) return false;
    v = uint32_t(a) | (uint32_t(b) << 16);
    return true;
  }
  bool Skip(uint64_t n) {
    while (n > 0) {
      if (!Settle()) return false;
      const size_t k = size_t(std::min<uint64_t>(n, m_parts[m_seg].size() - m_pos));
      m_pos += k;
      n -= k;
    }
    return true;
  }
  // cch characters, 8-bit (Latin-1) or UTF-16 as the flags say, into UTF-8.
  bool Chars(uint32_t cch, bool high, std::string& out) {
    Utf16Decoder utf16;
    auto put = [&](char32_t c) { nvk::utf::AppendUtf8(c == 0 ? char32_t{0xFFFD} : c, out); };
    while (cch > 0) {
      if (m_seg >= m_parts.size()) return false;
      if (m_pos >= m_parts[m_seg].size()) {
        ++m_seg;
        m_pos = 0;
        uint8_t flags;
        if (m_seg >= m_parts.size() || !Byte(flags)) return false;
        high = (flags & 1) != 0;
        continue;
      }
      const std::string_view part = m_parts[m_seg];
      const size_t width = high ? 2 : 1;
      size_t avail = (part.size() - m_pos) / width;
      if (avail == 0) {  // half a character before the continuation: dropped
        m_pos = part.size();
        continue;
      }
      avail = std::min<size_t>(avail, cch);
      const uint8_t* p = Bytes(part) + m_pos;
      for (size_t i = 0; i < avail; ++i) {
        if (high) utf16.Unit(Get16(p + 2 * i), put);
        else put(char32_t(p[i]));
      }
      m_pos += avail * width;
      cch -= uint32_t(avail);
    }
    utf16.Flush(put);
    return true;
  }

 private:
  bool Settle() {
    while (m_seg < m_parts.size() && m_pos >= m_parts[m_seg].size()) {
      ++m_seg;
      m_pos = 0;
    }
    return m_seg < m_parts.size();
  }

  const std::vector<std::string_view>& m_parts;
  size_t m_seg = 0;
  size_t m_pos;
};

// A string with a 16-bit length and a flags byte (cells' labels, formulas' string results).
bool ReadXlString(BiffCursor& c, std::string& out) {
  uint16_t cch;
  uint8_t flags;
  if (!c.U16(cch) || !c.Byte(flags)) return false;
  uint16_t runs = 0;
  uint32_t ext = 0;
  if ((flags & 0x08) && !c.U16(runs)) return false;
  if ((flags & 0x04) && !c.U32(ext)) return false;
  return c.Chars(cch, flags & 1, out);
}

// The shared strings, in one buffer.
class SharedStrings {
 public:
  // False when the table ends before its stated count or breaks off inside a string.
  bool Load(const BiffRecord& r, bool& capped) {
    BiffCursor c(r);
    uint32_t total, unique;
    if (!c.U32(total) || !c.U32(unique)) return false;
    std::string s;
    for (uint32_t i = 0; i < unique; ++i) {
      if (m_starts.size() >= kMaxBiffStrings || m_all.size() >= kMaxOfficePart) {
        capped = true;
        return true;
      }
      uint16_t cch;
      uint8_t flags;
      if (!c.U16(cch) || !c.Byte(flags)) return false;
      uint16_t runs = 0;
      uint32_t ext = 0;
      if ((flags & 0x08) && !c.U16(runs)) return false;
      if ((flags & 0x04) && !c.U32(ext)) return false;
      s.clear();
      const bool whole = c.Chars(cch, flags & 1, s);
      m_starts.push_back(m_all.size());
      m_all += s;
      if (!whole || !c.Skip(uint64_t(runs) * 4) || !c.Skip(ext)) return false;
    }
    return true;
  }
  std::string_view Get(uint32_t index) const {
    if (index >= m_starts.size()) return {};
    const size_t end = index + 1 < m_starts.size() ? m_starts[index + 1] : m_all.size();
    return std::string_view(m_all).substr(m_starts[index], end - m_starts[index]);
  }

 private:
  std::string m_all;
  std::vector<size_t> m_starts;
};

std::string FormatNumber(double v) {
  if (v == 0) return "0";  // no "-0"
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

std::string RkNumber(uint32_t rk) {
  double v;
  if (rk & 2) {
    v = double(int32_t(rk) >> 2);
  } else {
    const uint64_t bits = uint64_t(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  if (rk & 1) v /= 100;
  return FormatNumber(v);
}

std::string ErrorText(uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    default: return "#ERR";
  }
}

// Cells in the order the sheet stores them (rows ascending, columns ascending within a row):
// each row a line, cells at their columns. A cell left of one already written goes after it.
class SheetText {
 public:
  static constexpr uint32_t kMaxColumn = 16384;
  explicit SheetText(TextWriter& out) : m_out(out) {}
  void Cell(uint32_t row, uint32_t col, std::string_view text) {
    if (text.empty()) return;
    const bool newRow = !m_any || row != m_row;
    col = std::max(col, newRow ? 0 : m_next);
    if (col >= kMaxColumn) return;
    if (newRow) {
      if (m_any) m_out.Add('\n');
      m_any = true;
      m_row = row;
      m_written = 0;
    }
    for (; m_written < col; ++m_written) m_out.Add('\t');
    m_out.Add(text);
    m_next = col + 1;
  }
  void End() {
    if (m_any) m_out.Add('\n');
  }

 private:
  TextWriter& m_out;
  bool m_any = false;
  uint32_t m_row = 0;
  uint32_t m_written = 0;
  uint32_t m_next = 0;
};

struct SheetPlace {
  uint32_t offset = 0;
  std::string name;
};

// One worksheet's substream; false when it breaks off. Sheets may claim to start anywhere, even
// inside each other: `budget` bounds the bytes all of them read together.
bool ReadSheet(std::string_view stream, uint32_t offset, const SharedStrings& strings, TextWriter& out,
               uint64_t& budget, bool& damaged) {
  BiffStream records(stream, offset);
  BiffRecord r;
  if (!records.Next(r) || r.type != kBof) return false;
  SheetText sheet(out);
  int depth = 1;  // charts inside the sheet bring substreams of their own
  bool pendingString = false;
  uint32_t pendingRow = 0, pendingCol = 0;
  std::string text;
  while (depth > 0 && !out.Full()) {
    if (!records.Next(r) || budget < r.Size()) {
      sheet.End();
      return false;
    }
    budget -= r.Size();
    if (r.type == kBof) ++depth;
    if (r.type == kEof) --depth;
    if (depth != 1) continue;
    const std::string_view b = r.Body();
    const uint8_t* p = Bytes(b);
    const bool cell = b.size() >= 6;
    const uint32_t row = cell ? Get16(p) : 0;
    const uint32_t col = cell ? Get16(p + 2) : 0;
    const bool wasPending = pendingString;
    pendingString = false;
    switch (r.type) {
      case 0x00FD:  // a shared string
        if (b.size() >= 10) sheet.Cell(row, col, strings.Get(Get32(p + 6)));
        break;
      case 0x0204:  // a label
      case 0x00D6: {
        if (!cell) break;
        BiffCursor c(r, 6);
        text.clear();
        if (!ReadXlString(c, text)) damaged = true;
        sheet.Cell(row, col, text);
        break;
      }
      case 0x0203:  // a number
        if (b.size() >= 14) {
          double v;
          std::memcpy(&v, p + 6, sizeof v);
          sheet.Cell(row, col, FormatNumber(v));
        }
        break;
      case 0x027E:  // a packed number
        if (b.size() >= 10) sheet.Cell(row, col, RkNumber(Get32(p + 6)));
        break;
      case 0x00BD:  // packed numbers of adjacent cells
        if (b.size() >= 6) {
          const size_t n = (b.size() - 6) / 6;
          for (size_t k = 0; k < n && !out.Full(); ++k) sheet.Cell(row, uint32_t(col + k), RkNumber(Get32(p + 4 + 6 * k + 2)));
        }
        break;
      case 0x0205:  // a boolean or an error
        if (b.size() >= 8) sheet.Cell(row, col, p[7] ? ErrorText(p[6]) : p[6] ? "TRUE" : "FALSE");
        break;
      case 0x0006:  // a formula: its cached result
        if (b.size() >= 14) {
          if (Get16(p + 12) != 0xFFFF) {
            double v;
            std::memcpy(&v, p + 6, sizeof v);
            sheet.Cell(row, col, FormatNumber(v));
          } else if (p[6] == 0) {
            pendingString = true;
            pendingRow = row;
            pendingCol = col;
          } else if (p[6] == 1) {
            sheet.Cell(row, col, p[8] ? "TRUE" : "FALSE");
          } else if (p[6] == 2) {
            sheet.Cell(row, col, ErrorText(p[8]));
          }
        }
        break;
      case 0x04BC:  // a shared formula's definition may stand between a formula and its string
      case 0x0221:
        pendingString = wasPending;
        break;
      case 0x0207:  // a formula's string result
        if (wasPending) {
          BiffCursor c(r);
          text.clear();
          if (!ReadXlString(c, text)) damaged = true;
          sheet.Cell(pendingRow, pendingCol, text);
        }
        break;
      default:
        break;
    }
  }
  sheet.End();
  return true;
}

}  // namespace

OfficeText WorkbookTextOfStream(std::string_view stream, size_t maxText) {
  OfficeText result;
  result.kind = OfficePackageKind::Excel;
  BiffStream records(stream, 0);
  BiffRecord r;
  if (!records.Next(r) || r.type != kBof || r.Body().size() < 4) {
    result.damaged = true;
    return result;
  }
  // Excel 97 and later write version 0x0600; Excel 5 and 95 workbooks are not read.
  if (Get16(Bytes(r.Body())) != 0x0600) {
    result.unsupported = true;
    return result;
  }
  SharedStrings strings;
  std::vector<SheetPlace> sheets;
  bool ended = false;
  while (records.Next(r)) {
    const std::string_view b = r.Body();
    if (r.type == kEof) {
      ended = true;
      break;
    }
    if (r.type == 0x002F) {  // the workbook is encrypted
      result.unsupported = true;
      return result;
    }
    if (r.type == 0x0085 && b.size() >= 8) {
      // Worksheets only: charts, macro sheets and modules have no cells to show.
      if (b[5] != 0 || sheets.size() >= kMaxSheets) continue;
      SheetPlace place;
      place.offset = Get32(Bytes(b));
      BiffCursor c(r, 6);
      uint8_t cch, flags;
      if (c.Byte(cch) && c.Byte(flags)) c.Chars(cch, flags & 1, place.name);
      sheets.push_back(std::move(place));
    } else if (r.type == 0x00FC) {
      if (!strings.Load(r, result.capped)) result.damaged = true;
    }
  }
  if (!ended) result.damaged = true;

  TextWriter out(maxText);
  bool first = true;
  uint64_t budget = 2 * uint64_t(stream.size()) + (64u << 10);
  for (const SheetPlace& place : sheets) {
    if (out.Full()) break;
    if (!first) out.Add('\n');
    first = false;
    result.sheetNames.push_back(place.name);
    if (!ReadSheet(stream, place.offset, strings, out, budget, result.damaged)) result.damaged = true;
  }
  if (out.Full()) result.capped = true;
  result.text = std::move(out.Text());
  return result;
}

OfficeText ReadWorkbookText(const CompoundFile& file, size_t maxText) {
  std::string stream;
  CompoundRead read = file.ReadStream(u"Workbook", kMaxOfficePart, stream);
  if (read == CompoundRead::Missing) read = file.ReadStream(u"Book", kMaxOfficePart, stream);
  if (read == CompoundRead::Missing) return {};
  OfficeText result = WorkbookTextOfStream(stream, maxText);
  if (!result.unsupported && read == CompoundRead::Damaged) result.damaged = true;
  if (!result.unsupported && read == CompoundRead::Capped) result.capped = true;
  return result;
}

OfficeText ReadCompoundDocumentText(const CompoundFile& file, size_t maxText) {
  if (file.FindStream(u"WordDocument") != nullptr) return ReadWordText(file, maxText);
  return ReadWorkbookText(file, maxText);
}

OfficeText ReadCompoundDocumentText(const std::string& path, size_t maxText) {
  CompoundFile file;
  if (!file.Open(path)) return {};
  return ReadCompoundDocumentText(file, maxText);
}

OfficeText ReadOfficeText(const std::string& path, size_t maxText) {
  CompoundFile file;
  if (file.Open(path)) return ReadCompoundDocumentText(file, maxText);
  return ReadOfficePackageText(path, maxText);
}

}  // namespace nvk::file_browser
