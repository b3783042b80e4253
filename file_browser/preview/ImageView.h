// The "Image" page of the preview dialog: the recovered picture decoded through the GUI layer's
// bounded decoder, drawn scaled to fit ("Best Fit") or at its actual size with scroll bars. A
// file that cannot be decoded shows the warning text in a framed white view.
#pragma once

#include <QAbstractScrollArea>
#include <QImage>
#include <QRect>

#include <cstdint>
#include <string>

namespace nvk::file_browser {

struct ImageDraw {
  QRect source;  // the part of the image drawn
  QRect target;  // where, in the view
};

// The drawing of an image of w x h in a view of cw x ch: best fit scales a larger image down
// inside a one-pixel margin keeping its aspect; otherwise the part at the offsets is drawn,
// centred when smaller than the view.
ImageDraw ComputeImageDraw(int w, int h, int cw, int ch, bool bestFit, int offsetX, int offsetY);

class ImageView : public QAbstractScrollArea {
 public:
  // Pictures above this many pixels are decoded scaled to it (the view keeps one ARGB copy).
  static constexpr int64_t kMaxViewPixels = 16LL * 1024 * 1024;

  explicit ImageView(const std::string& warningText, QWidget* parent = nullptr);

  // Decodes the file (hint: its extension, for formats without a signature); false when the
  // file is no picture the decoder reads.
  bool Load(const std::string& path, const std::string& hint);
  bool IsLoaded() const { return !m_image.isNull(); }
  // 1 best fit, 0 actual size.
  void SetZoomMode(int mode);
  int ZoomMode() const { return m_bestFit ? 1 : 0; }
  // The dimensions the file's header gives (the copy held may be scaled).
  QSize SourceSize() const { return m_sourceSize; }
  const QImage& Image() const { return m_image; }
  QPoint Offsets() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void UpdateBars();

  QString m_warning;
  QImage m_image;
  QSize m_sourceSize;
  bool m_bestFit = true;
};

}  // namespace nvk::file_browser
