/*
 * Decodes PCX, TGA and PSD/PSB pictures into 32-bit ARGB images and passes XCF on to its own
 * reader. The public functions read a file's first bytes and choose the format from them, for PCX
 * and TGA together with the caller's hint. Each decoder here parses the header, applies the pixel
 * cap, checks that the remaining data could fill the picture, and only then allocates and unpacks
 * it. The output image is assigned as the last step, so a decoder here that returns false leaves
 * it as it was.
 */
#include "file_browser/readers/pictures/PictureReaders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/ByteReader.h"
#include "file_browser/readers/pictures/XcfReader.h"

namespace nvk::gui {

namespace {

// Larger files are not read into memory for a picture.
constexpr uint64_t kMaxFileBytes = 256ULL * 1024 * 1024;

// Checked reads from a file's bytes held in a string.
ByteReader BytesOf(const std::string& b) { return ByteReader(b.data(), b.size()); }

// The limits on each side keep the product below 2^60, so the 64-bit multiplication cannot
// overflow. The tighter width limit also keeps a row of four-byte pixels within an int.
bool FitsCap(int64_t width, int64_t height, int64_t maxPixels) {
  return width > 0 && height > 0 && width <= 0x7FFFFFFF / 4 && height <= 0x7FFFFFFF &&
         width * height <= maxPixels;
}

// A picture of width x height opaque black pixels, or a null picture when it cannot be made.
QImage NewPicture(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32);
  // The opaque fill matters to DecodePsd, which merges colour channels into the pixels one at a
  // time and leaves the alpha of an RGB picture as set here.
  if (!image.isNull()) image.fill(0xFF000000u);
  return image;
}

// ---- PCX -------------------------------------------------------------------------------------

struct PcxHeader {
  int width = 0;
  int height = 0;
  int bitsPerPixel = 0;
  int planes = 0;
  // Bytes of one plane in one row; a whole stored row is this times planes.
  int bytesPerLine = 0;
  bool rle = false;
};

// Needs the full 128-byte header, because pixel data is read from byte 128 on. Whether depth and
// planes can be decoded is left to PcxKindSupported.
bool ParsePcx(const ByteReader& b, PcxHeader* h) {
  if (!b.Has(0, 128) || b.U8(0) != 0x0A || b.U8(1) > 5 || b.U8(2) > 1) return false;
  const int xmin = b.U16(4), ymin = b.U16(6), xmax = b.U16(8), ymax = b.U16(10);
  if (xmax < xmin || ymax < ymin) return false;
  // The window's corners are inclusive: xmin 0 and xmax 639 make 640 pixels.
  h->width = xmax - xmin + 1;
  h->height = ymax - ymin + 1;
  h->bitsPerPixel = b.U8(3);
  h->planes = b.U8(65);
  h->bytesPerLine = b.U16(66);
  h->rle = b.U8(2) == 1;
  return true;
}

bool PcxKindSupported(const PcxHeader& h) {
  const int bpp = h.bitsPerPixel, planes = h.planes;
  if (!((bpp == 8 && (planes == 1 || planes == 3 || planes == 4)) || (bpp == 1 && (planes == 1 || planes == 4)) ||
        (bpp == 4 && planes == 1))) {
    return false;
  }
  // A line holds the plane's pixels; real files pad it to an even count, more is damage.
  const int64_t need = (static_cast<int64_t>(h.width) * bpp + 7) / 8;
  // The lower bound keeps the pixel loop of DecodePcx inside its row buffer: 10 pixels at 1 bit
  // need (10 + 7) / 8 = 2 bytes.
  return h.bytesPerLine >= need && h.bytesPerLine <= need + 64;
}

// Unpacks one stored row with all its planes into a buffer, then builds that row's ARGB pixels
// from it. Data that runs out before the last row fails the whole picture.
bool DecodePcx(const ByteReader& b, int64_t maxPixels, QImage* out) {
  PcxHeader h;
  if (!ParsePcx(b, &h) || !PcxKindSupported(h) || !FitsCap(h.width, h.height, maxPixels)) return false;
  // The colours: the 256-entry table after the data (marked by 12), else the header's 16.
  std::array<uint32_t, 256> palette{};
  for (int i = 0; i < 16; ++i) {
    palette[i] = 0xFF000000u | static_cast<uint32_t>(b.U8(16 + 3 * i)) << 16 |
                 static_cast<uint32_t>(b.U8(17 + 3 * i)) << 8 | b.U8(18 + 3 * i);
  }
  uint64_t dataEnd = b.size();
  if (h.bitsPerPixel == 8 && h.planes == 1) {
    // The size test keeps the table from overlapping the 128-byte header.
    if (b.size() >= 128 + 769 && b.U8(b.size() - 769) == 12) {
      const uint64_t at = b.size() - 768;
      for (int i = 0; i < 256; ++i) {
        palette[i] = 0xFF000000u | static_cast<uint32_t>(b.U8(at + 3 * i)) << 16 |
                     static_cast<uint32_t>(b.U8(at + 3 * i + 1)) << 8 | b.U8(at + 3 * i + 2);
      }
      // The pixel data now ends at the marker, so a short picture fails instead of reading palette
      // bytes as pixels.
      dataEnd = b.size() - 769;
    } else {
      // Without a table the indices are taken as grey levels: 0x80 becomes 0x808080.
      for (int i = 0; i < 256; ++i) palette[i] = 0xFF000000u | static_cast<uint32_t>(i) * 0x010101u;
    }
  } else if (h.bitsPerPixel == 1 && h.planes == 1) {
    // A single 1-bit plane ignores the header's colours: 0 is black and 1 is white.
    palette[0] = 0xFF000000u;
    palette[1] = 0xFFFFFFFFu;
  }
  const size_t lineBytes = static_cast<size_t>(h.bytesPerLine) * static_cast<size_t>(h.planes);
  // The data must be able to hold the picture (a run byte pair fills at most 63 bytes) before
  // its pixels are allocated: a short file cannot make a large allocation.
  const uint64_t available = dataEnd > 128 ? dataEnd - 128 : 0;
  const uint64_t needed = static_cast<uint64_t>(lineBytes) * static_cast<uint64_t>(h.height);
  // For example, 1000 bytes hold 500 pairs, which fill at most 31500 bytes. This is an upper bound
  // only, so the loop below still checks every read against dataEnd.
  if ((h.rle ? available / 2 * 63 : available) < needed) return false;
  QImage image = NewPicture(h.width, h.height);
  if (image.isNull()) return false;
  std::vector<uint8_t> line(lineBytes);
  uint64_t at = 128;
  // A run may go on into the next line.
  int runLeft = 0;
  uint8_t runValue = 0;
  for (int y = 0; y < h.height; ++y) {
    size_t i = 0;
    while (i < lineBytes) {
      if (!h.rle) {
        if (at >= dataEnd) return false;
        line[i++] = b.U8(at++);
        continue;
      }
      if (runLeft == 0) {
        if (at >= dataEnd) return false;
        const uint8_t c = b.U8(at++);
        // Two set top bits mark a run with its length in the low six: 0xC5 0x20 gives five bytes
        // of 0x20. A single data byte of 0xC0 or above therefore has to be stored as a run of one,
        // such as 0xC1 0xF0.
        if ((c & 0xC0) == 0xC0) {
          if (at >= dataEnd) return false;
          runLeft = c & 0x3F;
          runValue = b.U8(at++);
        } else {
          runLeft = 1;
          runValue = c;
        }
        if (runLeft == 0) continue;  // an empty run fills nothing
      }
      line[i++] = runValue;
      --runLeft;
    }
    auto* row = reinterpret_cast<uint32_t*>(image.scanLine(y));
    const size_t bpl = static_cast<size_t>(h.bytesPerLine);
    for (int x = 0; x < h.width; ++x) {
      const auto ux = static_cast<size_t>(x);
      uint32_t argb = 0xFF000000u;
      if (h.bitsPerPixel == 8 && h.planes == 1) {
        argb = palette[line[ux]];
      } else if (h.bitsPerPixel == 8) {
        // The planes of a row follow one another, bpl bytes apart: red, green, blue and, with four
        // planes, alpha.
        argb = static_cast<uint32_t>(line[ux]) << 16 | static_cast<uint32_t>(line[bpl + ux]) << 8 | line[2 * bpl + ux];
        argb |= h.planes == 4 ? static_cast<uint32_t>(line[3 * bpl + ux]) << 24 : 0xFF000000u;
      } else if (h.bitsPerPixel == 4) {
        // The high half of a byte is the left pixel: 0x3A gives index 3, then 10.
        argb = palette[(line[ux / 2] >> (ux % 2 == 0 ? 4 : 0)) & 0x0F];
      } else {
        int index = 0;
        for (int p = 0; p < h.planes; ++p) {
          // Each plane gives one bit of the index, plane 0 the lowest, and the leftmost pixel sits
          // in the top bit of its byte. Bits 1, 0, 1, 0 from planes 0 to 3 make index 5.
          index |= ((line[static_cast<size_t>(p) * bpl + ux / 8] >> (7 - ux % 8)) & 1) << p;
        }
        argb = palette[static_cast<size_t>(index)];
      }
      row[x] = argb;
    }
  }
  *out = std::move(image);
  return true;
}

// ---- TGA -------------------------------------------------------------------------------------

struct TgaHeader {
  int width = 0;
  int height = 0;
  int type = 0;  // 1 colour-mapped, 2 true colour, 3 grey; +8 run-length encoded
  int depth = 0;
  // Only whether this is above zero is used: it decides if the fourth byte of a 32-bit colour
  // counts as alpha.
  int alphaBits = 0;
  bool topDown = false;
  bool rightToLeft = false;
  // The index that the first stored map entry stands for: with 16 here, pixel value 20 uses stored
  // entry 4.
  int mapFirst = 0;
  int mapLength = 0;
  int mapBits = 0;
  uint64_t mapAt = 0;
  uint64_t dataAt = 0;
};

// The header, strictly checked: the format has no signature, so only a consistent header says
// the file is one.
bool ParseTga(const ByteReader& b, TgaHeader* h) {
  if (!b.Has(0, 18)) return false;
  const int idLength = b.U8(0), mapType = b.U8(1);
  h->type = b.U8(2);
  h->mapFirst = b.U16(3);
  h->mapLength = b.U16(5);
  h->mapBits = b.U8(7);
  h->width = b.U16(12);
  h->height = b.U16(14);
  h->depth = b.U8(16);
  const int descriptor = b.U8(17);
  h->alphaBits = descriptor & 0x0F;
  h->rightToLeft = (descriptor & 0x10) != 0;
  h->topDown = (descriptor & 0x20) != 0;
  if ((descriptor & 0xC0) != 0 || mapType > 1 || h->width == 0 || h->height == 0) return false;
  const int base = h->type & 7;
  // Without the run-length bit, only types 1 to 3 pass, so the accepted values are 1, 2, 3, 9, 10
  // and 11.
  if ((h->type & ~8) == 0 || (h->type & ~8) > 3) return false;
  const auto validMapBits = [](int bits) { return bits == 15 || bits == 16 || bits == 24 || bits == 32; };
  if (base == 1) {
    if (mapType != 1 || h->depth != 8 || h->mapLength == 0 || !validMapBits(h->mapBits)) return false;
  } else if (base == 2) {
    if (!(h->depth == 15 || h->depth == 16 || h->depth == 24 || h->depth == 32)) return false;
  } else if (h->depth != 8) {
    return false;
  }
  // A true-colour or grey picture may carry a map too. It goes unused, but its entry size must be
  // valid because its length is needed to find the pixels.
  if (mapType == 1 && !validMapBits(h->mapBits)) return false;
  // The ID field lies between header and map: with 10 ID bytes and 256 map entries of 24 bits, the
  // map starts at 28 and the pixels at 28 + 768 = 796. Neither position is checked against the
  // file's size here; DecodeTga does that.
  h->mapAt = 18 + static_cast<uint64_t>(idLength);
  const uint64_t mapBytes = mapType == 1 ? static_cast<uint64_t>(h->mapLength) * ((h->mapBits + 7) / 8) : 0;
  h->dataAt = h->mapAt + mapBytes;
  return true;
}

// One stored colour (15/16-bit 5-5-5, 24-bit BGR, 32-bit BGRA) as ARGB.
uint32_t TgaColour(const ByteReader& b, uint64_t at, int bits, bool alpha) {
  if (bits == 15 || bits == 16) {
    const int v = b.U16(at);
    // Spreads 0..31 over 0..255: 31 gives 255 and 16 gives 131. The sixteenth bit is ignored, so
    // these colours are opaque.
    const auto scale = [](int c) { return static_cast<uint32_t>(c * 255 / 31); };
    return 0xFF000000u | scale((v >> 10) & 31) << 16 | scale((v >> 5) & 31) << 8 | scale(v & 31);
  }
  const uint32_t rgb = static_cast<uint32_t>(b.U8(at + 2)) << 16 |
                       static_cast<uint32_t>(b.U8(at + 1)) << 8 | b.U8(at);
  // The fourth byte counts only when the header declares alpha bits; otherwise a file that leaves
  // it zero would come out fully transparent.
  return rgb | (bits == 32 && alpha ? static_cast<uint32_t>(b.U8(at + 3)) << 24 : 0xFF000000u);
}

// Walks the pixels in file order with one running count; colourOf turns stored bytes into a colour
// and place finds the position, so raw and run-length data share both.
bool DecodeTga(const ByteReader& b, int64_t maxPixels, QImage* out) {
  TgaHeader h;
  if (!ParseTga(b, &h) || !FitsCap(h.width, h.height, maxPixels) || !b.Has(h.mapAt, h.dataAt - h.mapAt)) {
    return false;
  }
  const uint64_t pixelBytes = static_cast<uint64_t>((h.depth + 7) / 8);
  const uint64_t pixels = static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.height);
  const bool rle = (h.type & 8) != 0;
  // The min stops the unsigned subtraction from wrapping when the header puts the pixels beyond
  // the end of the file.
  const uint64_t available = b.size() - std::min(b.size(), h.dataAt);
  // The data must be able to hold the picture (a packet covers at most 128 pixels) before its
  // pixels are allocated.
  const uint64_t least = rle ? (pixels + 127) / 128 * (1 + pixelBytes) : pixels * pixelBytes;
  // For example, 1000 run-length pixels of 24 bits take at least 8 packets of 4 bytes, 32 bytes in
  // all.
  if (available < least) return false;
  QImage image = NewPicture(h.width, h.height);
  if (image.isNull()) return false;
  const int base = h.type & 7;
  const auto colourOf = [&](uint64_t p) -> uint32_t {
    if (base == 3) return 0xFF000000u | static_cast<uint32_t>(b.U8(p)) * 0x010101u;
    if (base == 2) return TgaColour(b, p, h.depth, h.alphaBits > 0);
    const int index = b.U8(p) - h.mapFirst;
    // An index outside the stored map is drawn black rather than failing the picture, and never
    // reaches the map lookup.
    if (index < 0 || index >= h.mapLength) return 0xFF000000u;
    const uint64_t entry = static_cast<uint64_t>((h.mapBits + 7) / 8);
    return TgaColour(b, h.mapAt + static_cast<uint64_t>(index) * entry, h.mapBits, h.alphaBits > 0);
  };
  uint64_t at = h.dataAt;
  uint64_t done = 0;
  // Rows run bottom-up unless the header says otherwise: in a 4 x 3 picture, n = 5 is x 1, y 1,
  // while n = 1 is y 0 and lands in row 2. Callers keep n below the pixel count, which keeps row
  // and column inside the image.
  const auto place = [&](uint64_t n, uint32_t argb) {
    const int x = static_cast<int>(n % static_cast<uint64_t>(h.width));
    const int y = static_cast<int>(n / static_cast<uint64_t>(h.width));
    const int row = h.topDown ? y : h.height - 1 - y;
    const int column = h.rightToLeft ? h.width - 1 - x : x;
    reinterpret_cast<uint32_t*>(image.scanLine(row))[column] = argb;
  };
  while (done < pixels) {
    if (!rle) {
      if (!b.Has(at, pixelBytes)) return false;
      place(done++, colourOf(at));
      at += pixelBytes;
      continue;
    }
    if (!b.Has(at, 1)) return false;
    const uint8_t packet = b.U8(at++);
    // The low seven bits hold the count less one: 0x83 repeats one colour four times, 0x03 is
    // followed by four separate colours. Cutting the count to the pixels left keeps place inside
    // the image; a packet may still cross from one row into the next.
    const uint64_t count = std::min<uint64_t>((packet & 0x7F) + 1u, pixels - done);
    if ((packet & 0x80) != 0) {
      if (!b.Has(at, pixelBytes)) return false;
      const uint32_t argb = colourOf(at);
      at += pixelBytes;
      for (uint64_t i = 0; i < count; ++i) place(done++, argb);
    } else {
      if (!b.Has(at, count * pixelBytes)) return false;
      for (uint64_t i = 0; i < count; ++i, at += pixelBytes) place(done++, colourOf(at));
    }
  }
  *out = std::move(image);
  return true;
}

// ---- PSD / PSB -------------------------------------------------------------------------------

struct PsdHeader {
  bool large = false;  // PSB
  // Every channel in the file, including extra ones that are not drawn; the table of row lengths
  // covers them all.
  int channels = 0;
  int width = 0;
  int height = 0;
  int depth = 0;
  int mode = 0;
};

bool ParsePsd(const ByteReader& b, PsdHeader* h) {
  // The length test must come first, as the signature is compared through a raw pointer. The
  // numbers in this format are big-endian, unlike those of PCX and TGA.
  if (!b.Has(0, 26) || std::memcmp(b.Ptr(0, 4), "8BPS", 4) != 0) return false;
  const int version = b.U16BE(4);
  if (version != 1 && version != 2) return false;
  h->large = version == 2;
  h->channels = b.U16BE(12);
  const uint32_t height = b.U32BE(14), width = b.U32BE(18);
  const uint32_t limit = h->large ? 300000 : 30000;
  // Checked while still unsigned, so the conversion to int below cannot turn a huge side negative.
  if (h->channels < 1 || h->channels > 56 || width == 0 || height == 0 || width > limit || height > limit) {
    return false;
  }
  h->width = static_cast<int>(width);
  h->height = static_cast<int>(height);
  h->depth = b.U16BE(22);
  h->mode = b.U16BE(24);
  return true;
}

// The picture's colour channels (the rest are extra channels, left out).
int PsdColourChannels(int mode) {
  switch (mode) {
    case 0:  // bitmap
    case 1:  // greyscale
    case 2:  // indexed
    case 8:  // duotone: its first channel is the grey it prints
      return 1;
    case 3:
      return 3;
    case 4:
      return 4;
    default:
      return 0;
  }
}

// Skips the sections ahead of the pixels, then reads the merged picture one whole channel after
// another. Only the colour channels are unpacked; they come first, so the extra ones are simply
// not reached.
bool DecodePsd(const ByteReader& b, int64_t maxPixels, QImage* out) {
  PsdHeader h;
  if (!ParsePsd(b, &h) || !FitsCap(h.width, h.height, maxPixels)) return false;
  const int colours = PsdColourChannels(h.mode);
  if (colours == 0 || h.channels < colours) return false;
  if (!(h.depth == 8 || h.depth == 16 || (h.depth == 1 && h.mode == 0))) return false;
  // Colour mode data (an indexed picture's table), image resources, layers: each a length and
  // its bytes.
  uint64_t at = 26;
  if (!b.Has(at, 4)) return false;
  const uint64_t colourData = at + 4;
  const uint64_t colourLength = b.U32BE(at);
  if (!b.Has(colourData, colourLength)) return false;
  // The table is 256 reds, then 256 greens, then 256 blues, and any 8-bit index must find its
  // entry.
  if (h.mode == 2 && colourLength < 768) return false;
  at = colourData + colourLength;
  if (!b.Has(at, 4) || !b.Has(at + 4, b.U32BE(at))) return false;
  at += 4 + b.U32BE(at);
  const uint64_t lengthBytes = h.large ? 8 : 4;
  if (!b.Has(at, lengthBytes)) return false;
  // The layer section's length takes eight bytes in a PSB and four in a PSD. It is checked against
  // the file before being added to the position.
  const uint64_t layers = h.large ? b.U64BE(at) : b.U32BE(at);
  if (!b.Has(at + lengthBytes, layers)) return false;
  at += lengthBytes + layers;
  if (!b.Has(at, 2)) return false;
  const int compression = b.U16BE(at);
  at += 2;
  // 0 is raw rows and 1 is PackBits; other methods are refused.
  if (compression != 0 && compression != 1) return false;

  const uint64_t rowBytes =
      h.depth == 1 ? (static_cast<uint64_t>(h.width) + 7) / 8 : static_cast<uint64_t>(h.width) * (h.depth / 8);
  const uint64_t rows = static_cast<uint64_t>(h.height) * static_cast<uint64_t>(colours);
  // The compressed rows' lengths come first, for every channel of the file.
  const uint64_t countBytes = h.large ? 4 : 2;
  uint64_t dataAt = at;
  if (compression == 1) {
    // Counting only the drawn channels would start the data inside the table. With 100 rows and 4
    // channels a PSD has 800 bytes of lengths, of which an RGB picture uses the first 600.
    const uint64_t table = static_cast<uint64_t>(h.height) * static_cast<uint64_t>(h.channels) * countBytes;
    if (!b.Has(at, table)) return false;
    dataAt = at + table;
    // Each row takes at least one byte pair per 128 bytes it fills: a short file cannot make a
    // large allocation.
    const uint64_t leastRow = (rowBytes + 127) / 128 * 2;
    // Dividing the bytes left avoids a large product. For an 8-bit row of 300 pixels, leastRow is
    // (300 + 127) / 128 * 2 = 6.
    if (leastRow != 0 && rows > (b.size() - dataAt) / leastRow) return false;
  } else if (rowBytes != 0 && rows > (b.size() - std::min(b.size(), at)) / rowBytes) {
    return false;
  }

  QImage image = NewPicture(h.width, h.height);
  if (image.isNull()) return false;
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  uint64_t next = dataAt;
  for (int c = 0; c < colours; ++c) {
    for (int y = 0; y < h.height; ++y) {
      // Position in the length table, which lists all rows of channel 0, then all rows of channel
      // 1, and so on.
      const uint64_t index = static_cast<uint64_t>(c) * static_cast<uint64_t>(h.height) + static_cast<uint64_t>(y);
      if (compression == 0) {
        if (!b.Has(next, rowBytes)) return false;
        b.Copy(next, row.data(), static_cast<size_t>(rowBytes));
        next += rowBytes;
      } else {
        const uint64_t length = countBytes == 4 ? b.U32BE(at + index * 4) : b.U16BE(at + index * 2);
        if (!b.Has(next, length)) return false;
        // PackBits: n >= 0 copies n + 1 bytes, -127..-1 repeats the next byte 1 - n times.
        uint64_t in = next;
        const uint64_t end = next + length;
        size_t filled = 0;
        // Stops as soon as the row is full, so surplus packed bytes are not unpacked.
        while (in < end && filled < row.size()) {
          const auto n = static_cast<int8_t>(b.U8(in++));
          if (n >= 0) {
            const uint64_t literal = static_cast<uint64_t>(n) + 1;
            if (end - in < literal) return false;
            // A literal longer than the space left is cut to fit the row buffer.
            const size_t count = std::min<size_t>(static_cast<size_t>(literal), row.size() - filled);
            b.Copy(in, row.data() + filled, count);
            in += literal;
            // The control value -128 matches neither branch and is passed over as a no-op.
            filled += count;
          } else if (n != -128) {
            if (in >= end) return false;
            // A control byte of -3 writes 1 - (-3) = 4 copies of the byte after it.
            const size_t count = std::min<size_t>(static_cast<size_t>(1 - n), row.size() - filled);
            std::memset(row.data() + filled, b.U8(in++), count);
            filled += count;
          }
        }
        if (filled < row.size()) return false;
        // The next row starts where the table says, not where unpacking stopped, so leftover bytes
        // cannot shift the rows after it.
        next = end;
      }
      auto* line = reinterpret_cast<uint32_t*>(image.scanLine(y));
      for (int x = 0; x < h.width; ++x) {
        const auto ux = static_cast<size_t>(x);
        uint8_t v = 0;
        if (h.depth == 1) {
          // Set bits are black.
          v = ((row[ux / 8] >> (7 - ux % 8)) & 1) != 0 ? 0 : 255;
        } else {
          v = row[h.depth == 16 ? ux * 2 : ux];  // the high byte of a 16-bit sample
        }
        uint32_t& p = line[x];
        if (h.mode == 2) {
          const uint64_t t = colourData;
          p = 0xFF000000u | static_cast<uint32_t>(b.U8(t + v)) << 16 | static_cast<uint32_t>(b.U8(t + 256 + v)) << 8 |
              b.U8(t + 512 + v);
        } else if (colours == 1) {
          p = 0xFF000000u | static_cast<uint32_t>(v) * 0x010101u;
        } else if (c < 3) {
          // Channels 0, 1 and 2 go to shifts 16, 8 and 0. Only that byte is replaced, which keeps
          // what earlier passes wrote.
          const int shift = 16 - 8 * c;
          p = (p & ~(0xFFu << shift)) | static_cast<uint32_t>(v) << shift;
        } else {
          // CMYK samples are stored as 255 - ink: the black channel darkens the other three.
          const uint32_t r = ((p >> 16) & 0xFF) * v / 255, g = ((p >> 8) & 0xFF) * v / 255, bl = (p & 0xFF) * v / 255;
          // This is the last pass, when the other three channels are complete: a red of 200 under
          // a black sample of 128 becomes 200 * 128 / 255 = 100.
          p = 0xFF000000u | r << 16 | g << 8 | bl;
        }
      }
    }
  }
  *out = std::move(image);
  return true;
}

bool IsPsd(const std::string& head) { return head.size() >= 4 && head.compare(0, 4, "8BPS") == 0; }
// The header test alone could accept unrelated files, so the hint must name the format as well.
// The head must hold at least the 18 header bytes.
bool IsTga(const std::string& head, const std::string& hint) {
  TgaHeader h;
  return (hint == "tga" || hint == "vda" || hint == "icb" || hint == "vst") &&
         ParseTga(BytesOf(head), &h);
}
// A first byte of 0x0A is a weak sign, as it is also a line feed, so the hint is required here
// too.
bool IsPcx(const std::string& head, const std::string& hint) {
  return hint == "pcx" && head.size() >= 3 && static_cast<uint8_t>(head[0]) == 0x0A &&
         static_cast<uint8_t>(head[1]) <= 5 && static_cast<uint8_t>(head[2]) <= 1;
}

}  // namespace

bool IsOwnPictureFormat(const std::string& path, const std::string& hint) {
  std::string head;
  // 18 bytes are exactly what ParseTga needs.
  if (!ReadPictureFile(path, 18, kMaxFileBytes, &head)) return false;
  return IsPsd(head) || IsPcx(head, hint) || IsTga(head, hint) || IsXcf(head);
}

// Reads 128 bytes because ParsePcx needs its whole header; the PSD and TGA headers are shorter. A
// size does not promise a decodable picture: the colour mode, depth and compression of a PSD are
// judged only in DecodePsd.
bool OwnPictureSize(const std::string& path, const std::string& hint, int* width, int* height) {
  std::string head;
  if (!ReadPictureFile(path, 128, kMaxFileBytes, &head)) return false;
  const ByteReader b = BytesOf(head);
  if (IsPsd(head)) {
    PsdHeader h;
    if (!ParsePsd(b, &h)) return false;
    *width = h.width;
    *height = h.height;
    return true;
  }
  if (IsTga(head, hint)) {
    TgaHeader h;
    if (!ParseTga(b, &h)) return false;
    *width = h.width;
    *height = h.height;
    return true;
  }
  if (IsXcf(head)) return XcfSize(head, width, height);
  if (IsPcx(head, hint)) {
    PcxHeader h;
    if (!ParsePcx(b, &h) || !PcxKindSupported(h)) return false;
    *width = h.width;
    *height = h.height;
    return true;
  }
  return false;
}

// The format is determined again from the full contents, and the decoders here repeat the cap
// check on the header they parse, so nothing depends on the file staying unchanged between the two
// reads.
bool OwnPictureDecode(const std::string& path, const std::string& hint, int64_t maxPixels, QImage* out) {
  // The header alone first: a picture above the cap is refused before the file is read.
  int width = 0;
  int height = 0;
  if (!OwnPictureSize(path, hint, &width, &height) || !FitsCap(width, height, maxPixels)) return false;
  std::string bytes;
  if (!ReadPictureFile(path, 0, kMaxFileBytes, &bytes)) return false;
  const ByteReader b = BytesOf(bytes);
  if (IsPsd(bytes)) return DecodePsd(b, maxPixels, out);
  if (IsXcf(bytes)) return XcfDecode(bytes, maxPixels, out);
  if (IsPcx(bytes, hint)) return DecodePcx(b, maxPixels, out);
  if (IsTga(bytes.substr(0, 18), hint)) return DecodeTga(b, maxPixels, out);
  return false;
}

// Reads the first count bytes, or the whole file when count is 0. A shorter file still returns
// true with fewer bytes, so callers must check the length they got. The size limit applies to the
// whole file even when only its head is wanted.
bool ReadPictureFile(const std::string& path, size_t count, uint64_t maxFileBytes, std::string* bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Testing the open descriptor rather than the path means the checks apply to the very file that
  // is read. Directories, pipes and devices are refused, as their size does not tell how much can
  // be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxFileBytes) {
    ::close(fd);
    return false;
  }
  const size_t want = count == 0 ? static_cast<size_t>(st.st_size) : std::min(count, static_cast<size_t>(st.st_size));
  bytes->assign(want, '\0');
  size_t have = 0;
  while (have < want) {
    const ssize_t n = ::pread(fd, bytes->data() + have, want - have, static_cast<off_t>(have));
    // A read interrupted by a signal is repeated; an end of file or another error ends the loop
    // with what has been read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  // Drops the zero filling that was never overwritten, for instance when the file shrank after its
  // size was taken.
  bytes->resize(have);
  return true;
}

}  // namespace nvk::gui
