// GIMP's layered files: composites of visible layers (offsets, opacity, hidden layers, groups,
// masks) in every colour mode, tile compression, offset width and pixel precision, checked by
// probing pixels; damaged files (offsets past the end, lying tile data, shared and repeated
// offsets, huge sizes, byte-flipped and cut copies) refused or drawn in part, in bounded memory
// and time.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <bit>
#include <fstream>
#include <span>

#include "file_browser/readers/pictures/ImageDecoder.h"
#include "file_browser/readers/pictures/XcfReader.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/TempDir.h"
#include "tests/file_browser/readers/pictures/XcfWriter.h"

namespace nvk::test::xcfreader {
namespace {

using nvk::test::xcf::WriteXcf;
using nvk::test::xcf::XcfImage;
using nvk::test::xcf::XcfLayer;
using nvk::test::xcf::XcfLayout;

// width x height pixels made by a function of (x, y) returning the stored bytes of one pixel.
template <typename PixelFn>
std::vector<uint8_t> Pixels(uint32_t width, uint32_t height, PixelFn pixel) {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const std::vector<uint8_t> p = pixel(x, y);
      out.insert(out.end(), p.begin(), p.end());
    }
  }
  return out;
}

XcfLayer Layer(const std::string& name, uint32_t width, uint32_t height, uint32_t type, std::vector<uint8_t> pixels) {
  XcfLayer l;
  l.name = name;
  l.width = width;
  l.height = height;
  l.type = type;
  l.pixels = std::move(pixels);
  return l;
}

// The decoded pixel as non-premultiplied 0xAARRGGBB.
uint32_t PixelOf(const QImage& image, int x, int y) { return image.convertToFormat(QImage::Format_ARGB32).pixel(x, y); }

// Each of the four bytes within tolerance.
::testing::AssertionResult Near(uint32_t actual, uint32_t want, int tolerance = 2) {
  for (int shift = 0; shift < 32; shift += 8) {
    const int a = static_cast<int>((actual >> shift) & 0xFF), w = static_cast<int>((want >> shift) & 0xFF);
    if (std::abs(a - w) > tolerance) {
      return ::testing::AssertionFailure() << std::hex << "0x" << actual << " is not near 0x" << want;
    }
  }
  return ::testing::AssertionSuccess();
}

struct Probe {
  int x, y;
  uint32_t argb;
};

void ExpectProbes(const QImage& image, const std::vector<Probe>& probes) {
  for (const Probe& p : probes) EXPECT_TRUE(Near(PixelOf(image, p.x, p.y), p.argb)) << "at " << p.x << "," << p.y;
}

// Four RGB layers on a 150 x 100 canvas (three tiles by two, the edge tiles partial), topmost
// first: a hidden white cover; a green RGBA layer at (100, 70) reaching past the canvas, opaque
// in its upper 20 rows and clear below; a black 10 x 10 square at (10, 10) at half opacity; the
// background, red left of x = 75 and blue from it, its green component the row number.
XcfImage LayeredRgb(int version, int compression) {
  XcfImage image;
  image.version = version;
  image.width = 150;
  image.height = 100;
  image.compression = compression;
  XcfLayer cover = Layer("Cover", 150, 100, 0, Pixels(150, 100, [](uint32_t, uint32_t) {
                           return std::vector<uint8_t>{255, 255, 255};
                         }));
  cover.visible = false;
  XcfLayer green = Layer("Green", 70, 40, 1, Pixels(70, 40, [](uint32_t, uint32_t y) {
                           return std::vector<uint8_t>{0, 255, 0, static_cast<uint8_t>(y < 20 ? 255 : 0)};
                         }));
  green.x = 100;
  green.y = 70;
  XcfLayer shade = Layer("Shade", 10, 10, 0, Pixels(10, 10, [](uint32_t, uint32_t) {
                           return std::vector<uint8_t>{0, 0, 0};
                         }));
  shade.x = 10;
  shade.y = 10;
  shade.opacity = 128;
  XcfLayer background =
      Layer("Background", 150, 100, 0, Pixels(150, 100, [](uint32_t x, uint32_t y) {
              const bool left = x < 75;
              return std::vector<uint8_t>{static_cast<uint8_t>(left ? 255 : 0), static_cast<uint8_t>(y),
                                          static_cast<uint8_t>(left ? 0 : 255)};
            }));
  image.layers = {cover, green, shade, background};
  return image;
}

const std::vector<Probe> kLayeredProbes = {
    {0, 0, 0xFFFF0000},    {149, 0, 0xFF0000FF},  {0, 99, 0xFFFF6300},   {74, 50, 0xFFFF3200}, {75, 50, 0xFF0032FF},
    {100, 70, 0xFF00FF00}, {120, 75, 0xFF00FF00}, {149, 89, 0xFF00FF00}, {99, 70, 0xFF0046FF}, {120, 90, 0xFF005AFF},
    {149, 99, 0xFF0063FF}, {12, 12, 0xFF7F0600},  {19, 19, 0xFF7F0900},  {20, 20, 0xFFFF1400}, {5, 5, 0xFFFF0500},
};

TEST(XcfReader, LayersCompositeInStackOrderWithOffsetsOpacityAndVisibility) {
  // Versions 0 (no precision field), 1 and 11 (64-bit offsets); every tile compression.
  for (int version : {0, 1, 11}) {
    for (int compression : {0, 1, 2}) {
      SCOPED_TRACE("version " + std::to_string(version) + " compression " + std::to_string(compression));
      const std::string bytes = WriteXcf(LayeredRgb(version, compression));
      int w = 0, h = 0;
      ASSERT_TRUE(nvk::gui::XcfSize(bytes, &w, &h));
      EXPECT_EQ(w, 150);
      EXPECT_EQ(h, 100);
      QImage image;
      ASSERT_TRUE(nvk::gui::XcfDecode(bytes, 1 << 20, &image));
      ASSERT_EQ(image.size(), QSize(150, 100));
      ExpectProbes(image, kLayeredProbes);
    }
  }
}

TEST(XcfReader, GreyIndexedMaskedAndGroupedLayers) {
  struct Case {
    std::string label;
    XcfImage image;
    std::vector<Probe> probes;
  };
  std::vector<Case> cases;
  {
    // Grey with alpha over plain grey: a ramp by column in the upper half, clear below.
    XcfImage g;
    g.width = 100;
    g.height = 70;
    g.baseType = 1;
    g.layers = {
        Layer("Ramp", 100, 70, 3,
              Pixels(100, 70,
                     [](uint32_t x, uint32_t y) {
                       return std::vector<uint8_t>{static_cast<uint8_t>(x * 2), static_cast<uint8_t>(y < 35 ? 255 : 0)};
                     })),
        Layer("Flat", 100, 70, 2, Pixels(100, 70, [](uint32_t, uint32_t) { return std::vector<uint8_t>{200}; }))};
    cases.push_back({"grey", g, {{0, 0, 0xFF000000}, {99, 0, 0xFFC6C6C6}, {70, 34, 0xFF8C8C8C}, {50, 69, 0xFFC8C8C8}}});
  }
  {
    // Indexed with alpha over indexed: three colours by 25-pixel bands, an index past the map
    // at (5, 5), the last column clear (showing the blue background).
    XcfImage g;
    g.width = 70;
    g.height = 70;
    g.baseType = 2;
    g.compression = 2;
    g.colormap = {{{255, 0, 0}}, {{0, 255, 0}}, {{0, 0, 255}}};
    g.layers = {Layer("Bands", 70, 70, 5,
                      Pixels(70, 70,
                             [](uint32_t x, uint32_t y) {
                               const uint8_t index = x == 5 && y == 5 ? 7 : static_cast<uint8_t>(x / 25);
                               return std::vector<uint8_t>{index, static_cast<uint8_t>(x == 69 ? 0 : 255)};
                             })),
                Layer("Base", 70, 70, 4, Pixels(70, 70, [](uint32_t, uint32_t) { return std::vector<uint8_t>{2}; }))};
    cases.push_back(
        {"indexed",
         g,
         {{0, 0, 0xFFFF0000}, {30, 66, 0xFF00FF00}, {68, 69, 0xFF0000FF}, {69, 0, 0xFF0000FF}, {5, 5, 0xFF000000}}});
  }
  {
    // A yellow layer over black through its mask: shown left of x = 40, half shown from
    // x = 40 to 69, hidden from 70 (the mask crosses a tile edge).
    XcfImage g;
    g.width = 90;
    g.height = 66;
    g.compression = 1;
    XcfLayer yellow = Layer("Yellow", 90, 66, 1, Pixels(90, 66, [](uint32_t, uint32_t) {
                              return std::vector<uint8_t>{255, 255, 0, 255};
                            }));
    for (uint32_t y = 0; y < 66; ++y) {
      for (uint32_t x = 0; x < 90; ++x) yellow.mask.push_back(x < 40 ? 255 : x < 70 ? 128 : 0);
    }
    g.layers = {yellow, Layer("Black", 90, 66, 0, Pixels(90, 66, [](uint32_t, uint32_t) {
                                return std::vector<uint8_t>{0, 0, 0};
                              }))};
    cases.push_back({"mask", g, {{0, 0, 0xFFFFFF00}, {39, 65, 0xFFFFFF00}, {65, 64, 0xFF808000}, {70, 0, 0xFF000000}}});
  }
  {
    // Groups, topmost first: a hidden group whose visible member is green all over; a group at
    // half opacity holding a white block left of x = 32; the black background beside them.
    XcfImage g;
    g.width = 64;
    g.height = 64;
    g.version = 3;
    const auto solid = [](uint8_t v) {
      return Pixels(64, 64, [v](uint32_t, uint32_t) { return std::vector<uint8_t>{v, v, v, 255}; });
    };
    XcfLayer hiddenGroup = Layer("Hidden group", 64, 64, 1, solid(0));
    hiddenGroup.group = true;
    hiddenGroup.visible = false;
    hiddenGroup.path = {0};
    XcfLayer green = Layer("Green", 64, 64, 1, Pixels(64, 64, [](uint32_t, uint32_t) {
                             return std::vector<uint8_t>{0, 255, 0, 255};
                           }));
    green.path = {0, 0};
    XcfLayer halfGroup = Layer("Half group", 64, 64, 1, solid(0));
    halfGroup.group = true;
    halfGroup.opacity = 128;
    halfGroup.path = {1};
    XcfLayer white = Layer("White", 32, 64, 1, Pixels(32, 64, [](uint32_t, uint32_t) {
                             return std::vector<uint8_t>{255, 255, 255, 255};
                           }));
    white.path = {1, 0};
    XcfLayer black = Layer("Black", 64, 64, 1, solid(0));
    black.path = {2};
    g.layers = {hiddenGroup, green, halfGroup, white, black};
    cases.push_back(
        {"groups", g, {{0, 0, 0xFF808080}, {31, 63, 0xFF808080}, {32, 0, 0xFF000000}, {63, 63, 0xFF000000}}});
  }
  {
    // Nothing but a clear layer: a transparent picture.
    XcfImage g;
    g.width = 8;
    g.height = 8;
    g.layers = {Layer("Clear", 8, 8, 1, std::vector<uint8_t>(8 * 8 * 4, 0))};
    cases.push_back({"clear", g, {{0, 0, 0x00000000}, {7, 7, 0x00000000}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QImage image;
    ASSERT_TRUE(nvk::gui::XcfDecode(WriteXcf(c.image), 1 << 20, &image));
    ASSERT_EQ(image.size(), QSize(static_cast<int>(c.image.width), static_cast<int>(c.image.height)));
    ExpectProbes(image, c.probes);
  }
}

std::vector<uint8_t> Be(uint64_t value, int bytes) {
  std::vector<uint8_t> out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

TEST(XcfReader, HigherPrecisionsConvertToEightBitsAndUnknownOnesAreRefused) {
  struct Case {
    uint32_t precision;
    uint32_t componentBytes;
    uint32_t type;
    std::vector<uint64_t> components;  // one pixel as stored
    uint32_t want;
  };
  const auto f32 = [](float v) { return static_cast<uint64_t>(std::bit_cast<uint32_t>(v)); };
  const auto f64 = [](double v) { return std::bit_cast<uint64_t>(v); };
  const Case cases[] = {
      {150, 1, 0, {255, 128, 0}, 0xFFFF8000},
      // Linear light goes through the sRGB curve: 0.5 shows as 188; alpha stays linear.
      {100, 1, 1, {128, 0, 255, 128}, 0x80BC00FF},
      {250, 2, 1, {0xFFFF, 0x8000, 0, 0xFFFF}, 0xFFFF8000},
      {350, 4, 0, {0xFFFFFFFF, 0, 0x80000000}, 0xFFFF0080},
      {600, 4, 0, {f32(1.0f), f32(0.5f), f32(0.0f)}, 0xFFFFBC00},
      {550, 2, 1, {0, 0x3C00, 0x3800, 0x3C00}, 0xFF00FF80},  // half floats 0, 1, 0.5, 1
      {750, 8, 2, {f64(0.25)}, 0xFF404040},
      // Out of range and not-a-number components are clamped.
      {650, 4, 0, {f32(2.0f), f32(-1.0f), 0x7FC00000}, 0xFFFF0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.precision);
    XcfImage g;
    g.version = 7;
    g.width = 70;
    g.height = 65;
    g.precision = c.precision;
    g.componentBytes = c.componentBytes;
    g.baseType = c.type == 2 ? 1 : 0;
    g.compression = 1;
    std::vector<uint8_t> pixel;
    for (uint64_t v : c.components) {
      const std::vector<uint8_t> b = Be(v, static_cast<int>(c.componentBytes));
      pixel.insert(pixel.end(), b.begin(), b.end());
    }
    g.layers = {Layer("Deep", 70, 65, c.type, Pixels(70, 65, [&](uint32_t, uint32_t) { return pixel; }))};
    QImage image;
    ASSERT_TRUE(nvk::gui::XcfDecode(WriteXcf(g), 1 << 20, &image));
    ExpectProbes(image, {{0, 0, c.want}, {69, 64, c.want}});
  }
  // Precision codes no version defines, and the 64-bit ones before version 7.
  for (const auto& [version, precision] : std::vector<std::pair<int, uint32_t>>{{7, 999}, {7, 125}, {5, 600}, {4, 5}}) {
    XcfImage g;
    g.version = version;
    g.width = 4;
    g.height = 4;
    g.precision = precision;
    g.layers = {Layer("Any", 4, 4, 0, std::vector<uint8_t>(4 * 4 * 3, 9))};
    const std::string bytes = WriteXcf(g);
    int w = 0, h = 0;
    EXPECT_FALSE(nvk::gui::XcfSize(bytes, &w, &h)) << precision;
    QImage image;
    EXPECT_FALSE(nvk::gui::XcfDecode(bytes, 1 << 20, &image)) << precision;
  }
}

void Put32At(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

// One RGBA layer of 130 x 70 (three tiles by two) over a second, both opaque: damage aimed at
// the top one. The colour map, which an RGB picture ignores, follows the compression property.
XcfImage TwoLayers(int compression) {
  XcfImage g;
  g.width = 130;
  g.height = 70;
  g.compression = compression;
  g.colormap = {{{1, 2, 3}}, {{4, 5, 6}}};
  g.layers = {Layer("Top", 130, 70, 1,
                    Pixels(130, 70,
                           [](uint32_t x, uint32_t) {
                             return std::vector<uint8_t>{static_cast<uint8_t>(x), 200, 0, 255};
                           })),
              Layer("Under", 130, 70, 1, Pixels(130, 70, [](uint32_t, uint32_t) {
                      return std::vector<uint8_t>{0, 0, 255, 255};
                    }))};
  return g;
}

TEST(XcfReader, DamagedStructuresAreSkippedOrRefusedNeverTrusted) {
  enum Outcome { kRefused, kTopTileZeroMissing, kTopTileZeroOnly, kTopMissing, kWhole };
  struct Case {
    std::string label;
    int compression;
    std::function<void(std::string&, const XcfLayout&)> damage;
    Outcome outcome;
  };
  const Case cases[] = {
      {"intact", 1, [](std::string&, const XcfLayout&) {}, kWhole},
      {"layer past the end", 1,
       [](std::string& b, const XcfLayout& l) { Put32At(b, l.layerTable, static_cast<uint32_t>(b.size() + 100)); },
       kTopMissing},
      {"hierarchy past the end", 1,
       [](std::string& b, const XcfLayout& l) { Put32At(b, l.hierarchySlot[0], 0xFFFFFFF0u); }, kTopMissing},
      {"tile past the end", 1,
       [](std::string& b, const XcfLayout& l) { Put32At(b, l.tileSlots[0][0], static_cast<uint32_t>(b.size())); },
       kTopTileZeroMissing},
      {"run longer than the tile", 1,
       [](std::string& b, const XcfLayout& l) {
         b[l.tileAt[0][0]] = 127;  // a long run of 0xFFFF bytes
         b[l.tileAt[0][0] + 1] = static_cast<char>(0xFF);
         b[l.tileAt[0][0] + 2] = static_cast<char>(0xFF);
       },
       kTopTileZeroMissing},
      {"literal past the tile's data", 1,
       [](std::string& b, const XcfLayout& l) {
         // A tile's data end where the next tile's begin: three bytes before it, a literal of
         // 4096 bytes runs out.
         const size_t at = l.tileAt[0][1] - 3;
         b[at] = static_cast<char>(128);
         b[at + 1] = 0x10;
         b[at + 2] = 0;
         Put32At(b, l.tileSlots[0][0], static_cast<uint32_t>(at));
       },
       kTopTileZeroMissing},
      {"zlib stream too short", 2,
       [](std::string& b, const XcfLayout& l) {
         Put32At(b, l.tileSlots[0][0], static_cast<uint32_t>(l.tileAt[0][1] - 6));
       },
       kTopTileZeroMissing},
      {"zlib stream garbage", 2,
       [](std::string& b, const XcfLayout& l) { b.replace(l.tileAt[0][0], 8, std::string(8, '\x33')); },
       kTopTileZeroMissing},
      {"plain tile cut by the end of the file", 0,
       [](std::string& b, const XcfLayout& l) { Put32At(b, l.tileSlots[0][0], static_cast<uint32_t>(b.size() - 10)); },
       kTopTileZeroMissing},
      {"hierarchy of the wrong depth", 1,
       [](std::string& b, const XcfLayout& l) {
         const uint32_t at = static_cast<uint32_t>(static_cast<uint8_t>(b[l.hierarchySlot[0]])) << 24 |
                             static_cast<uint32_t>(static_cast<uint8_t>(b[l.hierarchySlot[0] + 1])) << 16 |
                             static_cast<uint32_t>(static_cast<uint8_t>(b[l.hierarchySlot[0] + 2])) << 8 |
                             static_cast<uint8_t>(b[l.hierarchySlot[0] + 3]);
         Put32At(b, at + 8, 3);
       },
       kTopMissing},
      {"layer larger than its tile table", 1,
       [](std::string& b, const XcfLayout& l) {
         Put32At(b, l.layerAt[0], 65535);
         Put32At(b, l.layerAt[0] + 4, 65535);
       },
       kTopMissing},
      {"both layers share one hierarchy", 1,
       [](std::string& b, const XcfLayout& l) { b.replace(l.hierarchySlot[1], 4, b.substr(l.hierarchySlot[0], 4)); },
       kWhole},
      {"every tile at the first one's data", 1,
       [](std::string& b, const XcfLayout& l) {
         for (size_t slot : l.tileSlots[0]) Put32At(b, slot, static_cast<uint32_t>(l.tileAt[0][0]));
       },
       kTopTileZeroOnly},
      {"both layers damaged", 1,
       [](std::string& b, const XcfLayout& l) {
         Put32At(b, l.hierarchySlot[0], 0xFFFFFFF0u);
         Put32At(b, l.hierarchySlot[1], 3);
       },
       kRefused},
      {"layer list without its end", 1, [](std::string& b, const XcfLayout& l) { b.resize(l.layerTable + 6); },
       kRefused},
      {"properties without their end", 1, [](std::string& b, const XcfLayout&) { b.resize(40); }, kRefused},
      {"compression unknown", 1, [](std::string& b, const XcfLayout&) { b[34] = 3; }, kRefused},
      // The colour map's count (after its type at 35 and length at 39) far past its length.
      {"colour map count huge", 1, [](std::string& b, const XcfLayout&) { Put32At(b, 43, 0xFFFFFFFFu); }, kWhole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    XcfLayout layout;
    std::string bytes = WriteXcf(TwoLayers(c.compression), &layout);
    c.damage(bytes, layout);
    QImage image;
    const bool made = nvk::gui::XcfDecode(bytes, 1 << 20, &image);
    ASSERT_EQ(made, c.outcome != kRefused);
    if (!made) continue;
    ASSERT_EQ(image.size(), QSize(130, 70));
    // Tile 0 of the top layer covers x < 64, y < 64; its neighbour starts at x = 64.
    const uint32_t top0 = 0xFF00C800 | 10u << 16, top1 = 0xFF00C800 | 100u << 16, under = 0xFF0000FF;
    switch (c.outcome) {
      case kWhole:
        ExpectProbes(image, {{10, 10, top0}, {100, 10, top1}});
        break;
      case kTopTileZeroMissing:
        ExpectProbes(image, {{10, 10, under}, {100, 10, top1}});
        break;
      case kTopTileZeroOnly:
        ExpectProbes(image, {{10, 10, top0}, {100, 10, under}});
        break;
      case kTopMissing:
        ExpectProbes(image, {{10, 10, under}, {100, 10, under}});
        break;
      case kRefused:
        break;
    }
  }
  // The layer list's end comes within a bounded count: 20,000 offsets to one layer are refused.
  {
    XcfImage g = TwoLayers(1);
    XcfLayout layout;
    std::string bytes = WriteXcf(g, &layout);
    std::string table;
    for (int i = 0; i < 20000; ++i) nvk::test::xcf::detail::Put32(table, static_cast<uint32_t>(layout.layerAt[0]));
    bytes.replace(layout.layerTable, 8, table);
    // The structures moved by the table's length: the layer's own offsets no longer hold, but the
    // list must be refused before any of it is read.
    QImage image;
    EXPECT_FALSE(nvk::gui::XcfDecode(bytes, 1 << 20, &image));
  }
}

TEST(XcfReader, WorkIsBoundedByTheBudgetAndTheCanvasByTheCap) {
  // Four opaque 64 x 64 layers: 4 x 4096 tile pixels to unpack.
  XcfImage g;
  g.width = 64;
  g.height = 64;
  for (int i = 0; i < 4; ++i) {
    g.layers.push_back(
        Layer("L" + std::to_string(i), 64, 64, 0, std::vector<uint8_t>(64 * 64 * 3, static_cast<uint8_t>(i))));
  }
  const std::string bytes = WriteXcf(g);
  QImage image;
  EXPECT_TRUE(nvk::gui::XcfDecode(bytes, 1 << 20, &image, 4 * 4096));
  EXPECT_FALSE(nvk::gui::XcfDecode(bytes, 1 << 20, &image, 4 * 4096 - 1));
  // A layer far off the canvas costs nothing to leave out.
  g.layers[0].x = 1 << 30;
  g.layers[1].y = -(1 << 30);
  EXPECT_TRUE(nvk::gui::XcfDecode(WriteXcf(g), 1 << 20, &image, 2 * 4096));
  // The canvas must fit the cap.
  EXPECT_FALSE(nvk::gui::XcfDecode(bytes, 64 * 64 - 1, &image));
  EXPECT_TRUE(nvk::gui::XcfDecode(bytes, 64 * 64, &image));
}

TEST(XcfReader, HugeHeadersAreRefusedInSmallMemoryThroughTheDecoder) {
  TempDir dir;
  XcfImage g = LayeredRgb(1, 1);
  const std::string good = WriteXcf(g);
  struct Hostile {
    uint32_t width, height;
    bool sizeRead;
  };
  const Hostile cases[] = {{65535, 65535, true}, {524288, 524288, true}, {524289, 8, false}, {0, 64, false}};
  for (const Hostile& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    std::string bytes = good;
    Put32At(bytes, 14, c.width);
    Put32At(bytes, 18, c.height);
    const std::string path = dir.path() + "/big.xcf";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      nvk::gui::QtImageDecoder decoder;
      int w = 0, h = 0;
      const bool sized = decoder.ReadSize(path, "xcf", &w, &h);
      nvk::platform::ArgbImage out;
      const bool made = sized && decoder.Decode(path, "xcf", 130, 104, &out);
      struct rusage ru {};
      ::getrusage(RUSAGE_SELF, &ru);
      // 0: as expected within 200 MB; 1: decoded; 2: the peak was too high; 3: size answer wrong.
      ::_exit(made ? 1 : ru.ru_maxrss > 200 * 1024 ? 2 : sized != c.sizeRead ? 3 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(XcfReader, FlippedAndCutFilesNeverCrash) {
  std::vector<std::string> samples = {WriteXcf(LayeredRgb(1, 1)), WriteXcf(LayeredRgb(11, 2)),
                                      WriteXcf(LayeredRgb(0, 0))};
  {
    XcfImage g;
    g.width = 70;
    g.height = 70;
    g.baseType = 2;
    g.colormap = {{{255, 0, 0}}, {{0, 0, 255}}};
    g.layers = {Layer("Bands", 70, 70, 5, Pixels(70, 70, [](uint32_t x, uint32_t) {
                        return std::vector<uint8_t>{static_cast<uint8_t>(x % 2), 255};
                      }))};
    g.layers[0].mask = std::vector<uint8_t>(70 * 70, 200);
    samples.push_back(WriteXcf(g));
  }
  ByteFlipper flipper(3737);
  const size_t rounds = FuzzCases(300);
  for (const std::string& sample : samples) {
    for (size_t round = 0; round < rounds; ++round) {
      // An exact-size heap copy, so that a read past the end is seen.
      std::string b = sample;
      if (round % 4 == 3) {
        b.resize(flipper.TruncatedLength(b.size()));
      } else if (round % 4 == 2) {
        flipper.PlantEdgeValue(std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data()), b.size()));
      } else {
        flipper.Flip(std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data()), b.size()), 1 + flipper.Below(6));
      }
      QImage image;
      int w = 0, h = 0;
      const bool sized = nvk::gui::XcfSize(b, &w, &h);
      if (nvk::gui::XcfDecode(b, 1 << 22, &image)) {
        ASSERT_TRUE(sized);
        EXPECT_EQ(image.size(), QSize(w, h));
      }
    }
  }
}

}  // namespace
}  // namespace nvk::test::xcfreader
