// The thumbnail loader's pure rules: the picture-extension test over the delivered Graphics
// list, the thumbnail size, and the embedded-JPEG search on hand-built bytes.
#include <gtest/gtest.h>

#include <fstream>

#include "file_browser/FileListLoaders.h"
#include "file_browser/GraphicsFiles.h"
#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::browser {
namespace {

TEST(GraphicsFiles, ExtensionTestOverTheDeliveredList) {
  const std::vector<std::string> list = LoadGraphicsList(TypeXml());
  ASSERT_FALSE(list.empty());
  for (const std::string& e : list) {
    std::string lower = e;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(e, lower) << "entries are compared exactly, so they must be lower case";
  }
  struct Case {
    const char* name;
    bool graphics;
  };
  const Case cases[] = {{"a.jpg", true},       {"A.JPG", true},    {"x.tar.png", true}, {"noext", false},
                        {"jpg", false},        {".jpg", true},     {"a.jpg\tmore", true}, {"a.", false},
                        {"a.txt", false},      {"a.jpgx", false},  {"a.TiFf", true},    {"", false}};
  for (const Case& c : cases) EXPECT_EQ(IsGraphicsFile(c.name, list), c.graphics) << c.name;
}

TEST(ThumbnailRules, SizeIsTheImageDividedByTheLargestScale) {
  struct Case {
    int w, h, tw, th;
  };
  const Case cases[] = {{260, 104, 130, 52}, {100, 50, 100, 50}, {1300, 1040, 130, 104}, {131, 1, 130, 0},
                        {1, 1, 1, 1},        {130, 104, 130, 104}, {6000, 4000, 130, 86}, {1040, 1040, 104, 104}};
  for (const Case& c : cases) {
    int tw = -1, th = -1;
    ThumbnailSize(c.w, c.h, &tw, &th);
    EXPECT_EQ(tw, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(th, c.th) << c.w << "x" << c.h;
  }
}

TEST(ThumbnailRules, EmbeddedJpegSearch) {
  TempDir dir;
  auto write = [&](const std::string& bytes) {
    const std::string path = dir.path() + "/f.jpg";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  };
  const std::string soi = "\xFF\xD8\xFF";
  const std::string eoi = "\xFF\xD9";
  std::string stream;
  // The file's own start at offset 0 is passed over; an end within 2000 bytes of the embedded
  // start is passed over too; the stream takes two bytes past its end marker.
  std::string f = soi + "\xE1" + std::string(10, 'h') + soi + std::string(100, 'e') + eoi +
                  std::string(3000, 'm') + eoi + std::string(20, 't');
  ASSERT_TRUE(ExtractEmbeddedJpeg(write(f), &stream));
  const size_t start = 14;
  const size_t end = f.find(eoi, start + 2001) + 4;
  EXPECT_EQ(stream, f.substr(start, end - start));
  // No end, no start, a stream of 256 KiB or more, files shorter than 8 bytes: nothing.
  EXPECT_FALSE(ExtractEmbeddedJpeg(write(soi + "\xE1" + std::string(10, 'h') + soi + std::string(5000, 'x')), &stream));
  EXPECT_FALSE(ExtractEmbeddedJpeg(write(std::string(5000, 'x') + eoi + "zz"), &stream));
  EXPECT_FALSE(ExtractEmbeddedJpeg(write(soi + "\xE1\x01\x02" + soi + std::string(0x40000, 'x') + eoi + "zz"), &stream));
  EXPECT_FALSE(ExtractEmbeddedJpeg(write("\xFF\xD8\xFF\xD9"), &stream));
  EXPECT_FALSE(ExtractEmbeddedJpeg(write(""), &stream));
  // A start marker at the very end of the 256 KiB window.
  EXPECT_FALSE(ExtractEmbeddedJpeg(write(std::string(0x40000 - 3, 'x') + soi + eoi), &stream));
  EXPECT_FALSE(ExtractEmbeddedJpeg(dir.path() + "/missing", &stream));
}

}  // namespace
}  // namespace nvk::test::browser
