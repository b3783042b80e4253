// recovery_bench run as a user runs it, on disks and volumes made by the real tools: the volumes
// it scans are the ones the partition table reader and the probes find, every deleted file it
// recovers is byte-exact, its last line is the key=value line, and bad arguments say what is wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/scan/AlikeNtfsDisks.h"
#include "tests/storage/ProbeTestUtil.h"

namespace nvk::test {
namespace {

namespace fs = std::filesystem;

// A missing or empty variable is thrown, not asserted: GoogleTest's ASSERT macros work only in
// functions that return void, and this one returns the path.
std::string BenchPath() {
  const char* dir = std::getenv("NVK_BIN_DIR");
  if (dir == nullptr || *dir == '\0') throw KitError("NVK_BIN_DIR is not set (run the test through CTest)");
  return std::string(dir) + "/recovery_bench";
}

// The argument list is taken by value, so the program's path can go in front of it and callers
// write only what a user would type after the name.
ToolResult Bench(std::vector<std::string> args) {
  args.insert(args.begin(), BenchPath());
  // Several tests expect exit codes 1 and 2, so a failing run has to come back as a result they
  // can compare.
  return RunTool(args, {.allowFailure = true});
}

// The pairs of the last line.
std::map<std::string, std::string> KeyLine(const std::string& out) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(out);
  std::string line, last;
  // Blank lines are passed over, so an empty line at the end of the output does not hide the key
  // line. Empty output leaves `last` empty and the map too.
  while (std::getline(lines, line))
    if (!line.empty()) last = line;
  std::istringstream words(last);
  std::string word;
  while (words >> word) {
    // The first '=' splits the word: "partitions=ntfs:2048:32767" becomes the key partitions and
    // the value ntfs:2048:32767. A word without '=' is skipped, and a key given twice keeps its
    // later value.
    const size_t eq = word.find('=');
    if (eq != std::string::npos) keys[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return keys;
}

// For whole-number keys only: std::stoull stops at the first character that is no digit, so a
// value of 1.5 would read as 1. A missing key is thrown, so it cannot pass for a zero.
uint64_t Number(const std::map<std::string, std::string>& keys, const std::string& key) {
  auto it = keys.find(key);
  if (it == keys.end()) throw KitError("no " + key + "= in the key line");
  return std::stoull(it->second);
}

// The sha256 of every file below a folder, with how often each occurs.
std::multiset<std::string> ShasBelow(const std::string& dir) {
  // A multiset, because the same content can be written from more than one volume and the tests
  // need the number of copies as well as the hash.
  std::multiset<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(Sha256File(e.path().string()));
  return out;
}

// Deleted files whose bytes are still on the volume.
std::vector<const ManifestEntry*> Recoverable(const Manifest& m) {
  std::vector<const ManifestEntry*> out;
  // Folders have no bytes to compare, and files marked overwritten no longer have theirs on the
  // volume, so neither may be demanded from a scan.
  for (const ManifestEntry* e : m.Deleted())
    if (!e->directory && !e->Is("overwritten")) out.push_back(e);
  return out;
}

// Files are matched by content alone, whatever name or folder they were written to. One copy
// satisfies every entry of the same hash, so a test that needs one copy per volume has to compare
// counts itself.
void ExpectAllRecovered(const Manifest& m, const std::multiset<std::string>& got, const std::string& volume) {
  for (const ManifestEntry* e : Recoverable(m))
    EXPECT_GE(got.count(e->sha256), 1u) << volume << " " << e->path << " not recovered byte-exact";
}

// The keys that a run must print in both modes. carved is not among them: it is tested on its own,
// and a run without --raw is expected to leave it out.
const std::vector<std::string> kKeys = {"listed", "deleted", "recovered", "partial", "failed", "dropped",
                                        "bytes", "scan_s", "recover_s", "mbps", "partitions"};

// ---- partitioned disks ----

struct DiskCase {
  // Also becomes the end of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  bool gpt;
};

// GoogleTest finds this by its name and prints the case's name in failures instead of the struct's
// raw bytes.
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class BenchDisks : public ::testing::TestWithParam<DiskCase> {};

// Starts in 512-byte sectors, at 1, 19 and 36 MiB. The partition strings in TwoFileSystemDisk
// repeat these numbers as text, so a change here must be made there too. The slots end at sectors
// 34816, 71680 and 90112, each before the next start.
constexpr uint64_t kNtfsAt = 2048;
constexpr uint64_t kFat16At = 38912;
constexpr uint64_t kFat12At = 73728;

KitImage TwoFileSystemDisk(bool gpt, const KitImage& ntfs, const KitImage& fat16, const KitImage& fat12) {
  // 64 MiB are 131072 sectors, exactly where the extended partition of the MBR layout ends (36864
  // + 94208). The gaps of 2048 sectors before each logical partition leave room for its extended
  // boot record.
  DiskOptions o{.sizeBytes = 64 * kMiB,
                .volumes = {{kNtfsAt, ntfs.path}, {kFat16At, fat16.path}, {kFat12At, fat12.path}}};
  if (gpt) {
    // All three partitions get the same type code, so the table does not tell NTFS from FAT: the
    // names in partitions= have to come from the volumes themselves. The starts are multiples of
    // 2048, sgdisk's usual alignment, so they are not moved.
    o.sgdiskArgs = {"-n", "1:2048:+16M", "-t", "1:0700", "-n", "2:38912:+16M", "-t", "2:0700",
                    "-n", "3:73728:+8M", "-t", "3:0700"};
  } else {
    // The FAT volumes are logical partitions: a chain of two extended boot records.
    o.sfdiskScript = "label: dos\n"
                     "start=2048, size=32768, type=7\n"
                     "start=36864, size=94208, type=5\n"
                     "start=38912, size=32768, type=6\n"
                     "start=73728, size=16384, type=1\n";
  }
  return MakeDisk(o);
}

TEST_P(BenchDisks, DeletedModeScansEveryVolumeTheTableHolds) {
  const KitImage ntfs = NtfsKitImage(NtfsKitCase::Cluster4096);
  const KitImage fat16 = FatKitImage(FatKitCase::Fat16);
  const KitImage fat12 = FatKitImage(FatKitCase::Fat12);
  const KitImage disk = TwoFileSystemDisk(GetParam().gpt, ntfs, fat16, fat12);
  // Taken before the run and compared at the end, since a recovery tool must only read its source.
  const std::string before = Sha256File(disk.path);
  TempDir out;
  const ToolResult r = Bench({"deleted", disk.path, out.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  const auto keys = KeyLine(r.out);
  for (const std::string& k : kKeys) EXPECT_EQ(keys.count(k), 1u) << k << " missing in: " << r.out;
  EXPECT_EQ(keys.count("carved"), 0u);
  // The volumes in table order, each with its file system's own size.
  const std::string wantPartitions = "ntfs:" + std::to_string(kNtfsAt) + ":" + std::to_string(ntfs.size / 512 - 1) +
                           ",fat16:" + std::to_string(kFat16At) + ":" + std::to_string(MinfoSectors(fat16.path)) +
                           ",fat12:" + std::to_string(kFat12At) + ":" + std::to_string(MinfoSectors(fat12.path));
  // NTFS leaves the volume's last sector, which holds the backup boot sector, out of its own
  // count, hence size / 512 - 1: an image of 32768 sectors is listed with 32767. Comparing the
  // whole string also fixes the order of the volumes.
  EXPECT_EQ(keys.at("partitions"), wantPartitions);
  // One folder per volume, named after its tree's root.
  size_t folders = 0;
  // The iterator does not descend, so only folders directly in the target count.
  for (const auto& e : fs::directory_iterator(out.path())) folders += e.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 3u);
  const std::multiset<std::string> got = ShasBelow(out.path());
  ExpectAllRecovered(ntfs.manifest, got, "ntfs");
  ExpectAllRecovered(fat16.manifest, got, "fat16");
  ExpectAllRecovered(fat12.manifest, got, "fat12");
  // The two FAT volumes hold the same tree: each copy is recovered from its own volume.
  std::multiset<std::string> want;
  for (const Manifest* m : {&ntfs.manifest, &fat16.manifest, &fat12.manifest})
    for (const ManifestEntry* e : Recoverable(*m)) want.insert(e->sha256);
  // The set visits each hash once, while the multisets give the copies. A file deleted on both FAT
  // volumes has a count of 2 in `want`, so a single recovered copy, enough for ExpectAllRecovered,
  // fails here.
  for (const std::string& sha : std::set<std::string>(want.begin(), want.end()))
    EXPECT_GE(got.count(sha), want.count(sha)) << sha;
  const size_t deletedFiles =
      Recoverable(ntfs.manifest).size() + Recoverable(fat16.manifest).size() + Recoverable(fat12.manifest).size();
  // A lower bound, since the manifest's count leaves out folders and overwritten files, which a
  // scan may still list as deleted.
  EXPECT_GE(Number(keys, "deleted"), deletedFiles);
  EXPECT_GE(Number(keys, "recovered") + Number(keys, "partial"), deletedFiles);
  EXPECT_EQ(Number(keys, "failed"), 0u);
  EXPECT_EQ(Number(keys, "dropped"), 0u);
  // Ties the printed counts to the disk: each file counted as recovered or partial must exist in
  // the target, and no others may. `got` keeps duplicates, so equal files count separately.
  EXPECT_EQ(Number(keys, "recovered") + Number(keys, "partial"), got.size());
  uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(out.path()))
    if (e.is_regular_file()) bytes += e.file_size();
  EXPECT_EQ(Number(keys, "bytes"), bytes);
  EXPECT_EQ(Sha256File(disk.path), before) << "the image was changed";
}

TEST_P(BenchDisks, CompleteModeAcceptsThePartitionsFound) {
  const KitImage ntfs = NtfsKitImage(NtfsKitCase::Cluster4096);
  const KitImage fat16 = FatKitImage(FatKitCase::Fat16);
  const KitImage fat12 = FatKitImage(FatKitCase::Fat12);
  const KitImage disk = TwoFileSystemDisk(GetParam().gpt, ntfs, fat16, fat12);
  // The empty list runs every searcher, the second one NTFS alone. The extra arguments go between
  // the image and the target, so an option is also accepted before the last positional argument.
  for (const std::vector<std::string>& only : {std::vector<std::string>{}, std::vector<std::string>{"--only", "ntfs"}}) {
    SCOPED_TRACE(only.empty() ? "every searcher" : "--only ntfs");
    TempDir out;
    std::vector<std::string> args = {"complete", disk.path};
    args.insert(args.end(), only.begin(), only.end());
    args.push_back(out.path());
    const ToolResult r = Bench(args);
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    const auto keys = KeyLine(r.out);
    for (const std::string& k : kKeys) EXPECT_EQ(keys.count(k), 1u) << k << " missing in: " << r.out;
    // The NTFS volume is among the accepted partitions (the other searchers add theirs as they
    // join), with its start on the disk.
    EXPECT_THAT(r.out, ::testing::ContainsRegex("\naccepted ntfs start 2048 sectors [0-9]+ spc 8 "));
    // The value is a comma-separated list, so the pattern anchors the entry at a comma or an end
    // of the string. Other volumes may stand before or after it.
    EXPECT_THAT(keys.at("partitions"), ::testing::ContainsRegex("(^|,)ntfs:2048:[0-9]+(,|$)"));
    if (!only.empty()) {
      // MatchesRegex must match the whole value, so a second entry after a comma would fail: with
      // --only ntfs no other file system may be accepted.
      EXPECT_THAT(keys.at("partitions"), ::testing::MatchesRegex("ntfs:2048:[0-9]+"));
    }
    // The NTFS tree is recovered: its live files byte-exact among what was written.
    const std::multiset<std::string> got = ShasBelow(out.path());
    // These are live files: unlike the deleted mode's test, this one expects the volume's existing
    // files to be written out.
    for (const std::string path : {"/big.bin", "/small.txt", "/frag/a.bin"})
      EXPECT_GE(got.count(ntfs.manifest.Get(path).sha256), 1u) << path;
    EXPECT_EQ(Number(keys, "failed"), 0u);
    EXPECT_GT(Number(keys, "listed"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, BenchDisks, ::testing::Values(DiskCase{"mbr_extended", false}, DiskCase{"gpt", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecoveryBench, CompleteModeListsTheExt2CandidatesAndItsTimes) {
  const KitImage ext2 = ExtKitImage(ExtKitCase::Ext2);
  DiskOptions d;
  d.sizeBytes = 32 * kMiB;
  d.volumes = {{2048, ext2.path}};
  const KitImage disk = MakeDisk(d);
  TempDir out;
  const ToolResult r = Bench({"complete", disk.path, "--only", "ext2", out.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  // The candidate is found at sector 2050 because an ext2 superblock lies 1024 bytes, two sectors,
  // into its volume: 2050 - 2 gives the start 2048. Two sectors per block make 1024-byte blocks.
  EXPECT_THAT(r.out, ::testing::HasSubstr("\next2 candidate   found 2050 start 2048 type 4 spb 2 "
                                          "sightings 2 weight 100 accepted yes\n"));
  // Times differ from run to run, so only the shape of these lines is checked. The parentheses are
  // escaped because they are part of the text, not a regex group.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\n\\(b\\) ext2 walk without its builds [0-9.]+ s; b/a [0-9.]+ "));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\n    ext2 builds  during the walk [0-9.]+ s, \\(c\\) BuildTree "));
  const auto keys = KeyLine(r.out);
  // ext2 is expected with the image's full sector count, without the sector that NTFS leaves out.
  EXPECT_EQ(keys.at("partitions"), "ext2:2048:" + std::to_string(ext2.size / 512));
  const std::multiset<std::string> got = ShasBelow(out.path());
  for (const ManifestEntry* e : ext2.manifest.Live()) {
    if (e->directory) continue;
    EXPECT_GE(got.count(e->sha256), 1u) << e->path;
  }
  EXPECT_EQ(Number(keys, "failed"), 0u);
}

// ---- bare volumes ----

// Four NTFS volumes made alike, the table zeroed: the accepted lines name exactly the four, and
// every other candidate is shown with the evaluation's reason.
TEST(RecoveryBench, CompleteModeNamesEachVolumeOfAlikeDisksAndWhyTheRestWasRefused) {
  std::vector<KitImage> volumes;
  for (size_t k = 0; k < 4; ++k) volumes.push_back(alike::AlikeVolume(k));
  const KitImage disk = alike::AlikeDisk({4, false, true}, volumes);
  // No target is given: complete mode then still prints its accepted and refused lines, which are
  // all this test reads.
  const ToolResult r = Bench({"complete", disk.path});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  std::vector<std::string> accepted;
  size_t refused = 0;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 can match only at the line's beginning, which makes it a prefix test.
    if (line.rfind("accepted ", 0) == 0) accepted.push_back(line);
    if (line.rfind("refused ", 0) == 0) {
      ++refused;
      EXPECT_THAT(line, ::testing::ContainsRegex("^refused [a-z0-9]+ start [0-9]+ sectors [0-9]+ .* reason .+"));
    }
  }
  // Has to stop the test on failure, because accepted.back() further down must not be called on an
  // empty vector.
  ASSERT_EQ(accepted.size(), 4u) << r.out;
  for (size_t k = 0; k < 4; ++k) {
    // The expected size drops the volume's last sector and rounds down to whole clusters of 8
    // sectors: 32768 would give 32767, then 4095 * 8 = 32760. The space at the end keeps a longer
    // number with the same first digits from matching.
    const std::string want = "accepted ntfs start " + std::to_string(alike::VolumeStart(k)) + " sectors " +
                             std::to_string((alike::kVolumeSectors - 1) / 8 * 8) + " ";
    // The accepted lines may come in any order, so each volume is looked for among all of them.
    EXPECT_TRUE(std::any_of(accepted.begin(), accepted.end(), [&](const std::string& a) { return a.rfind(want, 0) == 0; }))
        << want << "\n" << r.out;
  }
  // Nothing beside the four volumes was built: any other candidate is listed as refused.
  EXPECT_EQ(r.out.find("\naccepted ", r.out.rfind(accepted.back()) + 1), std::string::npos);
  (void)refused;
}

TEST(RecoveryBench, BareVolumeIsTheImageItself) {
  const KitImage ntfs = NtfsKitImage(NtfsKitCase::Cluster4096);
  const std::string want = "ntfs:0:" + std::to_string(ntfs.size / 512 - 1);
  // Naming sector 0 must give the same result as letting the program find the volume by itself.
  for (const std::vector<std::string>& start : {std::vector<std::string>{}, std::vector<std::string>{"--start", "0"}}) {
    TempDir out;
    std::vector<std::string> args = {"deleted", ntfs.path};
    args.insert(args.end(), start.begin(), start.end());
    args.push_back(out.path());
    const ToolResult r = Bench(args);
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(KeyLine(r.out).at("partitions"), want);
    ExpectAllRecovered(ntfs.manifest, ShasBelow(out.path()), "ntfs");
  }
}

TEST(RecoveryBench, SectorSizeReadsA4096ByteSectorVolume) {
  const KitImage fat = FatKitImage(FatKitCase::Fat16Sector4K);
  const uint64_t sectors = fat.size / 4096;
  TempDir out;
  const ToolResult r = Bench({"deleted", fat.path, "--sector-size", "4096", out.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  const auto keys = KeyLine(r.out);
  EXPECT_THAT(keys.at("partitions"), ::testing::MatchesRegex("fat16:0:[0-9]+"));
  // substr(8) skips the eight characters of "fat16:0:", so the pattern above must hold for this to
  // read the size. The limit is in 4096-byte sectors: a size counted in 512-byte units would be
  // eight times as large and normally exceed it.
  EXPECT_LE(std::stoull(keys.at("partitions").substr(8)), sectors);
  ExpectAllRecovered(fat.manifest, ShasBelow(out.path()), "fat16 4096");
  EXPECT_EQ(Number(keys, "failed"), 0u);
}

// --start names the volume: a disk's logical partition alone.
TEST(RecoveryBench, StartPicksOneVolumeOfADisk) {
  const KitImage ntfs = NtfsKitImage(NtfsKitCase::Cluster4096);
  const KitImage fat16 = FatKitImage(FatKitCase::Fat16);
  const KitImage fat12 = FatKitImage(FatKitCase::Fat12);
  const KitImage disk = TwoFileSystemDisk(false, ntfs, fat16, fat12);
  TempDir out;
  const ToolResult r = Bench({"deleted", disk.path, "--start", std::to_string(kFat16At), out.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  // The start stays counted from the beginning of the disk, not from the volume that was picked.
  EXPECT_EQ(KeyLine(r.out).at("partitions"), "fat16:" + std::to_string(kFat16At) + ":" + std::to_string(MinfoSectors(fat16.path)));
  ExpectAllRecovered(fat16.manifest, ShasBelow(out.path()), "fat16");
  // Nothing of the other volumes.
  for (const ManifestEntry* e : Recoverable(ntfs.manifest))
    EXPECT_EQ(ShasBelow(out.path()).count(e->sha256), 0u) << e->path;
  // A sector where no file system starts.
  const ToolResult none = Bench({"deleted", disk.path, "--start", "100", out.path()});
  // Exit code 1 means that the arguments were well formed but the run failed; malformed ones give
  // 2. Sector 100 lies before the first partition, which starts at 2048.
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_THAT(none.err, ::testing::HasSubstr("no file system the volume probes recognise at sector 100"));
}

// ---- bad arguments ----

struct BadArgs {
  const char* name;
  std::vector<std::string> args;  // "IMG" and "OUT" are replaced
  const char* says;
};

void PrintTo(const BadArgs& c, std::ostream* os) { *os << c.name; }

class BenchBadArguments : public ::testing::TestWithParam<BadArgs> {};

TEST_P(BenchBadArguments, OneClearLineAndTheUsage) {
  const KitImage fat = FatKitImage(FatKitCase::Fat12);
  TempDir out;
  TempDir aside;
  // A copy, because the test parameter is const and the placeholders are replaced in place.
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    if (a == "IMG") a = fat.path;
    if (a == "OUT") a = out.path();
    // The assignment inside the constructor call turns the argument into the path and opens the
    // file there. The temporary stream closes at the end of the statement, before the program
    // runs. The file lies in `aside`, so the check that OUT stays empty still holds.
    if (a == "FILE") std::ofstream(a = aside / "a-file") << "not a folder";
  }
  const ToolResult r = Bench(args);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, ::testing::StartsWith("recovery_bench: "));
  EXPECT_THAT(r.err, ::testing::HasSubstr(GetParam().says));
  // Exactly one newline means exactly one line of error text; the usage goes to standard output
  // instead.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("usage: recovery_bench deleted IMAGE"));
  // Arguments must be refused before anything is written to the target.
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// Each row alters one thing in an otherwise plausible command. Sectors count from 0, so a start
// equal to the image's sector count is already past its end. A missing target is an error only in
// deleted mode, as complete mode runs without one.
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchBadArguments,
    ::testing::Values(
        BadArgs{"missing_image", {"deleted", "/nonexistent/disk.img", "OUT"}, "cannot open '/nonexistent/disk.img'"},
        BadArgs{"start_past_the_end", {"deleted", "IMG", "--start", "16384", "OUT"}, "--start 16384 lies past the image's end"},
        BadArgs{"start_not_a_number", {"complete", "IMG", "--start", "12x"}, "--start needs a sector number"},
        BadArgs{"start_without_value", {"complete", "IMG", "--start"}, "--start needs a sector number"},
        BadArgs{"unknown_option", {"deleted", "IMG", "--fast", "OUT"}, "unknown option '--fast'"},
        BadArgs{"complete_option_in_deleted_mode", {"deleted", "IMG", "--only", "ntfs", "OUT"}, "unknown option '--only'"},
        BadArgs{"unknown_file_system", {"complete", "IMG", "--only", "ntfs,hfs"}, "unknown file system 'hfs'"},
        BadArgs{"empty_name_in_list", {"complete", "IMG", "--only", "ntfs,"}, "unknown file system ''"},
        BadArgs{"sector_size", {"deleted", "IMG", "--sector-size", "520", "OUT"}, "--sector-size takes 512, 1024, 2048 or 4096"},
        BadArgs{"no_target", {"deleted", "IMG"}, "no TARGET given"},
        BadArgs{"target_is_a_file", {"deleted", "IMG", "FILE"}, "is not a folder"},
        BadArgs{"complete_target_is_a_file", {"complete", "IMG", "FILE"}, "is not a folder"},
        BadArgs{"too_many", {"complete", "IMG", "OUT", "OUT"}, "too many arguments"},
        BadArgs{"unknown_mode", {"scan", "IMG"}, "unknown mode 'scan'"}),
    [](const auto& info) { return std::string(info.param.name); });

// A target that takes no folder says so instead of counting every file dropped.
TEST(RecoveryBench, ATargetThatTakesNoFolderIsSaidAndFailsTheRun) {
  // Mounting needs root, and root is not held back by permission bits, so the folder is made
  // unwritable with a read-only mount, whose error text the message must carry.
  RequireRoot("a read-only tmpfs");
  const KitImage fat = FatKitImage(FatKitCase::Fat12);
  TempDir tmp;
  const std::string ro = tmp / "ro";
  fs::create_directory(ro);
  ASSERT_EQ(mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0) << std::strerror(errno);
  const ToolResult r = Bench({"deleted", fat.path, ro});
  // Unmounted right after the run, so the temporary folder can be removed later. MNT_DETACH takes
  // the mount out of the tree even if something still uses it.
  umount2(ro.c_str(), MNT_DETACH);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, ::testing::HasSubstr("cannot make a folder for the recovered files in '" + ro + "' (Read-only file system)"));
}

TEST(RecoveryBench, WithoutArgumentsPrintsTheUsage) {
  const ToolResult r = Bench({});
  // Asking for nothing is not an error: the usage comes with exit code 0, while the bad arguments
  // above print it with 2.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith("usage: recovery_bench deleted IMAGE"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("--only LIST"));
}

}  // namespace
}  // namespace nvk::test
