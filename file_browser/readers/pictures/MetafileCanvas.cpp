/*
 * Paints GDI-style drawing calls onto an image with a QPainter. Shape calls charge Spend, map
 * their logical points through Full to image pixels and hand a path to Draw, which either adds it
 * to the path being built or charges its area with Cover, applies the clip and paints. Text,
 * bitmaps and rectangle fills go to the painter directly and are dropped while a path is open. The
 * state in dc, stacked by Save and Restore, holds pen, brush, font, clip and current position; the
 * work counters lie outside it, so a restore gives no budget back. The DIB helpers build images
 * from raw headers and bits, checking dimensions before pixels are allocated.
 */
#include "file_browser/readers/pictures/MetafileCanvas.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImageReader>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace nvk::gui::metafile {

namespace {

// Raster operations of GDI that matter for pictures.
constexpr uint32_t kSrcAnd = 0x008800C6;
constexpr uint32_t kSrcPaint = 0x00EE0086;
constexpr uint32_t kSrcInvert = 0x00660046;
constexpr uint32_t kNotSrcCopy = 0x00330008;
// The codes from here on need no source bitmap and are handled in PatternFill, where an unlisted
// code paints nothing. Bitmap handles the ones above and draws an unlisted code as a plain copy.
constexpr uint32_t kPatCopy = 0x00F00021;
constexpr uint32_t kBlackness = 0x00000042;
constexpr uint32_t kWhiteness = 0x00FF0062;

// Coordinates past this are damage, not drawing: the rasteriser would only clip them away.
constexpr double kMaxCoordinate = 1e9;

bool FinitePoint(QPointF p) {
  return std::isfinite(p.x()) && std::isfinite(p.y()) && std::fabs(p.x()) < kMaxCoordinate &&
         std::fabs(p.y()) < kMaxCoordinate;
}

// The sign tells whether the map mirrors (Arc needs it) and the size is the factor by which areas
// grow (MakePen takes its root).
double Determinant(const QTransform& t) { return t.m11() * t.m22() - t.m12() * t.m21(); }

}  // namespace

// The bits are copied rather than cast through a pointer, which would break the aliasing rules.
// The result may be NaN or infinite, so callers have to check it, as MakeTransform does.
float Reader::F32(uint64_t at) const {
  const uint32_t bits = U32(at);
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The painter stays open on the image until the destructor, so the image must outlive the canvas.
// The painter keeps its identity transform between calls: shapes and clips reach it already in
// image pixels.
Canvas::Canvas(QImage* target) : image(target) {
  image->fill(Qt::white);
  painter.begin(image);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  // Text needs the toolkit's font database, which exists only with a GUI application object.
  canDrawText = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

Canvas::~Canvas() { painter.end(); }

// Points are mapped when each call is made, so a new frame affects later drawing and leaves shapes
// and clips that are already mapped where they are.
void Canvas::SetDeviceFrame(const QRectF& frame, QPointF perMm) {
  deviceFrame = frame;
  pixelsPerMm = perMm;
}

// Charges one shape and its points before any work is done. The count is compared with what is
// left instead of being added first, so a huge count cannot wrap the sum. Once the budget is
// exceeded the canvas stays exhausted and each later call that spends is refused.
bool Canvas::Spend(uint64_t count) {
  if (exhausted) return false;
  if (++shapes > kMaxShapes || count > kMaxPoints - points) {
    exhausted = true;
    return false;
  }
  points += count;
  return true;
}

bool Canvas::Cover(const QRectF& bounds) {
  const QRectF seen = bounds.intersected(QRectF(image->rect()));
  covered += std::max(seen.width(), 1.0) * std::max(seen.height(), 1.0);
  if (covered > kMaxCoveredPixels) exhausted = true;
  return !exhausted;
}

// Past the bound a save is only counted, so that the restore belonging to it can be matched and
// does not pop an older state.
void Canvas::Save() {
  if (saved.size() >= kMaxSavedStates) {
    ++lostSaves;
    return;
  }
  saved.push_back(dc);
}

// A negative number counts back from the latest save, a positive one names a save from 1. With
// three saves, -2 and 2 both bring back saved[1] and leave one on the stack. The negation goes
// through which + 1 because the lowest 64-bit value has no positive counterpart.
void Canvas::Restore(int64_t which) {
  if (which < 0) {
    // Levels beyond the bound were never kept: they go first, leaving the state as it is.
    uint64_t levels = static_cast<uint64_t>(-(which + 1)) + 1;
    const uint64_t lost = std::min(levels, lostSaves);
    lostSaves -= lost;
    levels -= lost;
    if (levels == 0) return;
    if (levels > saved.size()) return;  // GDI refuses a restore past the first save
    dc = saved[saved.size() - levels];
    saved.resize(saved.size() - levels);
    return;
  }
  if (which == 0 || static_cast<uint64_t>(which) > saved.size()) return;
  dc = saved[static_cast<size_t>(which - 1)];
  saved.resize(static_cast<size_t>(which - 1));
  // The uncounted levels all lay above the kept ones, so a return to a kept save drops them too.
  lostSaves = 0;
}

void Canvas::Select(const GdiObject& object) {
  switch (object.kind) {
    case GdiObject::Kind::Pen:
      dc.pen = object.pen;
      break;
    case GdiObject::Kind::Brush:
      dc.brush = object.brush;
      break;
    case GdiObject::Kind::Font:
      dc.font = object.font;
      break;
    default:
      break;
  }
}

// Numbers follow the GDI stock objects; one that is not listed leaves the state alone. The first
// five are greys from white to black, so 2 gives 128. Hatch -1 means no hatch, and pen width 0
// becomes one pixel in MakePen.
void Canvas::SelectStock(uint32_t number) {
  static const int kBrushGreys[] = {255, 192, 128, 64, 0};
  if (number <= 4) {
    dc.brush = LogicalBrush{false, QColor(kBrushGreys[number], kBrushGreys[number], kBrushGreys[number]), -1, {}};
  } else if (number == 5) {
    dc.brush = LogicalBrush{true, QColor(Qt::white), -1, {}};
  } else if (number == 6 || number == 7) {
    dc.pen = LogicalPen{false, number == 6 ? QColor(Qt::white) : QColor(Qt::black), 0, Qt::SolidLine};
  } else if (number == 8) {
    dc.pen = LogicalPen{true, QColor(Qt::black), 0, Qt::SolidLine};
  } else if ((number >= 10 && number <= 14) || number == 16 || number == 17) {
    dc.font = LogicalFont{};
  } else if (number == 18) {
    dc.brush = LogicalBrush{false, QColor(Qt::white), -1, {}};
  } else if (number == 19) {
    dc.pen = LogicalPen{};
  }
}

// The values go in as the two matrix rows followed by the offset. On a value that is not finite or
// is beyond 1e7 it returns false and leaves the output untouched.
bool Canvas::MakeTransform(const float values[6], QTransform* out) {
  for (int i = 0; i < 6; ++i) {
    if (!std::isfinite(values[i]) || std::fabs(values[i]) > 1e7f) return false;
  }
  *out = QTransform(values[0], values[1], values[2], values[3], values[4], values[5]);
  return true;
}

// Maps the window origin onto the viewport origin and scales around it. With window origin 100,
// viewport origin 20 and extents 1000 to 500, the scale is 0.5 and the offset 20 - 50 = -30, so
// logical 300 lands on 120. The metric modes take their scale from pixelsPerMm: at 4 pixels per
// mm, one unit of mode 2 is 0.4 pixels, with y negated.
QTransform Canvas::PageTransform() const {
  const QPointF& wo = dc.windowOrg;
  const QPointF& vo = dc.viewportOrg;
  double sx = 1;
  double sy = 1;
  switch (dc.mapMode) {
    case 2:  // MM_LOMETRIC: 0.1 mm, y up
    case 3:  // MM_HIMETRIC: 0.01 mm
    case 4:  // MM_LOENGLISH: 0.01 inch
    case 5:  // MM_HIENGLISH: 0.001 inch
    case 6: {  // MM_TWIPS: 1/1440 inch
      static const double kMm[] = {0.1, 0.01, 0.254, 0.0254, 25.4 / 1440};
      const double mm = kMm[dc.mapMode - 2];
      sx = mm * pixelsPerMm.x();
      sy = -mm * pixelsPerMm.y();
      break;
    }
    case 7:  // MM_ISOTROPIC: one scale, the smaller
    case 8: {  // MM_ANISOTROPIC
      // A zero extent counts as 1, since it would otherwise divide by zero and spread infinities
      // through each mapped point.
      const double wx = dc.windowExt.x() != 0 ? dc.windowExt.x() : 1;
      const double wy = dc.windowExt.y() != 0 ? dc.windowExt.y() : 1;
      sx = dc.viewportExt.x() / wx;
      sy = dc.viewportExt.y() / wy;
      if (dc.mapMode == 7) {
        // Only the sizes are made equal. Each axis keeps its own sign, because a negative extent
        // flips the drawing.
        const double m = std::min(std::fabs(sx), std::fabs(sy));
        sx = std::copysign(m, sx);
        sy = std::copysign(m, sy);
      }
      break;
    }
    default:  // MM_TEXT
      break;
  }
  return QTransform(sx, 0, 0, sy, vo.x() - wo.x() * sx, vo.y() - wo.y() * sy);
}

// Stretches the device frame over the whole image. For a frame starting at 100 and 400 wide on an
// image 200 wide, the scale is 0.5 and device x 300 lands on 150 - 50 = 100.
QTransform Canvas::DeviceToImage() const {
  const double fw = deviceFrame.width() != 0 ? deviceFrame.width() : 1;
  const double fh = deviceFrame.height() != 0 ? deviceFrame.height() : 1;
  const double sx = image->width() / fw;
  const double sy = image->height() / fh;
  return QTransform(sx, 0, 0, sy, -deviceFrame.left() * sx, -deviceFrame.top() * sy);
}

// Takes logical coordinates to image pixels. QTransform applies the left factor first, so the
// order is world, page, device and must not be swapped. In Window mapping the window alone is
// stretched over the image, and world, map mode and viewport play no part. It is computed afresh
// from dc, so a changed state counts from the next call.
QTransform Canvas::Full() const {
  if (mapping == Mapping::Window) {
    const double ex = dc.windowExt.x() != 0 ? dc.windowExt.x() : 1;
    const double ey = dc.windowExt.y() != 0 ? dc.windowExt.y() : 1;
    const double sx = image->width() / ex;
    const double sy = image->height() / ey;
    return QTransform(sx, 0, 0, sy, -dc.windowOrg.x() * sx, -dc.windowOrg.y() * sy);
  }
  return dc.world * PageTransform() * DeviceToImage();
}

// Takes a region already in image pixels and combines it with the current clip, or with the
// slightly widened image when none is set. A region out of range, a spent work budget or an
// unknown mode leaves the clip as it was.
void Canvas::CombineClip(const QPainterPath& region, uint32_t mode) {
  if (!Finite(region.controlPointRect())) return;
  QPainterPath whole;
  whole.addRect(QRectF(image->rect()).adjusted(-1, -1, 1, 1));
  const QPainterPath& base = dc.clipped ? dc.clip : whole;
  // Boolean operations on paths cost in proportion to their elements: the total is bounded.
  const uint64_t work = static_cast<uint64_t>(base.elementCount()) + static_cast<uint64_t>(region.elementCount());
  if (work > kMaxClipWork - std::min(clipWork, kMaxClipWork)) return;
  clipWork += work;
  QPainterPath result;
  switch (mode) {
    case 1:  // RGN_AND
      result = base.intersected(region);
      break;
    case 2:  // RGN_OR
      if (!dc.clipped) return;  // everything already
      result = base.united(region);
      break;
    case 3:  // RGN_XOR
      // Exclusive or is built as the union less the common part.
      result = base.united(region).subtracted(base.intersected(region));
      break;
    case 4:  // RGN_DIFF
      result = base.subtracted(region);
      break;
    case 5:  // RGN_COPY
      result = region;
      break;
    default:
      return;
  }
  dc.clip = result;
  dc.clipped = true;
  // A new number for each change lets ApplyClip tell clips apart without comparing paths. Numbers
  // travel with the saved states, so a restored clip is recognised as well.
  dc.clipId = ++clipIds;
}

// The box is mapped as a path, not as a rectangle, so a rotation or shear keeps its slanted edges
// instead of growing to the bounding box.
void Canvas::IntersectClip(const QRectF& box) {
  QPainterPath region;
  region.addRect(box.normalized());
  CombineClip(Full().map(region), 1);
}

void Canvas::ExcludeClip(const QRectF& box) {
  QPainterPath region;
  region.addRect(box.normalized());
  CombineClip(Full().map(region), 4);
}

void Canvas::ResetClip() {
  dc.clipped = false;
  dc.clip = QPainterPath();
  dc.clipId = 0;
}

// The path is copied before AbortPath empties it. Its points were mapped when they were added, so
// it is not mapped again here.
void Canvas::ClipToPath(uint32_t mode) {
  QPainterPath region = path;
  region.setFillRule(dc.fillRule);
  AbortPath();
  CombineClip(region, mode);
}

// These rectangles are in device coordinates, so the world and page maps are skipped. The winding
// rule makes overlapping rectangles add up; under the odd-even rule their overlap would become a
// hole.
void Canvas::ClipToDeviceRects(const std::vector<QRectF>& rects, uint32_t mode) {
  QPainterPath region;
  for (const QRectF& r : rects) region.addRect(r.normalized());
  region.setFillRule(Qt::WindingFill);
  CombineClip(DeviceToImage().map(region), mode);
}

// Brings the painter's clip in line with dc just before painting, and only when the number
// differs, so a run of shapes under one clip sets it once. Number 0 stands for no clip.
void Canvas::ApplyClip() {
  const uint64_t want = dc.clipped ? dc.clipId : 0;
  if (want == appliedClip) return;
  if (dc.clipped) {
    painter.setClipPath(dc.clip);
  } else {
    painter.setClipping(false);
  }
  appliedClip = want;
}

bool Canvas::Finite(const QRectF& r) {
  return FinitePoint(r.topLeft()) && FinitePoint(r.bottomRight());
}

// Shapes are mapped before they are stroked, so the width has to be scaled here. The root of the
// determinant is the mean scale: with 2 across and 8 down it is 4, and a pen of 3 becomes 12
// pixels. The result is held between 1 and 4096.
QPen Canvas::MakePen() const {
  if (dc.pen.none) return QPen(Qt::NoPen);
  const QTransform t = Full();
  double width = dc.pen.width * std::sqrt(std::fabs(Determinant(t)));
  if (!std::isfinite(width) || width < 1) width = 1;
  width = std::min(width, 4096.0);
  QPen pen(dc.pen.color, width, dc.pen.style, Qt::RoundCap, Qt::RoundJoin);
  return pen;
}

// A hatch wins over a pattern and a pattern over the plain colour. Hatch numbers above 5 are held
// to the last entry so the table is not overrun.
QBrush Canvas::MakeBrush() const {
  if (dc.brush.none) return QBrush(Qt::NoBrush);
  if (dc.brush.hatch >= 0) {
    static const Qt::BrushStyle kHatches[] = {Qt::HorPattern, Qt::VerPattern, Qt::FDiagPattern,
                                              Qt::BDiagPattern, Qt::CrossPattern, Qt::DiagCrossPattern};
    return QBrush(dc.brush.color, kHatches[std::min(dc.brush.hatch, 5)]);
  }
  if (!dc.brush.pattern.isNull()) return QBrush(dc.brush.pattern);
  return QBrush(dc.brush.color);
}

// Expects a shape in image pixels whose points the caller has already spent. The test for an open
// path comes before those for pen and brush, because a figure is collected whatever is selected
// then; UsePath decides later what is painted.
void Canvas::Draw(const QPainterPath& shape, bool fill, bool stroke) {
  if (shape.isEmpty() || !Finite(shape.controlPointRect())) return;
  if (inPath) {
    path.addPath(shape);
    return;
  }
  const bool filling = fill && !dc.brush.none;
  const bool stroking = stroke && !dc.pen.none;
  if (!filling && !stroking) return;
  if (!Cover(shape.controlPointRect())) return;
  ApplyClip();
  // A hatch paints only its lines, so in opaque mode the background colour goes underneath first.
  if (filling && dc.brush.hatch >= 0 && dc.opaqueBack) painter.fillPath(shape, dc.backColor);
  // One call for both: the painter's own paths for thin pens and plain shapes are far cheaper
  // than stroking apart.
  QPainterPath drawn = shape;
  drawn.setFillRule(dc.fillRule);
  painter.setBrush(filling ? MakeBrush() : QBrush(Qt::NoBrush));
  painter.setPen(stroking ? MakePen() : QPen(Qt::NoPen));
  painter.drawPath(drawn);
}

// The position is kept in logical units and mapped when it is used, so a change of transform
// between this call and the next line moves the starting point as well.
void Canvas::MoveTo(QPointF p) {
  dc.position = p;
  if (inPath) {
    const QPointF at = Full().map(p);
    if (FinitePoint(at)) path.moveTo(at);
  }
}

// The position moves on even when the line is refused, so the lines that follow still start where
// the drawing expects. In an open path the start is added only if the path is empty; otherwise the
// line continues from its last point.
void Canvas::LineTo(QPointF p) {
  const QTransform t = Full();
  const QPointF from = t.map(dc.position);
  const QPointF to = t.map(p);
  dc.position = p;
  if (!Spend(2) || !FinitePoint(from) || !FinitePoint(to)) return;
  if (inPath) {
    if (path.elementCount() == 0) path.moveTo(from);
    path.lineTo(to);
    return;
  }
  QPainterPath line(from);
  line.lineTo(to);
  Draw(line, false, true);
}

void Canvas::Polyline(const std::vector<QPointF>& pts) {
  if (pts.size() < 2 || !Spend(pts.size())) return;
  const QTransform t = Full();
  QPainterPath line(t.map(pts[0]));
  for (size_t i = 1; i < pts.size(); ++i) line.lineTo(t.map(pts[i]));
  Draw(line, false, true);
}

void Canvas::Polygon(const std::vector<QPointF>& pts) {
  if (pts.size() < 2 || !Spend(pts.size())) return;
  const QTransform t = Full();
  QPainterPath shape(t.map(pts[0]));
  for (size_t i = 1; i < pts.size(); ++i) shape.lineTo(t.map(pts[i]));
  shape.closeSubpath();
  Draw(shape, true, true);
}

// Unlike Polyline, this starts at the current position, hence the extra point spent, and leaves
// the position at the last point. In an open path a point out of range is left out and the rest
// are kept.
void Canvas::PolylineTo(const std::vector<QPointF>& pts) {
  if (pts.empty() || !Spend(pts.size() + 1)) return;
  const QTransform t = Full();
  if (inPath) {
    if (path.elementCount() == 0) path.moveTo(t.map(dc.position));
    for (const QPointF& p : pts) {
      const QPointF at = t.map(p);
      if (FinitePoint(at)) path.lineTo(at);
    }
  } else {
    QPainterPath line(t.map(dc.position));
    for (const QPointF& p : pts) line.lineTo(t.map(p));
    Draw(line, false, true);
  }
  dc.position = pts.back();
}

// Each curve takes three points after its start. From the current position, seven points give two
// curves: i stops at 6, the seventh point is ignored and the position becomes pts[5]. Without it,
// pts[0] is the start and the same seven points are used up exactly.
void Canvas::PolyBezier(const std::vector<QPointF>& pts, bool fromPosition) {
  const size_t first = fromPosition ? 0 : 1;
  if (pts.size() < first + 3 || !Spend(pts.size() + 1)) return;
  const QTransform t = Full();
  QPainterPath curve(t.map(fromPosition ? dc.position : pts[0]));
  size_t i = first;
  for (; i + 3 <= pts.size(); i += 3) curve.cubicTo(t.map(pts[i]), t.map(pts[i + 1]), t.map(pts[i + 2]));
  if (inPath && fromPosition && path.elementCount() != 0) {
    // The curves continue the figure being built rather than start a new one.
    if (Finite(curve.controlPointRect())) {
      for (size_t k = first; k + 3 <= i; k += 3) path.cubicTo(t.map(pts[k]), t.map(pts[k + 1]), t.map(pts[k + 2]));
    }
  } else {
    Draw(curve, false, true);
  }
  if (fromPosition) dc.position = pts[i - 1];
}

// All rings go into one path and are painted together, so the fill rule sees them as one figure
// and an inner ring can cut a hole. Painted one by one, the inner ring would be filled over the
// outer.
void Canvas::PolyPolygon(const std::vector<std::vector<QPointF>>& polygons) {
  uint64_t count = 0;
  for (const auto& p : polygons) count += p.size();
  if (count == 0 || !Spend(count)) return;
  const QTransform t = Full();
  QPainterPath shape;
  for (const auto& polygon : polygons) {
    if (polygon.size() < 2) continue;
    shape.moveTo(t.map(polygon[0]));
    for (size_t i = 1; i < polygon.size(); ++i) shape.lineTo(t.map(polygon[i]));
    shape.closeSubpath();
  }
  Draw(shape, true, true);
}

void Canvas::Rectangle(const QRectF& box) {
  if (!Spend(4)) return;
  QPainterPath shape;
  shape.addRect(box.normalized());
  Draw(Full().map(shape), true, true);
}

void Canvas::Ellipse(const QRectF& box) {
  if (!Spend(4)) return;
  QPainterPath shape;
  shape.addEllipse(box.normalized());
  Draw(Full().map(shape), true, true);
}

// The corner is the full width and height of the rounding ellipse, so the radii are half of it,
// and at most half the box. A corner 20 wide gives 10, but 6 on a box 12 wide.
void Canvas::RoundRect(const QRectF& box, QSizeF corner) {
  if (!Spend(4)) return;
  const QRectF r = box.normalized();
  const double rx = std::min(std::fabs(corner.width()) / 2, r.width() / 2);
  const double ry = std::min(std::fabs(corner.height()) / 2, r.height() / 2);
  QPainterPath shape;
  shape.addRoundedRect(r, rx, ry);
  Draw(Full().map(shape), true, true);
}

// The start and end points need not lie on the ellipse: only their direction from the centre
// counts. Angles are taken after mapping, with y negated because image rows grow downwards while
// Qt measures angles counter-clockwise.
void Canvas::Arc(const QRectF& box, QPointF start, QPointF end, ArcKind kind) {
  if (!Spend(8)) return;
  const QTransform t = Full();
  const QRectF r = t.mapRect(box.normalized());
  if (!Finite(r) || r.isEmpty()) return;
  const QPointF c = r.center();
  const QPointF s = t.map(start);
  const QPointF e = t.map(end);
  if (!FinitePoint(s) || !FinitePoint(e)) return;
  // Angles as seen on the picture (counter-clockwise, y up); the logical direction is
  // counter-clockwise, which a mirroring map turns round.
  const double a0 = std::atan2(-(s.y() - c.y()), s.x() - c.x()) * 180 / M_PI;
  const double a1 = std::atan2(-(e.y() - c.y()), e.x() - c.x()) * 180 / M_PI;
  // The sweep is brought to the side that matches the direction. From 90 to 0 degrees it is -90,
  // which becomes 270 unmirrored and stays -90 mirrored. Equal angles give a full turn, not
  // nothing.
  double sweep = a1 - a0;
  const bool mirrored = Determinant(t) < 0;
  if (!mirrored) {
    while (sweep <= 0) sweep += 360;
  } else {
    while (sweep >= 0) sweep -= 360;
  }
  QPainterPath shape;
  if (kind == ArcKind::Pie) {
    shape.moveTo(c);
    shape.arcTo(r, a0, sweep);
    shape.closeSubpath();
  } else {
    shape.arcMoveTo(r, a0);
    shape.arcTo(r, a0, sweep);
    if (kind == ArcKind::Chord) shape.closeSubpath();
  }
  // An open arc is only stroked; pie and chord are closed figures and take the brush too.
  Draw(shape, kind != ArcKind::Arc, true);
}

void Canvas::PatternFill(const QRectF& box, uint32_t rop) {
  if (inPath || !Spend(4)) return;
  const QRectF r = Full().mapRect(box.normalized());
  if (!Finite(r) || !Cover(r)) return;
  ApplyClip();
  if (rop == kPatCopy) {
    if (!dc.brush.none) painter.fillRect(r, MakeBrush());
  } else if (rop == kBlackness) {
    painter.fillRect(r, Qt::black);
  } else if (rop == kWhiteness) {
    painter.fillRect(r, Qt::white);
  }
}

void Canvas::FillDeviceRects(const std::vector<QRectF>& rects, const LogicalBrush& brush) {
  if (inPath || brush.none || rects.empty() || !Spend(rects.size() * 4)) return;
  QPainterPath region;
  for (const QRectF& r : rects) region.addRect(r.normalized());
  region.setFillRule(Qt::WindingFill);
  region = DeviceToImage().map(region);
  if (!Finite(region.controlPointRect()) || !Cover(region.controlPointRect())) return;
  ApplyClip();
  // MakeBrush reads the brush from dc, so the given one is lent to it for this fill and the
  // selected one put back afterwards.
  const LogicalBrush current = dc.brush;
  dc.brush = brush;
  painter.fillPath(region, MakeBrush());
  dc.brush = current;
}

void Canvas::Text(QPointF reference, const QString& text) {
  if (inPath || text.isEmpty() || !Spend(static_cast<uint64_t>(text.size()))) return;
  if (!canDrawText) return;
  const QTransform t = Full();
  const QPointF at = t.map(reference);
  if (!FinitePoint(at)) return;
  // The height as the picture shows it, measured along the logical y axis.
  const double logical = dc.font.height == 0 ? 12 : std::fabs(dc.font.height) * (dc.font.height > 0 ? 0.8 : 1.0);
  // A negative font height is the character size and is used as it is; a positive one includes the
  // line's inner spacing and is cut to 0.8. So -20 gives 20 and 20 gives 16, doubled at scale 2.
  // The hypot is the mapped length of one logical unit along y, which holds under rotation too.
  const double px = logical * std::hypot(t.m21(), t.m22());
  if (!std::isfinite(px) || px < 1 || px > 4096) return;
  QFont font(dc.font.face.isEmpty() ? QStringLiteral("Sans") : dc.font.face);
  font.setPixelSize(static_cast<int>(std::lround(px)));
  // A weight of zero or less means unspecified and becomes 400, the normal weight; the rest is
  // held to the range Qt accepts.
  font.setWeight(static_cast<QFont::Weight>(std::clamp(dc.font.weight <= 0 ? 400 : dc.font.weight, 1, 1000)));
  font.setItalic(dc.font.italic);
  font.setUnderline(dc.font.underline);
  font.setStrikeOut(dc.font.strikeOut);
  const QFontMetricsF metrics(font);
  const double width = metrics.horizontalAdvance(text);
  double dx = 0;
  double dy = 0;
  // The two alignment fields are bit masks: 2 is right and 6 centre, and in the vertical field 0
  // is top, 8 bottom and the rest baseline. The painter draws from the left end of the baseline,
  // so top alignment moves the text down by the ascent and bottom alignment up by the descent.
  switch (dc.textAlign & 6) {
    case 2:
      dx = -width;
      break;
    case 6:
      dx = -width / 2;
      break;
    default:
      break;
  }
  switch (dc.textAlign & 24) {
    case 0:
      dy = metrics.ascent();
      break;
    case 8:
      dy = -metrics.descent();
      break;
    default:
      break;
  }
  if (!Cover(QRectF(at.x() - px, at.y() - px, px * (text.size() + 2), px * 2))) return;
  ApplyClip();
  painter.save();
  // The origin moves to the reference point before the rotation, so the alignment offsets turn
  // with the text. Escapement is in tenths of a degree counter-clockwise while the painter turns
  // clockwise: 900 becomes -90.
  painter.translate(at);
  if (dc.font.escapement != 0 && std::isfinite(dc.font.escapement)) painter.rotate(-dc.font.escapement / 10);
  painter.setFont(font);
  painter.setPen(dc.textColor);
  painter.drawText(QPointF(dx, dy), text);
  painter.restore();
}

void Canvas::Bitmap(const QRectF& target, const QImage& bitmap, const QRectF& source, uint32_t rop, double opacity) {
  if (bitmap.isNull() || inPath || !Spend(4)) return;
  const QTransform t = Full();
  const QRectF shownAt = t.mapRect(target.normalized());
  if (!Finite(shownAt) || !Cover(shownAt)) return;
  // The clip must be set before painter.save and before the transform. Set later, it would be read
  // in logical coordinates, and the restore would undo it while appliedClip still named it as set.
  ApplyClip();
  QRectF src = source.normalized().intersected(QRectF(bitmap.rect()));
  if (src.isEmpty()) src = QRectF(bitmap.rect());
  // A negative width or height mirrors the picture.
  const QImage shown = bitmap.mirrored(target.width() < 0, target.height() < 0);
  // The source box has to follow the mirrored pixels. In a bitmap 100 wide, columns 10 to 30 end
  // up at 70 to 90, so the left edge moves to 100 - 30 = 70.
  if (target.width() < 0) src.moveLeft(bitmap.width() - src.right());
  if (target.height() < 0) src.moveTop(bitmap.height() - src.bottom());
  painter.save();
  // A bitmap is not mapped beforehand as paths are: the painter takes the full transform, so the
  // picture is rotated and sheared with the drawing. The restore below returns it to identity.
  painter.setTransform(t);
  switch (rop) {
    case kSrcAnd:
      painter.setCompositionMode(QPainter::RasterOp_SourceAndDestination);
      break;
    case kSrcPaint:
      painter.setCompositionMode(QPainter::RasterOp_SourceOrDestination);
      break;
    case kSrcInvert:
      painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
      break;
    case kNotSrcCopy:
      painter.setCompositionMode(QPainter::RasterOp_NotSource);
      break;
    default:
      break;
  }
  painter.setOpacity(std::clamp(opacity, 0.0, 1.0));
  painter.drawImage(target.normalized(), shown, src);
  painter.restore();
}

// Starts a figure and discards one left unfinished. Until UsePath, ClipToPath or AbortPath ends
// it, Draw collects shapes instead of painting them.
void Canvas::BeginPath() {
  inPath = true;
  path = QPainterPath();
}

void Canvas::CloseFigure() {
  if (inPath) path.closeSubpath();
}

void Canvas::AbortPath() {
  inPath = false;
  path = QPainterPath();
}

// The flag is cleared before Draw is called, since Draw would otherwise add the shape back to the
// path instead of painting it.
void Canvas::UsePath(bool fill, bool stroke) {
  inPath = false;
  QPainterPath shape = path;
  path = QPainterPath();
  if (!Spend(static_cast<uint64_t>(shape.elementCount()))) return;
  Draw(shape, fill, stroke);
}

// Length of header, masks and colour table together, which is where packed pixels begin; 0 means
// the header cannot be used. A 12-byte header has 3-byte colours: at 8 bits, 12 + 768 = 780.
// Longer ones have 4-byte colours: a 40-byte header at 4 bits with no count given makes 40 + 64 =
// 104. Shifts are made only for depths up to 8, so they stay in range.
uint64_t Canvas::DibInfoLength(const Reader& info) {
  const uint32_t headerSize = info.U32(0);
  if (headerSize == 12) {
    const uint16_t bits = info.U16(10);
    return 12 + (bits <= 8 ? 3ULL << bits : 0);
  }
  if (headerSize < 40 || !info.Has(0, headerSize)) return 0;
  const uint16_t bits = info.U16(14);
  const uint32_t compression = info.U32(16);
  const uint32_t used = info.U32(32);
  uint64_t colours = used != 0 ? used : (bits <= 8 ? 1ULL << bits : 0);
  if (bits <= 8 && colours > (1ULL << bits)) colours = 1ULL << bits;
  uint64_t masks = 0;
  // Masks follow only the 40-byte header; longer headers hold them inside, so adding them again
  // would shift the colour table.
  if (headerSize == 40 && compression == 3) masks = 12;  // BI_BITFIELDS
  if (headerSize == 40 && compression == 6) masks = 16;  // BI_ALPHABITFIELDS
  return headerSize + masks + colours * 4;
}

QImage Canvas::DecodeDib(const Reader& info, const Reader& bits, int64_t maxPixels) {
  const uint64_t infoLength = DibInfoLength(info);
  if (infoLength == 0 || !info.Has(0, infoLength)) return {};
  const uint32_t headerSize = info.U32(0);
  int64_t width = 0;
  int64_t height = 0;
  uint16_t depth = 0;
  if (headerSize == 12) {
    width = info.U16(4);
    height = info.U16(6);
    depth = info.U16(10);
  } else {
    width = info.I32(4);
    height = info.I32(8);
    depth = info.U16(14);
    const uint32_t compression = info.U32(16);
    // JPEG and PNG inside a DIB are left out; the run-length and field forms the reader takes.
    if (compression == 4 || compression == 5) return {};
  }
  // The height was widened to 64 bits, so even the lowest 32-bit value can be negated. With both
  // sides held to 65535, the product below cannot overflow.
  if (height < 0) height = -height;
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535) return {};
  if (width * height > std::min(maxPixels, kMaxBitmapPixels)) return {};
  if (depth != 1 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32) return {};
  // A BMP file around the two parts, for the toolkit's bounded BMP reader.
  const uint64_t total = 14 + infoLength + bits.Size();
  // The file header stores the size in 32 bits, so a larger total could not be written truthfully.
  if (total > 0xFFFFFFFFULL) return {};
  QByteArray file;
  file.reserve(static_cast<qsizetype>(total));
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) file.append(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // The 14 bytes of the file header are the mark, the total size, a reserved zero and the offset
  // of the pixels. With a 40-byte header and no colour table that offset is 54.
  file.append("BM", 2);
  put32(static_cast<uint32_t>(total));
  put32(0);
  put32(static_cast<uint32_t>(14 + infoLength));
  file.append(reinterpret_cast<const char*>(info.Data()), static_cast<qsizetype>(infoLength));
  if (bits.Size() != 0) file.append(reinterpret_cast<const char*>(bits.Data()), static_cast<qsizetype>(bits.Size()));
  QBuffer buffer(&file);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "bmp");
  reader.setAutoDetectImageFormat(false);
  // The size is asked again of the reader, because it is the reader's own view of the header that
  // decides how much is allocated.
  const QSize size = reader.size();
  if (!size.isValid() || static_cast<int64_t>(size.width()) * size.height() > std::min(maxPixels, kMaxBitmapPixels)) {
    return {};
  }
  QImage out;
  if (!reader.read(&out)) return {};
  return out;
}

QImage Canvas::DecodePackedDib(const Reader& dib, int64_t maxPixels) {
  const uint64_t infoLength = DibInfoLength(dib);
  if (infoLength == 0 || !dib.Has(0, infoLength)) return {};
  return DecodeDib(dib.Sub(0, infoLength), dib.From(infoLength), maxPixels);
}

// Takes uncompressed 32-bit pixels with the fourth byte as opacity; other forms give a null image,
// so the caller has to pick another decoder for them.
QImage Canvas::DecodeAlphaDib(const Reader& info, const Reader& bits, int64_t maxPixels) {
  if (info.U32(0) < 40 || !info.Has(0, 40) || info.U16(14) != 32 || info.U32(16) != 0) return {};
  const int64_t width = info.I32(4);
  const int64_t rawHeight = info.I32(8);
  const int64_t height = rawHeight < 0 ? -rawHeight : rawHeight;
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535) return {};
  if (width * height > std::min(maxPixels, kMaxBitmapPixels)) return {};
  const uint64_t stride = static_cast<uint64_t>(width) * 4;
  // This one check covers the whole pixel block, so each byte read in the loops below lies inside
  // it.
  if (!bits.Has(0, stride * static_cast<uint64_t>(height))) return {};
  QImage out(static_cast<int>(width), static_cast<int>(height), QImage::Format_ARGB32_Premultiplied);
  if (out.isNull()) return {};
  bool anyOpacity = false;
  for (int64_t y = 0; y < height; ++y) {
    // Rows run bottom first unless the height is negative.
    const uint64_t row = static_cast<uint64_t>(rawHeight < 0 ? y : height - 1 - y) * stride;
    auto* line = reinterpret_cast<uint32_t*>(out.scanLine(static_cast<int>(y)));
    for (int64_t x = 0; x < width; ++x) {
      const uint64_t at = row + static_cast<uint64_t>(x) * 4;
      const int a = bits.U8(at + 3);
      // A colour above its opacity is not premultiplied: held to it, so blending stays in range.
      const int b = std::min<int>(bits.U8(at), a);
      const int g = std::min<int>(bits.U8(at + 1), a);
      const int r = std::min<int>(bits.U8(at + 2), a);
      anyOpacity = anyOpacity || a != 0;
      line[x] = static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 |
                static_cast<uint32_t>(b);
    }
  }
  // A fourth byte that is zero throughout is taken as unused rather than as a fully clear picture.
  // The colours were held to zero above, so the bits are decoded again without opacity.
  if (!anyOpacity) return DecodeDib(info, bits, maxPixels);
  return out;
}

// The length is cut to the bound before the range check, so an overlong claim still yields its
// first characters if those are present. Text that does not fit in the record gives an empty
// string.
QString RecordLatin1(const Reader& r, uint64_t at, uint64_t length) {
  length = std::min<uint64_t>(length, Canvas::kMaxTextChars);
  if (!r.Has(at, length)) return {};
  return QString::fromLatin1(reinterpret_cast<const char*>(r.Data() + at), static_cast<qsizetype>(length));
}

// Only the low four bits carry the dash style; the higher ones are dropped, so 0x10002 is dotted
// just as 2 is. A value not listed becomes solid.
Qt::PenStyle GdiPenStyle(uint32_t style) {
  switch (style & 0xF) {
    case 1:
      return Qt::DashLine;
    case 2:
      return Qt::DotLine;
    case 3:
      return Qt::DashDotLine;
    case 4:
      return Qt::DashDotDotLine;
    default:
      return Qt::SolidLine;
  }
}

}  // namespace nvk::gui::metafile
