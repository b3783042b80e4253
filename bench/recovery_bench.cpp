// The whole road on a real image, taken the way the program takes it: the partition table reader
// and the volume probes choose the volumes and their file systems, the scan controllers run the
// program's own searchers, and the recovery writer copies every listed file into a folder. Each
// step is timed; the deleted-file scan against a raw read of the $MFT, the complete scan against
// a raw read of the whole image. Not a user feature: a measuring tool with a stable command line.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "bench/BrowserFeedBench.h"
#include "fat_ext/exfat/ExFatCompleteSearch.h"
#include "fat_ext/ext2/Ext2CompleteSearch.h"
#include "fat_ext/ext2/Ext2FileSystem.h"
#include "fat_ext/ext2/Ext2Inode.h"
#include "fat_ext/fat/FATSearchedPartitionInfo.h"
#include "model/filter/FileTypeFilter.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/ProgressStrip.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/RecoveryGraph.h"
#include "model/scan/ScanFactories.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/ScannerRecord.h"
#include "ntfs/NtfsFoundPartitions.h"
#include "ntfs/NtfsQuickSearch.h"
#include "storage/DiskDevice.h"
#include "storage/PartitionDevice.h"
#include "storage/PartitionTable.h"
#include "storage/VolumeProbe.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time during a long scan cannot shorten or stretch
// the result. It is wall time: waiting for the disk counts as well as computing.
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Exit status for arguments the bench cannot use, among them an image that does not open and a
// --start past its end. Status 1 is kept for runs that began and failed, so a script can tell the
// two apart.
constexpr int kUsageError = 2;

// Prints to standard output and returns. Called without arguments the bench ends with status 0
// after it, while BadArguments puts its own line on standard error first and ends with
// kUsageError.
void Usage() {
  std::printf(
      "usage: recovery_bench deleted IMAGE [--start SECTOR] [--sector-size N] TARGET\n"
      "       recovery_bench complete IMAGE [--start SECTOR] [--sector-size N] [--only LIST] "
      "[--raw]\n"
      "                               [--no-reference] [TARGET]\n"
      "       recovery_bench browse IMAGE [--start SECTOR] [--sector-size N] [--filter PATH]... "
      "[--entries N]\n"
      "  deleted   reads IMAGE's partition table (MBR with its extended chain, or GPT) and runs "
      "the\n"
      "            deleted-file scan on every volume the volume probes recognise (IMAGE itself "
      "when\n"
      "            it holds one volume); with --start, on the volume at SECTOR alone. Every "
      "listed\n"
      "            file is recovered into TARGET/<root name>/, one folder per volume.\n"
      "  complete  runs the complete scan over IMAGE (from SECTOR on) with every file-system\n"
      "            searcher this build has, accepting every partition found (as when the user\n"
      "            says the disk held several); prints one 'accepted TYPE start S sectors N ...'\n"
      "            line per partition, one 'cut TYPE start S sectors N: claim of M sectors ended "
      "at E\n"
      "            by the ...' line per claim it ended short, naming the volume that ended it, "
      "one\n"
      "            'refused TYPE start S sectors N ... reason R' line per candidate the "
      "evaluation\n"
      "            did not build and, with TARGET, recovers each tree into\n"
      "            TARGET/<root name>/. Also reads IMAGE sequentially in 4 MiB requests (warm,\n"
      "            best of three) and sets each searcher's own time against that read (NTFS\n"
      "            target: searcher <= 0.5 x read). The Ext2/3 searcher adds one 'ext2 candidate'\n"
      "            line per candidate (found sector, start, type, sectors per block, sightings,\n"
      "            weight, accepted) and its walk without the tree builds it starts (target\n"
      "            <= 0.2 x read), those builds and BuildTree against a raw read of the accepted\n"
      "            partitions' inode tables and directory blocks.\n"
      "  browse    runs the deleted-file scan of the volumes (as deleted does) through the scan\n"
      "            driver into the file browser's model while a thread drains its view events,\n"
      "            prints the type, date and folder trees (label|count|check), then feeds N found\n"
      "            entries (default 1000000) through the tree builder and the driver's proxy into\n"
      "            the browser against a counting sink (targets: feed ratio <= 2, <= 64 bytes per\n"
      "            entry, <= 1 insertion applied per node, a root click and a commit <= 3 x a "
      "plain\n"
      "            walk of the result tree).\n"
      "  --start SECTOR     the volume (deleted, browse) or the area (complete) begins at SECTOR "
      "of IMAGE\n"
      "  --filter PATH      browse: list only what lies in the folder PATH ('/'-separated below "
      "the\n"
      "                     volume's root, as \"/Data/Photos\"); may be given more than once\n"
      "  --entries N        browse: the size of the generated feed (0: none)\n"
      "  --sector-size N    reads IMAGE in sectors of N bytes: 512 (default), 1024, 2048 or 4096\n"
      "  --only LIST        the searchers to run, comma-separated: ntfs,fat,exfat,ext2 (none: "
      "carving\n"
      "                     alone, with --raw)\n"
      "  --raw              carving as well\n"
      "  --no-reference     complete: no warm read of the image to set the searchers against\n"
      "                     (no (a), no b/a): the process does what the program does and\n"
      "                     nothing else, for its whole wall time beside another program's\n"
      "NVK_BENCH_FILE_REPORT=FILE (deleted, complete): appends one 'STATE<TAB>PATH' line per file\n"
      "the recovery writer reported (STATE 0 done, 1 partial, 2 encrypted, 3 failed, 4 "
      "cancelled).\n"
      "The last line holds key=value pairs: listed deleted recovered partial failed dropped bytes\n"
      "scan_s recover_s mbps partitions (TYPE:start:sectors, comma-separated; TYPE one of ntfs\n"
      "fat12 fat16 fat32 exfat ext2 ext3 raw), and carved when carving ran. mbps is the scan's "
      "read\n"
      "rate: that of the $MFT in the deleted mode (0 for other file systems), of the image in the\n"
      "complete mode. The browse mode's last line: files folders groups events place_s scan_s\n"
      "feed_ratio bytes_per_entry events_per_node click_ratio commit_ratio.\n"
      "An image for the complete mode: bench/make_complete_image.sh IMAGE (NTFS), or\n"
      "bench/make_ext2_complete_image.sh IMAGE (ext2 and ext3).\n");
}

// One clear line, then the usage.
int BadArguments(const std::string& message) {
  std::fprintf(stderr, "recovery_bench: %s\n", message.c_str());
  Usage();
  return kUsageError;
}

// The bench's names of the file-system type codes.
const char* TypeName(uint32_t code) {
  // These words go into the partitions= value of the last line and into the location name that
  // RunDeleted hands to the scan, so changing one changes what scripts parse. A code without a
  // case prints as "unknown" rather than failing.
  switch (code) {
    case kFsFAT12: return "fat12";
    case kFsFAT16: return "fat16";
    case kFsFAT32: return "fat32";
    case kFsNTFS: return "ntfs";
    case kFsEXT2: return "ext2";
    case kFsEXT3: return "ext3";
    case kFsRAW: return "raw";
    case kFsEXFAT: return "exfat";
    default: return "unknown";
  }
}

// The complete searchers by the names --only takes, in the order the complete scan makes them.
// A searcher joins the bench by its row here; a row whose factory still answers null (a scanner
// not yet in this build) makes no searcher, as in the program.
struct SearcherRow {
  // Also the key of the searcher's row in g_times: RunComplete compares the two to see which
  // searchers were made, and looks for "ntfs" and "ext2" by these spellings when it prints their
  // targets.
  const char* name;
  // Where the factory of this searcher sits in ScanFactories; RunComplete reads the program's
  // factory from this slot and puts the timed one back into the same slot.
  SearcherSlot slot;
};
// Carving has no row, because --raw switches it and not --only. The message for an unknown name in
// Parse spells the names out by hand, so a new row needs its name added there and in the usage
// text too.
const SearcherRow kSearchers[] = {
    {"ntfs", SearcherSlot::kNtfs},
    {"fat", SearcherSlot::kFat},
    {"ext2", SearcherSlot::kExt2},
    {"exfat", SearcherSlot::kExFat},
};

// Filled by Parse and handed on as const. The defaults are what a run gets when the option is
// absent.
struct Options {
  std::string mode;
  std::string image;
  std::string target;
  // Counted in sectors of sectorSize bytes, not in 512-byte units: --start 2048 with --sector-size
  // 4096 is byte 8388608 of the image.
  uint64_t start = 0;
  // Tells --start 0 from no --start at all. With it FindVolumes probes that one sector; without it
  // the partition table is read.
  bool hasStart = false;
  uint32_t sectorSize = 512;
  std::set<std::string> only;  // empty: every searcher
  bool raw = false;
  bool reference = true;  // complete: the warm read of the image the searchers are set against
  std::vector<std::string> filters;  // browse: path filters
  uint64_t entries = 1000000;        // browse: the generated feed
};

// Accepts decimal digits alone and leaves *out untouched on failure, so a default in Options
// survives a bad value until the error is reported.
bool ParseNumber(const std::string& text, uint64_t* out) {
  // strtoull by itself would skip leading blanks and take a sign, turning "-1" into a huge number;
  // the digit test refuses both, and the empty string too.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoull reports overflow through errno and does not clear it on success, so an old error has
  // to be wiped first. 18446744073709551616, one past the 64-bit range, then fails at the errno
  // test below.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *out = value;
  return true;
}

// Empty when the arguments are sound, else what is wrong with them.
std::string Parse(int argc, char** argv, Options* o) {
  // Relies on argc being at least 2, which main checks before it calls. The options are read from
  // argv[2] on, with the mode already known, because some of them belong to one mode.
  o->mode = argv[1];
  if (o->mode != "deleted" && o->mode != "complete" && o->mode != "browse") return "unknown mode '" + o->mode + "'";
  const bool complete = o->mode == "complete";
  const bool browse = o->mode == "browse";
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the following argument as the option's value and moves i past it, so the loop does not
    // read the value again as an option or a file name. It answers false when the option is the
    // last argument.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--start") {
      if (!value(&v) || !ParseNumber(v, &o->start)) return "--start needs a sector number";
      o->hasStart = true;
    } else if (arg == "--sector-size") {
      uint64_t n = 0;
      if (!value(&v) || !ParseNumber(v, &n) || (n != 512 && n != 1024 && n != 2048 && n != 4096))
        return "--sector-size takes 512, 1024, 2048 or 4096";
      o->sectorSize = static_cast<uint32_t>(n);
    } else if (complete && arg == "--only") {
      if (!value(&v) || v.empty()) return "--only needs a list of file systems";
      size_t at = 0;
      // Running while at <= size makes an empty last name visible: "ntfs,fat" gives ntfs (at
      // becomes 5), then fat (at becomes 9, past size 8) and ends, while "ntfs," leaves at equal
      // to size 5 and looks up an empty name, which is refused.
      while (at <= v.size()) {
        const size_t comma = std::min(v.find(',', at), v.size());
        const std::string name = v.substr(at, comma - at);
        // "none": no file-system searcher, for carving alone with --raw.
        const bool known = name == "none" || std::any_of(std::begin(kSearchers), std::end(kSearchers),
                                                         [&](const SearcherRow& r) { return name == r.name; });
        if (!known) return "unknown file system '" + name + "' in --only (ntfs, fat, exfat, ext2, none)";
        // "none" is stored like a name. It makes the set non-empty and matches no row of
        // kSearchers, so by itself it switches the file-system searchers off; "none,ntfs" still
        // runs ntfs.
        o->only.insert(name);
        at = comma + 1;
      }
    } else if (complete && arg == "--raw") {
      o->raw = true;
    } else if (complete && arg == "--no-reference") {
      o->reference = false;
    } else if (browse && arg == "--filter") {
      if (!value(&v) || v.empty()) return "--filter needs a folder path";
      o->filters.push_back(v);
    } else if (browse && arg == "--entries") {
      if (!value(&v) || !ParseNumber(v, &o->entries)) return "--entries needs a number";
    } else if (arg.size() > 1 && arg[0] == '-') {
      // Options of another mode end here too, since their branches test the mode first: --raw with
      // deleted is reported as unknown. A single "-" is not an option and counts as a positional
      // argument.
      return "unknown option '" + arg + "' for the " + o->mode + " mode";
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty()) return "no IMAGE given";
  o->image = positional[0];
  if (browse) {
    if (positional.size() > 1) return "too many arguments";
  } else if (complete) {
    // TARGET is optional here, because a complete scan is worth timing without recovery. The
    // deleted mode insists on one, as recovery is part of what it measures.
    if (positional.size() > 2) return "too many arguments";
    if (positional.size() == 2) o->target = positional[1];
  } else {
    if (positional.size() < 2) return "no TARGET given";
    if (positional.size() > 2) return "too many arguments";
    o->target = positional[1];
  }
  // A missing TARGET is made; one that exists must be a folder.
  struct stat st {};
  if (!o->target.empty() && stat(o->target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return "TARGET '" + o->target + "' is not a folder";
  // An empty string means success; main tests for emptiness and prints anything else through
  // BadArguments.
  return {};
}

// Opens the image read-only and checks --start against it; null after printing why not.
std::unique_ptr<CDiskDevice> OpenImage(const Options& o, int* rc) {
  auto disk = std::make_unique<CDiskDevice>(o.image, o.sectorSize);
  // After this test the callers can rely on at least one sector. *rc is written on the failing
  // paths alone, so it means something just when the result is null.
  if (!disk->IsOpen() || disk->GetTotalSectors() == 0) {
    *rc = BadArguments("cannot open '" + o.image + "' as an image of " + std::to_string(o.sectorSize) +
                       "-byte sectors");
    return nullptr;
  }
  // Keeping the start strictly below the total means that total - start, used for the window and
  // for the volume's size, is at least 1 and cannot wrap around. A start equal to the total is
  // refused.
  if (o.hasStart && o.start >= disk->GetTotalSectors()) {
    *rc = BadArguments("--start " + std::to_string(o.start) + " lies past the image's end (" +
                       std::to_string(disk->GetTotalSectors()) + " sectors)");
    return nullptr;
  }
  return disk;
}

// ---- sinks ----

class BenchTree : public IDirectoryTree {
 public:
  int SetRootName(const char*) override { return 1; }
  int AddNodes(std::vector<CFileNode*>*, uint32_t) override { return 1; }
  int AddRoot(CFileNode* pRoot, BOOL) override {
    // Keeps the roots so that the caller can walk and recover the trees once Run has returned;
    // counting while the scan runs would be charged to the scan's time.
    roots.push_back(pRoot);
    return 1;
  }
  int RemoveRoot(CFileNode* pRoot) override {
    // A root the controller takes back must leave the list, or it would be counted and recovered
    // after the scan has withdrawn it.
    std::erase(roots, pRoot);
    return 1;
  }
  void UpdateNode(CFileNode*) override {}
  // Borrowed pointers. RunDeleted and RunComplete finish walking and recovering these trees before
  // they release the controller.
  std::vector<CFileNode*> roots;
};

// Answers every call at once with 1 and prints nothing, so reporting progress adds neither output
// nor waiting to the timed scan.
class BenchProgress : public IProgress {
 public:
  int OnProgress(const CScanProgress*) override { return 1; }
  int WaitIfPaused() override { return 1; }
  uint32_t GetState() override { return 1; }
};

// ---- counting and recovery ----

struct Tally {
  // Files and folders below the roots, without the root itself and without the lost folders that
  // hang directly under it.
  uint64_t listed = 0;
  uint64_t deleted = 0;  // deleted files and folders
  // A part of deleted, kept apart so that the reports can print deleted files as deleted -
  // deletedFolders.
  uint64_t deletedFolders = 0;
  // Entries at any depth below a lost folder. They are part of listed as well, not an addition to
  // it.
  uint64_t lost = 0;
  // Nodes without the directory attribute; one that has no properties counts as a file too.
  // RecoverTree sets this number against the job's reports to find the dropped ones.
  uint64_t files = 0;
  uint64_t carved = 0;
  // Files the job reported as done, and encrypted ones with them.
  uint64_t recovered = 0;
  uint64_t partial = 0;
  uint64_t failed = 0;
  // Files of the tree without a report from the job, plus those it reported as cancelled.
  uint64_t dropped = 0;
  // Sizes found in the target folder after recovery, so partial files add what was really written.
  uint64_t bytes = 0;

  // Sums roots into volumes and volumes into the run. A counter added to the struct needs its line
  // here, or the printed totals miss it.
  void Add(const Tally& t) {
    listed += t.listed;
    deleted += t.deleted;
    deletedFolders += t.deletedFolders;
    lost += t.lost;
    files += t.files;
    carved += t.carved;
    recovered += t.recovered;
    partial += t.partial;
    failed += t.failed;
    dropped += t.dropped;
    bytes += t.bytes;
  }
};

// Every node below the root, selected for recovery and counted; the walk is iterative (deep trees).
void WalkAndSelect(CFileNode* root, Tally* t) {
  // A node together with whether one of its ancestors is a lost folder. Carrying the flag along
  // saves climbing back to the root for each node. Siblings come off the stack in reverse, which
  // does not matter for counts.
  std::vector<std::pair<CFileNode*, bool>> stack;
  // The root is selected like its descendants but not counted, since it stands for the volume and
  // not for something found on it.
  root->SetSelectState(kSelected);
  for (CFileNode* c = root->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back({c, false});
  while (!stack.empty()) {
    auto [node, underLost] = stack.back();
    stack.pop_back();
    // Selection comes before the counting test, so lost folders are selected as well although they
    // are left out of the tally.
    node->SetSelectState(kSelected);
    IFileProperties* p = node->GetProperties();
    const bool dir = p != nullptr && (p->GetAttributes() & kAttrDirectory) != 0;
    // "LostFiles" of the deleted-file scan, "LostFiles1", "LostFiles2" ... of the complete scan.
    const bool isLostFolder = dir && node->GetParent() == root && p->GetName() != nullptr &&
                              std::strncmp(p->GetName(), "LostFiles", 9) == 0;
    // The scan makes the lost folder itself, so it is no found entry, but its contents are. A root
    // with LostFiles1 holding a.jpg gives listed 1, files 1 and lost 1. The parent test keeps a
    // folder of that name deeper in the tree an ordinary one.
    if (!isLostFolder) {
      ++t->listed;
      const bool del = p != nullptr && (p->GetState() & kStateDeleted) != 0;
      if (del) ++t->deleted;
      if (del && dir) ++t->deletedFolders;
      if (!dir) ++t->files;
      if (!dir && node->GetFileSystemType() == kFsRAW) ++t->carved;
      if (underLost) ++t->lost;
    }
    for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      // The flag passes down the whole branch: once below a lost folder, grandchildren are lost
      // too.
      stack.push_back({c, underLost || isLostFolder});
    }
  }
}

// Set once a tree could not be recovered because the target took no folder: the run then ends
// with status 1.
bool g_targetFailed = false;

// Why nothing can be made in the target folder: the errno of reaching it or of a trial folder;
// 0 when a folder can be made there after all.
int TargetFolderError(const std::string& target) {
  // Follows links, unlike lstat, so a TARGET that is a link to a folder is accepted.
  struct stat st {};
  if (stat(target.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  const std::string probe = target + "/.recovery_bench_probe";
  // Making a folder is the real test. Permission bits alone would not show a read-only or full
  // file system, and errno then names the reason for the message in RecoverTree.
  if (mkdir(probe.c_str(), 0700) != 0) return errno;
  rmdir(probe.c_str());
  return 0;
}

// Recovers the tree into target/<root name>/ and counts what the job reported. Returns the folder
// the job made.
std::string RecoverTree(IStorageDevice* device, CFileNode* root, const std::string& target, Tally* t) {
  // WalkAndSelect must have run over the root with the same tally: it marks what the job copies,
  // and t->files is what the reports are counted against. The tally must hold this one tree, which
  // is why the callers use a fresh one per root and add it up afterwards.
  CRecoverJob job;
  // Zeroed, so the function returns an empty string when the job writes no folder name.
  char made[4096] = {};
  job.RecoverFolder(nullptr, device, root, target.c_str(), made, sizeof made);
  // The three conditions together mean that files were waiting and not even their folder came into
  // being. A tree without files is no failure of the target.
  if (job.result == kRecoverFailed && job.madeFolder.empty() && t->files > 0) {
    // Otherwise every file would only show up as dropped.
    const int err = TargetFolderError(target);
    std::fprintf(stderr, "recovery_bench: cannot make a folder for the recovered files in '%s' (%s)\n",
                 target.c_str(), err != 0 ? std::strerror(err) : "see the log");
    // The run goes on, so that the remaining trees and the final line still appear; the flag turns
    // the exit status to 1 at the end.
    g_targetFailed = true;
  }
  // Cancelled files have no column of their own and join dropped below. With 10 files in the tree
  // and 8 reports, one of them cancelled, dropped grows by 2 + 1 = 3. When there are more reports
  // than files the difference is taken as 0, as an unsigned subtraction would wrap.
  uint64_t cancelled = 0;
  // NVK_BENCH_FILE_REPORT=FILE appends one 'state<TAB>path' line per reported file, to set each
  // file's state beside what a user knows the disk held.
  FILE* fileReport = nullptr;
  // Opened for appending, since this function runs once per tree and the lines of the earlier
  // trees must stay. When the file cannot be opened the pointer stays null and the recovery is
  // counted without it.
  if (const char* reportPath = std::getenv("NVK_BENCH_FILE_REPORT"))
    fileReport = std::fopen(reportPath, "a");
  for (const RecoveredFileReport& r : job.report) {
    if (fileReport != nullptr)
      std::fprintf(fileReport, "%d\t%s\n", static_cast<int>(r.state), r.path.c_str());
    switch (r.state) {
      case RecoveredState::kDone: ++t->recovered; break;
      case RecoveredState::kPartial: ++t->partial; break;
      // An encrypted file counts as recovered in the figures; the state 2 in the file report is
      // what still tells it apart.
      case RecoveredState::kEncrypted: ++t->recovered; break;
      case RecoveredState::kFailed: ++t->failed; break;
      case RecoveredState::kCancelled: ++cancelled; break;
    }
    // What was written, measured on the target: the report keeps no sizes. One stat a file, not
    // an open and a seek: the run's wall time is set beside other programs' in the carving bench.
    if (r.path.empty()) continue;
    struct stat st {};
    // Failed and cancelled files are measured too if they left something behind. A path that is
    // missing, is no regular file or is empty adds nothing.
    if (stat(r.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) t->bytes += static_cast<uint64_t>(st.st_size);
  }
  if (fileReport != nullptr) std::fclose(fileReport);
  // Files of the tree the job never reported on.
  t->dropped += (t->files > job.report.size() ? t->files - job.report.size() : 0) + cancelled;
  return made;
}

// The line scripts read, so keys should keep their names and order. Here deleted includes folders,
// whereas the lines for people print deleted files and deleted folders separately.
void PrintKeyLine(const Tally& t, double scanSeconds, double recoverSeconds, double mbps,
                  const std::string& partitions, bool carvingRan) {
  std::printf("listed=%" PRIu64 " deleted=%" PRIu64 " recovered=%" PRIu64 " partial=%" PRIu64 " failed=%" PRIu64
              " dropped=%" PRIu64 " bytes=%" PRIu64 " scan_s=%.3f recover_s=%.3f mbps=%.0f partitions=%s",
              t.listed, t.deleted, t.recovered, t.partial, t.failed, t.dropped, t.bytes, scanSeconds,
              recoverSeconds, mbps, partitions.c_str());
  // Added at the end and just when carving ran, so a missing key means "not measured" and carved=0
  // means "ran and found none"; the keys before it keep their places.
  if (carvingRan) std::printf(" carved=%" PRIu64, t.carved);
  std::printf("\n");
}

// Makes one item of the partitions= value, such as ntfs:2048:409600. The callers put commas
// between items, so neither separator may appear in a type name.
std::string PartitionText(uint32_t type, uint64_t start, uint64_t sectors) {
  return std::string(TypeName(type)) + ":" + std::to_string(start) + ":" + std::to_string(sectors);
}

// ---- the deleted-file scan ----

struct Volume {
  // Start and length are in sectors of the image, counted from its beginning, and define the
  // window that the scan and the recovery both read through.
  uint32_t type = kFsNone;
  uint64_t start = 0;
  uint64_t sectors = 0;
  std::string label;
};

// The volumes of the image as the program finds them: the partition table reader lists the
// partitions (a file system at sector 0 among them) and the probes name their file systems.
std::vector<Volume> FindVolumes(CDiskDevice* disk, const Options& o) {
  // An empty list means that nothing was recognised; the callers print the message, because its
  // wording depends on the mode and on --start.
  std::vector<Volume> out;
  const uint64_t total = disk->GetTotalSectors();
  if (o.hasStart) {
    CVolumeAnalyzerList probes(disk, o.start);
    IVolume* probe = probes.FindFirstKnown();
    if (probe == nullptr || probe->GetFileSystemType() == kFsUnknown) return out;
    Volume v;
    v.type = static_cast<uint32_t>(probe->GetFileSystemType());
    v.start = o.start;
    const int64_t s = probe->GetTotalSectors();
    // The probe's size is believed when it is positive and fits into the rest of the image;
    // otherwise the rest itself is used. With 1000 sectors and start 200, a claim of 500 is kept,
    // while 900 or 0 becomes 800.
    v.sectors = s > 0 && static_cast<uint64_t>(s) <= total - o.start ? static_cast<uint64_t>(s) : total - o.start;
    char label[kProbeLabelBytes] = {};
    probe->GetVolumeLabel(label, sizeof label);
    v.label = label;
    out.push_back(v);
    return out;
  }
  std::list<PartitionRecord*> records;
  // Fills the list with records that FreePartitionRecords has to release below. The volumes copy
  // what they need, so nothing in the result points into a record.
  AnalyzePartitionTable(disk, records);
  for (const PartitionRecord* r : records) {
    // A partition without a recognised file system has no searcher to run on it, so it is left out
    // here rather than failing later.
    if (r->fileSystemType == kFsUnknown) continue;
    Volume v{static_cast<uint32_t>(r->fileSystemType), r->startSector, r->sectorCount,
             std::string(r->label, strnlen(r->label, sizeof r->label))};
    // The reader lists a partition whose table size and file-system size disagree twice, the
    // file system's size last: one scan of it, with that size.
    auto same = std::find_if(out.begin(), out.end(), [&](const Volume& w) { return w.start == v.start; });
    // Overwriting in place lets the later size win and keeps the volume at its position in the
    // list, so volumes are scanned in the order the table gave them.
    if (same != out.end()) *same = v;
    else out.push_back(v);
  }
  FreePartitionRecords(records);
  return out;
}

// Best of three sequential reads of the $MFT's bytes in 4 MiB requests (the first warms the cache).
double RawMftRead(IStorageDevice* device, const CNTFSQuickSearch* search) {
  const uint32_t sectorSize = device->GetSectorSize();
  // The extents count clusters while the device reads sectors. With 4096-byte clusters and
  // 512-byte sectors this is 8, so an extent at cluster 100 starts at sector 800.
  const uint64_t perCluster = search->GetClusterBytes() / sectorSize;
  // 4 MiB expressed in sectors: 8192 of 512 bytes, or 1024 of 4096 bytes. The bytes per request
  // stay the same for all the sector sizes the bench takes.
  const int64_t request = static_cast<int64_t>((4u << 20) / sectorSize);
  std::vector<uint8_t> buffer(static_cast<size_t>(request) * sectorSize);
  // Larger than any real time, so the first counted round replaces it.
  double best = 1e300;
  // Four rounds for a best of three: round 0 may read from the disk and is not counted.
  for (int round = 0; round < 4; ++round) {
    const Clock::time_point t = Clock::now();
    const CNTFSExtentList& extents = search->GetMFTExtents();
    for (uint32_t i = 0; i < extents.GetCount(); ++i) {
      int64_t at = extents.GetAt(i)->physicalStart * static_cast<int64_t>(perCluster);
      int64_t left = extents.GetAt(i)->length * static_cast<int64_t>(perCluster);
      while (left > 0) {
        // The last request of an extent is cut to what is left of it. Extents are not joined, so a
        // fragmented $MFT costs more and smaller requests.
        const int64_t n = left < request ? left : request;
        device->ReadSectors(buffer.data(), at, n);
        at += n;
        left -= n;
      }
    }
    if (round > 0) best = std::min(best, Since(t));
  }
  return best;
}

// Returns kUsageError when the image cannot be used, 1 when there is nothing to scan, a scan fails
// or the target takes no folder, and 0 otherwise.
int RunDeleted(const Options& o) {
  int rc = 0;
  std::unique_ptr<CDiskDevice> disk = OpenImage(o, &rc);
  if (!disk) return rc;
  // The bench does not look for the volumes of a dynamic disk by itself. With --start the place is
  // given, so the check is passed over.
  if (!o.hasStart && IsLdmDisk(disk.get())) {
    std::fprintf(stderr, "recovery_bench: %s is a dynamic disk; give the volume's --start\n", o.image.c_str());
    return 1;
  }
  const std::vector<Volume> volumes = FindVolumes(disk.get(), o);
  if (volumes.empty()) {
    if (o.hasStart)
      std::fprintf(stderr, "recovery_bench: no file system the volume probes recognise at sector %" PRIu64 "\n", o.start);
    else
      std::fprintf(stderr, "recovery_bench: no volume the volume probes recognise in %s\n", o.image.c_str());
    return 1;
  }

  // Handed by pointer to the controller of each volume, so it lives outside the loop and outlasts
  // them.
  CRecoveryFilter filter;
  filter.SetFlag(127);
  Tally all;
  double scanSeconds = 0, recoverSeconds = 0;
  // Grows with NTFS volumes alone; a run over other file systems ends with mbps=0.
  uint64_t mftBytes = 0;
  std::string partitions;
  std::printf("image            %s, %" PRIu64 " sectors of %u bytes\n", o.image.c_str(), disk->GetTotalSectors(),
              disk->GetSectorSize());
  for (const Volume& v : volumes) {
    std::printf("volume %s start %" PRIu64 " sectors %" PRIu64 " label '%s'\n", TypeName(v.type), v.start, v.sectors,
                v.label.c_str());
    // Makes the volume's first sector sector 0, so the scan sees positions relative to the volume.
    // Recovery below has to read through the same window, or the found positions would point
    // elsewhere in the image.
    CBasicPartitionDevice window(disk.get(), v.start, v.sectors);
    // Kind 0 is the deleted-file scan; RunComplete asks for kind 1. Each volume gets a controller
    // of its own, and from here on each way out of the loop body has to release it.
    IRecoveryController* controller = CreateRecoveryController(0);
    if (controller == nullptr || controller->Init(&filter) == 0) {
      std::fprintf(stderr, "recovery_bench: cannot make the deleted-file controller\n");
      if (controller != nullptr) controller->Release();
      return 1;
    }
    // The location's name, as the program hands one to the scan.
    const std::string name = std::string(TypeName(v.type)) + "-" + std::to_string(v.start);
    controller->SetPartition(v.type, name.c_str());
    // The tree and the progress sink live as long as this loop body; the controller that was given
    // them is released before they go out of scope.
    BenchTree tree;
    BenchProgress progress;
    const Clock::time_point scanStart = Clock::now();
    const uint32_t scanRc = controller->Run(&window, &progress, &tree, name.c_str(), 0);
    // Taken at once after Run, so the recovery and the raw read that follow are not charged to the
    // scan.
    const double seconds = Since(scanStart);
    // A volume of a type without a searcher is passed over and adds neither time nor an entry to
    // partitions. When this happens to all of them, partitions stays empty and the run ends with
    // status 1 below.
    if (scanRc == kDeletedNoQuickSearch) {
      std::printf("  skipped: this build has no deleted-file scan of %s\n", TypeName(v.type));
      controller->Release();
      continue;
    }
    // A scan that reports success but gave no root counts as failed, since there is nothing to
    // walk or recover; the code printed is then 0x0.
    if (scanRc != 0 || tree.roots.empty()) {
      std::fprintf(stderr, "recovery_bench: the scan of the volume at %" PRIu64 " failed: 0x%X\n", v.start, scanRc);
      controller->Release();
      return 1;
    }
    scanSeconds += seconds;
    if (!partitions.empty()) partitions += ",";
    partitions += PartitionText(v.type, v.start, v.sectors);

    // Three levels of counting: t for one root, one for the volume's lines, all for the final
    // line.
    Tally one;
    // The stopwatch for recovery also covers WalkAndSelect here. In RunComplete it starts after
    // that walk.
    const Clock::time_point recoverStart = Clock::now();
    std::string made;
    for (CFileNode* root : tree.roots) {
      Tally t;
      WalkAndSelect(root, &t);
      made = RecoverTree(&window, root, o.target, &t);
      one.Add(t);
    }
    const double recoverOne = Since(recoverStart);
    recoverSeconds += recoverOne;
    all.Add(one);

    // The cast rests on kind 0 having been asked for above. Whether the volume is NTFS is decided
    // by the dynamic_cast, which gives null for the other quick searchers and leads to the shorter
    // report.
    auto* deleted = static_cast<CDeletedRecoveryController*>(controller);
    if (auto* search = dynamic_cast<CNTFSQuickSearch*>(deleted->GetQuickSearch())) {
      const NtfsQuickSearchStats stats = search->GetStats();
      // Uses the extents the search found, so it has to come before the controller is released. It
      // runs after the scan and warms the cache first, so the ratio sets the scan against a cached
      // read.
      const double rawSeconds = RawMftRead(&window, search);
      mftBytes += stats.mftBytes;
      std::printf("  records walked %" PRIu64 " (%.0f records/s), $MFT %.1f MiB, entries reported %" PRIu64 "\n",
                  stats.recordsWalked, seconds > 0 ? stats.recordsWalked / seconds : 0.0, stats.mftBytes / 1048576.0,
                  stats.entriesReported);
      std::printf("  scan %.3f s; raw $MFT read %.4f s (best of 3, 4 MiB requests); scan/raw %.1fx\n", seconds,
                  rawSeconds, rawSeconds > 0 ? seconds / rawSeconds : 0.0);
    } else {
      std::printf("  scan %.3f s\n", seconds);
    }
    std::printf("  listed %" PRIu64 " (deleted files %" PRIu64 ", deleted folders %" PRIu64 ", lost %" PRIu64 ")\n",
                one.listed, one.deleted - one.deletedFolders, one.deletedFolders, one.lost);
    std::printf("  recovered %" PRIu64 " done, %" PRIu64 " partial, %" PRIu64 " failed, %" PRIu64 " dropped, %" PRIu64
                " bytes in %.3f s (%.0f files/s, %.1f MB/s) into %s\n",
                one.recovered, one.partial, one.failed, one.dropped, one.bytes, recoverOne,
                recoverOne > 0 ? (one.recovered + one.partial) / recoverOne : 0.0,
                recoverOne > 0 ? one.bytes / 1e6 / recoverOne : 0.0, made.c_str());
    controller->Release();
  }
  if (partitions.empty()) {
    std::fprintf(stderr, "recovery_bench: none of the volumes found has a deleted-file scan in this build\n");
    return 1;
  }
  // The deleted-file scan reads the $MFT of an NTFS volume; other searchers keep no count.
  PrintKeyLine(all, scanSeconds, recoverSeconds, scanSeconds > 0 ? mftBytes / 1e6 / scanSeconds : 0.0, partitions,
               false);
  // The figures are printed even when the target took no folder; the status alone marks the run as
  // failed.
  return g_targetFailed ? 1 : 0;
}

// ---- the complete scan ----

// What a searcher spent inside its own calls, apart from the reads and the controller.
struct SearcherTimes {
  std::string name;
  // Seconds, summed over the calls. walk is the time in AnalyzeSectors; other gathers BeginSearch
  // and GetClusterUse.
  double walk = 0, endSearch = 0, buildTree = 0, other = 0;
  // Number of AnalyzeSectors calls, which shows in how many pieces the area was handed over.
  uint64_t chunks = 0;
  // What the latest GetSearchedPartitions call added; it is set and not summed, so repeated calls
  // do not inflate it.
  size_t candidates = 0;
};

// A snapshot taken in BuildTree with the start already moved to image sectors. Since the figures
// are copied as text, printing does not touch the searcher's record.
struct Accepted {
  uint32_t type;
  uint64_t start;
  uint64_t sectors;
  std::string figures;  // the searcher's own
};

// Filled while the scan runs; read after the controller has released its searchers.
std::vector<SearcherTimes> g_times;
std::vector<Accepted> g_accepted;
// Every candidate the searchers handed to the evaluation (alive while the controller is), and
// those built, so that the refused ones can be shown with the evaluation's reason.
std::vector<std::pair<CSearchedPartitionInfo*, uint64_t>> g_handed;
// The handed candidates as the evaluation left them, copied when the first tree is built (the
// searchers may release the others afterwards): null pointer once copied.
std::string FiguresOf(CSearchedPartitionInfo* p, uint64_t areaStart);
// Holds a line for each handed candidate, built ones included; RunComplete drops those whose
// record is in g_built when it prints.
struct Refused {
  CSearchedPartitionInfo* record;  // compared only, never read after the copy
  std::string line;
};
std::vector<Refused> g_refused;
// BuildTree can be called on several searchers, and the first of them copies the candidates of
// all. Still false after the scan, it means that no tree was built, which RunComplete uses for its
// "refused all" line.
bool g_refusedCopied = false;
// Every claim the evaluation ended short, with the volume that ended it.
std::vector<std::string> g_cuts;

// Copies every handed candidate's line; the built ones are dropped when the run ends.
void CopyHandedCandidates() {
  if (g_refusedCopied) return;
  g_refusedCopied = true;
  for (const auto& [p, area] : g_handed) {
    // Cut lines are written for any handed candidate with such a text, whether it is built or
    // refused later.
    if (!p->cut.empty()) {
      char cut[160];
      std::snprintf(cut, sizeof cut, "cut %s start %" PRIu64 " sectors %" PRIu64 ": ", TypeName(p->dwFileSystemType),
                    p->u64AreaStart + area, p->GetTotalSectors());
      g_cuts.push_back(std::string(cut) + p->cut);
    }
    char head[160];
    std::snprintf(head, sizeof head, "refused %s start %" PRIu64 " sectors %" PRIu64 " ", TypeName(p->dwFileSystemType),
                  p->u64AreaStart + area, p->GetTotalSectors());
    // An empty refusal means the evaluation gave no reason of its own, and is printed as "not
    // chosen".
    g_refused.push_back({p, std::string(head) + FiguresOf(p, area) + " reason " +
                                (p->refusal.empty() ? std::string("not chosen") : p->refusal)});
  }
}
// Addresses to compare with the records in g_refused, not to read through.
std::vector<CSearchedPartitionInfo*> g_built;

// The Ext2/3 candidates as the searcher weighed them (512-byte sectors of the scanned area), and
// the time its walk spent in the tree builds it started.
struct Ext2Candidate {
  // Taken from the searcher's candidate list in the same order; TimedSearcher::BuildTree marks
  // accepted by index, so entries must not be sorted or removed before that.
  uint64_t found, start;
  uint32_t type, spb, sightings;
  uint64_t weight;
  bool accepted;
};
std::vector<Ext2Candidate> g_ext2;
Ext2CompleteSearchStats g_ext2Stats;
// Set once an Ext2/3 searcher has finished EndSearch. Until then g_ext2Stats holds nothing
// measured, and RunComplete leaves the ext2 lines out.
bool g_ext2Ran = false;

// A raw read of what a tree build of an accepted Ext2/3 partition reads at least: every group's
// inode table, then every directory's blocks one by one; warm, best of three.
double BuildReadReference(IStorageDevice* device, const Ext2Candidate& c, uint64_t* bytes) {
  *bytes = 0;
  // A partition whose structures cannot be read makes this function answer 0 instead of ending the
  // run. The caller adds up the answers and prints 0 for the ratios when the sum stays 0.
  try {
    // The found sector counts 512-byte units, so on a device with larger sectors the file system
    // is opened through its 512-byte view.
    IStorageDevice* view = device->GetSectorSize() == 512 ? device : &device->Get512ByteSectorDevice();
    // The copy the search found stands in for a wiped primary.
    const CExt2FileSystem fs(view, c.found);
    const CExt2SuperBlock& sb = fs.GetSuperBlock();
    const uint64_t per = sb.GetInodeTableBlocks();
    // Gathered before the timed rounds, so that these measure reads alone and not the parsing of
    // inodes.
    std::vector<uint32_t> directoryBlocks;
    {
      CExt2InodeIterator inodes(&fs);
      // Ext2 numbers its inodes from 1, hence the start at 1 and the inclusive end.
      for (uint64_t n = 1; n <= sb.InodesCount(); ++n) {
        const CExt2Inode inode = inodes.Get(static_cast<uint32_t>(n));
        if (!inode.IsPlausible() || !inode.IsDirectory()) continue;
        CExt2BlockIterator blocks(&inode);
        for (uint64_t i = 0; i < inode.GetBlockCount(); ++i) {
          const uint32_t b = blocks.MapBlock(i);
          // Block number 0 means that nothing is mapped there; the list of this directory ends at
          // the first such gap.
          if (b == 0) break;
          directoryBlocks.push_back(b);
        }
      }
    }
    // Room for one group's whole inode table. The maximum with 1 keeps space for at least one
    // block, because the directory blocks are read into the same buffer.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max<uint64_t>(per, 1) * sb.GetBlockSize()));
    double best = 1e300;
    for (int round = 0; round < 4; ++round) {
      const Clock::time_point t = Clock::now();
      uint64_t read = 0;
      for (uint64_t g = 0; g < sb.GetGroupCount(); ++g) {
        const uint32_t first = fs.GetInodeTableBlock(g);
        // A table without a place, or one whose last block lies outside the file system, is left
        // out of the reading and of the byte count. A table at block 5 with 512 blocks is checked
        // at 516.
        if (first == 0 || !fs.IsValidBlock(first + per - 1)) continue;
        fs.ReadBlocks(buffer.data(), first, static_cast<uint32_t>(per));
        read += per * sb.GetBlockSize();
      }
      for (uint32_t b : directoryBlocks) {
        if (!fs.IsValidBlock(b)) continue;
        fs.ReadBlocks(buffer.data(), b, 1);
        read += sb.GetBlockSize();
      }
      *bytes = read;
      if (round > 0) best = std::min(best, Since(t));
    }
    return best;
  } catch (const std::exception&) {
    return 0;
  }
}

// The common figures come first, then those of the candidate's own type. areaStart is added to
// positions so that the line speaks of image sectors even when the scan covered a window.
std::string FiguresOf(CSearchedPartitionInfo* p, uint64_t areaStart) {
  char text[256];
  std::snprintf(text, sizeof text, "spc %u points %" PRIu64 " confirmations %" PRIu64 " score %.3f",
                p->dwSectorsPerCluster, p->u64Points, p->u64Confirmations, p->dScore);
  std::string out = text;
  if (auto* n = dynamic_cast<CSearchedNTFSPartitionInfo*>(p)) {
    // A negative value is no position, so it is printed as it stands; adding the area's start
    // could make it look like a real sector.
    const int64_t mft = n->i64MFTSector >= 0 ? n->i64MFTSector + static_cast<int64_t>(areaStart) : n->i64MFTSector;
    std::snprintf(text, sizeof text, " flags %u mft %" PRId64, n->dwFlags, mft);
    out += text;
  }
  if (auto* x = dynamic_cast<CExFatPartitionEx*>(p)) {
    std::snprintf(text, sizeof text, " heap %" PRIu64 " flags 0x%08x", x->heapStart + areaStart, x->flags);
    out += text;
  }
  if (auto* f = dynamic_cast<CFATSearchedPartitionInfo*>(p)) {
    std::snprintf(text, sizeof text, " origin %" PRIu64 " flags 0x%03x", f->u64StartSector + areaStart, f->GetFlags());
    out += text;
  }
  return out;
}

// A searcher of the program with a stopwatch around each of its calls. It keeps the Ext2/3
// searcher's own interface, which the controller looks for.
class TimedSearcher : public ICompleteFileSystemSearchController {
 public:
  TimedSearcher(ICompleteFileSystemSearchController* inner, size_t slot, uint64_t areaStart)
      : m_inner(inner), m_slot(slot), m_areaStart(areaStart) {}
  // The wrapper owns the searcher it wraps; whoever deletes the wrapper deletes both.
  ~TimedSearcher() override { delete m_inner; }
  // A copy would hold the same inner pointer and delete it a second time.
  TimedSearcher(const TimedSearcher&) = delete;
  TimedSearcher& operator=(const TimedSearcher&) = delete;

  void SetTreeBuilder(IDirecotryTreeBuilder* p) override { m_inner->SetTreeBuilder(p); }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override {
    // The vector may already hold the candidates of other searchers. Remembering its size lets the
    // wrapper count and record just what its own searcher appended.
    const size_t before = pOut != nullptr ? pOut->size() : 0;
    m_inner->GetSearchedPartitions(pOut);
    if (pOut != nullptr) Times().candidates = pOut->size() - before;
    if (pOut != nullptr) {
      for (size_t i = before; i < pOut->size(); ++i) {
        // A candidate handed out by an earlier call must not be listed twice, or its refused line
        // would appear twice.
        const bool known = std::any_of(g_handed.begin(), g_handed.end(), [&](const auto& h) { return h.first == (*pOut)[i]; });
        if (!known) g_handed.push_back({(*pOut)[i], m_areaStart});
      }
    }
    // Copied the first time the searcher has candidates to show, since later calls find g_ext2
    // filled. The last field, accepted, starts as false and is set in BuildTree.
    if (auto* ext = dynamic_cast<CExt2SearchController*>(m_inner); ext != nullptr && g_ext2.empty()) {
      for (const CExt2SearchedPartitionInfo* c : ext->GetCandidates()) {
        g_ext2.push_back({c->GetFoundSector(), c->GetStart(), c->dwFileSystemType, c->dwSectorsPerCluster,
                          c->GetSightings(), c->u64Points, false});
      }
    }
  }
  void SetStorageDevice(IStorageDevice* p) override { m_inner->SetStorageDevice(p); }
  void SetSectorsPerRead(uint32_t n) override { m_inner->SetSectorsPerRead(n); }
  void BeginSearch() override { Time(&Times().other, [&] { m_inner->BeginSearch(); }); }
  void EndSearch() override {
    Time(&Times().endSearch, [&] { m_inner->EndSearch(); });
    if (auto* ext = dynamic_cast<CExt2SearchController*>(m_inner)) {
      // Read after the inner EndSearch, so the counts include what that call did.
      g_ext2Stats = ext->GetStats();
      g_ext2Ran = true;
    }
  }
  uint32_t AnalyzeSectors(uint64_t first, uint64_t count) override {
    uint32_t rc = 0;
    // The result comes out through the captured rc, because Time passes nothing back. Ext2/3 tree
    // builds started by the walk fall inside this time; RunComplete subtracts them later.
    Time(&Times().walk, [&] { rc = m_inner->AnalyzeSectors(first, count); });
    ++Times().chunks;
    return rc;
  }
  void SetRawResultStore(CRawResultStore* p) override { m_inner->SetRawResultStore(p); }
  void BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) override {
    // Has to come before the inner BuildTree: up to here the records handed to the evaluation can
    // still be read.
    CopyHandedCandidates();
    for (CSearchedPartitionInfo* p : partitions) {
      if (p == nullptr) continue;
      g_built.push_back(p);
      g_accepted.push_back({p->dwFileSystemType, p->u64AreaStart + m_areaStart, p->GetTotalSectors(), FiguresOf(p, m_areaStart)});
      if (auto* ext = dynamic_cast<CExt2SearchController*>(m_inner)) {
        const auto& list = ext->GetCandidates();
        for (size_t i = 0; i < list.size() && i < g_ext2.size(); ++i) {
          // Finds the candidate by address in the searcher's list and marks the same index of
          // g_ext2. The loop stops at the shorter list, so candidates that came later are not
          // marked.
          if (list[i] == p) g_ext2[i].accepted = true;
        }
      }
    }
    // The bookkeeping above stays outside the stopwatch, so buildTree is the searcher's own work.
    Time(&Times().buildTree, [&] { m_inner->BuildTree(partitions); });
  }
  CPartitionClusterUse GetClusterUse(CSearchedPartitionInfo* pPartition) override {
    CPartitionClusterUse use;
    Time(&Times().other, [&] { use = m_inner->GetClusterUse(pPartition); });
    return use;
  }
  BOOL OwnsNode(CFileNode* n, CSearchedPartitionInfo* p) override { return m_inner->OwnsNode(n, p); }
  BOOL LoadFileProperties(CFileNode* n, CSearchedPartitionInfo* p) override { return m_inner->LoadFileProperties(n, p); }
  void SaveState(IRSData* p) override { m_inner->SaveState(p); }
  void LoadState(IRSData* p) override { m_inner->LoadState(p); }
  uint32_t GetKind() override { return m_inner->GetKind(); }
  void SetProgress(IProgress* p) override {
    if (auto* ext = dynamic_cast<ICompleteFileSystemSearchController*>(m_inner)) {
      ext->SetProgress(p);
    }
  }
  CSearchedPartitionInfo* GetNodePartition(CFileNode* n) override {
    auto* ext = dynamic_cast<ICompleteFileSystemSearchController*>(m_inner);
    return ext != nullptr ? ext->GetNodePartition(n) : nullptr;
  }

 private:
  // Looked up by index on each use. Timed appends a row for each searcher made, and a growing
  // vector moves its rows, so a stored reference could dangle.
  SearcherTimes& Times() { return g_times[m_slot]; }
  template <typename F>
  static void Time(double* total, F&& f) {
    // The time is added after f has returned; a call left by an exception adds nothing and the
    // exception passes on.
    const Clock::time_point t = Clock::now();
    f();
    *total += Since(t);
  }

  ICompleteFileSystemSearchController* m_inner;
  size_t m_slot;
  // First sector of the scanned area in the image. The searchers count from the area's start, so
  // it is added to whatever is printed.
  uint64_t m_areaStart;
};

// The program's factory of one searcher, timed; an empty factory when the searcher is not wanted.
std::function<ICompleteFileSystemSearchController*()> Timed(
    const std::function<ICompleteFileSystemSearchController*()>& make, const std::string& name, uint64_t areaStart) {
  // An empty factory stays empty. Wrapping it would give a callable that calls nothing and throws
  // when the controller uses it.
  if (!make) return nullptr;
  return [make, name, areaStart]() -> ICompleteFileSystemSearchController* {
    ICompleteFileSystemSearchController* inner = make();
    // No row is added to g_times for a searcher that was not made; this is how RunComplete learns
    // that the build lacks it.
    if (inner == nullptr) return nullptr;
    // The row must exist before the wrapper is built, as its index, size - 1, is what the wrapper
    // keeps.
    g_times.push_back({name});
    return new TimedSearcher(inner, g_times.size() - 1, areaStart);
  };
}

// Best of three sequential reads of the whole device in 4 MiB requests, after one that warms the
// page cache.
double RawDeviceRead(IStorageDevice* device) {
  // The lower bound of 512 keeps the division below from dividing by zero if the device gives no
  // sector size.
  const uint32_t sectorSize = std::max<uint32_t>(device->GetSectorSize(), 512);
  const int64_t request = static_cast<int64_t>((4u << 20) / sectorSize);
  const int64_t total = static_cast<int64_t>(device->GetTotalSectors());
  std::vector<uint8_t> buffer(static_cast<size_t>(request) * sectorSize);
  double best = 1e300;
  uint64_t sum = 0;
  for (int round = 0; round < 4; ++round) {
    const Clock::time_point t = Clock::now();
    for (int64_t at = 0; at < total; at += request) {
      // The last request is cut to the device's end: with 10000 sectors and requests of 8192, the
      // second one reads 1808.
      device->ReadSectors(buffer.data(), at, std::min(request, total - at));
      sum += buffer[0];
    }
    if (round > 0) best = std::min(best, Since(t));
  }
  // Gives the sum a use; without one the compiler would be free to drop the loads from the buffer.
  if (sum == 0xFFFFFFFFFFFFFFFFull) std::printf(" ");
  return best;
}

// Runs one scan over the whole area with the timed searchers in place of the program's, then
// prints what the g_ lists gathered. It ends with the same status values as RunDeleted.
int RunComplete(const Options& o) {
  int rc = 0;
  std::unique_ptr<CDiskDevice> disk = OpenImage(o, &rc);
  if (!disk) return rc;
  // Declared outside the if, because device points into it for the rest of the function.
  std::unique_ptr<CBasicPartitionDevice> window;
  IStorageDevice* device = disk.get();
  if (o.hasStart) {
    window = std::make_unique<CBasicPartitionDevice>(disk.get(), o.start, disk->GetTotalSectors() - o.start);
    device = window.get();
  }
  const uint64_t bytes = device->GetTotalSectors() * std::max<uint32_t>(device->GetSectorSize(), 512);
  // Added to the sectors the searchers report, so that the output counts from the beginning of the
  // image whether or not a window was used.
  const uint64_t areaStart = o.hasStart ? o.start : 0;

  const ScanFactories defaults = ScanFactories::Defaults();
  // A second copy to change. The wrapped factories are made from defaults, which keeps the
  // program's own ones untouched.
  ScanFactories factories = defaults;
  for (const SearcherRow& row : kSearchers) {
    const bool wanted = o.only.empty() || o.only.count(row.name) != 0;
    factories.Complete(row.slot) =
        wanted ? Timed(defaults.Complete(row.slot), row.name, areaStart) : nullptr;
  }
  factories.Complete(SearcherSlot::kRaw) =
      o.raw ? Timed(defaults.Complete(SearcherSlot::kRaw), "raw", areaStart) : nullptr;
  // Installs a pointer to a local object, so it has to be taken back before the function returns;
  // both the failing path and the normal one reset it to null.
  SetScanFactories(&factories);
  // Set together with the carving factory above, so that the option and the presence of the
  // searcher agree.
  GetScanOptions()->bScanRaw = o.raw ? 1 : 0;

  // (a) first: it also brings the image into the page cache for the scan.
  const double rawSeconds = o.reference ? RawDeviceRead(device) : 0.0;

  CRecoveryFilter filter;
  filter.SetFlag(127);
  IRecoveryController* controller = CreateRecoveryController(1);
  if (controller == nullptr || controller->Init(&filter) == 0) {
    std::fprintf(stderr, "recovery_bench: cannot make the complete-scan controller\n");
    if (controller != nullptr) controller->Release();
    SetScanFactories(nullptr);
    return 1;
  }
  BenchTree tree;
  BenchProgress progress;
  const Clock::time_point scanStart = Clock::now();
  // Reason 1: the disk held several partitions, so every partition found is accepted.
  const uint32_t scanRc = controller->Run(device, &progress, &tree, "bench", 1);
  const double scanSeconds = Since(scanStart);
  // The searchers already exist in the controller by now, so the factories are no longer needed.
  SetScanFactories(nullptr);
  const bool carvingRan = std::any_of(g_times.begin(), g_times.end(), [](const SearcherTimes& t) { return t.name == "raw"; });
  if (o.raw && !carvingRan) std::printf("raw              this build has no carving searcher: carving did not run\n");
  for (const SearcherRow& row : kSearchers) {
    const bool asked = o.only.empty() || o.only.count(row.name) != 0;
    const bool made = std::any_of(g_times.begin(), g_times.end(), [&](const SearcherTimes& t) { return t.name == row.name; });
    // Tells a searcher that was asked for but does not exist in this build from one that --only
    // left out, which prints nothing.
    if (asked && !made) std::printf("%-16s this build has no complete searcher of it\n", row.name);
  }
  if (scanRc != 0) {
    // The case where no searcher could be made has a code of its own, so it gets a plain sentence
    // instead of a hexadecimal number.
    if (scanRc == kCompleteNoSearcher)
      std::fprintf(stderr, "recovery_bench: this build has none of the searchers asked for\n");
    else
      std::fprintf(stderr, "recovery_bench: scan failed: 0x%X\n", scanRc);
    controller->Release();
    return 1;
  }

  Tally all;
  double recoverSeconds = 0;
  std::vector<std::string> made;
  for (CFileNode* root : tree.roots) {
    Tally t;
    WalkAndSelect(root, &t);
    // Without a TARGET the trees are counted and not copied, so recovered, partial, failed,
    // dropped and bytes stay 0.
    if (!o.target.empty()) {
      const Clock::time_point recoverStart = Clock::now();
      // Reads through the whole scanned area and not through one volume, unlike the deleted mode:
      // one scan covers all the partitions here.
      made.push_back(RecoverTree(device, root, o.target, &t));
      recoverSeconds += Since(recoverStart);
    }
    all.Add(t);
  }

  // Without the reference rawSeconds is 0, and the test avoids a division by zero. Rates are in MB
  // of 1000000 bytes, while the image's size is printed in MiB.
  const double rawMBs = rawSeconds > 0 ? bytes / 1e6 / rawSeconds : 0.0;
  const double scanMBs = scanSeconds > 0 ? bytes / 1e6 / scanSeconds : 0.0;
  std::printf("image            %s%s, %.1f MiB in sectors of %u bytes\n", o.image.c_str(), o.hasStart ? " (window)" : "",
              bytes / 1048576.0, device->GetSectorSize());
  if (o.reference)
    std::printf("(a) raw read     %.4f s (%.0f MB/s; 4 MiB requests, warm, best of 3)\n",
                rawSeconds, rawMBs);
  else
    std::printf("(a) raw read     not taken (--no-reference)\n");
  for (const SearcherTimes& s : g_times) {
    const double inside = s.walk + s.endSearch + s.buildTree + s.other;
    std::printf("(b) %-5s walk   %.4f s (%.0f MB/s) in %" PRIu64 " AnalyzeSectors calls; b/a %.3f", s.name.c_str(), s.walk,
                s.walk > 0 ? bytes / 1e6 / s.walk : 0.0, s.chunks, rawSeconds > 0 ? s.walk / rawSeconds : 0.0);
    // The target concerns the walk alone. A result above it is printed as ABOVE but does not
    // change the exit status.
    if (s.name == "ntfs" && o.reference)
      std::printf(" (target <= 0.5) %s",
                  rawSeconds > 0 && s.walk <= 0.5 * rawSeconds ? "ok" : "ABOVE");
    std::printf("\n    %-5s calls  %.4f s in all: EndSearch %.4f s, BuildTree %.4f s, other %.4f s; %zu candidates kept\n",
                s.name.c_str(), inside, s.endSearch, s.buildTree, s.other, s.candidates);
  }
  if (g_ext2Ran) {
    // The Ext2/3 candidates count 512-byte sectors while areaStart counts device sectors. With
    // 4096-byte sectors the ratio is 8, so --start 100 moves a candidate by 800.
    const uint32_t ratio = std::max<uint32_t>(device->GetSectorSize(), 512) / 512;
    for (const Ext2Candidate& c : g_ext2) {
      std::printf("ext2 candidate   found %" PRIu64 " start %" PRIu64 " type %u spb %u sightings %u weight %" PRIu64
                  " accepted %s\n",
                  c.found + areaStart * ratio, c.start + areaStart * ratio, c.type, c.spb, c.sightings, c.weight,
                  c.accepted ? "yes" : "no");
    }
    double walk = 0, buildTree = 0;
    for (const SearcherTimes& s : g_times) {
      if (s.name == "ext2") {
        walk = s.walk;
        buildTree = s.buildTree;
      }
    }
    const double walkBuilds = g_ext2Stats.walkBuildNanoseconds / 1e9;
    // The tree builds ran inside AnalyzeSectors and are part of walk: 1.2 s of walk with 0.9 s of
    // builds leaves 0.3 s. The two are timed separately, so a small negative difference is raised
    // to 0.
    const double bare = std::max(0.0, walk - walkBuilds);
    std::printf("(b) ext2 walk without its builds %.4f s; b/a %.3f (target <= 0.2) %s; %" PRIu64
                " superblocks, %" PRIu64 " confirmed, %" PRIu64 " chunks lent by the cache\n",
                bare, rawSeconds > 0 ? bare / rawSeconds : 0.0,
                !o.reference                                 ? "not measured"
                : rawSeconds > 0 && bare <= 0.2 * rawSeconds ? "ok"
                                                             : "ABOVE",
                g_ext2Stats.superBlocks, g_ext2Stats.confirmed, g_ext2Stats.lentChunks);
    double tables = 0;
    uint64_t tableBytes = 0;
    for (const Ext2Candidate& c : g_ext2) {
      // Trees are built for accepted candidates, so reading the others would make the reference
      // too large.
      if (!c.accepted) continue;
      uint64_t b = 0;
      tables += BuildReadReference(device, c, &b);
      tableBytes += b;
    }
    std::printf("    ext2 builds  during the walk %.4f s, (c) BuildTree %.4f s; inode tables of the accepted "
                "partitions and their directories' blocks read raw in %.4f s (%.1f MiB): walk builds %.1fx, BuildTree %.1fx\n",
                walkBuilds, buildTree, tables, tableBytes / 1048576.0, tables > 0 ? walkBuilds / tables : 0.0,
                tables > 0 ? buildTree / tables : 0.0);
  }
  std::printf("scan             %.3f s (%.0f MB/s), %zu accepted\n", scanSeconds, scanMBs, g_accepted.size());
  std::string partitions;
  for (const Accepted& a : g_accepted) {
    std::printf("accepted %s start %" PRIu64 " sectors %" PRIu64 " %s\n", TypeName(a.type), a.start, a.sectors,
                a.figures.c_str());
    if (!partitions.empty()) partitions += ",";
    partitions += PartitionText(a.type, a.start, a.sectors);
  }
  for (const std::string& c : g_cuts) std::printf("%s\n", c.c_str());
  // Every candidate the evaluation did not make a tree of, and why: a missing volume shows here.
  for (const Refused& r : g_refused) {
    // g_refused was written before it was known which candidates would be built, so the built ones
    // are taken out here by address.
    if (std::find(g_built.begin(), g_built.end(), r.record) != g_built.end()) continue;
    std::printf("%s\n", r.line.c_str());
  }
  // The copy is made in BuildTree. If that was not reached although candidates were handed over,
  // there are no single lines, and this sentence stands for them.
  if (!g_refusedCopied && !g_handed.empty())
    std::printf("refused all %zu candidates: no partition was accepted\n", g_handed.size());
  std::printf("listed           %" PRIu64 " (files %" PRIu64 ", deleted files %" PRIu64 ", deleted folders %" PRIu64
              ", lost %" PRIu64 ") in %zu trees\n",
              all.listed, all.files, all.deleted - all.deletedFolders, all.deletedFolders, all.lost, tree.roots.size());
  if (!o.target.empty()) {
    std::printf("recovered        %" PRIu64 " done, %" PRIu64 " partial, %" PRIu64 " failed, %" PRIu64 " dropped, %" PRIu64
                " bytes in %.3f s, into",
                all.recovered, all.partial, all.failed, all.dropped, all.bytes, recoverSeconds);
    for (const std::string& m : made) std::printf(" %s", m.c_str());
    std::printf("\n");
  }
  // Kept as the last output, since scripts take the final line of the run.
  PrintKeyLine(all, scanSeconds, recoverSeconds, scanMBs, partitions, carvingRan);
  // After the last use of the roots in tree, which are not the bench's own.
  controller->Release();
  return g_targetFailed ? 1 : 0;
}

// ---- the browser ----

// The browser as the scan driver's tree, with the time spent placing what the scan found.
class TimedBrowser : public IFileSelTree {
 public:
  // Keeps a borrowed pointer. The calls that add nodes or roots are timed; the others are passed
  // straight through.
  explicit TimedBrowser(IFileSelTree* browser) : inner(browser) {}
  int SetRootName(const char* pszName) override { return inner->SetRootName(pszName); }
  int AddNodes(std::vector<CFileNode*>* pNodes, uint32_t dwExtra) override {
    const Clock::time_point t = Clock::now();
    const int rc = inner->AddNodes(pNodes, dwExtra);
    seconds += Since(t);
    return rc;
  }
  int AddRoot(CFileNode* pRoot, BOOL bWalk) override {
    const Clock::time_point t = Clock::now();
    const int rc = inner->AddRoot(pRoot, bWalk);
    seconds += Since(t);
    return rc;
  }
  // Not timed: taking a root away belongs to the clean-up and not to placing what was found.
  int RemoveRoot(CFileNode* pRoot) override { return inner->RemoveRoot(pRoot); }
  void SetScanning(BOOL bScanning) override { inner->SetScanning(bScanning); }
  void UpdateNode(CFileNode* pNode) override { inner->UpdateNode(pNode); }
  int AddNodesEx(std::vector<CFileNode*>* pNodes, std::vector<CFileNode*>* pAccepted, uint32_t dwExtra) override {
    const Clock::time_point t = Clock::now();
    const int rc = inner->AddNodesEx(pNodes, pAccepted, dwExtra);
    seconds += Since(t);
    return rc;
  }
  int AddRootEx(CFileNode* pRoot, Visitor visitor, void* pContext, BOOL bWalk) override {
    const Clock::time_point t = Clock::now();
    const int rc = inner->AddRootEx(pRoot, visitor, pContext, bWalk);
    seconds += Since(t);
    return rc;
  }
  void AddPathFilter(const std::string& path) override { inner->AddPathFilter(path); }
  // A plain double without a lock. RunBrowse reads it after StopWorker, when the worker no longer
  // adds to it.
  double seconds = 0;  // the scan worker's alone

 private:
  IFileSelTree* inner;
};

// Runs the scan through RecoveryGraph instead of a bare controller, so that the cost of filling
// the browser's model is part of it. The ratios are printed for the reader; they do not change the
// exit status.
int RunBrowse(const Options& o) {
  using namespace FileSelCtrl;
  int rc = 0;
  std::unique_ptr<CDiskDevice> disk = OpenImage(o, &rc);
  if (!disk) return rc;
  const std::vector<Volume> volumes = FindVolumes(disk.get(), o);
  if (volumes.empty()) {
    std::fprintf(stderr, "recovery_bench: no volume the volume probes recognise in %s\n", o.image.c_str());
    return 1;
  }
  CFileVirtualNodeManager* model = CFileVirtualNodeManager::GetInstance();
  // The type, date and folder roots must exist before the scan adds its first node to the model.
  model->CreateRoots(GetModuleDir() + "Resource/FileType.xml");
  // Outside the block below, because its seconds are printed after the graph is gone.
  TimedBrowser browser(CFileSelCtrl::GetInstance());
  double scanSeconds = 0;
  std::string dump;
  size_t folders = 0, groups = 0;
  int files = 0;
  uint64_t events = 0;
  {
    // Drains the model's events during the scan. The block ends its life, and that of the graph,
    // before ReleaseRoots and DestroyInstance take the model apart.
    nvk::bench::BenchUiThread ui(model);
    CHeadlessProgress strip;
    RecoveryGraph graph;
    graph.SetPadForTest(0, 0);
    graph.SetWindows(&strip, nullptr);
    graph.SetDirectoryTree(&browser);
    // Held by unique_ptr, so the devices keep their addresses while the vector grows; the records
    // and the graph point to them.
    std::vector<std::unique_ptr<CBasicPartitionDevice>> windows;
    // Sized in full before the loop, because SelectPartition receives the address of an element
    // and a growing vector would move it.
    std::vector<LocationRecord> records(volumes.size());
    for (size_t i = 0; i < volumes.size(); ++i) {
      const Volume& v = volumes[i];
      std::printf("volume %s start %" PRIu64 " sectors %" PRIu64 " label '%s'\n", TypeName(v.type), v.start, v.sectors,
                  v.label.c_str());
      windows.push_back(std::make_unique<CBasicPartitionDevice>(disk.get(), v.start, v.sectors));
      records[i].device = windows.back().get();
      records[i].fileSystemType = static_cast<int32_t>(v.type);
      // Cuts a long label to the record's array and still ends it with a zero byte.
      std::snprintf(records[i].label, sizeof records[i].label, "%s", v.label.c_str());
      graph.SelectPartition(&records[i], 0);
    }
    // The filters have to be in place before DoScan, as they decide what the scan lists.
    for (const std::string& f : o.filters) graph.AddSelectionKey(f);
    const Clock::time_point start = Clock::now();
    if (graph.DoScan(0) != 0) {
      std::fprintf(stderr, "recovery_bench: the scan worker could not start\n");
      return 1;
    }
    while (strip.GetEndings().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    graph.StopWorker();
    // Includes the stopping of the worker and up to about 2 ms from the polling interval above.
    scanSeconds = Since(start);
    // What the scan queued is applied before the trees are read.
    CFileSelCtrl::GetInstance()->SetScanning(0);
    // Called here once more, after scanning has been switched off, so that the counts below do not
    // depend on how far the other thread has got.
    model->DrainEvents();
    {
      // The draining thread is still alive and shares the model, so the dump and the counts are
      // taken under one lock and describe the same state.
      std::lock_guard<std::recursive_mutex> g(model->GetLock());
      dump = model->Dump();
      files = model->GetTypeRoot()->GetEntryCount();
      std::vector<CBindingNode*> pending{model->GetDirectoryRoot()};
      while (!pending.empty()) {
        CBindingNode* n = pending.back();
        pending.pop_back();
        // The root is the start of the walk and not a folder that was found, so it is left out.
        if (n != model->GetDirectoryRoot()) ++folders;
        for (CBindingNode* c : *n->GetChildList()) pending.push_back(c);
      }
      for (CFileVirtualNode* top : {static_cast<CFileVirtualNode*>(model->GetTypeRoot()),
                                    static_cast<CFileVirtualNode*>(model->GetDateRoot())}) {
        // Starts from the children, so the two top nodes themselves are not counted as groups.
        std::vector<CFileVirtualNode*> walk(top->Children().begin(), top->Children().end());
        while (!walk.empty()) {
          CFileVirtualNode* grp = walk.back();
          walk.pop_back();
          // Empty groups are not counted, but their children are still visited.
          if (!grp->IsEmpty()) ++groups;
          walk.insert(walk.end(), grp->Children().begin(), grp->Children().end());
        }
      }
      events = model->GetAppliedInsertions();
    }
    // The driver's clean-up: the browser lets go of the roots, then the trees are freed.
    graph.ReleaseController(1);
    // windows and records are declared after graph and so are destroyed before it. Waiting here
    // makes sure that no tree is still being freed when the devices go.
    graph.WaitForReleases();
  }
  std::printf("%s", dump.c_str());
  std::printf("scan %.3f s, placing in the browser %.3f s: %d files, %zu folder nodes, %zu groups, %llu insertions "
              "applied\n",
              scanSeconds, browser.seconds, files, folders, groups, static_cast<unsigned long long>(events));
  model->ReleaseRoots();
  // The pointer inside browser is dead from here on; its seconds alone are read below. The
  // generated feed starts after the scanned model has been given up.
  CFileSelCtrl::DestroyInstance();
  nvk::bench::FeedFigures feed;
  // With --entries 0 no feed runs and the line below prints the initial values of FeedFigures.
  if (o.entries > 0) feed = nvk::bench::RunMillionFeed(static_cast<size_t>(o.entries));
  std::printf("files=%d folders=%zu groups=%zu events=%llu place_s=%.3f scan_s=%.3f feed_ratio=%.2f "
              "bytes_per_entry=%.1f events_per_node=%.3f click_ratio=%.2f commit_ratio=%.2f\n",
              files, folders, groups, static_cast<unsigned long long>(events), browser.seconds, scanSeconds,
              feed.feedRatio, feed.bytesPerEntry, feed.eventsPerNode, feed.clickRatio, feed.commitRatio);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A call without arguments asks for help and is no error, hence status 0. The test also
  // guarantees the argv[1] that Parse reads.
  if (argc < 2) {
    Usage();
    return 0;
  }
  Options o;
  const std::string wrong = Parse(argc, argv, &o);
  if (!wrong.empty()) return BadArguments(wrong);
  if (o.mode == "browse") return RunBrowse(o);
  // Parse accepts three modes and browse has been dealt with, so what is not deleted is complete.
  // A fourth mode would need a branch of its own here.
  return o.mode == "deleted" ? RunDeleted(o) : RunComplete(o);
}
