// The multi-part compressed disk image read as a disk: exact data for every method, part count
// and sector size; the layout's edge cases; completeness; part files confined to the image's
// folder; unreadable blocks reported and never served as data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "storage/MemoryDevice.h"
#include "storage/PartitionTable.h"
#include "tests/storage/ImageTestUtil.h"

using nvk::test::ImageSpec;
using nvk::test::KvfLayout;
using nvk::test::PaddedOracle;
using nvk::test::ReadWholeFile;
using nvk::test::SkipSwitch;
using nvk::test::TempDir;
using nvk::test::WriteFile;
using nvk::test::WriteKvfImage;

namespace {

// Reads the whole device in requests of `step` sectors, with the report of each request.
std::vector<uint8_t> ImgReadAll(IStorageDevice& dev, int64_t step, CZeroFillReport* damage) {
  const uint32_t ss = dev.GetSectorSize();
  const int64_t total = static_cast<int64_t>(dev.GetTotalSectors());
  // The 0xCC fill makes a sector that the device left unwritten show up, since it would match
  // neither the zeros nor, in practice, the image's data.
  std::vector<uint8_t> out(static_cast<size_t>(total) * ss, 0xCC);
  for (int64_t s = 0; s < total; s += step) {
    // The last request is shortened so that it does not run past the device or the buffer.
    const int64_t n = std::min(step, total - s);
    CZeroFillReport rep;
    EXPECT_TRUE(dev.ReadSectorsWithReport(out.data() + s * ss, s, n, &rep)) << "sector " << s;
    // Each request has a fresh report, and the ranges are gathered in one. Callers compare the sum
    // with whole ranges, so a damaged block cut into several requests must come out as one range.
    if (damage)
      for (const SectorRange& r : rep.Ranges()) damage->Add(r.first, r.end);
  }
  return out;
}

void ImgExpectReads(IStorageDevice& dev, const std::vector<uint8_t>& oracle,
                    std::initializer_list<int64_t> steps, const std::string& what) {
  // A size mismatch ends the helper here, as comparing contents would say nothing more. ASSERT
  // needs a void function, which is why the readings come from a separate helper.
  ASSERT_EQ(dev.GetTotalSectors() * dev.GetSectorSize(), oracle.size()) << what;
  for (int64_t step : steps) {
    CZeroFillReport damage;
    const auto got = ImgReadAll(dev, step, &damage);
    EXPECT_TRUE(got == oracle) << what << " step " << step;
    EXPECT_TRUE(damage.Empty()) << what << " step " << step;
  }
}

}  // namespace

TEST(ImageDeviceRead, EveryMethodPartCountAndSectorSizeOfRandomBytes) {
  SkipSwitch skip(false);
  TempDir tmp;
  // Not a whole number of 1 MiB blocks, so the last block is short at either sector size.
  const auto raw = nvk::test::MakeImage(tmp / "raw.bin", 3 * 1024 * 1024 + 512 * 1000 + 512, 31);
  for (uint32_t ss : {512u, 4096u}) {
    const auto oracle = PaddedOracle(raw, ss);
    for (int method = 0; method <= 3; ++method) {
      for (int parts = 1; parts <= 3; ++parts) {
        // Each combination gets its own folder, because the list and part files take their names
        // from the main file and would overwrite each other.
        const std::string dir = tmp / ("m" + std::to_string(method) + "p" + std::to_string(parts) + "s" + std::to_string(ss));
        std::filesystem::create_directory(dir);
        ImageSpec spec;
        spec.method = method;
        spec.sectorSize = ss;
        spec.parts = parts;
        // The flag is set for 1 and 3 parts and clear for 2, so both ways of writing the end are
        // read with each method and sector size.
        spec.shortFinal = (parts % 2) == 1;
        WriteKvfImage(tmp / "raw.bin", dir + "/disk.kvf", spec);
        CImageFileDeviceWithDecompress dev((dir + "/disk.kvf").c_str());
        EXPECT_TRUE(dev.IsImageComplete());
        EXPECT_EQ(dev.GetSectorSize(), ss);
        const std::string what = "method " + std::to_string(method) + " parts " + std::to_string(parts) + " sector " + std::to_string(ss);
        // Steps of 255, 256 and 257 fall just below, on and just above the block size. 8192
        // exceeds the 7145 sectors of the smaller sector size, so the whole device is read in one
        // request.
        if (ss == 512)
          ImgExpectReads(dev, oracle, {1, 255, 256, 257, 8192}, what);
        else
          ImgExpectReads(dev, oracle, {1, 255, 256, 257}, what);
      }
    }
  }
}

TEST(ImageDeviceRead, KitFileSystemsReadExactly) {
  SkipSwitch skip(false);
  nvk::test::Content content;
  // The sizes grow from 5000 to 92109 bytes in odd steps and each file repeats its own letter, so
  // a block served from the wrong place would change the content.
  for (int i = 0; i < 12; ++i)
    content.File("/dir" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin",
                 std::string(static_cast<size_t>(5000 + 7919 * i), static_cast<char>('a' + i)));
  nvk::test::ExtOptions eo;
  eo.version = 3;
  eo.sizeBytes = 4 * nvk::test::kMiB;
  const auto ext = nvk::test::MakeExt(eo, content);
  nvk::test::NtfsOptions no;
  no.sizeBytes = 4 * nvk::test::kMiB;
  const auto ntfs = nvk::test::MakeNtfs(no, content);
  TempDir tmp;
  // The counter runs on across all three loops, which keeps the folder names distinct.
  int n = 0;
  for (const auto* img : {&ext, &ntfs}) {
    const auto raw = ReadWholeFile(img->path);
    for (uint32_t ss : {512u, 4096u}) {
      const auto oracle = PaddedOracle(raw, ss);
      for (int method = 0; method <= 3; ++method) {
        const std::string dir = tmp / ("i" + std::to_string(n++));
        std::filesystem::create_directory(dir);
        ImageSpec spec;
        spec.method = method;
        spec.sectorSize = ss;
        spec.parts = 2;
        WriteKvfImage(img->path, dir + "/vol.img.kvf", spec);
        CImageFileDeviceWithDecompress dev((dir + "/vol.img.kvf").c_str());
        // At 512 bytes a sector, 4 MiB is exactly 8192 sectors, so the second step reads the whole
        // volume at once and the first reads it block by block.
        ImgExpectReads(dev, oracle, {256, 8192}, img->path + " method " + std::to_string(method));
      }
    }
  }
}

// The layout's edge cases, one image each.
TEST(ImageDeviceRead, LayoutEdgeCases) {
  SkipSwitch skip(true);
  TempDir tmp;
  const size_t blk = 256 * 512;
  // Block 0 all zeros (a tiny compressed block), the rest random: part 1's first block then
  // ends far beyond part 0's last end offset.
  auto raw = nvk::test::RandomImageBytes(5 * blk, 7);
  std::fill(raw.begin(), raw.begin() + blk, 0);
  WriteFile(tmp / "raw.bin", raw);
  struct Row {
    const char* name;
    ImageSpec spec;
    uint32_t wantSector;
  };
  // The arguments are the method, the blocks in each part, and the sector size and block count to
  // put in the header.
  auto spec = [](int method, const char* bpp, int64_t hss, int64_t hb) {
    ImageSpec s;
    s.method = method;
    s.blocksPerPart = bpp;
    s.headerSectorSize = hss;
    s.headerBlocks = hb;
    return s;
  };
  // The splits add up to the image's five blocks. A header sector size of 520 is not accepted and
  // falls back to 512, which here is also the size the data was written with.
  const Row rows[] = {
      {"sector size 520 reads as 512", spec(2, "", 520, -1), 512},
      {"parts of 3 and 2 blocks", spec(2, "3,2", -1, -1), 512},
      {"bzip2 parts of 3 and 2", spec(1, "3,2", -1, -1), 512},
      {"lzma parts of 3 and 2", spec(3, "3,2", -1, -1), 512},
      {"stored parts of 3 and 2", spec(0, "3,2", -1, -1), 512},
      {"one small block in part 0", spec(2, "1,4", -1, -1), 512},
      {"stored small block in part 0", spec(0, "1,2,2", -1, -1), 512},
  };
  int n = 0;
  for (const Row& r : rows) {
    const std::string dir = tmp / ("e" + std::to_string(n++));
    std::filesystem::create_directory(dir);
    WriteKvfImage(tmp / "raw.bin", dir + "/disk.kvf", r.spec);
    CImageFileDeviceWithDecompress dev((dir + "/disk.kvf").c_str());
    EXPECT_EQ(dev.GetSectorSize(), r.wantSector) << r.name;
    ImgExpectReads(dev, raw, {1, 257, 8192}, r.name);
    // Sectors 250 to 261 join blocks 0 and 1.
    std::vector<uint8_t> piece(12 * 512);
    // The first six sectors are the end of the zero block and the other six the start of random
    // data, so a wrong join is visible.
    ASSERT_TRUE(dev.ReadSectors(piece.data(), 250, 12)) << r.name;
    EXPECT_EQ(0, std::memcmp(piece.data(), raw.data() + 250 * 512, piece.size())) << r.name;
    // Block 3 in a 3 + 2 split is the first block of part 1, at byte 512 of its file.
    if (std::string(r.spec.blocksPerPart) == "3,2") {
      // The layout is checked as well as the data, because this is the case where a block's start
      // cannot be taken from the end of the block before it: that one is in another file.
      const auto spots = KvfLayout(dir + "/disk.kvf");
      EXPECT_EQ(spots[3].part, 1);
      EXPECT_EQ(spots[3].offset, 512u);
    }
    // A read running past the end gives the image, then zeros, without damage.
    std::vector<uint8_t> tail(20 * 512, 0xAB);
    CZeroFillReport rep;
    const int64_t total = static_cast<int64_t>(dev.GetTotalSectors());
    // The device has 1280 sectors; the read starts at 1270, so ten are data and ten lie past the
    // end. The latter are not reported, as they are no loss of image data.
    ASSERT_TRUE(dev.ReadSectorsWithReport(tail.data(), total - 10, 20, &rep)) << r.name;
    EXPECT_EQ(0, std::memcmp(tail.data(), raw.data() + (total - 10) * 512, 10 * 512)) << r.name;
    EXPECT_TRUE(std::all_of(tail.begin() + 10 * 512, tail.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(rep.Empty()) << r.name;
    // A start beyond the end or below zero is refused, unlike a read that starts inside and runs
    // over.
    EXPECT_FALSE(dev.ReadSectors(tail.data(), total + 1, 1)) << r.name;
    EXPECT_FALSE(dev.ReadSectors(tail.data(), -1, 1)) << r.name;
  }
}

TEST(ImageDeviceRead, SectorSizesFromTheHeader) {
  SkipSwitch skip(true);
  TempDir tmp;
  const auto raw = nvk::test::MakeImage(tmp / "raw.bin", 2 * 1024 * 1024, 9);
  {  // 4096 is kept.
    ImageSpec s;
    s.sectorSize = 4096;
    WriteKvfImage(tmp / "raw.bin", tmp / "a.kvf", s);
    CImageFileDeviceWithDecompress dev((tmp / "a.kvf").c_str());
    EXPECT_EQ(dev.GetSectorSize(), 4096u);
    ImgExpectReads(dev, raw, {256}, "4096");
  }
  // Written with 8192-byte sectors, the 2 MiB make a single block of 256 sectors. Read with
  // 512-byte sectors, a block is 128 KiB, so the length of the stored data does not fit. Both the
  // stored and a compressed form are tried.
  for (int method : {0, 2}) {  // 8192 reads as 512: the blocks do not fit and are never data.
    ImageSpec s;
    s.method = method;
    s.sectorSize = 8192;
    const std::string main = tmp / ("b" + std::to_string(method) + ".kvf");
    WriteKvfImage(tmp / "raw.bin", main, s);
    CImageFileDeviceWithDecompress dev(main.c_str());
    EXPECT_EQ(dev.GetSectorSize(), 512u);
    ASSERT_EQ(dev.GetTotalSectors(), 256u);
    CZeroFillReport damage;
    // The steps of 100, 100 and 56 sectors all hit the same bad block, and their reports join to
    // [0, 256).
    const auto got = ImgReadAll(dev, 100, &damage);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(damage.Ranges(), (std::vector<SectorRange>{{0, 256}}));
  }
}

TEST(ImageDeviceRead, BlockInNoPartIsZerosAndReported) {
  TempDir tmp;
  const auto raw = nvk::test::MakeImage(tmp / "raw.bin", 5 * 256 * 512, 11);
  ImageSpec s;
  // The parts hold 3 + 2 = 5 blocks while the header claims 6, so block 5, sectors 1280 to 1535,
  // belongs to no part.
  s.blocksPerPart = "3,2";
  s.headerBlocks = 6;
  WriteKvfImage(tmp / "raw.bin", tmp / "disk.kvf", s);
  CImageFileDeviceWithDecompress dev((tmp / "disk.kvf").c_str());
  ASSERT_EQ(dev.GetTotalSectors(), 6u * 256);
  CZeroFillReport known;
  // The loss follows from the layout alone, so it is known here before any sector has been read.
  dev.GetKnownUnreadable(0, 6 * 256, &known);
  EXPECT_EQ(known.Ranges(), (std::vector<SectorRange>{{1280, 1536}}));
  std::vector<uint8_t> buf(1280 * 512, 0xEE);
  {
    SkipSwitch skip(true);
    CZeroFillReport rep;
    // The read joins the last ten sectors of block 4 with the first ten of block 5; only the
    // second half may be reported.
    ASSERT_TRUE(dev.ReadSectorsWithReport(buf.data(), 1270, 20, &rep));
    EXPECT_EQ(0, std::memcmp(buf.data(), raw.data() + 1270 * 512, 10 * 512));
    EXPECT_TRUE(std::all_of(buf.begin() + 10 * 512, buf.begin() + 20 * 512, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(rep.Ranges(), (std::vector<SectorRange>{{1280, 1290}}));
  }
  {
    SkipSwitch skip(false);
    // With skipping off the homeless block fails, yet the 1280 sectors before it still read in one
    // request.
    EXPECT_FALSE(dev.ReadSectors(buf.data(), 1280, 1));
    EXPECT_TRUE(dev.ReadSectors(buf.data(), 0, 1280));
  }
}

TEST(ImageDeviceComplete, Table) {
  TempDir tmp;
  nvk::test::MakeImage(tmp / "raw.bin", 4 * 256 * 512, 3);
  struct Row {
    const char* name;
    // Called with the image's folder after the writer has finished and before the device opens it.
    std::function<void(const std::string& dir)> damage;
    bool complete;
  };
  const Row rows[] = {
      {"every part present", [](const std::string&) {}, true},
      {"fewer lines than parts",
       [](const std::string& d) { WriteFile(d + "/disk.kvp", {'d', 'i', 's', 'k', '.', 'p', 'a', 'r', 't', '0', '.', 'k', 'v', 'f', '\r', '\n'}); }, false},
      {"no list", [](const std::string& d) { ::unlink((d + "/disk.kvp").c_str()); }, false},
      {"a part missing", [](const std::string& d) { ::unlink((d + "/disk.part1.kvf").c_str()); }, false},
      {"a part that is a folder",
       [](const std::string& d) {
         ::unlink((d + "/disk.part1.kvf").c_str());
         ::mkdir((d + "/disk.part1.kvf").c_str(), 0755);
       }, false},
      {"a part that is a FIFO",
       [](const std::string& d) {
         ::unlink((d + "/disk.part1.kvf").c_str());
         ::mkfifo((d + "/disk.part1.kvf").c_str(), 0644);
       }, false},
      {"a part that is a symbolic link",
       [](const std::string& d) {
         ::rename((d + "/disk.part1.kvf").c_str(), (d + "/real.bin").c_str());
         ::symlink("real.bin", (d + "/disk.part1.kvf").c_str());
       }, false},
  };
  int n = 0;
  for (const Row& r : rows) {
    const std::string dir = tmp / ("c" + std::to_string(n++));
    std::filesystem::create_directory(dir);
    ImageSpec s;
    s.parts = 2;
    WriteKvfImage(tmp / "raw.bin", dir + "/disk.kvf", s);
    // The damage has to come before the constructor so that the device meets the files in that
    // state.
    r.damage(dir);
    CImageFileDeviceWithDecompress dev((dir + "/disk.kvf").c_str());
    EXPECT_EQ(dev.IsImageComplete() != 0, r.complete) << r.name;
  }
  // No dot in the file name, one in the folder's: no list is looked for anywhere.
  const std::string dotted = tmp / "img.d";
  std::filesystem::create_directory(dotted);
  ImageSpec s;
  WriteKvfImage(tmp / "raw.bin", dotted + "/disk", s);
  // The list really exists beside the image, so the false below cannot come merely from a missing
  // file.
  ASSERT_TRUE(std::filesystem::exists(dotted + "/disk.kvp"));
  // Cutting the path at the folder's dot would give img.kvp, and this copy makes such a mistake
  // find a list.
  std::filesystem::copy_file(dotted + "/disk.kvp", tmp / "img.kvp");
  CImageFileDeviceWithDecompress dev((dotted + "/disk").c_str());
  EXPECT_FALSE(dev.IsImageComplete());
  // A missing main file does not make the constructor fail; the device is simply empty and
  // incomplete.
  CImageFileDeviceWithDecompress none((tmp / "nothing.kvf").c_str());
  EXPECT_EQ(none.GetTotalSectors(), 0u);
  EXPECT_FALSE(none.IsImageComplete());
}

TEST(ImageDeviceConfine, ListedPathsResolveBesideTheMainFile) {
  SkipSwitch skip(true);
  TempDir tmp;
  const auto raw = nvk::test::MakeImage(tmp / "raw.bin", 4 * 256 * 512, 5);
  // The folders in these lines do not lead to the part files, which lie beside the main file.
  // Reading succeeds only if the last path component alone is used, so "sub/../../disk.part1.kvf"
  // becomes disk.part1.kvf.
  const std::vector<std::vector<std::string>> lists = {
      {"D:\\x\\disk.part0.kvf", "D:\\x\\disk.part1.kvf"},
      {"/elsewhere/disk.part0.kvf", "/elsewhere/disk.part1.kvf"},
      {"../disk.part0.kvf", "../disk.part1.kvf"},
      {"disk.part0.kvf", "sub/../../disk.part1.kvf"},
  };
  int n = 0;
  for (const auto& lines : lists) {
    // Each list is written with both line endings, as a leftover carriage return would become part
    // of the file name.
    for (bool lf : {false, true}) {
      const std::string dir = tmp / ("l" + std::to_string(n++));
      std::filesystem::create_directory(dir);
      ImageSpec s;
      s.parts = 2;
      s.listLines = lines;
      s.lf = lf;
      WriteKvfImage(tmp / "raw.bin", dir + "/disk.kvf", s);
      CImageFileDeviceWithDecompress dev((dir + "/disk.kvf").c_str());
      EXPECT_TRUE(dev.IsImageComplete()) << lines[1];
      ImgExpectReads(dev, raw, {256}, lines[1]);
    }
  }
  // Windows and POSIX absolute styles of the writer itself.
  for (const char* style : {"windows", "posix"}) {
    const std::string dir = tmp / style;
    std::filesystem::create_directory(dir);
    ImageSpec s;
    s.parts = 3;
    // Three parts with 1, 1 and 2 blocks cover the four blocks of the image.
    s.blocksPerPart = "1,1,2";
    s.listStyle = style;
    WriteKvfImage(tmp / "raw.bin", dir + "/disk.kvf", s);
    CImageFileDeviceWithDecompress dev((dir + "/disk.kvf").c_str());
    EXPECT_TRUE(dev.IsImageComplete()) << style;
    ImgExpectReads(dev, raw, {100}, style);
  }
}

TEST(ImageDeviceConfine, DecoyOutsideTheFolderIsNeverRead) {
  TempDir tmp;
  const auto raw = nvk::test::MakeImage(tmp / "raw.bin", 4 * 256 * 512, 6);
  const std::string dir = tmp / "img";
  std::filesystem::create_directory(dir);
  ImageSpec s;
  s.parts = 2;
  s.blocksPerPart = "2,2";
  WriteKvfImage(tmp / "raw.bin", dir + "/disk.kvf", s);
  // The decoy is a valid part 1 with a stamp of its own in its data, placed outside under the
  // name of the part that is missing inside.
  std::vector<uint8_t> stamped = raw;
  const char kStamp[] = "DECOY-STAMP-7f3a91";
  // A stamp goes into each 512-byte sector, so whatever piece of the decoy was served, a whole
  // sector of it would give itself away.
  for (size_t at = 0; at + sizeof kStamp < stamped.size(); at += 512) std::memcpy(&stamped[at], kStamp, sizeof kStamp);
  WriteFile(tmp / "stamped.bin", stamped);
  const std::string other = tmp / "other";
  std::filesystem::create_directory(other);
  WriteKvfImage(tmp / "stamped.bin", other + "/disk.kvf", s);
  // The decoy lands one level above the image's folder, and the real part 1 is then removed, so
  // the name exists only outside.
  std::filesystem::rename(other + "/disk.part1.kvf", tmp / "disk.part1.kvf");
  ::unlink((dir + "/disk.part1.kvf").c_str());
  auto hasStamp = [&](const std::vector<uint8_t>& v) {
    // The search leaves out the terminating NUL, which the copy above includes.
    return std::search(v.begin(), v.end(), kStamp, kStamp + sizeof kStamp - 1) != v.end();
  };
  {
    SkipSwitch skip(true);
    CImageFileDeviceWithDecompress dev((dir + "/disk.kvf").c_str());
    EXPECT_FALSE(dev.IsImageComplete());
    CZeroFillReport damage;
    const auto got = ImgReadAll(dev, 300, &damage);
    EXPECT_FALSE(hasStamp(got));
    // Part 0 holds blocks 0 and 1, and these stay exact. Part 1's blocks 2 and 3 are sectors 512
    // to 1023, lost as a whole.
    EXPECT_EQ(0, std::memcmp(got.data(), raw.data(), 2 * 256 * 512));
    EXPECT_EQ(damage.Ranges(), (std::vector<SectorRange>{{512, 1024}}));
  }
  // A list naming the decoy by its absolute path serves none of it either.
  ImageSpec abs = s;
  abs.listLines = {dir + "/disk.part0.kvf", tmp / "disk.part1.kvf"};
  // Writing the image again brings part 1 back into the folder, so it has to be deleted once more
  // before the device opens.
  WriteKvfImage(tmp / "raw.bin", dir + "/disk.kvf", abs);
  ::unlink((dir + "/disk.part1.kvf").c_str());
  {
    SkipSwitch skip(true);
    CImageFileDeviceWithDecompress dev((dir + "/disk.kvf").c_str());
    EXPECT_FALSE(dev.IsImageComplete());
    CZeroFillReport damage;
    EXPECT_FALSE(hasStamp(ImgReadAll(dev, 256, &damage)));
    EXPECT_EQ(damage.Ranges(), (std::vector<SectorRange>{{512, 1024}}));
  }
  // A part that is a symbolic link to the decoy is not followed.
  ::symlink((tmp / "disk.part1.kvf").c_str(), (dir + "/disk.part1.kvf").c_str());
  {
    SkipSwitch skip(true);
    // Now the listed name exists in the folder, but as a link, and the outcome must be the same as
    // with no file at all.
    CImageFileDeviceWithDecompress dev((dir + "/disk.kvf").c_str());
    EXPECT_FALSE(dev.IsImageComplete());
    CZeroFillReport damage;
    EXPECT_FALSE(hasStamp(ImgReadAll(dev, 256, &damage)));
    EXPECT_EQ(damage.Ranges(), (std::vector<SectorRange>{{512, 1024}}));
  }
}

// Each damage leaves the good blocks exact and reports exactly the bad block's sectors; with
// skipping off, a read touching them fails. Blocks: 6 of 256 sectors, parts of 3 and 3.
TEST(ImageDeviceDamage, UnreadableBlocksAreZerosAndReported) {
  TempDir tmp;
  const auto raw = nvk::test::MakeImage(tmp / "raw.bin", 6 * 256 * 512, 12);
  struct Row {
    const char* name;
    int method;
    // Damages the files after the image is written (before open) ...
    std::function<void(const std::string& dir)> before;
    // ... or after the device is opened.
    std::function<void(const std::string& dir)> after;
    // Block b covers sectors 256 * b up to 256 * (b + 1), so block 4 is {1024, 1280}.
    std::vector<SectorRange> bad;
  };
  // Returns a function because the layout can be read only once the image exists; the block number
  // is fixed now and the folder comes later.
  auto flipIn = [](int block) {
    return [block](const std::string& dir) {
      const auto spots = KvfLayout(dir + "/disk.kvf");
      const auto& sp = spots[static_cast<size_t>(block)];
      const std::string part = dir + "/disk.part" + std::to_string(sp.part) + ".kvf";
      auto bytes = ReadWholeFile(part);
      // The two changed bytes are in the middle of the block, away from the start of its
      // compressed data. XOR with a nonzero value changes a byte whatever it was.
      bytes[sp.offset + sp.length / 2] ^= 0x5A;
      bytes[sp.offset + sp.length / 2 + 1] ^= 0xA5;
      WriteFile(part, bytes);
    };
  };
  auto nothing = [](const std::string&) {};
  const Row rows[] = {
      {"flipped bzip2 block", 1, flipIn(1), nothing, {{256, 512}}},
      {"flipped zlib block", 2, flipIn(4), nothing, {{1024, 1280}}},
      {"flipped lzma block", 3, flipIn(2), nothing, {{512, 768}}},
      {"truncated part", 2,
       [](const std::string& dir) {
         // The cut falls ten bytes into block 4, the second block of part 1. Block 3 stays whole,
         // while 4 and 5 are lost.
         const auto spots = KvfLayout(dir + "/disk.kvf");
         ::truncate((dir + "/disk.part1.kvf").c_str(), static_cast<off_t>(spots[4].offset + 10));
       }, nothing, {{1024, 1536}}},
      {"part deleted after open", 3, nothing,
       [](const std::string& dir) { ::unlink((dir + "/disk.part1.kvf").c_str()); }, {{768, 1536}}},
      {"stored part too short", 0,
       [](const std::string& dir) {
         // The cut is 100 bytes into block 2, the last of part 0. Stored data has no decompressor
         // to notice the lack, so the short length itself must be caught.
         const auto spots = KvfLayout(dir + "/disk.kvf");
         ::truncate((dir + "/disk.part0.kvf").c_str(), static_cast<off_t>(spots[2].offset + 100));
       }, nothing, {{512, 768}}},
  };
  int n = 0;
  for (const Row& r : rows) {
    const std::string dir = tmp / ("d" + std::to_string(n++));
    std::filesystem::create_directory(dir);
    ImageSpec s;
    s.method = r.method;
    s.blocksPerPart = "3,3";
    WriteKvfImage(tmp / "raw.bin", dir + "/disk.kvf", s);
    r.before(dir);
    CImageFileDeviceWithDecompress dev((dir + "/disk.kvf").c_str());
    // On POSIX systems a deleted file stays readable through a descriptor already open. The row
    // that expects blocks 3 to 5 to be lost thus also requires that the constructor keeps no part
    // file open.
    r.after(dir);
    // The same loss has to come out for single sectors, whole blocks, requests that straddle
    // blocks, and one request for all 1536 sectors.
    for (int64_t step : {1, 256, 333, 1536}) {
      SkipSwitch skip(true);
      CZeroFillReport damage;
      const auto got = ImgReadAll(dev, step, &damage);
      EXPECT_EQ(damage.Ranges(), r.bad) << r.name << " step " << step;
      for (int64_t sct = 0; sct < 1536; ++sct) {
        const uint8_t* g = got.data() + sct * 512;
        // Both directions are checked: a reported sector holds zeros, and an unreported one holds
        // the image's data, so damage can neither pass silently nor leak garbage.
        if (damage.Contains(sct)) {
          ASSERT_TRUE(std::all_of(g, g + 512, [](uint8_t b) { return b == 0; })) << r.name << " sector " << sct;
        } else {
          ASSERT_EQ(0, std::memcmp(g, raw.data() + sct * 512, 512)) << r.name << " sector " << sct;
        }
      }
    }
    SkipSwitch off(false);
    std::vector<uint8_t> buf(256 * 512);
    // One sector of the bad block is enough to fail, since a block is read or lost as a unit.
    EXPECT_FALSE(dev.ReadSectors(buf.data(), r.bad[0].first, 1)) << r.name;
    // A sector of a good block must still read after the failure. In these rows it is sector 0, as
    // none of the bad ranges starts there.
    EXPECT_TRUE(dev.ReadSectors(buf.data(), r.bad[0].first == 0 ? 1536 - 256 : 0, 1)) << r.name;
  }
}

// Paths longer than 259 characters open whole, and a listed path longer than 270 characters is
// one line (it never shifts the later parts onto other files).
TEST(ImageDeviceConfine, LongPathsAndLines) {
  SkipSwitch skip(false);
  TempDir tmp;
  const auto raw = nvk::test::MakeImage(tmp / "raw.bin", 3 * 256 * 512, 15);
  std::string dir = tmp.path();
  // Each level adds 61 characters, so the path gets long while a single folder name stays within
  // common file system limits. The levels are created one at a time because create_directory makes
  // only the last one.
  while (dir.size() < 300) {
    dir += "/" + std::string(60, 'd');
    std::filesystem::create_directory(dir);
  }
  ImageSpec s;
  s.parts = 2;
  s.blocksPerPart = "1,2";
  // The first line has 418 characters. Were it split, its tail would count as a line of its own
  // and part 1 would get the wrong name.
  s.listLines = {"D:\\" + std::string(400, 'x') + "\\disk.part0.kvf", "disk.part1.kvf"};
  WriteKvfImage(tmp / "raw.bin", dir + "/disk.kvf", s);
  const std::string main = dir + "/disk.kvf";
  ASSERT_GT(main.size(), 300u);
  CImageFileDeviceWithDecompress dev(main.c_str());
  EXPECT_TRUE(dev.IsImageComplete());
  ImgExpectReads(dev, raw, {256}, "long path");
  using nvk::storage::CImageFile;
  // Both line endings are accepted, and a carriage return at the very end is dropped. The empty
  // line is kept as an entry, because a line's position decides which part it names.
  const auto lines = CImageFile::SplitListLines(std::string(300, 'a') + "\r\nb\n\nc\r", 10);
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(300, 'a'), "b", "", "c"}));
  // An overlong line voids the whole list, including the good line after it, so that later parts
  // do not move up by one.
  EXPECT_TRUE(CImageFile::SplitListLines(std::string(5000, 'a') + "\nb\n", 10).empty());
  // These paths leave no usable file name after the last separator: nothing, or a dot name that
  // stands for a folder.
  for (const char* bad : {"", ".", "..", "x/..", "C:\\dir\\", "a/b/"}) EXPECT_EQ(CImageFile::PartBaseName(bad), "") << bad;
  // Backslashes and slashes both separate, even mixed in one path, since lists may come from
  // either system.
  EXPECT_EQ(CImageFile::PartBaseName("C:\\a/b\\c.kvf"), "c.kvf");
  EXPECT_EQ(CImageFile::PartListName("/a.b/disk"), "");
  // Only the last extension is replaced, and a dot counts only in the file name, not in the
  // folder.
  EXPECT_EQ(CImageFile::PartListName("/a.b/disk.img.kvf"), "disk.img.kvp");
}

// A partitioned kit disk read through its image gives the same partition records as the raw
// disk: every probe reads the file systems through the image device.
TEST(ImageDeviceRoad, PartitionTableAsOnTheRawDisk) {
  using namespace nvk::test;
  const KitImage fat = MakeFat({.fatBits = 16, .sizeBytes = 16 * kMiB, .label = "IMGFAT16"});
  const KitImage ext3 = MakeExt({.version = 3, .sizeBytes = 8 * kMiB, .label = "IMGEXT3"});
  // The partition sizes match the file systems: 32768 sectors are 16 MiB and 16384 are 8 MiB. The
  // first ends at 34816, before the second starts at 36864.
  const KitImage disk = MakeDisk({.sizeBytes = 32 * kMiB,
                                  .sfdiskScript = "label: dos\n"
                                                  "start=2048, size=32768, type=6\n"
                                                  "start=36864, size=16384, type=83\n",
                                  .volumes = {{2048, fat.path}, {36864, ext3.path}}});
  // Each record becomes one text with its start, length, type and label, so comparing the vectors
  // compares all four and their order. The texts are copies, which lets the records be freed
  // before returning.
  auto listed = [](IStorageDevice* dev) {
    std::list<PartitionRecord*> records;
    AnalyzePartitionTable(dev, records);
    std::vector<std::string> out;
    for (const PartitionRecord* r : records)
      out.push_back(std::to_string(r->startSector) + "+" + std::to_string(r->sectorCount) + " type " +
                    std::to_string(r->fileSystemType) + " " + r->label);
    FreePartitionRecords(records);
    return out;
  };
  CMemoryStorageDevice raw(ReadWholeFile(disk.path));
  const auto want = listed(&raw);
  // Without this check two empty lists would count as equal and the test would pass without
  // finding any partition.
  ASSERT_EQ(want.size(), 2u);
  TempDir tmp;
  for (int method : {2, 3}) {
    const std::string main = tmp / ("disk" + std::to_string(method) + ".kvf");
    ImageSpec s;
    s.method = method;
    s.parts = 2;
    WriteKvfImage(disk.path, main, s);
    CImageFileDeviceWithDecompress dev(main.c_str());
    EXPECT_EQ(listed(&dev), want) << method;
  }
}

// A part file whose reads fail (EIO under the device's read seam) gives exactly its block as
// unreadable; with skipping off, reading it fails and the rest still reads.
TEST(ImageDeviceDamage, FailingPartReadUnderTheSeam) {
  TempDir tmp;
  const auto raw = nvk::test::MakeImage(tmp / "raw.bin", 6 * 256 * 512, 41);
  ImageSpec s;
  s.method = 1;
  s.blocksPerPart = "3,3";
  WriteKvfImage(tmp / "raw.bin", tmp / "disk.kvf", s);
  auto wrap = [](std::unique_ptr<nvk::platform::IDiskReader> inner, nvk::storage::ImageFileRole role,
                 uint32_t part) -> std::unique_ptr<nvk::platform::IDiskReader> {
    // Only part 1 gets the faulty reader; the main file, the list and part 0 keep theirs, so the
    // image still opens normally.
    if (role != nvk::storage::ImageFileRole::Part || part != 1) return inner;
    // The faulty reader takes over the real one and uses units of 512 bytes, so its sector 1 is
    // bytes 512 to 1023 of the part file.
    auto faulty = std::make_unique<nvk::test::FaultyReader>(std::move(inner), 512);
    faulty->FailSector(1);  // the first bytes of part 1's first block
    return faulty;
  };
  CImageFileDeviceWithDecompress dev((tmp / "disk.kvf").c_str(), wrap);
  {
    SkipSwitch skip(true);
    CZeroFillReport damage;
    const auto got = ImgReadAll(dev, 100, &damage);
    // Block 3 is the first in part 1 and the only one touching the failing bytes. Blocks 4 and 5
    // lie further on in the same file and must stay readable.
    EXPECT_EQ(damage.Ranges(), (std::vector<SectorRange>{{768, 1024}}));
    EXPECT_EQ(0, std::memcmp(got.data(), raw.data(), 768 * 512));
    EXPECT_EQ(0, std::memcmp(got.data() + 1024 * 512, raw.data() + 1024 * 512, 512 * 512));
    EXPECT_TRUE(std::all_of(got.begin() + 768 * 512, got.begin() + 1024 * 512, [](uint8_t b) { return b == 0; }));
  }
  SkipSwitch off(false);
  std::vector<uint8_t> buf(300 * 512);
  // Sectors 700 to 999 start in the good block 2 and run into block 3 at 768, so the request fails
  // as a whole.
  EXPECT_FALSE(dev.ReadSectors(buf.data(), 700, 300));
  // Sectors 1024 to 1323 span blocks 4 and 5 of the same part, which shows that the earlier
  // failure did not shut the part out.
  EXPECT_TRUE(dev.ReadSectors(buf.data(), 1024, 300));
  EXPECT_EQ(0, std::memcmp(buf.data(), raw.data() + 1024 * 512, 300 * 512));
}
