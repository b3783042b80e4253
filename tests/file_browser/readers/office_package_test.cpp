/*
 * Checks how text is read out of zipped Word and Excel packages, and how the XML walker handles
 * markup on its own. The packages come from three sources: documents converted by LibreOffice,
 * files assembled by an embedded Python script with false sizes and offsets, and damaged copies of
 * the LibreOffice ones. Each package is written to a temporary directory first, because the
 * readers take paths. The converted samples live in one static shared by the first and the last
 * test, and both assert that it is filled before using it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "file_browser/readers/CompoundFile.h"
#include "file_browser/readers/OfficePackage.h"
#include "file_browser/readers/ZipPackage.h"
#include "tests/file_browser/readers/LibreOfficeSamples.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"

namespace nvk::file_browser {
namespace {

// The stream is a temporary, so the file is flushed and closed before the function returns and a
// reader can open it at once. Truncation lets the damage loop reuse one path without leftovers
// from a longer earlier file.
void WritePackageFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// UTF-8 written as byte escapes, with two-byte Latin and Cyrillic letters and three-byte Japanese
// ones; the accented e is C3 A9, for example. The escapes keep the expected bytes independent of
// the source file's encoding.
const char kDocxLine1[] = "Caf\xC3\xA9 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
// The decoded form of the second paragraph. The XML below spells the same line out by hand with
// entities, so the two must be changed together.
const char kDocxLine2[] = "second & <last> line";

// LibreOffice's .docx and .xlsx of documents the test writes, made once and cached: the text
// document's two paragraphs and the sheet's cells come back from the readers.
struct OfficeSamples {
  // Whole file contents, not paths. Both strings stay empty when the packed samples do not unpack
  // into two parts.
  std::string docx;
  std::string xlsx;
};

// The static is filled by the first caller and kept for the process, so later tests get the same
// bytes without unpacking again. The reference stays valid until exit, and callers must copy
// before they change anything.
const OfficeSamples& LibreOfficePackages() {
  static const OfficeSamples samples = [] {
    test::KitImage packed = test::CachedImage("preview office packages v1", [](const std::string& path, test::Manifest&) {
      test::TempDir work;
      const std::string d = work.path();
      // The temporary stream closes at the end of this statement, so the document is complete on
      // disk before the conversion below reads it.
      std::ofstream(d + "/text.fodt")
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
             "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\" "
             "office:mimetype=\"application/vnd.oasis.opendocument.text\">"
             "<office:body><office:text><text:p>"
          << kDocxLine1 << "<text:tab/>tabbed</text:p><text:p>second &amp; &lt;last&gt; line</text:p>"
          << "</office:text></office:body></office:document>\n";
      // Sheet One has a row of Name, an empty cell and 42, then a row with one non-ASCII cell.
      // Sheet Two repeats Name, which shows that equal text in two sheets is given for both.
      std::ofstream(d + "/sheet.fods")
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
             "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
             "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\" "
             "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\">"
             "<office:body><office:spreadsheet>"
             "<table:table table:name=\"One\"><table:table-row>"
             "<table:table-cell office:value-type=\"string\"><text:p>Name</text:p></table:table-cell>"
             "<table:table-cell/>"
             "<table:table-cell office:value-type=\"float\" office:value=\"42\"><text:p>42</text:p></table:table-cell>"
             "</table:table-row><table:table-row>"
             "<table:table-cell office:value-type=\"string\"><text:p>"
          << kDocxLine1
          << "</text:p></table:table-cell></table:table-row></table:table>"
             "<table:table table:name=\"Two\"><table:table-row>"
             "<table:table-cell office:value-type=\"string\"><text:p>Name</text:p></table:table-cell>"
             "</table:table-row></table:table>"
             "</office:spreadsheet></office:body></office:document>\n";
      // The order of these entries is the order of the unpacked parts: the .docx is read back as
      // part 0 and the .xlsx as part 1.
      test_samples::ConvertAndPack(d, path, {{"text.fodt", "docx", "text.docx"},
                                             {"sheet.fods", "xlsx", "sheet.xlsx"}});
    });
    const std::vector<std::string> parts = test_samples::UnpackParts(test::ReadAll(packed.path));
    OfficeSamples s;
    // Any other count would make the indexing below unsafe or mix up the files, so the samples
    // stay empty and the tests stop at their assertions.
    if (parts.size() == 2) {
      s.docx = parts[0];
      s.xlsx = parts[1];
    }
    return s;
  }();
  return samples;
}

TEST(OfficePackage, LibreOfficeDocumentsGiveTheirText) {
  const OfficeSamples& s = LibreOfficePackages();
  ASSERT_FALSE(s.docx.empty());
  ASSERT_FALSE(s.xlsx.empty());
  test::TempDir dir;
  WritePackageFile(dir / "a.docx", s.docx);
  WritePackageFile(dir / "b.xlsx", s.xlsx);
  EXPECT_TRUE(HasZipSignature(dir / "a.docx"));
  EXPECT_EQ(GetOfficePackageKind(dir / "a.docx"), OfficePackageKind::Word);
  EXPECT_EQ(GetOfficePackageKind(dir / "b.xlsx"), OfficePackageKind::Excel);
  // Packages are not compound files: the route tells them apart by content.
  EXPECT_FALSE(IsOfficeDocument(dir / "a.docx"));
  EXPECT_FALSE(IsOfficeDocument(dir / "b.xlsx"));

  OfficeText word = ReadOfficePackageText(dir / "a.docx");
  EXPECT_EQ(word.kind, OfficePackageKind::Word);
  EXPECT_FALSE(word.damaged);
  EXPECT_FALSE(word.capped);
  // The tab element comes back as a tab character, the entities are decoded, and every paragraph,
  // the last included, ends in a newline.
  EXPECT_EQ(word.text, std::string(kDocxLine1) + "\ttabbed\n" + kDocxLine2 + "\n");

  OfficeText sheet = ReadOfficePackageText(dir / "b.xlsx");
  EXPECT_EQ(sheet.kind, OfficePackageKind::Excel);
  EXPECT_FALSE(sheet.damaged);
  // The empty middle cell keeps its column; the second sheet follows after an empty line.
  EXPECT_EQ(sheet.text, std::string("Name\t\t42\n") + kDocxLine1 + "\n\nName\n");

  // The text cap cuts, and says so.
  OfficeText cut = ReadOfficePackageText(dir / "a.docx", 6);
  // The limit counts bytes, not characters: C, a, f, two bytes for the accented e and the space
  // make 6. Counting characters would have let the next Cyrillic letter in.
  EXPECT_TRUE(cut.capped);
  EXPECT_EQ(cut.text, "Caf\xC3\xA9 ");
}

// Packages written byte by byte (python's zlib), with the sizes and offsets a hostile file may
// carry. Each row: the file and what the readers must give.
const char kPackageWriter[] = R"PY(
import struct, sys, zlib
out = sys.argv[1]

def deflate_chunks(chunks):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = b"".join(c.compress(x) for x in chunks) + c.flush()
    return data

def package(name, entries):
    """entries: (name, packed bytes, method, declared size, local offset override or None)"""
    body = bytearray()
    central = bytearray()
    for n, packed, method, size, offset in entries:
        nb = n.encode()
        at = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0, 0, len(packed), size, len(nb), 0) + nb + packed
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0, 0, len(packed), size,
                               len(nb), 0, 0, 0, 0, 0, at if offset is None else offset) + nb
    eocd = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(body), 0)
    open(out + "/" + name, "wb").write(bytes(body + central + eocd))

def doc(xml):
    return ("word/document.xml", deflate_chunks([xml]), 8, len(xml), None)

P = b'<w:document xmlns:w="x"><w:body>'
E = b'</w:body></w:document>'
para = P + b'<w:p><w:pPr><w:tabs><w:tab w:val="left"/></w:tabs></w:pPr><w:r><w:t xml:space="preserve">a&amp;b &#x41;&#66;&bogus;</w:t><w:tab/><w:t>c</w:t><w:br/><w:t><![CDATA[<d>]]></w:t></w:r></w:p><!-- <w:t>no</w:t> --><w:p><w:r><w:delText>gone</w:delText><w:t>e</w:t></w:r></w:p>' + E
package("plain.docx", [doc(para)])
package("stored.docx", [("word/document.xml", para, 0, len(para), None)])
# A deflate bomb: 300 MB of zeros inside text, declared as its true size.
zeros = [P + b'<w:p><w:r><w:t>'] + [b"0" * (1 << 20)] * 300 + [b'</w:t></w:r></w:p>' + E]
bomb = deflate_chunks(zeros)
package("bomb.docx", [("word/document.xml", bomb, 8, 0xFFFFFFF0, None)])
# The same stream declared as 40 bytes: inflation stops there.
package("liar.docx", [("word/document.xml", bomb, 8, 40, None)])
# A local header offset past the end, and one inside the central directory.
package("faroffset.docx", [("word/document.xml", deflate_chunks([para]), 8, len(para), 0x7FFFFFF0)])
package("badlocal.docx", [("word/document.xml", deflate_chunks([para]), 8, len(para), 7)])
# Nested 10,000 deep, and a cut inside a tag.
deep = P + b"<w:p>" * 10000 + b"<w:r><w:t>x</w:t></w:r>" + b"</w:p>" * 10000 + E
package("deep.docx", [doc(deep)])
package("cut.docx", [doc(para[:len(para) // 2] + b"<w:t attr='>")])
# A workbook whose cells point at shared strings that do not exist, with columns far apart.
book = ("xl/workbook.xml", deflate_chunks([b"<workbook/>"]), 8, 11, None)
ten = b"<worksheet><sheetData><row><c><v>ten</v></c></row></sheetData></worksheet>"
ss = b'<sst><si><t>zero</t></si><si><r><t>o</t></r><r><t>ne</t></r><rPh><t>PH</t></rPh></si></sst>'
sheet = b'<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>1</v></c><c r="C1" t="s"><v>99999999</v></c><c r="D1" t="s"><v>0</v></c><c r="E1" t="b"><v>1</v></c></row><row r="2"><c r="B2" t="inlineStr"><is><t>in&lt;line</t></is></c><c r="ZZZZ2"><v>3.5</v></c></row></sheetData></worksheet>'
package("cells.xlsx", [book, ("xl/sharedStrings.xml", deflate_chunks([ss]), 8, len(ss), None),
                        ("xl/worksheets/sheet10.xml", deflate_chunks([ten]), 8, len(ten), None),
                        ("xl/worksheets/sheet2.xml", deflate_chunks([sheet]), 8, len(sheet), None)])
)PY";

TEST(OfficePackage, HostilePackagesTable) {
  test::TempDir dir;
  // With -c, the directory arrives in the script as sys.argv[1]. The script writes all the
  // packages in one run, so it has to finish before the table is walked.
  test::RunTool({"python3", "-c", kPackageWriter, dir.path()});
  struct Row {
    const char* file;
    OfficePackageKind kind;
    // Compared exactly, except for bomb.docx, whose row leaves it empty and is checked by size and
    // content instead.
    std::string text;
    // Capped means that a limit ended the text, damaged that the package or its XML could not be
    // followed to the end. No row expects both.
    bool capped;
    bool damaged;
  };
  // Traced from the script's paragraph: &#x41; and &#66; become A and B, the unknown entity stays
  // as written, the break becomes a newline and CDATA passes through unparsed. The tab stop in the
  // paragraph properties, the commented-out text and the deleted text add nothing.
  const std::string para = "a&b AB&bogus;\tc\n<d>\ne\n";
  // In cells.xlsx, shared string 1 joins its runs to "one" and drops the phonetic PH. Index
  // 99999999 gives an empty cell, so three tabs stand between A1 and D1. Column ZZZZ adds a single
  // tab instead of one for each skipped column. Sheet2 comes before sheet10 although it is stored
  // after it, so sheets go by number. The kind is still Word where the document part cannot be
  // read.
  const std::vector<Row> rows = {
      {"plain.docx", OfficePackageKind::Word, para, false, false},
      {"stored.docx", OfficePackageKind::Word, para, false, false},
      // The bomb inflates to the part cap only; the text stops at the part's end, cut.
      {"bomb.docx", OfficePackageKind::Word, "", true, false},
      // Cut inside a tag at its 40th byte.
      {"liar.docx", OfficePackageKind::Word, "", false, true},
      {"faroffset.docx", OfficePackageKind::Word, "", false, true},
      {"badlocal.docx", OfficePackageKind::Word, "", false, true},
      {"deep.docx", OfficePackageKind::Word, "", false, true},
      {"cut.docx", OfficePackageKind::Word, "a&b AB&bogus;\t", false, true},
      {"cells.xlsx", OfficePackageKind::Excel, "one\t\t\tzero\tTRUE\n\tin<line\t3.5\n\nten\n", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    OfficeText t = ReadOfficePackageText(dir / r.file);
    EXPECT_EQ(t.kind, r.kind);
    EXPECT_EQ(t.capped, r.capped);
    EXPECT_EQ(t.damaged, r.damaged);
    // The declared size, 0xFFFFFFF0, is far above the 300 MB really packed, so it cannot serve as
    // the bound; the reader's own limits have to stop the inflation.
    if (std::string(r.file) == "bomb.docx") {
      // Zeros up to the cap, and never more.
      EXPECT_GT(t.text.size(), 1000000u);
      EXPECT_LE(t.text.size(), kMaxOfficeText);
      // The filler is the digit 0, not the null byte. No newline follows either, since the cut
      // comes before the paragraph's end.
      EXPECT_EQ(t.text.find_first_not_of('0'), std::string::npos);
    } else {
      EXPECT_EQ(t.text, r.text);
    }
  }
  // The liar's stream is read no further than its declared 40 bytes.
  ZipPackage zip;
  // The 40 bytes hold the 32-byte prologue, the 5-byte paragraph tag and three bytes of the run
  // tag, which is why the table calls this file damaged. At the zip level the same read succeeds.
  ASSERT_TRUE(zip.Open(dir / "liar.docx"));
  ASSERT_EQ(zip.Entries().size(), 1u);
  std::string data;
  EXPECT_EQ(zip.Read(zip.Entries()[0], 1000, data), ZipRead::Ok);
  EXPECT_EQ(data.size(), 40u);
  // A limit below the declared size gives a partial result and says so. The size of 10 also shows
  // that the buffer is replaced, not appended to the 40 bytes of the previous read.
  EXPECT_EQ(zip.Read(zip.Entries()[0], 10, data), ZipRead::Capped);
  EXPECT_EQ(data.size(), 10u);
  // Lookup ignores case and returns a pointer to the element in the entry list itself, or null
  // when the name is absent.
  EXPECT_EQ(zip.Find("WORD/Document.XML"), &zip.Entries()[0]);
  EXPECT_EQ(zip.Find("word/other.xml"), nullptr);
}

TEST(OfficePackage, XmlWalkTable) {
  // Writes the walker's callbacks into one string, so a single comparison checks their order,
  // names and decoded text.
  struct Recorder final : XmlSink {
    std::string log;
    void Start(std::string_view name, std::string_view attributes, bool empty) override {
      // A slash marks an empty element, which gets no End call. The value of attribute v is logged
      // after the bar, and is empty when the attribute is missing.
      log += "<" + std::string(name) + (empty ? "/" : "") + "|" + XmlAttribute(attributes, "v") + ">";
    }
    void End(std::string_view name) override { log += "</" + std::string(name) + ">"; }
    void Text(std::string_view text) override { log += "[" + std::string(text) + "]"; }
  };
  struct Row {
    std::string xml;
    bool ok;
    std::string log;
  };
  // A quoted > does not end a tag, and a prefixed p:v is found as v while the element name keeps
  // its prefix. &#128512; becomes four UTF-8 bytes; zero, a surrogate and a number beyond Unicode
  // each become U+FFFD. An element left open at the end is accepted, but input that stops inside a
  // tag, comment or CDATA section fails.
  const std::vector<Row> rows = {
      {"<a v='1>2'>x</a>", true, "<a|1>2>[x]</a>"},
      {"<p:a p:v=\"&lt;&#128512;\"/>", true, "<p:a/|<\xF0\x9F\x98\x80>"},
      {"<a w = \"q\" v=\"&#0;&#xD800;&#99999999;\"/>", true, "<a/|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD>"},
      {"<?xml version='1.0'?><!DOCTYPE x><a><!-- c --></a >", true, "<a|></a>"},
      {"<a>&unknown;&#xZZ;&", true, "<a|>[&unknown;&#xZZ;&]"},
      {"<a", false, ""},
      {"<a><!-- open", false, "<a|>"},
      {"<a><![CDATA[x", false, "<a|>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.xml);
    Recorder rec;
    EXPECT_EQ(WalkXml(r.xml, rec), r.ok);
    // Checked for failing rows too: events sent before the break remain, so a sink may hold
    // partial output when the walk returns false.
    EXPECT_EQ(rec.log, r.log);
  }
  std::string deepOk, deepBad;
  // Pins the exact limit: kMaxXmlDepth open elements pass and one more fails. The missing end tags
  // do not matter, as unclosed elements are accepted.
  for (size_t i = 0; i < kMaxXmlDepth; ++i) deepOk += "<a>";
  deepBad = deepOk + "<a>";
  Recorder a, b;
  EXPECT_TRUE(WalkXml(deepOk, a));
  EXPECT_FALSE(WalkXml(deepBad, b));
  // Siblings do not add depth.
  std::string wide;
  for (size_t i = 0; i < 5000; ++i) wide += "<a>x</a><b/>";
  Recorder c;
  EXPECT_TRUE(WalkXml(wide, c));
}

TEST(OfficePackage, DamagedLibreOfficePackages) {
  const OfficeSamples& s = LibreOfficePackages();
  ASSERT_FALSE(s.docx.empty());
  test::TempDir dir;
  test::ByteFlipper flipper(6151);
  for (const std::string* original : {&s.docx, &s.xlsx}) {
    for (size_t round = 0; round < test::FuzzCases(300); ++round) {
      // A fresh copy each round, so damage does not pile up and the shared sample stays intact.
      std::string bytes = *original;
      std::span<uint8_t> span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
      // The central directory and the end record steer everything: damage the tail more often.
      std::span<uint8_t> tail = span.last(std::min<size_t>(span.size(), 1024));
      // Of every six rounds, 0 and 3 plant a value in the tail, 1 and 5 flip there, and 2 and 4
      // flip anywhere. Adding 1 rules out a round with no flips.
      if (round % 3 == 0) flipper.PlantEdgeValue(tail);
      else flipper.Flip(round % 2 ? tail : span, 1 + flipper.Below(8));
      // The cut comes last because resizing leaves both spans describing the old length. Five
      // shares no factor with six, so cuts meet each kind of damage in turn.
      if (round % 5 == 0) bytes.resize(flipper.TruncatedLength(bytes.size()));
      WritePackageFile(dir / "f", bytes);
      (void)GetOfficePackageKind(dir / "f");
      // Damage may change any part of the result, so kind, flags and wording are not compared. The
      // call has to return with at most three times the limit, 196608 bytes.
      OfficeText t = ReadOfficePackageText(dir / "f", 1 << 16);
      EXPECT_LE(t.text.size(), (1u << 16) * 3);
    }
  }
  // An existing file of zero length and a path that was never created both give None.
  WritePackageFile(dir / "empty", "");
  EXPECT_EQ(GetOfficePackageKind(dir / "empty"), OfficePackageKind::None);
  EXPECT_EQ(ReadOfficePackageText(dir / "missing").kind, OfficePackageKind::None);
}

}  // namespace
}  // namespace nvk::file_browser
