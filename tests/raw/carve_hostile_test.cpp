// Complete scans of disks laid out to mislead the carver: chance gzip headers, a drawing header
// every 64 KiB without an end marker, a document cut short before other files, a fragmented photo
// before an intact one. Nothing junk is written as a recovered file, the end searches do work in
// proportion to the disk, and the files that are whole come back whole and done.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "model/scan/ScanOptions.h"
#include "raw/EndSearchMemo.h"
#include "raw/RawFileTreeBuilder.h"
#include "raw/analysers/FileGIFAnalyser.h"
#include "raw/analysers/FileMP3Analyser.h"
#include "raw/analysers/FileRTFAnalyser.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/CarveSamples.h"
#include "tests/fixtures/Content.h"
#include "tests/fixtures/DocumentSamples.h"
#include "tests/fixtures/Manifest.h"
#include "tests/fixtures/MediaSamples.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"
#include "tests/raw/CarveRealFiles.h"

namespace carve_hostile_test {

using namespace nvk::test;
using namespace nvk::test::carve;
using namespace nvk::test::carve_real;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiBytes = 1024 * 1024;

// A disk image in memory: seeded random bytes (every sector offered to the analysers) or zeros.
struct Disk {
  std::string bytes;
  void Put(uint64_t offset, const std::string& data) {
    if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), '\0');
    std::memcpy(bytes.data() + offset, data.data(), data.size());
  }
};

struct ScanOutcome {
  std::vector<CarvedFile> files;
  CRawBuildCounts counts;
  uint64_t markerBytes = 0;  // bytes the end-marker searches looked at
  uint64_t blockReads = 0;   // blocks the end searches read from the device (not the ring)
};

ScanOutcome ScanDisk(const Disk& disk, bool recover = true) {
  TempDir dir;
  const std::string image = dir.path() + "/disk.img";
  std::ofstream(image, std::ios::binary).write(disk.bytes.data(), static_cast<std::streamsize>(disk.bytes.size()));
  ScopedAnalysers scoped(MakeEveryAnalyser, EveryTypeId());
  GetScanOptions()->bStopCarving = 0;
  nvk::raw::ResetBuildCountsTotal();
  const uint64_t before = nvk::raw::EndMarkerBytesSearched();
  const uint64_t readsBefore = CRawBlockReader::DeviceReads();
  CDiskDevice device(image, 512);
  carve_scan::CompleteScan scan(&device);
  EXPECT_EQ(scan.rc, 0u);
  ScanOutcome out;
  out.markerBytes = nvk::raw::EndMarkerBytesSearched() - before;
  out.blockReads = CRawBlockReader::DeviceReads() - readsBefore;
  out.counts = nvk::raw::GetBuildCountsTotal();
  out.files = RecoverCarved(&device, scan.tree.roots, recover);
  // What one carving job writes stays within a small multiple of the disk, whatever it holds.
  uint64_t written = 0;
  for (const CarvedFile& f : out.files) written += f.size;
  EXPECT_LE(written, 2 * disk.bytes.size())
      << out.files.size() << " files; " << out.counts.Format();
  return out;
}

// The disk with its files listed, not written: for the disks whose carves, before the carving
// kept to its evidence, would have filled the target.
ScanOutcome ListDisk(const Disk& disk) { return ScanDisk(disk, false); }

// The carved file that starts at the sector, or null.
const CarvedFile* At(const ScanOutcome& o, uint64_t sector) {
  for (const CarvedFile& f : o.files) {
    if (f.start == sector) return &f;
  }
  return nullptr;
}

// A whole file planted at the sector comes back byte for byte and done.
void ExpectWhole(const ScanOutcome& o, uint64_t sector, const std::string& bytes, const std::string& what) {
  const CarvedFile* f = At(o, sector);
  ASSERT_NE(f, nullptr) << what << " at sector " << sector;
  EXPECT_EQ(f->size, bytes.size()) << what;
  EXPECT_FALSE(f->partial) << what;
  EXPECT_EQ(f->state, RecoveredState::kDone) << what;
  EXPECT_EQ(Sha256Hex(f->bytes), Sha256Hex(bytes)) << what;
}

class ScopedLimit {
 public:
  explicit ScopedLimit(uint64_t limit) : old(GetScanOptions()->u64MaxCarvedFileSize) {
    GetScanOptions()->u64MaxCarvedFileSize = limit;
  }
  ~ScopedLimit() { GetScanOptions()->u64MaxCarvedFileSize = old; }
  ScopedLimit(const ScopedLimit&) = delete;
  ScopedLimit& operator=(const ScopedLimit&) = delete;

 private:
  uint64_t old;
};

const std::vector<RealFile>& Files() {
  static TempDir dir;
  static const std::vector<RealFile> files = MakeRealFiles(dir.path(), 53);
  return files;
}

const std::string& FileNamed(const std::string& name) {
  for (const RealFile& f : Files()) {
    if (f.name == name) return f.bytes;
  }
  throw KitError("no real file " + name);
}

uint64_t Up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

struct HostileCase {
  const char* name;
  std::function<void()> run;
};

// 64 gzip headers, each followed by random bytes, on a 4 MiB disk of random bytes: no header
// whose data does not inflate is carved, and nothing is carved at the size limit.
void FalseGzipHeaders() {
  Disk disk;
  disk.bytes = SeededBytes(5301, 4 * kMiBytes);
  for (uint64_t i = 0; i < 64; ++i) disk.Put(i * 64 * kKiB + 4096, std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10));
  const ScanOutcome o = ScanDisk(disk);
  uint64_t carvedBytes = 0;
  for (const CarvedFile& f : o.files) {
    EXPECT_NE(f.type, 29u) << f.path << " " << f.size;
    carvedBytes += f.size;
  }
  EXPECT_LE(carvedBytes, disk.bytes.size()) << o.counts.Format();
}

// A DXF header every 64 KiB and no end-of-file group anywhere, at 96 and at 192 MiB (past the
// carver's ring, so that ends are sought both during the scan and by the tree build):
// twice the disk takes about twice the searching, never a search of the rest of the disk per
// header; every one of the drawings is partial.
void DxfEvery64KiB() {
  ScopedLimit limit(256 * kKiB);
  const std::string header = std::string("  0\r\nSECTION\r\n  2\r\nHEADER\r\n", 27) + "  9\r\n$ACADVER\r\n  1\r\nAC1015\r\n";
  uint64_t work[2] = {};
  for (int round = 0; round < 2; ++round) {
    const uint64_t size = (round == 0 ? 96 : 192) * kMiBytes;
    Disk disk;
    disk.bytes = TextBytes(5302 + static_cast<uint64_t>(round), size);
    for (uint64_t at = 0; at < size; at += 64 * kKiB) disk.Put(at, header);
    const ScanOutcome o = ScanDisk(disk, false);
    work[round] = o.markerBytes;
    // Each byte is searched at most once during the scan and once more by the tree build.
    EXPECT_LE(o.markerBytes, 2 * size + 8 * kMiBytes) << size;
    EXPECT_LE(o.blockReads * 64 * kKiB, 4 * size + 16 * kMiBytes) << size;
    uint64_t drawings = 0;
    for (const CarvedFile& f : o.files) {
      if (f.type != 23) continue;
      ++drawings;
      EXPECT_TRUE(f.partial) << f.path;
    }
    EXPECT_GT(drawings, size / (64 * kKiB) / 2) << o.counts.Format();
  }
  EXPECT_LE(work[1], work[0] * 5 / 2) << work[0] << " " << work[1];
}

// An RTF header every 64 KiB of text and no closing brace anywhere, at 32 and at 64 MiB (both past
// the carver's ring, as for the DXF headers), with the size limit above the disk: each brace count would run to the disk's end; shared, twice the disk
// takes about twice the counting. Every one of the documents is partial.
void RtfEvery64KiB() {
  uint64_t work[2] = {};
  for (int round = 0; round < 2; ++round) {
    const uint64_t size = (round == 0 ? 32 : 64) * kMiBytes;
    Disk disk;
    disk.bytes = TextBytes(5304 + static_cast<uint64_t>(round), size);
    for (char& c : disk.bytes) {
      if (c == '{' || c == '}' || c == '\\' || c == '\0') c = ' ';
    }
    for (uint64_t at = 0; at < size; at += 64 * kKiB) disk.Put(at, "{\\rtf1\\ansi ");
    const ScanOutcome o = ScanDisk(disk, false);
    work[round] = o.markerBytes;
    EXPECT_GE(o.markerBytes, size / 2) << size;
    EXPECT_LE(o.markerBytes, 2 * size + 8 * kMiBytes) << size;
    uint64_t documents = 0;
    for (const CarvedFile& f : o.files) {
      if (f.type != 56) continue;
      ++documents;
      EXPECT_TRUE(f.partial) << f.path;
    }
    EXPECT_GT(documents, size / (64 * kKiB) / 2) << o.counts.Format();
  }
  EXPECT_LE(work[1], work[0] * 5 / 2) << work[0] << " " << work[1];
}

// size bytes of MPEG-1 layer III frames at 128 kbit/s and 44.1 kHz (417 bytes each, their data
// zeros) with a version-3 ID3 tag of no frames at every 64 KiB: the tags lie inside frames, so the
// chain of frames runs on through them all.
std::string Mp3ChainWithTagsEvery64KiB(uint64_t size) {
  std::string bytes(size, '\0');
  for (uint64_t at = 0; at + 4 <= size; at += 417)
    std::memcpy(bytes.data() + at, "\xFF\xFB\x90\x00", 4);
  for (uint64_t at = 64 * 512; at + 10 <= size; at += 64 * kKiB) {
    std::memcpy(bytes.data() + at, "ID3\x03\0\0\0\0\0\0", 10);
  }
  return bytes;
}

// The songs of such a chain on a 32 and a 64 MiB disk (both past the carver's ring), the size
// limit above the disk: each song's
// walk would run to the disk's end; shared, twice the disk takes about twice the walking.
void Mp3Every64KiB() {
  uint64_t work[2] = {};
  for (int round = 0; round < 2; ++round) {
    const uint64_t size = (round == 0 ? 32 : 64) * kMiBytes;
    Disk disk;
    disk.bytes = Mp3ChainWithTagsEvery64KiB(size);
    const ScanOutcome o = ScanDisk(disk, false);
    work[round] = o.markerBytes;
    EXPECT_GE(o.markerBytes, size / 2) << size;
    EXPECT_LE(o.markerBytes, 2 * size + 8 * kMiBytes) << size;
    uint64_t songs = 0;
    for (const CarvedFile& f : o.files) songs += f.type == 41 ? 1 : 0;
    EXPECT_GT(songs, size / (64 * kKiB) / 2) << o.counts.Format();
  }
  EXPECT_LE(work[1], work[0] * 5 / 2) << work[0] << " " << work[1];
}

std::string Le(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A ZIP member header written in streamed form (sizes after the data) every 64 KiB of text and no
// end record anywhere, at 32 and at 64 MiB (both past the carver's ring, as for the DXF headers):
// the search for the end record reads the disk about once, not once per header; no such archive
// is done.
void StreamedZipHeadersEvery64KiB() {
  std::string header = std::string("PK\x03\x04", 4) + Le(20, 2) + Le(0x0008, 2) + Le(8, 2) + Le(0x6000, 2) + Le(0x5821, 2) +
                       Le(0, 4) + Le(0, 4) + Le(0, 4) + Le(9, 2) + Le(0, 2) + "notes.txt";
  header += PackedText(2000);
  uint64_t work[2] = {};
  uint64_t archives[2] = {};
  for (int round = 0; round < 2; ++round) {
    const uint64_t size = (round == 0 ? 32 : 64) * kMiBytes;
    Disk disk;
    disk.bytes = TextBytes(5303 + static_cast<uint64_t>(round), size);
    for (uint64_t at = 0; at < size; at += 64 * kKiB) disk.Put(at, header);
    const ScanOutcome o = ScanDisk(disk, false);
    work[round] = o.markerBytes;
    EXPECT_LE(o.markerBytes, 2 * size + 8 * kMiBytes) << size;
    EXPECT_LE(o.blockReads * 64 * kKiB, 4 * size + 16 * kMiBytes) << size;
    for (const CarvedFile& f : o.files) {
      if (f.type != 68) continue;
      ++archives[round];
      EXPECT_TRUE(f.partial) << f.path;
    }
  }
  EXPECT_GT(archives[0], 0u);
  EXPECT_LE(work[1], work[0] * 5 / 2) << work[0] << " " << work[1];
}

// A PDF cut at 12 KiB, followed at once by other files and a whole PDF: the cut one is partial
// and holds none of them; they are whole and done.
void PdfCutBeforeOtherFiles() {
  const std::string& pdf = FileNamed("letter.pdf");
  ASSERT_GT(pdf.size(), 24 * kKiB);
  Disk disk;
  disk.bytes.assign(2 * kMiBytes, '\0');
  uint64_t at = 64 * 512;
  disk.Put(at, pdf.substr(0, 12 * kKiB));
  const uint64_t cutSector = at / 512;
  at += 12 * kKiB;
  std::vector<std::pair<uint64_t, const std::string*>> whole;
  for (const char* name : {"photo.jpg", "picture.png", "notes.txt.gz", "bundle.zip", "second.jpg", "letter.pdf"}) {
    const std::string& bytes = FileNamed(name);
    disk.Put(at, bytes);
    whole.push_back({at / 512, &bytes});
    at = Up(at + bytes.size(), 4096);
  }
  const ScanOutcome o = ScanDisk(disk);
  const CarvedFile* cut = At(o, cutSector);
  ASSERT_NE(cut, nullptr);
  EXPECT_TRUE(cut->partial);
  EXPECT_EQ(cut->state, RecoveredState::kPartial);
  EXPECT_LE(cut->size, 12 * kKiB);
  for (const auto& [sector, bytes] : whole) ExpectWhole(o, sector, *bytes, "whole file");
}

// The first part of a photo, then an intact photo, then the rest of the first: the intact one is
// carved byte-exact and done (not dropped as a thumbnail of a carve that ran into it), the
// fragmented one ends where the intact one begins and is partial.
void FragmentedJpegBeforeIntactOne() {
  const std::string& first = FileNamed("photo.jpg");
  const std::string& second = FileNamed("second.jpg");
  ASSERT_GT(first.size(), 80 * kKiB);
  Disk disk;
  disk.bytes = std::string(3 * kMiBytes, '\0');
  const uint64_t firstAt = 128 * 512;
  disk.Put(firstAt, first.substr(0, 40 * kKiB));
  const uint64_t secondAt = firstAt + 40 * kKiB;
  disk.Put(secondAt, second);
  const uint64_t restAt = Up(secondAt + second.size(), 4096) + 64 * kKiB;
  disk.Put(restAt, first.substr(40 * kKiB));
  const ScanOutcome o = ScanDisk(disk);
  ExpectWhole(o, secondAt / 512, second, "the intact photo");
  const CarvedFile* fragmented = At(o, firstAt / 512);
  ASSERT_NE(fragmented, nullptr);
  EXPECT_TRUE(fragmented->partial);
  EXPECT_EQ(fragmented->state, RecoveredState::kPartial);
  EXPECT_LE(fragmented->size, 40 * kKiB);
}

// A whole file listed at the sector: its length and bytes on the disk, done.
void ExpectListedWhole(const ScanOutcome& o, const Disk& disk, uint64_t sector,
                       const std::string& bytes, const std::string& what) {
  const CarvedFile* f = At(o, sector);
  ASSERT_NE(f, nullptr) << what << " at sector " << sector;
  EXPECT_EQ(f->size, bytes.size()) << what;
  EXPECT_FALSE(f->partial) << what;
  EXPECT_EQ(Sha256Hex(disk.bytes.substr(sector * 512, f->size)), Sha256Hex(bytes)) << what;
}

// A tar archive made by tar of count small text files, with the photo, the PNG and the bitmap
// among them (their data at 512-byte boundaries, as tar stores it): the members' names in the
// order tar wrote them.
std::string MakeTar(const TempDir& dir, int count, uint64_t seed) {
  const std::string src = dir.path() + "/members";
  RunTool({"mkdir", "-p", src});
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "m%05d.txt", i);
    std::ofstream(src + "/" + name, std::ios::binary)
        << TextBytes(seed + static_cast<uint64_t>(i), 200 + (i * 37) % 1400);
    names.push_back(name);
    if (i == count / 4 || i == count / 2 || i == count * 3 / 4) {
      const char* picture = i == count / 4   ? "photo.jpg"
                            : i == count / 2 ? "bitmap.bmp"
                                             : "picture.png";
      std::ofstream(src + "/" + picture, std::ios::binary) << FileNamed(picture);
      names.push_back(picture);
    }
  }
  std::ofstream(dir.path() + "/list") << [&] {
    std::string l;
    for (const std::string& n : names) l += n + "\n";
    return l;
  }();
  RunTool({"tar", "cf", dir.path() + "/archive.tar", "--format=gnu", "-C", src, "-T",
           dir.path() + "/list"});
  return ReadAll(dir.path() + "/archive.tar");
}

// Where the member named name begins its data in the archive.
uint64_t MemberData(const std::string& tar, const std::string& name) {
  for (uint64_t at = 0; at + 512 <= tar.size(); at += 512) {
    if (tar.compare(at + 257, 5, "ustar") == 0 &&
        tar.compare(at, name.size() + 1, name + std::string(1, '\0')) == 0)
      return at + 512;
  }
  throw KitError("no member " + name);
}

// A tarball of 3,000 small files and three pictures in random bytes: one archive, whole and done;
// its member headers start no archive of their own, and no picture is carved out of its members'
// data as a whole file.
void TarOfManyMembers() {
  TempDir dir;
  const std::string tar = MakeTar(dir, 3000, 5330);
  Disk disk;
  disk.bytes = SeededBytes(5331, 8 * kMiBytes);
  const uint64_t at = 256 * kKiB;
  disk.Put(at, tar);
  const ScanOutcome o = ListDisk(disk);
  ExpectListedWhole(o, disk, at / 512, tar, "the tarball");
  EXPECT_GE(o.counts.archiveMembers, 3000u) << o.counts.Format();
  for (const CarvedFile& f : o.files) {
    if (f.start <= at / 512 || f.start >= (at + tar.size()) / 512) continue;
    EXPECT_NE(f.type, 59u) << f.path;
    EXPECT_TRUE(f.partial) << f.path;
    EXPECT_LE(f.start * 512 + f.size, at + tar.size()) << f.path;
  }
  const CarvedFile* photo = At(o, (at + MemberData(tar, "photo.jpg")) / 512);
  ASSERT_NE(photo, nullptr);
  EXPECT_TRUE(photo->partial);
}

// The same kind of tarball cut in its bitmap's data, random bytes after it: the archive is
// partial and ends where its members stop; the bitmap is not carved as a whole file.
void CutTar() {
  TempDir dir;
  const std::string tar = MakeTar(dir, 600, 5332);
  const uint64_t bitmap = MemberData(tar, "bitmap.bmp");
  const uint64_t cut = bitmap + 20 * kKiB;
  Disk disk;
  disk.bytes = SeededBytes(5333, 4 * kMiBytes);
  const uint64_t at = 128 * kKiB;
  disk.Put(at, tar.substr(0, cut));
  const ScanOutcome o = ListDisk(disk);
  const CarvedFile* archive = At(o, at / 512);
  ASSERT_NE(archive, nullptr);
  EXPECT_TRUE(archive->partial);
  // The bitmap's member header says how long its data is: the walk ends there at most.
  const uint64_t bitmapEnd = bitmap + Up(FileNamed("bitmap.bmp").size(), 512);
  EXPECT_LE(archive->size, bitmapEnd);
  EXPECT_GE(archive->size, bitmap);
  const CarvedFile* picture = At(o, (at + bitmap) / 512);
  if (picture != nullptr) {
    EXPECT_TRUE(picture->partial);
    EXPECT_LE(picture->size, archive->size - bitmap);
  }
  uint64_t archives = 0;
  for (const CarvedFile& f : o.files) archives += f.type == 59 ? 1 : 0;
  EXPECT_EQ(archives, 1u) << o.counts.Format();
}

// A GIF, a JPEG and a tar header in every sector of 8 MiB: what is written stays in proportion to
// the disk (the bound ScanDisk checks), and the tar headers, each a member of the archive that
// the first begins, make one archive.
void HeaderEverySector() {
  std::string tarHeader(512, '\0');
  tarHeader.replace(0, 5, "empty");
  tarHeader.replace(124, 11, "00000000000");
  tarHeader.replace(257, 7, std::string("ustar  ", 7));
  tarHeader.replace(148, 8, "        ");
  unsigned sum = 0;
  for (char c : tarHeader) sum += static_cast<unsigned char>(c);
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  tarHeader.replace(148, 8, std::string(field, 6) + std::string("\0 ", 2));
  std::string gif = std::string("GIF89a\x10\x00\x10\x00\x80\x00\x00", 13) + std::string(6, '\0') +
                    std::string("\x2C\0\0\0\0\x10\0\x10\0\0\x02\x10", 12);
  const std::string jpeg =
      std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20) +
      std::string("\xFF\xC0\x00\x11\x08\x00\x10\x00\x10\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01",
                  19) +
      std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 14);
  const struct {
    const char* name;
    std::string header;
    std::string fill;
  } kinds[] = {{"GIF", gif, SeededBytes(5334, 512)},
               {"JPEG", jpeg, SeededBytes(5335, 512)},
               {"TAR", tarHeader, ""}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    Disk disk;
    disk.bytes.assign(8 * kMiBytes, '\0');
    for (uint64_t at = 0; at < disk.bytes.size(); at += 512) {
      disk.Put(at, k.fill);
      disk.Put(at, k.header);
    }
    const ScanOutcome o = ListDisk(disk);
    if (k.header == tarHeader) {
      uint64_t archives = 0;
      for (const CarvedFile& f : o.files) archives += f.type == 59 ? 1 : 0;
      EXPECT_EQ(archives, 1u) << o.counts.Format();
    }
  }
}

// Cut files followed by zeroed space (the free space of a used disk, trimmed blocks): each carve
// ends where the file's bytes do, partial, never at the size limit or the disk's end.
void CutFilesFollowedByZeros() {
  const std::string dxf =
      std::string("  0\r\nSECTION\r\n  2\r\nHEADER\r\n  9\r\n$ACADVER\r\n  1\r\nAC1015\r\n") +
      TextBytes(5336, 64 * kKiB);
  const struct {
    const char* name;
    std::string bytes;
    uint64_t keep;
  } cuts[] = {{"letter.pdf", FileNamed("letter.pdf"), 16 * kKiB},
              {"notes.txt.gz", FileNamed("notes.txt.gz"), 1536},
              {"photo.jpg", FileNamed("photo.jpg"), 16 * kKiB},
              {"drawing.dxf", dxf, 20 * kKiB}};
  Disk disk;
  disk.bytes.assign(16 * kMiBytes, '\0');
  std::vector<std::pair<uint64_t, uint64_t>> placed;
  uint64_t at = 1 * kMiBytes;
  for (const auto& c : cuts) {
    ASSERT_GT(c.bytes.size(), c.keep) << c.name;
    disk.Put(at, c.bytes.substr(0, c.keep));
    placed.push_back({at / 512, c.keep});
    at += 3 * kMiBytes;
  }
  const ScanOutcome o = ListDisk(disk);
  for (size_t i = 0; i < placed.size(); ++i) {
    SCOPED_TRACE(cuts[i].name);
    const CarvedFile* f = At(o, placed[i].first);
    if (f == nullptr) continue;  // not carved: nothing wrong was written
    EXPECT_TRUE(f->partial);
    EXPECT_LE(f->size, Up(placed[i].second, 4096));
  }
}

// Files whose header or structure gives their length, each whole and then its first half alone
// followed by zeroed space: the whole ones done, byte for byte; the cut ones never done (the
// compound files' FAT and data sectors, the others' claimed length ending in zeros), however
// well their header and first sectors read. Pictures of raw pixels and sound of raw samples are
// left out: cut and followed by zeros they look whole to every check.
void HeaderLengthFilesCutBeforeZeros() {
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* name : {"letter.doc", "sheet.xls", "slides.ppt", "preview.eps"}) {
    for (const DocumentSample& d : DocumentSamples()) {
      if (d.name == name) files.push_back({d.name, d.bytes});
    }
  }
  for (const char* name :
       {"ffmpeg.wmv", "ffmpeg.swf", "ffmpeg.mov", "mesh.3ds", "office.wmf", "level1.lzh"}) {
    files.push_back({name, MediaSampleNamed(name).bytes});
  }
  for (const MediaSample& m : MediaSamples()) {
    if (m.name.rfind("font", 0) == 0 && m.length == static_cast<int64_t>(m.bytes.size())) {
      files.push_back({m.name, m.bytes});
      break;
    }
  }
  for (const CarveSample& c : PictureArchiveSamples()) {
    if (c.name == "files.cab" || c.name == "meta.emf" || c.name == "le_lzw_model.tif" ||
        c.name == "be_strips_lzw.tif" || c.name == "be_pages_zip.tif" || c.name == "rle.psd")
      files.push_back({c.name, c.bytes});
  }
  ASSERT_EQ(files.size(), 17u);
  Disk disk;
  disk.bytes.assign(1 * kMiBytes, '\0');
  struct Planted {
    std::string name;
    uint64_t sector;
    const std::string* bytes;
    bool whole;
  };
  std::vector<Planted> planted;
  uint64_t at = 1 * kMiBytes;
  for (const auto& [name, bytes] : files) {
    disk.Put(at, bytes);
    planted.push_back({name, at / 512, &bytes, true});
    at = Up(at + bytes.size(), 4096) + 64 * kKiB;
    disk.Put(at, bytes.substr(0, std::max<uint64_t>(512, bytes.size() / 2 / 512 * 512)));
    planted.push_back({name, at / 512, &bytes, false});
    at = Up(at + bytes.size(), 4096) + 64 * kKiB;
  }
  disk.bytes.resize(at + 1 * kMiBytes, '\0');
  const ScanOutcome o = ScanDisk(disk);
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name + (p.whole ? " whole" : " cut") + " at sector " + std::to_string(p.sector));
    const CarvedFile* f = At(o, p.sector);
    if (p.whole) {
      ASSERT_NE(f, nullptr);
      EXPECT_FALSE(f->partial);
      EXPECT_EQ(f->state, RecoveredState::kDone);
      // (A TIFF's length is its directory's and strips' end, which may lie a byte or two past
      // the file's.)
      EXPECT_LE(f->size, p.bytes->size() + 512);
      EXPECT_EQ(f->bytes.substr(0, std::min(f->bytes.size(), p.bytes->size())),
                p.bytes->substr(0, std::min(f->bytes.size(), p.bytes->size())));
      continue;
    }
    if (f == nullptr) continue;  // not carved: nothing wrong was reported done
    EXPECT_TRUE(f->partial) << f->size << " of " << p.bytes->size();
    EXPECT_EQ(f->state, RecoveredState::kPartial);
  }
}

// The first sector of an archive alone, random bytes after it: the header reads well and gives a
// length or a first member, but the folders' data blocks, the stored members' CRCs and the end
// mark are not there: never done.
void ArchiveHeadersAmongRandomBytes() {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const char* name : {"level0.lzh", "level1.lzh", "level2.lzh"}) {
    headers.push_back({name, MediaSampleNamed(name).bytes.substr(0, 512)});
  }
  for (const CarveSample& c : PictureArchiveSamples()) {
    if (c.name == "files.cab") headers.push_back({c.name, c.bytes.substr(0, 512)});
  }
  ASSERT_EQ(headers.size(), 4u);
  Disk disk;
  disk.bytes = SeededBytes(5340, 4 * kMiBytes);
  std::vector<uint64_t> sectors;
  for (size_t i = 0; i < headers.size(); ++i) {
    const uint64_t at = (i + 1) * 512 * kKiB;
    disk.Put(at, headers[i].second);
    sectors.push_back(at / 512);
  }
  const ScanOutcome o = ScanDisk(disk);
  for (size_t i = 0; i < headers.size(); ++i) {
    SCOPED_TRACE(headers[i].first);
    const CarvedFile* f = At(o, sectors[i]);
    if (f == nullptr) continue;  // not carved: nothing wrong was reported done
    EXPECT_TRUE(f->partial) << f->size;
    EXPECT_EQ(f->state, RecoveredState::kPartial);
  }
}

// The first sector of a file whose header gives its length or its first structures, random bytes
// after it: a movie's atoms, a Flash movie's tags or compressed stream, a drawing's chunk tree, an
// icon's images, a database's pages and UTF-16 text do not go on in them. Partial, or done only
// as far as what holds (the sector and the text's first units after it, a database's first page).
void HeaderLengthKindsAmongRandomBytes() {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const char* name : {"ffmpeg.mov", "ffmpeg.swf", "zlib.swf", "mesh.3ds"}) {
    headers.push_back({name, MediaSampleNamed(name).bytes.substr(0, 512)});
  }
  for (const CarveSample& c : PictureArchiveSamples()) {
    if (c.name == "multi.ico" || c.name == "tool.ico")
      headers.push_back({c.name, c.bytes.substr(0, 512)});
  }
  for (const DocumentSample& d : DocumentSamples()) {
    if (d.name == "jet4.mdb" || d.name == "jet3.mdb" || d.name == "upper.htm")
      headers.push_back({d.name, d.bytes.substr(0, 512)});
  }
  ASSERT_EQ(headers.size(), 9u);
  Disk disk;
  disk.bytes = SeededBytes(5341, 8 * kMiBytes);
  std::vector<uint64_t> sectors;
  for (size_t i = 0; i < headers.size(); ++i) {
    const uint64_t at = (i + 1) * 768 * kKiB;
    disk.Put(at, headers[i].second);
    sectors.push_back(at / 512);
  }
  const ScanOutcome o = ScanDisk(disk);
  for (size_t i = 0; i < headers.size(); ++i) {
    SCOPED_TRACE(headers[i].first);
    const CarvedFile* f = At(o, sectors[i]);
    if (f == nullptr || f->partial) continue;  // not carved, or not reported done
    const bool database = headers[i].first.find(".mdb") != std::string::npos;
    EXPECT_LE(f->size, database ? 4096u : 1024u);
  }
}

const HostileCase kHostileCases[] = {
    {"TarOfManyMembers", TarOfManyMembers},
    {"CutTar", CutTar},
    {"HeaderEverySector", HeaderEverySector},
    {"CutFilesFollowedByZeros", CutFilesFollowedByZeros},
    {"HeaderLengthFilesCutBeforeZeros", HeaderLengthFilesCutBeforeZeros},
    {"ArchiveHeadersAmongRandomBytes", ArchiveHeadersAmongRandomBytes},
    {"HeaderLengthKindsAmongRandomBytes", HeaderLengthKindsAmongRandomBytes},
    {"FalseGzipHeaders", FalseGzipHeaders},
    {"DxfEvery64KiB", DxfEvery64KiB},
    {"StreamedZipHeadersEvery64KiB", StreamedZipHeadersEvery64KiB},
    {"RtfEvery64KiB", RtfEvery64KiB},
    {"Mp3Every64KiB", Mp3Every64KiB},
    {"PdfCutBeforeOtherFiles", PdfCutBeforeOtherFiles},
    {"FragmentedJpegBeforeIntactOne", FragmentedJpegBeforeIntactOne},
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class CarveHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(CarveHostile, Disk) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Cases, CarveHostile, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// With Stop set, an end-marker search reads nothing and finds no end.
TEST(CarveHostileStop, EndMarkerSearchHonoursStop) {
  std::string bytes = TextBytes(5310, 2 * kMiBytes);
  auto device = MemoryDevice(std::vector<uint8_t>(bytes.begin(), bytes.end()), 512);
  const CEndMarker marker("EOF\r\n", 5, 0);
  CRawFileInfo info;
  info.SetStart(0);
  GetScanOptions()->bStopCarving = 1;
  const uint64_t before = nvk::raw::EndMarkerBytesSearched();
  const BOOL found = CEndMarkerFinder().FindEnd(&info, device.get(), &marker);
  GetScanOptions()->bStopCarving = 0;
  EXPECT_EQ(found, 0);
  EXPECT_EQ(info.GetSize(), 0u);
  EXPECT_EQ(nvk::raw::EndMarkerBytesSearched(), before);
}

// Within one memo scope, hits one after another share what the search read: the first searches to
// the marker, the later ones inside that stretch read nothing more, and a hit past it goes on.
TEST(CarveHostileStop, MarkerSearchesShareOneStretch) {
  std::string bytes = TextBytes(5311, 4 * kMiBytes);
  for (size_t i = 0; i + 5 <= bytes.size(); ++i) {
    if (std::memcmp(bytes.data() + i, "EOF\r\n", 5) == 0) bytes[i] = 'x';
  }
  const uint64_t markerAt = 3 * kMiBytes + 100;
  std::memcpy(bytes.data() + markerAt, "EOF\r\n", 5);
  auto device = MemoryDevice(std::vector<uint8_t>(bytes.begin(), bytes.end()), 512);
  const CEndMarker marker("EOF\r\n", 5, 0);
  nvk::raw::EndMarkerMemo memo;
  nvk::raw::EndMarkerMemoScope scope(&memo);
  GetScanOptions()->bStopCarving = 0;
  const uint64_t before = nvk::raw::EndMarkerBytesSearched();
  for (uint64_t sector = 0; sector < 6000; sector += 128) {
    CRawFileInfo info;
    info.SetStart(sector);
    ASSERT_EQ(CEndMarkerFinder().FindEnd(&info, device.get(), &marker), 1);
    EXPECT_EQ(info.GetSize(), markerAt + 5 - sector * 512) << sector;
    EXPECT_FALSE(info.IsEndUnconfirmed());
  }
  EXPECT_EQ(nvk::raw::EndMarkerBytesSearched() - before, markerAt + 1);
  // Past the marker: a new stretch, to the device's end (no marker: no size).
  CRawFileInfo after;
  after.SetStart(markerAt / 512 + 1);
  EXPECT_EQ(CEndMarkerFinder().FindEnd(&after, device.get(), &marker), 0);
  EXPECT_EQ(after.GetSize(), 0u);
}

// The sectors of the bytes that begin with the header, and each one's end found alone (a fresh
// analyser, no memo) and then one after another within one memo scope by one analyser: they must
// agree. The bytes the shared pass searched.
template <class Analyser>
uint64_t SharedEndsAgreeWithLoneOnes(const std::string& bytes, const char* header, size_t minHits) {
  auto device = MemoryDevice(std::vector<uint8_t>(bytes.begin(), bytes.end()), 512);
  std::vector<uint64_t> hits;
  for (uint64_t at = 0; at < bytes.size(); at += 512) {
    if (std::memcmp(bytes.data() + at, header, std::strlen(header)) == 0) hits.push_back(at / 512);
  }
  EXPECT_GE(hits.size(), minHits);
  std::vector<std::pair<uint64_t, BOOL>> alone;
  for (uint64_t sector : hits) {
    CRawFileInfo info;
    info.SetStart(sector);
    const BOOL found = Analyser().FindEnd(&info, device.get());
    alone.push_back({info.GetSize(), found});
  }
  nvk::raw::EndMarkerMemo memo;
  nvk::raw::EndMarkerMemoScope scope(&memo);
  Analyser shared;
  const uint64_t before = nvk::raw::EndMarkerBytesSearched();
  for (size_t i = 0; i < hits.size(); ++i) {
    CRawFileInfo info;
    info.SetStart(hits[i]);
    const BOOL found = shared.FindEnd(&info, device.get());
    EXPECT_EQ(info.GetSize(), alone[i].first) << "hit at sector " << hits[i];
    EXPECT_EQ(found, alone[i].second) << "hit at sector " << hits[i];
  }
  return nvk::raw::EndMarkerBytesSearched() - before;
}

// RTF documents whose "{\\rtf" begins a sector, as the brace count meets them: each one's end and
// verdict within one memo scope (the count shared along the device) are those it has alone, and
// the shared count reads each byte about once.
TEST(CarveHostileStop, RtfBraceCountsAreSharedAndAgreeWithLoneCounts) {
  struct RtfLayout {
    const char* name;
    std::function<void(std::string&)> lay;
    bool readOnce = true;  // a header inside binary data begins a count of its own
  };
  auto header = [](std::string& d, uint64_t at) { std::memcpy(d.data() + at, "{\\rtf1 ", 7); };
  const RtfLayout layouts[] = {
      {"a header every 64 KiB, no closing brace",
       [&](std::string& d) {
         for (uint64_t at = 0; at < d.size(); at += 64 * kKiB) header(d, at);
       }},
      {"nested documents closing inside one another",
       [&](std::string& d) {
         for (uint64_t at = 0; at < d.size(); at += 64 * kKiB) {
           header(d, at);
           // Two closing braces in the middle of each stretch: each closes one open document.
           d[at + 40 * kKiB] = '}';
           d[at + 41 * kKiB] = '}';
         }
       }},
      {"groups inside documents, a NUL ending all",
       [&](std::string& d) {
         for (uint64_t at = 0; at < d.size(); at += 64 * kKiB) {
           header(d, at);
           d[at + 1000] = '{';
           d[at + 2000] = '}';
         }
         d[d.size() / 2 + 77] = '\0';
       }},
      {"escaped headers, binary data between headers",
       [&](std::string& d) {
         for (uint64_t at = 0; at < d.size(); at += 64 * kKiB) {
           header(d, at);
           if (at >= 64 * kKiB && (at / (64 * kKiB)) % 3 == 0) d[at - 1] = '\\';
           if ((at / (64 * kKiB)) % 5 == 1) std::memcpy(d.data() + at + 50 * kKiB, "\\bin8000 ", 9);
         }
       }},
      {"binary data over a header",
       [&](std::string& d) {
         for (uint64_t at = 0; at < d.size(); at += 64 * kKiB) {
           header(d, at);
           if ((at / (64 * kKiB)) % 5 == 1) std::memcpy(d.data() + at + 60 * kKiB, "\\bin8000 ", 9);
         }
       },
       false},
  };
  ScopedLimit limit(512 * kKiB);
  GetScanOptions()->bStopCarving = 0;
  for (const RtfLayout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    std::string bytes = TextBytes(5312, 4 * kMiBytes);
    for (char& c : bytes) {
      if (c == '{' || c == '}' || c == '\\' || c == '\0') c = ' ';
    }
    layout.lay(bytes);
    const uint64_t work = SharedEndsAgreeWithLoneOnes<FileRTFAnalyser>(bytes, "{\\rtf", 60);
    EXPECT_GE(work, bytes.size() / 4);
    if (layout.readOnce) {
      EXPECT_LE(work, bytes.size() + 512 * kKiB);
    }
  }
}

// Songs whose tags lie in one chain of frames: each one's end within one memo scope (the walk
// shared along the device) is the one it has alone, and the shared walk goes over the chain about
// once.
TEST(CarveHostileStop, Mp3FrameWalksAreSharedAndAgreeWithLoneWalks) {
  ScopedLimit limit(256 * kKiB);  // walks of 2.5 MiB at most
  GetScanOptions()->bStopCarving = 0;
  const std::string bytes = Mp3ChainWithTagsEvery64KiB(4 * kMiBytes);
  const uint64_t work = SharedEndsAgreeWithLoneOnes<FileMP3Analyser>(bytes, "ID3", 60);
  EXPECT_GE(work, bytes.size() / 2);
  EXPECT_LE(work, bytes.size() + bytes.size() / (64 * kKiB) * 8 * kKiB);
}

// Pictures whose GIF header begins every sector, each walk running on through the image
// descriptors of all the later ones: each one's end within one memo scope (the walk shared along
// the device) is the one it has alone, and the shared walks read the device about once, not once
// a header.
TEST(CarveHostileStop, GifWalksAreSharedAndAgreeWithLoneWalks) {
  const std::string gif = std::string("GIF89a\x10\x00\x10\x00\x80\x00\x00", 13) +
                          std::string(6, '\0') +
                          std::string("\x2C\0\0\0\0\x10\0\x10\0\0\x02\x10", 12);
  struct GifLayout {
    const char* name;
    std::function<void(std::string&)> lay;
  };
  const GifLayout layouts[] = {
      {"zeros after each header", [](std::string&) {}},
      {"a trailer now and then",
       [&](std::string& d) {
         for (uint64_t at = 0; at < d.size(); at += 512) {
           if ((at / 512) % 700 == 3) d[at + 31 + 17] = '\x3B';
         }
       }},
      {"an extension in some sectors",
       [&](std::string& d) {
         for (uint64_t at = 0; at < d.size(); at += 512) {
           if ((at / 512) % 5 == 1)
             d.replace(at + 31 + 17, 6, std::string("\x21\xF9\x02\x01\x02\x00", 6));
         }
       }},
  };
  ScopedLimit limit(256 * kKiB);
  GetScanOptions()->bStopCarving = 0;
  for (const GifLayout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    std::string bytes(1 * kMiBytes, '\0');
    for (uint64_t at = 0; at < bytes.size(); at += 512) bytes.replace(at, gif.size(), gif);
    layout.lay(bytes);
    const uint64_t readsBefore = CRawBlockReader::DeviceReads();
    SharedEndsAgreeWithLoneOnes<FileGIFAnalyser>(bytes, "GIF89a", 60);
    const uint64_t lone = CRawBlockReader::DeviceReads() - readsBefore;
    // The lone walks, each reading to the device's end or the limit, then the shared ones.
    auto device = MemoryDevice(std::vector<uint8_t>(bytes.begin(), bytes.end()), 512);
    nvk::raw::EndMarkerMemo memo;
    nvk::raw::EndMarkerMemoScope scope(&memo);
    FileGIFAnalyser shared;
    const uint64_t before = CRawBlockReader::DeviceReads();
    for (uint64_t sector = 0; sector < bytes.size() / 512; ++sector) {
      CRawFileInfo info;
      info.SetStart(sector);
      shared.FindEnd(&info, device.get());
    }
    const uint64_t reads = CRawBlockReader::DeviceReads() - before;
    EXPECT_LE(reads, 3 * bytes.size() / 512 + 64) << "lone walks read " << lone;
  }
}

// Reads a disk image and sets the scan's stop flag once the scan's walk reaches stopAt (a read
// that holds that byte); notes the end searches' work at that moment. Reads that begin past it
// (the backup GPT header in the disk's last sector, read with the partition table) are no progress
// of the walk.
class StoppingDevice : public IStorageDevice {
 public:
  StoppingDevice(IStorageDevice* base, uint64_t stopAt) : base(base), stopAt(stopAt) {}
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    const uint64_t begin = static_cast<uint64_t>(first) * base->GetSectorSize();
    const uint64_t end = static_cast<uint64_t>(first + count) * base->GetSectorSize();
    if (GetScanOptions()->bStopCarving.load() == 0 && begin <= stopAt && end > stopAt) {
      searchedAtStop = nvk::raw::EndMarkerBytesSearched();
      blockReadsAtStop = CRawBlockReader::DeviceReads();
      GetScanOptions()->bStopCarving = 1;
    }
    return base->ReadSectors(buffer, first, count);
  }
  uint64_t GetTotalSectors() override { return base->GetTotalSectors(); }
  uint32_t GetSectorSize() override { return base->GetSectorSize(); }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

  uint64_t searchedAtStop = 0;
  uint64_t blockReadsAtStop = 0;

 private:
  IStorageDevice* base;
  uint64_t stopAt;
};

// Stop during complete scans of the hostile disks (a drawing, a document, a song header every 64
// KiB with ends that are never found): after the flag is set the end searches search and read
// next to nothing (the other scanners of a complete scan may still read the disk), and the build
// seeks no more ends.
TEST(CarveHostileStop, StopEndsScansOfHostileDisks) {
  const std::string dxf = std::string("  0\r\nSECTION\r\n  2\r\nHEADER\r\n", 27) +
                          "  9\r\n$ACADVER\r\n  1\r\nAC1015\r\n";
  struct StopCase {
    const char* name;
    std::function<std::string(uint64_t)> make;
  };
  const StopCase cases[] = {
      {"DXF",
       [&](uint64_t size) {
         std::string d = TextBytes(5320, size);
         for (uint64_t at = 0; at < size; at += 64 * kKiB)
           std::memcpy(d.data() + at, dxf.data(), dxf.size());
         return d;
       }},
      {"RTF",
       [](uint64_t size) {
         std::string d = TextBytes(5321, size);
         for (char& c : d) {
           if (c == '{' || c == '}' || c == '\\' || c == '\0') c = ' ';
         }
         for (uint64_t at = 0; at < size; at += 64 * kKiB)
           std::memcpy(d.data() + at, "{\\rtf1 ", 7);
         return d;
       }},
      {"MP3", [](uint64_t size) { return Mp3ChainWithTagsEvery64KiB(size); }},
  };
  constexpr uint64_t kSize = 128 * kMiBytes;
  constexpr uint64_t kStopAt = 24 * kMiBytes;
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir.path() + "/disk.img";
    {
      const std::string bytes = c.make(kSize);
      std::ofstream(image, std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ScopedAnalysers scoped(MakeEveryAnalyser, EveryTypeId());
    GetScanOptions()->bStopCarving = 0;
    nvk::raw::ResetBuildCountsTotal();
    CDiskDevice disk(image, 512);
    StoppingDevice device(&disk, kStopAt);
    {
      carve_scan::CompleteScan scan(&device);
      EXPECT_NE(scan.rc, 0xFFFFFFFFu);
    }
    ASSERT_NE(GetScanOptions()->bStopCarving.load(), 0u)
        << "the scan read no further than " << kStopAt;
    GetScanOptions()->bStopCarving = 0;
    EXPECT_LE(nvk::raw::EndMarkerBytesSearched() - device.searchedAtStop, 1 * kMiBytes);
    EXPECT_LE(CRawBlockReader::DeviceReads() - device.blockReadsAtStop, 16u);
    const CRawBuildCounts counts = nvk::raw::GetBuildCountsTotal();
    EXPECT_GT(counts.stopped, 0u) << counts.Format();
  }
}

}  // namespace carve_hostile_test
