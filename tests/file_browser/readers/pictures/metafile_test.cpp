// Metafile pictures: WMF (placeable and plain) and EMF drawn by our players. Drawings converted
// by LibreOffice are probed where their shapes lie; hand-built records check each mapping,
// object and state rule; damaged and hostile files end early without harm.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "file_browser/readers/pictures/Metafiles.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"
#include "tests/platform/gui/GuiTestSupport.h"

// A small quarantine, so that the memory the sanitizer keeps back from freed blocks does not
// hide what drawing itself holds; no single allocation may pass 64 MiB.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=8:max_allocation_size_mb=64:allocator_may_return_null=0";
}

namespace metafile_test {
namespace {

using nvk::test::TempDir;

constexpr int64_t kMetaCap = 64LL * 1024 * 1024;

// ---- builders ---------------------------------------------------------------------------------

void Put16(std::string* b, int v) {
  b->push_back(static_cast<char>(v & 0xFF));
  b->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutF32(std::string* b, float f) {
  uint32_t v = 0;
  std::memcpy(&v, &f, 4);
  Put32(b, v);
}
uint32_t Rgb(int r, int g, int b) { return static_cast<uint32_t>(r | g << 8 | b << 16); }

// One WMF record of 16-bit parameters (a 32-bit value goes in as two, low first).
std::string WmfRec(uint16_t function, const std::vector<int>& words, const std::string& tail = {}) {
  std::string r;
  Put32(&r, static_cast<uint32_t>(3 + words.size() + (tail.size() + 1) / 2));
  Put16(&r, function);
  for (int w : words) Put16(&r, w);
  r += tail;
  if (tail.size() % 2 != 0) r.push_back('\0');
  return r;
}
std::vector<int> Lo(uint32_t v) { return {static_cast<int>(v & 0xFFFF), static_cast<int>(v >> 16)}; }
std::vector<int> Cat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string WmfBrush(uint32_t colour, int style = 0) { return WmfRec(0x02FC, Cat(Cat({style}, Lo(colour)), {0})); }
std::string WmfNullPen() { return WmfRec(0x02FA, Cat({5, 0, 0}, Lo(0))); }
std::string WmfSelect(int i) { return WmfRec(0x012D, {i}); }
// RECTANGLE and ELLIPSE store bottom, right, top, left.
std::string WmfRect(int l, int t, int r, int b) { return WmfRec(0x041B, {b, r, t, l}); }
std::string WmfEllipse(int l, int t, int r, int b) { return WmfRec(0x0418, {b, r, t, l}); }

// A plain WMF (header, records, end), behind a placeable header when box is given.
std::string Wmf(const std::string& records, int objects, const std::vector<int>& box = {}, int inch = 1440) {
  std::string body;
  Put16(&body, 1);
  Put16(&body, 9);
  Put16(&body, 0x300);
  Put32(&body, static_cast<uint32_t>((18 + records.size() + 6) / 2));
  Put16(&body, objects);
  Put32(&body, 64);
  Put16(&body, 0);
  body += records + WmfRec(0, {});
  if (box.empty()) return body;
  std::string head;
  Put32(&head, 0x9AC6CDD7);
  Put16(&head, 0);
  for (int v : box) Put16(&head, v);
  Put16(&head, inch);
  Put32(&head, 0);
  int check = 0;
  for (size_t i = 0; i < 20; i += 2) check ^= static_cast<uint8_t>(head[i]) | static_cast<uint8_t>(head[i + 1]) << 8;
  Put16(&head, check);
  return head + body;
}

// One EMF record of 32-bit values.
std::string EmfRec(uint32_t type, const std::vector<uint32_t>& values, const std::string& tail = {}) {
  std::string r;
  Put32(&r, type);
  Put32(&r, static_cast<uint32_t>(8 + values.size() * 4 + tail.size()));
  for (uint32_t v : values) Put32(&r, v);
  return r + tail;
}
uint32_t U(int v) { return static_cast<uint32_t>(v); }

// An EMF whose frame is 20 x 10 mm on a reference device of 10 pixels per millimetre: the
// picture is device pixels 0..200 x 0..100.
std::string Emf(const std::string& records, int handles = 8, std::vector<int> frame = {0, 0, 1999, 999}) {
  std::string h;
  Put32(&h, 1);
  Put32(&h, 108);
  for (int v : {0, 0, 199, 99}) Put32(&h, U(v));
  for (int v : frame) Put32(&h, U(v));
  Put32(&h, 0x464D4520);
  Put32(&h, 0x10000);
  Put32(&h, static_cast<uint32_t>(108 + records.size() + 20));
  Put32(&h, 3);
  Put16(&h, handles);
  Put16(&h, 0);
  for (int i = 0; i < 3; ++i) Put32(&h, 0);
  for (int v : {1000, 1000, 100, 100}) Put32(&h, U(v));  // device pixels, millimetres
  for (int i = 0; i < 3; ++i) Put32(&h, 0);
  for (int v : {100000, 100000}) Put32(&h, U(v));  // micrometres
  return h + records + EmfRec(14, {0, 16, 20});
}

std::string EmfBrush(uint32_t handle, uint32_t colour, uint32_t style = 0) { return EmfRec(39, {handle, style, colour, 0}); }
std::string EmfSelect(uint32_t handle) { return EmfRec(37, {handle}); }
std::string EmfRect(int l, int t, int r, int b) { return EmfRec(43, {U(l), U(t), U(r), U(b)}); }
std::string EmfNullPen() { return EmfSelect(0x80000008); }
std::string EmfXform(uint32_t type, std::vector<float> m, uint32_t mode = 0) {
  std::string tail;
  for (float f : m) PutF32(&tail, f);
  if (type == 36) Put32(&tail, mode);
  return EmfRec(type, {}, tail);
}

// A 2 x 2 24-bit bottom-up DIB: the top row red, the bottom row blue (stored bottom first).
std::string TwoRowDib(std::string* info = nullptr, std::string* bits = nullptr) {
  std::string h;
  Put32(&h, 40);
  Put32(&h, 2);
  Put32(&h, 2);
  Put16(&h, 1);
  Put16(&h, 24);
  for (int i = 0; i < 6; ++i) Put32(&h, 0);
  std::string px;
  for (const char* row : {"\xFF\x00\x00\xFF\x00\x00\x00\x00", "\x00\x00\xFF\x00\x00\xFF\x00\x00"}) px.append(row, 8);
  if (info != nullptr) *info = h;
  if (bits != nullptr) *bits = px;
  return h + px;
}

// ---- probes -----------------------------------------------------------------------------------

struct Probe {
  double fx, fy;  // position as a fraction of the picture
  QRgb colour;
};

constexpr QRgb kRed = 0xFF0000, kBlue = 0x0000FF, kWhite = 0xFFFFFF, kBlack = 0x000000;

bool Near(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) < 48 && std::abs(qGreen(a) - qGreen(b)) < 48 && std::abs(qBlue(a) - qBlue(b)) < 48;
}

void ExpectProbes(const QImage& image, const std::vector<Probe>& probes) {
  for (const Probe& p : probes) {
    const int x = std::clamp(static_cast<int>(p.fx * image.width()), 0, image.width() - 1);
    const int y = std::clamp(static_cast<int>(p.fy * image.height()), 0, image.height() - 1);
    const QRgb got = image.pixel(x, y) & 0xFFFFFF;
    EXPECT_TRUE(Near(got, p.colour)) << "at " << x << "," << y << ": " << std::hex << got << " not " << p.colour;
  }
}

std::string WriteTemp(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// ---- LibreOffice's drawings -------------------------------------------------------------------

// A 200 x 120 drawing: white page, a red rectangle top left, a blue circle right, a green
// thick line along the bottom and a word of text.
const char* const kDrawingSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"120\">"
    "<rect width=\"200\" height=\"120\" fill=\"white\"/>"
    "<rect x=\"10\" y=\"10\" width=\"80\" height=\"50\" fill=\"red\"/>"
    "<circle cx=\"140\" cy=\"60\" r=\"40\" fill=\"blue\"/>"
    "<line x1=\"10\" y1=\"110\" x2=\"190\" y2=\"110\" stroke=\"#00a000\" stroke-width=\"6\"/>"
    "<text x=\"15\" y=\"95\" font-size=\"24\" fill=\"black\">carve</text></svg>";

// The drawing converted by LibreOffice to wmf or emf, made once per kit cache.
std::string OfficeMetafile(const std::string& to) {
  const nvk::test::KitImage made =
      nvk::test::CachedImage("metafile drawing " + to, [&](const std::string& out, nvk::test::Manifest&) {
        TempDir work;
        std::ofstream(work / "drawing.svg") << kDrawingSvg;
        nvk::test::RunTool({"soffice", "-env:UserInstallation=file://" + work.path() + "/profile", "--headless",
                            "--convert-to", to, "--outdir", work.path(), work / "drawing.svg"},
                           {.env = {"HOME=" + work.path()}});
        std::filesystem::copy_file(work / ("drawing." + to), out);
      });
  return nvk::test::ReadAll(made.path);
}

TEST(MetafileTest, OfficeDrawingsShowTheirShapesWhereTheyLie) {
  nvk::guitest::StartUi();
  for (const std::string to : {"wmf", "emf"}) {
    SCOPED_TRACE(to);
    const std::string bytes = OfficeMetafile(to);
    ASSERT_TRUE(nvk::gui::IsMetafileBytes(bytes));
    int w = 0, h = 0;
    ASSERT_TRUE(nvk::gui::MetafileSizeOfBytes(bytes, &w, &h));
    // LibreOffice crops the page to the drawing (10 to 190 across, 10 to 113 down).
    EXPECT_NEAR(static_cast<double>(w) / h, 180.0 / 103, 0.1) << w << "x" << h;
    QImage image;
    ASSERT_TRUE(nvk::gui::DrawMetafileBytes(bytes, 200, 120, kMetaCap, &image));
    ExpectProbes(image, {{50 / 200.0, 35 / 120.0, kRed},
                         {140 / 200.0, 60 / 120.0, kBlue},
                         {140 / 200.0, 30 / 120.0, kBlue},
                         {100 / 200.0, 8 / 120.0, kWhite},
                         {185 / 200.0, 15 / 120.0, kWhite},
                         {100 / 200.0, 117 / 120.0, QRgb(0x00A000)}});
    // The word is drawn: dark pixels under the rectangle, left of the circle.
    int dark = 0;
    for (int y = 70; y < 100; ++y) {
      for (int x = 10; x < 95; ++x) dark += qGray(image.pixel(x, y)) < 100;
    }
    EXPECT_GT(dark, 20);
  }
}

// ---- hand-built records -----------------------------------------------------------------------

struct RecordCase {
  const char* label;
  std::string bytes;
  int width, height;  // the size the header gives
  std::vector<Probe> probes;
};

std::vector<RecordCase> RecordCases() {
  std::vector<RecordCase> cases;
  const std::string redBlue = WmfBrush(Rgb(255, 0, 0)) + WmfBrush(Rgb(0, 0, 255)) + WmfNullPen() + WmfSelect(2);
  // 2000 x 1000 units at 1000 per inch: 192 x 96 pixels.
  cases.push_back({"wmf placeable: rectangle and ellipse",
                   Wmf(redBlue + WmfSelect(0) + WmfRect(0, 0, 1000, 1000) + WmfSelect(1) + WmfEllipse(1000, 0, 2000, 1000),
                       3, {0, 0, 2000, 1000}, 1000),
                   192,
                   96,
                   {{0.25, 0.5, kRed}, {0.75, 0.5, kBlue}, {0.98, 0.03, kWhite}}});
  // The placeable box need not start at zero.
  cases.push_back({"wmf placeable: offset box",
                   Wmf(redBlue + WmfSelect(0) + WmfRect(500, 500, 1500, 1000), 3, {500, 0, 2500, 1000}, 1000),
                   192,
                   96,
                   {{0.25, 0.75, kRed}, {0.25, 0.25, kWhite}, {0.75, 0.75, kWhite}}});
  // A plain file: the window (y first in its records) gives size and mapping; y runs up.
  cases.push_back({"wmf plain: window with y up",
                   Wmf(WmfRec(0x020B, {1000, 0}) + WmfRec(0x020C, {-1000, 2000}) + redBlue + WmfSelect(0) +
                           WmfRect(0, 0, 1000, 500),
                       3),
                   2000,
                   1000,
                   {{0.25, 0.75, kRed}, {0.25, 0.25, kWhite}, {0.75, 0.75, kWhite}}});
  // No window at all: the drawing's own bounds in device pixels.
  cases.push_back({"wmf plain: no window",
                   Wmf(redBlue + WmfSelect(0) + WmfRect(100, 50, 300, 150) + WmfSelect(1) +
                           WmfEllipse(300, 50, 500, 150),
                       3),
                   400,
                   100,
                   {{0.25, 0.5, kRed}, {0.75, 0.5, kBlue}, {0.98, 0.03, kWhite}}});
  cases.push_back({"wmf: restore brings back the saved brush",
                   Wmf(redBlue + WmfSelect(0) + WmfRec(0x001E, {}) + WmfSelect(1) + WmfRec(0x0127, {0xFFFF}) +
                           WmfRec(0x0127, {0xFFFB}) + WmfRect(0, 0, 2000, 1000),
                       3, {0, 0, 2000, 1000}, 1000),
                   192,
                   96,
                   {{0.5, 0.5, kRed}}});
  // Objects fill the lowest free slot: after deleting slot 0, the blue brush made next is 0.
  cases.push_back({"wmf: deleted slot reused",
                   Wmf(redBlue + WmfRec(0x01F0, {0}) + WmfBrush(Rgb(0, 0, 255)) + WmfSelect(0) +
                           WmfRect(0, 0, 2000, 1000),
                       3, {0, 0, 2000, 1000}, 1000),
                   192,
                   96,
                   {{0.5, 0.5, kBlue}}});
  {
    // Alternate filling leaves the inner square of two nested ones empty; winding fills it.
    const std::vector<int> squares = {2, 4, 4, 0, 0, 2000, 0, 2000, 1000, 0, 1000, 500, 250, 1500, 250, 1500, 750, 500, 750};
    for (int mode : {1, 2}) {
      cases.push_back({mode == 1 ? "wmf polypolygon: alternate" : "wmf polypolygon: winding",
                       Wmf(redBlue + WmfSelect(0) + WmfRec(0x0106, {mode}) + WmfRec(0x0538, squares), 3,
                           {0, 0, 2000, 1000}, 1000),
                       192,
                       96,
                       {{0.1, 0.1, kRed}, {0.5, 0.5, mode == 1 ? kWhite : kRed}}});
    }
  }
  // STRETCHDIB counts its source from the bottom row of a bottom-up bitmap: the top row shows
  // at the top.
  cases.push_back({"wmf stretchdib: bottom-up bitmap",
                   Wmf(WmfRec(0x0F43, Cat(Lo(0x00CC0020), {0, 2, 2, 0, 0, 1000, 2000, 0, 0}), TwoRowDib()), 0,
                       {0, 0, 2000, 1000}, 1000),
                   192,
                   96,
                   {{0.5, 0.1, kRed}, {0.5, 0.9, kBlue}}});
  cases.push_back({"wmf dibstretchblt: bitmap",
                   Wmf(WmfRec(0x0B41, Cat(Lo(0x00CC0020), {2, 2, 0, 0, 1000, 2000, 0, 0}), TwoRowDib()), 0,
                       {0, 0, 2000, 1000}, 1000),
                   192,
                   96,
                   {{0.5, 0.1, kRed}, {0.5, 0.9, kBlue}}});

  const std::string emfRedBlue =
      EmfBrush(1, Rgb(255, 0, 0)) + EmfBrush(2, Rgb(0, 0, 255)) + EmfNullPen();
  // 20 x 10 mm: 75.6 x 37.8 pixels at 96 per inch.
  cases.push_back({"emf: frame filled by device pixels",
                   Emf(emfRedBlue + EmfSelect(1) + EmfRect(0, 0, 100, 100) + EmfSelect(2) +
                       EmfRec(42, {100, 0, 200, 100})),
                   76,
                   38,
                   {{0.25, 0.5, kRed}, {0.75, 0.5, kBlue}, {0.98, 0.03, kWhite}}});
  // Hundredths of a millimetre to the device through the window and viewport extents.
  cases.push_back({"emf: anisotropic mapping",
                   Emf(EmfRec(17, {8}) + EmfRec(9, {2000, 1000}) + EmfRec(11, {200, 100}) + emfRedBlue + EmfSelect(1) +
                       EmfRect(1000, 0, 2000, 500)),
                   76,
                   38,
                   {{0.75, 0.25, kRed}, {0.25, 0.25, kWhite}, {0.75, 0.75, kWhite}}});
  // MM_LOMETRIC: tenths of a millimetre, y up from the viewport origin.
  cases.push_back({"emf: lometric mapping",
                   Emf(EmfRec(17, {2}) + EmfRec(12, {0, 100}) + emfRedBlue + EmfSelect(1) + EmfRect(0, 0, 100, 50)),
                   76,
                   38,
                   {{0.25, 0.75, kRed}, {0.25, 0.25, kWhite}, {0.75, 0.75, kWhite}}});
  // A world transform moves the rectangle to the right half.
  cases.push_back({"emf: world transform set",
                   Emf(EmfXform(35, {1, 0, 0, 1, 100, 0}) + emfRedBlue + EmfSelect(1) + EmfRect(0, 0, 100, 100)),
                   76,
                   38,
                   {{0.75, 0.5, kRed}, {0.25, 0.5, kWhite}}});
  // Left-multiplying applies the new transform first: scale by 0.5, then the translation.
  cases.push_back({"emf: world transform left-multiplied",
                   Emf(EmfXform(35, {1, 0, 0, 1, 100, 0}) + EmfXform(36, {0.5f, 0, 0, 0.5f, 0, 0}, 2) + emfRedBlue +
                       EmfSelect(1) + EmfRect(0, 0, 200, 100)),
                   76,
                   38,
                   {{0.75, 0.25, kRed}, {0.3, 0.25, kWhite}, {0.75, 0.75, kWhite}}});
  cases.push_back({"emf: world transform right-multiplied",
                   Emf(EmfXform(35, {1, 0, 0, 1, 100, 0}) + EmfXform(36, {0.5f, 0, 0, 0.5f, 0, 0}, 3) + emfRedBlue +
                       EmfSelect(1) + EmfRect(0, 0, 200, 100)),
                   76,
                   38,
                   {{0.375, 0.25, kRed}, {0.2, 0.25, kWhite}, {0.8, 0.25, kWhite}}});
  cases.push_back({"emf: path filled",
                   Emf(emfRedBlue + EmfSelect(1) + EmfRec(59, {}) + EmfRec(27, {0, 0}) + EmfRec(54, {200, 0}) +
                       EmfRec(54, {0, 100}) + EmfRec(61, {}) + EmfRec(60, {}) + EmfRec(62, {0, 0, 200, 100})),
                   76,
                   38,
                   {{0.1, 0.2, kRed}, {0.9, 0.8, kWhite}}});
  {
    // A path from 16-bit polygons, stroked and filled; nothing shows before FILLPATH.
    std::string pts;
    for (int v : {0, 0, 100, 0, 100, 100, 0, 100}) Put16(&pts, v);
    cases.push_back({"emf: path of polygon16",
                     Emf(emfRedBlue + EmfSelect(2) + EmfRec(59, {}) + EmfRec(86, {0, 0, 100, 100, 4}, pts) +
                         EmfRec(60, {}) + EmfRec(63, {0, 0, 100, 100})),
                     76,
                     38,
                     {{0.25, 0.5, kBlue}, {0.75, 0.5, kWhite}}});
    cases.push_back({"emf: path aborted",
                     Emf(emfRedBlue + EmfSelect(2) + EmfRec(59, {}) + EmfRec(86, {0, 0, 100, 100, 4}, pts) +
                         EmfRec(60, {}) + EmfRec(68, {}) + EmfRec(62, {0, 0, 100, 100})),
                     76,
                     38,
                     {{0.25, 0.5, kWhite}}});
  }
  cases.push_back({"emf: stock null brush and black pen",
                   Emf(emfRedBlue + EmfSelect(1) + EmfSelect(0x80000005) + EmfSelect(0x80000007) +
                       EmfRec(95, {3, 0, 0, 0, 0, 0x00010000, 20, 0, 0, 0, 0}) + EmfSelect(3) +
                       EmfRect(20, 20, 180, 80)),
                   76,
                   38,
                   {{0.5, 0.5, kWhite}, {0.5, 0.2, kBlack}}});
  cases.push_back({"emf: restore relative and absolute",
                   Emf(emfRedBlue + EmfSelect(1) + EmfRec(33, {}) + EmfSelect(2) + EmfRec(33, {}) + EmfSelect(0x80000004) +
                       EmfRec(34, {1}) + EmfRect(0, 0, 100, 100) + EmfSelect(2) + EmfRec(33, {}) + EmfSelect(1) +
                       EmfRec(34, {U(-1)}) + EmfRect(100, 0, 200, 100)),
                   76,
                   38,
                   {{0.25, 0.5, kRed}, {0.75, 0.5, kBlue}}});
  {
    // An EMF+ comment (which would draw nothing here) and the fallback record after it.
    std::string plus;
    Put32(&plus, 0x2B464D45);
    Put16(&plus, 0x4008);
    Put16(&plus, 0);
    Put32(&plus, 12);
    Put32(&plus, 0);
    std::string comment;
    Put32(&comment, static_cast<uint32_t>(plus.size()));
    cases.push_back({"emf: EMF+ comment passed over",
                     Emf(EmfRec(70, {}, comment + plus) + emfRedBlue + EmfSelect(1) + EmfRect(0, 0, 200, 100)),
                     76,
                     38,
                     {{0.5, 0.5, kRed}}});
  }
  {
    // STRETCHDIBITS: the bitmap info and bits at offsets inside the record.
    std::string info, bits;
    TwoRowDib(&info, &bits);
    const uint32_t offInfo = 80, offBits = 80 + static_cast<uint32_t>(info.size());
    cases.push_back({"emf stretchdibits: bottom-up bitmap",
                     Emf(EmfRec(81, {0, 0, 199, 99, 0, 0, 0, 0, 2, 2, offInfo, U(info.size()), offBits, U(bits.size()), 0,
                                     0x00CC0020, 200, 100},
                                info + bits)),
                     76,
                     38,
                     {{0.5, 0.1, kRed}, {0.5, 0.9, kBlue}}});
    // Only the top row as the source: y counted from the bottom of the bitmap.
    cases.push_back({"emf stretchdibits: source rectangle",
                     Emf(EmfRec(81, {0, 0, 199, 99, 0, 0, 0, 1, 2, 1, offInfo, U(info.size()), offBits, U(bits.size()), 0,
                                     0x00CC0020, 200, 100},
                                info + bits)),
                     76,
                     38,
                     {{0.5, 0.1, kRed}, {0.5, 0.9, kRed}}});
  }
  // Clipping in logical units, kept and dropped with the saved state.
  cases.push_back({"wmf: clip rectangle",
                   Wmf(redBlue + WmfSelect(0) + WmfRec(0x0416, {1000, 1000, 0, 0}) + WmfRect(0, 0, 2000, 1000), 3,
                       {0, 0, 2000, 1000}, 1000),
                   192,
                   96,
                   {{0.25, 0.5, kRed}, {0.75, 0.5, kWhite}}});
  cases.push_back({"wmf: excluded rectangle",
                   Wmf(redBlue + WmfSelect(0) + WmfRec(0x0415, {750, 1500, 250, 500}) + WmfRect(0, 0, 2000, 1000), 3,
                       {0, 0, 2000, 1000}, 1000),
                   192,
                   96,
                   {{0.1, 0.1, kRed}, {0.5, 0.5, kWhite}}});
  cases.push_back({"wmf: clip dropped by restore",
                   Wmf(redBlue + WmfSelect(0) + WmfRec(0x001E, {}) + WmfRec(0x0416, {1000, 1000, 0, 0}) +
                           WmfRec(0x0127, {0xFFFF}) + WmfRect(0, 0, 2000, 1000),
                       3, {0, 0, 2000, 1000}, 1000),
                   192,
                   96,
                   {{0.25, 0.5, kRed}, {0.75, 0.5, kRed}}});
  {
    // A region of device rectangles replaces the clip; a region of nothing turns clipping off.
    std::string region;
    for (uint32_t v : {32u, 1u, 1u, 16u, 0u, 0u, 100u, 100u, 0u, 0u, 100u, 100u}) Put32(&region, v);
    cases.push_back({"emf: clip region, then none",
                     Emf(emfRedBlue + EmfSelect(1) + EmfRec(75, {U(region.size()), 5}, region) +
                         EmfRect(0, 0, 200, 100) + EmfRec(75, {0, 5}) + EmfSelect(2) + EmfRect(100, 0, 200, 100)),
                     76,
                     38,
                     {{0.25, 0.5, kRed}, {0.75, 0.5, kBlue}}});
  }
  {
    // Regions filled: FILLRGN with a brush of its own, PAINTRGN with the selected one.
    std::string left, right;
    for (uint32_t v : {32u, 1u, 1u, 16u, 0u, 0u, 100u, 100u, 0u, 0u, 100u, 100u}) Put32(&left, v);
    for (uint32_t v : {32u, 1u, 1u, 16u, 100u, 0u, 200u, 100u, 100u, 0u, 200u, 100u}) Put32(&right, v);
    cases.push_back({"emf: regions filled",
                     Emf(emfRedBlue + EmfSelect(2) + EmfRec(71, {0, 0, 99, 99, U(left.size()), 1}, left) +
                         EmfRec(74, {100, 0, 199, 99, U(right.size())}, right)),
                     76,
                     38,
                     {{0.25, 0.5, kRed}, {0.75, 0.5, kBlue}}});
  }
  cases.push_back({"emf: clip path",
                   Emf(emfRedBlue + EmfSelect(1) + EmfRec(59, {}) + EmfRec(27, {0, 0}) + EmfRec(54, {200, 0}) +
                       EmfRec(54, {0, 100}) + EmfRec(61, {}) + EmfRec(60, {}) + EmfRec(67, {5}) +
                       EmfRect(0, 0, 200, 100)),
                   76,
                   38,
                   {{0.1, 0.2, kRed}, {0.9, 0.8, kWhite}}});
  {
    // Two pixels over a blue ground: the left one red, the right one left out, by its own
    // opacity (ALPHABLEND) or by the key colour green (TRANSPARENTBLT).
    auto info = [](int depth) {
      std::string h;
      Put32(&h, 40);
      Put32(&h, 2);
      Put32(&h, 1);
      Put16(&h, 1);
      Put16(&h, depth);
      for (int i = 0; i < 6; ++i) Put32(&h, 0);
      return h;
    };
    auto blt = [](uint32_t type, uint32_t blend, const std::string& head, const std::string& px) {
      const uint32_t one = 0x3F800000;
      return EmfRec(type, {0, 0, 199, 99, 0, 0, 200, 100, blend, 0, 0, one, 0, 0, one, 0, 0, 0, 0, 108,
                           U(head.size()), 108 + U(head.size()), U(px.size()), 2, 1},
                    head + px);
    };
    const std::string ground = EmfBrush(2, Rgb(0, 0, 255)) + EmfNullPen() + EmfSelect(2) + EmfRect(0, 0, 200, 100);
    cases.push_back({"emf alphablend: the bitmap's own opacity",
                     Emf(ground + blt(114, 0x01FF0000, info(32), std::string("\x00\x00\xFF\xFF\x00\x00\x00\x00", 8))),
                     76,
                     38,
                     {{0.25, 0.5, kRed}, {0.75, 0.5, kBlue}}});
    cases.push_back({"emf transparentblt: the key colour left out",
                     Emf(ground + blt(116, Rgb(0, 255, 0), info(24), std::string("\x00\x00\xFF\x00\xFF\x00\x00\x00", 8))),
                     76,
                     38,
                     {{0.25, 0.5, kRed}, {0.75, 0.5, kBlue}}});
  }
  return cases;
}

TEST(MetafileTest, RecordsMapObjectsAndStatesAsGdiDoes) {
  for (const RecordCase& c : RecordCases()) {
    SCOPED_TRACE(c.label);
    int w = 0, h = 0;
    ASSERT_TRUE(nvk::gui::MetafileSizeOfBytes(c.bytes, &w, &h));
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    QImage image;
    ASSERT_TRUE(nvk::gui::DrawMetafileBytes(c.bytes, 100, 50, kMetaCap, &image));
    ASSERT_EQ(image.size(), QSize(100, 50));
    ExpectProbes(image, c.probes);
  }
}

// ---- damaged and hostile files ----------------------------------------------------------------

// Draws whatever it can; the answer does not matter, only that it comes.
void DrawAnyway(const std::string& bytes) {
  int w = 0, h = 0;
  (void)nvk::gui::MetafileSizeOfBytes(bytes, &w, &h);
  QImage image;
  (void)nvk::gui::DrawMetafileBytes(bytes, 130, 104, kMetaCap, &image);
}

std::string Repeat(const std::string& record, size_t count) {
  std::string out;
  out.reserve(record.size() * count);
  for (size_t i = 0; i < count; ++i) out += record;
  return out;
}

// Resident memory now, in KiB.
long ResidentKiB() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::vector<std::pair<std::string, std::string>> HostileFiles() {
  std::vector<std::pair<std::string, std::string>> files;
  const std::string red = WmfBrush(Rgb(255, 0, 0)) + WmfSelect(0);
  files.emplace_back("wmf huge box", Wmf(red + WmfRect(-32768, -32768, 32767, 32767), 1, {-32768, -32768, 32767, 32767}, 1));
  files.emplace_back("emf huge frame",
                     Emf(EmfBrush(1, Rgb(255, 0, 0)) + EmfSelect(1) + EmfRect(-2000000000, -2000000000, 2000000000, 2000000000),
                         8, {-2147483647, -2147483647, 2147483647, 2147483647}));
  {
    // A record claiming more words than the file holds, and one claiming none.
    std::string lying = WmfRec(0x041B, {10, 10, 0, 0});
    lying[0] = '\xFF';
    lying[1] = '\xFF';
    files.emplace_back("wmf record past the end", Wmf(red + lying, 1, {0, 0, 100, 100}));
    std::string zero = WmfRec(0x041B, {10, 10, 0, 0});
    zero[0] = zero[1] = zero[2] = zero[3] = '\0';
    files.emplace_back("wmf record of size zero", Wmf(red + zero + WmfRect(0, 0, 100, 100), 1, {0, 0, 100, 100}));
    std::string emfLying = EmfRect(0, 0, 10, 10);
    emfLying[4] = '\xF0';
    emfLying[7] = '\x7F';
    files.emplace_back("emf record past the end", Emf(emfLying));
  }
  // Point counts far beyond the record, and beyond any budget.
  files.emplace_back("wmf polygon count", Wmf(red + WmfRec(0x0324, {0xFFFF, 0, 0, 10, 10}), 1, {0, 0, 100, 100}));
  files.emplace_back("wmf polypolygon counts",
                     Wmf(red + WmfRec(0x0538, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}), 1, {0, 0, 100, 100}));
  files.emplace_back("emf polygon count", Emf(EmfRec(3, {0, 0, 10, 10, 0xFFFFFFFF, 0, 0, 10, 10})));
  files.emplace_back("emf polypolygon counts", Emf(EmfRec(8, {0, 0, 10, 10, 0x40000000, 0xFFFFFFFF, 0xFFFFFFFF})));
  files.emplace_back("emf text length and offset", Emf(EmfRec(84, {0, 0, 10, 10, 1, 0, 0, 5, 5, 0xFFFFFFFF,
                                                                    0xFFFFFFF0, 0, 0, 0, 10, 10, 0})));
  files.emplace_back("emf bitmap offsets",
                     Emf(EmfRec(81, {0, 0, 10, 10, 0, 0, 0, 0, 2, 2, 0xFFFFFFF0, 0x20, 0xFFFFFFFC, 0x20, 0, 0x00CC0020,
                                     10, 10})));
  {
    // A bitmap header declaring 65535 x 65535 pixels on a few bytes.
    std::string info, bits;
    TwoRowDib(&info, &bits);
    info.replace(4, 8, std::string("\xFF\xFF\x00\x00\xFF\xFF\x00\x00", 8));
    files.emplace_back("wmf bitmap of 65535 x 65535",
                       Wmf(WmfRec(0x0F43, Cat(Lo(0x00CC0020), {0, 2, 2, 0, 0, 100, 100, 0, 0}), info + bits), 0,
                           {0, 0, 100, 100}));
  }
  files.emplace_back("emf handle indexes",
                     Emf(EmfBrush(0xFFFFFFFF, 0) + EmfBrush(70000, 0) + EmfSelect(0x7FFFFFFF) + EmfRec(40, {0xFFFFFFFF}) +
                         EmfSelect(0xFFFFFFFF), 0xFFFF));
  files.emplace_back("emf transforms not finite",
                     Emf(EmfXform(35, {NAN, 0, 0, 1, 0, 0}) + EmfXform(36, {1e30f, 0, 0, 1e30f, 0, 0}, 2) +
                         EmfXform(35, {0, 0, 0, 0, 0, 0}) + EmfRect(0, 0, 100, 100)));
  files.emplace_back("emf zero window", Emf(EmfRec(17, {8}) + EmfRec(9, {0, 0}) + EmfRec(11, {0, 0}) + EmfRect(0, 0, 10, 10)));
  {
    // A million saves, then a million restores counted from an absolute level far away.
    files.emplace_back("wmf a million saves", Wmf(Repeat(WmfRec(0x001E, {}), 1'000'000) + WmfRec(0x0127, {0x8000}) +
                                                      red + WmfRect(0, 0, 9, 9),
                                                  1, {0, 0, 10, 10}));
    files.emplace_back("emf a million saves", Emf(Repeat(EmfRec(33, {}), 1'000'000) + EmfRec(34, {U(-2000000000)}) +
                                                  EmfRec(34, {2000000000})));
  }
  {
    // Shapes covering the whole picture, more than the budget allows.
    files.emplace_back("wmf many full rectangles", Wmf(red + Repeat(WmfRect(0, 0, 100, 100), 400'000), 1, {0, 0, 100, 100}));
  }
  {
    // Clipping that grows with every record: the work on it is bounded.
    std::string excluded;
    for (int i = 0; i < 100'000; ++i) excluded += WmfRec(0x0415, {i % 300 + 1, i % 300 + 1, i % 300, i % 300});
    files.emplace_back("wmf many excluded rectangles", Wmf(red + excluded + WmfRect(0, 0, 300, 300), 1, {0, 0, 300, 300}));
  }
  return files;
}

TEST(MetafileTest, HostileFilesEndEarlyWithinBoundedMemory) {
  TempDir dir;
  const auto files = HostileFiles();
  for (const auto& [label, bytes] : files) {
    SCOPED_TRACE(label);
    const std::string path = WriteTemp(dir, "hostile.bin", bytes);
    // In a child, so that its peak memory is its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child starts with the parent's pages; its own peak is what drawing adds.
      const long before = ResidentKiB();
      int w = 0, h = 0;
      const bool sized = nvk::gui::MetafileSize(path, &w, &h);
      QImage image;
      (void)nvk::gui::MetafileDecode(path, 130, 104, kMetaCap, &image);
      struct rusage ru {};
      ::getrusage(RUSAGE_SELF, &ru);
      // Exit 0: within 200 MB and, when sized, inside the side limit; 2: too much memory; 3: a
      // size out of range.
      if (ru.ru_maxrss - before > 200 * 1024) ::_exit(2);
      if (sized && (w < 1 || h < 1 || w > 32767 || h > 32767)) ::_exit(3);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // Huge boxes are scaled to the side limit, keeping their shape.
  int w = 0, h = 0;
  ASSERT_TRUE(nvk::gui::MetafileSizeOfBytes(files[0].second, &w, &h));
  EXPECT_EQ(w, 32767);
  EXPECT_EQ(h, 32767);
  // A picture above the pixel cap is refused before any drawing.
  QImage image;
  EXPECT_FALSE(nvk::gui::DrawMetafileBytes(files[0].second, 30000, 30000, kMetaCap, &image));
}

TEST(MetafileTest, FlippedAndCutOfficeDrawingsDoNotHarm) {
  nvk::guitest::StartUi();
  nvk::test::ByteFlipper flipper(37);
  for (const std::string to : {"wmf", "emf"}) {
    const std::string original = OfficeMetafile(to);
    for (size_t i = 0; i < nvk::test::FuzzCases(150); ++i) {
      std::string damaged = original;
      std::span<uint8_t> span(reinterpret_cast<uint8_t*>(damaged.data()), damaged.size());
      switch (i % 3) {
        case 0:
          flipper.Flip(span, 1 + flipper.Below(8));
          break;
        case 1:
          flipper.PlantEdgeValue(span);
          flipper.PlantEdgeValue(span);
          break;
        default:
          damaged.resize(flipper.TruncatedLength(damaged.size()));
          break;
      }
      // A heap copy of exactly its size, so that an over-read shows.
      DrawAnyway(std::string(damaged.data(), damaged.size()));
    }
  }
  // Too short for any header.
  for (size_t n = 0; n < 40; ++n) DrawAnyway(std::string(n, '\x01'));
}

}  // namespace
}  // namespace metafile_test
