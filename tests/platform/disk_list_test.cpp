// The disk list from a made-up /sys/block tree, disk identity from sysfs and the udev database,
// and the read loop over a source that interrupts and reads short.
#include "platform/DiskAccess.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/TempDir.h"

namespace fs = std::filesystem;
using nvk::test::TempDir;

namespace {

// Makes the parent folders first because an ofstream creates a file but no folders. The stream is
// a temporary, so the text is flushed and the file closed when the statement ends, before a later
// call reads it.
void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(DiskList, WholeDisksOfSysBlockSortedByName) {
  TempDir dir;
  const fs::path sys = dir / "block";
  fs::create_directories(sys);
  struct Entry {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    bool listed;
  } entries[] = {
      {"sdb", {{"device/type", "0\n"}}, true},
      {"sda", {{"device/type", "0\n"}}, true},
      {"sda1", {{"partition", "1\n"}}, false},
      {"nvme0n1", {}, true},
      {"ram0", {}, false},
      {"zram0", {}, false},
      {"sr0", {{"device/type", "5\n"}}, false},
      {"sdc", {{"device/type", "5\n"}}, false},  // optical drive by its SCSI type
      {"loop0", {{"loop/backing_file", "\n"}}, false},
      {"loop1", {{"loop/backing_file", "/images/a.img\n"}}, true},
      {"loop2", {}, false},
      {"vda", {}, true},
  };
  // Every entry gets its folder even when it has no files, so vda and ram0 exist by name alone,
  // while sdb also gets block/sdb/device/type.
  for (const Entry& e : entries) {
    fs::create_directories(sys / e.name);
    for (auto [file, text] : e.files) Put(sys / e.name / file, text);
  }
  const auto list = nvk::platform::ListSysBlockDisks(sys.string(), "/dev");
  std::vector<std::string> names;
  for (const auto& d : list) {
    names.push_back(d.name);
    EXPECT_EQ(d.path, "/dev/" + d.name);
    EXPECT_FALSE(d.isImage);
    EXPECT_EQ(d.sectorSize, 0u);
  }
  // The folders were made with sdb before sda, so this order must come from sorting. Of the loop
  // devices only loop1 stays: its backing_file names an image, loop0's holds just a newline and
  // loop2 has none.
  EXPECT_EQ(names, (std::vector<std::string>{"loop1", "nvme0n1", "sda", "sdb", "vda"}));
  // A missing tree is an empty list, not an exception.
  EXPECT_TRUE(nvk::platform::ListSysBlockDisks((dir / "absent").c_str(), "/dev").empty());
}

// Images that cannot serve as disks, each with its reason; a good image and a whole disk have
// none.
TEST(DiskList, ImageProblemsSayWhy) {
  TempDir dir;
  const fs::path root = dir.path();
  Put(root / "good.img", std::string(1024, 'x'));
  Put(root / "empty.img", "");
  Put(root / "short.img", std::string(600, 'x'));
  fs::create_directories(root / "folder.img");
  struct Row {
    std::string entry;
    const char* reason;  // nullptr: no problem
  };
  const Row rows[] = {
      {(root / "good.img").string(), nullptr},
      {(root / "good.img").string() + ":1024", nullptr},
      {(root / "missing.img").string(), "cannot be opened: No such file or directory"},
      {(root / "empty.img").string(), "is empty (0 bytes)"},
      {(root / "short.img").string() + ":1024", "is smaller than one sector (600 bytes, sectors of 1024)"},
      {(root / "folder.img").string(), "is a folder, not an image file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    const auto problems = nvk::platform::DiskImageProblems(nvk::platform::ParseDiskImageList(row.entry));
    if (row.reason == nullptr) {
      EXPECT_TRUE(problems.empty());
      continue;
    }
    ASSERT_EQ(problems.size(), 1u);
    // Cuts the sector size off the entry, as the message names the bare path: ".../short.img:1024"
    // becomes ".../short.img". The 4 is the length of ".img".
    const std::string path = row.entry.substr(0, row.entry.rfind(".img") + 4);
    EXPECT_EQ(problems[0], path + ": " + row.reason);
  }
  // One text a bad image, in list order; entries not images are not asked.
  std::string all;
  // The joined list ends in a comma. The count of 4 below, six rows less the two without a reason,
  // also shows that the empty piece after it adds no problem.
  for (const Row& row : rows) all += row.entry + ",";
  EXPECT_EQ(nvk::platform::DiskImageProblems(nvk::platform::ParseDiskImageList(all)).size(), 4u);
  // The path does not exist, so a check that did look at this entry would have something to
  // report.
  nvk::platform::DiskListEntry disk;
  disk.path = (root / "missing-disk").string();
  EXPECT_TRUE(nvk::platform::DiskImageProblems({disk}).empty());
}

TEST(DiskList, IdentityFromSysfsAndUdev) {
  TempDir dir;
  const fs::path root = dir.path();
  const fs::path block = root / "sys/block";
  fs::create_directories(block);
  struct Row {
    const char* name;
    const char* devicePath;  // where /sys/block/<name> resolves to
    uint32_t bus;
    const char* removableFile;  // null: no such file
    bool removable;
  } rows[] = {
      {"sda", "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", 3, "0\n", false},
      {"sdb", "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", 7, "1\n", true},
      {"sdc", "devices/pci0000:00/0000:00:10.0/host2/target2:0:1/2:0:1:0/block/sdc", 1, "garbage", false},
      {"nvme0n1", "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", 0, nullptr, false},
  };
  for (const Row& r : rows) {
    // The folder lives under devices and block holds only a link to it. No file in the tree names
    // a bus for sdb or sdc; what sets them apart is the resolved path, through usb2 for one and
    // straight to host2 for the other.
    const fs::path real = root / "sys" / r.devicePath;
    fs::create_directories(real);
    fs::create_symlink(real, block / r.name);
    if (r.removableFile) Put(real / "removable", r.removableFile);
  }
  const fs::path sda = root / "sys" / rows[0].devicePath;
  // The padding matters: the read drops the newline and keeps the blanks, so "ATA     \n" must
  // come back as "ATA     ".
  Put(sda / "device/vendor", "ATA     \n");
  Put(sda / "device/model", "Samsung SSD 870  \n");
  Put(sda / "device/rev", "1B6Q\n");
  // The device number leads to the udev record: "8:0" here selects the file b8:0 below. The record
  // holds both a long and a short serial, and the short one, S1XYZ, is expected.
  Put(sda / "dev", "8:0\n");
  Put(root / "udev/b8:0", "S:disk/by-id/x\nE:ID_SERIAL=Samsung_SSD_870_S1\nE:ID_SERIAL_SHORT=S1XYZ\n");
  const fs::path nvme = root / "sys" / rows[3].devicePath;
  // An NVMe disk has its serial in sysfs and its revision in firmware_rev, where sda has rev, so
  // no udev record is made for it.
  Put(nvme / "device/model", "WDC PC SN730\n");
  Put(nvme / "device/serial", "  WD-123  \n");
  Put(nvme / "device/firmware_rev", "11170101\n");

  // One object serves all the calls, so each read must replace what the last one left: removable
  // is true after sdb and has to be false again for sdc.
  nvk::platform::SysfsDiskIdentity id;
  for (const Row& r : rows) {
    ASSERT_TRUE(nvk::platform::ReadSysfsDiskIdentity(block.string(), r.name,
                                                     (root / "udev").string(), &id))
        << r.name;
    EXPECT_EQ(id.busType, r.bus) << r.name;
    // Of the contents used here only "1" means removable; "0", unreadable text and a missing file
    // all give false.
    EXPECT_EQ(id.removable, r.removable) << r.name;
  }
  ASSERT_TRUE(nvk::platform::ReadSysfsDiskIdentity(block.string(), "sda", (root / "udev").string(), &id));
  EXPECT_EQ(id.vendor, "ATA     ");  // raw: trimming is the disk device's rule
  EXPECT_EQ(id.model, "Samsung SSD 870  ");
  EXPECT_EQ(id.revision, "1B6Q");
  EXPECT_EQ(id.serial, "S1XYZ");
  ASSERT_TRUE(nvk::platform::ReadSysfsDiskIdentity(block.string(), "nvme0n1", (root / "udev").string(), &id));
  EXPECT_EQ(id.serial, "  WD-123  ");
  EXPECT_EQ(id.revision, "11170101");
  // The empty name and ".." lead to folders that do exist, block itself and its parent, so finding
  // a folder must not be enough to accept a name.
  for (const char* bad : {"", "..", "../sys", "absent"})
    EXPECT_FALSE(nvk::platform::ReadSysfsDiskIdentity(block.string(), bad, "/nonexistent", &id)) << bad;
}

// A source that hands out its bytes in chunks, interrupted, then fails or ends.
class ScriptedSource : public nvk::platform::IDiskReader {
 public:
  std::vector<uint8_t> data;
  size_t chunk = 3;
  // Compared with the offset at which a call starts, so a chunk that begins below the mark is
  // handed out whole. With chunks of 5 and a mark of 40, the read at 35 succeeds and the one at 40
  // fails.
  int failAfterBytes = -1;  // EIO once this many bytes were read
  int failErr = EIO;
  bool interrupt = true;
  int calls = 0;
  int64_t ReadAt(void* buffer, size_t bytes, uint64_t offset) override {
    ++calls;
    // Comes before the other checks, so a reader that retries at once meets an interruption before
    // every chunk, before the error and before the end of data.
    if (interrupt && calls % 2 == 1) return -EINTR;
    if (failAfterBytes >= 0 && offset >= static_cast<uint64_t>(failAfterBytes)) return -failErr;
    if (offset >= data.size()) return 0;
    // The offset is below the data size by now, so the subtraction cannot wrap. At offset 99 of
    // 100 bytes with chunks of 3, one byte is left and one is returned.
    const size_t n = std::min({bytes, chunk, data.size() - static_cast<size_t>(offset)});
    std::memcpy(buffer, data.data() + offset, n);
    return static_cast<int64_t>(n);
  }
  int64_t ReadAtDirect(void* b, size_t n, uint64_t o) override { return ReadAt(b, n, o); }
  bool Reopen() override { return true; }
  void Close() override {}
  bool IsOpen() const override { return true; }
};

TEST(DiskRead, ReadFullyCompletesShortAndInterruptedReads) {
  ScriptedSource src;
  for (int i = 0; i < 100; ++i) src.data.push_back(static_cast<uint8_t>(i));
  struct Row {
    size_t chunk;
    int failAfter;
    int err;
    uint64_t offset;
    size_t bytes;
    size_t expectGot;
    int expectErr;
  } rows[] = {
      {3, -1, 0, 0, 100, 100, 0},       // many short chunks
      {1000, -1, 0, 10, 50, 50, 0},     // one chunk
      {7, -1, 0, 90, 20, 10, 0},        // end of data
      {5, 40, EIO, 0, 100, 40, EIO},    // media error part way
      {5, 0, ENOMEDIUM, 0, 10, 0, ENOMEDIUM},
  };
  for (const Row& r : rows) {
    src.chunk = r.chunk;
    src.failAfterBytes = r.failAfter;
    // A row without an error has err 0, and -0 would read as end of data, so EIO stands in.
    src.failErr = r.err ? r.err : EIO;
    // The source holds only the values 0 to 99, so a byte left at 0xEE shows up in the comparison
    // below.
    std::vector<uint8_t> buf(r.bytes, 0xEE);
    // Starts at -1 so that an expected 0 proves the call wrote it.
    int err = -1;
    const size_t got = nvk::platform::ReadFully(src, buf.data(), r.bytes, r.offset, &err, false);
    // Bytes read before a failure still count: the fourth row gets 40 together with EIO. Reaching
    // the end is no error: 20 bytes asked at offset 90 give 10 and err 0.
    EXPECT_EQ(got, r.expectGot);
    EXPECT_EQ(err, r.expectErr);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + got, src.data.begin() + r.offset));
  }
  // A source that only ever reports EINTR does not hold the read forever.
  class Forever : public ScriptedSource {
    // Private here but still reached, because the call is dispatched through the base class, where
    // it is public.
    int64_t ReadAt(void*, size_t, uint64_t) override { return -EINTR; }
  } forever;
  uint8_t b[4];
  int err = 0;
  EXPECT_EQ(nvk::platform::ReadFully(forever, b, 4, 0, &err, false), 0u);
  EXPECT_EQ(err, EINTR);
  EXPECT_TRUE(nvk::platform::IsNotReadyError(ENOMEDIUM));
  EXPECT_TRUE(nvk::platform::IsNotReadyError(ENXIO));
  EXPECT_TRUE(nvk::platform::IsNotReadyError(ENODEV));
  // The contrast to the three above: a failed read is not taken for a missing device or medium.
  EXPECT_FALSE(nvk::platform::IsNotReadyError(EIO));
}

}  // namespace
