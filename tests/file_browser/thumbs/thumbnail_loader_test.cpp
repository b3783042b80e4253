// Thumbnails end to end: ImageMagick pictures in a FAT image, found by the deleted-file scan,
// listed, recovered into the private temporary folder and decoded by the window layer's reader.
// Sizes, the 50 MiB limit, the embedded picture of a large JPEG (told by its aspect), a failed
// decode, and nothing left behind. The decoder alone: the Graphics list's formats, hostile
// headers and byte-flipped samples.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "file_browser/GraphicsFiles.h"
#include "platform/TempNames.h"
#include "platform/gui/ImageDecoder.h"
#include "tests/file_browser/ListTestSupport.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"
#include "tests/storage/StorageTestUtil.h"
#include "model/nodes/DataRun.h"
#include "platform/DiskAccess.h"

namespace nvk::test::browser {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A picture made by ImageMagick (arguments before the output name), as bytes.
std::string Magick(const std::vector<std::string>& args, const std::string& ext) {
  TempDir dir;
  const std::string out = dir.path() + "/sample." + ext;
  std::vector<std::string> argv = {"convert"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out);
  RunTool(argv);
  return Slurp(out);
}

// A 200 x 100 JPEG carrying a 100 x 100 EXIF thumbnail (a different aspect).
std::string JpegWithThumbnail() {
  TempDir dir;
  const std::string main = dir.path() + "/main.jpg";
  const std::string thumb = dir.path() + "/t.jpg";
  RunTool({"convert", "-size", "200x100", "gradient:red-blue", "-strip", main});
  RunTool({"convert", "-seed", "7", "-size", "100x100", "plasma:fractal", "-quality", "95", "-strip", thumb});
  RunTool({"exiftool", "-q", "-overwrite_original", "-ThumbnailImage<=" + thumb, main});
  return Slurp(main);
}

std::string Padded(std::string bytes, size_t size) {
  if (bytes.size() < size) bytes.append(size - bytes.size(), '\0');
  return bytes;
}

// Records the modes of the recovered file and its folder when the loader asks for the size.
class SpyDecoder : public nvk::platform::IImageDecoder {
 public:
  bool ReadSize(const std::string& path, const std::string& hint, int* width, int* height) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) fileModes.push_back(st.st_mode & 07777);
    if (::stat(std::filesystem::path(path).parent_path().c_str(), &st) == 0) folderModes.push_back(st.st_mode & 07777);
    return real.ReadSize(path, hint, width, height);
  }
  bool Decode(const std::string& path, const std::string& hint, int width, int height,
              nvk::platform::ArgbImage* out) override {
    return real.Decode(path, hint, width, height, out);
  }
  nvk::gui::QtImageDecoder real;
  std::vector<unsigned> fileModes, folderModes;
};

KitImage ThumbFat() {
  Content c;
  c.Dir("/Pics");
  std::vector<std::string> files;
  auto add = [&](const std::string& name, const std::string& bytes) {
    c.File("/Pics/" + name, bytes);
    files.push_back("/Pics/" + name);
  };
  add("Wide Picture.bmp", Magick({"-size", "260x104", "gradient:white-black"}, "bmp"));
  add("Small Picture.png", Magick({"-size", "100x50", "xc:green", "-strip"}, "png"));
  add("Large Picture.bmp", Magick({"-size", "1300x1040", "gradient:yellow-blue"}, "bmp"));
  const std::string tiny = Magick({"-size", "60x30", "xc:red"}, "bmp");
  add("At The Limit.bmp", Padded(tiny, 0x3200000));
  add("Below The Limit.bmp", Padded(tiny, 0x3200000 - 1));
  const std::string jpeg = JpegWithThumbnail();
  add("Whole Photo.jpg", Padded(jpeg, 0x1200000));
  add("Embedded Photo.jpg", Padded(jpeg, 0x1200001));
  add("Garbage Picture.png", std::string(3000, '\x5A'));
  add("Some Notes.txt", "not a picture");
  // Deleted after everything was written, so that nothing takes their clusters.
  for (const std::string& f : files) c.Delete(f);
  FatOptions options;
  options.fatBits = 32;
  options.sizeBytes = 256 * kMiB;
  return MakeFat(options, c);
}

class ThumbnailLoader : public ListFixture {
 protected:
  void TearDown() override {
    CFileListData::StopLoaders();
    CFileListData::SetDeviceSource(nullptr);
    ListFixture::TearDown();
  }
};

TEST_F(ThumbnailLoader, RecoveredPicturesGetThumbnailsAndNothingStays) {
  const KitImage image = ThumbFat();
  BrowserScan scan(image.path, kFsFAT32);
  ASSERT_TRUE(scan.Run());
  model->DrainEvents();
  CDirectoryNode* pics = FolderAt(model, "/Pics");
  ASSERT_NE(pics, nullptr);

  SetGraphicsList(LoadGraphicsList(TypeXml()));
  SpyDecoder decoder;
  CFileListData* list = CFileListData::GetNormal();
  CFileListData::SetDeviceSource([&scan] { return static_cast<IStorageDevice*>(&scan.device); });
  list->GetThumbnailLoader().SetDriver(&scan.graph);
  CFileListData::StartLoaders(&decoder);
  model->SetShownNode(pics);
  model->DrainEvents();
  Show(pics);
  ASSERT_EQ(list->GetCount(), 9);
  ASSERT_TRUE(list->GetThumbnailLoader().WaitDrained(120000));
  model->DrainEvents();

  std::map<std::string, std::pair<int, int>> thumbs;
  for (int r = 0; r < list->GetCount(); ++r) {
    FileList_Item* item = list->GetItem(r);
    if (item->thumbnail) thumbs[item->name] = {item->thumbnail->width, item->thumbnail->height};
    item->Release();
  }
  const std::map<std::string, std::pair<int, int>> want = {
      {"Wide Picture.bmp", {130, 52}},   {"Small Picture.png", {100, 50}},     {"Large Picture.bmp", {130, 104}},
      {"Below The Limit.bmp", {60, 30}},   {"Whole Photo.jpg", {130, 65}},     {"Embedded Photo.jpg", {100, 100}}};
  EXPECT_EQ(thumbs, want);
  const CFileListDataCache::Counters counters = list->GetThumbnailLoader().GetCounters();
  EXPECT_EQ(counters.made, 6u);
  EXPECT_EQ(counters.embeddedUsed, 1u);
  // limit.bmp (50 MiB) and notes.txt never reach a recovery; garbage.png is recovered, refused.
  EXPECT_EQ(counters.recovered, 7u);
  EXPECT_EQ(window.itemChanged, 6);

  // Recovered data sat in a 0700 folder as 0600 files, and none of it stays.
  ASSERT_FALSE(decoder.fileModes.empty());
  for (unsigned m : decoder.fileModes) EXPECT_EQ(m, 0600u);
  for (unsigned m : decoder.folderModes) EXPECT_EQ(m, 0700u);
  const std::string folder = CTempPathNameSignle::GetInstance()->GetFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder));

}

TEST_F(ThumbnailLoader, BadSectorsInOnePictureCostOnlyItsThumbnail) {
  const KitImage image = ThumbFat();
  BrowserScan scan(image.path, kFsFAT32);
  ASSERT_TRUE(scan.Run());
  model->DrainEvents();
  CDirectoryNode* pics = FolderAt(model, "/Pics");
  ASSERT_NE(pics, nullptr);
  // The data of "Wide Picture.bmp" lies on sectors that fail to read.
  CFileNode* wide = nullptr;
  for (CFileNode* f : pics->GetPlacedFiles()) {
    if (NodeName(f) == "Wide Picture.bmp") wide = f;
  }
  ASSERT_NE(wide, nullptr);
  int64_t partStart = 0;
  uint32_t spc = 1;
  ASSERT_NE(wide->GetFileSystemInfo(&partStart, &spc), 0);
  std::unique_ptr<IDataRunList> runs(wide->GetProperties()->GetDataRunList());
  ASSERT_NE(runs, nullptr);
  CDataRun* run = runs->GetFirstRun();
  ASSERT_NE(run, nullptr);
  std::string error;
  auto reader = std::make_unique<FaultyReader>(nvk::platform::CFileDiskReader::OpenPath(image.path, &error), 512);
  const int64_t bad = partStart + run->start * spc;
  for (int64_t s = bad; s < bad + 8; ++s) reader->FailSector(s);
  CDiskDevice faulty(std::move(reader), image.size, 512);

  SetGraphicsList(LoadGraphicsList(TypeXml()));
  nvk::gui::QtImageDecoder decoder;
  CFileListData* list = CFileListData::GetNormal();
  CFileListData::SetDeviceSource([&faulty] { return static_cast<IStorageDevice*>(&faulty); });
  list->GetThumbnailLoader().SetDriver(&scan.graph);
  CFileListData::StartLoaders(&decoder);
  model->SetShownNode(pics);
  model->DrainEvents();
  Show(pics);
  ASSERT_TRUE(list->GetThumbnailLoader().WaitDrained(120000));
  model->DrainEvents();
  std::set<std::string> made;
  for (int r = 0; r < list->GetCount(); ++r) {
    FileList_Item* item = list->GetItem(r);
    if (item->thumbnail) made.insert(item->name);
    item->Release();
  }
  EXPECT_EQ(made, (std::set<std::string>{"Small Picture.png", "Large Picture.bmp", "Below The Limit.bmp",
                                         "Whole Photo.jpg", "Embedded Photo.jpg"}));
  EXPECT_TRUE(std::filesystem::is_empty(CTempPathNameSignle::GetInstance()->GetFolder()));
}

TEST(ImageDecoder, GraphicsFormatsDecodeAndHostileHeadersAreRefused) {
  nvk::gui::QtImageDecoder decoder;
  TempDir dir;
  // Headers that declare 0 x N, 65535 x 65535 and 30000 x 30000 (IHDR rewritten with its CRC):
  // refused, in a child whose peak memory stays small (forked before this process ran any
  // reader, whose threads a forked child must not inherit mid-work).
  const std::string png = Magick({"-size", "8x8", "xc:blue", "-strip"}, "png");
  auto patched = [&](uint32_t w, uint32_t h) {
    std::string p = png;
    for (int i = 0; i < 4; ++i) {
      p[16 + i] = static_cast<char>(w >> (24 - 8 * i));
      p[20 + i] = static_cast<char>(h >> (24 - 8 * i));
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 12; i < 29; ++i) {
      crc ^= static_cast<uint8_t>(p[i]);
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    for (int i = 0; i < 4; ++i) p[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    return p;
  };
  const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{0, 64}, {65535, 65535}, {30000, 30000}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const std::string path = dir.path() + "/big.png";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << patched(w, h);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      nvk::gui::QtImageDecoder inChild;
      int cw = 0, ch = 0;
      nvk::platform::ArgbImage out;
      bool made = false;
      if (inChild.ReadSize(path, "png", &cw, &ch)) {
        int tw = 0, th = 0;
        ThumbnailSize(cw, ch, &tw, &th);
        made = inChild.Decode(path, "png", tw, th, &out);
      }
      struct rusage ru {};
      ::getrusage(RUSAGE_SELF, &ru);
      // Exit 0: refused within 200 MB; 1: decoded; 2: refused but the peak was too high.
      ::_exit(made ? 1 : (ru.ru_maxrss > 200 * 1024 ? 2 : 0));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  // Every format the delivered list names that the layer reads decodes an ImageMagick sample.
  const std::vector<std::string> list = LoadGraphicsList(TypeXml());
  const std::set<std::string> readable = {"jpg", "jpeg", "jpe", "jfif", "png", "gif", "bmp", "dib",
                                          "tif", "tiff", "ico", "cur", "webp"};
  for (const std::string& ext : readable) {
    SCOPED_TRACE(ext);
    EXPECT_NE(std::find(list.begin(), list.end(), ext), list.end());
    const std::string format = ext == "jpe" || ext == "jfif" ? "jpg" : ext == "dib" ? "bmp" : ext;
    // Icons and cursors are square.
    const bool square = ext == "ico" || ext == "cur";
    const int sw = 40, sh = square ? 40 : 20;
    const std::string bytes =
        Magick({"-size", std::to_string(sw) + "x" + std::to_string(sh), "gradient:red-blue", "-alpha", "off"}, format);
    const std::string path = dir.path() + "/s." + ext;
    std::ofstream(path, std::ios::binary) << bytes;
    int w = 0, h = 0;
    ASSERT_TRUE(decoder.ReadSize(path, ext, &w, &h));
    EXPECT_EQ(w, sw);
    EXPECT_EQ(h, sh);
    nvk::platform::ArgbImage out;
    ASSERT_TRUE(decoder.Decode(path, ext, sw / 2, sh / 2, &out));
    EXPECT_EQ(out.argb.size(), static_cast<size_t>(sw / 2 * sh / 2));
  }

  // Byte-flipped and cut samples of every readable kind: no crash, whatever the answer.
  const std::vector<std::pair<std::string, std::string>> samples = {
      {"png", Magick({"-size", "64x48", "gradient:red-blue"}, "png")},
      {"jpg", Magick({"-size", "64x48", "gradient:red-blue"}, "jpg")},
      {"gif", Magick({"-size", "64x48", "gradient:red-blue"}, "gif")},
      {"bmp", Magick({"-size", "64x48", "gradient:red-blue"}, "bmp")},
      {"tif", Magick({"-size", "64x48", "gradient:red-blue"}, "tif")},
      {"ico", Magick({"-size", "32x32", "gradient:red-blue"}, "ico")}};
  ByteFlipper flipper(37);
  for (const auto& [ext, bytes] : samples) {
    for (int round = 0; round < 60; ++round) {
      std::string b = bytes;
      if (round % 3 == 2) {
        b.resize(flipper.Below(static_cast<uint64_t>(b.size())));
      } else {
        flipper.Flip(std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data()), b.size()), 1 + flipper.Below(8));
      }
      const std::string path = dir.path() + "/flip." + ext;
      std::ofstream(path, std::ios::binary | std::ios::trunc) << b;
      int w = 0, h = 0;
      nvk::platform::ArgbImage out;
      if (decoder.ReadSize(path, ext, &w, &h)) {
        int tw = 0, th = 0;
        ThumbnailSize(w, h, &tw, &th);
        if (tw > 0 && th > 0 && decoder.Decode(path, ext, tw, th, &out)) {
          EXPECT_EQ(out.argb.size(), static_cast<size_t>(tw) * static_cast<size_t>(th));
        }
      }
    }
  }
  // Files shorter than 8 bytes.
  for (size_t n = 0; n < 8; ++n) {
    const std::string path = dir.path() + "/short.png";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << png.substr(0, n);
    int w = 0, h = 0;
    EXPECT_FALSE(decoder.ReadSize(path, "png", &w, &h));
  }
}

}  // namespace
}  // namespace nvk::test::browser
