/*
 * Turns GDI-style font, pen and brush requests into small heap objects whose pointers serve as
 * handles. Fonts go through MakeGdiQFont, which registers the substitutions, picks face and
 * weight, and translates the height into a pixel size. Callers release a handle with DeleteObject
 * once no context has it selected, since Dc keeps the bare pointer.
 */
#include "platform/gui/Gdi.h"

#include <QFontMetrics>
#include <QStringList>

#include <map>
#include <mutex>
#include <utility>

namespace nvk::gui {

void InstallFontSubstitutions() {
  static std::once_flag once;
  std::call_once(once, [] {
    QFont::insertSubstitutions(QStringLiteral("Arial"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Noto Sans CJK JP")});
    QFont::insertSubstitutions(QStringLiteral("Meiryo UI"),
                               {QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Liberation Sans")});
  });
}

}  // namespace nvk::gui

namespace {

int CellHeightOf(const QFont& f) {
  QFontMetrics m(f);
  return m.ascent() + m.descent();
}

// The pixel size whose cell height is h, for one face and style (kept: every paint asks).
int PixelSizeForCellHeight(QFont font, int h) {
  static std::map<std::pair<QString, std::pair<int, bool>>, int> known;
  // Underline is left out of the key because it does not change ascent or descent.
  auto key = std::make_pair(font.family(), std::make_pair(h, font.bold()));
  auto it = known.find(key);
  if (it != known.end()) return it->second;
  int best = 1;
  // Counts down, so the first size that fits is the largest up to h; should none fit, 1 is used.
  for (int p = h; p >= 1; --p) {
    font.setPixelSize(p);
    if (CellHeightOf(font) <= h) {
      best = p;
      break;
    }
  }
  known.emplace(key, best);
  return best;
}

}  // namespace

QFont MakeGdiQFont(int height, int weight, bool underline, const char* face) {
  nvk::gui::InstallFontSubstitutions();
  QFont f(QString::fromUtf8(face && *face ? face : "Arial"));
  f.setWeight(weight >= 600 ? QFont::Bold : QFont::Normal);
  f.setUnderline(underline);
  f.setStyleStrategy(QFont::PreferDefault);
  // Zero becomes a character height of 16 pixels, not a cell height.
  if (height == 0) height = -16;
  if (height < 0) {
    f.setPixelSize(-height);
  } else {
    f.setPixelSize(PixelSizeForCellHeight(f, height));
  }
  return f;
}

HFONT CreateFontA(int height, int weight, bool underline, const char* face) {
  auto* font = new GdiFont;
  font->font = MakeGdiQFont(height, weight, underline, face);
  font->height = height;
  font->weight = weight;
  font->underline = underline;
  font->face = face ? face : "";
  return font;
}

HPEN CreatePen(int style, int width, COLORREF color) { return new GdiPen{style, width, color}; }

HBRUSH CreateSolidBrush(COLORREF color) { return new GdiBrush{color, false}; }

HBRUSH GetHollowBrush() {
  // One static object shared by all callers, so it must not be deleted; DeleteObject checks for
  // it.
  static GdiBrush hollow{0, true};
  return &hollow;
}

void DeleteObject(HFONT font) { delete font; }
void DeleteObject(HPEN pen) { delete pen; }
void DeleteObject(HBRUSH brush) {
  if (brush != GetHollowBrush()) delete brush;
}
