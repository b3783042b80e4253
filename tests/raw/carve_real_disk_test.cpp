// Carving disks of real files as people bring them: whole files side by side, files in pieces,
// files cut short, in random bytes; and an Ext2 volume whose large files the kernel wrote at the
// same time, so that their blocks interleave. Whole files come back byte-exact and done; a cut or
// fragmented file is never reported done, and nothing done is longer than its file by a sector.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/scan/ScanOptions.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/Content.h"
#include "tests/fixtures/Manifest.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"
#include "tests/raw/CarveRealFiles.h"

namespace carve_real_disk_test {

using namespace nvk::test;
using namespace nvk::test::carve;
using namespace nvk::test::carve_real;

constexpr uint64_t kKiB = 1024;

// What is planted where, and whether it is whole there.
struct Placed {
  std::string name;
  uint64_t sector = 0;
  std::string bytes;  // the whole file
  bool whole = true;
};

std::vector<CarvedFile> ScanImage(const std::string& image) {
  ScopedAnalysers scoped(MakeEveryAnalyser, EveryTypeId());
  GetScanOptions()->bStopCarving = 0;
  CDiskDevice device(image, 512);
  carve_scan::CompleteScan scan(&device);
  EXPECT_EQ(scan.rc, 0u);
  return RecoverCarved(&device, scan.tree.roots);
}

// Whole files byte-exact and done; the others not done; nothing done longer than the file that
// starts there by more than a sector. With `knowableOnly`, a file in pieces must be partial only
// where another planted file starts inside its carve: a file whose header gives its length and
// whose range holds no other file's start cannot be told from a whole one, and where the kernel
// puts the pieces of files written at once varies from run to run.
void CheckCarves(const std::vector<CarvedFile>& carved, const std::vector<Placed>& placed,
                 bool knowableOnly = false) {
  std::map<uint64_t, const CarvedFile*> byStart;
  for (const CarvedFile& f : carved) byStart[f.start] = &f;
  for (const Placed& p : placed) {
    SCOPED_TRACE(p.name + (p.whole ? " (whole)" : " (cut or in pieces)") + " at sector " + std::to_string(p.sector));
    const auto it = byStart.find(p.sector);
    if (p.whole) {
      ASSERT_NE(it, byStart.end());
      EXPECT_EQ(it->second->state, RecoveredState::kDone);
      EXPECT_FALSE(it->second->partial);
      EXPECT_EQ(Sha256Hex(it->second->bytes), Sha256Hex(p.bytes));
      continue;
    }
    if (it == byStart.end()) continue;  // not carved at all: nothing wrong was reported done
    if (knowableOnly) {
      const uint64_t end = p.sector + (it->second->size + 511) / 512;
      bool holdsAnother = false;
      for (const Placed& q : placed) holdsAnother |= q.sector > p.sector && q.sector < end;
      if (!holdsAnother) continue;
    }
    EXPECT_TRUE(it->second->partial);
    EXPECT_EQ(it->second->state, RecoveredState::kPartial);
  }
  for (const Placed& p : placed) {
    const auto it = byStart.find(p.sector);
    if (it == byStart.end() || it->second->state != RecoveredState::kDone) continue;
    EXPECT_LE(it->second->size, p.bytes.size() + 512) << p.name;
  }
}

uint64_t Up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Every real file whole, then each again cut or in two pieces with other bytes between, all in
// seeded random bytes on a 24 MiB disk.
TEST(CarveRealDisk, WholeCutAndFragmentedFiles) {
  TempDir dir;
  std::vector<RealFile> files = MakeRealFiles(dir.path(), 71);
  // A tarball of the files, written by tar.
  {
    std::vector<std::string> argv = {"tar", "cf", dir.path() + "/files.tar", "-C", dir.path()};
    for (const RealFile& f : files) argv.push_back(f.name);
    RunTool(argv);
    files.push_back({"files.tar", ReadAll(dir.path() + "/files.tar")});
  }
  std::string disk = SeededBytes(7101, 24 * 1024 * kKiB);
  std::vector<Placed> placed;
  uint64_t at = 64 * kKiB;
  uint64_t gapSeed = 1;
  auto gap = [&]() { return 4 * kKiB * (2 + (gapSeed++ * 7) % 9); };
  auto put = [&](uint64_t offset, const std::string& bytes) { std::memcpy(disk.data() + offset, bytes.data(), bytes.size()); };
  for (const RealFile& f : files) {
    put(at, f.bytes);
    placed.push_back({f.name, at / 512, f.bytes, true});
    at = Up(at + f.bytes.size(), 4096) + gap();
  }
  // In two pieces: the first part here, the rest after the next file.
  std::vector<std::pair<std::string, uint64_t>> pieces = {{"photo.jpg", 48 * kKiB},
                                                          {"clip.mp4", 32 * kKiB},
                                                          {"bundle.zip", 16 * kKiB},
                                                          {"picture.png", 20 * kKiB},
                                                          {"letter.pdf", 8 * kKiB}};
  // Cut: the first part alone, random bytes after it.
  std::vector<std::pair<std::string, uint64_t>> cuts = {
      {"letter.pdf", 12 * kKiB}, {"notes.txt.gz", 40 * kKiB}, {"second.jpg", 24 * kKiB},
      {"bundle.zip", 40 * kKiB}, {"files.tar", 100 * kKiB},   {"tone.mp3", 16 * kKiB}};
  auto bytesOf = [&](const std::string& name) -> const std::string& {
    for (const RealFile& f : files) {
      if (f.name == name) return f.bytes;
    }
    throw KitError("no real file " + name);
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& bytes = bytesOf(pieces[i].first);
    ASSERT_GT(bytes.size(), pieces[i].second) << pieces[i].first;
    put(at, bytes.substr(0, pieces[i].second));
    placed.push_back({pieces[i].first, at / 512, bytes, false});
    at += pieces[i].second + gap();
    // Another whole file between the pieces.
    const RealFile& between = files[(i * 3 + 1) % files.size()];
    put(at, between.bytes);
    placed.push_back({between.name, at / 512, between.bytes, true});
    at = Up(at + between.bytes.size(), 4096) + gap();
    put(at, bytes.substr(pieces[i].second));
    at = Up(at + bytes.size() - pieces[i].second, 4096) + gap();
  }
  for (const auto& [name, keep] : cuts) {
    const std::string& bytes = bytesOf(name);
    ASSERT_GT(bytes.size(), keep) << name;
    put(at, bytes.substr(0, keep));
    placed.push_back({name, at / 512, bytes, false});
    at = Up(at + keep, 4096) + gap();
  }
  ASSERT_LT(at, disk.size());
  const std::string image = dir.path() + "/disk.img";
  std::ofstream(image, std::ios::binary).write(disk.data(), static_cast<std::streamsize>(disk.size()));
  CheckCarves(ScanImage(image), placed);
}

// The same files whole, and cut, on zeroed space (the free space of a used disk, trimmed blocks):
// the whole ones byte-exact and done; the cut ones never done, and never carved on through the
// zeros after them.
TEST(CarveRealDisk, WholeAndCutFilesOnZeroedSpace) {
  TempDir dir;
  const std::vector<RealFile> files = MakeRealFiles(dir.path(), 74);
  std::string disk(24 * 1024 * kKiB, '\0');
  std::vector<Placed> placed;
  uint64_t at = 64 * kKiB;
  auto put = [&](uint64_t offset, const std::string& bytes) {
    std::memcpy(disk.data() + offset, bytes.data(), bytes.size());
  };
  for (const RealFile& f : files) {
    put(at, f.bytes);
    placed.push_back({f.name, at / 512, f.bytes, true});
    at = Up(at + f.bytes.size(), 4096) + 8 * kKiB;
  }
  // Where each cut file of a kind that never holds zero sectors starts and its kept bytes end. A
  // song of raw samples and a picture of raw
  // pixels cut and followed by zeros look whole to every check: they are left out.
  std::map<uint64_t, uint64_t> cutEnds;
  for (const RealFile& f : files) {
    if (f.name == "tone.wav" || f.name == "bitmap.bmp") continue;
    const uint64_t keep = std::min<uint64_t>(16 * kKiB, f.bytes.size() / 2);
    put(at, f.bytes.substr(0, keep));
    placed.push_back({f.name, at / 512, f.bytes, false});
    // Kinds whose data never holds zero sectors: their carves end before the zeros. (Movies,
    // archives of stored files and songs keep the lengths their boxes, members and frames state.)
    for (const char* kind :
         {"photo.jpg", "second.jpg", "picture.png", "letter.pdf", "notes.txt.gz"}) {
      if (f.name == kind) cutEnds[at / 512] = at + keep;
    }
    at = Up(at + keep, 4096) + 256 * kKiB;
  }
  ASSERT_LT(at, disk.size());
  const std::string image = dir.path() + "/disk.img";
  std::ofstream(image, std::ios::binary)
      .write(disk.data(), static_cast<std::streamsize>(disk.size()));
  const std::vector<CarvedFile> carved = ScanImage(image);
  CheckCarves(carved, placed);
  // A cut file's carve ends before the zeros after it: by its last cluster at most.
  uint64_t written = 0;
  for (const CarvedFile& f : carved) {
    written += f.size;
    if (const auto it = cutEnds.find(f.start); it != cutEnds.end()) {
      EXPECT_LE(f.start * 512 + f.size, Up(it->second, 4096)) << f.path;
    }
  }
  EXPECT_LE(written, 2 * disk.size());
}

// The first physical block and the number of extents of a file on a mounted volume (filefrag).
struct Layout {
  uint64_t firstBlock = 0;
  int extents = 0;
};

Layout LayoutOf(const std::string& path) {
  const std::string out = ToolOutput({"filefrag", "-v", "-b1024", path});
  Layout layout;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned ext = 0;
    unsigned long long logical = 0, logicalEnd = 0, physical = 0;
    if (std::sscanf(line.c_str(), " %u: %llu.. %llu: %llu..", &ext, &logical, &logicalEnd, &physical) == 4) {
      if (ext == 0) layout.firstBlock = physical;
      ++layout.extents;
    }
  }
  return layout;
}

// Writes the files a piece at a time in turn, each piece forced to the disk before the next, so
// that the kernel allocates their blocks interleaved.
void WriteInterleaved(const std::vector<std::string>& paths, const std::vector<const std::string*>& bytes, size_t piece) {
  std::vector<int> fds;
  for (const std::string& p : paths) fds.push_back(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  bool failed = false;
  for (int fd : fds) failed = failed || fd < 0;
  for (size_t offset = 0; !failed; offset += piece) {
    bool any = false;
    for (size_t i = 0; i < fds.size() && !failed; ++i) {
      if (offset >= bytes[i]->size()) continue;
      any = true;
      const size_t n = std::min(piece, bytes[i]->size() - offset);
      failed = ::write(fds[i], bytes[i]->data() + offset, n) != static_cast<ssize_t>(n) || ::fsync(fds[i]) != 0;
    }
    if (!any) break;
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  if (failed) throw KitError("writing the interleaved files failed");
}

// Makes a 48 MiB Ext2 volume of 1 KiB blocks at image.
void MakeExt2Volume(const std::string& image) {
  { std::ofstream(image, std::ios::binary).seekp(48 * 1024 * kKiB - 1).put('\0'); }
  RunTool({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", image});
}

// Mounts the volume at image through the kernel, hands the mount point to fill (which writes,
// lists and deletes its files), and unmounts it.
void WithMounted(const std::string& image, const std::function<void(const std::string&)>& fill) {
  TempDir mnt;
  RunTool({"mount", "-t", "ext2", "-o", "loop", image, mnt.path()});
  try {
    fill(mnt.path());
  } catch (...) {
    RunTool({"umount", mnt.path()});
    throw;
  }
  RunTool({"umount", mnt.path()});
}

void WithExt2Volume(const std::string& image, const std::function<void(const std::string&)>& fill) {
  MakeExt2Volume(image);
  WithMounted(image, fill);
}

// Writes the file into the volume's root with debugfs, which lays a file of more than twelve
// blocks out as the classic driver does: twelve data blocks, the indirect block, the data it
// names, the double-indirect block and so on, in one stretch where the volume has room. whole
// when the file lies in one piece with no list; listInside when its list follows its twelfth
// data block and its data the list.
struct DebugfsPlaced {
  Placed placed;
  bool listInside = false;
};

DebugfsPlaced WriteWithDebugfs(const std::string& image, const std::string& source,
                               const std::string& name, const std::string& bytes) {
  RunTool({"debugfs", "-w", "-R", "write " + source + " " + name, image});
  const std::string out = ToolOutput({"debugfs", "-R", "stat " + name, image});
  DebugfsPlaced d;
  d.placed = {name, 0, bytes, false};
  unsigned long long single = 0;
  if (const size_t one = out.find("(0):"); one != std::string::npos) {
    if (std::sscanf(out.c_str() + one, "(0):%llu", &single) == 1)
      d.placed = {name, single * 2, bytes, true};
    return d;
  }
  const size_t at = out.find("(0-");
  if (at == std::string::npos) return d;
  unsigned long long last = 0, first = 0, end = 0, list = 0, next = 0;
  const char* p = out.c_str() + at;
  if (std::sscanf(p, "(0-%llu):%llu-%llu", &last, &first, &end) != 3) return d;
  d.placed.sector = first * 2;
  const bool oneRange = end == first + last;
  d.placed.whole = oneRange && out.find(", (", at) == std::string::npos;
  unsigned long long upTo = 0;
  d.listInside = last == 11 && oneRange &&
                 std::sscanf(p, "(0-11):%llu-%llu, (IND):%llu, (12-%llu):%llu", &first, &end, &list,
                             &upTo, &next) == 5 &&
                 list == end + 1 && next == list + 1;
  return d;
}

// Writes the file and forces it to the disk before anything else is written. Listed as whole
// when filefrag finds it in one piece.
Placed WriteAlone(const std::string& path, const std::string& name, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  RunTool({"sync"});
  const Layout l = LayoutOf(path);
  return {name, l.firstBlock * 2, bytes, l.extents == 1};
}

// An Ext2 volume of 1 KiB blocks: small files written one by one lie in one piece; a song, a clip
// and a movie written at once, 16 KiB at a time, interleave (and every file over 12 KiB has an
// indirect block among its data). All deleted through the kernel, then carved: the files in one
// piece come back byte-exact and done, the others never done.
TEST(CarveRealDisk, Ext2FilesWrittenAtOnceAreNeverDone) {
  RequireRoot("mounting an Ext2 volume");
  RequireLoopDevices();
  TempDir dir;
  const std::vector<RealFile> files = MakeRealFiles(dir.path(), 72);
  RunTool({"convert", "-seed", "9", "-size", "48x40", "plasma:", "-quality", "80", dir.path() + "/small.jpg"});
  RunTool({"convert", "-seed", "10", "-size", "40x30", "plasma:", dir.path() + "/small.png"});
  {
    std::ofstream text(dir.path() + "/small.txt", std::ios::binary);
    text << TextBytes(7201, 20000);
  }
  RunTool({"gzip", "-9", "-n", dir.path() + "/small.txt"});
  RunTool({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=15", "-c:v",
           "mpeg4", "-q:v", "5", dir.path() + "/clip.avi"});
  const std::string image = dir.path() + "/ext2.img";
  std::vector<Placed> placed;
  WithExt2Volume(image, [&](const std::string& mnt) {
    for (const char* name : {"small.jpg", "small.png", "small.txt.gz"}) {
      placed.push_back(WriteAlone(mnt + "/" + name, name, ReadAll(dir.path() + "/" + name)));
    }
    const std::string avi = ReadAll(dir.path() + "/clip.avi");
    const std::string* wav = nullptr;
    const std::string* mp4 = nullptr;
    for (const RealFile& f : files) {
      if (f.name == "tone.wav") wav = &f.bytes;
      if (f.name == "clip.mp4") mp4 = &f.bytes;
    }
    if (wav == nullptr || mp4 == nullptr) throw KitError("the song or the movie was not made");
    const std::vector<std::string> names = {"tone.wav", "clip.avi", "clip.mp4"};
    const std::vector<const std::string*> bytes = {wav, &avi, mp4};
    std::vector<std::string> paths;
    for (const std::string& n : names) paths.push_back(mnt + "/" + n);
    WriteInterleaved(paths, bytes, 16 * kKiB);
    RunTool({"sync"});
    for (size_t i = 0; i < names.size(); ++i) {
      const Layout l = LayoutOf(paths[i]);
      EXPECT_GT(l.extents, 1) << names[i] << " lies in one piece";
      placed.push_back({names[i], l.firstBlock * 2, *bytes[i], l.extents == 1});
    }
    for (const Placed& p : placed) ::unlink((mnt + "/" + p.name).c_str());
    RunTool({"sync"});
  });
  int whole = 0;
  for (const Placed& p : placed) whole += p.whole ? 1 : 0;
  EXPECT_GE(whole, 2);
  CheckCarves(ScanImage(image), placed, /*knowableOnly=*/true);
}

// Every file of more than twelve 1 KiB blocks has a block list (the indirect block, then the
// double-indirect ones); written as the classic driver does (debugfs), the lists lie among the
// file's data even when it is in one stretch: a carve of it is never done. The small file comes
// back byte-exact and done, the large ones written alone partial; of those the kernel wrote at
// once, none is done where its carve holds another file's start.
TEST(CarveRealDisk, Ext2BlockListsInsideCarvesAreNeverDone) {
  RequireRoot("mounting an Ext2 volume");
  RequireLoopDevices();
  TempDir dir;
  const std::vector<RealFile> files = MakeRealFiles(dir.path(), 73);
  RunTool({"convert", "-seed", "11", "-size", "64x64", "plasma:", "-quality", "95",
           dir.path() + "/small.jpg"});
  const std::string image = dir.path() + "/ext2.img";
  MakeExt2Volume(image);
  std::vector<Placed> placed;
  std::vector<Placed> listInside;
  const DebugfsPlaced small = WriteWithDebugfs(image, dir.path() + "/small.jpg", "small.jpg",
                                               ReadAll(dir.path() + "/small.jpg"));
  ASSERT_TRUE(small.placed.whole) << "the small photo lies in pieces";
  placed.push_back(small.placed);
  listInside.push_back(small.placed);
  for (const RealFile& f : files) {
    if (f.name == "tone.wav" || f.name == "clip.mp4") continue;
    EXPECT_GT(f.bytes.size(), 12 * kKiB) << f.name;
    const DebugfsPlaced d = WriteWithDebugfs(image, dir.path() + "/" + f.name, f.name, f.bytes);
    placed.push_back(d.placed);
    if (d.listInside) listInside.push_back(d.placed);
  }
  EXPECT_GE(listInside.size(), 6u);
  WithMounted(image, [&](const std::string& mnt) {
    // At once, 8 KiB at a time: interleaved.
    std::vector<std::string> paths;
    std::vector<const std::string*> bytes;
    std::vector<std::string> names;
    for (const RealFile& f : files) {
      if (f.name != "tone.wav" && f.name != "clip.mp4") continue;
      names.push_back(f.name);
      paths.push_back(mnt + "/" + f.name);
      bytes.push_back(&f.bytes);
    }
    WriteInterleaved(paths, bytes, 8 * kKiB);
    RunTool({"sync"});
    for (size_t i = 0; i < names.size(); ++i) {
      const Layout l = LayoutOf(paths[i]);
      placed.push_back({names[i], l.firstBlock * 2, *bytes[i], l.extents == 1});
    }
    for (const Placed& p : placed) ::unlink((mnt + "/" + p.name).c_str());
    RunTool({"sync"});
  });
  const std::vector<CarvedFile> carved = ScanImage(image);
  // The files with their lists inside are partial. Where the kernel puts the pieces (and the
  // block lists) of files written at once varies: a carve of one at its header's length may hold
  // neither another file's start nor a block list.
  CheckCarves(carved, listInside);
  CheckCarves(carved, placed, /*knowableOnly=*/true);
}

}  // namespace carve_real_disk_test
