/*
 * Tests what decides how a found file is previewed, and the readers behind that decision. Checks
 * on the facts known beforehand settle whether the file is recovered at all; after that its
 * contents and name choose the route. The contents are judged by an RTF test and by the stream
 * names in the root of a compound file. Tables cover the normal answers, and the hostile and
 * damaged inputs ask that a reader refuses them or simply returns.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "file_browser/readers/CompoundFile.h"
#include "file_browser/readers/PreviewRoute.h"
#include "file_browser/readers/RtfReader.h"
#include "platform/RichText.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/DocumentSamples.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"

namespace nvk::file_browser {
namespace {

void WriteReaderFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(PreviewRouteTable, ChecksBeforeRecovery) {
  // The base item passes every check. A row changes a copy of it, so one failing fact is tested at
  // a time and the order between two failing ones is not covered.
  PreviewItemFacts file;
  file.hasFileNode = file.hasProperties = file.hasDevice = true;
  file.size = 10;
  struct Row {
    const char* name;
    PreviewItemFacts facts;
    PreviewCheck expect;
  };
  auto with = [&](auto change) {
    PreviewItemFacts f = file;
    change(f);
    return f;
  };
  std::vector<Row> rows = {
      {"folder", with([](auto& f) { f.isFolder = true; }), PreviewCheck::OpenFolder},
      {"no file node", with([](auto& f) { f.hasFileNode = false; }), PreviewCheck::CanNotPreview},
      {"no properties", with([](auto& f) { f.hasProperties = false; }), PreviewCheck::CanNotPreview},
      {"size 0", with([](auto& f) { f.size = 0; }), PreviewCheck::CanNotPreview},
      {"encrypted", with([](auto& f) { f.attributes = 0x40; }), PreviewCheck::Encrypted},
      {"100 MiB", with([](auto& f) { f.size = 104857600; }), PreviewCheck::Recover},
      {"one byte more", with([](auto& f) { f.size = 104857601; }), PreviewCheck::TooLarge},
      {"size not carried", with([](auto& f) { f.size = 104857601; f.sizeCarried = false; }), PreviewCheck::Recover},
      {"no device", with([](auto& f) { f.hasDevice = false; }), PreviewCheck::NoDevice},
      {"plain file", file, PreviewCheck::Recover},
  };
  for (const auto& r : rows) EXPECT_EQ(CheckPreviewItem(r.facts), r.expect) << r.name;
}

TEST(PreviewRouteTable, ContentRoutes) {
  struct Row {
    bool rtf, office;
    const char* name;
    bool graphics;
    PreviewRoute route;
    int kind;
  };
  // Contents come before the name: with both flags set RTF wins, and an office file named a.bin is
  // still one. With neither flag the extension decides, in any letter case, and only that of the
  // last path part: "dir.doc/readme" has none.
  const Row rows[] = {
      {true, true, "a.doc", false, PreviewRoute::RichText, 1},
      {false, true, "a.bin", false, PreviewRoute::OfficeDocument, 1},
      {false, false, "broken.DoC", false, PreviewRoute::NotOfficeWarning, 1},
      {false, false, "sheet.xls", false, PreviewRoute::NotOfficeWarning, 1},
      {false, false, "a.docx", false, PreviewRoute::OfficePackage, 1},
      {false, false, "A.XLSX", false, PreviewRoute::OfficePackage, 1},
      {false, false, "photo.jpg", true, PreviewRoute::Dialog, 0},
      {false, false, "notes.txt", false, PreviewRoute::Dialog, 1},
      {false, false, "dir.doc/readme", false, PreviewRoute::Dialog, 1},
  };
  for (const auto& r : rows) {
    PreviewDecision d = RouteRecovered(r.rtf, r.office, r.name, r.graphics);
    EXPECT_EQ(d.route, r.route) << r.name;
    EXPECT_EQ(d.kind, r.kind) << r.name;
  }
}

TEST(PreviewRtf, IsRtfFileTable) {
  test::TempDir dir;
  struct Row {
    const char* name;
    std::string bytes;
    bool expect;
  };
  // 2010 bytes with the closing brace at offset 2007, far from the opening mark, so both ends of
  // the file have to be looked at.
  std::string longDoc = "{\\rtf1 " + std::string(2000, 'x') + "}\r\n";
  const std::vector<Row> rows = {
      {"capitals, trailing CR LF NUL", std::string("{\\RT text}\r\n\0", 13), true},
      {"plain", "{\\rtf1 hello}", true},
      {"other last byte", "{\\rtf1 hello}x\r\n", false},
      {"four bytes", "{\\r}", false},
      {"not rtf", "hello world}", false},
      {"long, tail read apart", longDoc, true},
      {"long, no brace at end", "{\\rtf1 " + std::string(2000, 'x'), false},
  };
  for (const auto& r : rows) {
    WriteReaderFile(dir / "r", r.bytes);
    EXPECT_EQ(IsRtfFile(dir / "r"), r.expect) << r.name;
  }
  EXPECT_FALSE(IsRtfFile(dir / "missing"));
}

TEST(PreviewRtf, SnippetTable) {
  struct Row {
    const char* rtf;
    const char* text;
  };
  const Row rows[] = {
      {"{\\rtf1\\ansi hello\\par world}", "hello\nworld"},
      {"{\\rtf1 a\\tab b\\line c}", "a\tb\nc"},
      {"{\\rtf1 caf\\'e9}", "caf\xC3\xA9"},
      {"{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8}", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"{\\rtf1\\ansicpg932 \\'93\\'fa}", "\xE6\x97\xA5"},
      {"{\\rtf1 \\u1055?x}", "\xD0\x9Fx"},
      {"{\\rtf1\\uc2 \\u-3913??x}", "\xEF\x82\xB7x"},
      {"{\\rtf1\\uc0 \\u26085 x}", "\xE6\x97\xA5x"},
      {"{\\rtf1 \\u-10179?\\u-8704?}", "\xF0\x9F\x98\x80"},
      {"{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0;}{\\*\\generator x;}{\\info{\\title T}}ok}", "ok"},
      {"{\\rtf1 a{\\pict\\bin4 }}}}b}c}", "ac"},
      {"{\\rtf1 a\\bin3 {{{b}", "ab"},
      {"{\\rtf1 \\{x\\}\\\\}", "{x}\\"},
      {"{\\rtf1 \\u99999999999999999?z}", "\xEF\xBF\xBDz"},
      {"{\\rtf1 a{\\object{\\*\\objdata 0102}b}c}", "ac"},
  };
  for (const auto& r : rows) EXPECT_EQ(platform::RtfToText(r.rtf), r.text) << r.rtf;
}

TEST(PreviewRtf, HostileInput) {
  // A reader that called itself for each open group could run out of stack here.
  std::string deep = "{\\rtf1 " + std::string(100000, '{') + "x" + std::string(100000, '}');
  EXPECT_EQ(platform::RtfToText(deep), "x");
  // More bytes are announced than are left, so skipping has to stop at the end of the input.
  EXPECT_EQ(platform::RtfToText("{\\rtf1 x\\bin999999999"), "x");
  EXPECT_EQ(platform::RtfToText("{\\rtf1\\uc999999999999 \\u65 abc}"), "A");
  EXPECT_EQ(platform::RtfToText("\\"), "");
  EXPECT_EQ(platform::RtfToText("\\'"), "");
  EXPECT_EQ(platform::RtfToText("\\'4"), "");
  test::ByteFlipper flipper(173);
  std::string base = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 A;}} caf\\'e9 \\u1055? \\bin2 xy \\par end}";
  for (size_t round = 0; round < test::FuzzCases(2000); ++round) {
    std::string bytes = base;
    std::span<uint8_t> span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    flipper.Flip(span, 1 + flipper.Below(6));
    bytes.resize(flipper.TruncatedLength(bytes.size()));
    std::string out = platform::RtfToText(bytes);
    // Limits how far the output can grow: the whole base is 76 bytes, so it may give at most 76 *
    // 4 + 8 = 312.
    EXPECT_LE(out.size(), bytes.size() * 4 + 8);
  }
}

const std::string& SampleBytes(const std::string& name) {
  for (const auto& s : test::DocumentSamples())
    if (s.name == name) return s.bytes;
  static const std::string none;
  return none;
}

TEST(PreviewCompound, LibreOfficeDocuments) {
  test::TempDir dir;
  struct Row {
    const char* sample;
    bool office;
  };
  const Row rows[] = {{"letter.doc", true}, {"sheet.xls", true}, {"slides.ppt", false}};
  for (const auto& r : rows) {
    const std::string& bytes = SampleBytes(r.sample);
    ASSERT_FALSE(bytes.empty()) << r.sample;
    WriteReaderFile(dir / r.sample, bytes);
    EXPECT_EQ(IsOfficeDocument(dir / r.sample), r.office) << r.sample;
    // The root is read for the slides too, so their false above comes from the stream names and
    // not from a failed read.
    auto root = ReadCompoundRoot(dir / r.sample);
    ASSERT_TRUE(root) << r.sample;
  }
  WriteReaderFile(dir / "text.doc", "not a compound file");
  EXPECT_FALSE(IsOfficeDocument(dir / "text.doc"));
}

TEST(PreviewCompound, StreamNamesIgnoreCase) {
  std::vector<CompoundEntry> root = {{u"WORKBOOK", 2}, {u"book", 1}};
  EXPECT_TRUE(HasCompoundStream(root, u"Workbook"));
  EXPECT_FALSE(HasCompoundStream(root, u"Book"));  // a storage, not a stream
  EXPECT_FALSE(HasCompoundStream(root, u"WordDocument"));
}

TEST(PreviewCompound, KitWrittenCompoundFiles) {
  test::TempDir dir;
  struct Row {
    const char* name;
    const char* shift;
    std::vector<std::string> streams;
    bool office;
  };
  // The shift gives the sector size, 2^9 = 512 or 2^12 = 4096 bytes. In the last row the data
  // takes 8000000 / 512 = 15625 sectors, and at 128 entries a sector that needs at least 123 FAT
  // sectors.
  const std::vector<Row> rows = {
      {"Book", "9", {"Book:4608"}, true},
      {"WORKBOOK", "9", {"Ctls:4096", "WORKBOOK:4608"}, true},
      {"4096-byte sectors", "12", {"CompObj:4096", "WordDocument:9000"}, true},
      {"other streams only", "9", {"Contents:4608", "PowerPoint Document:5000"}, false},
      // 8 MB of data needs more FAT sectors than the header's 109 DIFAT slots hold.
      {"long DIFAT", "9", {"Data:8000000", "Workbook:4608"}, true},
  };
  for (const auto& r : rows) {
    std::vector<std::string> args = {"compound", dir / "c", r.shift};
    args.insert(args.end(), r.streams.begin(), r.streams.end());
    test::RunKitPython("docsamples.py", args);
    auto root = ReadCompoundRoot(dir / "c");
    ASSERT_TRUE(root) << r.name;
    EXPECT_EQ(root->size(), r.streams.size()) << r.name;
    EXPECT_EQ(IsOfficeDocument(dir / "c"), r.office) << r.name;
  }
  // The long DIFAT's chain pointed back at itself is refused.
  std::string bytes = test::ReadAll(dir / "c");
  // The loop above leaves the last row's file in "c", so the long DIFAT row must stay last. The
  // header field at 0x44 holds the first DIFAT sector.
  uint32_t firstDifat = 0;
  std::memcpy(&firstDifat, bytes.data() + 0x44, 4);
  ASSERT_LT(size_t(firstDifat + 2) * 512, bytes.size());
  // Sector n starts at (n + 1) * 512, as the header takes the first 512 bytes. A DIFAT sector
  // holds 127 FAT sector numbers, and its last four bytes, at 508, link to the next one.
  std::memcpy(bytes.data() + size_t(firstDifat + 1) * 512 + 508, &firstDifat, 4);
  uint32_t difatCount = 2;
  std::memcpy(bytes.data() + 0x48, &difatCount, 4);
  uint32_t fatCount = 0;
  std::memcpy(&fatCount, bytes.data() + 0x2C, 4);
  // At least 123 + 127 = 250 FAT sectors, more than the 109 + 127 = 236 that the header and one
  // DIFAT sector can list, so the reader has to follow the link.
  fatCount += 127;  // asks for a second DIFAT sector
  std::memcpy(bytes.data() + 0x2C, &fatCount, 4);
  WriteReaderFile(dir / "loop", bytes);
  EXPECT_FALSE(ReadCompoundRoot(dir / "loop"));
}

TEST(PreviewCompound, DamagedDocuments) {
  test::TempDir dir;
  test::ByteFlipper flipper(3917);
  for (const char* name : {"letter.doc", "sheet.xls"}) {
    const std::string& original = SampleBytes(name);
    ASSERT_FALSE(original.empty());
    for (size_t round = 0; round < test::FuzzCases(150); ++round) {
      std::string bytes = original;
      std::span<uint8_t> span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
      // Damage the header and the first sectors more often: they steer everything else.
      std::span<uint8_t> head = span.first(std::min<size_t>(span.size(), 4096));
      // Of six rounds, two plant an edge value in the first 4096 bytes, two flip bytes there and
      // two flip bytes anywhere; every fifth round also cuts the file.
      if (round % 3 == 0) flipper.PlantEdgeValue(head);
      else flipper.Flip(round % 2 ? head : span, 1 + flipper.Below(8));
      if (round % 5 == 0) bytes.resize(flipper.TruncatedLength(bytes.size()));
      WriteReaderFile(dir / "f", bytes);
      (void)IsOfficeDocument(dir / "f");
    }
  }
  // A directory chain that loops onto itself and a DIFAT pointing past the end are refused.
  std::string doc = SampleBytes("letter.doc");
  uint32_t dirSector = 0;
  std::memcpy(&dirSector, doc.data() + 0x30, 4);
  std::string loop = doc;
  ASSERT_LT(dirSector / 128, 109u);
  uint32_t fatSector = 0;
  std::memcpy(&fatSector, loop.data() + 0x4C + 4 * (dirSector / 128), 4);
  // A FAT sector has 128 entries of 4 bytes. For directory sector 300, header slot 300 / 128 = 2
  // names the FAT sector, and entry 300 % 128 = 44 lies 176 bytes into it.
  size_t fatEntry = size_t(fatSector + 1) * 512 + size_t(dirSector % 128) * 4;
  ASSERT_LT(fatEntry + 4, loop.size());
  std::memcpy(loop.data() + fatEntry, &dirSector, 4);
  WriteReaderFile(dir / "loop", loop);
  EXPECT_FALSE(ReadCompoundRoot(dir / "loop"));
  // The 120 added sectors keep the file longer than the 110 FAT sectors it now claims. 110 is one
  // more than the header has slots for, so the reader needs the DIFAT sector, whose number puts it
  // about 1 TiB into the file.
  std::string difat = doc + std::string(120 * 512, '\0');
  uint32_t count = 110, far = 0x7FFFFFF0;
  std::memcpy(difat.data() + 0x2C, &count, 4);
  std::memcpy(difat.data() + 0x44, &far, 4);
  WriteReaderFile(dir / "difat", difat);
  EXPECT_FALSE(ReadCompoundRoot(dir / "difat"));
}

}  // namespace
}  // namespace nvk::file_browser
