/*
 * Turns the workbook stream of an Excel 97 or later file into plain text, one line per row with
 * tabs between columns. BiffStream cuts the stream into records, and BiffCursor reads values that
 * run on into continuation records. WorkbookTextOfStream first goes through the workbook's general
 * part to collect the shared strings and the sheets' places, and only then reads each sheet, whose
 * cells refer to those strings by index. ReadSheet passes cells to SheetText, which lays them out.
 * The text limit, the caps on strings and sheets and the shared byte budget bound the work on
 * damaged files.
 */
#include "file_browser/readers/ExcelText.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "base/ByteReader.h"
#include "file_browser/readers/OfficeTextWriter.h"

namespace nvk::file_browser {

namespace {

using namespace office_text;

constexpr uint16_t kBof = 0x0809;
constexpr uint16_t kEof = 0x000A;
constexpr uint16_t kContinue = 0x003C;

// One record with the CONTINUE records that follow it.
struct BiffRecord {
  uint16_t type = 0;
  // Views into the stream's bytes, valid while those live. Next puts in the record's own body
  // first, so Body() may be called after any successful Next.
  std::vector<std::string_view> parts;
  std::string_view Body() const { return parts.front(); }
  // Counts a 4-byte header for each part along with its body: a 10-byte record with one 6-byte
  // continuation counts 24.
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
    // A continuation that does not fit marks the stream as damaged, but the record is still
    // returned with the parts it has. The next call then stops at the same place.
    while (PeekContinue() && Header(type, more)) {
      r.parts.push_back(more);
      save = m_at;
    }
    m_at = save;
    return true;
  }
  bool Damaged() const { return m_damaged; }

 private:
  bool PeekContinue() const {
    // The subtraction needs m_at within the data, which holds because Next calls this only after
    // Header has succeeded.
    return m_data.size() - m_at >= 4 && ReaderOf(m_data).U16(m_at) == kContinue;
  }
  bool Header(uint16_t& type, std::string_view& body) {
    // Also covers a sheet offset beyond the stream's end, before the subtraction below could wrap
    // around.
    if (m_at >= m_data.size()) return false;
    if (m_data.size() - m_at < 4) {
      m_damaged = true;
      return false;
    }
    const ByteReader h = ReaderOf(m_data);
    const size_t len = h.U16(m_at + 2);
    // Nothing is changed on failure: type, body and position are set only after the length has
    // been checked.
    if (len > kMaxBiffRecord || len > m_data.size() - m_at - 4) {
      m_damaged = true;
      return false;
    }
    type = h.U16(m_at);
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
      // Takes what is left of the current part at most, and lets Settle move on to the next.
      const size_t k = size_t(std::min<uint64_t>(n, m_parts[m_seg].size() - m_pos));
      m_pos += k;
      n -= k;
    }
    return true;
  }
  // cch characters, 8-bit (Latin-1) or UTF-16 as the flags say, into UTF-8.
  bool Chars(uint32_t cch, bool high, std::string& out) {
    // One decoder serves all parts and is flushed only at the end, so a continuation does not
    // restart it in mid-string.
    Utf16Decoder utf16;
    // A zero character is written as U+FFFD, so the text contains no NUL.
    auto put = [&](char32_t c) { nvk::utf::AppendUtf8(c == 0 ? char32_t{0xFFFD} : c, out); };
    while (cch > 0) {
      if (m_seg >= m_parts.size()) return false;
      // Does not use Settle, because the flags byte at the start of the next part has to be read
      // and may change the width. Ten 8-bit characters with 6 bytes left here give 6; if the next
      // flags byte is 1, the other 4 take 8 bytes.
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
      const ByteReader p = ReaderOf(part);
      for (size_t i = 0; i < avail; ++i) {
        if (high)
          utf16.Unit(p.U16(m_pos + 2 * i), put);
        else
          put(char32_t(p.U8(m_pos + i)));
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

  // A reference, so the record must outlive the cursor and must not be refilled by Next while the
  // cursor is in use.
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
  // The two optional counts stand between the flags and the characters and must be read to get
  // past them, though their data, after the characters, is not needed here.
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
      // Reaching a cap is not damage: the strings loaded so far stay usable, and cells that refer
      // to later ones stay empty.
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
      // A string that breaks off is stored with what it has before the failure is reported, so its
      // index still leads to its beginning.
      m_starts.push_back(m_all.size());
      m_all += s;
      // Formatting runs of 4 bytes each and then the extra data follow the characters; both are
      // skipped to reach the next string.
      if (!whole || !c.Skip(uint64_t(runs) * 4) || !c.Skip(ext)) return false;
    }
    return true;
  }
  std::string_view Get(uint32_t index) const {
    if (index >= m_starts.size()) return {};
    // A string ends where the next begins. For "ab", "" and "cde" the starts are 0, 2 and 2, so
    // index 1 is empty and index 2 covers bytes 2 to 5.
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
  // Writes the shortest digits that read back as the same value. The cell's number format is not
  // applied, so a date appears as its plain number.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

std::string RkNumber(uint32_t rk) {
  double v;
  // Bit 1 marks a signed 30-bit integer, otherwise the upper 30 bits are the top of a double; bit
  // 0 asks for division by 100. 0xC0E7 is 12345 with both bits set and gives 123.45, while
  // 0x3FF00000 gives 1.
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
    // An unknown code still yields text, since SheetText would leave out an empty cell.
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
    // Within a row a cell never goes back: after column 4 is written, one claiming column 1 lands
    // in column 5.
    col = std::max(col, newRow ? 0 : m_next);
    // Tested before the row changes, so a dropped cell starts no line. It also limits the tabs
    // that one cell can cause.
    if (col >= kMaxColumn) return;
    if (newRow) {
      // Any change of row starts one new line, so rows without text between two cells leave no
      // blank lines.
      if (m_any) m_out.Add('\n');
      m_any = true;
      m_row = row;
      m_written = 0;
    }
    // m_written counts the tabs already in this line. A first cell in column 2 gets two tabs, and
    // a following one in column 4 gets two more.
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
  // The offset must point at a BOF record; anything else there is no sheet.
  if (!records.Next(r) || r.type != kBof) return false;
  SheetText sheet(out);
  int depth = 1;  // charts inside the sheet bring substreams of their own
  bool pendingString = false;
  uint32_t pendingRow = 0, pendingCol = 0;
  std::string text;
  while (depth > 0 && !out.Full()) {
    // Rows already written are kept and closed with a line end before the failure is reported.
    if (!records.Next(r) || budget < r.Size()) {
      sheet.End();
      return false;
    }
    budget -= r.Size();
    if (r.type == kBof) ++depth;
    if (r.type == kEof) --depth;
    // Skips the records of inner substreams, and also the EOF that ends the sheet itself, which
    // brings depth to 0.
    if (depth != 1) continue;
    const std::string_view b = r.Body();
    const ByteReader p = ReaderOf(b);
    // Cell records begin with row, column and format, 2 bytes each. The cases below check the
    // longer size they need.
    const bool cell = b.size() >= 6;
    const uint32_t row = cell ? p.U16(0) : 0;
    const uint32_t col = cell ? p.U16(2) : 0;
    const bool wasPending = pendingString;
    // A formula waits for its string only until the next record of the sheet, unless the case
    // below restores the flag; a later string record then finds no cell to fill.
    pendingString = false;
    switch (r.type) {
      case 0x00FD:  // a shared string
        if (b.size() >= 10) sheet.Cell(row, col, strings.Get(p.U32(6)));
        break;
      case 0x0204:  // a label
      case 0x00D6: {
        if (!cell) break;
        BiffCursor c(r, 6);
        text.clear();
        // The characters read before the fault are still shown.
        if (!ReadXlString(c, text)) damaged = true;
        sheet.Cell(row, col, text);
        break;
      }
      case 0x0203:  // a number
        if (b.size() >= 14) {
          double v = 0;
          p.Copy(6, &v, sizeof v);
          sheet.Cell(row, col, FormatNumber(v));
        }
        break;
      case 0x027E:  // a packed number
        if (b.size() >= 10) sheet.Cell(row, col, RkNumber(p.U32(6)));
        break;
      case 0x00BD:  // packed numbers of adjacent cells
        if (b.size() >= 6) {
          // Row and first column take 4 bytes and the last column 2 at the end, with 6 bytes per
          // cell between. A 24-byte body holds 3 cells, their numbers at 6, 12 and 18, each after
          // 2 bytes of format.
          const size_t n = (b.size() - 6) / 6;
          for (size_t k = 0; k < n && !out.Full(); ++k)
            sheet.Cell(row, uint32_t(col + k), RkNumber(p.U32(4 + 6 * k + 2)));
        }
        break;
      case 0x0205:  // a boolean or an error
        // Byte 7 tells the kind: nonzero means that byte 6 is an error code, zero that it is a
        // truth value.
        if (b.size() >= 8)
          sheet.Cell(row, col, p.U8(7) ? ErrorText(p.U8(6)) : p.U8(6) ? "TRUE" : "FALSE");
        break;
      case 0x0006:  // a formula: its cached result
        if (b.size() >= 14) {
          // With 0xFFFF in its top two bytes the result is no number, and byte 6 gives its kind. A
          // string is not in this record, so the cell's place is kept until the string record
          // comes.
          if (p.U16(12) != 0xFFFF) {
            double v = 0;
            p.Copy(6, &v, sizeof v);
            sheet.Cell(row, col, FormatNumber(v));
          } else if (p.U8(6) == 0) {
            pendingString = true;
            pendingRow = row;
            pendingCol = col;
          } else if (p.U8(6) == 1) {
            sheet.Cell(row, col, p.U8(8) ? "TRUE" : "FALSE");
          } else if (p.U8(6) == 2) {
            sheet.Cell(row, col, ErrorText(p.U8(8)));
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
  if (ReaderOf(r.Body()).U16(0) != 0x0600) {
    result.unsupported = true;
    return result;
  }
  SharedStrings strings;
  std::vector<SheetPlace> sheets;
  bool ended = false;
  // Goes through the whole general part before any sheet is read, so the shared strings are
  // complete wherever their record stands.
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
      place.offset = ReaderOf(b).U32(0);
      // The name begins at byte 6 with a one-byte length, unlike the 16-bit length ReadXlString
      // expects. A name that breaks off is kept as far as it goes.
      BiffCursor c(r, 6);
      uint8_t cch, flags;
      if (c.Byte(cch) && c.Byte(flags)) c.Chars(cch, flags & 1, place.name);
      sheets.push_back(std::move(place));
    } else if (r.type == 0x00FC) {
      if (!strings.Load(r, result.capped)) result.damaged = true;
    }
  }
  // A missing end is only noted; the sheets found so far are still read.
  if (!ended) result.damaged = true;

  TextWriter out(maxText);
  bool first = true;
  // Sheets that do not overlap need no more than the stream's size in total, so twice that plus 64
  // KB leaves ample room. A sheet that exceeds what is left is reported as damaged.
  uint64_t budget = 2 * uint64_t(stream.size()) + (64u << 10);
  for (const SheetPlace& place : sheets) {
    if (out.Full()) break;
    // Each sheet with text ends its last line itself, so this adds a blank line between two
    // sheets.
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
  // The older name is tried only when there is no "Workbook" stream; a damaged one does not lead
  // here.
  if (read == CompoundRead::Missing) read = file.ReadStream(u"Book", kMaxOfficePart, stream);
  if (read == CompoundRead::Missing) return {};
  OfficeText result = WorkbookTextOfStream(stream, maxText);
  // An unsupported workbook keeps that as its only finding, as it has no text to be damaged or
  // cut.
  if (!result.unsupported && read == CompoundRead::Damaged) result.damaged = true;
  if (!result.unsupported && read == CompoundRead::Capped) result.capped = true;
  return result;
}

}  // namespace nvk::file_browser
