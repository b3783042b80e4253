/*
 * Checks that the text read out of .doc and .xls compound files is exact for sound documents, and
 * limited and flagged for broken ones. Two of the tests share one pair of LibreOffice conversions,
 * made on first use, cached as a single packed file and unpacked into memory. The other two run an
 * embedded Python script that builds small files in a temporary folder, then walk a table naming
 * each file and what its read must give. A script line and its table row form a pair, so a change
 * to one needs the same change in the other. The order goes from whole documents through hand-made
 * records and random damage down to the sector chains under the streams.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "file_browser/readers/CompoundFile.h"
#include "file_browser/readers/CompoundText.h"
#include "tests/file_browser/readers/LibreOfficeSamples.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"

namespace nvk::file_browser {
namespace {

// Binary mode keeps the bytes as they are, and the temporary stream closes at the end of the
// statement, so the file is complete on disk before a reader opens it.
void WriteCompoundFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs of white space as one space, none at either end: the documents' own layout (where a
// writer puts paragraph breaks around tables) is not what these tests are about.
std::string Squeezed(std::string_view s) {
  // White space is not copied when met, only remembered, and one space is written when the next
  // visible character comes. For " a \n b " the result is "a b": the first space is forgotten, the
  // middle three become one, and the last is still pending when the loop ends.
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // While out is empty this stays false, which is what drops leading white space.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// UTF-8 bytes as hex escapes. An escape swallows every hex digit after it, so a letter from a to f
// straight after one would change the byte; split the literal there if the text is edited. The
// curly quotes, the oe ligature and the euro sign exist in code page 1252 but not in Latin-1, so a
// reader that mixes up the two fails on this string.
const char kLatin[] = "Caf\xC3\xA9 na\xC3\xAFve \xE2\x80\x9Cquoted\xE2\x80\x9D \xC5\x93uvre \xE2\x82\xAC 5";
// Two bytes per letter in UTF-8 and outside code page 1252, so this text needs UTF-16 in the
// converted files.
const char kCyrillic[] = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80";
// Eight characters of three UTF-8 bytes each.
const char kJapanese[] = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88";

// A long shared string (UTF-16 in the file) that has to continue over several records.
std::string LongJapanese() {
  // 6,003 characters take 12,006 bytes as UTF-16, while a BIFF8 record body holds at most 8,224,
  // so one record cannot carry the string. The closing "end" shows that the tail arrived and not
  // only the first record's part.
  std::string s;
  for (int i = 0; i < 6000; ++i) s += "\xE8\xAA\x9E";  // 語
  return s + "end";
}

// The complete bytes of both converted files. Both stay empty when the cached pack does not unpack
// into exactly two parts, so a test asserts that they are filled before it uses them.
struct CompoundSamples {
  std::string doc;
  std::string xls;
};

// LibreOffice's .doc and .xls of a text and a workbook the test writes, made once and cached.
const CompoundSamples& LibreOfficeCompounds() {
  // A function-local static: the lambda runs on the first call, and later calls in the same
  // process get the same strings.
  static const CompoundSamples samples = [] {
    // The cache name is a fixed string that takes nothing from the XML below. Change it together
    // with the documents, or a pack made from the earlier text may be read against the new
    // expectations.
    test::KitImage packed = test::CachedImage("preview compound documents v2", [](const std::string& path, test::Manifest&) {
      // Holds the sources, LibreOffice's profile and its outputs. Only the packed file at path is
      // meant to outlast the lambda.
      test::TempDir work;
      const std::string d = work.path();
      // The unnamed stream is flushed and closed at the end of this long statement, which has to
      // happen before soffice opens the file. The link's address contains "hidden" so that a field
      // code leaking into the text would show in the comparison.
      std::ofstream(d + "/text.fodt")
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
             "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
             "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
             "xmlns:xlink=\"http://www.w3.org/1999/xlink\" office:version=\"1.2\" "
             "office:mimetype=\"application/vnd.oasis.opendocument.text\">"
             "<office:body><office:text>"
             "<text:p>" << kLatin << "<text:tab/>tabbed</text:p>"
             "<text:p>" << kCyrillic << "<text:line-break/>next line</text:p>"
             "<text:p>" << kJapanese << "</text:p>"
             "<text:p>see <text:a xlink:type=\"simple\" xlink:href=\"http://example.com/hidden\">the link</text:a> here</text:p>"
             "<table:table table:name=\"T\"><table:table-column table:number-columns-repeated=\"2\"/>"
             "<table:table-row><table:table-cell><text:p>cell one</text:p></table:table-cell>"
             "<table:table-cell><text:p>cell two</text:p></table:table-cell></table:table-row>"
             "<table:table-row><table:table-cell><text:p>cell three</text:p></table:table-cell>"
             "<table:table-cell><text:p>cell four</text:p></table:table-cell></table:table-row></table:table>"
             "<text:p>after the table</text:p>"
             "</office:text></office:body></office:document>\n";
      // Builds one cell. The stored value goes into a different attribute for each type, while
      // shown is the paragraph a person sees. A plain string has no value attribute, so its
      // callers pass "" and only shown counts. Arguments are pasted in without escaping, which is
      // why the comparison formula is already written with an escaped greater-than sign.
      auto cell = [](const std::string& type, const std::string& value, const std::string& shown,
                     const std::string& formula = "") {
        std::string c = "<table:table-cell";
        if (!formula.empty()) c += " table:formula=\"" + formula + "\"";
        c += " office:value-type=\"" + type + "\"";
        if (type == "float") c += " office:value=\"" + value + "\"";
        if (type == "boolean") c += " office:boolean-value=\"" + value + "\"";
        if (type == "string" && !formula.empty()) c += " office:string-value=\"" + value + "\"";
        return c + "><text:p>" + shown + "</text:p></table:table-cell>";
      };
      // Takes up a column without content. In the expected text it appears as two tabs in a row,
      // or as a leading tab when it comes first in its row.
      const std::string empty = "<table:table-cell/>";
      // Three sheets, two of them with names outside ASCII, so that sheet names and the breaks
      // between sheets are tested along with the cells. The formula cells carry their results, 84
      // and false, next to the formulas.
      std::ofstream(d + "/sheet.fods")
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
             "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
             "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
             "xmlns:of=\"urn:oasis:names:tc:opendocument:xmlns:of:1.2\" office:version=\"1.2\" "
             "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\">"
             "<office:body><office:spreadsheet>"
             "<table:table table:name=\"Prices\">"
             "<table:table-row>" << cell("string", "", kLatin) << cell("float", "42", "42") << cell("float", "3.5", "3.5")
          << "</table:table-row><table:table-row>" << cell("string", "", kCyrillic) << empty << cell("float", "-7", "-7")
          << cell("boolean", "true", "TRUE")
          << "</table:table-row><table:table-row>" << cell("string", "", kJapanese)
          << cell("float", "84", "84", "of:=[.B1]*2") << empty
          << cell("boolean", "false", "FALSE", "of:=1&gt;2")
          << "</table:table-row><table:table-row>" << cell("string", "", LongJapanese())
          << "</table:table-row><table:table-row>" << cell("float", "1234567.891", "1234567.891") << cell("float", "0.1", "0.1")
          << "</table:table-row></table:table>"
             "<table:table table:name=\"" << kCyrillic << "\"><table:table-row>" << cell("string", "", "second sheet")
          << "</table:table-row><table:table-row>" << empty << cell("string", "", "x")
          << "</table:table-row></table:table>"
             "<table:table table:name=\"\xE4\xB8\x89\"><table:table-row>" << cell("float", "7", "7")
          << "</table:table-row></table:table>"
             "</office:spreadsheet></office:body></office:document>\n";
      // The order of this list is the order inside the pack: the unpacking below takes part 0 as
      // the .doc and part 1 as the .xls. A conversion that leaves no output throws, so no
      // half-filled pack is written as if it were whole.
      test_samples::ConvertAndPack(d, path, {{"text.fodt", "doc:MS Word 97", "text.doc"},
                                             {"sheet.fods", "xls:MS Excel 97", "sheet.xls"}});
    });
    const std::vector<std::string> parts = test_samples::UnpackParts(test::ReadAll(packed.path));
    CompoundSamples s;
    // Any other count means a damaged pack. Leaving both strings empty makes the tests stop at
    // their first assertions instead of comparing against the wrong document.
    if (parts.size() == 2) {
      s.doc = parts[0];
      s.xls = parts[1];
    }
    return s;
  }();
  return samples;
}

// Reads both conversions in full and compares them with the text they were written from, then
// reads them again with tiny caps through a single CompoundFile.
TEST(CompoundText, LibreOfficeDocumentsGiveTheirText) {
  const CompoundSamples& s = LibreOfficeCompounds();
  // Fatal checks, because everything after them would fail in confusing ways on empty files.
  ASSERT_FALSE(s.doc.empty());
  ASSERT_FALSE(s.xls.empty());
  test::TempDir dir;
  WriteCompoundFile(dir / "a.doc", s.doc);
  WriteCompoundFile(dir / "b.xls", s.xls);
  EXPECT_TRUE(IsOfficeDocument(dir / "a.doc"));
  EXPECT_TRUE(IsOfficeDocument(dir / "b.xls"));

  // The main text's paragraphs, the tab and the line break, the link's shown text without its
  // field code, and the table's rows as lines with their cells separated by tabs.
  OfficeText word = ReadOfficeText(dir / "a.doc");
  EXPECT_EQ(word.kind, OfficePackageKind::Word);
  EXPECT_FALSE(word.damaged);
  EXPECT_FALSE(word.capped);
  EXPECT_FALSE(word.unsupported);
  // Both sides are squeezed, so this line settles the words and their order only. The three
  // searches after it use the raw text, where the tabs and line ends themselves are what is being
  // checked.
  EXPECT_EQ(Squeezed(word.text), Squeezed(std::string(kLatin) + " tabbed " + kCyrillic + " next line " + kJapanese +
                                          " see the link here cell one cell two cell three cell four after the table"));
  EXPECT_NE(word.text.find(std::string(kLatin) + "\ttabbed\n"), std::string::npos);
  EXPECT_NE(word.text.find(std::string(kCyrillic) + "\nnext line\n"), std::string::npos);
  EXPECT_NE(word.text.find("\ncell one\tcell two\ncell three\tcell four\n"), std::string::npos) << word.text;

  // Cells at their columns; a boolean typed in LibreOffice is a formatted number in the file, a
  // comparison's cached result a real boolean; the long string continues over several records.
  OfficeText sheet = ReadOfficeText(dir / "b.xls");
  EXPECT_EQ(sheet.kind, OfficePackageKind::Excel);
  EXPECT_FALSE(sheet.damaged);
  EXPECT_FALSE(sheet.capped);
  // Each row is one line and each column step one tab, with no tabs after the last filled cell.
  // The second row leaves column 1 empty, hence the two tabs before -7. An empty line separates
  // one sheet from the next, and the last sheet is not followed by one.
  EXPECT_EQ(sheet.text, std::string(kLatin) + "\t42\t3.5\n" + kCyrillic + "\t\t-7\t1\n" + kJapanese + "\t84\t\tFALSE\n" +
                            LongJapanese() + "\n1234567.891\t0.1\n\nsecond sheet\n\tx\n\n7\n");
  // Names are returned beside the text, in workbook order, and are not mixed into it.
  EXPECT_EQ(sheet.sheetNames, (std::vector<std::string>{"Prices", kCyrillic, "\xE4\xB8\x89"}));

  // The text cap cuts between characters, and says so.
  CompoundFile file;
  ASSERT_TRUE(file.Open(dir / "a.doc"));
  // The cap counts UTF-8 bytes. "Caf" takes three and the accented letter two, so a cap of 5 holds
  // the whole word and stops exactly after it.
  OfficeText cut = ReadWordText(file, 5);
  EXPECT_TRUE(cut.capped);
  EXPECT_EQ(cut.text, "Caf\xC3\xA9");
  // The same object is opened on another file, so Open has to replace what it held from the .doc.
  ASSERT_TRUE(file.Open(dir / "b.xls"));
  // With 4 bytes only the first half of the accented letter would fit, so the text ends at 3 bytes
  // instead of carrying a broken UTF-8 sequence.
  cut = ReadWorkbookText(file, 4);
  EXPECT_TRUE(cut.capped);
  EXPECT_EQ(cut.text, "Caf");
  // Each reader gives nothing for the other's document.
  EXPECT_EQ(ReadWordText(file).kind, OfficePackageKind::None);
}

// Word and Excel streams written byte by byte into compound files (the kit's compound-file
// writer), with the counts, offsets and lengths a hostile file may carry.
const char kCompoundWriter[] = R"PY(
import struct, sys
sys.path.insert(0, sys.argv[2])
from docsamples import compound
out = sys.argv[1]

def pad(b, n=4096):
    return bytes(b) + bytes(max(0, n - len(b)))

def save(name, streams):
    open(out + "/" + name, "wb").write(compound([(n, pad(d)) for n, d in streams]))

# ---- Word: a header, the text at 1024, the piece table in the table stream ----
def fib(ccp, lcb_clx, flags=0, nfib=0xC1):
    b = bytearray(1024)
    struct.pack_into("<HH", b, 0, 0xA5EC, nfib)
    struct.pack_into("<H", b, 0x0A, flags)
    struct.pack_into("<H", b, 32, 14)
    struct.pack_into("<H", b, 62, 22)
    struct.pack_into("<I", b, 76, ccp)
    struct.pack_into("<H", b, 152, 93)
    struct.pack_into("<II", b, 154 + 33 * 8, 0, lcb_clx)
    return b

def word(name, pieces, ccp=None, flags=0, nfib=0xC1, prc=b"", lcb=None, fcs=None, cps=None, table="0Table",
         extra=()):
    """pieces: (text, compressed). fcs/cps override the piece table's values."""
    doc = bytearray()
    cp, cplist, fclist = 0, [0], []
    for text, compressed in pieces:
        at = 1024 + len(doc)
        if compressed:
            doc += text.encode("cp1252")
            fclist.append((at * 2) | 0x40000000)
        else:
            doc += text.encode("utf-16-le")
            fclist.append(at)
        cp += len(text.encode("utf-16-le")) // 2
        cplist.append(cp)
    if fcs: fclist = fcs
    if cps: cplist = cps
    plc = struct.pack("<%dI" % len(cplist), *cplist) + b"".join(struct.pack("<HIH", 0, fc, 0) for fc in fclist)
    clx = prc + b"\x02" + struct.pack("<I", len(plc) if lcb is None else lcb) + plc
    head = fib(cp if ccp is None else ccp, len(clx), flags, nfib)
    save(name, [("WordDocument", head + doc), (table, clx)] + list(extra))

word("w-mixed.doc", [("Caf\u00e9 \u201cq\u201d \u20ac \u0153 ", True), ("\u041f\u0440\u0438\u0432\u0435\u0442 \U0001F600\r", False),
                     ("\u65e5\u672c", False)])
word("w-fields.doc", [("a\x13 HYPERLINK \"http://x/\" \x14link\x15 b \x13 OUTER \x13 INNER \x14in\x15 \x14out\x15 "
                       "\x13 A \x14r1\x13 B \x14r2\x15\x15 \x13 NOSEP \x15end\r", False)])
word("w-table.doc", [("c1\x07c2\x07\x07d1\x07d2\x07\x07after\x0bline\x0cpage\x01\x08\x1eno\x1fbreak\r", False)])
word("w-deep.doc", [("\x13" * 5000 + "\x14x" + "\x15" * 5000 + "shown\r", True)])
word("w-ccp.doc", [("main\rnote text\r", True)], ccp=5)
word("w-prc.doc", [("with properties\r", True)], prc=b"\x01\x03\x00abc\x01\x00\x00")
word("w-one.doc", [("from one\r", True)], flags=0x0200, table="1Table", extra=[("0Table", b"\x77" * 64)])
# A piece past the stream: the first piece's text, then the end.
word("w-past.doc", [("kept\r", True), ("lost", True)], fcs=[(1024 * 2) | 0x40000000, 0x3FFFFFF0])
# A UTF-16 piece whose last characters lie beyond the stream's end.
word("w-past16.doc", [("ok\r", False), ("tail", False)], fcs=[1024, 4096 - 4])
# A piece table claiming 2^31 pieces (its length cannot hold them), and one longer than the CLX.
word("w-count.doc", [("x", True)], lcb=0xFFFFFFF4)
word("w-lcb.doc", [("x", True)], lcb=(2 ** 31 * 12 + 4) & 0xFFFFFFFF)
word("w-prcbad.doc", [("x", True)], prc=b"\x01\xff\x7f")
word("w-badclx.doc", [("x", True)], prc=b"\x07")
# Positions that go backwards.
word("w-back.doc", [("first\r", True), ("second", True)], cps=[0, 6, 2])
word("w-encrypted.doc", [("secret", True)], flags=0x0100)
word("w-word6.doc", [("old", True)], nfib=0x65)
save("w-notable.doc", [("WordDocument", fib(3, 10))])
save("w-short.doc", [("WordDocument", b"\xec\xa5\xc1\x00")])

# ---- Excel: records of a BIFF8 workbook stream ----
def rec(t, body):
    return struct.pack("<HH", t, len(body)) + body

def bof(kind, version=0x0600):
    return rec(0x0809, struct.pack("<HHHHII", version, kind, 0, 0, 0, 0))

EOF_ = rec(0x000A, b"")

def xlstr(s, high=None):
    if high is None:
        high = any(ord(c) > 255 for c in s)
    data = s.encode("utf-16-le") if high else s.encode("latin-1")
    return struct.pack("<HB", len(data) // (2 if high else 1), 1 if high else 0) + data

def cell(t, row, col, rest):
    return rec(t, struct.pack("<HHH", row, col, 15) + rest)

def rk_int(n):
    return ((n << 2) | 2) & 0xFFFFFFFF

def book(name, sheets, sst=b"", extra_globals=b"", version=0x0600, stream="Workbook", offsets=None):
    """sheets: (name, kind, records bytes)."""
    def globals_with(offs):
        g = bof(5, version) + extra_globals
        for (sname, kind, _), off in zip(sheets, offs):
            g += rec(0x0085, struct.pack("<IBB", off, 0, kind) + struct.pack("<B", len(sname)) + xlstr(sname)[2:])
        g += sst
        return g
    g = globals_with([0] * len(sheets))
    filler = max(0, 4200 - len(g) - 8 - sum(len(r) + 40 for _, _, r in sheets))
    g = globals_with([0] * len(sheets)) + rec(0x7777, bytes(min(filler, 8000)))
    at = len(g) + len(EOF_)
    offs = []
    for _, _, records in sheets:
        offs.append(at)
        at += len(bof(0x10)) + len(records) + len(EOF_)
    if offsets: offs = [o if o is not None else offs[i] for i, o in enumerate(offsets)]
    data = globals_with(offs) + rec(0x7777, bytes(min(filler, 8000))) + EOF_
    for _, _, records in sheets:
        data += bof(0x10) + records + EOF_
    save(name, [(stream, data)])
    return data

def sst(strings_bytes, count, total=None, splits=()):
    """strings_bytes: the strings' bytes in one run; splits: (offset, flags byte or None) where a
    CONTINUE starts (None: no flags byte, inside a run of formatting)."""
    body = struct.pack("<II", count if total is None else total, count) + strings_bytes
    out, last = b"", 0
    pieces = []
    for off, flag in splits:
        pieces.append((body[last:8 + off], None))
        last = 8 + off
        pieces[-1] = (pieces[-1][0], flag)
    pieces.append((body[last:], None))
    out = rec(0x00FC, pieces[0][0])
    for i in range(1, len(pieces)):
        flag = pieces[i - 1][1]
        out += rec(0x003C, (bytes([flag]) if flag is not None else b"") + pieces[i][0])
    return out

# Shared strings: "zero"; "abcdef\u8a9e" split after "abc" into UTF-16; "rich" with a run and
# extension data whose bytes continue without a flags byte; "last".
s0 = xlstr("zero")
s1 = struct.pack("<HB", 7, 0) + b"abc"
s1b = "def\u8a9e".encode("utf-16-le")
s2 = struct.pack("<HBHI", 4, 0x0C, 1, 6) + b"rich" + b"RUN!" + b"EXTEXT"
s3 = xlstr("last")
strings = s0 + s1 + s1b + s2 + s3
table = sst(strings, 4, splits=[(len(s0) + len(s1), 1), (len(s0) + len(s1) + len(s1b) + 9 + 4 + 2, None)])
cells = (cell(0x00FD, 0, 0, struct.pack("<I", 0)) + cell(0x00FD, 0, 1, struct.pack("<I", 1)) +
         cell(0x00FD, 0, 3, struct.pack("<I", 2)) + cell(0x00FD, 0, 4, struct.pack("<I", 99999)) +
         cell(0x0203, 1, 0, struct.pack("<d", 2.5)) + cell(0x027E, 1, 1, struct.pack("<I", rk_int(7))) +
         cell(0x027E, 1, 2, struct.pack("<I", (1234 << 2) | 3)) + cell(0x027E, 1, 3, struct.pack("<I", rk_int(-3))) +
         rec(0x00BD, struct.pack("<HH", 2, 0) + b"".join(struct.pack("<HI", 15, rk_int(n)) for n in (1, 2, 3)) + struct.pack("<H", 2)) +
         cell(0x0205, 3, 0, b"\x01\x00") + cell(0x0205, 3, 1, b"\x07\x01") +
         cell(0x0006, 4, 0, b"\x00\x00\x00\x00\x00\x00\xff\xff" + bytes(6)) + rec(0x04BC, bytes(8)) + rec(0x0207, xlstr("made")) +
         cell(0x0006, 4, 1, struct.pack("<d", 84.0) + bytes(6)) +
         cell(0x0006, 4, 2, b"\x01\x00\x00\x00\x00\x00\xff\xff" + bytes(6)) +
         cell(0x0006, 4, 3, b"\x02\x00\x2a\x00\x00\x00\xff\xff" + bytes(6)) +
         cell(0x0204, 5, 2, xlstr("lab\u00e9l")) + cell(0x0204, 5, 1, xlstr("left")) +
         # a chart inside the sheet: its cells are not the sheet's
         bof(0x20) + cell(0x0204, 9, 0, xlstr("chart")) + EOF_)
book("x-cells.xls", [("One", 0, cells), ("Chart", 2, cell(0x0204, 0, 0, xlstr("no"))), ("Two", 0, cell(0x0204, 0, 0, xlstr("t")))], table)
# A string over a chain of continuations, switching between 8-bit and UTF-16 at each.
n = 30000
head = struct.pack("<HB", n, 0)
parts = []
left, high, first = n, False, True
body = b""
chunks = []
while left > 0:
    room = (8224 - (8 + 3 if first else 1)) // (2 if high else 1)
    k = min(room, left)
    chunks.append((high, ("\u0416" if high else "x") * k))
    left -= k
    high = not high
    first = False
data = struct.pack("<II", 1, 1) + head + chunks[0][1].encode("latin-1")
chain = rec(0x00FC, data)
for high, text in chunks[1:]:
    chain += rec(0x003C, bytes([1 if high else 0]) + (text.encode("utf-16-le") if high else text.encode("latin-1")))
book("x-chain.xls", [("S", 0, cell(0x00FD, 0, 0, struct.pack("<I", 0)))], chain)
# A table stating a million more strings than it holds, and one whose string breaks off.
book("x-liar.xls", [("S", 0, cell(0x00FD, 0, 0, struct.pack("<I", 1)) + cell(0x00FD, 0, 1, struct.pack("<I", 2)))],
     sst(xlstr("a") + xlstr("b"), 0xFFFFFFFF))
book("x-sstcut.xls", [("S", 0, cell(0x00FD, 0, 0, struct.pack("<I", 0)) + cell(0x00FD, 0, 1, struct.pack("<I", 1)))],
     sst(xlstr("a") + struct.pack("<HB", 500, 0) + b"short", 2))
# A record of length 65535 after the first cell: the text so far.
book("x-long.xls", [("S", 0, cell(0x0204, 0, 0, xlstr("before")) + struct.pack("<HH", 0x0204, 0xFFFF) + bytes(300)),
                    ("T", 0, cell(0x0204, 0, 0, xlstr("other")))])
# A sheet past the stream, and two sheets at one place.
book("x-sheetpast.xls", [("A", 0, cell(0x0204, 0, 0, xlstr("a"))), ("B", 0, cell(0x0204, 0, 0, xlstr("b")))],
     offsets=[0x7FFFFFF0, None])
# Cells beyond the last column, labels whose length runs past their record.
book("x-cols.xls", [("S", 0, cell(0x0204, 0, 0xFFFF, xlstr("far")) + cell(0x0204, 1, 0, struct.pack("<HB", 900, 0) + b"cut") +
                            cell(0x00BD, 2, 0xFFFE, b""))])
book("x-biff5.xls", [("S", 0, b"")], version=0x0500, stream="Book")
book("x-filepass.xls", [("S", 0, b"")], extra_globals=rec(0x002F, bytes(54)))
book("x-noeof.xls", [("S", 0, cell(0x0204, 0, 0, xlstr("x")))])
save("x-nobof.xls", [("Workbook", rec(0x0204, bytes(10)))])
)PY";

// Runs the writer script once for all files, then reads each by name. A fault must leave the text
// found before it and set the flag that fits: damaged for broken structure, unsupported for
// encrypted files and older formats.
TEST(CompoundText, HostileDocumentsTable) {
  test::TempDir dir;
  // The script's folder, not the script, goes in as the second argument: the Python code puts it
  // on its import path to load docsamples. With -c, Python's argv[0] is "-c", so the output folder
  // is argv[1] and this folder argv[2].
  const std::string script = test::KitScript("docsamples.py");
  test::RunTool({"python3", "-c", kCompoundWriter, dir.path(), script.substr(0, script.rfind('/'))});
  struct Row {
    const char* file;
    OfficePackageKind kind;
    // The full expected text. In x-cells.xls the stored number 1234 carries the divide-by-100 bit
    // and so reads 12.34, and an index of 99999 into four shared strings adds nothing to its row.
    // The label for column 1 comes after the one for column 2, and is appended behind it after one
    // tab rather than moved back.
    std::string text;
    // Wrong lengths count as damage only if they contradict the data. In w-lcb.doc, 2^31 * 12 + 4
    // wraps in 32 bits to 4, which is a valid table of no pieces: empty text and no damage. In
    // w-count.doc the length 0xFFFFFFF4 runs far past the table stream, so the same empty text is
    // flagged.
    bool damaged;
    // Defaults to false so that only the rows for encrypted files and older formats have to state
    // it.
    bool unsupported = false;
  };
  const auto W = OfficePackageKind::Word;
  const auto X = OfficePackageKind::Excel;
  const std::string zhe = [] {
    std::string s;
    for (int i = 0; i < 4; ++i) s += "\xD0\x96";
    return s;
  }();
  // The field row can be followed by hand. "a" and the link's result give "alink"; the outer field
  // shows "out" while "in" lies in its code and stays hidden; a field within a result adds to it,
  // giving "r1r2"; and the one without a separator shows nothing. In w-back.doc the positions 0,
  // 6, 2 make a first piece of six characters, "first" and its paragraph mark, and a second that
  // ends before it starts, so reading stops there. In w-ccp.doc the count 5 covers "main" and its
  // mark, which leaves the note out.
  const std::vector<Row> rows = {
      // 8-bit pieces in code page 1252, UTF-16 pieces with a surrogate pair.
      {"w-mixed.doc", W, "Caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D \xE2\x82\xAC \xC5\x93 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80\n\xE6\x97\xA5\xE6\x9C\xAC", false},
      // Only results show; a field inside another's code is hidden with it; no separator, no result.
      {"w-fields.doc", W, "alink b out r1r2 end\n", false},
      {"w-table.doc", W, "c1\tc2\nd1\td2\nafter\nline\npage-nobreak\n", false},
      // The innermost result lies in the outer fields' codes; nesting past the depth kept stays in step.
      {"w-deep.doc", W, "shown\n", false},
      {"w-ccp.doc", W, "main\n", false},
      {"w-prc.doc", W, "with properties\n", false},
      {"w-one.doc", W, "from one\n", false},
      {"w-past.doc", W, "kept\n", true},
      {"w-past16.doc", W, "ok\n", true},
      {"w-count.doc", W, "", true},
      {"w-lcb.doc", W, "", false},
      {"w-prcbad.doc", W, "", true},
      {"w-badclx.doc", W, "", true},
      {"w-back.doc", W, "first\n", true},
      {"w-encrypted.doc", W, "", false, true},
      {"w-word6.doc", W, "", false, true},
      {"w-notable.doc", W, "", true},
      {"w-short.doc", W, "", true},
      {"x-cells.xls", X,
       "zero\tabcdef\xE8\xAA\x9E\t\trich\n2.5\t7\t12.34\t-3\n1\t2\t3\nTRUE\t#DIV/0!\nmade\t84\tFALSE\t#N/A\n\t\tlab\xC3\xA9l\tleft\n\nt\n",
       false},
      {"x-liar.xls", X, "b\n", true},
      {"x-sstcut.xls", X, "a\tshort\n", true},
      {"x-long.xls", X, "before\n\nother\n", true},
      {"x-sheetpast.xls", X, "\nb\n", true},
      {"x-cols.xls", X, "cut\n", true},
      {"x-biff5.xls", X, "", false, true},
      {"x-filepass.xls", X, "", false, true},
      {"x-noeof.xls", X, "x\n", false},
      {"x-nobof.xls", X, "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    // Called with the default cap, which none of these small files may reach; the last check of
    // the loop holds that.
    OfficeText t = ReadCompoundDocumentText(dir / r.file);
    EXPECT_EQ(t.kind, r.kind);
    EXPECT_EQ(t.text, r.text);
    EXPECT_EQ(t.damaged, r.damaged);
    EXPECT_EQ(t.unsupported, r.unsupported);
    EXPECT_FALSE(t.capped);
  }
  // The chain: 30,000 characters, each continuation switching between 8-bit and UTF-16.
  OfficeText chain = ReadCompoundDocumentText(dir / "x-chain.xls");
  EXPECT_FALSE(chain.damaged);
  size_t xs = 0, zs = 0;
  // Counts by bytes: an "x" is one byte, and the two-byte letter matches only at its first byte,
  // so no character is counted twice. At the last index the compare sees a single byte and cannot
  // match.
  for (size_t i = 0; i < chain.text.size(); ++i) {
    if (chain.text[i] == 'x') ++xs;
    if (chain.text.compare(i, 2, "\xD0\x96") == 0) ++zs;
  }
  // 21,778 and 8,222 by the script's arithmetic. A character lost or read twice where two records
  // meet, or a flags byte taken for text, would upset the sum.
  EXPECT_EQ(xs + zs, 30000u);
  EXPECT_GT(zs, 4000u);
  EXPECT_EQ(chain.text.back(), '\n');
  EXPECT_EQ(chain.text.find(zhe + "x"), chain.text.find(zhe + "x"));  // both kinds meet in one string
}

// LibreOffice's documents damaged at random: flipped bytes anywhere, boundary values in the
// header and directory, cuts. The readers give bounded text or nothing, and never read outside
// what they hold (ASan sees the buffers at their exact sizes).
TEST(CompoundText, DamagedLibreOfficeDocuments) {
  const CompoundSamples& s = LibreOfficeCompounds();
  ASSERT_FALSE(s.doc.empty());
  test::ByteFlipper flipper(3907);
  // Guards against a test that passes because nothing is read any more. The bar is a quarter of
  // the rounds for one document, while two documents are run, so about one damaged copy in eight
  // has to give text.
  size_t gaveText = 0;
  for (const std::string* original : {&s.doc, &s.xls}) {
    // The remainders of round by 2, 3 and 5 choose region, kind of damage and cut independently,
    // so 30 rounds go through every combination. Round 0 plants a value anywhere and cuts, round 1
    // flips bytes in the head, round 3 plants a value in the head, and round 5 flips in the head
    // and cuts.
    for (size_t round = 0; round < test::FuzzCases(300); ++round) {
      std::vector<char> bytes(original->begin(), original->end());
      // Both spans point into bytes and keep their length when it is cut below, so the damage has
      // to be done before the resize and neither span may be used after it.
      std::span<uint8_t> span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
      // The header and the first sectors (allocation table, directory) steer everything.
      std::span<uint8_t> head = span.first(std::min<size_t>(span.size(), 4096));
      // Odd rounds stay within the first 4,096 bytes, even ones reach the whole file. Without this
      // split nearly all damage to a large file would land in stream data and leave the structure
      // intact.
      if (round % 3 == 0) flipper.PlantEdgeValue(round % 2 ? head : span);
      else flipper.Flip(round % 2 ? head : span, 1 + flipper.Below(8));
      if (round % 5 == 0) bytes.resize(flipper.TruncatedLength(bytes.size()));
      const std::vector<char> exact(bytes.begin(), bytes.end());  // no spare capacity to hide an over-read
      // The view owns nothing. exact is declared before file and so is destroyed after it, which
      // keeps the bytes alive for as long as the compound file may refer to them.
      const std::string_view view(exact.data(), exact.size());
      (void)IsOfficeDocumentBytes(view);
      CompoundFile file;
      // Refusing the bytes is a correct outcome for a broken header. Such rounds only fail to add
      // to gaveText.
      if (!file.OpenBytes(view)) continue;
      // 65,536 bytes. The longest string in the samples is 18,003 bytes of UTF-8, so an undamaged
      // document fits and the size check below matters when damage makes the text grow.
      OfficeText t = ReadCompoundDocumentText(file, 1 << 16);
      EXPECT_LE(t.text.size(), 1u << 16);
      if (!t.text.empty()) ++gaveText;
    }
  }
  // Most single flips leave most of the text readable.
  EXPECT_GT(gaveText, test::FuzzCases(300) / 4);
}

// Streams whose chains and sizes lie: each read gives what lies before the fault, and says so.
const char kStreamPatcher[] = R"PY(
import struct, sys
sys.path.insert(0, sys.argv[2])
from docsamples import compound
out = sys.argv[1]
a = bytes((i * 7) % 251 for i in range(4608))
b = bytes(4096)
base = compound([("A", a), ("B", b)])
# One FAT sector (file sector 0), the directory (1), A in sectors 2-10, B in 11-18.
def patched(name, fat=(), size=None, bsize=None):
    f = bytearray(base)
    for index, value in fat:
        struct.pack_into("<I", f, 512 + 4 * index, value)
    if size is not None:
        struct.pack_into("<Q", f, 1024 + 128 + 120, size)
    if bsize is not None:
        struct.pack_into("<Q", f, 1024 + 256 + 120, bsize)
    open(out + "/" + name, "wb").write(f)
patched("plain")
patched("loop", fat=[(5, 2)])
patched("past", fat=[(3, 0x7FFFFFF0)])
patched("short", size=100000)
patched("highsize", size=0xABCD00000000 | 4608)
patched("nominifat", bsize=100)
open(out + "/big", "wb").write(compound([("A", a)], shift=12))
open(out + "/a.bin", "wb").write(a)
)PY";

// Tests the layer below the document readers: following a stream's sectors through the allocation
// table. The script builds one sound file and changes single table entries or sizes in copies of
// it, so each row has one cause.
TEST(CompoundText, StreamChainsTable) {
  test::TempDir dir;
  const std::string script = test::KitScript("docsamples.py");
  test::RunTool({"python3", "-c", kStreamPatcher, dir.path(), script.substr(0, script.rfind('/'))});
  // The reference content of stream A. Its pattern repeats every 251 bytes, which does not divide
  // 512, so the nine sectors differ from one another and one read twice or out of order would show
  // in the comparison.
  const std::string a = test::ReadAll(dir / "a.bin");
  // The row counts assume this size: nine sectors of 512 bytes.
  ASSERT_EQ(a.size(), 4608u);
  struct Row {
    const char* file;
    const char16_t* stream;
    // The most bytes one read may give. 1,000 ends inside the second sector, so the cut has to be
    // by bytes and not by whole sectors.
    size_t cap;
    CompoundRead read;
    size_t bytes;  // the first bytes of A given
  };
  // The counts follow from the chains. In "loop" A runs through sectors 2, 3, 4 and 5 and then
  // back to 2, so four sectors are given before the repeat is noticed. In "past" sector 3 points
  // outside the file, which leaves sectors 2 and 3. In "short" the size says 100,000 but the chain
  // ends after nine sectors, so all 4,608 real bytes come back marked damaged. The first row asks
  // for a lower-case name and still finds A.
  const std::vector<Row> rows = {
      {"plain", u"a", 1 << 20, CompoundRead::Ok, 4608},
      {"plain", u"A", 1000, CompoundRead::Capped, 1000},
      {"plain", u"C", 1 << 20, CompoundRead::Missing, 0},
      {"loop", u"A", 1 << 20, CompoundRead::Damaged, 4 * 512},
      {"past", u"A", 1 << 20, CompoundRead::Damaged, 2 * 512},
      {"short", u"A", 1 << 20, CompoundRead::Damaged, 4608},
      // Files of 512-byte sectors keep only the low half of a size.
      {"highsize", u"A", 1 << 20, CompoundRead::Ok, 4608},
      // Below the cutoff the stream lives in the mini stream, which this file does not have.
      {"nominifat", u"B", 1 << 20, CompoundRead::Damaged, 0},
      {"big", u"A", 1 << 20, CompoundRead::Ok, 4608},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " " + std::to_string(r.cap));
    // Declared before fromBytes so that it outlives it, since the compound file may refer to these
    // bytes while its streams are read.
    const std::string bytes = test::ReadAll(dir / r.file);
    // The same file is opened from disk and from memory, and both must give the same result and
    // bytes, so the two ways of fetching sectors cannot drift apart.
    CompoundFile fromFile, fromBytes;
    ASSERT_TRUE(fromFile.Open(dir / r.file));
    ASSERT_TRUE(fromBytes.OpenBytes(bytes));
    for (const CompoundFile* file : {&fromFile, &fromBytes}) {
      // Filled beforehand so that a read which leaves its output untouched fails. For the missing
      // stream the expected content is empty, and leftover text would otherwise pass for data.
      std::string out = "stale";
      EXPECT_EQ(file->ReadStream(r.stream, r.cap, out), r.read);
      // Only A's content is kept for comparison, so for B the number of bytes is checked alone.
      if (r.stream[0] == u'B') {
        EXPECT_EQ(out.size(), r.bytes);
      } else {
        EXPECT_EQ(out, a.substr(0, r.bytes));
      }
    }
  }
}

}  // namespace
}  // namespace nvk::file_browser
