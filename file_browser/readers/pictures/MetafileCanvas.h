// The drawing state both metafile players share: the device context's objects and mapping, the
// saved states, the path being built, and the work budget. Players parse records; the canvas
// maps logical coordinates to picture pixels and draws with the toolkit's painter.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTransform>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/ByteReader.h"

namespace nvk::gui::metafile {

// Bounds-checked little-endian reads over a byte span; a read outside the span gives 0, and
// callers check lengths before trusting what they read.
class Reader {
 public:
  Reader() = default;
  Reader(const uint8_t* data, uint64_t size) : bytes(data, size) {}
  explicit Reader(std::string_view text) : bytes(text.data(), text.size()) {}
  bool Has(uint64_t at, uint64_t count) const { return bytes.Has(at, count); }
  uint8_t U8(uint64_t at) const { return bytes.U8(at); }
  uint16_t U16(uint64_t at) const { return bytes.U16(at); }
  int16_t I16(uint64_t at) const { return static_cast<int16_t>(U16(at)); }
  uint32_t U32(uint64_t at) const { return bytes.U32(at); }
  int32_t I32(uint64_t at) const { return static_cast<int32_t>(U32(at)); }
  float F32(uint64_t at) const;
  // A COLORREF (red, green, blue, flags).
  QColor Color(uint64_t at) const { return QColor(U8(at), U8(at + 1), U8(at + 2)); }
  // The bytes [at, at + count), or an empty reader when they are not all inside.
  Reader Sub(uint64_t at, uint64_t count) const {
    return Has(at, count) ? Reader(Data() + at, count) : Reader();
  }
  Reader From(uint64_t at) const {
    return at <= Size() ? Reader(Data() + at, Size() - at) : Reader();
  }
  uint64_t Size() const { return bytes.size(); }
  const uint8_t* Data() const { return bytes.data(); }

 private:
  ByteReader bytes;
};

struct LogicalPen {
  bool none = false;
  QColor color{Qt::black};
  double width = 0;  // logical units; 0 draws one pixel wide
  Qt::PenStyle style = Qt::SolidLine;
};

struct LogicalBrush {
  bool none = false;
  QColor color{Qt::white};
  int hatch = -1;  // a hatch style, or -1 for a solid or pattern brush
  QImage pattern;  // a bitmap brush's tile, when it could be read
};

struct LogicalFont {
  double height = 0;  // logical units: negative the character height, positive the cell height
  int weight = 400;
  bool italic = false;
  bool underline = false;
  bool strikeOut = false;
  double escapement = 0;  // tenths of a degree, counter-clockwise
  QString face;
};

struct GdiObject {
  enum class Kind { Empty, Pen, Brush, Font, Other };
  Kind kind = Kind::Empty;
  LogicalPen pen;
  LogicalBrush brush;
  LogicalFont font;
};

// What SaveDC keeps.
struct DcState {
  LogicalPen pen;
  LogicalBrush brush{false, QColor(Qt::white), -1, {}};
  LogicalFont font;
  QColor textColor{Qt::black};
  QColor backColor{Qt::white};
  bool opaqueBack = true;
  uint32_t textAlign = 0;
  Qt::FillRule fillRule = Qt::OddEvenFill;
  int mapMode = 1;
  QPointF windowOrg{0, 0};
  QPointF windowExt{1, 1};
  QPointF viewportOrg{0, 0};
  QPointF viewportExt{1, 1};
  QTransform world;
  QPointF position;
  // The clipping region in picture pixels, when there is one; clipId names its contents.
  bool clipped = false;
  QPainterPath clip;
  uint64_t clipId = 0;
};

class Canvas {
 public:
  // Work a file may ask for: beyond these the picture ends as drawn so far.
  static constexpr uint64_t kMaxRecords = 2'000'000;
  static constexpr uint64_t kMaxShapes = 200'000;
  static constexpr uint64_t kMaxPoints = 1'000'000;
  // Picture pixels covered, counted by each shape's bounds: shapes over the whole picture again
  // and again cost time in proportion.
  static constexpr double kMaxCoveredPixels = 256.0 * 1024 * 1024;
  static constexpr size_t kMaxSavedStates = 256;
  static constexpr size_t kMaxObjects = 65535;
  static constexpr size_t kMaxTextChars = 4096;
  // Bitmaps inside a metafile are read only up to this many pixels.
  static constexpr int64_t kMaxBitmapPixels = 16LL * 1024 * 1024;

  // How logical coordinates reach the picture.
  enum class Mapping {
    Window,  // WMF: the current window fills the picture
    Device,  // EMF: world and page transforms to the reference device, whose frame fills it
  };

  // Draws on image (already sized), which is filled white first.
  explicit Canvas(QImage* image);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // EMF: the frame in device pixels and the device's pixels per millimetre.
  void SetDeviceFrame(const QRectF& frame, QPointF pixelsPerMm);
  void SetMapping(Mapping m) { mapping = m; }

  DcState dc;
  std::vector<GdiObject> objects;

  // Counts one record; false once the record budget is spent.
  bool CountRecord() { return ++records <= kMaxRecords && !exhausted; }
  // Reserves points for one shape; false (and the walk should end) once a budget is spent.
  bool Spend(uint64_t points);
  // Counts the picture pixels a shape with these bounds covers; false once the budget is spent.
  bool Cover(const QRectF& bounds);
  bool Exhausted() const { return exhausted; }
  uint64_t Shapes() const { return shapes; }

  void Save();
  // GDI's RestoreDC: negative counts back from the latest, positive names a saved state.
  void Restore(int64_t which);
  void Select(const GdiObject& object);
  // A stock object of EMF (WHITE_BRUSH ... DC_PEN); unknown numbers do nothing.
  void SelectStock(uint32_t number);
  // A transform from XFORM values, refused when not finite or out of range.
  static bool MakeTransform(const float values[6], QTransform* out);

  // Logical coordinates to picture pixels under the current state.
  QTransform Full() const;

  void MoveTo(QPointF p);
  void LineTo(QPointF p);
  void Polyline(const std::vector<QPointF>& points);
  void Polygon(const std::vector<QPointF>& points);
  // Bezier curves: a start point then three per curve; "to" forms start at the position.
  void PolyBezier(const std::vector<QPointF>& points, bool fromPosition);
  void PolylineTo(const std::vector<QPointF>& points);
  void PolyPolygon(const std::vector<std::vector<QPointF>>& polygons);
  void Rectangle(const QRectF& box);
  void Ellipse(const QRectF& box);
  void RoundRect(const QRectF& box, QSizeF corner);
  enum class ArcKind { Arc, Chord, Pie };
  void Arc(const QRectF& box, QPointF start, QPointF end, ArcKind kind);
  // A raster operation without a source (PATCOPY, BLACKNESS, WHITENESS) over a rectangle.
  void PatternFill(const QRectF& box, uint32_t rop);
  // A region's rectangles, in device pixels, filled with a brush.
  void FillDeviceRects(const std::vector<QRectF>& rects, const LogicalBrush& brush);
  void Text(QPointF reference, const QString& text);
  // A bitmap into a logical rectangle; source in the bitmap's own pixels (top row 0).
  void Bitmap(const QRectF& target, const QImage& bitmap, const QRectF& source, uint32_t rop, double opacity = 1.0);

  // Clipping: rectangles in logical units, the path being built, or a region's rectangles in
  // device pixels; mode is GDI's RGN_AND, RGN_OR, RGN_XOR, RGN_DIFF or RGN_COPY.
  void IntersectClip(const QRectF& box);
  void ExcludeClip(const QRectF& box);
  void ResetClip();
  void ClipToPath(uint32_t mode);
  void ClipToDeviceRects(const std::vector<QRectF>& rects, uint32_t mode);

  void BeginPath();
  void EndPath() { inPath = false; }
  void CloseFigure();
  void AbortPath();
  void FillPath() { UsePath(true, false); }
  void StrokePath() { UsePath(false, true); }
  void StrokeAndFillPath() { UsePath(true, true); }

  // A device-independent bitmap: info (header, masks, colours) and bits apart, or packed.
  static QImage DecodeDib(const Reader& info, const Reader& bits, int64_t maxPixels);
  static QImage DecodePackedDib(const Reader& dib, int64_t maxPixels);
  // A 32-bit DIB whose fourth bytes are premultiplied opacity (what alpha blending takes); a
  // null picture for other kinds. One with no opaque pixel at all is taken as opaque, as
  // writers that leave the byte zero mean it.
  static QImage DecodeAlphaDib(const Reader& info, const Reader& bits, int64_t maxPixels);
  // Header, masks and colour table length of a DIB; 0 when the header is damaged.
  static uint64_t DibInfoLength(const Reader& info);

 private:
  QTransform PageTransform() const;
  QPen MakePen() const;
  QBrush MakeBrush() const;
  // Draws a mapped shape (or adds it to the path being built).
  void Draw(const QPainterPath& shape, bool fill, bool stroke);
  void UsePath(bool fill, bool stroke);
  // Device pixels to picture pixels.
  QTransform DeviceToImage() const;
  void CombineClip(const QPainterPath& region, uint32_t mode);
  // Hands the current clipping to the painter when it changed since the last drawing.
  void ApplyClip();
  static bool Finite(const QRectF& r);

  QImage* image;
  QPainter painter;
  Mapping mapping = Mapping::Window;
  QRectF deviceFrame{0, 0, 1, 1};
  QPointF pixelsPerMm{96 / 25.4, 96 / 25.4};
  std::vector<DcState> saved;
  uint64_t lostSaves = 0;  // saves beyond the bound, restored as no-ops
  bool inPath = false;
  QPainterPath path;  // in picture pixels
  uint64_t records = 0;
  uint64_t shapes = 0;
  uint64_t points = 0;
  double covered = 0;
  // Path elements clipping operations have worked through: beyond the bound, clipping stays.
  static constexpr uint64_t kMaxClipWork = 50'000;
  uint64_t clipWork = 0;
  uint64_t clipIds = 0;
  uint64_t appliedClip = 0;
  bool exhausted = false;
  bool canDrawText = false;
};

// The line style of a GDI pen style (its low four bits); unknown styles draw solid.
Qt::PenStyle GdiPenStyle(uint32_t style);

// A text of length 8-bit characters at the record offset at, cut to the canvas's text limit;
// empty when it runs past the record.
QString RecordLatin1(const Reader& r, uint64_t at, uint64_t length);

// The players. Size: picture pixels at 96 per inch; false when the header is damaged.
bool WmfSize(const Reader& file, double* width, double* height);
bool PlayWmf(const Reader& file, QImage* image);
bool EmfSize(const Reader& file, double* width, double* height);
bool PlayEmf(const Reader& file, QImage* image);

}  // namespace nvk::gui::metafile
