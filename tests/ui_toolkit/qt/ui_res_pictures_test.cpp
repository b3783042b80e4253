// The resource manager's pictures and fonts, drawn offscreen.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFontInfo>
#include <QImage>
#include <QPainter>

#include <fstream>

#include "platform/ProgramDir.h"
#include "platform/gui/Dc.h"
#include "platform/gui/Window.h"
#include "tests/fixtures/TempDir.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/Picture.h"

namespace {

// The CRC-32 that PNG chunks carry, worked out bit by bit without a table. The loop variable is
// unsigned so that bytes from 0x80 up are not sign-extended into the upper bits of crc. Empty
// input gives 0, the complement of the starting value.
uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its integers with the highest byte first. Each cast keeps the low eight bits of its
// shift: 30000 is 0x7530 and becomes the bytes 00 00 75 30.
std::string BigEndian32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// The length counts the data alone, while the checksum covers type and data together. Empty data,
// as for IEND, still gives a complete chunk of twelve bytes.
std::string PngChunk(const std::string& type, const std::string& data) {
  return BigEndian32(static_cast<uint32_t>(data.size())) + type + data + BigEndian32(Crc32(type + data));
}

// A few dozen bytes that declare a huge image.
std::string HugePngHeader(uint32_t width, uint32_t height) {
  // The explicit length 5 keeps the zero bytes, at which a plain literal would end after two. With
  // the eight bytes of width and height this makes the 13 bytes an IHDR needs.
  std::string ihdr = BigEndian32(width) + BigEndian32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  // The checksums are correct and the pixel data tiny, so the declared size is what stands out:
  // 30000 by 30000 at four bytes a pixel would need 3.6 GB.
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) +
         PngChunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + PngChunk("IEND", "");
}

class UiPicturesTest : public ::testing::Test {
 protected:
  // The folders must exist before a test saves into them, because QImage::save does not create
  // directories. The manager is shared by the tests, so its cache is emptied too: a picture from
  // an earlier test could otherwise answer for the same id.
  void SetUp() override {
    nvk::gui::EnsureApplication();
    nvk::platform::SetModuleDirOverride(dir.path());
    QDir().mkpath(QString::fromStdString(dir / "Pictures/2"));
    QDir().mkpath(QString::fromStdString(dir / "Pictures/JPEG"));
    CUiResManager::Instance().ClearPictureCache();
  }
  // Runs while dir still exists, since members are destroyed after TearDown.
  void TearDown() override {
    CUiResManager::Instance().ClearPictureCache();
    nvk::platform::SetModuleDirOverride("");
  }
  // A 4×2 picture: left half red, right half the key colour magenta.
  void WriteKeyedPicture(int id) {
    // RGB32 carries no transparency, so whatever turns out see-through later comes from the colour
    // key. PNG keeps the magenta exact, which a key comparison needs.
    QImage img(4, 2, QImage::Format_RGB32);
    img.fill(QColor(255, 0, 255));
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) img.setPixel(x, y, qRgb(255, 0, 0));
    }
    // A failed ASSERT ends this helper, not the test that called it.
    ASSERT_TRUE(img.save(QString::fromStdString(dir / ("Pictures/2/" + std::to_string(id) + ".png"))));
  }
  nvk::test::TempDir dir;
};

TEST_F(UiPicturesTest, APictureIsCachedByTypeAndIdAndTheNamedTypeIsItsOwnKey) {
  WriteKeyedPicture(204);
  // The same id 204 in the other folder, 8 wide instead of 4, so the width tells which file was
  // loaded.
  QImage photo(8, 8, QImage::Format_RGB32);
  photo.fill(Qt::blue);
  ASSERT_TRUE(photo.save(QString::fromStdString(dir / "Pictures/JPEG/204.jpg"), "JPEG"));
  auto& m = CUiResManager::Instance();
  IPicture* a = m.LoadPicture(204, RT_BITMAP);
  ASSERT_NE(a, nullptr);
  // The same pointer, not just an equal picture, shows that the second load came from the cache.
  EXPECT_EQ(m.LoadPicture(204, RT_BITMAP), a);
  IPicture* j = m.LoadPicture(204, kPictureTypeJpeg);
  ASSERT_NE(j, nullptr);
  EXPECT_NE(j, a);
  EXPECT_EQ(m.LoadPicture(204, kPictureTypeJpeg), j);
  EXPECT_EQ(j->Width(), 8);
  EXPECT_EQ(m.LoadPicture(205, RT_BITMAP), nullptr);
  // A bitmap may also be kept as BMP.
  QImage bmp(3, 5, QImage::Format_RGB32);
  bmp.fill(Qt::green);
  ASSERT_TRUE(bmp.save(QString::fromStdString(dir / "Pictures/2/206.bmp"), "BMP"));
  IPicture* fromBmp = m.LoadPicture(206, RT_BITMAP);
  ASSERT_NE(fromBmp, nullptr);
  EXPECT_EQ(fromBmp->Height(), 5);
  EXPECT_EQ(m.LoadPicture(204, nullptr), nullptr);
  // Another resource folder: the cache is cleared and pictures come from there.
  nvk::test::TempDir other;
  QDir().mkpath(QString::fromStdString(other / "Pictures/2"));
  QImage wide(9, 2, QImage::Format_RGB32);
  // 9 wide against the 4 of the first 204: a stale cache entry would show in the width.
  wide.fill(Qt::black);
  ASSERT_TRUE(wide.save(QString::fromStdString(other / "Pictures/2/204.png")));
  EXPECT_EQ(m.SetResourceModule(other.path().c_str()), 0);
  IPicture* fromOther = m.LoadPicture(204, RT_BITMAP);
  ASSERT_NE(fromOther, nullptr);
  EXPECT_EQ(fromOther->Width(), 9);
  // Null leads back to the folder set in SetUp, where 204 is 4 wide.
  m.SetResourceModule(nullptr);
  EXPECT_EQ(m.LoadPicture(204, RT_BITMAP)->Width(), 4);
  // Cleared pictures stay valid for those who hold them; a new load gives a new picture.
  m.ClearPictureCache();
  // This pointer was loaded before two changes of folder and a clearing, and is still read.
  EXPECT_EQ(a->Width(), 4);
  IPicture* again = m.LoadPicture(204, RT_BITMAP);
  EXPECT_NE(again, nullptr);
}

TEST_F(UiPicturesTest, ColourKeysApplyAfterScalingAndPicturesDrawUpright) {
  WriteKeyedPicture(300);
  auto& m = CUiResManager::Instance();
  IPicture* p = m.LoadPicture(300, RT_BITMAP);
  ASSERT_NE(p, nullptr);
  auto dc = Dc::CreateMemoryDc(40, 20);
  // Green occurs nowhere in the picture, so a green pixel later means that nothing was drawn
  // there.
  dc->FillRect(RECT{0, 0, 40, 20}, RGB(0, 255, 0));
  EXPECT_EQ(CUiResManager::DrawPicture(nullptr, p, 0, 0, 8, 4, 0), -2);
  EXPECT_EQ(CUiResManager::DrawPicture(dc.get(), nullptr, 0, 0, 8, 4, 0), -2);
  // Stretched to 8×4 with the key: the red half stays, the magenta half shows the green ground.
  EXPECT_EQ(CUiResManager::DrawPicture(dc.get(), p, 0, 0, 8, 4, RGB(255, 0, 255)), 1);
  // Doubling puts source column 1 on columns 2 and 3 and source column 2 on 4 and 5. Columns 3 and
  // 4 are thus the seam, and pure colours on both sides show that scaling did not blend red with
  // the key.
  EXPECT_EQ(dc->GetPixel(0, 0), RGB(255, 0, 0));
  EXPECT_EQ(dc->GetPixel(3, 3), RGB(255, 0, 0));
  EXPECT_EQ(dc->GetPixel(4, 0), RGB(0, 255, 0));
  EXPECT_EQ(dc->GetPixel(7, 3), RGB(0, 255, 0));
  // Without a key everything is drawn, upright (row 0 stays on top).
  EXPECT_EQ(CUiResManager::DrawPicture(dc.get(), p, 10, 0, 14, 2, 0), 1);
  EXPECT_EQ(dc->GetPixel(10, 0), RGB(255, 0, 0));
  EXPECT_EQ(dc->GetPixel(13, 1), RGB(255, 0, 255));
  // Upright with and without a key: a picture whose top row is blue and bottom row green.
  QImage rows(2, 2, QImage::Format_RGB32);
  rows.setPixel(0, 0, qRgb(0, 0, 255));
  rows.setPixel(1, 0, qRgb(0, 0, 255));
  rows.setPixel(0, 1, qRgb(0, 255, 0));
  rows.setPixel(1, 1, qRgb(0, 255, 0));
  ASSERT_TRUE(rows.save(QString::fromStdString(dir / "Pictures/2/302.png")));
  IPicture* upright = m.LoadPicture(302, RT_BITMAP);
  ASSERT_NE(upright, nullptr);
  for (COLORREF key : {COLORREF{0}, RGB(255, 0, 255)}) {
    auto target = Dc::CreateMemoryDc(10, 10);
    EXPECT_EQ(CUiResManager::DrawPicture(target.get(), upright, 0, 0, 10, 10, key), 1);
    // Each source row covers five target rows, so rows 1 and 8 lie well away from the seam at row
    // 5.
    EXPECT_EQ(target->GetPixel(5, 1), RGB(0, 0, 255)) << key;
    EXPECT_EQ(target->GetPixel(5, 8), RGB(0, 255, 0)) << key;
  }
  // A key of a colour the picture lacks leaves it whole.
  EXPECT_EQ(CUiResManager::DrawPicture(dc.get(), p, 20, 0, 24, 2, RGB(1, 2, 3)), 1);
  EXPECT_EQ(dc->GetPixel(23, 0), RGB(255, 0, 255));
}

TEST_F(UiPicturesTest, DamagedPicturesAreNullAndHugeOnesAreRefusedBeforeAllocating) {
  WriteKeyedPicture(301);
  // Half of a valid file starts out as a proper PNG and breaks off later, unlike the other cases.
  const std::string good = nvk::test::ReadAll(dir / "Pictures/2/301.png");
  struct Case {
    int id;
    std::string bytes;
  };
  const Case cases[] = {
      {310, good.substr(0, good.size() / 2)},
      {311, std::string()},
      {312, "BM not a bitmap"},
      {313, HugePngHeader(30000, 30000)},
  };
  auto& m = CUiResManager::Instance();
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // LoadPicture reads them.
    std::ofstream(dir / ("Pictures/2/" + std::to_string(c.id) + ".png"), std::ios::binary) << c.bytes;
    EXPECT_EQ(m.LoadPicture(c.id, RT_BITMAP), nullptr) << c.id;
  }
  QByteArray huge = QByteArray::fromStdString(HugePngHeader(30000, 30000));
  EXPECT_TRUE(nvk::ui::DecodeOutsideImage(huge).isNull());
  // A large JPEG is scaled down while decoding instead.
  QImage big(400, 300, QImage::Format_RGB32);
  big.fill(Qt::red);
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  big.save(&buffer, "JPEG");
  // The limit is a pixel count: 400 by 300 is 120000 pixels against 12000 allowed, so each side
  // must shrink by a factor of about 3.2.
  QImage scaled = nvk::ui::DecodeOutsideImage(jpeg, 120 * 100);
  ASSERT_FALSE(scaled.isNull());
  EXPECT_LE(static_cast<int64_t>(scaled.width()) * scaled.height(), 120 * 100);
}

TEST_F(UiPicturesTest, ImageListsComeFromStripsWithAMaskColour) {
  QImage strip(48, 16, QImage::Format_RGB32);
  strip.fill(QColor(255, 0, 255));
  // Column 20 lies in the second cell of 16, at 20 - 16 = 4.
  strip.setPixel(20, 5, qRgb(0, 0, 255));
  auto cells = nvk::ui::SplitImageStrip(strip, 16, RGB(255, 0, 255));
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(qAlpha(cells[0].pixel(0, 0)), 0);
  // qRgb has full alpha, so this also checks that pixels of other colours stay opaque.
  EXPECT_EQ(cells[1].pixel(4, 5), qRgb(0, 0, 255));
}

TEST_F(UiPicturesTest, FontsFollowTheLanguageAndEarlierOnesStayValid) {
  auto& m = CUiResManager::Instance();
  m.SetLanguage(0, "English.dat");
  HFONT thin = m.GetFont(16, 100, 0);
  HFONT normal = m.GetFont(16, 500, 0);
  HFONT bold = m.GetFont(16, 600, 0);
  EXPECT_EQ(m.GetFont(16, 100, 0), thin);
  // Compares the fonts behind the handles; the handles themselves may differ.
  EXPECT_EQ(thin->font, normal->font) << "up to 500 draws regular";
  EXPECT_TRUE(bold->font.bold());
  EXPECT_EQ(QFontInfo(normal->font).family(), QStringLiteral("Liberation Sans"));
  // Returns the image by value, so that it outlives the context it was drawn in.
  auto render = [](HFONT f, const char* text) {
    auto dc = Dc::CreateMemoryDc(120, 30);
    dc->SelectObject(f);
    dc->SetBkMode(TRANSPARENT);
    dc->TextOutA(2, 2, text);
    dc->SelectObject(static_cast<HFONT>(nullptr));
    return *dc->Image();
  };
  EXPECT_EQ(render(thin, "Recover"), render(normal, "Recover"));
  EXPECT_NE(render(bold, "Recover"), render(normal, "Recover"));

  m.SetLanguage(4, "Japanese.dat");
  HFONT cjk = m.GetFont(16, 500, 0);
  EXPECT_NE(cjk, normal);
  EXPECT_EQ(QFontInfo(cjk->font).family(), QStringLiteral("Noto Sans CJK JP"));
  // The font handed out before the switch is still a valid font (used, not freed).
  QImage old = render(normal, "Recover");
  EXPECT_FALSE(old.isNull());
  EXPECT_EQ(QFontInfo(normal->font).family(), QStringLiteral("Liberation Sans"));
  // Japanese in "Arial" falls back to the CJK face: it draws ink, not empty boxes only.
  QImage jp = render(normal, "未割り当て");
  // Counts pixels darker than mid-grey; the ground is light, so these are strokes of the glyphs.
  int ink = 0;
  for (int y = 0; y < jp.height(); ++y) {
    for (int x = 0; x < jp.width(); ++x) ink += qGray(jp.pixel(x, y)) < 128;
  }
  EXPECT_GT(ink, 40);
  // The manager is shared, so the language is put back for the tests that follow.
  m.SetLanguage(0, "English.dat");
}

}  // namespace
