// User-defined signature files: the grammar as a table of small files in a temporary program
// folder, matching against sectors of files made in the run, the registration of user type ids,
// the analyser's place in the lists, and hostile files and folder entries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "model/filter/FileTypes.h"
#include "model/nodes/FileNode.h"
#include "model/scan/RawFileInfo.h"
#include "model/scan/RawResultStore.h"
#include "platform/Log.h"
#include "platform/ProgramDir.h"
#include "raw/AnalyserRegistry.h"
#include "raw/CustomFileAnalyser.h"
#include "raw/RawFileTreeBuilder.h"
#include "raw/RawSearchController.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/ScanFakes.h"
#include "tests/model/ScanRawScope.h"
#include "tests/raw/RawTestKit.h"

namespace {

using nvk::test::TempDir;

// Lines must end with both characters: the "LF only" row of the grammar table puts a bare line
// feed between its lines and is expected to be rejected.
const std::string kCrLf = "\r\n";
// The extension is written in lower case on purpose of contrast with the expected "XYZ": accepted
// files report it in upper case.
const std::string kSigInfo = "FILEINFO: EXTNAME=\"xyz\"";
const std::string kSigChar = "FILESIGN: OFFSET=0x0 TYPE=CHAR VALUE=\"%XYZ\"";
const std::string kSigByte = "FILESIGN: OFFSET=0x10 TYPE=BYTE VALUE=0x01,0x02";

std::string SigBase() { return kSigInfo + kCrLf + kSigChar + kCrLf + kSigByte; }
// The base file with the CHAR line replaced.
std::string SigWithLine(const std::string& line) { return kSigInfo + kCrLf + line; }

// Binary mode keeps CR LF, NUL and high bytes exactly as given. The stream is a temporary, so it
// is flushed and closed before the function returns, and a caller can load the file at once.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A temporary program folder with its "CustomFileScript", for the life of one case.
class SigFolder {
 public:
  // Points the module folder at the temporary directory, so that GetScriptFolder() leads the
  // loader to this folder. The override is global to the process, so when two objects are alive
  // the one made last is in force.
  SigFolder() {
    scripts = dir.path() + "/CustomFileScript";
    ::mkdir(scripts.c_str(), 0755);
    nvk::platform::SetModuleDirOverride(dir.path());
  }
  // The override is dropped in the destructor body, while dir still exists, since members are
  // destroyed after it. An earlier override is not brought back, so a case can't go on using an
  // outer SigFolder through GetScriptFolder() once an inner one has ended.
  ~SigFolder() { nvk::platform::SetModuleDirOverride(""); }
  // A copy would clear the global override when it is destroyed, while the original is still in
  // use.
  SigFolder(const SigFolder&) = delete;
  SigFolder& operator=(const SigFolder&) = delete;
  // Returns the full path, for cases that go on to change the file's mode. An existing file of the
  // same name is replaced.
  std::string Put(const std::string& name, const std::string& bytes) const {
    const std::string path = scripts + "/" + name;
    WriteBytes(path, bytes);
    return path;
  }
  TempDir dir;
  std::string scripts;
};

// Holds copies only, because the manager and the folder that the values come from are gone once
// LoadOne returns.
struct Loaded {
  bool accepted = false;
  std::string extension;
  std::vector<std::pair<uint32_t, std::string>> tests;  // offset, bytes
};

// Takes the whole way through a folder scan and a file read, where Header() hands text straight to
// the parser. The folder holds just this one file, so a count of zero means that the file was
// rejected.
Loaded LoadOne(const std::string& bytes) {
  SigFolder folder;
  folder.Put("one.fhs", bytes);
  CCustomHeaderManage manage;
  manage.Load(GetScriptFolder());
  Loaded out;
  if (manage.Count() == 0) return out;
  out.accepted = true;
  out.extension = manage.At(0).Extension();
  // Each value is copied by its stated length and not as a C string, so zero bytes inside a BYTE
  // test survive the comparison.
  for (const SIGN& s : manage.At(0).Tests()) {
    out.tests.emplace_back(s.offset, std::string(reinterpret_cast<const char*>(s.value), s.length));
  }
  return out;
}

using SigTests = std::vector<std::pair<uint32_t, std::string>>;
// What SigBase() must parse to: OFFSET=0x10 becomes 16, and the two BYTE items become two raw
// bytes.
const SigTests kBaseTests = {{0, "%XYZ"}, {16, std::string("\x01\x02", 2)}};

// Builds sixteen one-digit items from the letters A to F in turn. The index is taken modulo 6, so
// the last item, 15 % 6 = 3, is 0xD, which the table expects as byte 0x0D.
std::string Hex16() {
  std::string v;
  for (int i = 0; i < 16; ++i) v += (i ? "," : "") + std::string("0x") + char('A' + i % 6);
  return v;
}

struct GrammarRow {
  const char* what;
  std::string file;
  bool accepted;
  std::string extension;  // checked when accepted
  SigTests tests;         // checked when accepted
};

// Feeds two tests: GrammarTable checks every row, and the fuzz test takes the accepted rows as its
// seeds. A new accepted row therefore also widens the fuzzing.
std::vector<GrammarRow> GrammarRows() {
  const std::string ext16(16, 'q');
  const std::string t = " \t";
  std::string exact1024 = SigBase() + kCrLf + "REMARK:";
  // Fills a REMARK line, whose content is free, so that only the size is under test. The text so
  // far is 126 bytes, so 898 fill characters bring it to 1024. One more character makes the "1025
  // bytes" row, which must be rejected.
  exact1024 += std::string(1024 - exact1024.size(), 'r');
  std::string nulThenGarbage = SigBase();
  // The NUL is added as a counted string because a literal would end there. The empty lines and
  // stray colons after it would be rejected as lines of their own, so acceptance shows that
  // parsing stops at the NUL.
  nulThenGarbage += std::string(1, '\0') + "\x01\xFF garbage\r\n\r\n::";
  std::string bytes16 = "0x00";
  // Using i % 10 keeps each item to a single digit that means the same in decimal and hex. The
  // items run 0 to 9 and then 0 to 5, and want16 below repeats the same sequence as raw bytes.
  for (int i = 1; i < 16; ++i) bytes16 += ",0x" + std::to_string(i % 10);
  std::string bytes17 = bytes16 + ",0x01";
  std::string want16;
  for (int i = 0; i < 16; ++i) want16 += static_cast<char>(i % 10);
  // Several rows come in pairs around a limit. Offset 0x1F0 is 496, the last at which a 16-byte
  // test still ends within 512 bytes, and 0x1F1 is refused. Values and extensions may hold 16
  // characters but not 17. EXTNAME loses one character at each end, quoted or not, which is why
  // abc gives "B". Hex digits are limited by count and not by value: 0x0000001F0 has nine and
  // fails, although it equals 496.
  return {
      {"base", SigBase(), true, "XYZ", kBaseTests},
      {"base + final CR LF", SigBase() + kCrLf, false, "", {}},
      {"REMARK alone", SigBase() + kCrLf + "REMARK", false, "", {}},
      {"REMARK with anything", SigBase() + kCrLf + "REMARK: = \" : x", true, "XYZ", kBaseTests},
      {"line ': x'", SigBase() + kCrLf + ": x", false, "", {}},
      {"unknown keyword", SigBase() + kCrLf + "NOTE: x", false, "", {}},
      {"keywords in lower case, TYPE=byte",
       "fileinfo: EXTNAME=\"xyz\"\r\nFileSign: OFFSET=0x0 TYPE=char VALUE=\"%XYZ\"\r\n"
       "filesign: OFFSET=0x10 TYPE=byte VALUE=0x01,0x02",
       true, "XYZ", kBaseTests},
      {"key in lower case", SigWithLine("FILESIGN: offset=0x0 TYPE=CHAR VALUE=\"a\""), false, "", {}},
      {"blanks around =", SigWithLine("FILESIGN: OFFSET = 0x10 TYPE=CHAR VALUE=\"a\""), true, "XYZ", {{16, "a"}}},
      {"OFFSET 0x1F0", SigWithLine("FILESIGN: OFFSET=0x1F0 TYPE=CHAR VALUE=\"a\""), true, "XYZ", {{496, "a"}}},
      {"OFFSET 0x000001F0", SigWithLine("FILESIGN: OFFSET=0x000001F0 TYPE=CHAR VALUE=\"a\""), true, "XYZ", {{496, "a"}}},
      {"OFFSET 0XaB", SigWithLine("FILESIGN: OFFSET=0XaB TYPE=CHAR VALUE=\"a\""), true, "XYZ", {{171, "a"}}},
      {"OFFSET 0x1F1", SigWithLine("FILESIGN: OFFSET=0x1F1 TYPE=CHAR VALUE=\"a\""), false, "", {}},
      {"OFFSET 0x", SigWithLine("FILESIGN: OFFSET=0x TYPE=CHAR VALUE=\"a\""), false, "", {}},
      {"OFFSET 496", SigWithLine("FILESIGN: OFFSET=496 TYPE=CHAR VALUE=\"a\""), false, "", {}},
      {"OFFSET 0x0000001F0", SigWithLine("FILESIGN: OFFSET=0x0000001F0 TYPE=CHAR VALUE=\"a\""), false, "", {}},
      {"CHAR %PDF", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=CHAR VALUE=\"%PDF\""), true, "XYZ", {{0, "%PDF"}}},
      {"CHAR empty", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=CHAR VALUE=\"\""), true, "XYZ", {{0, ""}}},
      {"CHAR 16", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=CHAR VALUE=\"" + std::string(16, 'c') + "\""), true, "XYZ",
       {{0, std::string(16, 'c')}}},
      {"CHAR 17", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=CHAR VALUE=\"" + std::string(17, 'c') + "\""), false, "", {}},
      {"CHAR a\"b", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=CHAR VALUE=\"a\"b\""), true, "XYZ", {{0, "a\"b"}}},
      {"BYTE 0x4D,0x5A", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=BYTE VALUE=0x4D,0x5A"), true, "XYZ", {{0, "MZ"}}},
      {"BYTE with a blank", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=BYTE VALUE=0x4D, 0x5A"), false, "", {}},
      {"BYTE quoted", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=BYTE VALUE=\"0x4D\""), false, "", {}},
      {"BYTE trailing comma", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=BYTE VALUE=0x01,"), false, "", {}},
      {"BYTE 0x100", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=BYTE VALUE=0x100"), false, "", {}},
      {"BYTE 17 items", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=BYTE VALUE=" + bytes17), false, "", {}},
      {"BYTE 16 items", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=BYTE VALUE=" + bytes16), true, "XYZ", {{0, want16}}},
      {"BYTE long first item", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=BYTE VALUE=0x001,0x01"), true, "XYZ",
       {{0, std::string("\x01\x01", 2)}}},
      {"BYTE long last item", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=BYTE VALUE=0x01,0x001"), false, "", {}},
      {"EXTNAME quoted", "FILEINFO: EXTNAME=\"abc\"\r\n" + kSigChar, true, "ABC", {{0, "%XYZ"}}},
      {"EXTNAME unquoted", "FILEINFO: EXTNAME=abc\r\n" + kSigChar, true, "B", {{0, "%XYZ"}}},
      {"EXTNAME 16", "FILEINFO: EXTNAME=\"" + ext16 + "\"\r\n" + kSigChar, true, std::string(16, 'Q'), {{0, "%XYZ"}}},
      {"EXTNAME 17", "FILEINFO: EXTNAME=\"" + ext16 + "q\"\r\n" + kSigChar, false, "", {}},
      {"second FILEINFO empty", SigBase() + kCrLf + "FILEINFO: EXTNAME=\"\"", false, "", {}},
      {"second FILEINFO valid", SigBase() + kCrLf + "FILEINFO: EXTNAME=\"other\"", true, "XYZ", kBaseTests},
      {"FILEINFO without FILESIGN", kSigInfo, true, "XYZ", {}},
      {"key inside the value", SigWithLine("FILESIGN: TYPE=CHAR VALUE=\"OFFSET\" OFFSET=0x0"), false, "", {}},
      {"LF only", "REMARK: x\n" + kSigInfo + "\n" + kSigChar, false, "", {}},
      {"NUL then garbage", nulThenGarbage, true, "XYZ", kBaseTests},
      {"exactly 1024 bytes", exact1024, true, "XYZ", kBaseTests},
      {"1025 bytes", exact1024 + "r", false, "", {}},
      {"blanks and tabs around everything",
       t + "FILEINFO" + t + ":" + t + "EXTNAME" + t + "=" + t + "\"xyz\"" + t + kCrLf + t + "FILESIGN" + t + ":" + t +
           "OFFSET" + t + "=" + t + "0x0" + t + "TYPE" + t + "=" + t + "CHAR" + t + "VALUE" + t + "=" + t + "\"%XYZ\"" +
           t + kCrLf + t + "FILESIGN:" + t + "VALUE=0x01,0x02" + t + "TYPE=BYTE" + t + "OFFSET=0x10" + t,
       true, "XYZ", kBaseTests},
      {"empty file", "", false, "", {}},
      // Leading commas count an item that holds no byte: the test compares a zero there.
      {"BYTE leading commas", SigWithLine("FILESIGN: OFFSET=0x1F0 TYPE=BYTE VALUE=,,,,0x01"), true, "XYZ",
       {{496, std::string("\x01\x00", 2)}}},
      {"unknown TYPE", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=WORD VALUE=0x01"), false, "", {}},
      {"CHAR without quotes", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=CHAR VALUE=abc"), false, "", {}},
      {"BYTE 16 hex letters", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=BYTE VALUE=" + Hex16()), true, "XYZ",
       {{0, "\x0A\x0B\x0C\x0D\x0E\x0F\x0A\x0B\x0C\x0D\x0E\x0F\x0A\x0B\x0C\x0D"}}},
  };
}

TEST(CustomSignatures, GrammarTable) {
  for (const GrammarRow& row : GrammarRows()) {
    SCOPED_TRACE(row.what);
    const Loaded got = LoadOne(row.file);
    // A wrong verdict ends the whole table, since the fields below would mean nothing; a wrong
    // extension or test list only marks the row and the loop goes on.
    ASSERT_EQ(got.accepted, row.accepted);
    if (!row.accepted) continue;
    EXPECT_EQ(got.extension, row.extension);
    EXPECT_EQ(got.tests, row.tests);
  }
}

TEST(CustomSignatures, ParsingSteps) {
  // GetKeyValue finds the key anywhere, with case; a quoted value runs to the line's last quote.
  EXPECT_EQ(CScriptProcess::GetKeyValue("A: KEY=v1 X=\"q\" Y", "KEY"), "v1");
  // Blanks after the equals sign are skipped, but the quotes stay in the result, so the code that
  // uses the value has to deal with them.
  EXPECT_EQ(CScriptProcess::GetKeyValue("A: KEY= \t\"a b\" c\"", "KEY"), "\"a b\" c\"");
  EXPECT_EQ(CScriptProcess::GetKeyValue("A: key=1", "KEY"), "");
  // The key must be followed by an equals sign, with only blanks between, so a longer name that
  // starts with KEY doesn't count. A missing key and a missing value both give an empty string,
  // and a caller can't tell them apart.
  EXPECT_EQ(CScriptProcess::GetKeyValue("A: KEYX=1", "KEY"), "");
  EXPECT_EQ(CScriptProcess::GetKeyValue("A: KEY", "KEY"), "");
  EXPECT_EQ(CScriptProcess::GetKeyValue("A: KEY=", "KEY"), "");
  EXPECT_EQ(CScriptProcess::GetKeyword(" \tFILESIGN \t: x"), "FILESIGN");
  EXPECT_EQ(CScriptProcess::GetKeyword("no colon"), "");
  // Eight digits are the most that ParseHex takes, which keeps the result within 32 bits:
  // 0XFFFFFFFF passes and a ninth F fails. Either case of the prefix and the digits is accepted,
  // while a bare 0x and a sign are not.
  struct HexCase {
    const char* text;
    bool ok;
    uint32_t value;
  } hex[] = {{"0x0", true, 0},          {"0XFFFFFFFF", true, 0xFFFFFFFF}, {"0xfF", true, 255}, {"0x", false, 0},
             {"0xFFFFFFFFF", false, 0}, {"1x0", false, 0},                {"0xG", false, 0}, {"0x-1", false, 0},
             {"", false, 0}};
  for (const HexCase& c : hex) {
    // The starting value matches none of the expected results, so a call that reports success
    // without storing anything is caught. After a failure the variable is not checked.
    uint32_t v = 12345;
    EXPECT_EQ(CScriptProcess::ParseHex(c.text, v) != 0, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// ---- matching ----

// The first 512 bytes of a file, in a heap buffer of exactly that size (zero-padded).
std::unique_ptr<uint8_t[]> FirstSector(const std::string& bytes) {
  // The buffer ends exactly at the sector's end, so a memory checker can notice a read past byte
  // 511. Longer input is cut at 512 bytes by the copy below, and shorter input leaves the zeros in
  // place.
  auto sector = std::make_unique<uint8_t[]>(512);
  std::memset(sector.get(), 0, 512);
  std::memcpy(sector.get(), bytes.data(), std::min<size_t>(bytes.size(), 512));
  return sector;
}

CCustomHeader Header(const std::string& text) {
  CCustomHeader h;
  // A non-fatal check is used because the fatal kind needs a function that returns void. If the
  // text is rejected, the case is marked as failed but still runs on with whatever the header
  // holds.
  EXPECT_TRUE(h.LoadText(text)) << text;
  return h;
}

TEST(CustomSignatures, MatchingSectorsOfRealFiles) {
  TempDir dir;
  WriteBytes(dir / "a.txt", std::string(3000, 'a'));
  // Needs zip and python3 on the machine. With -0 the 3000 bytes are stored uncompressed, so the
  // archive is longer than a sector. The PDF is a 9-byte first line and 1024 patterned bytes, 1033
  // in all.
  const std::string make = "cd '" + dir.path() + "' && zip -q -0 a.zip a.txt && python3 -c \"open('p.pdf','wb').write(b'%PDF-1.4\\n' + bytes(range(256)) * 4)\"";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string zip = nvk::test::ReadAll(dir / "a.zip");
  const std::string pdf = nvk::test::ReadAll(dir / "p.pdf");
  ASSERT_GE(zip.size(), 512u);
  // A shorter file would give a short tail below, and the zero padding of the sector would be
  // tested in place of real content.
  ASSERT_GE(pdf.size(), 512u);

  const CCustomHeader zipSig = Header("FILEINFO: EXTNAME=\"zz\"\r\nFILESIGN: OFFSET=0x0 TYPE=BYTE VALUE=0x50,0x4B,0x03,0x04");
  const CCustomHeader pdfSig = Header("FILEINFO: EXTNAME=\"pp\"\r\nFILESIGN: OFFSET=0x0 TYPE=CHAR VALUE=\"%PDF-1.4\"");
  // The sector's last 16 bytes: the PDF's bytes 496..511.
  std::string tail = pdf.substr(496, 16);
  std::string tailBytes;
  // The loop variable is unsigned so that high bytes print as two digits. Byte 496 is (496 - 9) %
  // 256 = 231, printed as 0xE7; as a negative char it would be widened to eight digits and cut off
  // by the small buffer.
  for (unsigned char c : tail) {
    char item[8];
    std::snprintf(item, sizeof(item), "%s0x%02X", tailBytes.empty() ? "" : ",", c);
    tailBytes += item;
  }
  // The first test covers bytes 496 to 511, right up to the sector's end, and the second goes back
  // to offset 0. Tests need not be in order of offset, and all of them must hold for a match.
  const CCustomHeader tailSig =
      Header("FILEINFO: EXTNAME=\"tt\"\r\nFILESIGN: OFFSET=0x1F0 TYPE=BYTE VALUE=" + tailBytes +
             "\r\nFILESIGN: OFFSET=0x0 TYPE=CHAR VALUE=\"%PDF\"");
  ASSERT_EQ(tailSig.Tests().size(), 2u);

  auto zipSector = FirstSector(zip);
  auto pdfSector = FirstSector(pdf);
  EXPECT_TRUE(zipSig.Match(zipSector.get()));
  EXPECT_FALSE(zipSig.Match(pdfSector.get()));
  EXPECT_TRUE(pdfSig.Match(pdfSector.get()));
  EXPECT_FALSE(pdfSig.Match(zipSector.get()));
  EXPECT_TRUE(tailSig.Match(pdfSector.get()));

  // A one-byte change anywhere in a tested range makes the match fail; outside it, it does not.
  struct Probe {
    const CCustomHeader* sig;
    // Two of the probes share the PDF sector, so each change made in the loop must be undone
    // before the next one is tried.
    uint8_t* sector;
  } probes[] = {{&zipSig, zipSector.get()}, {&pdfSig, pdfSector.get()}, {&tailSig, pdfSector.get()}};
  for (const Probe& p : probes) {
    for (size_t i = 0; i < 512; ++i) {
      bool tested = false;
      // Works out from the signature's own tests whether byte i matters. For tailSig these are
      // bytes 0 to 3 and 496 to 511, so 20 of the 512 changes must break the match and the other
      // 492 must not.
      for (const SIGN& s : p.sig->Tests()) tested = tested || (i >= s.offset && i < s.offset + s.length);
      p.sector[i] ^= 0x20;
      EXPECT_EQ(p.sig->Match(p.sector) != 0, !tested) << i;
      // A second XOR with the same value restores the byte.
      p.sector[i] ^= 0x20;
    }
  }

  // No tests: never matches. An empty CHAR test always holds.
  const CCustomHeader none = Header("FILEINFO: EXTNAME=\"nn\"");
  EXPECT_FALSE(none.Match(zipSector.get()));
  const CCustomHeader empty = Header("FILEINFO: EXTNAME=\"ee\"\r\nFILESIGN: OFFSET=0x1F0 TYPE=CHAR VALUE=\"\"");
  EXPECT_TRUE(empty.Match(zipSector.get()));
}

// The first signature in load order (names sorted, case folded) wins.
TEST(CustomSignatures, FirstSignatureInNameOrderWins) {
  SigFolder folder;
  const std::string sig = "\r\nFILESIGN: OFFSET=0x0 TYPE=CHAR VALUE=\"AB\"";
  // All the files carry the same test, so the order alone decides which one wins. They are written
  // out of order, b before A, and in mixed case, to show that neither the time of creation nor the
  // case of ".fhs" matters.
  folder.Put("b.fhs", "FILEINFO: EXTNAME=\"second\"" + sig);
  folder.Put("A.FHS", "FILEINFO: EXTNAME=\"first\"" + sig);
  folder.Put("c.Fhs", "FILEINFO: EXTNAME=\"third\"" + sig);
  folder.Put("d.fhs.txt", "FILEINFO: EXTNAME=\"not\"" + sig);
  folder.Put("e.fh", "FILEINFO: EXTNAME=\"not\"" + sig);
  CCustomHeaderManage manage;
  EXPECT_TRUE(manage.Load(GetScriptFolder()));
  // Three of the five files count: the name must end in ".fhs", which d.fhs.txt and e.fh do not.
  ASSERT_EQ(manage.Count(), 3u);
  EXPECT_STREQ(manage.At(0).Extension(), "FIRST");
  EXPECT_STREQ(manage.At(2).Extension(), "THIRD");
  auto sector = FirstSector("ABC");
  char ext[256] = {};
  EXPECT_TRUE(manage.Match(sector.get(), ext));
  EXPECT_STREQ(ext, "FIRST");
  auto other = FirstSector("XY");
  EXPECT_FALSE(manage.Match(other.get(), ext));

  // An empty folder, or none, loads nothing.
  SigFolder empty;
  // The same manager is loaded again, so the zero count shows that a load first drops the earlier
  // signatures and doesn't add to them.
  EXPECT_FALSE(manage.Load(GetScriptFolder()));
  EXPECT_EQ(manage.Count(), 0u);
  EXPECT_FALSE(manage.Load(empty.dir / "missing"));
}

// A read-only signature file in a read-only folder loads.
TEST(CustomSignatures, ReadOnlyFileLoads) {
  SigFolder folder;
  const std::string path = folder.Put("ro.fhs", SigBase());
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // Without write permission on the folder an ordinary user can't delete the files in it, so the
  // mode is put back at the end of the case.
  ASSERT_EQ(::chmod(folder.scripts.c_str(), 0555), 0);
  CCustomHeaderManage manage;
  manage.Load(GetScriptFolder());
  EXPECT_EQ(manage.Count(), 1u);
  ::chmod(folder.scripts.c_str(), 0755);
}

// One log line per rejected file: its name, the line number and the reason.
TEST(CustomSignatures, RejectedFileIsLogged) {
  SigFolder folder;
  // The log sits beside the script folder and not in it, and the path is set before loading so
  // that the rejection lands there.
  const std::string log = folder.dir / "log.txt";
  nvk::log::SetLogFilePath(log.c_str());
  // The "%s" in the name must come out unchanged, which shows that the name is not used as a
  // format string. The added line has no VALUE, which is what gets the file rejected.
  folder.Put("typo%s.fhs", SigBase() + kCrLf + "FILESIGN: OFFSET=0x0 TYPE=CHAR");
  folder.Put("good.fhs", SigBase());
  CCustomHeaderManage manage;
  manage.Load(GetScriptFolder());
  // Logging is turned away from the temporary file before it is read, so that later cases don't
  // write into this folder.
  nvk::log::SetLogFilePath("");
  EXPECT_EQ(manage.Count(), 1u);
  const std::string text = nvk::test::ReadAll(log);
  EXPECT_NE(text.find("typo%s.fhs"), std::string::npos) << text;
  EXPECT_NE(text.find("line 4"), std::string::npos) << text;
  EXPECT_EQ(text.find("good.fhs"), std::string::npos) << text;
}

// ---- registration and the lists ----

// Run in a fresh process each: the type table only ever fills.
bool IdsInTurnHold() {
  // Reports through a bool and not through gtest checks, because it runs in the child process of a
  // death test, where a failed check would not reach the parent.
  SigFolder folder;
  const std::string sig = "\r\nFILESIGN: OFFSET=0x0 TYPE=CHAR VALUE=";
  folder.Put("1.fhs", "FILEINFO: EXTNAME=\"LongExtension16\"" + sig + "\"AAA\"");
  folder.Put("2.fhs", "FILEINFO: EXTNAME=\"longextensionXX\"" + sig + "\"BBB\"");
  folder.Put("3.fhs", "FILEINFO: EXTNAME=\"longextension16\"" + sig + "\"CCC\"");
  CustomFileAnalyser analyser;
  auto a = FirstSector("AAA");
  auto b = FirstSector("BBB");
  auto c = FirstSector("CCC");
  CRawFileInfo hb, ha, hc;
  // The headers are matched in the order B, A, C, and not in file order, to show that an id is
  // given at the first match and not at loading: 2.fhs gets 1000 although 1.fhs was loaded before
  // it.
  bool ok = analyser.MatchHeader(b.get(), &hb) && analyser.MatchHeader(a.get(), &ha) &&
            analyser.MatchHeader(c.get(), &hc);
  // The first new extension takes 1000; one extension keeps its id in either case, and
  // its characters stay apart from another that shares its first 13.
  ok = ok && hb.GetTypeId() == 1000 && ha.GetTypeId() == 1001 && hc.GetTypeId() == 1001;
  ok = ok && std::strcmp(GetFileTypeExtension(1000), "LONGEXTENSIONXX") == 0 &&
       std::strcmp(GetFileTypeExtension(1001), "LONGEXTENSION16") == 0;
  // A hit carries no size. The sector made inside the call lives until the whole expression ends,
  // so the pointer stays valid for the match.
  ok = ok && ha.GetSize() == 0 && !analyser.MatchHeader(FirstSector("ZZZ").get(), &ha);
  return ok;
}

TEST(CustomSignaturesDeathTest, NewExtensionsTakeIdsInTurn) {
  // In this style gtest starts the test program again for the child, where a plain fork would copy
  // a type table that earlier cases may already have filled.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(IdsInTurnHold() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

bool FullRangeRefuses() {
  SigFolder folder;
  folder.Put("a.fhs", "FILEINFO: EXTNAME=\"new\"\r\nFILESIGN: OFFSET=0x0 TYPE=CHAR VALUE=\"NEW\"");
  folder.Put("b.fhs", "FILEINFO: EXTNAME=\"E1999\"\r\nFILESIGN: OFFSET=0x0 TYPE=CHAR VALUE=\"OLD\"");
  // Takes all 1000 user ids, 1000 to 1999, with the extensions E1000 to E1999. The last one is
  // also the extension in b.fhs, so one signature needs a new id and the other doesn't.
  for (uint32_t id = 1000; id < 2000; ++id) RegisterUserFileType(id, ("E" + std::to_string(id)).c_str());
  const std::string log = folder.dir / "log.txt";
  nvk::log::SetLogFilePath(log.c_str());
  CustomFileAnalyser analyser;
  CRawFileInfo info;
  // The refused extension counts as no match although its bytes agree, and the info keeps type id
  // 0.
  bool ok = !analyser.MatchHeader(FirstSector("NEW").get(), &info) && info.GetTypeId() == 0;
  // An extension that is already registered still matches when the range is full, because it needs
  // no new id.
  ok = ok && analyser.MatchHeader(FirstSector("OLD").get(), &info) && info.GetTypeId() == 1999;
  // The second refusal gives a repeated message its chance to appear, which the search of the log
  // below then rules out.
  ok = ok && !analyser.MatchHeader(FirstSector("NEW").get(), &info);
  nvk::log::SetLogFilePath("");
  // Logged once.
  const std::string text = nvk::test::ReadAll(log);
  const size_t first = text.find("1999 are taken");
  // Searching again from one past the first hit finds any repeat. The check against npos comes
  // first, so that first + 1 is not used when nothing was found.
  ok = ok && first != std::string::npos && text.find("1999 are taken", first + 1) == std::string::npos;
  return ok;
}

TEST(CustomSignaturesDeathTest, FullIdRangeRefusesNewExtensions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(FullRangeRefuses() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

class CustomSignatureLists : public ::testing::Test {
 protected:
  void SetUp() override {
    // Empties the global table of makers and keeps the old ones, so that the registration call
    // fills it from nothing. TearDown puts the old table back, without which later tests would run
    // with this one.
    old = nvk::raw::SetAnalyserMakers({});
    nvk::raw::RegisterRawAnalysers();
  }
  void TearDown() override { nvk::raw::SetAnalyserMakers(std::move(old)); }
  nvk::raw::AnalyserMakers old;
};

// Recognises the analyser by its dynamic type and not by its type id.
size_t CountCustom(CRawAnalyserList& list) {
  size_t n = 0;
  for (IRawFileAnalyser* a : list.GetList()) n += dynamic_cast<CustomFileAnalyser*>(a) != nullptr ? 1 : 0;
  return n;
}

TEST_F(CustomSignatureLists, FullListHoldsItTheCompleteScansDoesNot) {
  SigFolder folder;
  CRawAnalyserList list;
  list.AddAll();
  EXPECT_EQ(CountCustom(list), 1u);
  // The analyser for user signatures has to be the last in the full list.
  EXPECT_NE(dynamic_cast<CustomFileAnalyser*>(list.GetList().back()), nullptr);
  // Taken as an unsigned 32-bit number, -1 is 0xFFFFFFFF, the analyser id that the carver case
  // expects on its hits.
  EXPECT_EQ(list.GetList().back()->GetTypeId(), -1);
  std::vector<int> ids;
  for (int id = 1; id <= 73; ++id) ids.push_back(id);
  // Rebuilding from the ids 1 to 73 replaces the full list, and none of these ids brings in the
  // user signatures.
  list.Rebuild(ids);
  EXPECT_EQ(CountCustom(list), 0u);
  // The list is emptied first, so that the size of 1 below counts only what asking for user type
  // 1000 adds.
  list.DeleteAll();
  list.AddForType(1000);
  EXPECT_EQ(list.GetList().size(), 1u);
  EXPECT_EQ(CountCustom(list), 1u);
  const std::vector<std::string> missing = nvk::raw::MissingAnalyserClasses();
  EXPECT_EQ(std::find(missing.begin(), missing.end(), "CustomFileAnalyser"), missing.end());
}

// Counts the nodes a carved-file tree build adds.
class UserHitNodeCounter : public nvk::test::NullBuilder {
 public:
  UserHitNodeCounter() : NullBuilder(1) {}
  // The counter owns the nodes it was given and frees them here, so they can be counted after the
  // tree build has ended.
  ~UserHitNodeCounter() override {
    for (CFileNode* n : nodes) DeleteFileNode(n);
  }
  BOOL AddRawNode(CFileNode* node, CSearchedPartitionInfo*) override {
    nodes.push_back(node);
    return 1;
  }
  std::vector<CFileNode*> nodes;
};

// Through the carver: user hits carry the user type, no size and analyser id 0xFFFFFFFF; they
// stay pending, and FindEnd gives them nothing.
TEST_F(CustomSignatureLists, CarverKeepsUserHitsPendingWithoutSize) {
  SigFolder folder;
  folder.Put("u.fhs", "FILEINFO: EXTNAME=\"usr\"\r\nFILESIGN: OFFSET=0x4 TYPE=CHAR VALUE=\"UDEF\"");
  // No more chunks than the ring holds: no hit is finished during the scan.
  const uint64_t sectors = 8 * CRAWSearchController::kRingChunks;
  // Hits are planted in sector 3, in the first chunk, and in sector sectors - 5, the fourth of the
  // last chunk. The four bytes "head" make the first word non-zero and move "UDEF" to offset 4,
  // where the signature looks for it.
  std::vector<uint8_t> image(sectors * 512, 0);
  // The carver passes over sectors whose first word is zero.
  for (uint64_t s : {uint64_t{3}, sectors - 5}) std::memcpy(image.data() + s * 512, "headUDEF", 8);
  // Leaves the user signature analyser as the only one for the scan, so that both hits must come
  // from it.
  nvk::test::carve::ScopedAnalysers scoped(
      [](int id, std::list<IRawFileAnalyser*>& out) {
        if (id == 1000) out.push_back(new CustomFileAnalyser());
      },
      {1000});
  CMemoryStorageDevice device(image);
  CRAWSearchController controller;
  CRawResultStore store;
  controller.SetStorageDevice(&device);
  controller.SetSectorsPerRead(8);
  controller.SetTreeBuilder(nullptr);
  controller.BeginSearch();
  controller.SetRawResultStore(&store);
  for (uint64_t first = 0; first < sectors; first += 8) controller.AnalyzeSectors(first, 8);
  // Counted before EndSearch, since the hits are read from the result store after it.
  EXPECT_EQ(controller.GetPending().size(), 2u);
  controller.EndSearch();
  std::vector<uint64_t> starts;
  ListIterator<CRawFileInfo*>* it = store.GetIterator();
  for (it->First(); !it->IsDone(); it->Next()) {
    CRawFileInfo* h = it->CurrentItem();
    starts.push_back(h->GetStart());
    EXPECT_STREQ(GetFileTypeExtension(h->GetTypeId()), "USR");
    EXPECT_GE(h->GetTypeId(), 1000u);
    EXPECT_EQ(h->GetSize(), 0u);
    EXPECT_EQ(h->GetAnalyserId(), 0xFFFFFFFFu);
    // FindEnd is called directly on a finished hit: it must return 0 and leave the size at zero,
    // which the next check reads again.
    EXPECT_EQ(h->GetAnalyser()->FindEnd(h, &device), 0);
    EXPECT_EQ(h->GetSize(), 0u);
  }
  EXPECT_EQ(starts, (std::vector<uint64_t>{3, sectors - 5}));
  // No tree shows them.
  UserHitNodeCounter builder;
  {
    // The scope is closed right after the build, while the builder lives on outside it for the
    // count.
    ScanRawScope carving(1);
    CRawFileTreeBuilder().Build(&device, store.GetIterator(), &builder, nullptr, nullptr);
  }
  EXPECT_LE(builder.nodes.size(), 1u);  // at most the empty "Raw Files" folder
}

// ---- hostile input ----

bool WithinSector(const CCustomHeader& h) {
  for (const SIGN& s : h.Tests()) {
    // The first two limits already keep the sum at or below 496 + 16 = 512. As the offset is
    // checked first, the sum can't wrap around in the last comparison.
    if (s.offset > 496 || s.length > 16 || s.offset + s.length > 512) return false;
  }
  return true;
}

TEST(CustomSignatures, CraftedFilesEndAcceptedOrRejected) {
  std::string garbage;
  // The factor 131 is odd, so each run of 256 steps goes through all byte values. The sequence
  // starts at 7 and is the same in every run, and 900 bytes stay under the size limit, so the
  // content must cause the rejection.
  for (int i = 0; i < 900; ++i) garbage += static_cast<char>((i * 131 + 7) & 0xFF);
  std::string emptyLines;
  // 500 line ends make 1000 bytes, again under 1024, so it is the empty lines that get the file
  // refused.
  for (int i = 0; i < 500; ++i) emptyLines += kCrLf;
  struct Crafted {
    const char* what;
    std::string file;
  } rows[] = {
      {"1 MB", SigBase() + std::string(1 << 20, 'x')},
      {"garbage", garbage},
      {"NUL first", std::string(1, '\0') + SigBase()},
      {"1024 bytes without CR LF", std::string(1024, 'F')},
      {"500 empty lines", emptyLines},
      {"a line of '='", SigBase() + kCrLf + "FILESIGN:" + std::string(800, '=')},
      {"a line of quotes", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=CHAR VALUE=" + std::string(800, '"'))},
      {"1024 '='", std::string(1024, '=')},
      {"1024 quotes", std::string(1024, '"')},
      {"OFFSET 0xFFFFFFFF", SigWithLine("FILESIGN: OFFSET=0xFFFFFFFF TYPE=CHAR VALUE=\"a\"")},
      {"OFFSET 0xFFFFFFFFF", SigWithLine("FILESIGN: OFFSET=0xFFFFFFFFF TYPE=CHAR VALUE=\"a\"")},
      {"items 0x", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=BYTE VALUE=0x,0x")},
      {"only commas", SigWithLine("FILESIGN: OFFSET=0x0 TYPE=BYTE VALUE=,,,,")},
  };
  for (const Crafted& r : rows) {
    SCOPED_TRACE(r.what);
    // Each file has to be turned down and the call has to return: a crash or an endless loop would
    // also fail the case here.
    const Loaded got = LoadOne(r.file);
    EXPECT_FALSE(got.accepted);
  }
}

TEST(CustomSignatures, OddFolderEntriesAreSkipped) {
  SigFolder folder;
  const std::string& s = folder.scripts;
  // Each odd entry has a name ending in ".fhs", so the name filter lets it through and it has to
  // be dropped for what it is.
  ASSERT_EQ(::mkdir((s + "/dir.fhs").c_str(), 0755), 0);
  // Opening a FIFO for reading normally waits for a writer. There is none here, so a blocking open
  // would hang the test.
  ASSERT_EQ(::mkfifo((s + "/fifo.fhs").c_str(), 0644), 0);
  // A character device (the null device's numbers); root runs the tests.
  const bool haveDevice = ::mknod((s + "/dev.fhs").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
  ASSERT_EQ(::symlink((s + "/missing").c_str(), (s + "/dangling.fhs").c_str()), 0);
  // The two links point at each other, so following either of them ends in an error and not in a
  // file.
  ASSERT_EQ(::symlink((s + "/loop2.fhs").c_str(), (s + "/loop1.fhs").c_str()), 0);
  ASSERT_EQ(::symlink((s + "/loop1.fhs").c_str(), (s + "/loop2.fhs").c_str()), 0);
  // The valid file sorts after all the odd entries, so it is loaded only if none of them stops the
  // scan.
  folder.Put("zz.fhs", SigBase());
  CCustomHeaderManage manage;
  EXPECT_TRUE(manage.Load(GetScriptFolder()));
  ASSERT_EQ(manage.Count(), 1u);
  EXPECT_STREQ(manage.At(0).Extension(), "XYZ");
  (void)haveDevice;
  // A file removed between listing and opening.
  CCustomHeader gone;
  EXPECT_FALSE(gone.Load((s + "/removed.fhs").c_str()));
  // A FIFO given directly does not block either.
  CCustomHeader fifo;
  EXPECT_FALSE(fifo.Load((s + "/fifo.fhs").c_str()));
}

TEST(CustomSignatures, TenThousandFilesLoad) {
  SigFolder folder;
  for (int i = 0; i < 10000; ++i) {
    // A final CR LF is enough for a rejection, so the files with an even number, 0 to 9998, are
    // the 5000 that count below. The rejected ones between them must not end the load.
    folder.Put("s" + std::to_string(i) + ".fhs",
               i % 2 == 0 ? SigBase() : SigBase() + kCrLf);  // every second one rejected
  }
  // Each rejected file writes a log line, so about 5000 lines go to a file in the temporary
  // folder.
  nvk::log::SetLogFilePath((folder.dir / "log.txt").c_str());
  CCustomHeaderManage manage;
  EXPECT_TRUE(manage.Load(GetScriptFolder()));
  nvk::log::SetLogFilePath("");
  EXPECT_EQ(manage.Count(), 5000u);
}

// Match reads its sector from a 512-byte heap buffer with nothing after it.
void MatchAtSectorEnd(const CCustomHeader& h) {
  auto sector = std::make_unique<uint8_t[]>(512);
  // The content is arbitrary and the result is ignored: what counts is which bytes Match reads,
  // not whether they agree.
  std::memset(sector.get(), 0x5A, 512);
  (void)h.Match(sector.get());
}

TEST(CustomSignatures, FuzzedFilesStayInsideTheSector) {
  nvk::test::ByteFlipper flip(0x5195);
  std::vector<std::string> seeds;
  for (const GrammarRow& row : GrammarRows()) {
    if (row.accepted) seeds.push_back(row.file);
  }
  const size_t cases = nvk::test::FuzzCases(3000);
  size_t accepted = 0;
  for (size_t i = 0; i < cases; ++i) {
    std::string text;
    // One case in four is random bytes. The others start from an accepted file and have bytes
    // flipped, an edge value planted or the end cut off, so that many get past the first parsing
    // steps. Random lengths can go beyond the 1024-byte limit.
    if (i % 4 == 0) {
      text.resize(flip.Below(1100));
      for (char& c : text) c = static_cast<char>(flip.Below(256));
    } else {
      text = seeds[flip.Below(seeds.size())];
      std::vector<uint8_t> bytes(text.begin(), text.end());
      if (!bytes.empty()) {
        switch (i % 4) {
          case 1: flip.Flip(bytes, 1 + flip.Below(4)); break;
          case 2: flip.PlantEdgeValue(bytes); break;
          default: bytes.resize(flip.TruncatedLength(bytes.size())); break;
        }
      }
      text.assign(bytes.begin(), bytes.end());
    }
    CCustomHeader h;
    // A rejected text needs no further check, since returning normally is all that is asked of it.
    // An accepted one must keep its tests inside the sector and its extension within 16 characters
    // before it is matched.
    if (h.LoadText(text)) {
      ++accepted;
      ASSERT_TRUE(WithinSector(h)) << i;
      ASSERT_LE(std::strlen(h.Extension()), 16u);
      MatchAtSectorEnd(h);
    }
  }
  // If no text were accepted, the checks inside the loop would never run and the test would pass
  // without showing anything.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
