/*
 * Cuts picture files into rows of equally wide images and keeps them, with the scroll-bar thumbs,
 * in objects shared by the whole process. LoadBrowserPictures takes file names, image widths and
 * mask colours from the layout values, so those must be in place before its first call. The
 * results go into the single object behind GetBrowserPictures, whose loaded flag turns later calls
 * into no-ops until ResetBrowserPictures replaces the object.
 */
#include "file_browser/views/BrowserPictures.h"

#include <cstring>

#include "file_browser/LayoutValues.h"
#include "file_browser/views/FileSelScrollBar.h"

namespace FileSelCtrl {

namespace {

// A name that fills its whole field has no terminating zero, so the search for one stops at the
// field's size.
QString Name(const char* field, size_t size) {
  return QString::fromUtf8(field, static_cast<qsizetype>(strnlen(field, size)));
}

}  // namespace

std::vector<QImage> LoadPictureStrip(const QString& path, int width, int mask) {
  std::vector<QImage> out;
  QImage img;
  if (width <= 0 || !img.load(path) || img.width() < width) return out;
  img = img.convertToFormat(QImage::Format_ARGB32);
  QRgb key = 0;
  bool keyed = false;
  if (mask == kTopLeftMask) {
    key = img.pixel(0, 0) & 0xffffff;
    keyed = true;
  } else if (mask >= 0) {
    const uint32_t v = static_cast<uint32_t>(mask);
    // A colour reference keeps red in its lowest byte where QRgb keeps blue, so the bytes are
    // reordered first: 0x0000ff, a red mask, becomes 0xff0000.
    key = qRgb(static_cast<int>(v & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>((v >> 16) & 0xff)) & 0xffffff;
    keyed = true;
  }
  // Only the colour bits are compared, whatever the pixel's alpha; writing 0 clears the alpha too,
  // which makes the pixel transparent.
  if (keyed) {
    for (int y = 0; y < img.height(); ++y) {
      QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
      for (int x = 0; x < img.width(); ++x)
        if ((line[x] & 0xffffff) == key) line[x] = 0;
    }
  }
  // A strip of images of one width; a remainder narrower than an image is left out.
  const int count = img.width() / width;
  // With images 16 wide, a picture of 50 pixels gives 50 / 16 = 3 images and loses its last 2
  // columns.
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(img.copy(i * width, 0, width, img.height()));
  return out;
}

BrowserPictures& GetBrowserPictures() {
  static BrowserPictures pictures;
  return pictures;
}

void ResetBrowserPictures() {
  GetBrowserPictures() = BrowserPictures{};
  GetScrollBarImages() = ScrollBarImages{};
}

void LoadBrowserPictures(const std::string& folderPath) {
  BrowserPictures& bp = GetBrowserPictures();
  if (bp.loaded) return;
  // Set before the reading, so files that fail are not tried again on every call.
  bp.loaded = true;
  const LayoutValues& lv = GetLayoutValues();
  const QString folder = QString::fromStdString(folderPath);
  auto strip = [&](const char* file, size_t size, int width, int mask) {
    return LoadPictureStrip(folder + Name(file, size), width, mask);
  };
  bp.checkStates = strip(lv.checkState.fileName, sizeof lv.checkState.fileName, lv.checkState.itemWidth, lv.checkState.mask);
  const auto& vb = lv.viewButton;
  bp.iconViewButton = strip(vb.iconView, sizeof vb.iconView, vb.buttonWidth, kNoMask);
  bp.reportButton = strip(vb.reportView, sizeof vb.reportView, vb.buttonWidth, kNoMask);
  bp.splitterButton = strip(vb.splitterView, sizeof vb.splitterView, vb.buttonWidth, kNoMask);
  bp.previewButton = strip(vb.previewView, sizeof vb.previewView, vb.buttonWidth, kNoMask);
  bp.sortArrows = strip(lv.arrow.fileName, sizeof lv.arrow.fileName, lv.arrow.itemWidth, lv.arrow.mask);
  bp.lostFile = LoadPictureStrip(folder + "LostFile.bmp", 9, 16711935);
  const auto& tt = lv.treeTime;
  bp.dateGroups16 = strip(tt.fileName, sizeof tt.fileName, tt.itemWidth, tt.mask);
  bp.dateGroups32 = strip(tt.fileName32, sizeof tt.fileName32, tt.itemWidth32, kTopLeftMask);
  const auto& ty = lv.treeType;
  bp.typeGroups16 = strip(ty.fileName, sizeof ty.fileName, ty.itemWidth, ty.mask);
  bp.typeGroups32 = strip(ty.fileName32, sizeof ty.fileName32, ty.itemWidth32, kTopLeftMask);
  // The thumbs are whole pictures.
  ScrollBarImages& sb = GetScrollBarImages();
  const auto& s = lv.scrollBar;
  sb.normal.load(folder + Name(s.normal, sizeof s.normal));
  sb.hover.load(folder + Name(s.hover, sizeof s.hover));
  sb.pressed.load(folder + Name(s.click, sizeof s.click));
}

}  // namespace FileSelCtrl
