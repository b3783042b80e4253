// The zoo of untidy disks as a user's disks: random disks composed from the ingredients (file
// systems written by the real tools and drivers, tables, layout damage, untidy contents), each
// judged by the one truth check (bench/ZooCheck.h). Not a user feature: a sweep that finds the
// faults fixed disks miss. A seed gives the same disks on the same tools.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ZooCheck.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Zoo.h"

namespace {

namespace fs = std::filesystem;
using nvk::zoo::ZooFigures;

// Kept apart from status 1, which stands for violations or a run that failed.
constexpr int kUsageError = 2;
// A disk whose check has not ended by then hangs: a violation, not a wait.
constexpr int kCheckSeconds = 1800;

void Usage() {
  std::printf(
      "usage: zoo_bench sweep --seed N --disks K [--keep DIR] [--max-mib M]\n"
      "       zoo_bench recipe NAME [--keep DIR]\n"
      "       zoo_bench check TRUTH\n"
      "       zoo_bench list\n"
      "  sweep   composes K random disks of seed N (each at most M MiB, default 128) in a "
      "temporary\n"
      "          folder, checks each in a process of its own and removes it; prints one line per "
      "disk,\n"
      "          the findings below it, and the summary line\n"
      "          disks= volumes_true= volumes_offered= lies= dropped= exact= partial= intact=\n"
      "          unprovable= violations=\n"
      "          Exit status 0 only with violations=0.\n"
      "  recipe  makes the named disk (kept in the fixture kit's cache) and checks it\n"
      "  check   checks the disk a truth manifest (a kept disk's .truth file) describes\n"
      "  list    the named recipes\n"
      "  --keep DIR  copies every disk with a violation, and its truth manifest, into DIR\n"
      "The check runs the deleted-file scan of every volume the partition table and the probes "
      "find\n"
      "and the complete scan of the whole disk (every partition accepted, no carving), writes "
      "every\n"
      "listed file through the recovery writer and compares it with the truth: lies are files "
      "written\n"
      "done whose bytes differ from the truth's, dropped are live files of an offered volume, or "
      "deleted\n"
      "files an independent tool recovers, that the complete scan did not bring back; intact are\n"
      "files written partial whose bytes are the truth's all the same; unprovable are deleted "
      "exFAT,\n"
      "FAT or ext2/3 files written done with the bytes of files made after their deletion and\n"
      "deleted since, no entry, inode, pointer block or record of which is left on the disk to\n"
      "place them there (counted, not violations).\n");
}

// Returns the exit status, so a caller can report the message and leave in one statement.
int BadArguments(const std::string& message) {
  std::fprintf(stderr, "zoo_bench: %s\n", message.c_str());
  Usage();
  return kUsageError;
}

// The digit test comes first because strtoull itself accepts blanks and signs and would turn -1
// into a huge value. Overflow, as with 18446744073709551616, shows up in errno. On failure *out
// keeps its old value.
bool ParseNumber(const std::string& text, uint64_t* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = value;
  return true;
}

// A file that cannot be opened gives an empty string. RunCheck takes that for an unreadable
// manifest, and ParseFigures for a check without figures.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The check's own figures from the key=value pairs of its last line.
ZooFigures ParseFigures(const std::string& out, bool* found) {
  ZooFigures f;
  *found = false;
  std::istringstream lines(out);
  std::string line, last;
  while (std::getline(lines, line)) {
    // The marker is four characters long, and the rest of the line is the finding. PrintDisk and
    // RunCheck write the same marker.
    if (line.rfind("  - ", 0) == 0) f.findings.push_back(line.substr(4));
    // A later summary line replaces an earlier one, so the figures come from the last one in the
    // log.
    if (line.rfind("volumes true=", 0) == 0) last = line;
  }
  if (last.empty()) return f;
  std::map<std::string, uint64_t> keys;
  std::istringstream words(last);
  std::string word, prefix;
  while (words >> word) {
    const size_t eq = word.find('=');
    // A word without an equals sign names the group for the pairs after it: "volumes true=2
    // offered=2 files exact=9" gives volumes.true=2, volumes.offered=2 and files.exact=9.
    if (eq == std::string::npos) {
      prefix = word + ".";
      continue;
    }
    uint64_t n = 0;
    // A value that is not a plain number is left out, and the lookups below then read that key as
    // 0.
    if (ParseNumber(word.substr(eq + 1), &n)) keys[prefix + word.substr(0, eq)] = n;
  }
  f.volumesTrue = keys["volumes.true"];
  f.volumesOffered = keys["volumes.offered"];
  f.exact = keys["files.exact"];
  f.partial = keys["files.partial"];
  f.intact = keys["files.intact"];
  f.lies = keys["files.lies"];
  f.dropped = keys["files.dropped"];
  f.unmatched = keys["files.unmatched"];
  f.unprovable = keys["files.unprovable"];
  f.violations = keys["files.violations"];
  *found = true;
  return f;
}

void PrintDisk(const std::string& name, const std::string& ingredients, const ZooFigures& f) {
  std::printf("disk %s [%s]: %s\n", name.c_str(), ingredients.c_str(),
              nvk::zoo::FiguresText(f).c_str());
  for (const std::string& line : f.findings) std::printf("  - %s\n", line.c_str());
  // Flushed for each disk, so a long sweep written to a file or pipe shows its results as they
  // come.
  std::fflush(stdout);
}

// The work folder is a local object, so it lasts exactly as long as the check that uses it.
ZooFigures CheckHere(const nvk::test::ZooDisk& disk) {
  nvk::test::TempDir work;
  return nvk::zoo::CheckZooDisk(disk, {.workDir = work.path()});
}

// Does nothing without a folder to keep in. A failed copy is reported but changes neither the
// figures nor the exit status.
void Keep(const nvk::test::ZooDisk& disk, const std::string& keep) {
  if (keep.empty()) return;
  std::error_code ec;
  // The error is not looked at here, because copy_file sets it anew and fails by itself when the
  // folder is not there.
  fs::create_directories(keep, ec);
  const std::string base = keep + "/" + fs::path(disk.path).filename().string();
  fs::copy_file(disk.path, base, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "zoo_bench: cannot keep %s in %s: %s\n", disk.path.c_str(), keep.c_str(),
                 ec.message().c_str());
    return;
  }
  // The manifest is written from a copy that carries the new paths, so the caller's disk still
  // describes the temporary one. The .truth suffix on the image's full name is what lets the check
  // mode find the image again.
  nvk::test::ZooDisk kept = disk;
  kept.path = base;
  kept.truthPath = base + ".truth";
  std::ofstream(kept.truthPath, std::ios::binary) << nvk::test::SerializeZooTruth(kept);
  std::printf("  kept %s and %s\n", kept.path.c_str(), kept.truthPath.c_str());
}

// An unreadable or empty manifest counts as a usage error with status 2; otherwise the status is 0
// without violations and 1 with them.
int RunCheck(const std::string& truthPath) {
  const std::string text = ReadText(truthPath);
  if (text.empty()) return BadArguments("cannot read the truth manifest '" + truthPath + "'");
  nvk::test::ZooDisk disk = nvk::test::ParseZooTruth(text);
  // The truth names no file: the disk lies beside it (IMAGE.truth, or a named disk's KEY.zoo
  // beside KEY.img in the kit's cache).
  if (disk.path.empty()) {
    const fs::path truth(truthPath);
    // Replacing the extension takes off the last one only, so disk.img.truth becomes disk.img.
    disk.path = truth.extension() == ".zoo" ? fs::path(truth).replace_extension(".img").string()
                                            : fs::path(truth).replace_extension("").string();
  }
  disk.truthPath = truthPath;
  const ZooFigures f = CheckHere(disk);
  // These lines and the figures after them are also what a sweep reads back from its child's log
  // through ParseFigures: a change of format here must be made there too.
  for (const std::string& line : f.findings) std::printf("  - %s\n", line.c_str());
  std::printf("%s\n", nvk::zoo::FiguresText(f).c_str());
  return f.violations == 0 ? 0 : 1;
}

int RunRecipe(const std::string& name, const std::string& keep) {
  const nvk::test::ZooDisk disk = nvk::test::MakeZooDisk(name);
  // Checked in this process, without the time limit a sweep sets on its children.
  const ZooFigures f = CheckHere(disk);
  PrintDisk(disk.name, disk.ingredients, f);
  if (f.violations != 0) Keep(disk, keep);
  return f.violations == 0 ? 0 : 1;
}

// A sweep starts this same program again for each check. The link under /proc names the running
// binary whatever the current folder; if it cannot be read, the bare program name is used.
std::string SelfPath() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("zoo_bench") : self.string();
}

int RunSweep(uint64_t seed, uint64_t disks, const std::string& keep, uint64_t maxMiB) {
  ZooFigures all;
  uint64_t made = 0;
  const std::string self = SelfPath();
  for (uint64_t i = 0; i < disks; ++i) {
    // Lives for one round of the loop, so the disks do not pile up; whatever is to be kept must be
    // copied before the round ends.
    nvk::test::TempDir dir;
    nvk::test::ZooDisk disk;
    try {
      // The shift turns MiB into bytes: 128 becomes 134217728.
      disk = nvk::test::MakeSeededZooDisk(seed, static_cast<int>(i), dir.path(), maxMiB << 20);
    } catch (const std::exception& e) {
      // A recipe the tools cannot make is the maker's fault, not the program's: said, not counted.
      std::printf("disk seed %" PRIu64 " disk %" PRIu64 ": not made: %s\n", seed, i, e.what());
      // The disk is not counted as made, and the final status asks for made to equal disks, so a
      // sweep with such a disk still exits with 1.
      continue;
    }
    ++made;
    // The child is given nothing but the path of a manifest, so one has to be on disk before it
    // starts.
    if (disk.truthPath.empty()) {
      disk.truthPath = disk.path + ".truth";
      std::ofstream(disk.truthPath, std::ios::binary) << nvk::test::SerializeZooTruth(disk);
    }
    // Each disk in a process of its own: a crash or a hang is that disk's violation.
    const std::string log = dir / "check.log";
    ZooFigures f;
    bool parsed = false;
    try {
      const int pid = nvk::test::StartTool({self, "check", disk.truthPath}, log);
      const int rc = nvk::test::WaitTool(pid, kCheckSeconds);
      // The figures decide, not the exit status: a check that found violations exits with 1 and
      // still has a full log. The status is quoted only when no figures were found.
      f = ParseFigures(ReadText(log), &parsed);
      if (!parsed) {
        f = {};
        f.violations = 1;
        f.findings.push_back("the check ended without its figures (exit status " +
                             std::to_string(rc) + ")");
      }
    } catch (const std::exception& e) {
      // An exception while starting or waiting, or while reading the log, drops any figures read
      // so far and leaves one violation for this disk.
      f = {};
      f.violations = 1;
      f.findings.push_back(std::string("the check did not end: ") + e.what());
    }
    PrintDisk(disk.name, disk.ingredients, f);
    if (f.violations != 0) Keep(disk, keep);
    all.Add(f);
  }
  std::printf("disks=%" PRIu64 " volumes_true=%" PRIu64 " volumes_offered=%" PRIu64 " lies=%" PRIu64
              " dropped=%" PRIu64 " exact=%" PRIu64 " partial=%" PRIu64 " intact=%" PRIu64
              " unprovable=%" PRIu64 " violations=%" PRIu64 "\n",
              made, all.volumesTrue, all.volumesOffered, all.lies, all.dropped, all.exact,
              all.partial, all.intact, all.unprovable, all.violations);
  return all.violations == 0 && made == disks ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 0;
  }
  const std::string mode = argv[1];
  std::vector<std::string> positional;
  std::string keep;
  uint64_t seed = 0, disks = 0, maxMiB = 128;
  bool hasSeed = false, hasDisks = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves on to the option's value only when there is one. The reference to i makes the loop
    // skip that value afterwards.
    auto next = [&](uint64_t* n) { return i + 1 < argc && ParseNumber(argv[++i], n); };
    if (mode == "sweep" && arg == "--seed") {
      if (!next(&seed)) return BadArguments("--seed needs a number");
      hasSeed = true;
    } else if (mode == "sweep" && arg == "--disks") {
      // Zero disks are refused, since such a sweep would have no violations and made equal to
      // disks, and so would pass without checking anything.
      if (!next(&disks) || disks == 0) return BadArguments("--disks needs a number above 0");
      hasDisks = true;
    } else if (mode == "sweep" && arg == "--max-mib") {
      if (!next(&maxMiB) || maxMiB < 16)
        return BadArguments("--max-mib needs a number of at least 16");
    } else if ((mode == "sweep" || mode == "recipe") && arg == "--keep") {
      if (i + 1 >= argc) return BadArguments("--keep needs a folder");
      keep = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return BadArguments("unknown option '" + arg + "' for the " + mode + " mode");
    } else {
      positional.push_back(arg);
    }
  }
  // Exceptions from making or checking a disk end as a message and status 1. The sweep catches
  // those of a single disk itself and goes on.
  try {
    if (mode == "list") {
      for (const std::string& name : nvk::test::ZooRecipeNames()) std::printf("%s\n", name.c_str());
      return 0;
    }
    if (mode == "check") {
      if (positional.size() != 1) return BadArguments("check takes one truth manifest");
      return RunCheck(positional[0]);
    }
    if (mode == "recipe") {
      if (positional.size() != 1) return BadArguments("recipe takes one name (zoo_bench list)");
      return RunRecipe(positional[0], keep);
    }
    if (mode == "sweep") {
      if (!hasSeed || !hasDisks) return BadArguments("sweep needs --seed and --disks");
      if (!positional.empty()) return BadArguments("sweep takes no other arguments");
      return RunSweep(seed, disks, keep, maxMiB);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zoo_bench: %s\n", e.what());
    return 1;
  }
  // Reached after the options were parsed, so an unknown mode followed by an option is reported
  // for the option instead.
  return BadArguments("unknown mode '" + mode + "'");
}
