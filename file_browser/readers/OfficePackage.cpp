/*
 * Extracts the plain text of Word and Excel documents kept as ZIP packages. WalkPart reads a part
 * into memory, and WalkXml splits it into start tags, end tags and text runs for a sink that
 * tracks where it is with a few flags. The Word and sheet sinks write to one CappedText, whose
 * full state ends the walk and marks the result capped. Shared strings go to a buffer of their own
 * and must be walked before the first sheet, because cells look them up by index. A self-closing
 * element brings a Start and no End, so sinks must not wait for one.
 */
#include "file_browser/readers/OfficePackage.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/charset/Utf.h"
#include "file_browser/readers/PreviewPaging.h"
#include "file_browser/readers/ZipPackage.h"

namespace nvk::file_browser {

namespace {

// Prefixes are cut off, not resolved to namespaces: "w:t" and "t" both give "t".
std::string_view LocalName(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A NUL or an invalid code point from a damaged document shows as U+FFFD.
void AppendCodePoint(std::string& out, uint32_t cp) { nvk::utf::AppendUtf8(cp == 0 ? char32_t{0xFFFD} : char32_t(cp), out); }

// Character data with the predefined and numeric entities replaced; anything else stays as
// written.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    const size_t semi = s.find(';', i + 1);
    // A reference longer than 11 characters between '&' and ';' is taken for plain text, so a
    // stray '&' does not pair with a distant semicolon.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i++];
      continue;
    }
    const std::string_view ref = s.substr(i + 1, semi - i - 1);
    bool known = true;
    if (ref == "amp") out += '&';
    else if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      uint32_t cp = 0;
      size_t digits = 0;
      // Both bases share this loop: "#65" gives 6 * 10 + 5 = 65 and "#x41" gives 4 * 16 + 1 = 65,
      // both 'A'. One wrong digit rejects the whole reference.
      for (size_t k = hex ? 2 : 1; k < ref.size(); ++k, ++digits) {
        const char c = ref[k];
        uint32_t d;
        if (c >= '0' && c <= '9') d = uint32_t(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
        else { known = false; break; }
        cp = cp * (hex ? 16 : 10) + d;
        if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range, never wraps
      }
      // Without the digit count, "&#;" or "&#x;" would decode as code point 0; they stay as
      // written instead.
      if (known && digits > 0) AppendCodePoint(out, cp);
      else known = false;
    } else {
      known = false;
    }
    if (known) {
      // Decoded output is not scanned again, so "&amp;lt;" becomes the text "&lt;" and not '<'.
      i = semi + 1;
    } else {
      // Only the '&' is copied here; the characters after it go through the loop again and may
      // hold a valid reference of their own.
      out += s[i++];
    }
  }
  return out;
}

// Text written with a cap; once full, the walk stops.
class CappedText {
 public:
  explicit CappedText(size_t cap) : m_cap(cap) {}
  void Add(std::string_view s) {
    if (m_full) return;
    // The text never grows past the cap, so the subtraction cannot wrap. An exact fit does not
    // count as full: with cap 5, "abc" and "de" leave it open, while "abc" and "def" store "abcde"
    // and close it. Full therefore means that something was dropped.
    if (s.size() > m_cap - m_text.size()) {
      m_text.append(s.substr(0, m_cap - m_text.size()));
      m_full = true;
      return;
    }
    m_text.append(s);
  }
  void Add(char c) { Add(std::string_view(&c, 1)); }
  bool Full() const { return m_full; }
  std::string& Text() { return m_text; }

 private:
  size_t m_cap;
  std::string m_text;
  bool m_full = false;
};

// Only "t" elements inside a run give text, so deleted text and field instructions, which use
// other element names, stay out. Paragraph ends, tabs and breaks become characters.
class WordSink final : public XmlSink {
 public:
  explicit WordSink(CappedText& out) : m_out(out) {}
  void Start(std::string_view name, std::string_view, bool empty) override {
    const std::string_view n = LocalName(name);
    if (n == "r") {
      // A count rather than a flag, since a run can hold a text box whose paragraphs have runs of
      // their own; leaving the inner run must not end the outer one.
      if (!empty) ++m_run;
    } else if (n == "t" && m_run > 0) {
      if (!empty) m_inText = true;
    } else if (m_run > 0 && n == "tab") {
      m_out.Add('\t');
    } else if (m_run > 0 && (n == "br" || n == "cr")) {
      m_out.Add('\n');
    }
  }
  void End(std::string_view name) override {
    const std::string_view n = LocalName(name);
    if (n == "t") m_inText = false;
    else if (n == "r" && m_run > 0) --m_run;
    else if (n == "p") m_out.Add('\n');
  }
  void Text(std::string_view text) override {
    if (m_inText) m_out.Add(text);
  }
  bool Full() const override { return m_out.Full(); }

 private:
  CappedText& m_out;
  int m_run = 0;
  bool m_inText = false;
};

// The shared strings of a workbook, in one buffer (a part of many empty strings would otherwise
// cost a string object each).
class SharedStringsSink final : public XmlSink {
 public:
  static constexpr size_t kMaxStrings = 1u << 20;
  void Start(std::string_view name, std::string_view, bool empty) override {
    const std::string_view n = LocalName(name);
    if (n == "si") {
      // A self-closing item is recorded too; skipping it would shift the index of every string
      // after it.
      if (m_starts.size() < kMaxStrings) m_starts.push_back(m_all.size());
      if (!empty) m_inItem = true;
    } else if (n == "rPh") {
      // Phonetic runs hold a reading aid for the string, not part of its value, so their "t"
      // elements are passed over.
      if (!empty) m_inPhonetic = true;
    } else if (n == "t" && m_inItem && !m_inPhonetic) {
      if (!empty) m_inText = true;
    }
  }
  void End(std::string_view name) override {
    const std::string_view n = LocalName(name);
    if (n == "si") m_inItem = false;
    else if (n == "rPh") m_inPhonetic = false;
    else if (n == "t") m_inText = false;
  }
  void Text(std::string_view text) override {
    // The length argument is the room left under kMaxOfficePart; the min keeps it from wrapping,
    // and at the limit it is 0 and appends nothing.
    if (m_inText && m_starts.size() <= kMaxStrings) m_all.append(text.substr(0, kMaxOfficePart - std::min(kMaxOfficePart, m_all.size())));
  }
  std::string_view Get(size_t index) const {
    // An index past the table gives an empty string, which the sheet sink treats as an empty cell.
    if (index >= m_starts.size()) return {};
    // A string ends where the next one starts. With the buffer "abcde" and starts 0, 3, 3, index 0
    // is "abc", index 1 is empty and index 2 is "de". The view points into the buffer, so it holds
    // only until more text is added.
    const size_t end = index + 1 < m_starts.size() ? m_starts[index + 1] : m_all.size();
    return std::string_view(m_all).substr(m_starts[index], end - m_starts[index]);
  }

 private:
  std::string m_all;
  std::vector<size_t> m_starts;
  bool m_inItem = false;
  bool m_inPhonetic = false;
  bool m_inText = false;
};

// The zero-based column of a cell reference such as "AB12"; -1 without one.
int ColumnOf(std::string_view ref) {
  int col = 0;
  size_t i = 0;
  for (; i < ref.size() && i < 3; ++i) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    // Base 26 with digits 1 to 26: "AB" gives 1, then 1 * 26 + 2 = 28, and the final subtraction
    // makes it column 27.
    col = col * 26 + (c - 'A' + 1);
  }
  // A fourth letter makes the reference invalid. Three letters can still reach 18277 ("ZZZ"), so
  // the caller has to check the upper bound.
  if (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) return -1;
  return i == 0 ? -1 : col - 1;
}

// Writes a sheet's rows, placing each cell by its reference or, failing that, after the previous
// cell. A cell is written at its end tag, once its type and whole value are known.
class SheetSink final : public XmlSink {
 public:
  static constexpr int kMaxColumn = 16384;
  SheetSink(CappedText& out, const SharedStringsSink& strings) : m_out(out), m_strings(strings) {}
  void Start(std::string_view name, std::string_view attributes, bool empty) override {
    const std::string_view n = LocalName(name);
    if (n == "row") {
      m_written = 0;
      m_next = 0;
      // A self-closing row gets no End call, so its line break is written here to keep the row
      // count right.
      if (empty) m_out.Add('\n');
    } else if (n == "c") {
      m_type = XmlAttribute(attributes, "t");
      m_value.clear();
      const int at = ColumnOf(XmlAttribute(attributes, "r"));
      // Columns only move forward: a missing, out-of-range or backward reference falls back to
      // m_next. After column C (2), "E5" goes to 4, but a second "C5" goes to 3. The limit also
      // bounds the tabs a damaged reference can cause.
      m_cellColumn = at >= 0 && at < kMaxColumn && at >= m_next ? at : m_next;
      if (m_cellColumn < kMaxColumn) m_next = m_cellColumn + 1;
      m_inCell = !empty;
    } else if (n == "v" && m_inCell) {
      // Only "v" and "t" open a value, so the formula text in a cell's "f" element is not shown.
      if (!empty) m_inValue = true;
    } else if (n == "t" && m_inCell) {
      if (!empty) m_inValue = true;
    }
  }
  void End(std::string_view name) override {
    const std::string_view n = LocalName(name);
    if (n == "v" || n == "t") {
      m_inValue = false;
    } else if (n == "c" && m_inCell) {
      m_inCell = false;
      std::string shown;
      if (m_type == "s") {
        size_t index = 0;
        // At most nine digits are accepted, so an accepted index is at most 999999999 and cannot
        // overflow.
        bool number = !m_value.empty() && m_value.size() < 10;
        for (char c : m_value) {
          if (c < '0' || c > '9') number = false;
          else index = index * 10 + size_t(c - '0');
        }
        if (number) shown = m_strings.Get(index);
      } else if (m_type == "b") {
        shown = m_value == "1" ? "TRUE" : m_value == "0" ? "FALSE" : m_value;
      } else {
        // Other types show the value as stored, without the cell's number format; a date appears
        // as its serial number.
        shown = m_value;
      }
      // Tabs wait until a cell has something to show, so empty cells at a row's end leave none.
      // With values in A and D only, D's end writes three tabs and then its text.
      if (shown.empty()) return;
      for (; m_written < m_cellColumn; ++m_written) m_out.Add('\t');
      m_out.Add(shown);
    } else if (n == "row") {
      m_out.Add('\n');
    }
  }
  void Text(std::string_view text) override {
    if (m_inValue && m_value.size() < kMaxOfficeText) m_value.append(text.substr(0, kMaxOfficeText - m_value.size()));
  }
  bool Full() const override { return m_out.Full(); }

 private:
  CappedText& m_out;
  const SharedStringsSink& m_strings;
  std::string m_type;
  std::string m_value;
  int m_written = 0;  // the column the text written so far ends in
  int m_next = 0;     // the column of a cell without a reference
  int m_cellColumn = 0;
  bool m_inCell = false;
  bool m_inValue = false;
};

// The sheet parts in their number order (sheet2 before sheet10).
std::vector<const ZipEntry*> SheetParts(const ZipPackage& zip) {
  // The pointers refer to the package's own entries, so the result must not outlive the
  // ZipPackage.
  std::vector<std::pair<uint64_t, const ZipEntry*>> found;
  static const std::string kPrefix = "xl/worksheets/sheet";
  for (const ZipEntry& e : zip.Entries()) {
    if (e.name.size() <= kPrefix.size() + 4 || e.name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    if (e.name.compare(e.name.size() - 4, 4, ".xml") != 0) continue;
    const std::string digits = e.name.substr(kPrefix.size(), e.name.size() - kPrefix.size() - 4);
    // Nine digits at most keep the number well within range; names with anything but digits in
    // this place are dropped below.
    if (digits.empty() || digits.size() > 9) continue;
    uint64_t number = 0;
    bool ok = true;
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      number = number * 10 + uint64_t(c - '0');
    }
    if (ok) found.emplace_back(number, &e);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Cutting after the sort keeps the lowest-numbered sheets, whatever order the package lists them
  // in.
  if (found.size() > kMaxSheets) found.resize(kMaxSheets);
  std::vector<const ZipEntry*> parts;
  for (const auto& f : found) parts.push_back(f.second);
  return parts;
}

// Reads and walks one part; records a cut or a fault in the result.
void WalkPart(const ZipPackage& zip, const ZipEntry* entry, XmlSink& sink, OfficeText& result) {
  // A part that is not there is no fault: a workbook without text cells may have no shared
  // strings.
  if (entry == nullptr) return;
  std::string xml;
  const ZipRead read = zip.Read(*entry, kMaxOfficePart, xml);
  if (read == ZipRead::Capped) result.capped = true;
  if (read == ZipRead::Damaged || read == ZipRead::Missing) result.damaged = true;
  // The walk runs whatever the read returned, so the text before a cut or damaged place is still
  // kept.
  if (!WalkXml(xml, sink)) result.damaged = true;
}

}  // namespace

bool WalkXml(std::string_view xml, XmlSink& sink) {
  size_t depth = 0;
  size_t i = 0;
  const size_t n = xml.size();
  while (i < n) {
    // Stopping for a full sink counts as success, so a capped text is not reported as damaged.
    if (sink.Full()) return true;
    if (xml[i] != '<') {
      const size_t lt = xml.find('<', i);
      const size_t end = lt == std::string_view::npos ? n : lt;
      // The decoded string lives only for this call; a sink has to copy what it keeps.
      sink.Text(DecodeEntities(xml.substr(i, end - i)));
      i = end;
      continue;
    }
    const std::string_view rest = xml.substr(i);
    // Comments and CDATA must be tested before the general "<!" case, which would end them at
    // their first '>'.
    if (rest.starts_with("<!--")) {
      const size_t e = xml.find("-->", i + 4);
      if (e == std::string_view::npos) return false;
      i = e + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const size_t e = xml.find("]]>", i + 9);
      if (e == std::string_view::npos) return false;
      // CDATA is passed on undecoded, since entities have no meaning inside it.
      sink.Text(xml.substr(i + 9, e - i - 9));
      i = e + 3;
    } else if (rest.starts_with("<?")) {
      const size_t e = xml.find("?>", i + 2);
      if (e == std::string_view::npos) return false;
      i = e + 2;
    } else if (rest.starts_with("<!")) {
      const size_t e = xml.find('>', i + 2);
      if (e == std::string_view::npos) return false;
      i = e + 1;
    } else if (rest.starts_with("</")) {
      const size_t e = xml.find('>', i + 2);
      if (e == std::string_view::npos) return false;
      std::string_view name = xml.substr(i + 2, e - i - 2);
      while (!name.empty() && IsXmlSpace(name.back())) name.remove_suffix(1);
      // End tags are not matched against their start tags, so a stray one must not take the depth
      // below zero; sinks may likewise see an End without a Start.
      if (depth > 0) --depth;
      sink.End(name);
      i = e + 1;
    } else {
      // A start tag: its end is the first '>' outside a quoted value.
      size_t e = i + 1;
      char quote = 0;
      for (; e < n; ++e) {
        const char c = xml[e];
        // Inside quotes only the same quote character counts, so the '>' in a="x>y" does not end
        // the tag.
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (e >= n) return false;
      std::string_view inside = xml.substr(i + 1, e - i - 1);
      const bool empty = !inside.empty() && inside.back() == '/';
      if (empty) inside.remove_suffix(1);
      size_t nameEnd = 0;
      while (nameEnd < inside.size() && !IsXmlSpace(inside[nameEnd])) ++nameEnd;
      // Self-closing elements have no end tag to lower the depth again, so they are not counted.
      if (!empty && ++depth > kMaxXmlDepth) return false;
      sink.Start(inside.substr(0, nameEnd), inside.substr(nameEnd), empty);
      i = e + 1;
    }
  }
  return true;
}

std::string XmlAttribute(std::string_view attributes, std::string_view name) {
  size_t i = 0;
  const size_t n = attributes.size();
  while (i < n) {
    while (i < n && IsXmlSpace(attributes[i])) ++i;
    const size_t nameStart = i;
    while (i < n && attributes[i] != '=' && !IsXmlSpace(attributes[i])) ++i;
    const std::string_view attr = attributes.substr(nameStart, i - nameStart);
    while (i < n && IsXmlSpace(attributes[i])) ++i;
    // A word without '=' is skipped and the search goes on with the next one.
    if (i >= n || attributes[i] != '=') {
      if (i == nameStart) ++i;
      continue;
    }
    ++i;
    while (i < n && IsXmlSpace(attributes[i])) ++i;
    if (i >= n || (attributes[i] != '"' && attributes[i] != '\'')) return {};
    const char quote = attributes[i++];
    const size_t close = attributes.find(quote, i);
    if (close == std::string_view::npos) return {};
    // The first match wins. Values are stepped over whole, so a name that appears inside another
    // attribute's value is not found. An absent attribute and an empty one both return an empty
    // string.
    if (LocalName(attr) == name) return DecodeEntities(attributes.substr(i, close - i));
    i = close + 1;
  }
  return {};
}

OfficePackageKind GetOfficePackageKind(const std::string& path) {
  ZipPackage zip;
  if (!zip.Open(path)) return OfficePackageKind::None;
  // Word is tested first, as in ReadOfficePackageText; both must keep this order to agree on a
  // package holding both parts.
  if (zip.Find("word/document.xml")) return OfficePackageKind::Word;
  if (zip.Find("xl/workbook.xml")) return OfficePackageKind::Excel;
  return OfficePackageKind::None;
}

OfficeText ReadOfficePackageText(const std::string& path, size_t maxText) {
  OfficeText result;
  ZipPackage zip;
  if (!zip.Open(path)) return result;
  CappedText out(maxText);
  if (const ZipEntry* document = zip.Find("word/document.xml")) {
    result.kind = OfficePackageKind::Word;
    WordSink sink(out);
    WalkPart(zip, document, sink, result);
  } else if (zip.Find("xl/workbook.xml")) {
    result.kind = OfficePackageKind::Excel;
    SharedStringsSink strings;
    WalkPart(zip, zip.Find("xl/sharedStrings.xml"), strings, result);
    bool first = true;
    for (const ZipEntry* sheet : SheetParts(zip)) {
      if (out.Full()) break;
      // Each row already ends in a line break, so one more makes the empty line between sheets.
      if (!first) out.Add('\n');
      first = false;
      // A new sink for each sheet keeps the flags of one cut off inside a cell from leaking into
      // the next.
      SheetSink sink(out, strings);
      WalkPart(zip, sheet, sink, result);
    }
  } else {
    return result;
  }
  if (out.Full()) result.capped = true;
  const std::string& raw = out.Text();
  // The conversion comes last because the sinks store the document's bytes unchecked.
  result.text = BytesToUtf8(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  return result;
}

}  // namespace nvk::file_browser
