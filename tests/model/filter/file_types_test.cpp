// The file-type vocabulary: extensions to type ids, and the sample record of a named file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "model/filter/FileTypes.h"

namespace {

TEST(FileTypes, TypeOfANameByItsExtension) {
  struct Case {
    std::string name;
    uint16_t type;
  };
  const Case cases[] = {
      {"PHOTO.jpg", 33}, {"photo.JPG", 33}, {"photo.Jpg", 33}, {"photo.jpeg", 0},
      {"db.accdb", 0},   // five characters after the dot are refused
      {".jpg", 0},       // the only dot is the first character
      {"a.b", 0},        {"ab", 0},   {"name.", 0},  {"setup.exe", 26}, {"x.DOCX", 69},
      {"arch.tar.gz", 29}, {"a.3ds", 1}, {"raw.raw", 0}, {"clip.mpg", 0},  // 0 and 74 are not mapped
      {"a.j\xC3\xA9", 0},
  };
  CFileTypeMap map;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map.FindTypeA(c.name.c_str(), static_cast<uint8_t>(c.name.size())), c.type);
    std::u16string wide(c.name.begin(), c.name.end());
    EXPECT_EQ(map.FindTypeW(wide.c_str(), static_cast<uint8_t>(wide.size())), c.type);
  }
  EXPECT_EQ(map.FindTypeA(nullptr, 5), 0);
  // Only the given length counts: "photo.jpgXYZ" cut after "jpg".
  EXPECT_EQ(map.FindTypeA("photo.jpgXYZ", 9), 33);
  EXPECT_EQ(map.FindType(u"png", 3), 47);
  EXPECT_EQ(map.FindType(u"pngx", 3), 47);
}

TEST(FileTypes, ExtractExtension) {
  char16_t out[4] = {};
  uint8_t length = 99;
  EXPECT_EQ(ExtractExtensionA("a.JPG", 5, out, &length), 1u);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(std::u16string(out, length), u"JPG");
  EXPECT_EQ(ExtractExtensionA("ab.", 3, out, &length), 1u);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(ExtractExtensionA("a.", 2, out, &length), 0u);
  EXPECT_EQ(ExtractExtensionA("abcdef", 6, out, &length), 0u);
  EXPECT_EQ(ExtractExtensionW(u"x.\u00E9", 3, out, &length), 1u);
  EXPECT_EQ(out[0], u'\u00E9');
  // Narrow bytes are widened as they are, without conversion.
  EXPECT_EQ(ExtractExtensionA("x.\xE9", 3, out, &length), 1u);
  EXPECT_EQ(out[0], char16_t{0xE9});
}

TEST(FileTypes, TableEntries) {
  EXPECT_STREQ(GetFileTypeExtension(33), "JPG");
  EXPECT_STREQ(GetFileTypeDescription(33), "JPEG Graphics file");
  EXPECT_STREQ(GetFileTypeExtension(74), "MPG");
  EXPECT_STREQ(GetFileTypeDescription(74), "");
  EXPECT_STREQ(GetFileTypeExtension(0), "Raw");
  EXPECT_STREQ(GetFileTypeExtension(72), "ACCDB");
  EXPECT_STREQ(GetFileTypeExtension(500), "");
  EXPECT_STREQ(GetFileTypeExtension(5000), "");
  EXPECT_TRUE(RegisterUserFileType(1000, "ABCDEFG"));
  EXPECT_STREQ(GetFileTypeExtension(1000), "ABCDE");
  EXPECT_FALSE(RegisterUserFileType(999, "X"));
  EXPECT_FALSE(RegisterUserFileType(2000, "X"));
  // A user-defined extension never enters the map.
  EXPECT_EQ(CFileTypeMap().FindTypeA("a.ABCDE", 7), 0);
}

TEST(FileTypes, ClusterInfoRecord) {
  CFileTypeClusterInfo info;
  EXPECT_EQ(info.GetTypeId(), 0u);
  EXPECT_EQ(info.GetCluster(), -1);
  EXPECT_EQ(info.GetSector(), -1);
  EXPECT_EQ(info.SetA("a.jpg", 5, -1, 10), 0u);
  EXPECT_EQ(info.SetA("a.jpg", 5, 10, -1), 0u);
  EXPECT_EQ(info.SetA("a.zzz", 5, 10, 10), 0u);
  EXPECT_EQ(info.GetCluster(), -1);  // unchanged
  EXPECT_EQ(info.SetA("a.jpg", 5, 10, 20), 1u);
  EXPECT_EQ(info.GetTypeId(), 33u);
  EXPECT_EQ(info.GetCluster(), 10);
  EXPECT_EQ(info.GetSector(), 20);
  EXPECT_EQ(info.SetW(u"b.png", 5, 0, 0), 1u);
  EXPECT_EQ(info.GetTypeId(), 47u);
}

}  // namespace
