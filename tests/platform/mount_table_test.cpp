/*
 * Checks how mount table text becomes mount entries, how one entry is chosen for a device, and how
 * partitions are read from a sysfs-like tree. The parsing tests feed literal text, so they do not
 * depend on what the machine has mounted. Field decoding comes first, then whole lines, then the
 * questions asked of parsed entries: read-only or not, and which mount stands for a device. Paths
 * keep their raw bytes for system calls and are cleaned separately for display. The partition test
 * builds its own folder under /tmp and removes it at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/MountTable.h"

using nvk::platform::ChooseMount;
using nvk::platform::CleanPathText;
using nvk::platform::DecodeMountField;
using nvk::platform::ListKernelPartitions;
using nvk::platform::MountEntry;
using nvk::platform::ParseMountInfo;

namespace mount_table_test {

struct DecodeCase {
  const char* in;
  std::string out;
};

TEST(MountInfo, OctalEscapesAreDecoded) {
  // The doubled backslash puts a literal one in the input, so the first case holds the four
  // characters of an octal escape. 040 is 32, a blank, and 134 is 64 + 24 + 4 = 92, the backslash
  // itself. In the last case 8 is no octal digit, so the text stays as it was.
  const DecodeCase cases[] = {
      {"/mnt/a\\040b", "/mnt/a b"},
      {"/x\\011y\\012z", "/x\ty\nz"},
      {"/back\\134slash", "/back\\slash"},
      {"/trailing\\04", "/trailing\\04"},  // cut escape kept as it is
      {"/nul\\000x", "/nul\\000x"},        // a NUL never enters a path
      {"/high\\377", "/high\xff"},
      {"/notoctal\\089", "/notoctal\\089"},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(DecodeMountField(c.in), c.out) << c.in;
}

TEST(MountInfo, LinesParseOrAreSkipped) {
  // A mount point of 70000 characters makes an otherwise well-formed line that is expected to be
  // skipped, without harm to the lines after it.
  const std::string longLine = "36 35 8:1 / /" + std::string(70000, 'a') + " rw - ext4 /dev/sda1 rw";
  const std::string text =
      "36 35 8:1 / /mnt/my\\040disk rw,relatime shared:1 - ext3 /dev/sdb1 rw\n"
      "37 35 8:2 /sub /bind rw - ntfs3 /dev/sdb2 rw\n"
      "garbage line\n"
      "38 35 x:y / /bad rw - ext4 /dev/sda1 rw\n"
      "39 35 8:3 / /nodash rw ext4 /dev/sda1 rw\n"
      "40 35 8:4 / relative rw - ext4 /dev/sda4 rw\n" +
      longLine + "\n"
      "41 35 7:0 / /mnt/\xff\xfe rw - fuseblk /dev/loop0 rw\n"
      "\n"
      "42 35 0:5 / /proc rw - proc proc rw";
  const auto m = ParseMountInfo(text);
  // Ten lines go in and four come out. Dropped are the garbage, the device numbers that are not
  // numbers, the line without the dash, the relative mount point, the overlong line and the empty
  // one. The last line counts although no newline ends it.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].major, 8u);
  EXPECT_EQ(m[0].minor, 1u);
  EXPECT_EQ(m[0].mountPoint, "/mnt/my disk");
  EXPECT_EQ(m[0].fsType, "ext3");
  EXPECT_EQ(m[0].source, "/dev/sdb1");
  EXPECT_EQ(m[1].root, "/sub");
  // Non-UTF-8 bytes are kept for statvfs and cleaned for display.
  EXPECT_EQ(m[2].mountPoint, "/mnt/\xff\xfe");
  EXPECT_EQ(CleanPathText(m[2].mountPoint), "/mnt/??");
  EXPECT_EQ(m[3].fsType, "proc");
  EXPECT_EQ(m[0].options, "rw,relatime");
  EXPECT_EQ(m[0].superOptions, "rw");
}

TEST(MountInfo, ReadOnlyFromTheMountOrItsFileSystem) {
  // ro has to match a whole option, in either the mount's list or the file system's.
  // errors=remount-ro, rox, xro and ro_compat contain the letters but leave a mount writable.
  const std::string text =
      "1 0 8:1 / / rw,relatime - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "2 1 8:2 / /ro ro,relatime - ext4 /dev/sda2 rw\n"
      "3 1 8:3 / /sro rw - ext4 /dev/sda3 ro,errors=remount-ro\n"
      "4 1 8:4 / /sq ro,nodev shared:3 - squashfs /dev/loop4 ro\n"
      "6 1 8:6 / /rox rox,xro - ext4 /dev/sda6 rw,ro_compat\n";
  const auto m = ParseMountInfo(text);
  ASSERT_EQ(m.size(), 5u);
  const bool expected[] = {false, true, true, true, false};
  for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(nvk::platform::IsReadOnlyMount(m[i]), expected[i]) << m[i].mountPoint;
}

TEST(MountInfo, BindMountsChooseRootThenShortestPath) {
  std::vector<MountEntry> m(4);
  // For device 8:1 the path /a is the shortest, but it shows just the subfolder /sub. The two
  // mounts of the root / go ahead of it, and of those /mnt is shorter than /long/path.
  m[0] = {8, 1, "/sub", "/a", "ext4", "/dev/sda1"};
  m[1] = {8, 1, "/", "/long/path", "ext4", "/dev/sda1"};
  m[2] = {8, 1, "/", "/mnt", "ext4", "/dev/sda1"};
  m[3] = {8, 2, "/x", "/only/below", "ext4", "/dev/sda2"};
  ASSERT_NE(ChooseMount(m, 8, 1), nullptr);
  EXPECT_EQ(ChooseMount(m, 8, 1)->mountPoint, "/mnt");
  // With no mount of its root, a device still gets the one it has. An unknown device gives a null
  // pointer, which callers must check.
  EXPECT_EQ(ChooseMount(m, 8, 2)->mountPoint, "/only/below");
  EXPECT_EQ(ChooseMount(m, 9, 9), nullptr);
}

TEST(MountInfo, CleanTextIsValidUtf8) {
  EXPECT_EQ(CleanPathText("/m\xc3\xa9"), "/m\xc3\xa9");
  // A lead byte with nothing after it becomes one question mark. The surrogate below becomes
  // three, one for each byte, and a tab is replaced as a control character.
  EXPECT_EQ(CleanPathText("/\xc3"), "/?");
  EXPECT_EQ(CleanPathText("/\xed\xa0\x80"), "/???");  // a surrogate
  EXPECT_EQ(CleanPathText("/a\tb"), "/a?b");
}

// The temporary stream is closed at the end of the statement, so the text is in the file when this
// returns.
void PutFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(KernelPartitions, FakeSysfsTreeWithMissingAndGarbageFiles) {
  char tmpl[] = "/tmp/mtabXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string disk = std::string(tmpl) + "/sdz";
  mkdir(disk.c_str(), 0755);
  PutFile(disk + "/dev", "8:0\n");
  struct Part {
    const char* name;
    const char* partition;
    const char* start;
    const char* size;
    const char* dev;
  };
  const Part parts[] = {
      {"sdz1", "1\n", "2048\n", "32768\n", "8:1\n"},
      {"sdz2", "2\n", "garbage\n", "16\n", "8:2\n"},  // bad start: no entry
      {"sdz3", "3\n", "4096\n", "16\n", nullptr},     // no dev file: no entry
      {"sdz5", nullptr, "1\n", "1\n", "8:5\n"},       // no partition file: not a partition
      {"queue", nullptr, nullptr, nullptr, nullptr},
  };
  for (const Part& p : parts) {
    const std::string d = disk + "/" + p.name;
    mkdir(d.c_str(), 0755);
    // A null field means that the file is not created at all, which is a different case from a
    // file with bad content.
    if (p.partition) PutFile(d + "/partition", p.partition);
    if (p.start) PutFile(d + "/start", p.start);
    if (p.size) PutFile(d + "/size", p.size);
    if (p.dev) PutFile(d + "/dev", p.dev);
  }
  const auto found = ListKernelPartitions(disk);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "sdz1");
  EXPECT_EQ(found[0].start512, 2048u);
  EXPECT_EQ(found[0].size512, 32768u);
  EXPECT_EQ(found[0].minor, 1u);
  uint32_t major = 0, minor = 0;
  // The disk's own numbers come from the text 8:0 with its newline still attached.
  EXPECT_TRUE(nvk::platform::ReadDevNumbers(disk + "/dev", &major, &minor));
  EXPECT_EQ(major, 8u);
  EXPECT_TRUE(ListKernelPartitions(disk + "/missing").empty());
  // The path names an ordinary file, not a block device, so there is no sysfs folder to report.
  EXPECT_EQ(nvk::platform::SysDirOfBlockDevice(disk + "/dev"), "");
  EXPECT_EQ(std::system(("rm -rf " + std::string(tmpl)).c_str()), 0);
}

}  // namespace mount_table_test
