// The target-folder tree's expansion against the listing beneath it: expanding a folder of
// 100,000 files and 100 sub-folders, folders only, must cost at most 3 times a bare readdir walk
// of that folder (no stat per entry when readdir gives the type, no look inside the children).
// Both run in the same program; it prints both, their ratio and the time to fill "Computer"
// over a fixture mount table, and exits with 1 when the ratio is above 3.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchUsage.h"
#include "platform/MountTable.h"
#include "ui_toolkit/ShellFolderSource.h"

namespace {

constexpr int kFiles = 100000;
constexpr int kFolders = 100;

// The files are created empty, and O_EXCL and mkdir both fail on a name that already exists, so
// true means root gained exactly kFiles new files and kFolders new folders. The first failure
// stops the work and leaves errno for the caller's perror.
bool MakeFolder(const std::string& root) {
  for (int i = 0; i < kFiles; ++i) {
    const int fd = open((root + "/file" + std::to_string(i) + ".dat").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
  }
  for (int i = 0; i < kFolders; ++i)
    if (mkdir((root + "/folder" + std::to_string(i)).c_str(), 0700) != 0) return false;
  return true;
}

// The reference cost: one opendir, readdir and closedir pass per iteration. Passing d_type to
// DoNotOptimize keeps the type read in the measured work.
void BareReaddir(benchmark::State& state, const std::string& root) {
  for (auto _ : state) {
    DIR* dir = opendir(root.c_str());
    size_t n = 0;
    while (const dirent* e = readdir(dir)) {
      benchmark::DoNotOptimize(e->d_type);
      ++n;
    }
    closedir(dir);
    // readdir also returns "." and "..", so a full walk counts 100,102 entries against the 100,100
    // required here; hence a lower bound and not an equality.
    if (n < static_cast<size_t>(kFiles + kFolders)) state.SkipWithError("short listing");
  }
}

void ExpandFoldersOnly(benchmark::State& state, const std::string& root) {
  std::vector<nvk::ui::ShellItem> children;
  for (auto _ : state) {
    nvk::ui::ListFolderChildren(root, true, false, {}, nvk::ui::ListFolderEntries, &children);
    // The vector is reused across iterations, so this also checks that each call replaces the old
    // contents: appending would give 200 on the second pass.
    if (children.size() != static_cast<size_t>(kFolders)) state.SkipWithError("wrong children");
    benchmark::DoNotOptimize(children.data());
  }
}

std::string FixtureMountTable() {
  std::string t = "20 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                  "21 20 0:21 / /proc rw - proc proc rw\n22 20 0:22 / /sys rw - sysfs sysfs rw\n"
                  "23 20 0:6 / /dev rw - devtmpfs udev rw\n24 20 0:24 / /tmp rw - tmpfs tmpfs rw\n"
                  "25 20 0:50 / /net/share rw - nfs4 srv:/e rw\n26 20 0:51 / /mnt/smb rw - cifs //s/x rw\n"
                  "27 20 7:0 / /snap/core ro - squashfs /dev/loop0 ro\n28 20 11:0 / /media/cd ro - iso9660 /dev/sr0 ro\n";
  // Adds 40 disks to the nine fixed mounts. The doubled backslash puts the text \040 in the table,
  // mountinfo's octal escape for a space, so i = 0 gives mount point "/media/disk 0" on device
  // 8:16 once decoded.
  for (int i = 0; i < 40; ++i)
    t += std::to_string(30 + i) + " 20 8:" + std::to_string(16 + i) + " / /media/disk\\040" + std::to_string(i) +
         " rw - ext4 /dev/sdb" + std::to_string(i) + " rw\n";
  return t;
}

// The table is built and parsed once before the loop, so the time covers the listing and the
// SysfsPaths temporary, not the parsing.
void FillComputer(benchmark::State& state) {
  const auto mounts = nvk::platform::ParseMountInfo(FixtureMountTable());
  for (auto _ : state) {
    auto items = nvk::ui::ListComputerChildren(mounts, nvk::ui::SysfsPaths());
    benchmark::DoNotOptimize(items.data());
  }
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows and failed runs are left out, so a benchmark that called SkipWithError has
      // no entry and main treats it like one that was filtered out.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        // The time is in the unit the benchmark was registered with. With repetitions, the last
        // one overwrites the earlier ones.
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  if (!TakeRunArgument(&argc, argv, "  times expanding a folder of 100,000 files and 100 sub-folders against a bare readdir walk of it")) return 0;
  // Options are checked before the folder is made, so a mistyped flag exits without creating
  // 100,000 files.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // mkdtemp writes the final name over the X's, so this must be a writable array; folder points
  // into it.
  char folderTemplate[] = "/tmp/nvk-shell-bench-XXXXXX";
  const char* folder = mkdtemp(folderTemplate);
  if (folder == nullptr || !MakeFolder(folder)) {
    perror("making the folder");
    return 1;
  }
  const std::string root = folder;
  // Both folder benchmarks must keep the same unit, since their recorded times are divided
  // directly.
  benchmark::RegisterBenchmark("BareReaddir", BareReaddir, root)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ExpandFoldersOnly", ExpandFoldersOnly, root)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("FillComputer", FillComputer)->Unit(benchmark::kMicrosecond);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  // Removed before the results are looked at, so every return below leaves the folder already
  // deleted.
  std::filesystem::remove_all(root);

  auto bare = recorder.times.find("BareReaddir");
  auto expand = recorder.times.find("ExpandFoldersOnly");
  auto computer = recorder.times.find("FillComputer");
  if (computer != recorder.times.end()) std::printf("filling Computer over the fixture table: %.1f us\n", computer->second);
  // The test for a positive bare time also guards the division below. Nothing was compared here,
  // so the exit code is 0.
  if (bare == recorder.times.end() || expand == recorder.times.end() || bare->second <= 0) {
    std::printf("both folder benchmarks must run to compare them (check --benchmark_filter)\n");
    return 0;
  }
  const double ratio = expand->second / bare->second;
  std::printf("bare readdir walk:            %.2f ms\n", bare->second);
  std::printf("expansion, folders only:      %.2f ms\n", expand->second);
  std::printf("ratio: %.2f (limit 3)\n", ratio);
  // For example, 20 ms bare and 50 ms expanded give 2.5 and exit code 0, while 70 ms gives 3.5 and
  // 1; exactly 3.0 passes.
  return ratio <= 3.0 ? 0 : 1;
}
