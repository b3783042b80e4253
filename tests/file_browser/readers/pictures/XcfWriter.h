// A small writer of GIMP's XCF files for tests (no tool on this system writes the format):
// layers with offsets, opacity, visibility, groups and masks; tiles stored plain, run-length
// encoded or zlib-compressed; 32-bit offsets below version 11 and 64-bit ones from it on. Pixels
// are given as stored: interleaved components, big-endian when wider than a byte.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace nvk::test::xcf {

struct XcfLayer {
  std::string name = "Layer";
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t type = 1;  // RGB, RGBA, grey, grey + alpha, indexed, indexed + alpha
  std::vector<uint8_t> pixels;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t opacity = 255;
  bool visible = true;
  bool group = false;
  std::vector<uint32_t> path;  // the item path of a layer in a group (and of the group)
  std::vector<uint8_t> mask;   // applied when not empty: one component per pixel
};

struct XcfImage {
  int version = 1;  // 0 writes "file"
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t baseType = 0;     // RGB, grey, indexed
  uint32_t precision = 150;  // written from version 4 on
  uint32_t componentBytes = 1;
  int compression = 1;  // none, run-length, zlib
  std::vector<std::array<uint8_t, 3>> colormap;
  std::vector<XcfLayer> layers;  // topmost first
};

// Where the writer put things, for tests that damage them.
struct XcfLayout {
  size_t layerTable = 0;                       // the first layer pointer
  std::vector<size_t> layerAt;                 // each layer's structure
  std::vector<size_t> hierarchySlot;           // each layer's hierarchy pointer
  std::vector<std::vector<size_t>> tileSlots;  // each layer's tile pointers, row after row
  std::vector<std::vector<size_t>> tileAt;     // each layer's tile data
};

namespace detail {

inline void Put32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
}

class XcfOut {
 public:
  explicit XcfOut(bool wide) : wide(wide) {}
  std::string bytes;
  void U32(uint32_t v) { Put32(bytes, v); }
  // A pointer slot to fill in later; returns its position.
  size_t Slot() {
    const size_t at = bytes.size();
    if (wide) U32(0);
    U32(0);
    return at;
  }
  void Fill(size_t slot, uint64_t value) {
    std::string v;
    if (wide) Put32(v, static_cast<uint32_t>(value >> 32));
    Put32(v, static_cast<uint32_t>(value));
    bytes.replace(slot, v.size(), v);
  }
  void Property(uint32_t type, const std::string& payload) {
    U32(type);
    U32(static_cast<uint32_t>(payload.size()));
    bytes += payload;
  }
  bool wide;
};

inline std::string U32s(std::initializer_list<uint32_t> values) {
  std::string s;
  for (uint32_t v : values) Put32(s, v);
  return s;
}

// Run-length codes per byte stream: runs of three or more, literal stretches between them;
// the long forms (127, 128 with a 16-bit count) for anything over 127.
inline std::string RleTile(const std::vector<uint8_t>& tile, size_t bpp) {
  std::string out;
  const size_t pixels = tile.size() / bpp;
  for (size_t stream = 0; stream < bpp; ++stream) {
    std::vector<uint8_t> v(pixels);
    for (size_t i = 0; i < pixels; ++i) v[i] = tile[i * bpp + stream];
    size_t i = 0;
    while (i < pixels) {
      size_t run = 1;
      while (i + run < pixels && v[i + run] == v[i] && run < 65535) ++run;
      if (run >= 3) {
        if (run <= 127) {
          out.push_back(static_cast<char>(run - 1));
        } else {
          out.push_back(static_cast<char>(127));
          out.push_back(static_cast<char>(run >> 8));
          out.push_back(static_cast<char>(run & 0xFF));
        }
        out.push_back(static_cast<char>(v[i]));
        i += run;
        continue;
      }
      size_t end = i;
      while (end < pixels && end - i < 65535) {
        if (end + 2 < pixels && v[end] == v[end + 1] && v[end] == v[end + 2]) break;
        ++end;
      }
      const size_t count = end - i;
      if (count <= 127) {
        out.push_back(static_cast<char>(256 - count));
      } else {
        out.push_back(static_cast<char>(128));
        out.push_back(static_cast<char>(count >> 8));
        out.push_back(static_cast<char>(count & 0xFF));
      }
      out.append(reinterpret_cast<const char*>(v.data() + i), count);
      i = end;
    }
  }
  return out;
}

inline std::string PackTile(const std::vector<uint8_t>& tile, size_t bpp, int compression) {
  if (compression == 1) return RleTile(tile, bpp);
  if (compression == 2) {
    uLongf size = compressBound(static_cast<uLong>(tile.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, tile.data(), static_cast<uLong>(tile.size()), 9) !=
        Z_OK) {
      throw std::runtime_error("zlib");
    }
    out.resize(size);
    return out;
  }
  return std::string(tile.begin(), tile.end());
}

// A hierarchy of width x height pixels of bpp bytes, its one level and its tiles, appended.
inline uint64_t WriteHierarchy(XcfOut& o, uint32_t width, uint32_t height, uint32_t bpp,
                               const std::vector<uint8_t>& pixels, int compression,
                               std::vector<size_t>* tileSlots = nullptr, std::vector<size_t>* tileAt = nullptr) {
  if (pixels.size() != static_cast<size_t>(width) * height * bpp) throw std::runtime_error("pixel count");
  const uint64_t at = o.bytes.size();
  o.U32(width);
  o.U32(height);
  o.U32(bpp);
  const size_t levelSlot = o.Slot();
  o.Slot();  // no smaller levels
  o.Fill(levelSlot, o.bytes.size());
  o.U32(width);
  o.U32(height);
  const uint32_t columns = (width + 63) / 64, rows = (height + 63) / 64;
  std::vector<size_t> pointerSlots;
  for (uint32_t t = 0; t < columns * rows; ++t) pointerSlots.push_back(o.Slot());
  o.Slot();
  if (tileSlots != nullptr) *tileSlots = pointerSlots;
  for (uint32_t row = 0; row < rows; ++row) {
    for (uint32_t column = 0; column < columns; ++column) {
      const uint32_t tw = std::min(64u, width - column * 64), th = std::min(64u, height - row * 64);
      std::vector<uint8_t> tile;
      for (uint32_t y = 0; y < th; ++y) {
        const size_t from = ((static_cast<size_t>(row) * 64 + y) * width + column * 64) * bpp;
        tile.insert(tile.end(), pixels.begin() + static_cast<ptrdiff_t>(from),
                    pixels.begin() + static_cast<ptrdiff_t>(from + static_cast<size_t>(tw) * bpp));
      }
      o.Fill(pointerSlots[row * columns + column], o.bytes.size());
      if (tileAt != nullptr) tileAt->push_back(o.bytes.size());
      o.bytes += PackTile(tile, bpp, compression);
    }
  }
  return at;
}

inline uint32_t Components(uint32_t type) { return std::array<uint32_t, 6>{3, 4, 1, 2, 1, 2}[type]; }

}  // namespace detail

inline std::string WriteXcf(const XcfImage& image, XcfLayout* layout = nullptr) {
  XcfLayout ignored;
  XcfLayout& where = layout != nullptr ? *layout : ignored;
  detail::XcfOut o(image.version >= 11);
  o.bytes = "gimp xcf ";
  if (image.version == 0) {
    o.bytes += "file";
  } else {
    const std::string n = std::to_string(image.version);
    o.bytes += "v" + std::string(3 - n.size(), '0') + n;
  }
  o.bytes.push_back('\0');
  o.U32(image.width);
  o.U32(image.height);
  o.U32(image.baseType);
  if (image.version >= 4) o.U32(image.precision);
  o.Property(17, std::string(1, static_cast<char>(image.compression)));
  if (!image.colormap.empty()) {
    std::string map = detail::U32s({static_cast<uint32_t>(image.colormap.size())});
    for (const auto& c : image.colormap) map.append(reinterpret_cast<const char*>(c.data()), 3);
    o.Property(1, map);
  }
  o.Property(0, "");
  std::vector<size_t> layerSlots;
  where.layerTable = o.bytes.size();
  for (size_t i = 0; i < image.layers.size(); ++i) layerSlots.push_back(o.Slot());
  o.Slot();
  o.Slot();  // no channels
  for (size_t i = 0; i < image.layers.size(); ++i) {
    const XcfLayer& l = image.layers[i];
    o.Fill(layerSlots[i], o.bytes.size());
    where.layerAt.push_back(o.bytes.size());
    o.U32(l.width);
    o.U32(l.height);
    o.U32(l.type);
    o.U32(static_cast<uint32_t>(l.name.size() + 1));
    o.bytes += l.name;
    o.bytes.push_back('\0');
    o.Property(6, detail::U32s({l.opacity}));
    o.Property(8, detail::U32s({l.visible ? 1u : 0u}));
    o.Property(15, detail::U32s({static_cast<uint32_t>(l.x), static_cast<uint32_t>(l.y)}));
    if (!l.mask.empty()) o.Property(11, detail::U32s({1}));
    if (l.group) o.Property(29, "");
    if (!l.path.empty()) {
      std::string path;
      for (uint32_t p : l.path) detail::Put32(path, p);
      o.Property(30, path);
    }
    o.Property(0, "");
    const size_t hierarchySlot = o.Slot();
    where.hierarchySlot.push_back(hierarchySlot);
    const size_t maskSlot = o.Slot();
    const uint32_t bytes = l.type >= 4 ? 1 : image.componentBytes;
    const uint32_t bpp = detail::Components(l.type) * bytes;
    // A group's own pixels are empty in the file: its members are drawn instead.
    const std::vector<uint8_t> pixels =
        l.group ? std::vector<uint8_t>(static_cast<size_t>(l.width) * l.height * bpp) : l.pixels;
    where.tileSlots.emplace_back();
    where.tileAt.emplace_back();
    o.Fill(hierarchySlot, detail::WriteHierarchy(o, l.width, l.height, bpp, pixels, image.compression,
                                                 &where.tileSlots.back(), &where.tileAt.back()));
    if (!l.mask.empty()) {
      o.Fill(maskSlot, o.bytes.size());
      o.U32(l.width);
      o.U32(l.height);
      o.U32(5);
      o.bytes += std::string("Mask", 4) + '\0';
      o.Property(0, "");
      const size_t maskHierarchy = o.Slot();
      o.Fill(maskHierarchy,
             detail::WriteHierarchy(o, l.width, l.height, image.componentBytes, l.mask, image.compression));
    }
  }
  return o.bytes;
}

}  // namespace nvk::test::xcf
