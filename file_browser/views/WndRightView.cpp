#include "file_browser/views/WndRightView.h"

#include <QHeaderView>
#include <QLinearGradient>
#include <QPainter>

#include <cstring>

#include "file_browser/FileListData.h"
#include "file_browser/LayoutValues.h"
#include "file_browser/views/BrowserPictures.h"
#include "file_browser/views/FileListCtrl.h"
#include "file_browser/views/FileSelScrollBar.h"
#include "file_browser/views/ViewColors.h"

namespace FileSelCtrl {

QFont FontOfGroup(const FontGroup& f) {
  QFont font;  // the layer's default font, so that a missing size keeps its size
  const size_t n = strnlen(f.face, sizeof f.face);
  if (n > 0) font.setFamily(QString::fromUtf8(f.face, static_cast<qsizetype>(n)));
  if (f.points > 0 && f.points < 500) font.setPointSize(f.points);
  font.setWeight(static_cast<QFont::Weight>(std::clamp(static_cast<int>(f.weight), 1, 1000)));
  return font;
}

// ---------------------------------------------------------------------------------------------
// Command strip

CWndRightCommand::CWndRightCommand(QWidget* parent) : CWndBaseContainer(0, parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  BrowserPictures& bp = GetBrowserPictures();
  const std::vector<QImage>* lists[4] = {&bp.iconViewButton, &bp.reportButton, &bp.splitterButton, &bp.previewButton};
  const LayoutValues& lv = GetLayoutValues();
  for (int i = 0; i < 4; ++i) {
    // The three view buttons act as radio buttons; the preview button is a push button.
    buttons[static_cast<size_t>(i)] = new CButtonEx(kIconView + i, i < 3, this);
    CButtonEx* b = buttons[static_cast<size_t>(i)];
    b->SetImageList(lists[i]->empty() ? nullptr : lists[i]);
    b->resize(lv.viewButton.buttonWidth, lv.viewButton.buttonHeight);
    b->onCommand = [this](int id) { if (onCommand) onCommand(id); };
  }
  Button(kDetails)->SetChecked(true);
}

CButtonEx* CWndRightCommand::Button(int id) {
  if (id < kIconView || id > kPreview) return nullptr;
  return buttons[static_cast<size_t>(id - kIconView)];
}

void CWndRightCommand::ReloadText(const QFont& font) {
  const auto& vb = GetLayoutValues().viewButton;
  auto text = [](const char* s, size_t n) { return QString::fromUtf8(s, static_cast<qsizetype>(strnlen(s, n))); };
  Button(kIconView)->SetToolTipText(text(vb.iconViewTip, sizeof vb.iconViewTip));
  Button(kDetails)->SetToolTipText(text(vb.reportViewTip, sizeof vb.reportViewTip));
  Button(kPreviewPane)->SetToolTipText(text(vb.splitterViewTip, sizeof vb.splitterViewTip));
  Button(kPreview)->SetToolTipText(text(vb.previewViewTip, sizeof vb.previewViewTip));
  for (CButtonEx* b : buttons) {
    b->SetButtonFont(font);
    b->resize(vb.buttonWidth, vb.buttonHeight);
  }
  resizeEvent(nullptr);
}

void CWndRightCommand::SetReady(bool ready) {
  Button(kPreviewPane)->SetChecked(ready);
  Button(kDetails)->SetChecked(!ready);
  Button(kIconView)->SetChecked(false);
  for (int id : {kIconView, kPreviewPane, kPreview}) Button(id)->Enable(ready);
  // Disabling unchecks; the pane's button keeps its mark while ready.
  Button(kPreviewPane)->SetChecked(ready);
}

void CWndRightCommand::resizeEvent(QResizeEvent*) {
  const LayoutValues& lv = GetLayoutValues();
  const int bw = lv.viewButton.buttonWidth, bh = lv.viewButton.buttonHeight;
  int x = width() - lv.buttonPos;
  const int y = (height() - bh) / 2;
  for (int id : kOrder) {
    Button(id)->setGeometry(x, y, bw, bh);
    x += bw + 1;
  }
}

void CWndRightCommand::paintEvent(QPaintEvent*) {
  const LayoutValues& lv = GetLayoutValues();
  QPainter p(this);
  const int w = width(), h = height();
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, ColorOf(lv.commandColorTop));
  g.setColorAt(1, ColorOf(lv.commandColorBottom));
  p.fillRect(rect(), g);
  p.setPen(ColorOf(lv.tab.itemBorder));
  p.drawLine(0, 0, w - 1, 0);
  p.drawLine(w - 1, 0, w - 1, h - 1);
  p.drawLine(w - 1, h - 1, 0, h - 1);
}

// ---------------------------------------------------------------------------------------------
// Right pane

CWndRightView::CWndRightView(QWidget* parent) : CWndBaseContainer(kVerticalBar, parent) {
  const LayoutValues& lv = GetLayoutValues();
  MakeFont();
  strip = new CWndRightCommand(this);
  list = new CFileListCtrl;
  list->SetHost(this);
  host = new CFileSelScrollWnd(list, std::max(1, lv.scrollBar.size), this);
  host->move(0, lv.commandHeight);
  strip->onCommand = [this](int id) { OnCommand(id); };
  list->AttachModel(CFileListData::GetInstance());
  ReloadText();
}

CWndRightView::~CWndRightView() { list->AttachModel(nullptr); }

void CWndRightView::MakeFont() { paneFont = FontOfGroup(GetLayoutValues().tag.font); }

void CWndRightView::LoadLayout(const TiXmlElement*) {
  MakeFont();
  list->setFont(paneFont);
  if (layoutHook) layoutHook();
}

int CWndRightView::ClampSplitter(int position) {
  return std::min(std::max(position, kMinList), width() - kMinPreview);
}

void CWndRightView::Layout(bool byUser, int position) {
  const int w = width(), ht = height();
  if (w <= 0 || ht <= 0 || strip == nullptr) return;
  const LayoutValues& lv = GetLayoutValues();
  const int c = lv.commandHeight;
  if (byUser) {
    if (position < kMinList || w - position < kMinPreview) return;
    splitter = position;
    previewWidth = w - splitter;
  } else if (splitter != 0) {
    splitter = std::max(kMinList, w - previewWidth);
  } else {
    splitter = w - kMinPreview;
    previewWidth = kMinPreview;
  }
  strip->setGeometry(0, 0, w, c);
  if (previewShown) {
    host->setGeometry(0, c, std::max(0, splitter), std::max(0, ht - c));
    RequestRepaint();
  } else {
    host->setGeometry(0, c, w, std::max(0, ht - c));
  }
}

void CWndRightView::resizeEvent(QResizeEvent* e) { CWndBaseContainer::resizeEvent(e); }

void CWndRightView::SetReady(bool ready) {
  list->Adapter()->SetReady(ready);
  strip->SetReady(ready);
  ShowPreviewPane(ready);
  if (viewModeHook) viewModeHook(true);
  if (ready) {
    if (CFileListData* model = CFileListData::GetInstance()) SetListCheck(model->ComputeListCheck());
  }
}

void CWndRightView::ReloadText() {
  MakeFont();
  list->setFont(paneFont);
  list->ReloadColumns();
  strip->ReloadText(paneFont);
}

void CWndRightView::Clear() {
  list->Adapter()->SetItemCount(0);
  list->ClearTips();
  ClearPreview();
}

void CWndRightView::ShowListCheck(bool checked) { SetListCheck(checked ? 3 : 1); }

void CWndRightView::SetListCheck(int state) { list->Adapter()->SetHeaderCheck(state); }

void CWndRightView::EnableListCheck(bool enable) { list->Adapter()->SetHasItems(enable); }

void CWndRightView::ShowPreviewPane(bool show) {
  if (show == previewShown) return;
  // The pane itself comes with the previews; until then nothing shows.
  if (!showPreviewPaneHook) return;
  if (show) {
    if (auto* c = dynamic_cast<CFileSelCtrlContainer*>(parentWidget())) c->EnsureRightPaneWidth();
  }
  showPreviewPaneHook(show);
  previewShown = show;
  Layout(false, 0);
}

void CWndRightView::OnCommand(int id) {
  switch (id) {
    case CWndRightCommand::kIconView:
      strip->Button(CWndRightCommand::kDetails)->SetChecked(false);
      strip->Button(CWndRightCommand::kPreviewPane)->SetChecked(false);
      ShowPreviewPane(false);
      if (viewModeHook) viewModeHook(false);
      break;
    case CWndRightCommand::kDetails:
      strip->Button(CWndRightCommand::kIconView)->SetChecked(false);
      strip->Button(CWndRightCommand::kPreviewPane)->SetChecked(false);
      ShowPreviewPane(false);
      if (viewModeHook) viewModeHook(true);
      break;
    case CWndRightCommand::kPreviewPane:
      strip->Button(CWndRightCommand::kDetails)->SetChecked(false);
      strip->Button(CWndRightCommand::kIconView)->SetChecked(false);
      ShowPreviewPane(true);
      if (viewModeHook) viewModeHook(true);
      break;
    case CWndRightCommand::kPreview:
      PreviewCurrent();
      break;
    default:
      break;
  }
}

}  // namespace FileSelCtrl
