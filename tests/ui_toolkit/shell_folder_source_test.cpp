// The folder source of the target-folder tree, without a window: which mounts "Computer" shows
// and how, how folders are listed (never opening an entry), named and sorted, and where the
// desktop root is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/DesktopUser.h"
#include "platform/MountTable.h"
#include "platform/UserDirs.h"
#include "tests/fixtures/TempDir.h"
#include "ui_toolkit/ShellFolderSource.h"

namespace shell_folder_source_test {

namespace fs = std::filesystem;
using nvk::ui::ShellItem;
using nvk::ui::ShellItemKind;

// Makes the missing parent folders first, since an ofstream creates the file but not the folders
// on its way. The stream is a temporary, so the text is flushed and the file closed by the end of
// the statement.
void PutFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A sysfs root with an ATA disk (sda: 8:0, partitions 8:1-8:5), a USB stick (sdb, partition
// 8:17) and a card reader's removable medium (sdc, partition 8:33).
struct FakeSysfs {
  nvk::test::TempDir dir;
  nvk::ui::SysfsPaths paths;
  // Builds the two kinds of links that lead to a device folder, by disk name under block and by
  // "major:minor" under dev/block. Both link folders must exist before the loop puts links in
  // them. The udev folder is named in the paths but not created, so lookups there find nothing.
  FakeSysfs() {
    const fs::path root = dir.path();
    paths.sysDevBlock = (root / "dev/block").string();
    paths.sysBlockDir = (root / "block").string();
    paths.udevDataDir = (root / "udev").string();
    fs::create_directories(paths.sysDevBlock);
    fs::create_directories(paths.sysBlockDir);
    struct Disk {
      const char* name;
      const char* where;
      const char* removable;
      // A partition's minor is its disk's minor plus the partition number: sdb has minor 16, so
      // sdb1 is 16 + 1 = 17.
      std::vector<std::pair<int, int>> parts;  // minor, partition number
      int major;
      int minor;
    } disks[] = {
        {"sda", "devices/pci0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "0\n", {{1, 1}, {2, 2}, {3, 3}, {5, 5}}, 8, 0},
        {"sdb", "devices/pci0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "0\n", {{17, 1}}, 8, 16},
        {"sdc", "devices/pci0/mmc0/host2/target2:0:0/2:0:0:0/block/sdc", "1\n", {{33, 1}}, 8, 32},
    };
    for (const Disk& d : disks) {
      const fs::path real = root / d.where;
      fs::create_directories(real);
      // The removable flag stands in the disk's folder and not in those of its partitions, so a
      // lookup of 8:33 has to climb from sdc1 to sdc to read the 1. The USB stick's flag is 0, as
      // sda's is; what sets it apart is the usb2 part of its device path.
      PutFile(real / "removable", d.removable);
      fs::create_symlink(real, fs::path(paths.sysBlockDir) / d.name);
      fs::create_symlink(real, fs::path(paths.sysDevBlock) / (std::to_string(d.major) + ":" + std::to_string(d.minor)));
      for (auto [minor, n] : d.parts) {
        // Partition folders are nested in the folder of their disk, as in sdb/sdb1, which is what
        // makes the climb from a partition to its disk possible.
        const fs::path part = real / (std::string(d.name) + std::to_string(n));
        fs::create_directories(part);
        PutFile(part / "partition", std::to_string(n) + "\n");
        fs::create_symlink(part, fs::path(paths.sysDevBlock) / (std::to_string(d.major) + ":" + std::to_string(minor)));
      }
    }
  }
};

// The rows are joined into one table and listed together, because whether a mount is shown can
// depend on the other rows. The shown ones are then looked up by their text, and the exact list of
// paths at the end proves that the rest are hidden.
TEST(ShellComputer, EachMountIsShownOrHiddenWithItsLabel) {
  FakeSysfs sysfs;
  struct Row {
    const char* what;
    std::string line;
    std::string shownAs;  // "" hidden
    ShellItemKind kind = ShellItemKind::kFixedDrive;
  };
  // Row order matters. Mount 21 lies over mount 20 on the same point, so "/" stands for the
  // overlay. Device 8:2 is shown at /data, its first mount, and not again at /srv/bind. Device 8:1
  // stays hidden at /home too, although its own mount on "/" is covered. The read-only ext4 row
  // has ro in the mount's options and rw in those of the file system, and the former is enough to
  // hide it.
  const std::vector<Row> rows = {
      {"ext4 on /", "20 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw", "", ShellItemKind::kFixedDrive},
      {"overlay on / (in force)", "21 1 0:40 / / rw - overlay overlay rw,lowerdir=/l", "/", ShellItemKind::kFixedDrive},
      {"vfat on a removable disk", "22 21 8:33 / /media/card rw - vfat /dev/sdc1 rw", "Removable (/media/card)", ShellItemKind::kRemovableDrive},
      {"USB ext4", "23 21 8:17 / /media/usb rw - ext4 /dev/sdb1 rw", "Removable (/media/usb)", ShellItemKind::kRemovableDrive},
      {"nfs4", "24 21 0:50 / /net/share rw - nfs4 srv:/export rw,vers=4.2", "/net/share", ShellItemKind::kNetworkDrive},
      {"cifs", "25 21 0:51 / /mnt/smb rw - cifs //srv/s rw", "/mnt/smb", ShellItemKind::kNetworkDrive},
      {"proc", "26 21 0:21 / /proc rw - proc proc rw", ""},
      {"sysfs", "27 21 0:22 / /sys rw - sysfs sysfs rw", ""},
      {"tmpfs", "28 21 0:24 / /tmp rw - tmpfs tmpfs rw", ""},
      {"devtmpfs", "29 21 0:6 / /dev rw - devtmpfs udev rw", ""},
      {"cgroup2", "30 27 0:39 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw", ""},
      {"squashfs", "31 21 7:0 / /snap/core ro,nodev - squashfs /dev/loop0 ro", ""},
      {"iso9660", "32 21 11:0 / /media/cd ro - iso9660 /dev/sr0 ro", ""},
      {"ext4 read-only", "33 21 8:5 / /mnt/ro ro,relatime - ext4 /dev/sda5 rw", ""},
      {"bind mount, first", "34 21 8:2 / /data rw - ext4 /dev/sda2 rw", "/data", ShellItemKind::kFixedDrive},
      {"bind mount, second", "35 21 8:2 /sub /srv/bind rw - ext4 /dev/sda2 rw", ""},
      {"escaped mount point", "36 21 8:3 / /mnt/my\\040disk rw - ext4 /dev/sda3 rw", "/mnt/my disk", ShellItemKind::kFixedDrive},
      {"a bind of the root device", "37 21 8:1 /home /home rw - ext4 /dev/sda1 rw", ""},
  };
  std::string table;
  for (const Row& r : rows) table += r.line + "\n";
  const auto mounts = nvk::platform::ParseMountInfo(table);
  // A row lost in parsing would look just like a hidden one, so the count is checked before
  // anything is concluded from absence.
  ASSERT_EQ(mounts.size(), rows.size()) << "every fixture line parses";
  const std::vector<ShellItem> items = nvk::ui::ListComputerChildren(mounts, sysfs.paths);
  // The map points into items, which must therefore stay unchanged while the map is in use.
  std::map<std::string, const ShellItem*> byText;
  for (const ShellItem& i : items) byText[i.text] = &i;
  std::vector<std::string> expectedOrder;
  for (const Row& r : rows) {
    if (r.shownAs.empty()) continue;
    // This has to stop the test on a missing text, because operator[] below would insert a null
    // pointer for it and the next line would follow that pointer.
    ASSERT_TRUE(byText.count(r.shownAs)) << r.what;
    EXPECT_EQ(byText[r.shownAs]->kind, r.kind) << r.what;
    EXPECT_TRUE(byText[r.shownAs]->hasChildren) << r.what;
    EXPECT_EQ(byText[r.shownAs]->network, r.kind == ShellItemKind::kNetworkDrive) << r.what;
  }
  std::vector<std::string> paths;
  for (const ShellItem& i : items) paths.push_back(i.path);
  // Seven of the eighteen rows are left. They are ordered by mount point and not by shown text, or
  // the two "Removable (...)" items would not stand between /data and /mnt.
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/data", "/media/card", "/media/usb", "/mnt/my disk",
                                             "/mnt/smb", "/net/share"}));
  // The network mount points keep the order of the table, nfs4 before cifs, unlike the sorted
  // items above.
  EXPECT_EQ(nvk::ui::NetworkMountPoints(mounts), (std::vector<std::string>{"/net/share", "/mnt/smb"}));
}

TEST(ShellComputer, HostileMountTablesGiveSaneItems) {
  FakeSysfs sysfs;
  // Three of these lines give items: the plain root, the mount point with raw bytes and the very
  // long one. The others have no usable fields, a major number too big for 32 bits, or a mount
  // point that does not begin with a slash.
  std::string garbage;
  garbage += "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
  garbage += std::string(200000, 'x') + "\n";
  garbage += "2 1 8:2 / /\xff\xfe\n";
  // The doubled backslash puts the four characters \012 into the table, the octal escape for a
  // newline, while \xff is a raw byte. The parsed path thus holds a real newline.
  garbage += "3 1 8:2 / /m\xff\\012x rw - ext4 /dev/sda2 rw\n";
  garbage += "4 1 99999999999:1 / /big rw - ext4 /dev/x rw\n";
  garbage += "5 1 8:3 / /" + std::string(5000, 'a') + " rw - ext4 /dev/sda3 rw\n";
  garbage += "6 1 8:4 / rel rw - ext4 /dev/sda4 rw\n";
  garbage += "- - - - - - - - - -\n\\\\\\\\\\\n";
  const auto items = nvk::ui::ListComputerChildren(nvk::platform::ParseMountInfo(garbage), sysfs.paths);
  // The indexed checks below need exactly three items, so a different count ends the test here.
  ASSERT_EQ(items.size(), 3u);
  for (const ShellItem& i : items) {
    EXPECT_EQ(i.path[0], '/');
    EXPECT_EQ(i.text.find('\n'), std::string::npos);
  }
  EXPECT_EQ(items[0].path, "/");
  // One slash and 5000 letters make 5001 bytes, more than Linux's PATH_MAX of 4096.
  EXPECT_EQ(items[1].path.size(), 5001u) << "a long mount point is kept whole";
  EXPECT_EQ(items[2].path, "/m\xff\nx") << "the bytes stay, for statvfs";
  // The invalid byte and the newline are each replaced by U+FFFD, which is EF BF BD in UTF-8,
  // hence two of them in a row.
  EXPECT_EQ(items[2].text, "/m\xEF\xBF\xBD\xEF\xBF\xBDx") << "the text is cleaned";
  // Sysfs paths that lead nowhere make a fixed drive.
  EXPECT_FALSE(nvk::ui::IsRemovableBlockDevice(8, 99, sysfs.paths));
  // The stick's own flag says 0, so this answer has to come from its place in the device tree.
  EXPECT_TRUE(nvk::ui::IsRemovableBlockDevice(8, 17, sysfs.paths));
  EXPECT_TRUE(nvk::ui::IsRemovableBlockDevice(8, 32, sysfs.paths)) << "a whole removable disk";
  EXPECT_FALSE(nvk::ui::IsRemovableBlockDevice(8, 1, sysfs.paths));
}

// The list is in the expected order, and its pairs are compared in both directions. Digit runs
// count by value, so "9" comes before "10" and "a2" before "a10". Letters compare without case, so
// "a10" comes before "B" although the byte of B is the lower one.
TEST(ShellNames, NaturalCaseBlindOrderThatIsTotal) {
  // Equal but for case or leading zeros: the bytes decide ("01" < "1", "A1" < "a1").
  const std::vector<std::string> sorted = {"",     "-x",  "01",  "1",   "2",   "9",    "10",   "100", "a",
                                           "A1",   "a1",  "a02", "a2",  "a10", "B",    "b",    "b.c", "x.zip",
                                           "\xc3\xa9"};
  for (size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(nvk::ui::CompareShellNames(sorted[i], sorted[i]), 0) << sorted[i];
    // Going through all later names and not just the next one also catches an order that holds
    // between neighbours but is not transitive.
    for (size_t j = i + 1; j < sorted.size(); ++j) {
      EXPECT_LT(nvk::ui::CompareShellNames(sorted[i], sorted[j]), 0) << sorted[i] << " < " << sorted[j];
      EXPECT_GT(nvk::ui::CompareShellNames(sorted[j], sorted[i]), 0) << sorted[j] << " > " << sorted[i];
    }
  }
  // Digit runs longer than any integer still compare by value.
  const std::string big1 = "f" + std::string(40, '9'), big2 = "f1" + std::string(40, '0');
  // Forty nines are one less than a 1 with forty zeros. A comparison byte by byte would put the
  // second name first, and a conversion to a 64-bit integer would overflow.
  EXPECT_LT(nvk::ui::CompareShellNames(big1, big2), 0);
}

TEST(ShellNames, DisplayTextIsCleanAndPathsAreJoined) {
  // Markup passes through unchanged, so whoever shows the text has to treat it as plain text.
  EXPECT_EQ(nvk::ui::DisplayTextOfName("plain <b>x</b>"), "plain <b>x</b>");
  // The literals are split because a hex escape takes in as many hex digits as follow it, and both
  // b and c are hex digits.
  EXPECT_EQ(nvk::ui::DisplayTextOfName("a\nb\tc"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
  EXPECT_EQ(nvk::ui::DisplayTextOfName("\xff"), "\xEF\xBF\xBD");
  EXPECT_EQ(nvk::ui::DisplayTextOfName("\xe6\x97\xa5"), "\xe6\x97\xa5");
  EXPECT_EQ(nvk::ui::JoinPath("/", "a"), "/a");
  EXPECT_EQ(nvk::ui::JoinPath("/x", "a"), "/x/a");
  EXPECT_EQ(nvk::ui::LastPathPart("/home/ann/Desktop/"), "Desktop");
  EXPECT_EQ(nvk::ui::LastPathPart("/"), "/");
  EXPECT_TRUE(nvk::ui::IsAtOrBelowAny("/net/share/a", {"/net/share"}));
  EXPECT_TRUE(nvk::ui::IsAtOrBelowAny("/net/share", {"/net/share"}));
  // A shared prefix is not enough: the match has to end at a slash or at the end of the path.
  EXPECT_FALSE(nvk::ui::IsAtOrBelowAny("/net/shared", {"/net/share"}));
}

TEST(ShellDriveText, TheSpaceTextStandsAt160PixelsFromOneMeasurement) {
  int calls = 0;
  // Stands in for font measuring: a single blank gets one width and other text the label's width.
  // The calls are counted so that the cases can limit them.
  auto measure = [&](int label, int blank) {
    return [&calls, label, blank](const std::string& s) {
      ++calls;
      return s == " " ? blank : label;
    };
  };
  // The blanks fill the gap up to 160 pixels: a label of 100 with blanks of 4 needs (160 - 100) /
  // 4 = 15. A label already past 160 still gets one blank, and so do widths that make no sense,
  // such as a negative label or a blank of 0. A label of 0 with blanks of 1 would need 160, but
  // the number stops at 64.
  struct Case {
    int label, blank;
    size_t blanks;
  } cases[] = {{100, 4, 15}, {158, 4, 1}, {200, 4, 1}, {0, 1, 64}, {-1, 4, 1}, {100, 0, 1}, {100, -1, 1}};
  for (const Case& c : cases) {
    calls = 0;
    const std::string text = nvk::ui::ComposeDriveText("L", "1.00 GB free of 2.00 GB", measure(c.label, c.blank));
    EXPECT_EQ(text, "L" + std::string(c.blanks, ' ') + "1.00 GB free of 2.00 GB") << c.label << "/" << c.blank;
    // One measurement for the label and one for a blank are enough; the blanks are calculated and
    // not found by trying longer and longer texts.
    EXPECT_LE(calls, 2);
  }
  // Without a space text no blanks are added, and without a measuring function one blank separates
  // the two parts.
  EXPECT_EQ(nvk::ui::ComposeDriveText("L", "", measure(1, 1)), "L");
  EXPECT_EQ(nvk::ui::ComposeDriveText("L", "s", nullptr), "L s");
}

class ShellFolders : public ::testing::Test {
 protected:
  nvk::test::TempDir dir;
  // Lists with the real directory reader and an empty list of network mounts. A failed listing is
  // reported with its folder, and the test goes on with what was returned.
  std::vector<ShellItem> List(const std::string& folder, bool foldersOnly = true) {
    std::vector<ShellItem> out;
    EXPECT_TRUE(nvk::ui::ListFolderChildren(folder, foldersOnly, false, {}, nvk::ui::ListFolderEntries, &out)) << folder;
    return out;
  }
  static std::vector<std::string> Texts(const std::vector<ShellItem>& items) {
    std::vector<std::string> t;
    for (const ShellItem& i : items) t.push_back(i.text);
    return t;
  }
};

TEST_F(ShellFolders, FoldersAreListedByTypeAloneAndNothingIsOpened) {
  const fs::path root = dir.path();
  fs::create_directories(root / "a.b");
  fs::create_directories(root / ".hidden");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "Real/inner");
  PutFile(root / "x.zip", "PK\x03\x04");
  // Opening a FIFO for reading blocks until a writer comes, so a listing that opened its entries
  // could hang here.
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  // Linux lets a process make a device node only with CAP_MKNOD, so the test needs that right to
  // get past this line.
  ASSERT_EQ(mknod((root / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (root / "sock").string();
  // The strict comparison leaves room for the ending zero. The memcpy below does not copy it; it
  // comes from the zeroed addr.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_directory_symlink(root / "Real", root / "link");
  // The link points to its own folder, so loop/loop/loop is again the same folder and a listing
  // that descended by itself would not come to an end.
  fs::create_directory_symlink(".", root / "loop");
  // This link has no target and the next one leads to a FIFO, so neither may appear in the lists
  // below.
  fs::create_symlink(root / "gone", root / "dangling");
  fs::create_symlink(root / "fifo", root / "fifolink");

  const auto folders = List(dir.path());
  EXPECT_EQ(Texts(folders), (std::vector<std::string>{".hidden", "a.b", "empty", "link", "loop", "Real"}));
  for (const ShellItem& i : folders) {
    EXPECT_EQ(i.kind, ShellItemKind::kFolder);
    EXPECT_TRUE(i.hasChildren) << "a button without looking inside: " << i.text;
    EXPECT_EQ(i.isLink, i.text == "link" || i.text == "loop") << i.text;
    // A link keeps the path through its own name and is not replaced by its target.
    EXPECT_EQ(i.path, dir / i.text);
  }
  const auto all = List(dir.path(), false);
  // Asking for files too adds the regular file alone; the FIFO, the device, the socket and the two
  // unusable links stay out.
  EXPECT_EQ(Texts(all), (std::vector<std::string>{".hidden", "a.b", "empty", "link", "loop", "Real", "x.zip"}));
  EXPECT_EQ(all.back().kind, ShellItemKind::kFile);
  EXPECT_FALSE(all.back().hasChildren);
  // The link loop opens one level at a time.
  EXPECT_EQ(Texts(List(dir / "loop")), Texts(folders));
  EXPECT_EQ(Texts(List(dir / "loop/loop/loop")), Texts(folders));
  EXPECT_TRUE(List(dir / "empty").empty());
  close(sock);
}

TEST_F(ShellFolders, LinksIntoANetworkMountAreNotFollowed) {
  fs::create_directory_symlink("/net/share/deep/x", dir / "abs");
  // The many steps up are there to reach the root from the temporary folder. Surplus ones do no
  // harm, since the parent of "/" is "/" itself.
  fs::create_directory_symlink("../../../../../../../../net/share", dir / "rel");
  fs::create_directory_symlink(dir.path(), dir / "local");
  std::vector<ShellItem> out;
  // With the share named as a network mount, a link into it is recognised from its text, without
  // asking the file system about the target. That is why both links are listed here although they
  // lead nowhere.
  ASSERT_TRUE(nvk::ui::ListFolderChildren(dir.path(), true, false, {"/net/share"}, nvk::ui::ListFolderEntries, &out));
  ASSERT_EQ(Texts(out), (std::vector<std::string>{"abs", "local", "rel"}));
  for (const ShellItem& i : out) {
    EXPECT_TRUE(i.isLink) << i.text;
    EXPECT_EQ(i.network, i.text != "local") << i.text << ": its queries go to the worker";
  }
  // Without the share in the table, the dangling links are left out.
  EXPECT_EQ(Texts(List(dir.path())), std::vector<std::string>{"local"});
  // The target is worked out from the text alone: an absolute link replaces the folder, "." and
  // doubled slashes drop out, and ".." removes one part but stops at the root.
  struct Case {
    const char* folder;
    const char* link;
    const char* target;
  } cases[] = {{"/a/b", "c", "/a/b/c"},       {"/a/b", "../c", "/a/c"},      {"/a/b", "/x/./y/../z", "/x/z"},
               {"/", "../../..", "/"},        {"/a", "./", "/a"},            {"/a", "//net//share/", "/net/share"}};
  for (const Case& c : cases) EXPECT_EQ(nvk::ui::LexicalLinkTarget(c.folder, c.link), c.target) << c.link;
}

TEST_F(ShellFolders, FoldersThatCannotBeReadGetNoChildren) {
  // Starts with one item in the list, so that the check below shows that a failed call empties it.
  std::vector<ShellItem> out{ShellItem{}};
  EXPECT_FALSE(nvk::ui::ListFolderChildren(dir / "removed", true, false, {}, nvk::ui::ListFolderEntries, &out));
  EXPECT_TRUE(out.empty());
  PutFile(dir / "file", "x");
  EXPECT_FALSE(nvk::ui::ListFolderChildren(dir / "file", true, false, {}, nvk::ui::ListFolderEntries, &out));
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(nvk::ui::ListFolderChildren(dir / "fifo", true, false, {}, nvk::ui::ListFolderEntries, &out));
  for (int err : {EACCES, EIO}) {
    // Takes the place of the directory reader and returns the error number, so no folder that is
    // really unreadable and no failing disk is needed.
    auto refusing = [err](const std::string&, bool, const std::vector<std::string>&, std::vector<nvk::ui::RawDirEntry>* entries) {
      entries->clear();
      return err;
    };
    EXPECT_FALSE(nvk::ui::ListFolderChildren(dir.path(), true, false, {}, refusing, &out)) << err;
    EXPECT_TRUE(out.empty());
  }
  // A path longer than PATH_MAX, made of real folders (one level at a time, by descriptor).
  std::string deep = dir.path();
  const std::string part(200, 'd');
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A path this long cannot be given to mkdir in one piece, so each level is made relative to the
  // descriptor of the one above. A round adds 201 characters, the slash and 200 letters, until the
  // path is more than 10 past PATH_MAX.
  while (deep.size() <= PATH_MAX + 10) {
    ASSERT_EQ(mkdirat(fd, part.c_str(), 0700), 0);
    const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The parent is closed before the check, so it is not left open if the check ends the test.
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deep += "/" + part;
  }
  // Gives the deepest folder a child, so the refusal below is due to the length of the path and
  // not to an empty folder.
  ASSERT_EQ(mkdirat(fd, "child", 0700), 0);
  close(fd);
  EXPECT_FALSE(nvk::ui::ListFolderChildren(deep, true, false, {}, nvk::ui::ListFolderEntries, &out));
}

TEST_F(ShellFolders, HostileNamesStayTheirBytesAndShowCleaned) {
  // The first name has 255 bytes, the longest a single name may be on the usual Linux file
  // systems.
  const std::vector<std::string> names = {std::string(255, 'n'), "line\nbreak", "-dash", "<b>bold",
                                          "bad\xff\xfe", "\xe6\x97\xa5\xe6\x9c\xac"};
  for (const std::string& n : names) ASSERT_EQ(mkdir((dir / n).c_str(), 0700), 0) << n;
  const auto items = List(dir.path());
  ASSERT_EQ(items.size(), names.size());
  for (const ShellItem& i : items) {
    struct stat st {};
    // The query uses the path's raw bytes. Had the cleaned text got into the path, no such folder
    // would be found for the names with a newline or invalid bytes.
    EXPECT_EQ(stat(i.path.c_str(), &st), 0) << "the path is the real one: " << i.text;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(i.text.find('\n'), std::string::npos);
    EXPECT_EQ(i.text, nvk::ui::DisplayTextOfName(nvk::ui::LastPathPart(i.path)));
  }
  // The byte FF does not occur in valid UTF-8, so this finds the one badly encoded name and not
  // the Japanese one.
  const auto bad = std::find_if(items.begin(), items.end(), [](const ShellItem& i) { return i.path.find('\xff') != std::string::npos; });
  ASSERT_NE(bad, items.end());
  EXPECT_EQ(bad->text, "bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(ShellFolders, AHundredThousandEntries) {
  for (int i = 0; i < 100000; ++i) {
    const int fd = open((dir / ("f" + std::to_string(i))).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Closing at once keeps the loop far below the limit on open descriptors.
    close(fd);
  }
  for (int i = 0; i < 100; ++i) ASSERT_EQ(mkdir((dir / ("d" + std::to_string(i))).c_str(), 0700), 0);
  const auto folders = List(dir.path());
  ASSERT_EQ(folders.size(), 100u);
  EXPECT_EQ(folders[0].text, "d0");
  // In byte order "d10" would stand at this index, right after "d0" and "d1".
  EXPECT_EQ(folders[2].text, "d2") << "natural order";
  EXPECT_EQ(folders[99].text, "d99");
  EXPECT_EQ(List(dir.path(), false).size(), 100100u);
}

// The steps build on one another: folders are added to the same home and stay there, so the order
// of the blocks decides what each lookup finds.
TEST(ShellDesktop, TheRootIsTheXdgDesktopElseDesktopElseTheHome) {
  nvk::test::TempDir home;
  nvk::platform::DesktopUser user;
  user.name = "ann";
  user.home = home.path();
  // Nothing: the home is the root, and no home child.
  auto ns = nvk::ui::FindDesktopNamespace(user, nvk::platform::ParseUserDirs("", user.home));
  EXPECT_EQ(ns.root.path, home.path());
  EXPECT_FALSE(ns.showHome);
  // ~/Desktop when it exists.
  fs::create_directories(home / "Desktop");
  ns = nvk::ui::FindDesktopNamespace(user, nvk::platform::ParseUserDirs("", user.home));
  EXPECT_EQ(ns.root.path, home / "Desktop");
  EXPECT_EQ(ns.root.text, "Desktop");
  EXPECT_EQ(ns.root.kind, ShellItemKind::kDesktop);
  EXPECT_TRUE(ns.showHome);
  EXPECT_EQ(ns.home.text, "ann");
  EXPECT_EQ(ns.home.path, home.path());
  // The XDG name, when its folder exists.
  const std::string xdg = "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  ns = nvk::ui::FindDesktopNamespace(user, nvk::platform::ParseUserDirs(xdg, user.home));
  EXPECT_EQ(ns.root.path, home / "Desktop") << "a configured folder that is missing is passed over";
  fs::create_directories(home / "Schreibtisch");
  ns = nvk::ui::FindDesktopNamespace(user, nvk::platform::ParseUserDirs(xdg, user.home));
  EXPECT_EQ(ns.root.path, home / "Schreibtisch");
  EXPECT_EQ(ns.root.text, "Schreibtisch");
  // A desktop disabled to the home itself.
  ns = nvk::ui::FindDesktopNamespace(user, nvk::platform::ParseUserDirs("XDG_DESKTOP_DIR=\"$HOME/\"", user.home));
  // Desktop and Schreibtisch both exist by now, so this shows that a configured home is taken as
  // it is and does not fall back to ~/Desktop. The home is then not shown as a child, since it is
  // the root already.
  EXPECT_EQ(ns.root.path, home.path());
  EXPECT_FALSE(ns.showHome);
}

TEST(ShellNetworkAnswers, AClosedBoxDropsWhatArrives) {
  int wakes = 0;
  // The callback refers to wakes, which is declared first and so outlives this pointer to the box.
  auto box = std::make_shared<nvk::ui::NetworkAnswers>([&wakes] { ++wakes; });
  nvk::ui::NetworkAnswers::Answer a;
  a.token = 7;
  EXPECT_TRUE(box->Deliver(a));
  EXPECT_EQ(wakes, 1);
  // Taking hands over the waiting answers and empties the box, so a second call gets nothing.
  ASSERT_EQ(box->Take().size(), 1u);
  EXPECT_TRUE(box->Take().empty());
  box->Close();
  // After Close an answer is refused, counted as dropped and not stored, and the callback is not
  // run, so the number of wakes stays at 1.
  EXPECT_FALSE(box->Deliver(a));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(box->Dropped(), 1u);
  EXPECT_TRUE(box->Take().empty());
}

}  // namespace shell_folder_source_test
