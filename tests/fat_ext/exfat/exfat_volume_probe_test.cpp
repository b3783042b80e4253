// The exFAT volume probe's label.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/charset/Utf.h"
#include "fat_ext/exfat/ExFatVolumeProbe.h"

namespace nvk::test {
namespace {

TEST(ExFatVolumeProbe, ExFatLabelConvertedWithinTheBuffer) {
  struct Case {
    std::u16string label;
    uint32_t size;
    std::string want;
  };
  const std::u16string cjk = u"数据恢复测试卷标名称啊";  // 11 units, 33 UTF-8 bytes
  const std::string cjk8 = nvk::utf::Utf16ToUtf8(cjk);
  ASSERT_EQ(cjk8.size(), 33u);
  // The size counts the terminator, and a cut falls between whole characters: 33 leaves 32 bytes
  // for text, so ten 3-byte characters (30 bytes) fit, while 34 holds all 33. The lone surrogate
  // comes out as U+FFFD.
  for (const Case& c : {Case{cjk, 100, cjk8}, Case{cjk, 16, cjk8.substr(0, 15)},
                        Case{cjk, 34, cjk8}, Case{cjk, 33, cjk8.substr(0, 30)},
                        Case{u"A\xD800" u"B", 100, "A\xEF\xBF\xBD" "B"}, Case{u"", 100, ""}}) {
    CExFatVolumeAnalyer probe(1000);
    probe.Label() = c.label;
    // One byte more than the size passed on, so that a write past the end changes the 0x7F there.
    std::vector<char> buf(c.size + 1, '\x7F');
    probe.GetVolumeLabel(buf.data(), c.size);
    EXPECT_EQ(std::string(buf.data()), c.want) << c.size;
    EXPECT_EQ(buf[c.size], '\x7F');
  }
  CExFatVolumeAnalyer probe(1000);
  probe.Label() = cjk;
  char untouched = 'x';
  // Size 0 leaves no room even for the terminator, so the byte must stay as it was.
  probe.GetVolumeLabel(&untouched, 0);
  EXPECT_EQ(untouched, 'x');
}

}  // namespace
}  // namespace nvk::test
