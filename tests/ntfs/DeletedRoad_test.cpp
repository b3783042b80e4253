// The whole road over real volumes read as the program reads them: the deleted-file scan lists
// every deleted file at its path, and recovering everything gives the original bytes; recycled
// files get back the names their index files hold.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/filter/FileTypeFilter.h"
#include "model/recover/NodeDataReader.h"
#include "model/scan/RecoveryControllers.h"
#include "model/recover/RecoveryWriter.h"
#include "model/scan/ScanInterfaces.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/ntfs/NtfsOracle.h"
#include "tests/ntfs/QuickSearchSupport.h"
#include "tests/ntfs/NtfsScanSupport.h"
#include "tests/ntfs/DeletedScanSupport.h"

namespace {

using namespace nvk::test;
using namespace nvk::test::ntfs;

// The deleted-file scan of a volume, every node selected, as the road tests use it.
struct Road : DeletedScan {};

void Scan(IStorageDevice* device, Road* road) {
  RunDeletedScan(device, road);
  ASSERT_EQ(road->result, 0u);
  ASSERT_NE(road->tree.root, nullptr);
}

class DeletedRoad : public ::testing::TestWithParam<NtfsKitCase> {};

TEST_P(DeletedRoad, ListsEveryDeletedFileAtItsPathAndRecoversItExactly) {
  const KitImage kit = NtfsKitImage(GetParam());
  CDiskDevice disk(kit.path);
  ASSERT_TRUE(disk.IsOpen());
  Road road;
  Scan(&disk, &road);
  TempDir out;
  std::string made;
  ASSERT_EQ(RecoverSelected(&disk, road.tree.root, out.path(), &made), 0);
  size_t checked = 0;
  for (const ManifestEntry* e : kit.manifest.Deleted()) {
    if (e->Is("overwritten")) continue;
    ASSERT_TRUE(road.paths.count(e->path)) << e->path;
    if (e->directory) continue;
    const std::string file = made + e->path;
    EXPECT_EQ(Sha256File(file), e->sha256) << e->path;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mtim.tv_sec, e->mtime) << e->path;
    ++checked;
  }
  EXPECT_GT(checked, 3u);
  // Live files are not listed: only the folders on the way to deleted ones.
  for (const ManifestEntry* e : kit.manifest.Live()) {
    if (!e->directory) {
      EXPECT_FALSE(road.paths.count(e->path)) << e->path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kit, DeletedRoad,
                         ::testing::Values(NtfsKitCase::Cluster512, NtfsKitCase::Cluster4096, NtfsKitCase::Sector4096,
                                           NtfsKitCase::Cluster64K),
                         [](const auto& info) { return std::string(NtfsKitCaseName(info.param)); });

// ---- recycled names ----

std::string Utf16(const std::u16string& s) {
  std::string b;
  for (char16_t c : s) {
    b.push_back(static_cast<char>(c & 0xFF));
    b.push_back(static_cast<char>(c >> 8));
  }
  return b;
}

std::string Le(uint64_t v, int n) {
  std::string b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  return b;
}

// The index file of a recycled file: version 2 (a length, then the path) or version 1 (the path
// in a fixed 520 bytes).
std::string IndexFile(int version, const std::u16string& path) {
  std::string b = Le(static_cast<uint64_t>(version), 8) + Le(12345, 8) + Le(0x01D7000000000000ull, 8);
  if (version == 2) {
    b += Le(path.size() + 1, 4) + Utf16(path) + std::string(2, '\0');
  } else {
    std::string p = Utf16(path);
    p.resize(520, '\0');
    b += p;
  }
  return b;
}

struct RecycledCase {
  const char* id;
  int version;
  std::u16string path;
  const char* expected;  // null: the name stays
};

const RecycledCase kRecycled[] = {
    {"AAA111.docx", 2, u"C:\\Users\\me\\Report final.docx", "Report final.docx"},
    {"BBB222.txt", 1, u"D:\\old\\notes.txt", "notes.txt"},
    {"CCC333.bin", 2, u"Users\\me\\x.bin", nullptr},
    {"DDD444.bin", 2, u"nothing to split", nullptr},
    {"EEE555.bin", 2, u"C:\\a\\..", nullptr},
    {"FFF666.txt", 2, u"E:\\dir\\na\u00efve \u00f1.txt", "na\xc3\xafve \xc3\xb1.txt"},
};

KitImage RecycleImage() {
  NtfsOptions options;
  options.clusterSize = 4096;
  Content c;
  const std::string bin = "/$RECYCLE.BIN/S-1-5-21-1";
  c.Dir(bin);
  for (const RecycledCase& r : kRecycled) {
    c.File(bin + "/$R" + r.id, SeededBytes(r.version * 7 + r.path.size(), 5000 + r.path.size()));
    c.File(bin + "/$I" + r.id, IndexFile(r.version, r.path));
  }
  // Emptying the bin deletes both files of every pair.
  c.Delete("/$RECYCLE.BIN");
  return MakeNtfs(options, c);
}

TEST(RecycledNames, RestoredFromTheIndexFileTable) {
  const KitImage kit = RecycleImage();
  std::vector<uint8_t> bytes = LoadImage(kit);
  CMemoryStorageDevice device(bytes, 512);
  auto run = RunQuickSearch(&device);
  ASSERT_EQ(run->result, 0u);
  auto byName = [&](const std::string& name) -> CFileNode* {
    for (CFileNode* n : run->builder->nodes) {
      if (name == n->GetProperties()->GetName()) return n;
    }
    return nullptr;
  };
  for (const RecycledCase& r : kRecycled) {
    CFileNode* data = byName(std::string("$R") + r.id);
    CFileNode* index = byName(std::string("$I") + r.id);
    ASSERT_TRUE(data && index) << r.id;
    run->builder->root->AddChild(data);
    run->builder->root->AddChild(index);
    RestoreRecycledFileName(&device, data, index);
    EXPECT_EQ(std::string(data->GetProperties()->GetName()), r.expected ? r.expected : std::string("$R") + r.id)
        << r.id;
    // Nothing happens without a device or a node.
    RestoreRecycledFileName(nullptr, data, index);
    RestoreRecycledFileName(&device, nullptr, index);
    RestoreRecycledFileName(&device, data, nullptr);
    run->builder->root->RemoveChild(data);
    run->builder->root->RemoveChild(index);
  }
}

TEST(RecycledNames, DeletedFileTreeShowsTheOriginalNames) {
  const KitImage kit = RecycleImage();
  CDiskDevice disk(kit.path);
  ASSERT_TRUE(disk.IsOpen());
  Road road;
  Scan(&disk, &road);
  for (const RecycledCase& r : kRecycled) {
    const std::string folder = "/$RECYCLE.BIN/S-1-5-21-1/";
    const std::string name = r.expected ? r.expected : std::string("$R") + r.id;
    EXPECT_TRUE(road.paths.count(folder + name)) << name;
  }
}

}  // namespace
