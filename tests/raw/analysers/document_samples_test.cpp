// The document analysers on the samples the Debian tools write and on hand-built files of each
// rule: every sample is carved to its type and length (or refused where its row says so), on
// devices of 512- and 4096-byte sectors, and the carved bytes of the tools' files still open in
// the tools' own checkers.
#include <gtest/gtest.h>

#include <fstream>

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/FileOLEAnalyser.h"
#include "raw/analysers/FilePDFAnalyser.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/raw/RawTestKit.h"
#include "tests/raw/analysers/DocumentTestKit.h"

namespace {

using namespace nvk::test;
using namespace nvk::test::carve;
using namespace nvk::test::docs;

void DocWriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(DocumentSamples, EachIsCarvedToItsTypeAndLength) {
  const std::vector<DocumentSample>& samples = DocumentSamples();
  ASSERT_GT(samples.size(), 60u);
  for (const DocumentSample& s : samples) {
    for (uint32_t ss : {512u, 4096u}) {
      SCOPED_TRACE(s.name + " sectors " + std::to_string(ss));
      std::unique_ptr<IRawFileAnalyser> analyser(MakeDocumentAnalyser(s.analyser));
      ASSERT_NE(analyser, nullptr) << s.analyser;
      CMemoryStorageDevice device(DeviceBytes(s.bytes, ss, 3, 4), ss);
      const Carved got = CarveOne(*analyser, device, 3);
      if (s.type == 0) {
        EXPECT_TRUE(!got.matched || got.size == 0) << got.type << " " << got.size;
        continue;
      }
      ASSERT_TRUE(got.matched);
      EXPECT_EQ(got.type, s.type);
      EXPECT_EQ(got.size, s.size);
      EXPECT_EQ(got.prefix, "");
      EXPECT_EQ(got.text, "");
    }
  }
}

// With the size limit lowered, every size but the PDF's (which keeps its own bound) is cut to it:
// header sizes, FAT sizes, walks.
TEST(DocumentSamples, EverySizeIsCutToTheLimit) {
  const uint64_t old = GetScanOptions()->u64MaxCarvedFileSize;
  GetScanOptions()->u64MaxCarvedFileSize = 3000;
  for (const DocumentSample& s : DocumentSamples()) {
    // The Office Open XML packages: a ZIP walk ends before the record that would pass the limit.
    if (s.type == 0 || s.analyser == "FileZIPAnalyser") continue;
    SCOPED_TRACE(s.name);
    std::unique_ptr<IRawFileAnalyser> analyser(MakeDocumentAnalyser(s.analyser));
    CMemoryStorageDevice device(DeviceBytes(s.bytes, 512, 2, 4), 512);
    const Carved got = CarveOne(*analyser, device, 2);
    EXPECT_EQ(got.type, s.type);
    EXPECT_EQ(got.size, s.analyser == "FilePDFAnalyser" ? s.size : std::min<uint64_t>(s.size, 3000));
  }
  GetScanOptions()->u64MaxCarvedFileSize = old;
}

// The tools' files keep their meaning in the carved bytes: the compound files list the same
// streams with the same contents, the PDFs pass qpdf's check.
TEST(DocumentSamples, CarvedToolFilesOpenInTheirCheckers) {
  TempDir dir;
  for (const char* name : {"letter.doc", "sheet.xls", "slides.ppt", "version4.cfb", "difat-chain.cfb"}) {
    SCOPED_TRACE(name);
    const DocumentSample& s = DocSampleNamed(name);
    std::unique_ptr<IRawFileAnalyser> analyser(MakeDocumentAnalyser("FileOLEAnalyser"));
    const std::vector<uint8_t> bytes = DeviceBytes(s.bytes, 512, 2, 16);
    CMemoryStorageDevice device(bytes, 512);
    const Carved got = CarveOne(*analyser, device, 2);
    ASSERT_TRUE(got.matched);
    const std::string carved(bytes.begin() + 1024, bytes.begin() + 1024 + static_cast<ptrdiff_t>(got.size));
    DocWriteBytes(dir / "original", s.bytes);
    DocWriteBytes(dir / "carved", carved);
    const std::string want = OleStreamList(dir / "original");
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(OleStreamList(dir / "carved"), want);
  }
  for (const char* name : {"drawing.pdf", "letter.pdf", "linear.pdf", "objstm.pdf", "update.pdf"}) {
    SCOPED_TRACE(name);
    const DocumentSample& s = DocSampleNamed(name);
    ASSERT_EQ(s.bytes.substr(s.bytes.size() - 6), "%%EOF\n");
    std::unique_ptr<IRawFileAnalyser> analyser(MakeDocumentAnalyser("FilePDFAnalyser"));
    const std::vector<uint8_t> bytes = DeviceBytes(s.bytes, 4096, 1, 2);
    CMemoryStorageDevice device(bytes, 4096);
    const Carved got = CarveOne(*analyser, device, 1);
    ASSERT_EQ(got.size, s.bytes.size());
    DocWriteBytes(dir / "carved.pdf", std::string(bytes.begin() + 4096, bytes.begin() + 4096 + static_cast<ptrdiff_t>(got.size)));
    EXPECT_EQ(RunTool({"qpdf", "--check", dir / "carved.pdf"}).exitCode, 0);
  }
}

// Each analyser answers only on the first bytes it declares (the carver's dispatch relies on it),
// and only the Money analyser takes every first byte.
TEST(DocumentSamples, FirstBytesAreDeclared) {
  for (const std::string& name : DocumentAnalyserClasses()) {
    std::unique_ptr<IRawFileAnalyser> analyser(MakeDocumentAnalyser(name));
    ASSERT_NE(analyser, nullptr) << name;
    std::bitset<256> accepted;
    analyser->DeclareFirstBytes(accepted);
    EXPECT_EQ(accepted.all(), name == "FileMNYAnalyser") << name;
  }
  for (const DocumentSample& s : DocumentSamples()) {
    if (s.type == 0) continue;
    std::unique_ptr<IRawFileAnalyser> analyser(MakeDocumentAnalyser(s.analyser));
    std::bitset<256> accepted;
    analyser->DeclareFirstBytes(accepted);
    EXPECT_TRUE(accepted.test(static_cast<uint8_t>(s.bytes[0]))) << s.name;
    // No other first byte makes the header match unless declared.
    std::unique_ptr<uint8_t[]> sector(new uint8_t[512]);
    for (int b = 0; b < 256; ++b) {
      std::memset(sector.get(), 0, 512);
      std::memcpy(sector.get(), s.bytes.data(), std::min<size_t>(512, s.bytes.size()));
      sector[0] = static_cast<uint8_t>(b);
      CRawFileInfo info;
      if (analyser->MatchHeader(sector.get(), &info) != 0) {
        EXPECT_TRUE(accepted.test(static_cast<size_t>(b))) << s.name << " " << b;
      }
    }
  }
}

// A compound file is measured by the compound-file analyser when its signature is whole; the
// legacy Word analyser reads the header alone, so the registry tries the compound one first.
TEST(DocumentSamples, LegacyWordTakesOnlyDamagedCompoundSignatures) {
  const DocumentSample& damaged = DocSampleNamed("letter-sig.doc");
  const DocumentSample& whole = DocSampleNamed("letter.doc");
  std::unique_ptr<IRawFileAnalyser> ole(MakeDocumentAnalyser("FileOLEAnalyser"));
  CRawFileInfo info;
  EXPECT_EQ(ole->MatchHeader(reinterpret_cast<const uint8_t*>(damaged.bytes.data()), &info), 0);
  EXPECT_EQ(ole->MatchHeader(reinterpret_cast<const uint8_t*>(whole.bytes.data()), &info), 1);
  EXPECT_EQ(nvk::raw::RowsForType(21).front(), 29u);
  EXPECT_STREQ(nvk::raw::AnalyserTable()[29].className, "FileOLEAnalyser");
}

// The PDF's keyword test: the ten strings, exact and case-sensitive, found anywhere in the text.
TEST(DocumentSamples, PdfKeywords) {
  struct Case {
    const char* text;
    BOOL found;
  };
  const Case cases[] = {
      {"\n3 0 obj\n<<", 1},     {"xref\r\n0 1", 1},   {"xref\r0", 1},        {"\nxref\n", 1},
      {"trailer\r\n<<", 1},     {"trailer\r", 1},     {"trailer\n", 1},     {"startxref\r\n9", 1},
      {"startxref\r", 1},        {"startxref\n", 1},   {"3 0 OBJ", 0},        {"XREF\n", 0},
      {"xref ", 0},               {"trailer<<", 0},      {"", 0},               {"0 obj", 0},
  };
  std::unique_ptr<FilePDFAnalyser> pdf(static_cast<FilePDFAnalyser*>(MakeDocumentAnalyser("FilePDFAnalyser")));
  for (const Case& c : cases) EXPECT_EQ(pdf->FindKeyword(c.text), c.found) << c.text;
  EXPECT_EQ(pdf->FindKeyword(nullptr), 0);
}

// 512-byte sectors of a carved file read whatever the device's sector size, bounds checked.
TEST(DocumentSamples, CompoundSectorsOf512BytesOnAnyDevice) {
  std::string bytes(64 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i / 512);
  for (uint32_t ss : {512u, 4096u}) {
    SCOPED_TRACE(ss);
    CMemoryStorageDevice device(DeviceBytes(bytes, ss, 2, 0), ss);
    uint8_t out[512];
    for (uint64_t index : {uint64_t{0}, uint64_t{7}, uint64_t{9}, uint64_t{127}}) {
      ASSERT_EQ(FileOLEAnalyser::ReadSectors512(out, 2, index, 1, &device), 1);
      EXPECT_EQ(out[0], static_cast<uint8_t>(index));
      EXPECT_EQ(out[511], static_cast<uint8_t>(index));
    }
    EXPECT_EQ(FileOLEAnalyser::ReadSectors512(out, 2, 128, 1, &device), 0);
    EXPECT_EQ(FileOLEAnalyser::ReadSectors512(out, 2, UINT64_MAX / 256, 1, &device), 0);
  }
}

}  // namespace
