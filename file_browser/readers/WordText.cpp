/*
 * Turns the main text of a binary Word document into plain text. ReadFib takes the text length and
 * the place of the piece table from the header, FindPieceTable cuts that table out of the table
 * stream, and WordTextCore walks its pieces in order, decoding each as 8-bit or UTF-16 text. The
 * characters pass through WordChars, which hides field codes and lays out table cells, into a
 * TextWriter created with the caller's text limit.
 */
#include "file_browser/readers/WordText.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/ByteReader.h"
#include "file_browser/readers/OfficeTextWriter.h"

namespace nvk::file_browser {

namespace {

using namespace office_text;

// The 8-bit text of a document's compressed pieces is code page 1252.
char32_t Cp1252(uint8_t b) {
  // Only 0x80 to 0x9F differ from Latin-1, so 32 slots are enough: 0x80 gives U+20AC, while 0xE9
  // is returned unchanged. The 0xFFFD slots are bytes the code page leaves undefined.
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
        // Once one field is too deep, the fields inside it are counted in m_deeper as well, so
        // that each end mark is matched with the right begin mark.
        if (m_fields.size() < kMaxFieldDepth && m_deeper == 0) {
          m_fields.push_back(true);
          ++m_inCode;
        } else {
          ++m_deeper;
        }
        return;
      case 0x14:  // separator: the result follows
        // m_inCode equals the number of true entries in m_fields. A second separator in the same
        // field finds false here and must not lower the count again.
        if (m_deeper == 0 && !m_fields.empty() && m_fields.back()) {
          m_fields.back() = false;
          --m_inCode;
        }
        return;
      case 0x15:  // field ends
        if (m_deeper > 0) {
          --m_deeper;
        } else if (!m_fields.empty()) {
          // A field without a separator has no result and is still in its code when it ends.
          if (m_fields.back()) --m_inCode;
          m_fields.pop_back();
        }
        return;
      default:
        break;
    }
    // The count covers all open fields, so a result nested inside another field's code stays
    // hidden.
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

// When ok and unsupported are both false, the header is too short or malformed, and WordTextCore
// reports the document as damaged.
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
  const ByteReader d = ReaderOf(doc);
  const size_t n = doc.size();
  if (n < 34 || d.U16(0) != 0xA5EC) return f;
  const uint16_t nFib = d.U16(2);
  const uint16_t flags = d.U16(0x0A);
  // Word 95 and older lay out the header otherwise; encrypted text cannot be read.
  if (nFib < 0x00C0 || (flags & 0x0100) != 0) {
    f.unsupported = true;
    return f;
  }
  f.tableOne = (flags & 0x0200) != 0;
  size_t at = 32;
  // After 32 fixed bytes come three arrays, each behind a 16-bit count: 16-bit values, 32-bit
  // values, then pairs of offset and length. With csw 14 the second count is at 32 + 2 + 28 = 62;
  // with cslw 22 the third is at 64 + 88 = 152 and the pairs start at 154.
  const size_t csw = d.U16(at);
  at += 2 + csw * 2;
  if (at + 2 > n) return f;
  const size_t cslw = d.U16(at);
  const size_t lw = at + 2;
  at = lw + cslw * 4;
  if (cslw < 4 || at + 2 > n) return f;
  const size_t pairs = d.U16(at);
  const size_t fcLcb = at + 2;
  // Pair 33 locates the complex part, so at least 34 pairs must be present and lie inside the
  // stream before it is read.
  if (pairs < 34 || fcLcb + 34 * 8 > n) return f;
  f.ccpText = d.U32(lw + 12);
  f.fcClx = d.U32(fcLcb + 33 * 8);
  f.lcbClx = d.U32(fcLcb + 33 * 8 + 4);
  f.ok = f.ccpText <= 0x7FFFFFFF;
  return f;
}

// The piece table inside the complex part: past the property runs, the one piece table.
bool FindPieceTable(std::string_view table, uint32_t fcClx, uint32_t lcbClx, std::string_view& plc) {
  if (uint64_t(fcClx) + lcbClx > table.size()) return false;
  const ByteReader d = ReaderOf(table);
  size_t i = fcClx;
  const size_t end = size_t(fcClx) + lcbClx;
  while (i < end) {
    if (d.U8(i) == 0x01) {
      if (end - i < 3) return false;
      // Skips a property run: a tag byte, a 16-bit length and the data. A length reaching past the
      // end stops the loop, and the search fails.
      i += 3 + d.U16(i + 1);
    } else if (d.U8(i) == 0x02) {
      if (end - i < 5) return false;
      const uint32_t lcb = d.U32(i + 1);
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
  const ByteReader p = ReaderOf(plc);
  const ByteReader d = ReaderOf(doc);
  const size_t pieces = (plc.size() - 4) / 12;
  // n pieces have n + 1 character positions of 4 bytes, followed by n descriptors of 8 bytes. A
  // table of 28 bytes thus holds two pieces, with descriptors from byte 12.
  const size_t descriptors = 4 * (pieces + 1);
  for (size_t k = 0; k < pieces && !out.Full(); ++k) {
    const uint32_t cpStart = p.U32(4 * k);
    const uint32_t cpEnd = p.U32(4 * k + 4);
    if (cpEnd < cpStart) {
      result.damaged = true;
      break;
    }
    // Positions from ccpText on belong to footnotes, headers and other text outside the main
    // document.
    if (cpStart >= fib.ccpText) break;
    const uint64_t count = std::min(cpEnd, fib.ccpText) - cpStart;
    const uint32_t fcRaw = p.U32(descriptors + 8 * k + 2);
    const bool compressed = (fcRaw & 0x40000000u) != 0;
    // Bit 30 marks 8-bit text, whose stored value is twice the byte offset: 0x40000800 means byte
    // 0x400, while 0x00000800 means UTF-16 text at byte 0x800.
    const uint64_t offset = compressed ? (fcRaw & 0x3FFFFFFFu) / 2 : (fcRaw & 0x3FFFFFFFu);
    const uint64_t width = compressed ? 1 : 2;
    const uint64_t avail = offset < doc.size() ? (doc.size() - offset) / width : 0;
    const uint64_t take = std::min(count, avail);
    for (uint64_t c = 0; c < take && !out.Full(); ++c) {
      if (compressed)
        emit(Cp1252(d.U8(offset + c)));
      else
        utf16.Unit(d.U16(offset + 2 * c), emit);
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
  // The streams count as complete here, so a piece running past the end is reported as damaged,
  // not capped.
  return WordTextCore(wordDocument, false, table, true, maxText);
}

OfficeText ReadWordText(const CompoundFile& file, size_t maxText) {
  std::string doc;
  const CompoundRead docRead = file.ReadStream(u"WordDocument", kMaxOfficePart, doc);
  if (docRead == CompoundRead::Missing) return {};
  // Parsed here only to choose the table stream; WordTextCore parses the header again for itself.
  const FibFacts fib = ReadFib(doc);
  std::string table;
  const CompoundRead tableRead = file.ReadStream(fib.tableOne ? u"1Table" : u"0Table", kMaxOfficePart, table);
  OfficeText result = WordTextCore(doc, docRead == CompoundRead::Capped, table, tableRead != CompoundRead::Missing, maxText);
  // A missing table stream is already reported as damaged through haveTable. An unsupported
  // document keeps that one verdict.
  if (!result.unsupported && (docRead == CompoundRead::Damaged || tableRead == CompoundRead::Damaged)) result.damaged = true;
  return result;
}

}  // namespace nvk::file_browser
