// The NTFS volume probe on mkntfs volumes.
#include <gtest/gtest.h>

#include "base/charset/Utf.h"
#include "ntfs/NtfsVolumeProbe.h"
#include "tests/storage/ProbeTestUtil.h"

namespace nvk::test {
namespace {

// A label longer than the caller's buffer is cut on a character boundary and terminated.
TEST(NtfsVolumeProbe, NtfsLabelBoundedByTheBuffer) {
  const std::string label = "データ復旧テスト用のとても長いボリュームラベルです一二三四五六七八";  // 32 characters
  const KitImage ntfs = MakeNtfs({.sizeBytes = 8 * kMiB, .label = label});
  auto device = LoadDevice(ntfs.path);
  CNtfsVolumeAnalyze probe(device.get(), 0);
  ASSERT_EQ(probe.GetFileSystemType(), kFsNtfs);
  const std::string oracle = Blkid(ntfs.path, 0, "LABEL");
  for (uint32_t size : {100u, 16u, 2u, 1u}) {
    std::vector<char> buf(size + 8, '\x7F');
    probe.GetVolumeLabel(buf.data(), size);
    const std::string got(buf.data());
    EXPECT_LT(got.size(), size);
    EXPECT_TRUE(nvk::utf::IsValidUtf8(got));
    EXPECT_EQ(oracle.compare(0, got.size(), got), 0) << size;
    EXPECT_EQ(buf[size], '\x7F');  // nothing written past the buffer
  }
  char full[100];
  probe.GetVolumeLabel(full, sizeof full);
  EXPECT_EQ(std::string(full), std::string(nvk::utf::CutUtf8(oracle, 80)));
  probe.GetVolumeLabel(nullptr, 100);  // nothing to write to
}

}  // namespace
}  // namespace nvk::test
