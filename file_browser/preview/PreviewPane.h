// The preview pane beside the lists: the selected item's thumbnail (pictures, from the thumbnail
// jobs) or its icon in a 120 x 120 box, a "Preview" button, and the labels with the item's
// values; one centred line when there is no item. The placement is a pure function so that its
// arithmetic is tested without a window.
#pragma once

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_browser/FileSelCtrlConfig.h"
#include "file_browser/PreviewPaneJobs.h"

namespace FileSelCtrl {
class CButtonEx;
class FileList_Item;
}

namespace nvk::file_browser {

struct PanePlaceInput {
  int width = 0;   // client
  int height = 0;
  bool thumbnail = false;
  int pictureWidth = 0;   // the thumbnail's
  int pictureHeight = 0;
  bool fitWidth = true;
  int textHeight = 0;
  int labelWidth = 0;
  int valueWidth = 0;
  bool blank = false;
};

struct PanePlacement {
  QRect picture;
  bool buttonShown = false;
  QPoint button;
  QRect labels;  // empty: no text shown
  QRect values;
};

inline constexpr int kPaneButtonWidth = 85;
inline constexpr int kPaneButtonHeight = 27;
// The right edge of the magnifier the button's pictures draw at their left.
inline constexpr int kPaneButtonMarkRight = 20;
inline constexpr int kPaneIconBox = 120;

PanePlacement PlaceContents(const PanePlaceInput& in);

class PreviewPane : public QWidget {
 public:
  PreviewPane(FileSelCtrl::CPreviewPaneJobs::Sources sources, QWidget* parent = nullptr);
  ~PreviewPane() override;

  void SetTexts(const FileSelCtrl::PreviewTexts& texts);
  // The layout file's values as the browser last read them: the texts, the fonts, the button's
  // caption and the language folder's button pictures.
  void ApplyLayout();
  // The item to show (one reference is taken), or null for none.
  void SetItem(FileSelCtrl::FileList_Item* item);
  void Clear();
  void SetEnabled(bool enable);
  // Thumbnail jobs run only while the browser is ready.
  void SetReady(bool ready);
  void WaitLoaders();
  // The "Preview" button asks for the item's preview here.
  // The button's pictures (button-preview.png, four 85-pixel states) from the browser's language
  // folder (with a trailing '/'); the constructor takes the configured one.
  void SetLanguageFolder(const std::string& folder);
  // What the button does: the current item's preview, while the button is enabled.
  void OnPreviewButton();
  void SetPreviewHandler(std::function<void(FileSelCtrl::FileList_Item*)> handler) { m_onPreview = std::move(handler); }

  // What the pane shows (tests).
  bool IsBlank() const { return m_blank; }
  const std::string& Labels() const { return m_labels; }
  const std::string& Values() const { return m_values; }
  const std::string& NameLine() const { return m_nameLine; }
  const std::string& Description() const { return m_description; }
  const QImage& Thumbnail() const { return m_thumbnail; }
  const PanePlacement& Placement() const { return m_place; }
  FileSelCtrl::CButtonEx* Button() const { return m_button; }
  int Installs() const { return m_installs; }
  // The tool tip a hover at p shows ("" for none).
  std::string TipAt(const QPoint& p) const;
  std::string BlankText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void LoadItem();
  void Measure();
  void Place();
  void Install(const FileSelCtrl::PaneThumbnail& result);
  void DropItem();

  std::unique_ptr<FileSelCtrl::CPreviewPaneJobs> m_jobs;
  FileSelCtrl::PreviewTexts m_texts;
  FileSelCtrl::FileList_Item* m_item = nullptr;
  FileSelCtrl::CButtonEx* m_button;
  std::vector<QImage> m_buttonImages;
  QImage m_thumbnail;
  QImage m_icon;
  std::string m_labels, m_values, m_nameLine, m_description;
  std::string m_timeText, m_sizeText;
  int m_labelWidth = 0, m_valueWidth = 0, m_textHeight = 0;
  int m_lineHeight = 0;  // of every label and value line, so that each value stands by its label
  PanePlacement m_place;
  bool m_blank = true;
  bool m_enabled = false;
  std::function<void(FileSelCtrl::FileList_Item*)> m_onPreview;
  int m_installs = 0;
};

}  // namespace nvk::file_browser
