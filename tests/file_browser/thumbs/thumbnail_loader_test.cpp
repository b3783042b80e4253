// Thumbnails end to end: ImageMagick pictures in a FAT image, found by the deleted-file scan,
// listed, recovered into the private temporary folder and decoded by the window layer's reader.
// Sizes, the 50 MiB limit, the embedded picture of a large JPEG (told by its aspect), a failed
// decode, and nothing left behind. The decoder alone: the Graphics list's formats, hostile
// headers and byte-flipped samples.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "file_browser/GraphicsFiles.h"
#include "file_browser/PreviewPaneJobs.h"
#include "platform/MemoryFolder.h"
#include "platform/TargetFiles.h"
#include "platform/TempNames.h"
#include "file_browser/readers/pictures/ImageDecoder.h"
#include "tests/file_browser/ListTestSupport.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"
#include "tests/fixtures/WriteWatch.h"
#include "tests/file_browser/readers/pictures/XcfWriter.h"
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

// A small DNG (no tool here writes camera raw files): one TIFF directory, a 16-bit RGGB
// mosaic running from red on the left to blue on the right, uncompressed.
std::string SmallDng(int width, int height) {
  std::string pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool redSite = y % 2 == 0 && x % 2 == 0, blueSite = y % 2 == 1 && x % 2 == 1;
      const int ramp = x * 4000 / std::max(width - 1, 1);
      const int v = redSite ? 4000 - ramp : blueSite ? ramp : 200;
      pixels.push_back(static_cast<char>(v & 0xFF));
      pixels.push_back(static_cast<char>(v >> 8));
    }
  }
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::string value;  // little-endian bytes
  };
  auto u16 = [](std::initializer_list<uint16_t> v) {
    std::string b;
    for (uint16_t x : v) b += {static_cast<char>(x & 0xFF), static_cast<char>(x >> 8)};
    return b;
  };
  auto u32 = [](std::initializer_list<uint32_t> v) {
    std::string b;
    for (uint32_t x : v)
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(x >> (8 * i)));
    return b;
  };
  auto text = [](const std::string& t) { return t + std::string(1, '\0'); };
  const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  std::vector<Entry> entries = {
      {254, 4, 1, u32({0})},         {256, 4, 1, u32({w})},          {257, 4, 1, u32({h})},
      {258, 3, 1, u16({16})},        {259, 3, 1, u16({1})},          {262, 3, 1, u16({32803})},
      {271, 2, 5, text("Test")},     {272, 2, 6, text("Model")},     {273, 4, 1, ""},
      {274, 3, 1, u16({1})},         {277, 3, 1, u16({1})},          {278, 4, 1, u32({h})},
      {279, 4, 1, u32({static_cast<uint32_t>(pixels.size())})},      {284, 3, 1, u16({1})},
      {33421, 3, 2, u16({2, 2})},    {33422, 1, 4, std::string("\0\1\1\2", 4)},
      {50706, 1, 4, std::string("\1\4\0\0", 4)},                   {50708, 2, 11, text("Test Model")},
      {50717, 4, 1, u32({4095})},
      {50721, 10, 9, u32({1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1})},
      {50778, 3, 1, u16({21})}};
  const uint32_t extraAt = 8 + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
  std::string extra;
  std::string ifd = u16({static_cast<uint16_t>(entries.size())});
  std::vector<size_t> pixelSlots;
  for (const Entry& e : entries) {
    ifd += u16({e.tag, e.type}) + u32({e.count});
    if (e.tag == 273) {
      pixelSlots.push_back(ifd.size());
      ifd += u32({0});
    } else if (e.value.size() > 4) {
      ifd += u32({extraAt + static_cast<uint32_t>(extra.size())});
      extra += e.value;
      if (extra.size() % 2 != 0) extra.push_back('\0');
    } else {
      ifd += e.value + std::string(4 - e.value.size(), '\0');
    }
  }
  ifd += u32({0});
  const std::string at = u32({extraAt + static_cast<uint32_t>(extra.size())});
  for (size_t slot : pixelSlots) ifd.replace(slot, 4, at);
  return std::string("II*\0", 4) + u32({8}) + ifd + extra + pixels;
}

// A sample of one listed format, red at the left and blue at the right (or top and bottom):
// ImageMagick's where it writes the format, our own text for SVG, a DNG under every camera
// raw extension (the raw library tells the kind from the contents), our own writer's layers
// for GIMP's files (red over a blue background).
std::string SampleOf(const std::string& ext, int width, int height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (ext == "xcf") {
    nvk::test::xcf::XcfImage image;
    image.width = static_cast<uint32_t>(width);
    image.height = static_cast<uint32_t>(height);
    const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    nvk::test::xcf::XcfLayer red;
    red.width = w / 2;
    red.height = h;
    red.type = 1;
    for (uint32_t i = 0; i < red.width * h; ++i) red.pixels.insert(red.pixels.end(), {255, 0, 0, 255});
    nvk::test::xcf::XcfLayer blue;
    blue.width = w;
    blue.height = h;
    blue.type = 0;
    for (uint32_t i = 0; i < w * h; ++i) blue.pixels.insert(blue.pixels.end(), {0, 0, 255});
    image.layers = {red, blue};
    return nvk::test::xcf::WriteXcf(image);
  }
  if (ext == "svg") {
    const std::string half = std::to_string(width / 2), full = std::to_string(height);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" + full +
           "\"><rect width=\"" + half + "\" height=\"" + full + "\" fill=\"red\"/><rect x=\"" + half +
           "\" width=\"" + half + "\" height=\"" + full + "\" fill=\"blue\"/></svg>\n";
  }
  if (ext == "raw" || ext == "cr2" || ext == "nef" || ext == "orf" || ext == "arw" || ext == "dng") {
    return SmallDng(width, height);
  }
  if (ext == "wmf" || ext == "emf") {
    // No tool here draws metafiles but LibreOffice, which converts the drawing (once per cache).
    const std::string svg = SampleOf("svg", width, height);
    const KitImage made = CachedImage("graphics sample " + ext + " " + size, [&](const std::string& out, Manifest&) {
      TempDir work;
      std::ofstream(work.path() + "/sample.svg") << svg;
      RunTool({"soffice", "-env:UserInstallation=file://" + work.path() + "/profile", "--headless", "--convert-to", ext,
               "--outdir", work.path(), work.path() + "/sample.svg"},
              {.env = {"HOME=" + work.path()}});
      std::filesystem::copy_file(work.path() + "/sample." + ext, out);
    });
    return Slurp(made.path);
  }
  const std::string format = ext == "jpe" || ext == "jfif" ? "jpg" : ext == "dib" ? "bmp" : ext;
  // ImageMagick stores TGA rows top first but marks them as bottom first unless told the origin.
  if (ext == "tga") return Magick({"-size", size, "gradient:red-blue", "-alpha", "off", "-orient", "TopLeft"}, format);
  return Magick({"-size", size, "gradient:red-blue", "-alpha", "off"}, format);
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
  // Formats read by the other libraries and our own readers, named by their extension.
  add("Phone Photo.heic", Magick({"-size", "300x150", "gradient:red-blue"}, "heic"));
  add("Layered Picture.psd", Magick({"-size", "208x104", "gradient:red-blue"}, "psd"));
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
  ASSERT_EQ(list->GetCount(), 11);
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
      {"Below The Limit.bmp", {60, 30}},   {"Whole Photo.jpg", {130, 65}},     {"Embedded Photo.jpg", {100, 100}},
      {"Phone Photo.heic", {130, 65}},     {"Layered Picture.psd", {130, 65}}};
  EXPECT_EQ(thumbs, want);
  const CFileListDataCache::Counters counters = list->GetThumbnailLoader().GetCounters();
  EXPECT_EQ(counters.made, 8u);
  EXPECT_EQ(counters.embeddedUsed, 1u);
  // limit.bmp (50 MiB) and notes.txt never reach a recovery; garbage.png is recovered, refused.
  EXPECT_EQ(counters.recovered, 9u);
  EXPECT_EQ(window.itemChanged, 8);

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
                                         "Whole Photo.jpg", "Embedded Photo.jpg", "Phone Photo.heic",
                                         "Layered Picture.psd"}));
  EXPECT_TRUE(std::filesystem::is_empty(CTempPathNameSignle::GetInstance()->GetFolder()));
}

std::atomic<int> g_browsingSyncs{0};
int CountBrowsingSyncs(nvk::platform::TargetCall call) {
  if (call == nvk::platform::TargetCall::kSyncFileSystem) ++g_browsingSyncs;
  return 0;
}

// Looking at found files writes nothing to any disk: thumbnails and the preview pane read the
// files into a private folder in memory, and no file system is written out (syncfs) for them.
// $TMPDIR is pointed at a disk folder on purpose: it must be passed over.
TEST_F(ThumbnailLoader, BrowsingThumbnailsAndPreviewsWritesNothingToAnyDisk) {
  RequireRoot("fanotify");
  const KitImage image = ThumbFat();
  BrowserScan scan(image.path, kFsFAT32);
  ASSERT_TRUE(scan.Run());
  model->DrainEvents();
  CDirectoryNode* pics = FolderAt(model, "/Pics");
  ASSERT_NE(pics, nullptr);
  SetGraphicsList(LoadGraphicsList(TypeXml()));

  TempDir onDisk;
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string savedTmp = oldTmp != nullptr ? oldTmp : "";
  setenv("TMPDIR", onDisk.path().c_str(), 1);
  CTempPathNameSignle::GetInstance()->RemoveFolder();

  FileSystemWriteWatch watch;
  ASSERT_TRUE(watch.Ok()) << "fanotify: " << std::strerror(errno);
  // The scanned image's own file system, the one holding the program, the temporary folders and
  // the test's folders.
  for (const std::string& path : {image.path, std::string("/"), std::string("/tmp"), onDisk.path(),
                                  std::filesystem::current_path().string()}) {
    if (nvk::platform::IsMemoryBackedFolder(std::filesystem::path(path).parent_path().string())) continue;
    ASSERT_TRUE(watch.Watch(path)) << path << ": " << std::strerror(errno);
  }
  watch.OwnWrites();
  g_browsingSyncs = 0;
  nvk::platform::SetTargetFaultHookForTest(CountBrowsingSyncs);

  // The thumbnails of the folder.
  nvk::gui::QtImageDecoder decoder;
  CFileListData* list = CFileListData::GetNormal();
  CFileListData::SetDeviceSource([&scan] { return static_cast<IStorageDevice*>(&scan.device); });
  list->GetThumbnailLoader().SetDriver(&scan.graph);
  CFileListData::StartLoaders(&decoder);
  model->SetShownNode(pics);
  model->DrainEvents();
  Show(pics);
  ASSERT_TRUE(list->GetThumbnailLoader().WaitDrained(120000));
  model->DrainEvents();
  EXPECT_EQ(list->GetThumbnailLoader().GetCounters().made, 8u);

  // The preview pane's picture of each one.
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::function<void()>> posted;
  std::vector<PaneThumbnail> installed;
  CPreviewPaneJobs::Sources sources;
  sources.decoder = &decoder;
  sources.device = [&scan] { return static_cast<IStorageDevice*>(&scan.device); };
  sources.driver = [&scan] { return &scan.graph; };
  sources.post = [&](std::function<void()> fn) {
    std::lock_guard<std::mutex> g(lock);
    posted.push_back(std::move(fn));
    arrived.notify_all();
  };
  sources.install = [&installed](const PaneThumbnail& t) { installed.push_back(t); };
  {
    CPreviewPaneJobs jobs(sources);
    jobs.SetReady(true);
    for (const char* name : {"Whole Photo.jpg", "Small Picture.png", "Phone Photo.heic"}) {
      CFileNode* file = nullptr;
      for (CFileNode* f : pics->GetPlacedFiles()) {
        if (NodeName(f) == name) file = f;
      }
      ASSERT_NE(file, nullptr) << name;
      const size_t before = installed.size();
      ASSERT_NE(jobs.Start(file), 0u) << name;
      while (installed.size() == before) {
        std::vector<std::function<void()>> now;
        {
          std::unique_lock<std::mutex> g(lock);
          ASSERT_TRUE(arrived.wait_for(g, std::chrono::seconds(120), [&] { return !posted.empty(); })) << name;
          now.swap(posted);
        }
        for (auto& fn : now) fn();
      }
      ASSERT_NE(installed.back().image, nullptr) << name;
    }
    jobs.WaitLoaders();
  }
  CFileListData::StopLoaders();
  nvk::platform::SetTargetFaultHookForTest(nullptr);

  const std::set<std::string> written = watch.OwnWrites();
  EXPECT_TRUE(written.empty()) << "written while browsing: " << *written.begin();
  EXPECT_EQ(g_browsingSyncs.load(), 0);
  const std::string folder = CTempPathNameSignle::GetInstance()->GetFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(nvk::platform::IsMemoryBackedFolder(folder)) << folder;
  EXPECT_TRUE(std::filesystem::is_empty(onDisk.path()));
  CTempPathNameSignle::GetInstance()->RemoveFolder();
  if (savedTmp.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", savedTmp.c_str(), 1);
  }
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
  // The same for our own readers' formats: PSD (big-endian height and width at 14 and 18) and
  // PCX (last column and row at 8 and 10, line length at 66), also sizes just below the pixel
  // cap in files far too short to hold them.
  const std::string psd = Magick({"-size", "8x8", "xc:blue"}, "psd");
  const std::string pcx = Magick({"-size", "8x8", "xc:blue"}, "pcx");
  auto psdSized = [&](uint32_t w, uint32_t h) {
    std::string p = psd;
    for (int i = 0; i < 4; ++i) {
      p[14 + i] = static_cast<char>(h >> (24 - 8 * i));
      p[18 + i] = static_cast<char>(w >> (24 - 8 * i));
    }
    return p;
  };
  auto pcxSized = [&](uint32_t w, uint32_t h) {
    std::string p = pcx;
    const uint32_t line = w + (w & 1);
    p[8] = static_cast<char>((w - 1) & 0xFF);
    p[9] = static_cast<char>((w - 1) >> 8);
    p[10] = static_cast<char>((h - 1) & 0xFF);
    p[11] = static_cast<char>((h - 1) >> 8);
    p[66] = static_cast<char>(line & 0xFF);
    p[67] = static_cast<char>(line >> 8);
    return p;
  };
  struct Hostile {
    std::string label, ext, bytes;
  };
  std::vector<Hostile> hostile;
  for (const auto& [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 64}, {65535, 65535}, {30000, 30000}}) {
    hostile.push_back({"png " + std::to_string(w) + "x" + std::to_string(h), "png", patched(w, h)});
  }
  for (const auto& [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 64}, {30000, 30000}, {8000, 7999}}) {
    hostile.push_back({"psd " + std::to_string(w) + "x" + std::to_string(h), "psd", psdSized(w, h)});
  }
  for (const auto& [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{65535, 65535}, {8000, 7999}}) {
    hostile.push_back({"pcx " + std::to_string(w) + "x" + std::to_string(h), "pcx", pcxSized(w, h)});
  }
  for (const Hostile& item : hostile) {
    SCOPED_TRACE(item.label);
    const std::string path = dir.path() + "/big." + item.ext;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << item.bytes;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      nvk::gui::QtImageDecoder inChild;
      int cw = 0, ch = 0;
      nvk::platform::ArgbImage out;
      bool made = false;
      if (inChild.ReadSize(path, item.ext, &cw, &ch)) {
        int tw = 0, th = 0;
        ThumbnailSize(cw, ch, &tw, &th);
        made = inChild.Decode(path, item.ext, tw, th, &out);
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

  // Every format the delivered list names decodes a sample made by its own tool (our own
  // writer for GIMP's layered files, LibreOffice for the metafiles).
  const std::vector<std::string> list = LoadGraphicsList(TypeXml());
  for (const std::string& ext : list) {
    SCOPED_TRACE(ext);
    // Icons and cursors are square; the raw library takes no picture under 22 pixels a side.
    const bool square = ext == "ico" || ext == "cur";
    const bool raw = ext == "raw" || ext == "cr2" || ext == "nef" || ext == "orf" || ext == "arw" || ext == "dng";
    const int sw = raw ? 64 : 40, sh = square ? 40 : raw ? 48 : 20;
    const std::string bytes = SampleOf(ext, sw, sh);
    ASSERT_FALSE(bytes.empty());
    const std::string path = dir.path() + "/s." + ext;
    std::ofstream(path, std::ios::binary) << bytes;
    int w = 0, h = 0;
    ASSERT_TRUE(decoder.ReadSize(path, ext, &w, &h));
    // LibreOffice's metafiles come out a pixel or two smaller than the drawing it converts.
    const int slack = ext == "wmf" || ext == "emf" ? 2 : 0;
    EXPECT_NEAR(w, sw, slack);
    EXPECT_NEAR(h, sh, slack);
    nvk::platform::ArgbImage out;
    ASSERT_TRUE(decoder.Decode(path, ext, sw / 2, sh / 2, &out));
    ASSERT_EQ(out.argb.size(), static_cast<size_t>(sw / 2 * sh / 2));
    // The samples run from red on the left to blue on the right (top to bottom for the
    // gradients ImageMagick draws): the corners tell a decoded picture from a blank one.
    const uint32_t first = out.argb.front(), last = out.argb.back();
    EXPECT_GT((first >> 16) & 0xFF, 0x80u) << std::hex << first;
    EXPECT_LT(first & 0xFF, 0x80u) << std::hex << first;
    EXPECT_GT(last & 0xFF, 0x80u) << std::hex << last;
    EXPECT_LT((last >> 16) & 0xFF, 0x80u) << std::hex << last;
  }

  // A drawing is read only when its links stay inside it: one naming another file (which the
  // vector reader would open, a pipe or a huge picture alike) is refused, as is a compressed one.
  {
    const std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                             "width=\"40\" height=\"20\">";
    struct SvgCase {
      std::string body;
      bool read;
    };
    const std::string pngPath = dir.path() + "/linked.png";
    std::ofstream(pngPath, std::ios::binary) << png;
    const SvgCase cases[] = {
        {"<defs><rect id=\"r\" width=\"9\" height=\"9\" fill=\"red\"/></defs><use xlink:href=\"#r\"/>", true},
        {"<image width=\"9\" height=\"9\" href=\"data:image/png;base64,AAAA\"/>", true},
        {"<image width=\"9\" height=\"9\" xlink:href=\"" + pngPath + "\"/>", false},
        {"<image width=\"9\" height=\"9\" HREF = 'file://" + pngPath + "'/>", false},
        {"<image width=\"9\" height=\"9\" href=\"linked.png\"/>", false},
        {"<rect width=\"9\" height=\"9\" style=\"fill:url(other.svg#g)\"/>", false},
        {"<rect width=\"9\" height=\"9\" style=\"fill:url(#g)\"/>", true}};
    for (const SvgCase& c : cases) {
      SCOPED_TRACE(c.body);
      const std::string path = dir.path() + "/linked.svg";
      std::ofstream(path, std::ios::binary | std::ios::trunc) << head + c.body + "</svg>";
      int w = 0, h = 0;
      EXPECT_EQ(decoder.ReadSize(path, "svg", &w, &h), c.read);
      nvk::platform::ArgbImage out;
      EXPECT_EQ(decoder.Decode(path, "svg", 20, 10, &out), c.read);
    }
    const std::string gz = dir.path() + "/plain.svg";
    std::ofstream(gz, std::ios::binary | std::ios::trunc) << head + "</svg>";
    RunTool({"gzip", "-f", gz});
    std::filesystem::rename(gz + ".gz", gz);
    int w = 0, h = 0;
    EXPECT_FALSE(decoder.ReadSize(gz, "svg", &w, &h));
  }

  // Byte-flipped and cut samples of every readable kind: no crash, whatever the answer.
  std::vector<std::pair<std::string, std::string>> samples;
  for (const char* ext : {"png", "jpg", "gif", "bmp", "tif", "tga", "pcx", "psd", "heic", "svg", "dng",
                          "webp", "xcf", "wmf", "emf"}) {
    samples.emplace_back(ext, SampleOf(ext, 64, 48));
  }
  samples.emplace_back("ico", SampleOf("ico", 32, 32));
  // The other kinds of PCX and PSD the readers take: palette, greyscale, CMYK, 16-bit, uncompressed.
  samples.emplace_back("pcx", Magick({"-size", "64x48", "gradient:red-blue", "-type", "Palette"}, "pcx"));
  samples.emplace_back("pcx", Magick({"-size", "64x48", "gradient:white-black", "-monochrome"}, "pcx"));
  samples.emplace_back("psd", Magick({"-size", "64x48", "gradient:red-blue", "-colorspace", "CMYK"}, "psd"));
  samples.emplace_back("psd", Magick({"-size", "64x48", "gradient:", "-colorspace", "Gray", "-depth", "16"}, "psd"));
  samples.emplace_back("psd", Magick({"-size", "64x48", "gradient:red-blue", "-compress", "None"}, "psd"));
  samples.emplace_back("psd", Magick({"-size", "64x48", "gradient:red-blue", "-alpha", "on"}, "psd"));
  samples.emplace_back("tga", Magick({"-size", "64x48", "gradient:red-blue", "-compress", "RLE"}, "tga"));
  samples.emplace_back("tga", Magick({"-size", "64x48", "gradient:red-blue", "-type", "Palette", "-compress", "RLE"}, "tga"));
  samples.emplace_back("tga", Magick({"-size", "64x48", "gradient:", "-colorspace", "Gray"}, "tga"));
  samples.emplace_back("tga", Magick({"-size", "64x48", "gradient:red-blue", "-alpha", "on"}, "tga"));
  ByteFlipper flipper(37);
  for (const auto& [ext, bytes] : samples) {
    for (int round = 0; round < 90; ++round) {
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
