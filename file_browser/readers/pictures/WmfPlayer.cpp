// Windows Metafile records, optionally behind the 22-byte placeable header that gives the
// picture's box and units per inch. Records are a size in 16-bit words (header included) and a
// function number; parameters are 16-bit words, points stored y first in the single-point
// records.
#include <cmath>

#include "file_browser/readers/pictures/MetafileCanvas.h"

namespace nvk::gui::metafile {

namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;

struct WmfLayout {
  bool placeable = false;
  QRectF box;  // placeable: left, top to right, bottom in logical units
  double unitsPerInch = 1440;
  uint64_t recordsAt = 0;
  uint16_t objects = 0;
};

bool ParseLayout(const Reader& file, WmfLayout* out) {
  uint64_t at = 0;
  if (file.U32(0) == kPlaceableKey) {
    if (!file.Has(0, 22)) return false;
    out->placeable = true;
    const double left = file.I16(6), top = file.I16(8), right = file.I16(10), bottom = file.I16(12);
    out->box = QRectF(QPointF(left, top), QPointF(right, bottom));
    const uint16_t inch = file.U16(14);
    out->unitsPerInch = inch != 0 ? inch : 1440;
    at = 22;
  }
  if (!file.Has(at, 18)) return false;
  const uint16_t type = file.U16(at);
  const uint16_t headerWords = file.U16(at + 2);
  const uint16_t version = file.U16(at + 4);
  if ((type != 1 && type != 2) || headerWords != 9 || (version != 0x100 && version != 0x300)) return false;
  out->objects = file.U16(at + 10);
  out->recordsAt = at + 18;
  return true;
}

// Walks the records: fn(function, parameters, sizeInWords) until the end record, a damaged
// size, or the budget; returns false when fn asks to stop.
template <typename Fn>
void Walk(const Reader& file, uint64_t at, Canvas* budget, Fn&& fn) {
  uint64_t counted = 0;
  while (file.Has(at, 6)) {
    if (budget != nullptr ? !budget->CountRecord() : ++counted > Canvas::kMaxRecords) return;
    const uint64_t words = file.U32(at);
    const uint16_t function = file.U16(at + 4);
    if (words < 3 || !file.Has(at, words * 2)) return;
    if (function == 0) return;
    if (!fn(function, file.Sub(at + 6, words * 2 - 6), words)) return;
    at += words * 2;
  }
}

// The window a plain file sets first (origin and extent), for its size and initial mapping.
bool FirstWindow(const Reader& file, uint64_t at, QPointF* origin, QPointF* extent) {
  bool haveExtent = false;
  bool haveOrigin = false;
  Walk(file, at, nullptr, [&](uint16_t function, const Reader& p, uint64_t) {
    if (function == 0x020C && !haveExtent && p.Has(0, 4)) {
      *extent = QPointF(p.I16(2), p.I16(0));
      haveExtent = true;
    } else if (function == 0x020B && !haveOrigin && p.Has(0, 4)) {
      *origin = QPointF(p.I16(2), p.I16(0));
      haveOrigin = true;
    }
    return !(haveExtent && haveOrigin);
  });
  return haveExtent && extent->x() != 0 && extent->y() != 0;
}

// The box the drawing records reach, for a plain file that sets no window: its coordinates are
// then device pixels (the default mapping), and the drawing is shown from its own edges.
bool DrawingBounds(const Reader& file, uint64_t at, QPointF* origin, QPointF* extent) {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool any = false;
  auto add = [&](double x, double y) {
    if (!any) {
      left = right = x;
      top = bottom = y;
      any = true;
    }
    left = std::min(left, x);
    right = std::max(right, x);
    top = std::min(top, y);
    bottom = std::max(bottom, y);
  };
  auto addPoints = [&](const Reader& p, uint64_t from, uint64_t count) {
    if (!p.Has(from, count * 4)) return false;
    for (uint64_t i = 0; i < count; ++i) add(p.I16(from + i * 4), p.I16(from + i * 4 + 2));
    return true;
  };
  Walk(file, at, nullptr, [&](uint16_t function, const Reader& p, uint64_t) {
    switch (function) {
      case 0x0214:  // MOVETO, LINETO: y, x
      case 0x0213:
        if (p.Has(0, 4)) add(p.I16(2), p.I16(0));
        break;
      case 0x041B:  // RECTANGLE, ELLIPSE: bottom, right, top, left
      case 0x0418:
        if (p.Has(0, 8)) {
          add(p.I16(6), p.I16(4));
          add(p.I16(2), p.I16(0));
        }
        break;
      case 0x061C:  // ROUNDRECT: corner, then the box
        if (p.Has(0, 12)) {
          add(p.I16(10), p.I16(8));
          add(p.I16(6), p.I16(4));
        }
        break;
      case 0x0324:  // POLYGON, POLYLINE
      case 0x0325:
        addPoints(p, 2, p.U16(0));
        break;
      case 0x0538: {  // POLYPOLYGON
        const uint64_t polygons = p.U16(0);
        uint64_t from = 2 + polygons * 2;
        for (uint64_t i = 0; i < polygons && p.Has(2 + i * 2, 2); ++i) {
          if (!addPoints(p, from, p.U16(2 + i * 2))) break;
          from += uint64_t{p.U16(2 + i * 2)} * 4;
        }
        break;
      }
      default:
        break;
    }
    return true;
  });
  if (!any || right <= left || bottom <= top) return false;
  *origin = QPointF(left, top);
  *extent = QPointF(right - left, bottom - top);
  return true;
}

// The initial window of a plain file: the one it sets, else the bounds of what it draws.
bool PlainWindow(const Reader& file, uint64_t at, QPointF* origin, QPointF* extent) {
  return FirstWindow(file, at, origin, extent) || DrawingBounds(file, at, origin, extent);
}

class WmfPlayer {
 public:
  WmfPlayer(const Reader& f, const WmfLayout& l, Canvas* c) : file(f), layout(l), canvas(*c) {
    canvas.objects.resize(std::min<size_t>(layout.objects, Canvas::kMaxObjects));
  }

  void Play() {
    Walk(file, layout.recordsAt, &canvas, [&](uint16_t function, const Reader& p, uint64_t words) {
      Record(function, p, words);
      return !canvas.Exhausted();
    });
  }

 private:
  static QPointF Point(const Reader& p, uint64_t at) { return QPointF(p.I16(at), p.I16(at + 2)); }
  // The y-first pair of the single-point records.
  static QPointF PointYX(const Reader& p, uint64_t at) { return QPointF(p.I16(at + 2), p.I16(at)); }
  // A rectangle stored bottom, right, top, left.
  static QRectF BoxBRTL(const Reader& p, uint64_t at) {
    return QRectF(QPointF(p.I16(at + 6), p.I16(at + 4)), QPointF(p.I16(at + 2), p.I16(at)));
  }

  bool Points(const Reader& p, uint64_t at, uint64_t count, std::vector<QPointF>* out) {
    if (!p.Has(at, count * 4)) return false;
    if (count > Canvas::kMaxPoints) return false;
    out->clear();
    out->reserve(count);
    for (uint64_t i = 0; i < count; ++i) out->push_back(Point(p, at + i * 4));
    return true;
  }

  // The lowest free slot of the object table, as GDI fills it.
  void Create(const GdiObject& object) {
    for (GdiObject& slot : canvas.objects) {
      if (slot.kind == GdiObject::Kind::Empty) {
        slot = object;
        return;
      }
    }
  }

  static GdiObject Other() {
    GdiObject o;
    o.kind = GdiObject::Kind::Other;
    return o;
  }

  void Dib(const Reader& dib, QRectF target, QRectF source, uint32_t rop, bool sourceFromBottom) {
    const QImage bitmap = Canvas::DecodePackedDib(dib, Canvas::kMaxBitmapPixels);
    if (bitmap.isNull()) return;
    if (sourceFromBottom && dib.U32(0) >= 40 && dib.I32(8) > 0) {
      source.moveTop(bitmap.height() - source.top() - source.height());
    }
    canvas.Bitmap(target, bitmap, source, rop);
  }

  void Record(uint16_t function, const Reader& p, uint64_t words) {
    DcState& dc = canvas.dc;
    switch (function) {
      case 0x0201:  // SETBKCOLOR
        dc.backColor = p.Color(0);
        break;
      case 0x0102:  // SETBKMODE
        dc.opaqueBack = p.U16(0) == 2;
        break;
      case 0x0103:  // SETMAPMODE: the player's window mapping decides
        dc.mapMode = p.U16(0);
        break;
      case 0x0106:  // SETPOLYFILLMODE
        dc.fillRule = p.U16(0) == 2 ? Qt::WindingFill : Qt::OddEvenFill;
        break;
      case 0x0209:  // SETTEXTCOLOR
        dc.textColor = p.Color(0);
        break;
      case 0x012E:  // SETTEXTALIGN
        dc.textAlign = p.U16(0);
        break;
      case 0x020B:  // SETWINDOWORG
        if (p.Has(0, 4)) dc.windowOrg = PointYX(p, 0);
        break;
      case 0x020C:  // SETWINDOWEXT
        if (p.Has(0, 4)) dc.windowExt = PointYX(p, 0);
        break;
      case 0x020F:  // OFFSETWINDOWORG
        if (p.Has(0, 4)) dc.windowOrg += PointYX(p, 0);
        break;
      case 0x0410:  // SCALEWINDOWEXT: y denominator, y numerator, x denominator, x numerator
        if (p.Has(0, 8) && p.I16(0) != 0 && p.I16(4) != 0) {
          dc.windowExt = QPointF(dc.windowExt.x() * p.I16(6) / p.I16(4), dc.windowExt.y() * p.I16(2) / p.I16(0));
        }
        break;
      case 0x0214:  // MOVETO
        if (p.Has(0, 4)) canvas.MoveTo(PointYX(p, 0));
        break;
      case 0x0213:  // LINETO
        if (p.Has(0, 4)) canvas.LineTo(PointYX(p, 0));
        break;
      case 0x041B:  // RECTANGLE
        if (p.Has(0, 8)) canvas.Rectangle(BoxBRTL(p, 0));
        break;
      case 0x0418:  // ELLIPSE
        if (p.Has(0, 8)) canvas.Ellipse(BoxBRTL(p, 0));
        break;
      case 0x061C:  // ROUNDRECT: corner height, width, then the box
        if (p.Has(0, 12)) canvas.RoundRect(BoxBRTL(p, 4), QSizeF(p.I16(2), p.I16(0)));
        break;
      case 0x0817:  // ARC: end y, x; start y, x; box
      case 0x081A:  // PIE
      case 0x0830:  // CHORD
        if (p.Has(0, 16)) {
          const auto kind = function == 0x0817   ? Canvas::ArcKind::Arc
                            : function == 0x081A ? Canvas::ArcKind::Pie
                                                 : Canvas::ArcKind::Chord;
          canvas.Arc(BoxBRTL(p, 8), PointYX(p, 4), PointYX(p, 0), kind);
        }
        break;
      case 0x0324:  // POLYGON
      case 0x0325: {  // POLYLINE
        std::vector<QPointF> pts;
        if (!Points(p, 2, p.U16(0), &pts)) break;
        if (function == 0x0324) {
          canvas.Polygon(pts);
        } else {
          canvas.Polyline(pts);
        }
        break;
      }
      case 0x0538: {  // POLYPOLYGON: count, point counts, points
        const uint64_t polygons = p.U16(0);
        if (!p.Has(2, polygons * 2)) break;
        uint64_t at = 2 + polygons * 2;
        std::vector<std::vector<QPointF>> all;
        all.reserve(polygons);
        for (uint64_t i = 0; i < polygons; ++i) {
          std::vector<QPointF> pts;
          if (!Points(p, at, p.U16(2 + i * 2), &pts)) return;
          at += pts.size() * 4;
          all.push_back(std::move(pts));
        }
        canvas.PolyPolygon(all);
        break;
      }
      case 0x0521: {  // TEXTOUT: length, text (even-padded), y, x
        const uint64_t length = p.U16(0);
        const uint64_t padded = length + (length & 1);
        if (!p.Has(2, padded + 4)) break;
        canvas.Text(PointYX(p, 2 + padded), RecordLatin1(p, 2, length));
        break;
      }
      case 0x0A32: {  // EXTTEXTOUT: y, x, length, options, [clip box], text
        if (!p.Has(0, 8)) break;
        const uint64_t length = p.U16(4);
        const uint16_t options = p.U16(6);
        const uint64_t at = (options & 0x0006) != 0 ? 16 : 8;
        if (!p.Has(at, length)) break;
        canvas.Text(PointYX(p, 0), RecordLatin1(p, at, length));
        break;
      }
      case 0x0416:  // INTERSECTCLIPRECT
        if (p.Has(0, 8)) canvas.IntersectClip(BoxBRTL(p, 0));
        break;
      case 0x0415:  // EXCLUDECLIPRECT
        if (p.Has(0, 8)) canvas.ExcludeClip(BoxBRTL(p, 0));
        break;
      case 0x001E:  // SAVEDC
        canvas.Save();
        break;
      case 0x0127:  // RESTOREDC
        canvas.Restore(p.I16(0));
        break;
      case 0x02FA: {  // CREATEPENINDIRECT: style, width (x, y), colour
        GdiObject o;
        o.kind = GdiObject::Kind::Pen;
        const uint16_t style = p.U16(0);
        o.pen = LogicalPen{(style & 0xF) == 5, p.Color(6), static_cast<double>(std::abs(p.I16(2))), GdiPenStyle(style)};
        Create(o);
        break;
      }
      case 0x02FC: {  // CREATEBRUSHINDIRECT: style, colour, hatch
        GdiObject o;
        o.kind = GdiObject::Kind::Brush;
        const uint16_t style = p.U16(0);
        o.brush.none = style == 1;
        o.brush.color = p.Color(2);
        if (style == 2) o.brush.hatch = std::min<int>(p.U16(6), 5);
        // A pattern named here has no bitmap of its own: grey stands in.
        if (style == 3 || style == 5 || style == 6) o.brush.color = QColor(128, 128, 128);
        Create(o);
        break;
      }
      case 0x0142: {  // DIBCREATEPATTERNBRUSH: style, colour usage, DIB
        GdiObject o;
        o.kind = GdiObject::Kind::Brush;
        o.brush.color = QColor(128, 128, 128);
        const QImage tile = Canvas::DecodePackedDib(p.From(4), 256 * 256);
        if (!tile.isNull()) o.brush.pattern = tile;
        Create(o);
        break;
      }
      case 0x02FB: {  // CREATEFONTINDIRECT
        GdiObject o;
        o.kind = GdiObject::Kind::Font;
        o.font.height = p.I16(0);
        o.font.escapement = p.I16(4);
        o.font.weight = p.I16(8);
        o.font.italic = p.U8(10) != 0;
        o.font.underline = p.U8(11) != 0;
        o.font.strikeOut = p.U8(12) != 0;
        uint64_t length = 0;
        while (length < 32 && p.Has(18 + length, 1) && p.U8(18 + length) != 0) ++length;
        o.font.face = RecordLatin1(p, 18, length);
        Create(o);
        break;
      }
      case 0x01F9:  // CREATEPATTERNBRUSH (a device bitmap): grey stands in
      {
        GdiObject o;
        o.kind = GdiObject::Kind::Brush;
        o.brush.color = QColor(128, 128, 128);
        Create(o);
        break;
      }
      case 0x00F7:  // CREATEPALETTE
      case 0x06FF:  // CREATEREGION
        Create(Other());
        break;
      case 0x012D: {  // SELECTOBJECT
        const uint16_t index = p.U16(0);
        if (p.Has(0, 2) && index < canvas.objects.size()) canvas.Select(canvas.objects[index]);
        break;
      }
      case 0x01F0: {  // DELETEOBJECT
        const uint16_t index = p.U16(0);
        if (p.Has(0, 2) && index < canvas.objects.size()) canvas.objects[index] = GdiObject{};
        break;
      }
      case 0x061D:  // PATBLT: rop, height, width, y, x
        if (p.Has(0, 12)) {
          canvas.PatternFill(QRectF(p.I16(10), p.I16(8), p.I16(6), p.I16(4)), p.U32(0));
        }
        break;
      case 0x0940:  // DIBBITBLT
        if (words == 12) {  // no bitmap: a pattern operation
          if (p.Has(0, 18)) canvas.PatternFill(QRectF(p.I16(16), p.I16(14), p.I16(12), p.I16(10)), p.U32(0));
        } else if (p.Has(0, 16)) {
          const QRectF target(p.I16(14), p.I16(12), p.I16(10), p.I16(8));
          const QRectF source(p.I16(6), p.I16(4), p.I16(10), p.I16(8));
          Dib(p.From(16), target, source, p.U32(0), false);
        }
        break;
      case 0x0B41:  // DIBSTRETCHBLT
        if (words == 14) {
          if (p.Has(0, 22)) canvas.PatternFill(QRectF(p.I16(20), p.I16(18), p.I16(16), p.I16(14)), p.U32(0));
        } else if (p.Has(0, 20)) {
          const QRectF target(p.I16(18), p.I16(16), p.I16(14), p.I16(12));
          const QRectF source(p.I16(10), p.I16(8), p.I16(6), p.I16(4));
          Dib(p.From(20), target, source, p.U32(0), false);
        }
        break;
      case 0x0F43:  // STRETCHDIB: rop, colour usage, source h, w, y, x, target h, w, y, x, DIB
        if (p.Has(0, 22) && p.U16(4) == 0) {
          const QRectF target(p.I16(20), p.I16(18), p.I16(16), p.I16(14));
          const QRectF source(p.I16(12), p.I16(10), p.I16(8), p.I16(6));
          Dib(p.From(22), target, source, p.U32(0), true);
        }
        break;
      default:  // escapes, regions, palettes and the rest leave the picture as it is
        break;
    }
  }

  const Reader& file;
  const WmfLayout& layout;
  Canvas& canvas;
};

}  // namespace

bool WmfSize(const Reader& file, double* width, double* height) {
  WmfLayout layout;
  if (!ParseLayout(file, &layout)) return false;
  if (layout.placeable) {
    *width = std::fabs(layout.box.width()) * 96 / layout.unitsPerInch;
    *height = std::fabs(layout.box.height()) * 96 / layout.unitsPerInch;
  } else {
    // No unit is recorded: one logical unit is taken for one pixel.
    QPointF origin;
    QPointF extent;
    if (!PlainWindow(file, layout.recordsAt, &origin, &extent)) return false;
    *width = std::fabs(extent.x());
    *height = std::fabs(extent.y());
  }
  return *width > 0 && *height > 0;
}

bool PlayWmf(const Reader& file, QImage* image) {
  WmfLayout layout;
  if (!ParseLayout(file, &layout)) return false;
  Canvas canvas(image);
  canvas.SetMapping(Canvas::Mapping::Window);
  if (layout.placeable) {
    canvas.dc.windowOrg = layout.box.topLeft();
    canvas.dc.windowExt = QPointF(layout.box.width(), layout.box.height());
  } else if (!PlainWindow(file, layout.recordsAt, &canvas.dc.windowOrg, &canvas.dc.windowExt)) {
    return false;
  }
  if (canvas.dc.windowExt.x() == 0 || canvas.dc.windowExt.y() == 0) return false;
  WmfPlayer(file, layout, &canvas).Play();
  return true;
}

}  // namespace nvk::gui::metafile
