// Enhanced Metafile records: a type and a byte size (header included, at least 8), offsets
// inside a record counted from its start. The header record gives the drawing's bounds in device
// pixels, its frame in hundredths of a millimetre, and the reference device's size in pixels and
// millimetres, which together fix the page transforms' physical units. EMF+ records ride in
// comment records, each followed by records of this kind drawing the same: comments are passed
// over and those are drawn.
#include <cmath>

#include "file_browser/readers/pictures/MetafileCanvas.h"

namespace nvk::gui::metafile {

namespace {

constexpr uint32_t kSignature = 0x464D4520;  // " EMF"

struct EmfHeader {
  QRectF bounds;  // device pixels, inclusive
  QRectF frame;   // 0.01 mm, inclusive
  QPointF pixelsPerMm{96 / 25.4, 96 / 25.4};
  uint32_t handles = 0;
};

bool ParseHeader(const Reader& file, EmfHeader* out) {
  if (!file.Has(0, 88) || file.U32(0) != 1 || file.U32(40) != kSignature) return false;
  const uint32_t size = file.U32(4);
  if (size < 88 || !file.Has(0, size)) return false;
  auto rect = [&](uint64_t at) {
    return QRectF(QPointF(file.I32(at), file.I32(at + 4)), QPointF(file.I32(at + 8), file.I32(at + 12)));
  };
  out->bounds = rect(8);
  out->frame = rect(24);
  out->handles = file.U16(56);
  const double devX = file.I32(72), devY = file.I32(76);
  double mmX = file.I32(80), mmY = file.I32(84);
  // The micrometre sizes of the header's later form are finer than whole millimetres.
  if (size >= 108 && file.I32(100) > 0 && file.I32(104) > 0) {
    mmX = file.I32(100) / 1000.0;
    mmY = file.I32(104) / 1000.0;
  }
  if (devX > 0 && devY > 0 && mmX > 0 && mmY > 0) out->pixelsPerMm = QPointF(devX / mmX, devY / mmY);
  return true;
}

// The picture's rectangle in device pixels: the frame, else the bounds (inclusive).
bool PictureRect(const EmfHeader& h, QRectF* out) {
  const QRectF f = h.frame.normalized();
  if (f.width() > 0 && f.height() > 0) {
    *out = QRectF(f.left() / 100 * h.pixelsPerMm.x(), f.top() / 100 * h.pixelsPerMm.y(),
                  (f.width() + 1) / 100 * h.pixelsPerMm.x(), (f.height() + 1) / 100 * h.pixelsPerMm.y());
    return true;
  }
  const QRectF b = h.bounds.normalized();
  if (b.width() >= 0 && b.height() >= 0 && h.bounds.right() >= h.bounds.left() &&
      h.bounds.bottom() >= h.bounds.top()) {
    *out = QRectF(b.left(), b.top(), b.width() + 1, b.height() + 1);
    return true;
  }
  return false;
}

class EmfPlayer {
 public:
  EmfPlayer(const Reader& f, const EmfHeader& h, Canvas* c) : file(f), header(h), canvas(*c) {}

  void Play() {
    uint64_t at = 0;
    while (file.Has(at, 8) && canvas.CountRecord()) {
      const uint32_t type = file.U32(at);
      const uint64_t size = file.U32(at + 4);
      if (size < 8 || !file.Has(at, size)) return;
      if (type == 14) return;  // EOF
      Record(type, file.Sub(at, size));
      if (canvas.Exhausted()) return;
      at += size;
    }
  }

 private:
  static QPointF Point32(const Reader& r, uint64_t at) { return QPointF(r.I32(at), r.I32(at + 4)); }
  static QPointF Point16(const Reader& r, uint64_t at) { return QPointF(r.I16(at), r.I16(at + 2)); }
  static QRectF Box(const Reader& r, uint64_t at) { return QRectF(Point32(r, at), Point32(r, at + 8)); }

  static bool Points(const Reader& r, uint64_t at, uint64_t count, bool wide, std::vector<QPointF>* out) {
    const uint64_t each = wide ? 8 : 4;
    if (count > Canvas::kMaxPoints || !r.Has(at, count * each)) return false;
    out->clear();
    out->reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
      out->push_back(wide ? Point32(r, at + i * 8) : Point16(r, at + i * 4));
    }
    return true;
  }

  // An object slot named by a record, inside the header's handle count and the bound.
  GdiObject* Slot(uint32_t index) {
    const uint64_t limit = std::min<uint64_t>(header.handles != 0 ? header.handles : Canvas::kMaxObjects,
                                              Canvas::kMaxObjects);
    if (index == 0 || index >= limit) return nullptr;
    if (index >= canvas.objects.size()) canvas.objects.resize(index + 1);
    return &canvas.objects[index];
  }

  // The bitmap parts a record names by offset and length, inside the record.
  static QImage RecordBitmap(const Reader& r, uint64_t offBmi, uint64_t cbBmi, uint64_t offBits, uint64_t cbBits,
                             int64_t maxPixels) {
    if (cbBmi == 0 || !r.Has(offBmi, cbBmi) || !r.Has(offBits, cbBits)) return {};
    return Canvas::DecodeDib(r.Sub(offBmi, cbBmi), r.Sub(offBits, cbBits), maxPixels);
  }

  // A region (RGNDATA: a 32-byte header with the rectangle count, then rectangles in device
  // pixels) of length bytes at offset at.
  static bool Region(const Reader& r, uint64_t at, uint64_t length, std::vector<QRectF>* rects) {
    const Reader data = r.Sub(at, length);
    const uint64_t count = data.U32(8);
    if (data.Size() < 32 || count > 100'000 || !data.Has(32, count * 16)) return false;
    rects->reserve(count);
    for (uint64_t i = 0; i < count; ++i) rects->push_back(Box(data, 32 + i * 16));
    return true;
  }

  void Polys(const Reader& r, uint32_t type, bool wide) {
    std::vector<QPointF> pts;
    if (!Points(r, 28, r.U32(24), wide, &pts)) return;
    switch (type) {
      case 2:  // POLYBEZIER
        canvas.PolyBezier(pts, false);
        break;
      case 3:  // POLYGON
        canvas.Polygon(pts);
        break;
      case 4:  // POLYLINE
        canvas.Polyline(pts);
        break;
      case 5:  // POLYBEZIERTO
        canvas.PolyBezier(pts, true);
        break;
      case 6:  // POLYLINETO
        canvas.PolylineTo(pts);
        break;
      default:
        break;
    }
  }

  void PolyPolys(const Reader& r, bool polygon, bool wide) {
    const uint64_t count = r.U32(24);
    if (!r.Has(32, count * 4)) return;
    uint64_t at = 32 + count * 4;
    std::vector<std::vector<QPointF>> all;
    all.reserve(std::min<uint64_t>(count, 4096));
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t n = r.U32(32 + i * 4);
      total += n;
      if (total > Canvas::kMaxPoints) return;
      std::vector<QPointF> pts;
      if (!Points(r, at, n, wide, &pts)) return;
      at += n * (wide ? 8 : 4);
      all.push_back(std::move(pts));
    }
    if (polygon) {
      canvas.PolyPolygon(all);
    } else {
      for (const auto& line : all) canvas.Polyline(line);
    }
  }

  void Record(uint32_t type, const Reader& r) {
    DcState& dc = canvas.dc;
    switch (type) {
      case 2:
      case 3:
      case 4:
      case 5:
      case 6:
        Polys(r, type, true);
        break;
      case 85:  // the 16-bit forms of the above
      case 86:
      case 87:
      case 88:
      case 89:
        Polys(r, type - 83, false);
        break;
      case 7:  // POLYPOLYLINE
      case 8:  // POLYPOLYGON
        PolyPolys(r, type == 8, true);
        break;
      case 90:
      case 91:
        PolyPolys(r, type == 91, false);
        break;
      case 9:  // SETWINDOWEXTEX
        if (r.Has(0, 16)) dc.windowExt = Point32(r, 8);
        break;
      case 10:  // SETWINDOWORGEX
        if (r.Has(0, 16)) dc.windowOrg = Point32(r, 8);
        break;
      case 11:  // SETVIEWPORTEXTEX
        if (r.Has(0, 16)) dc.viewportExt = Point32(r, 8);
        break;
      case 12:  // SETVIEWPORTORGEX
        if (r.Has(0, 16)) dc.viewportOrg = Point32(r, 8);
        break;
      case 31:  // SCALEVIEWPORTEXTEX: x numerator, denominator, y numerator, denominator
      case 32:  // SCALEWINDOWEXTEX
        if (r.Has(0, 24) && r.I32(12) != 0 && r.I32(20) != 0) {
          QPointF& ext = type == 31 ? dc.viewportExt : dc.windowExt;
          ext = QPointF(ext.x() * r.I32(8) / r.I32(12), ext.y() * r.I32(16) / r.I32(20));
        }
        break;
      case 17:  // SETMAPMODE
        if (r.Has(0, 12) && r.U32(8) >= 1 && r.U32(8) <= 8) dc.mapMode = static_cast<int>(r.U32(8));
        break;
      case 18:  // SETBKMODE
        dc.opaqueBack = r.U32(8) == 2;
        break;
      case 19:  // SETPOLYFILLMODE
        dc.fillRule = r.U32(8) == 2 ? Qt::WindingFill : Qt::OddEvenFill;
        break;
      case 22:  // SETTEXTALIGN
        dc.textAlign = r.U32(8);
        break;
      case 24:  // SETTEXTCOLOR
        if (r.Has(0, 12)) dc.textColor = r.Color(8);
        break;
      case 25:  // SETBKCOLOR
        if (r.Has(0, 12)) dc.backColor = r.Color(8);
        break;
      case 27:  // MOVETOEX
        if (r.Has(0, 16)) canvas.MoveTo(Point32(r, 8));
        break;
      case 54:  // LINETO
        if (r.Has(0, 16)) canvas.LineTo(Point32(r, 8));
        break;
      case 33:  // SAVEDC
        canvas.Save();
        break;
      case 34:  // RESTOREDC
        if (r.Has(0, 12)) canvas.Restore(r.I32(8));
        break;
      case 35:  // SETWORLDTRANSFORM
      case 36: {  // MODIFYWORLDTRANSFORM
        if (!r.Has(0, type == 35 ? 32 : 36)) break;
        float values[6];
        for (int i = 0; i < 6; ++i) values[i] = r.F32(8 + 4 * static_cast<uint64_t>(i));
        const uint32_t mode = type == 35 ? 4 : r.U32(32);
        if (mode == 1) {  // MWT_IDENTITY
          dc.world = QTransform();
          break;
        }
        QTransform x;
        if (!Canvas::MakeTransform(values, &x)) break;
        if (mode == 2) {  // MWT_LEFTMULTIPLY: the new one first
          dc.world = x * dc.world;
        } else if (mode == 3) {  // MWT_RIGHTMULTIPLY
          dc.world = dc.world * x;
        } else if (mode == 4) {  // MWT_SET
          dc.world = x;
        }
        break;
      }
      case 37: {  // SELECTOBJECT
        const uint32_t index = r.U32(8);
        if (!r.Has(0, 12)) break;
        if ((index & 0x80000000u) != 0) {
          canvas.SelectStock(index & 0x7FFFFFFFu);
        } else if (index < canvas.objects.size()) {
          canvas.Select(canvas.objects[index]);
        }
        break;
      }
      case 40:  // DELETEOBJECT
        if (r.Has(0, 12) && r.U32(8) < canvas.objects.size()) canvas.objects[r.U32(8)] = GdiObject{};
        break;
      case 38: {  // CREATEPEN: handle, style, width (x, y), colour
        if (!r.Has(0, 28)) break;
        GdiObject* slot = Slot(r.U32(8));
        if (slot == nullptr) break;
        const uint32_t style = r.U32(12);
        slot->kind = GdiObject::Kind::Pen;
        slot->pen = LogicalPen{(style & 0xF) == 5, r.Color(24), std::fabs(static_cast<double>(r.I32(16))),
                            GdiPenStyle(style)};
        break;
      }
      case 95: {  // EXTCREATEPEN: handle, bitmap parts, style, width, brush style, colour
        if (!r.Has(0, 52)) break;
        GdiObject* slot = Slot(r.U32(8));
        if (slot == nullptr) break;
        const uint32_t style = r.U32(28);
        const bool geometric = (style & 0x00010000u) != 0;
        slot->kind = GdiObject::Kind::Pen;
        slot->pen = LogicalPen{(style & 0xF) == 5 || r.U32(36) == 1, r.Color(40),
                            geometric ? static_cast<double>(r.U32(32)) : 0.0, GdiPenStyle(style)};
        break;
      }
      case 39: {  // CREATEBRUSHINDIRECT: handle, style, colour, hatch
        if (!r.Has(0, 24)) break;
        GdiObject* slot = Slot(r.U32(8));
        if (slot == nullptr) break;
        const uint32_t style = r.U32(12);
        slot->kind = GdiObject::Kind::Brush;
        slot->brush = LogicalBrush{style == 1, r.Color(16), style == 2 ? static_cast<int>(std::min(r.U32(20), 5u)) : -1,
                                {}};
        break;
      }
      case 93:  // CREATEMONOBRUSH: handle, usage, bitmap parts
      case 94: {  // CREATEDIBPATTERNBRUSHPT
        if (!r.Has(0, 32)) break;
        GdiObject* slot = Slot(r.U32(8));
        if (slot == nullptr) break;
        slot->kind = GdiObject::Kind::Brush;
        slot->brush = LogicalBrush{false, QColor(128, 128, 128), -1,
                                RecordBitmap(r, r.U32(16), r.U32(20), r.U32(24), r.U32(28), 256 * 256)};
        break;
      }
      case 49: {  // CREATEPALETTE
        GdiObject* slot = Slot(r.U32(8));
        if (slot != nullptr) slot->kind = GdiObject::Kind::Other;
        break;
      }
      case 82: {  // EXTCREATEFONTINDIRECTW: handle, LOGFONTW
        if (!r.Has(0, 40)) break;
        GdiObject* slot = Slot(r.U32(8));
        if (slot == nullptr) break;
        slot->kind = GdiObject::Kind::Font;
        LogicalFont& f = slot->font;
        f = LogicalFont{};
        f.height = r.I32(12);
        f.escapement = r.I32(20);
        f.weight = r.I32(28);
        f.italic = r.U8(32) != 0;
        f.underline = r.U8(33) != 0;
        f.strikeOut = r.U8(34) != 0;
        uint64_t length = 0;
        while (length < 32 && r.Has(40 + length * 2, 2) && r.U16(40 + length * 2) != 0) ++length;
        f.face = Utf16(r, 40, length);
        break;
      }
      case 42:  // ELLIPSE
        if (r.Has(0, 24)) canvas.Ellipse(Box(r, 8));
        break;
      case 43:  // RECTANGLE
        if (r.Has(0, 24)) canvas.Rectangle(Box(r, 8));
        break;
      case 44:  // ROUNDRECT
        if (r.Has(0, 32)) canvas.RoundRect(Box(r, 8), QSizeF(r.I32(24), r.I32(28)));
        break;
      case 45:  // ARC
      case 46:  // CHORD
      case 47:  // PIE
      case 55:  // ARCTO
        if (r.Has(0, 40)) {
          const auto kind = type == 46 ? Canvas::ArcKind::Chord : type == 47 ? Canvas::ArcKind::Pie : Canvas::ArcKind::Arc;
          canvas.Arc(Box(r, 8), Point32(r, 24), Point32(r, 32), kind);
        }
        break;
      case 59:  // BEGINPATH
        canvas.BeginPath();
        break;
      case 60:  // ENDPATH
        canvas.EndPath();
        break;
      case 61:  // CLOSEFIGURE
        canvas.CloseFigure();
        break;
      case 62:  // FILLPATH
        canvas.FillPath();
        break;
      case 63:  // STROKEANDFILLPATH
        canvas.StrokeAndFillPath();
        break;
      case 64:  // STROKEPATH
        canvas.StrokePath();
        break;
      case 67:  // SELECTCLIPPATH
        canvas.ClipToPath(r.U32(8));
        break;
      case 68:  // ABORTPATH
        canvas.AbortPath();
        break;
      case 30:  // INTERSECTCLIPRECT
      case 29:  // EXCLUDECLIPRECT
        if (!r.Has(0, 24)) break;
        if (type == 30) {
          canvas.IntersectClip(Box(r, 8));
        } else {
          canvas.ExcludeClip(Box(r, 8));
        }
        break;
      case 75: {  // EXTSELECTCLIPRGN: data length, mode, region
        if (!r.Has(0, 16)) break;
        const uint32_t mode = r.U32(12);
        if (r.U32(8) < 32) {
          if (mode == 5) canvas.ResetClip();  // RGN_COPY of no region: clipping off
          break;
        }
        std::vector<QRectF> rects;
        if (Region(r, 16, r.U32(8), &rects)) canvas.ClipToDeviceRects(rects, mode);
        break;
      }
      case 71:  // FILLRGN: bounds, data length, brush, region
      case 74: {  // PAINTRGN: bounds, data length, region (the current brush)
        std::vector<QRectF> rects;
        if (!r.Has(0, 28) || !Region(r, type == 71 ? 32 : 28, r.U32(24), &rects)) break;
        if (type == 74) {
          canvas.FillDeviceRects(rects, dc.brush);
          break;
        }
        const uint32_t brush = r.U32(28);
        if ((brush & 0x80000000u) != 0) {
          // A stock brush, through a scratch state.
          const DcState kept = dc;
          canvas.SelectStock(brush & 0x7FFFFFFFu);
          const LogicalBrush stock = dc.brush;
          dc = kept;
          canvas.FillDeviceRects(rects, stock);
        } else if (brush < canvas.objects.size() && canvas.objects[brush].kind == GdiObject::Kind::Brush) {
          canvas.FillDeviceRects(rects, canvas.objects[brush].brush);
        }
        break;
      }
      case 83:  // EXTTEXTOUTA
      case 84: {  // EXTTEXTOUTW: bounds, mode, scales, then the text's reference, length, offset
        if (!r.Has(0, 76)) break;
        const uint64_t length = std::min<uint64_t>(r.U32(44), Canvas::kMaxTextChars);
        const uint64_t offset = r.U32(48);
        const QString text = type == 84 ? Utf16(r, offset, length) : RecordLatin1(r, offset, length);
        canvas.Text(Point32(r, 36), text);
        break;
      }
      case 76:  // BITBLT
      case 77:  // STRETCHBLT
      case 114:  // ALPHABLEND
      case 116: {  // TRANSPARENTBLT
        const uint64_t need = type == 76 ? 100 : 108;
        if (!r.Has(0, need)) break;
        const QRectF target(r.I32(24), r.I32(28), r.I32(32), r.I32(36));
        const uint32_t rop = r.U32(40);
        const uint32_t cbBmi = r.U32(88);
        if (cbBmi == 0) {
          if (type == 76 || type == 77) canvas.PatternFill(target, rop);
          break;
        }
        QImage bitmap;
        if (type == 114 && (rop >> 24) == 1 && r.Has(r.U32(84), cbBmi) && r.Has(r.U32(92), r.U32(96))) {
          // AC_SRC_ALPHA: the bitmap carries its own opacity.
          bitmap = Canvas::DecodeAlphaDib(r.Sub(r.U32(84), cbBmi), r.Sub(r.U32(92), r.U32(96)), Canvas::kMaxBitmapPixels);
        }
        if (bitmap.isNull()) bitmap = RecordBitmap(r, r.U32(84), cbBmi, r.U32(92), r.U32(96), Canvas::kMaxBitmapPixels);
        if (type == 116 && !bitmap.isNull()) {
          // TRANSPARENTBLT leaves the pixels of its key colour out.
          bitmap = bitmap.convertToFormat(QImage::Format_ARGB32);
          const QRgb key = r.Color(40).rgb() & 0xFFFFFF;
          for (int y = 0; y < bitmap.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(bitmap.scanLine(y));
            for (int x = 0; x < bitmap.width(); ++x) {
              if ((line[x] & 0xFFFFFF) == key) line[x] = 0;
            }
          }
        }
        const double sw = type == 76 ? target.width() : r.I32(100);
        const double sh = type == 76 ? target.height() : r.I32(104);
        const QRectF source(r.I32(44), r.I32(48), sw, sh);
        // ALPHABLEND's constant opacity is the third byte of its blend function.
        const double opacity = type == 114 ? ((rop >> 16) & 0xFF) / 255.0 : 1.0;
        canvas.Bitmap(target, bitmap, source, type == 76 || type == 77 ? rop : 0x00CC0020, opacity);
        break;
      }
      case 80:  // SETDIBITSTODEVICE
      case 81: {  // STRETCHDIBITS
        if (!r.Has(0, type == 81 ? 80 : 76)) break;
        if (r.U32(64) != 0) break;  // colours as palette indices: no palette is kept
        const QImage bitmap =
            RecordBitmap(r, r.U32(48), r.U32(52), r.U32(56), r.U32(60), Canvas::kMaxBitmapPixels);
        if (bitmap.isNull()) break;
        const double sw = r.I32(40), sh = r.I32(44);
        QRectF source(r.I32(32), r.I32(36), sw, sh);
        // The source is counted from the bottom row of a bottom-up bitmap.
        const uint64_t info = r.U32(48);
        if (r.I32(info + 8) > 0 && r.U32(info) >= 40) {
          source.moveTop(bitmap.height() - source.top() - source.height());
        }
        const QRectF target(r.I32(24), r.I32(28), type == 81 ? r.I32(72) : sw, type == 81 ? r.I32(76) : sh);
        canvas.Bitmap(target, bitmap, source, type == 81 ? r.U32(68) : 0x00CC0020);
        break;
      }
      default:  // comments (EMF+ included), palettes and the rest change nothing drawn
        break;
    }
  }

  static QString Utf16(const Reader& r, uint64_t at, uint64_t length) {
    length = std::min<uint64_t>(length, Canvas::kMaxTextChars);
    if (!r.Has(at, length * 2)) return {};
    QString s;
    s.reserve(static_cast<qsizetype>(length));
    for (uint64_t i = 0; i < length; ++i) s.append(QChar(r.U16(at + i * 2)));
    return s;
  }

  const Reader& file;
  const EmfHeader& header;
  Canvas& canvas;
};

}  // namespace

bool EmfSize(const Reader& file, double* width, double* height) {
  EmfHeader header;
  QRectF picture;
  if (!ParseHeader(file, &header)) return false;
  const QRectF f = header.frame.normalized();
  if (f.width() > 0 && f.height() > 0) {
    // The frame's right and bottom edges are inside it.
    *width = (f.width() + 1) / 2540 * 96;
    *height = (f.height() + 1) / 2540 * 96;
  } else if (PictureRect(header, &picture)) {
    *width = picture.width();
    *height = picture.height();
  } else {
    return false;
  }
  return *width > 0 && *height > 0;
}

bool PlayEmf(const Reader& file, QImage* image) {
  EmfHeader header;
  QRectF picture;
  if (!ParseHeader(file, &header) || !PictureRect(header, &picture)) return false;
  if (!(picture.width() > 0 && picture.height() > 0)) return false;
  Canvas canvas(image);
  canvas.SetMapping(Canvas::Mapping::Device);
  canvas.SetDeviceFrame(picture, header.pixelsPerMm);
  EmfPlayer(file, header, &canvas).Play();
  return true;
}

}  // namespace nvk::gui::metafile
