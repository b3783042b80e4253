#include "file_browser/readers/pictures/XcfReader.h"

#include <zlib.h>

#include <QImage>
#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_set>
#include <vector>

#include "base/ByteReader.h"

namespace nvk::gui {

namespace {

// The format's own limit on a side of the canvas and of a layer.
constexpr uint64_t kMaxSide = 524288;
constexpr int kTileSide = 64;
// Far more than any real picture has: a list running on past these is damage.
constexpr size_t kMaxLayers = 10000;
constexpr int kMaxProperties = 100000;
constexpr size_t kMaxPathDepth = 64;
constexpr uint32_t kMaxColours = 256;

// Property types read here.
enum : uint32_t {
  kPropEnd = 0,
  kPropColormap = 1,
  kPropOpacity = 6,
  kPropVisible = 8,
  kPropApplyMask = 11,
  kPropOffsets = 15,
  kPropCompression = 17,
  kPropGroupItem = 29,
  kPropItemPath = 30,
  kPropFloatOpacity = 33,
};

enum Compression { kNone = 0, kRle = 1, kZlib = 2 };

// Checked reads from the file's bytes (big-endian numbers).
ByteReader BytesOf(const std::string& b) { return ByteReader(b.data(), b.size()); }

// How one colour component is stored: its width in bytes, integer or floating point, and
// whether its values are linear light (colour components then need the sRGB curve).
struct Precision {
  int bytes = 1;
  bool isFloat = false;
  bool linear = false;
};

struct Header {
  int version = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t baseType = 0;
  Precision precision;
  bool widePointers = false;  // 64-bit offsets from version 11 on
  uint64_t propertiesAt = 0;
};

bool PrecisionOf(int version, uint32_t code, Precision* p) {
  const auto set = [p](int bytes, bool isFloat, bool linear) {
    *p = Precision{bytes, isFloat, linear};
    return true;
  };
  if (version == 4) {
    switch (code) {
      case 0:
        return set(1, false, false);
      case 1:
        return set(2, false, false);
      case 2:
        return set(4, false, true);
      case 3:
        return set(2, true, true);
      case 4:
        return set(4, true, true);
      default:
        return false;
    }
  }
  // Integer precisions kept their codes; the floating-point ones moved up by 100 at version 7.
  const bool linear = code % 100 == 0;
  if (code % 50 != 0 || code < 100) return false;
  switch (code - (linear ? 0 : 50)) {
    case 100:
      return set(1, false, linear);
    case 200:
      return set(2, false, linear);
    case 300:
      return set(4, false, linear);
    default:
      break;
  }
  const uint32_t floats = code - (linear ? 0 : 50) - (version >= 7 ? 100 : 0);
  switch (floats) {
    case 400:
      return set(2, true, linear);
    case 500:
      return set(4, true, linear);
    case 600:
      return version >= 7 ? set(8, true, linear) : false;
    default:
      return false;
  }
}

bool ParseHeader(const ByteReader& b, Header* h) {
  if (!b.Has(0, 26) || std::memcmp(b.Ptr(0, 9), "gimp xcf ", 9) != 0 || b.U8(13) != 0) return false;
  const char* tag = reinterpret_cast<const char*>(b.Ptr(9, 4));
  if (std::memcmp(tag, "file", 4) == 0) {
    h->version = 0;
  } else if (tag[0] == 'v' && std::isdigit(static_cast<unsigned char>(tag[1])) &&
             std::isdigit(static_cast<unsigned char>(tag[2])) && std::isdigit(static_cast<unsigned char>(tag[3]))) {
    h->version = (tag[1] - '0') * 100 + (tag[2] - '0') * 10 + (tag[3] - '0');
    // Numbers from 100 on were used by another program's files of a different layout.
    if (h->version >= 100) return false;
  } else {
    return false;
  }
  h->width = b.U32BE(14);
  h->height = b.U32BE(18);
  h->baseType = b.U32BE(22);
  if (h->width == 0 || h->height == 0 || h->width > kMaxSide || h->height > kMaxSide || h->baseType > 2) return false;
  h->propertiesAt = 26;
  if (h->version >= 4) {
    if (!b.Has(26, 4) || !PrecisionOf(h->version, b.U32BE(26), &h->precision)) return false;
    h->propertiesAt = 30;
  }
  h->widePointers = h->version >= 11;
  return true;
}

// Walks a property list starting at *at, handing each property's type, payload offset and
// length to use; leaves *at after the list's end mark. False when the list runs off the file
// or on without end.
template <typename Use>
bool WalkProperties(const ByteReader& b, uint64_t* at, Use use) {
  uint64_t p = *at;
  for (int count = 0; count < kMaxProperties; ++count) {
    if (!b.Has(p, 8)) return false;
    const uint32_t type = b.U32BE(p);
    uint64_t length = b.U32BE(p + 4);
    p += 8;
    if (type == kPropEnd) {
      *at = p;
      return true;
    }
    // Some old writers stored a colour map's length as 4 + n instead of 4 + 3n: its size comes
    // from its own count.
    if (type == kPropColormap && b.Has(p, 4) && b.U32BE(p) <= kMaxColours)
      length = 4 + 3ULL * b.U32BE(p);
    if (!b.Has(p, length)) return false;
    use(type, p, length);
    p += length;
  }
  return false;
}

uint64_t Pointer(const ByteReader& b, uint64_t at, bool wide) {
  return wide ? b.U64BE(at) : b.U32BE(at);
}

struct LayerInfo {
  uint64_t width = 0;
  uint64_t height = 0;
  uint32_t type = 0;  // RGB, RGBA, grey, grey + alpha, indexed, indexed + alpha
  bool visible = true;
  double opacity = 1.0;
  int64_t x = 0;
  int64_t y = 0;
  bool group = false;
  bool applyMask = false;
  std::vector<uint32_t> path;
  uint64_t hierarchy = 0;
  uint64_t mask = 0;
};

// A layer's or a channel's size, name and properties; the offset after its properties.
bool ParseItem(const ByteReader& b, uint64_t at, LayerInfo* item, bool isLayer, uint64_t* after) {
  if (!b.Has(at, isLayer ? 12 : 8)) return false;
  item->width = b.U32BE(at);
  item->height = b.U32BE(at + 4);
  at += 8;
  if (isLayer) {
    item->type = b.U32BE(at);
    at += 4;
  }
  if (item->width == 0 || item->height == 0 || item->width > kMaxSide || item->height > kMaxSide || item->type > 5) {
    return false;
  }
  if (!b.Has(at, 4) || !b.Has(at + 4, b.U32BE(at))) return false;
  at += 4 + static_cast<uint64_t>(b.U32BE(at));
  bool floatOpacity = false;
  const bool ok = WalkProperties(b, &at, [&](uint32_t type, uint64_t p, uint64_t length) {
    if (type == kPropOpacity && length >= 4 && !floatOpacity) {
      item->opacity = std::min<uint32_t>(b.U32BE(p), 255) / 255.0;
    } else if (type == kPropFloatOpacity && length >= 4) {
      const float f = std::bit_cast<float>(b.U32BE(p));
      item->opacity = std::isfinite(f) ? std::clamp(static_cast<double>(f), 0.0, 1.0) : 1.0;
      floatOpacity = true;
    } else if (type == kPropVisible && length >= 4) {
      item->visible = b.U32BE(p) != 0;
    } else if (type == kPropOffsets && length >= 8) {
      item->x = static_cast<int32_t>(b.U32BE(p));
      item->y = static_cast<int32_t>(b.U32BE(p + 4));
    } else if (type == kPropApplyMask && length >= 4) {
      item->applyMask = b.U32BE(p) != 0;
    } else if (type == kPropGroupItem) {
      item->group = true;
    } else if (type == kPropItemPath) {
      item->path.clear();
      for (uint64_t i = 0; i + 4 <= length && item->path.size() < kMaxPathDepth; i += 4) {
        item->path.push_back(b.U32BE(p + i));
      }
    }
  });
  *after = at;
  return ok;
}

// The first level of a hierarchy: its size must be the item's and its pixels bpp bytes wide.
struct Level {
  uint64_t columns = 0;
  uint64_t rows = 0;
  uint64_t tableAt = 0;  // one pointer per tile, row after row
};

bool ParseLevel(const ByteReader& b, uint64_t hierarchy, bool wide, const LayerInfo& item,
                uint32_t bpp, Level* level) {
  const uint64_t ps = wide ? 8 : 4;
  if (hierarchy == 0 || !b.Has(hierarchy, 12 + ps)) return false;
  if (b.U32BE(hierarchy) != item.width || b.U32BE(hierarchy + 4) != item.height ||
      b.U32BE(hierarchy + 8) != bpp) {
    return false;
  }
  const uint64_t at = Pointer(b, hierarchy + 12, wide);
  if (at == 0 || !b.Has(at, 8) || b.U32BE(at) != item.width || b.U32BE(at + 4) != item.height)
    return false;
  level->columns = (item.width + kTileSide - 1) / kTileSide;
  level->rows = (item.height + kTileSide - 1) / kTileSide;
  level->tableAt = at + 8;
  // Sides are at most 2^19, so the table's size fits easily in 64 bits.
  return b.Has(level->tableAt, level->columns * level->rows * ps);
}

// Unpacks one tile's pixels (interleaved, bpp bytes each) into out; false when its data are
// short, overrun the tile or do not inflate to exactly its size.
bool UnpackTile(const ByteReader& b, uint64_t at, uint64_t end, int compression, size_t pixels,
                uint32_t bpp, uint8_t* out) {
  const size_t size = pixels * bpp;
  if (at >= end || end > b.size()) return false;
  const uint64_t available = end - at;
  if (compression == kNone) {
    if (available < size) return false;
    b.Copy(at, out, size);
    return true;
  }
  if (compression == kZlib) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(b.Ptr(at, available));
    z.avail_in = static_cast<uInt>(std::min<uint64_t>(available, std::numeric_limits<uInt>::max()));
    z.next_out = out;
    z.avail_out = static_cast<uInt>(size);
    const int result = inflate(&z, Z_FINISH);
    const bool filled = z.avail_out == 0 && (result == Z_STREAM_END || result == Z_OK || result == Z_BUF_ERROR);
    inflateEnd(&z);
    return filled;
  }
  // Run-length: each byte of a pixel is its own stream, all the tile's first bytes, then all its
  // second bytes. A code below 127 repeats the next byte code + 1 times; 127 repeats it as many
  // times as the next two bytes say; 128 copies that many literal bytes; above 128, 256 - code.
  uint64_t p = at;
  for (uint32_t stream = 0; stream < bpp; ++stream) {
    size_t done = 0;
    while (done < pixels) {
      if (p >= end) return false;
      const uint8_t code = b.U8(p++);
      size_t count = 0;
      bool literal = false;
      if (code < 127) {
        count = code + 1u;
      } else if (code == 127 || code == 128) {
        if (end - p < 2) return false;
        count = static_cast<size_t>(b.U8(p)) << 8 | b.U8(p + 1);
        p += 2;
        literal = code == 128;
      } else {
        count = 256u - code;
        literal = true;
      }
      if (count > pixels - done) return false;
      if (literal) {
        if (end - p < count) return false;
        for (size_t i = 0; i < count; ++i) out[(done + i) * bpp + stream] = b.U8(p + i);
        p += count;
      } else {
        if (p >= end) return false;
        const uint8_t value = b.U8(p++);
        for (size_t i = 0; i < count; ++i) out[(done + i) * bpp + stream] = value;
      }
      done += count;
    }
  }
  return true;
}

double HalfToDouble(uint16_t h) {
  const int exponent = (h >> 10) & 31;
  const int mantissa = h & 1023;
  double v = 0;
  if (exponent == 0) {
    v = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    v = mantissa != 0 ? std::nan("") : std::numeric_limits<double>::infinity();
  } else {
    v = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (h & 0x8000) != 0 ? -v : v;
}

uint8_t ToByte(double v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 1) return 255;
  return static_cast<uint8_t>(std::lround(v * 255.0));
}

// Converts stored components to 8-bit gamma-encoded values.
class ComponentReader {
 public:
  explicit ComponentReader(const Precision& p) : precision(p) {
    for (int i = 0; i < 256; ++i) {
      const double v = i / 255.0;
      encode8[static_cast<size_t>(i)] = ToByte(Encode(v));
    }
  }
  uint8_t Read(const uint8_t* c, bool alpha) const {
    if (precision.bytes == 1 && !precision.isFloat) {
      return precision.linear && !alpha ? encode8[*c] : *c;
    }
    double v = 0;
    if (!precision.isFloat) {
      uint64_t raw = 0;
      for (int i = 0; i < precision.bytes; ++i) raw = raw << 8 | c[i];
      v = static_cast<double>(raw) / static_cast<double>((1ULL << (8 * precision.bytes)) - 1);
    } else if (precision.bytes == 2) {
      v = HalfToDouble(static_cast<uint16_t>(c[0] << 8 | c[1]));
    } else if (precision.bytes == 4) {
      v = std::bit_cast<float>(static_cast<uint32_t>(c[0]) << 24 | static_cast<uint32_t>(c[1]) << 16 |
                               static_cast<uint32_t>(c[2]) << 8 | c[3]);
    } else {
      uint64_t raw = 0;
      for (int i = 0; i < 8; ++i) raw = raw << 8 | c[i];
      v = std::bit_cast<double>(raw);
    }
    return ToByte(precision.linear && !alpha ? Encode(v) : v);
  }

 private:
  static double Encode(double v) {
    if (!(v > 0)) return 0;
    if (v >= 1) return 1;
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  }
  Precision precision;
  std::array<uint8_t, 256> encode8{};
};

int ComponentsOf(uint32_t type) {
  static constexpr int kCounts[] = {3, 4, 1, 2, 1, 2};
  return kCounts[type];
}

class Compositor {
 public:
  Compositor(const ByteReader& bytes, const Header& header, QImage* canvas, uint64_t budget)
      : b(bytes), h(header), image(canvas), work(budget), components(header.precision) {}

  std::vector<uint32_t> colours;
  int compression = kNone;
  bool budgetSpent = false;

  // Draws one layer over what is drawn; false when nothing of it could be read.
  bool Draw(const LayerInfo& layer, double opacity) {
    const int count = ComponentsOf(layer.type);
    const bool indexed = layer.type >= 4;
    if (indexed && (h.precision.bytes != 1 || h.precision.isFloat)) return false;
    const uint32_t bpp = static_cast<uint32_t>(count * (indexed ? 1 : h.precision.bytes));
    if (!hierarchies.insert(layer.hierarchy).second) return false;
    Level level;
    if (!ParseLevel(b, layer.hierarchy, h.widePointers, layer, bpp, &level)) return false;
    Level maskLevel;
    bool masked = false;
    if (layer.applyMask && layer.mask != 0) {
      LayerInfo mask;
      uint64_t after = 0;
      const uint64_t ps = h.widePointers ? 8 : 4;
      // A damaged mask is left out: the layer shows unmasked.
      if (ParseItem(b, layer.mask, &mask, false, &after) && mask.width == layer.width && mask.height == layer.height &&
          b.Has(after, ps)) {
        const uint64_t maskHierarchy = Pointer(b, after, h.widePointers);
        masked =
            hierarchies.insert(maskHierarchy).second &&
            ParseLevel(b, maskHierarchy, h.widePointers, layer, static_cast<uint32_t>(h.precision.bytes), &maskLevel);
      }
    }
    // The part of the layer on the canvas, in the layer's own coordinates.
    const int64_t left = std::max<int64_t>(0, -layer.x);
    const int64_t top = std::max<int64_t>(0, -layer.y);
    const int64_t right = std::min<int64_t>(static_cast<int64_t>(layer.width), static_cast<int64_t>(h.width) - layer.x);
    const int64_t bottom =
        std::min<int64_t>(static_cast<int64_t>(layer.height), static_cast<int64_t>(h.height) - layer.y);
    if (left >= right || top >= bottom) return true;
    const auto alpha = static_cast<uint32_t>(std::lround(opacity * 255.0));
    bool any = false;
    for (int64_t row = top / kTileSide; row <= (bottom - 1) / kTileSide; ++row) {
      for (int64_t column = left / kTileSide; column <= (right - 1) / kTileSide; ++column) {
        const uint64_t index = static_cast<uint64_t>(row) * level.columns + static_cast<uint64_t>(column);
        const int tw =
            static_cast<int>(std::min<int64_t>(kTileSide, static_cast<int64_t>(layer.width) - column * kTileSide));
        const int th =
            static_cast<int>(std::min<int64_t>(kTileSide, static_cast<int64_t>(layer.height) - row * kTileSide));
        const auto pixels = static_cast<size_t>(tw) * static_cast<size_t>(th);
        if (!Spend(pixels * (masked ? 2 : 1))) return any;
        if (!Tile(level, index, bpp, pixels, tiles.data())) continue;
        if (masked && !Tile(maskLevel, index, static_cast<uint32_t>(h.precision.bytes), pixels, maskTile.data())) {
          continue;
        }
        any = true;
        const int64_t x0 = column * kTileSide, y0 = row * kTileSide;
        for (int ty = 0; ty < th; ++ty) {
          const int64_t ly = y0 + ty;
          if (ly < top || ly >= bottom) continue;
          auto* line = reinterpret_cast<uint32_t*>(image->scanLine(static_cast<int>(ly + layer.y)));
          for (int tx = 0; tx < tw; ++tx) {
            const int64_t lx = x0 + tx;
            if (lx < left || lx >= right) continue;
            const size_t i = static_cast<size_t>(ty) * static_cast<size_t>(tw) + static_cast<size_t>(tx);
            uint32_t a = 0;
            const uint32_t rgb = Colour(layer.type, tiles.data() + i * bpp, &a);
            a = a * alpha;  // up to 255 * 255
            if (masked)
              a = a * components.Read(maskTile.data() + i * static_cast<size_t>(h.precision.bytes), true) / 255;
            a = (a + 127) / 255;
            if (a == 0) continue;
            uint32_t& d = line[lx + layer.x];
            if (a == 255) {
              d = 0xFF000000u | rgb;
              continue;
            }
            // Over, on premultiplied pixels: the source's share plus what its alpha leaves through.
            const uint32_t keep = 255 - a;
            const auto over = [&](uint32_t source, int shift) {
              return std::min<uint32_t>(255, source + (((d >> shift) & 0xFF) * keep + 127) / 255) << shift;
            };
            d = over(a, 24) | over(((rgb >> 16) & 0xFF) * a / 255, 16) | over(((rgb >> 8) & 0xFF) * a / 255, 8) |
                over((rgb & 0xFF) * a / 255, 0);
          }
        }
      }
    }
    return any;
  }

 private:
  bool Spend(uint64_t pixels) {
    if (pixels > work) {
      budgetSpent = true;
      return false;
    }
    work -= pixels;
    return true;
  }

  // One tile of a level unpacked; its data end where the next tile's begin when they follow it,
  // else at the end of the file. A tile offset met before (tiles are never shared) is refused.
  bool Tile(const Level& level, uint64_t index, uint32_t bpp, size_t pixels, uint8_t* out) {
    const uint64_t ps = h.widePointers ? 8 : 4;
    const uint64_t count = level.columns * level.rows;
    const uint64_t at = Pointer(b, level.tableAt + index * ps, h.widePointers);
    if (at == 0 || !tileOffsets.insert(at).second) return false;
    uint64_t end = b.size();
    if (index + 1 < count) {
      const uint64_t next = Pointer(b, level.tableAt + (index + 1) * ps, h.widePointers);
      if (next > at && next < end) end = next;
    }
    return UnpackTile(b, at, end, compression, pixels, bpp, out);
  }

  // The pixel's colour (0xRRGGBB) and alpha (0..255).
  uint32_t Colour(uint32_t type, const uint8_t* p, uint32_t* alpha) const {
    const size_t step = type >= 4 ? 1 : static_cast<size_t>(h.precision.bytes);
    const bool hasAlpha = type % 2 == 1;
    *alpha = hasAlpha ? components.Read(p + step * static_cast<size_t>(ComponentsOf(type) - 1), true) : 255;
    if (type <= 1) {
      return static_cast<uint32_t>(components.Read(p, false)) << 16 |
             static_cast<uint32_t>(components.Read(p + step, false)) << 8 | components.Read(p + 2 * step, false);
    }
    if (type <= 3) return static_cast<uint32_t>(components.Read(p, false)) * 0x010101u;
    // Indexed: an index past the colour map shows black, as the program that writes the format does.
    return p[0] < colours.size() ? colours[p[0]] : 0;
  }

  const ByteReader& b;
  const Header& h;
  QImage* image;
  uint64_t work;
  ComponentReader components;
  std::unordered_set<uint64_t> hierarchies;
  std::unordered_set<uint64_t> tileOffsets;
  // Up to four components of 8 bytes per pixel.
  std::vector<uint8_t> tiles = std::vector<uint8_t>(kTileSide * kTileSide * 32);
  std::vector<uint8_t> maskTile = std::vector<uint8_t>(kTileSide * kTileSide * 8);
};

}  // namespace

bool IsXcf(const std::string& head) { return head.size() >= 14 && head.compare(0, 9, "gimp xcf ") == 0; }

bool XcfSize(const std::string& head, int* width, int* height) {
  Header h;
  if (!ParseHeader(BytesOf(head), &h)) return false;
  *width = static_cast<int>(h.width);
  *height = static_cast<int>(h.height);
  return true;
}

bool XcfDecode(const std::string& bytes, int64_t maxPixels, QImage* out, uint64_t workBudget) {
  const ByteReader b = BytesOf(bytes);
  Header h;
  if (!ParseHeader(b, &h)) return false;
  if (static_cast<int64_t>(h.width) * static_cast<int64_t>(h.height) > maxPixels) return false;

  uint64_t at = h.propertiesAt;
  std::vector<uint32_t> colours;
  int compression = kNone;
  bool knownCompression = true;
  const bool ok = WalkProperties(b, &at, [&](uint32_t type, uint64_t p, uint64_t length) {
    if (type == kPropCompression && length >= 1) {
      compression = b.U8(p);
      knownCompression = compression <= kZlib;
    } else if (type == kPropColormap && length >= 4) {
      const uint32_t n = std::min<uint32_t>(b.U32BE(p), static_cast<uint32_t>((length - 4) / 3));
      colours.clear();
      for (uint32_t i = 0; i < n && i < kMaxColours; ++i) {
        const uint64_t c = p + 4 + 3ULL * i;
        colours.push_back(static_cast<uint32_t>(b.U8(c)) << 16 | static_cast<uint32_t>(b.U8(c + 1)) << 8 | b.U8(c + 2));
      }
    }
  });
  if (!ok || !knownCompression) return false;

  // The layer list, topmost first, ends with a zero offset.
  const bool wide = h.widePointers;
  const uint64_t ps = wide ? 8 : 4;
  std::vector<LayerInfo> layers;
  std::unordered_set<uint64_t> seen;
  bool damaged = false;
  for (size_t listed = 0;; ++listed) {
    if (!b.Has(at, ps)) return false;
    const uint64_t layerAt = Pointer(b, at, wide);
    at += ps;
    if (layerAt == 0) break;
    if (listed >= kMaxLayers) return false;
    if (!seen.insert(layerAt).second) continue;
    LayerInfo layer;
    uint64_t after = 0;
    if (!ParseItem(b, layerAt, &layer, true, &after) || !b.Has(after, 2 * ps)) {
      damaged = true;
      continue;
    }
    layer.hierarchy = Pointer(b, after, wide);
    layer.mask = Pointer(b, after + ps, wide);
    layers.push_back(std::move(layer));
  }

  // A layer inside groups shows only when every group around it shows, and through their
  // opacities. A group's own pixels are its members' composite, drawn through them.
  std::map<std::vector<uint32_t>, const LayerInfo*> groups;
  for (const LayerInfo& layer : layers) {
    if (layer.group && !layer.path.empty()) groups.emplace(layer.path, &layer);
  }
  QImage canvas(static_cast<int>(h.width), static_cast<int>(h.height), QImage::Format_ARGB32_Premultiplied);
  if (canvas.isNull()) return false;
  canvas.fill(0u);
  Compositor compositor(b, h, &canvas, workBudget);
  compositor.colours = std::move(colours);
  compositor.compression = compression;
  bool anyVisible = false;
  bool anyDrawn = false;
  for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
    if (layer->group || !layer->visible) continue;
    bool shown = true;
    double opacity = layer->opacity;
    for (size_t depth = layer->path.size(); depth > 1 && shown; --depth) {
      const std::vector<uint32_t> parent(layer->path.begin(), layer->path.begin() + static_cast<ptrdiff_t>(depth - 1));
      const auto group = groups.find(parent);
      if (group == groups.end()) continue;
      shown = group->second->visible;
      opacity *= group->second->opacity;
    }
    if (!shown) continue;
    anyVisible = true;
    if (compositor.Draw(*layer, opacity)) anyDrawn = true;
    if (compositor.budgetSpent) return false;
  }
  // Nothing drawn is a picture only when nothing was there to draw: all layers hidden.
  if (!anyDrawn && (anyVisible || damaged)) return false;
  *out = std::move(canvas);
  return true;
}

}  // namespace nvk::gui
