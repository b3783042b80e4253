// Where the quick search puts files whose folder was deleted, and whose folder's record a new
// folder took, on a volume changed through an ntfs-3g mount.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/ntfs/NtfsOracle.h"
#include "tests/ntfs/QuickSearchSupport.h"

namespace {

using namespace nvk::test;
using namespace nvk::test::ntfs;

KitImage ParentRuleImage() {
  NtfsOptions options;
  options.sizeBytes = 16 * kMiB;
  options.clusterSize = 4096;
  Content c;
  // The two folders come first so that theirs are the lowest records freed later: after a
  // remount the next new folder takes the lowest free record.
  c.Dir("/old").Dir("/old2");
  c.File("/old/x.txt", TextBytes(1, 3000)).File("/old2/y.txt", TextBytes(2, 3000));
  c.Dir("/live").File("/live/keep.txt", TextBytes(3, 100)).File("/live/gone.txt", SeededBytes(4, 9000));
  c.Dir("/tree/sub").File("/tree/sub/a.txt", TextBytes(5, 5000)).File("/tree/b.txt", TextBytes(6, 200));
  c.Delete("/live/gone.txt").Delete("/tree");
  c.Delete("/old").Remount().Dir("/newdir");
  c.Delete("/old2").Remount().Dir("/tmp2").Delete("/tmp2");
  return MakeNtfs(options, c);
}

TEST(QuickSearchParents, TableOverAMountedVolume) {
  const KitImage kit = ParentRuleImage();
  const Manifest& m = kit.manifest;
  auto recordOf = [&](const std::string& path, bool deleted) -> int64_t {
    for (const ManifestEntry& e : m.entries) {
      if (e.path == path && e.deleted == deleted) return static_cast<int64_t>(e.record);
    }
    ADD_FAILURE() << "no entry " << path;
    return -2;
  };
  // The record reuse the cases rely on, as ntfs-3g did it.
  ASSERT_EQ(recordOf("/newdir", false), recordOf("/old", true));
  ASSERT_EQ(recordOf("/tmp2", true), recordOf("/old2", true));

  std::vector<uint8_t> bytes = LoadImage(kit);
  CMemoryStorageDevice device(bytes, 512);
  auto run = RunQuickSearch(&device);
  ASSERT_EQ(run->result, 0u);
  const auto& got = run->builder->byId;

  struct Case {
    const char* path;
    bool deleted;
    const char* parent;  // "/" for the root, "" for none (lost)
  };
  const Case cases[] = {
      {"/live/keep.txt", false, "/live"},
      {"/live/gone.txt", true, "/live"},
      {"/tree", true, "/"},
      {"/tree/sub", true, "/tree"},
      {"/tree/sub/a.txt", true, "/tree/sub"},
      {"/tree/b.txt", true, "/tree"},
      {"/newdir", false, "/"},
      {"/old/x.txt", true, ""},   // its folder's record is /newdir's now
      {"/old2/y.txt", true, ""},  // its folder's record was taken and freed again
      {"/tmp2", true, "/"},
  };
  for (const Case& c : cases) {
    const int64_t id = recordOf(c.path, c.deleted);
    auto it = got.find(id);
    ASSERT_NE(it, got.end()) << c.path;
    EXPECT_EQ(it->second.deleted, c.deleted) << c.path;
    int64_t parent = -1;
    if (std::string(c.parent) == "/") {
      parent = 5;
    } else if (*c.parent != '\0') {
      parent = recordOf(c.parent, c.deleted && std::string(c.parent) != "/live");
    }
    EXPECT_EQ(it->second.parentId, parent) << c.path;
  }
  EXPECT_EQ(run->search->GetStats().orphans, 2u);
}

}  // namespace
