/*
 * Tests the two page models that show a file as text: one writes hex rows, the other cuts the file
 * into lines. The tests write bytes to a temporary folder, open a model on them and compare a
 * formatted page or the line table. Both models turn line numbers into file offsets and back, and
 * that is how a hex row finds its text line. The last tests use a file at the size limit, shrink
 * it while it is open, and feed in damaged bytes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "file_browser/readers/PreviewPaging.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::file_browser {
namespace {

void WritePagingFile(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so it is closed and flushed before the function returns and a model
  // can open the file at once.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> PageLines(const std::string& page) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t nl; (nl = page.find('\n', from)) != std::string::npos; from = nl + 1)
    lines.push_back(page.substr(from, nl - from));
  return lines;
}

TEST(PreviewPagingHex, RowsAndCharacterColumn) {
  test::TempDir dir;
  std::string bytes;
  for (int i = 0; i < 32; ++i) bytes += char(i);
  WritePagingFile(dir / "a", bytes);
  HexPageModel hex;
  ASSERT_TRUE(hex.Open(dir / "a"));
  EXPECT_EQ(hex.GetLineCount(), 2u);
  hex.SetViewLines(10);
  auto lines = PageLines(hex.FormatPage(0));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Offset  \t\t\t0\t1\t2\t3\t4\t5\t6\t7\t8\t9\tA\tB\tC\tD\tE\tF");
  EXPECT_EQ(lines[1], "00000000\t\t00\t01\t02\t03\t04\t05\t06\t07\t08\t09\t0A\t0B\t0C\t0D\t0E\t0F\t\t................\t");
  // The second row is the last: written in the short form although it is full.
  EXPECT_EQ(lines[2], "00000010\t\t10\t11\t12\t13\t14\t15\t16\t17\t18\t19\t1A\t1B\t1C\t1D\t1E\t1F\t\t................\t");
}

// Only printable ASCII (0x20 to 0x7E) stands for itself in the character column; every other
// byte is a dot, so the column stays one character a byte.
TEST(PreviewPagingHex, OnlyPrintableAsciiStandsForItself) {
  test::TempDir dir;
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += char(i);
  WritePagingFile(dir / "all", bytes);
  HexPageModel hex;
  ASSERT_TRUE(hex.Open(dir / "all"));
  hex.SetViewLines(20);
  const auto lines = PageLines(hex.FormatPage(0));
  ASSERT_EQ(lines.size(), 17u);  // the header and sixteen rows
  for (int row = 0; row < 16; ++row) {
    // Cut off the closing tab, then take what follows the last tab left. Byte 9 is shown as a dot,
    // so no tab can come from the data.
    std::string column = lines[row + 1].substr(0, lines[row + 1].size() - 1);
    column = column.substr(column.rfind('\t') + 1);
    ASSERT_EQ(column.size(), 16u) << row;
    for (int i = 0; i < 16; ++i) {
      const int b = row * 16 + i;
      EXPECT_EQ(column[i], b >= 0x20 && b < 0x7F ? char(b) : '.') << "byte " << b;
    }
  }
}

TEST(PreviewPagingHex, ShortLastRowAndEmptyFile) {
  test::TempDir dir;
  // 18 bytes fill one row and leave Q and R for the second; the 14 absent cells are blanks, each
  // with its tab, so the character column stays in place.
  WritePagingFile(dir / "s", std::string("ABCDEFGHIJKLMNOPQR"));
  HexPageModel hex;
  ASSERT_TRUE(hex.Open(dir / "s"));
  hex.SetViewLines(5);
  auto lines = PageLines(hex.FormatPage(0));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "00000010\t\t51\t52\t \t \t \t \t \t \t \t \t \t \t \t \t \t \t\tQR\t");
  WritePagingFile(dir / "e", "");
  HexPageModel empty;
  ASSERT_TRUE(empty.Open(dir / "e"));
  EXPECT_EQ(empty.GetLineCount(), 0u);
  TextPageModel emptyText;
  ASSERT_TRUE(emptyText.Open(dir / "e"));
  EXPECT_EQ(emptyText.GetLineCount(), 0u);
  EXPECT_EQ(emptyText.FormatPage(0), "");
  EXPECT_FALSE(emptyText.Open(dir / "missing"));
}

struct TextCase {
  const char* name;
  std::string bytes;
  std::vector<size_t> lineLengths;
};

// The lengths count the newline, and a line in these cases holds at most 160 bytes. In "odd run of
// three" the bytes 157 to 159 are all high; three is odd, so the cut steps back to 159 and leaves
// 164 - 159 = 5 bytes for the next line.
TEST(PreviewPagingText, LineTable) {
  std::string odd = std::string(158, 'a') + "\x81\x82\x83" + std::string(10, 'b');
  // U+00E9 across the cut: byte 159 is the lead, the line gives it to the next one.
  std::string utf = std::string(159, 'a') + "\xC3\xA9" + "zz";
  std::vector<TextCase> cases = {
      {"no newline at end", "one\ntwo", {4, 3}},
      {"long line", std::string(400, 'x'), {160, 159, 81}},
      {"odd run", odd, {160, 11}},  // run of 2 before the cut: even, no step back
      {"odd run of three", std::string(157, 'a') + "\x81\x82\x83" + "bbbb", {159, 5}},
      {"utf-8 kept whole", utf, {159, 4}},
      {"newline only", "\n\n\n", {1, 1, 1}},
      {"one byte", "x", {1}},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WritePagingFile(dir / "t", c.bytes);
    TextPageModel text;
    ASSERT_TRUE(text.Open(dir / "t"));
    ASSERT_EQ(text.GetLineCount(), c.lineLengths.size());
    uint32_t at = 0;
    for (size_t i = 0; i < c.lineLengths.size(); ++i) {
      EXPECT_EQ(text.LineToOffset(uint32_t(i)), at) << "line " << i;
      EXPECT_EQ(text.OffsetToLine(at), i);
      at += uint32_t(c.lineLengths[i]);
    }
    EXPECT_EQ(at, c.bytes.size());
  }
}

TEST(PreviewPagingText, PageTextAndHexToTextSync) {
  test::TempDir dir;
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += "line " + std::to_string(i) + "\tend\n";
  bytes += "caf\xC3\xA9 \xFF last";
  WritePagingFile(dir / "p", bytes);
  TextPageModel text;
  HexPageModel hex;
  ASSERT_TRUE(text.Open(dir / "p"));
  ASSERT_TRUE(hex.Open(dir / "p"));
  EXPECT_EQ(text.GetLineCount(), 301u);
  text.SetViewLines(3);
  // The tab and the line's own newline each come out as a space, hence the space before the page's
  // newline. The last line of the file has no newline and so no such space.
  EXPECT_EQ(text.FormatPage(100), "line 100 end \nline 101 end \nline 102 end \n");
  // Page down past the end stays on the last full page.
  EXPECT_EQ(text.FormatPage(5000), "line 298 end \nline 299 end \ncaf\xC3\xA9 \xEF\xBF\xBD last\n");
  for (uint32_t row : {0u, 7u, 100u, 200u, hex.GetLineCount() - 1}) {
    uint32_t offset = hex.LineToOffset(row);
    uint32_t line = text.OffsetToLine(offset);
    uint32_t start = text.LineToOffset(line);
    uint32_t next = line + 1 < text.GetLineCount() ? text.LineToOffset(line + 1) : text.GetFileSize();
    EXPECT_LE(start, offset);
    EXPECT_LT(offset, next);
  }
}

TEST(PreviewPagingText, LargeFileDragAndShrink) {
  test::TempDir dir;
  const uint32_t size = 100u << 20;
  {
    // A file of newlines has one line per byte, the most lines a file of this size can have.
    std::string chunk(1 << 20, '\n');
    std::ofstream f(dir / "big", std::ios::binary);
    for (int i = 0; i < 100; ++i) f << chunk;
  }
  TextPageModel text;
  HexPageModel hex;
  ASSERT_TRUE(text.Open(dir / "big"));
  ASSERT_TRUE(hex.Open(dir / "big"));
  EXPECT_EQ(text.GetLineCount(), size);
  // Four bytes for each line would take 400 MiB, so the table cannot keep every offset.
  EXPECT_LE(text.CheckpointBytes(), 32u << 20);
  text.SetViewLines(4);
  hex.SetViewLines(5);
  EXPECT_EQ(text.LineToOffset(5000000), 5000000u);
  EXPECT_EQ(text.OffsetToLine(99999999), 99999999u);
  EXPECT_EQ(PageLines(text.FormatPage(5000000)).size(), 4u);
  EXPECT_EQ(PageLines(hex.FormatPage(5000000)).size(), 5u);
  // One byte more than 100 MiB is refused.
  {
    std::ofstream f(dir / "big", std::ios::binary | std::ios::app);
    f << 'x';
  }
  TextPageModel tooBig;
  EXPECT_FALSE(tooBig.Open(dir / "big"));
  // The file shrinks under the open pages: rows that cannot be read are left out.
  ASSERT_EQ(::truncate((dir / "big").c_str(), 1000), 0);
  // Row 6000000 starts at byte 96000000, far past the 1000 bytes left.
  auto rows = PageLines(hex.FormatPage(6000000));
  EXPECT_EQ(rows.size(), 1u);  // only the header
  EXPECT_EQ(text.FormatPage(50000000), "");  // outside the window read before
  // The header and four rows need only the first 64 bytes, which are still there.
  EXPECT_EQ(PageLines(hex.FormatPage(0)).size(), 5u);
}

TEST(PreviewPagingText, DamagedBytesStayInBounds) {
  test::TempDir dir;
  test::ByteFlipper flipper(39);
  for (size_t round = 0; round < test::FuzzCases(40); ++round) {
    std::string bytes(flipper.Below(5000), 'a');
    std::span<uint8_t> span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    // The text starts as all 'a', so newlines and high bytes come only from the damage.
    flipper.Flip(span, bytes.size() / 3 + 1);
    WritePagingFile(dir / "f", bytes);
    TextPageModel text;
    ASSERT_TRUE(text.Open(dir / "f"));
    text.SetViewLines(7);
    uint64_t sum = 0;
    for (uint32_t l = 0; l < text.GetLineCount(); ++l) {
      uint32_t s = text.LineToOffset(l);
      uint32_t e = l + 1 < text.GetLineCount() ? text.LineToOffset(l + 1) : text.GetFileSize();
      ASSERT_LT(s, e);
      ASSERT_LE(e - s, 161u);
      ASSERT_EQ(text.OffsetToLine(s), l);
      sum += e - s;
      if (l % 5 == 0) (void)text.FormatPage(l);
    }
    EXPECT_EQ(sum, bytes.size());
  }
}

}  // namespace
}  // namespace nvk::file_browser
