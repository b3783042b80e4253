// A picture of the program's own: decoded once, drawn stretched (nearest neighbour) and, with a
// colour key, without the pixels of that colour. The prepared forms of the last sizes and keys
// are kept, since every paint of every item draws its pictures again.
#pragma once

#include <QImage>

#include <cstdint>
#include <list>
#include <string>

#include "platform/GdiTypes.h"

class Dc;

class IPicture {
 public:
  explicit IPicture(QImage image) : m_image(std::move(image)) {}

  int Width() const { return m_image.width(); }
  int Height() const { return m_image.height(); }
  const QImage& Image() const { return m_image; }

  // The picture scaled to the size, with the colour key (0: none) made transparent.
  const QImage& Prepared(int width, int height, COLORREF transparent);

 private:
  struct Prepared_ {
    int width;
    int height;
    COLORREF key;
    QImage image;
  };
  QImage m_image;
  std::list<Prepared_> m_prepared;  // most recent first
};

namespace nvk::ui {

// Pixels above this many are refused in pictures from outside (previews, files from disks).
inline constexpr int64_t kMaxOutsidePixels = 64LL * 1024 * 1024;

// Decodes a picture from outside: the dimensions are read first; above the cap, the image is
// scaled down while decoding when the format allows it (JPEG), else refused. Null on failure.
QImage DecodeOutsideImage(const std::string& path, int64_t maxPixels = kMaxOutsidePixels);
QImage DecodeOutsideImage(const QByteArray& bytes, int64_t maxPixels = kMaxOutsidePixels);

// The pictures of an image list: a horizontal strip cut into square (or given-width) cells, the
// mask colour made transparent.
std::vector<QImage> SplitImageStrip(const QImage& strip, int cellWidth, COLORREF maskColour);

}  // namespace nvk::ui
