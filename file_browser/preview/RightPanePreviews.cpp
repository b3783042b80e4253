#include "file_browser/preview/RightPanePreviews.h"

#include <QEvent>

#include <cstring>

#include "file_browser/FileListData.h"
#include "file_browser/FileSelCtrl.h"
#include "file_browser/LayoutValues.h"
#include "file_browser/views/FileIconCtrl.h"
#include "file_browser/views/FileListCtrl.h"
#include "file_browser/views/FileSelScrollBar.h"
#include "file_browser/views/WndRightView.h"
#include "model/scan/RecoveryGraph.h"

namespace nvk::file_browser {

namespace {

FileSelCtrl::CPreviewPaneJobs::Sources PaneSources(nvk::platform::IImageDecoder* decoder) {
  FileSelCtrl::CPreviewPaneJobs::Sources sources;
  sources.decoder = decoder;
  sources.device = []() -> IStorageDevice* {
    FileSelCtrl::IFileSelCtrlSink* sink = FileSelCtrl::CFileSelCtrl::GetInstance()->GetSink();
    IStorageDevice* device = nullptr;
    return sink != nullptr ? sink->GetCurrentDevice(&device) : nullptr;
  };
  sources.driver = []() -> RecoveryGraph* { return RecoveryGraph::GetInstance(); };
  return sources;
}

}  // namespace

RightPanePreviews::RightPanePreviews(FileSelCtrl::CWndRightView* right, nvk::platform::IImageDecoder* decoder)
    : PreviewHostBase(right),
      m_right(right),
      m_pane(new PreviewPane(PaneSources(decoder), right)),
      m_icons(new FileSelCtrl::CFileIconCtrl(right)),
      m_bar(new FileSelCtrl::CFileIconCommand(right)) {
  m_pane->hide();
  m_icons->hide();
  m_bar->hide();
  m_icons->onSelect = [this](FileSelCtrl::FileList_Item* item) {
    if (m_right) m_right->SetPreviewItem(item);
  };
  m_icons->onOpen = [this](FileSelCtrl::FileList_Item* item) { PreviewListItem(*this, item); };
  // The bar follows the rows' checks while the icon view is the list's window.
  m_icons->onListCheck = [this](int state) { m_bar->SetCheckState(state); };
  m_icons->onEnableListCheck = [this](bool enable) { m_bar->Enable(enable); };
  m_bar->onSelectAll = [](bool checked) {
    if (FileSelCtrl::CFileListData* list = FileSelCtrl::CFileListData::GetInstance()) list->CheckAll(checked);
  };
  right->viewModeHook = [this](bool report) { SetViewMode(report); };
  m_pane->SetEnabled(true);
  m_pane->SetPreviewHandler([this](FileSelCtrl::FileList_Item* item) { PreviewListItem(*this, item); });
  // Shown within the right pane, even while the browser's screen is still hidden (a result
  // loaded from a file readies the browser before its screen shows).
  right->previewPaneWidthHook = [this] { return m_pane->isHidden() ? 0 : m_pane->width(); };
  right->showPreviewPaneHook = [this](bool show) {
    m_pane->SetReady(show);
    m_pane->setVisible(show);
    Place();
  };
  right->previewItemHook = [this](FileSelCtrl::FileList_Item* item) {
    if (item != nullptr) m_pane->SetItem(item);
    else m_pane->Clear();
  };
  right->previewHook = [this](FileSelCtrl::FileList_Item* item) { PreviewListItem(*this, item); };
  // A language switch lays the pane out anew: the texts of the pane and of the select-all bar
  // follow it.
  right->layoutHook = [this] { ApplyLayout(); };
  ApplyLayout();
  right->previewCurrentHook = [this] {
    // The pane's current item, when it shows one.
    if (!m_pane->IsBlank()) m_pane->OnPreviewButton();
  };
  // The lists' host is sized by every layout of the pane: the preview pane follows it.
  right->ListHost()->installEventFilter(this);
  right->installEventFilter(this);
}

RightPanePreviews::~RightPanePreviews() {
  if (m_right) {
    m_right->previewPaneWidthHook = nullptr;
    m_right->showPreviewPaneHook = nullptr;
    m_right->previewItemHook = nullptr;
    m_right->previewHook = nullptr;
    m_right->previewCurrentHook = nullptr;
    m_right->layoutHook = nullptr;
    m_right->viewModeHook = nullptr;
    m_right->ListHost()->removeEventFilter(this);
    m_right->removeEventFilter(this);
  }
}

QRect RightPanePreviews::PaneRect() const {
  if (!m_right) return {};
  const QRect list = m_right->ListHost()->geometry();
  const int left = list.right() + 1 + FileSelCtrl::GetLayoutValues().splitterWidth;
  const int top = FileSelCtrl::GetLayoutValues().commandHeight;
  return QRect(QPoint(left, top), QPoint(m_right->width() - 1, m_right->height() - 1));
}

void RightPanePreviews::ApplyLayout() {
  m_pane->ApplyLayout();
  const FileSelCtrl::LayoutValues& lv = FileSelCtrl::GetLayoutValues();
  m_bar->SetCaption(std::string(lv.iconView.selectAll, strnlen(lv.iconView.selectAll, sizeof lv.iconView.selectAll)));
}

void RightPanePreviews::Place() {
  if (!m_right) return;
  if (!m_pane->isHidden()) m_pane->setGeometry(PaneRect());
  if (m_iconMode) {
    // The icon view and its bar take the lists' place.
    const QRect list = m_right->ListHost()->geometry();
    const int h = FileSelCtrl::GetLayoutValues().iconView.height;
    m_bar->setGeometry(list.left(), list.top(), list.width(), h);
    m_icons->setGeometry(list.left(), list.top() + h, list.width(), std::max(0, list.height() - h));
  }
}

void RightPanePreviews::SetViewMode(bool report) {
  if (!m_right || report == !m_iconMode) return;
  FileSelCtrl::CFileListData* list = FileSelCtrl::CFileListData::GetInstance();
  m_iconMode = !report;
  if (m_iconMode) {
    m_right->ListHost()->hide();
    m_icons->SetReady(m_right->List()->Adapter()->Ready());
    m_bar->SetReady(m_right->List()->Adapter()->Ready());
    if (list != nullptr) {
      list->SetListWindow(m_icons);
      m_icons->SetItemCount(list->GetCount());
      m_bar->SetCheckState(list->ComputeListCheck());
    }
    m_icons->show();
    m_bar->show();
    Place();
    // The selection comes along.
    const int row = m_right->List()->SelectedRow();
    if (row >= 0) m_icons->SelectCell(row);
  } else {
    m_icons->hide();
    m_bar->hide();
    if (list != nullptr) list->SetListWindow(m_right->List()->Adapter());
    m_right->ListHost()->show();
    Place();
    if (m_icons->Selected() >= 0) m_right->List()->Adapter()->SelectRow(m_icons->Selected());
  }
}

bool RightPanePreviews::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize || event->type() == QEvent::Move) Place();
  return QObject::eventFilter(watched, event);
}

IStorageDevice* RightPanePreviews::GetCurrentDevice() {
  FileSelCtrl::IFileSelCtrlSink* sink = FileSelCtrl::CFileSelCtrl::GetInstance()->GetSink();
  IStorageDevice* device = nullptr;
  return sink != nullptr ? sink->GetCurrentDevice(&device) : nullptr;
}

RecoveryGraph* RightPanePreviews::GetDriver() { return RecoveryGraph::GetInstance(); }

bool RightPanePreviews::PauseScan(bool pause) {
  if (pauseScan) return pauseScan(pause);
  // The browser's rule: pause, then wait (serving the model's events) until the worker is
  // parked; a worker that cannot be parked keeps its trees.
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  if (!pause) {
    graph->Pause(0);
    return true;
  }
  graph->Pause(1);
  return graph->WaitUntilParked([] { FileSelCtrl::CFileSelCtrl::GetInstance()->GetModel()->DrainEvents(); });
}

bool RightPanePreviews::IsScanPaused() {
  if (pauseScan) return scanPaused && scanPaused();
  // A preview runs only with the scan's worker parked: a worker still there is a paused scan,
  // whether the preview or the user paused it.
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  return graph->bPaused.load() != 0 || graph->IsWorkerRunning();
}

void RightPanePreviews::HoldThumbnails(bool hold) {
  if (FileSelCtrl::CFileListData* list = FileSelCtrl::CFileListData::GetInstance()) list->HoldThumbnails(hold);
}

void RightPanePreviews::EnableMainWindow(bool enable) {
  if (m_right) m_right->window()->setEnabled(enable);
}

void RightPanePreviews::RaiseMainWindow() {
  if (!m_right) return;
  QWidget* top = m_right->window();
  top->raise();
  top->activateWindow();
}

void RightPanePreviews::OpenFolder(FileSelCtrl::CBindingNode* folder) {
  if (openFolder) openFolder(folder);
}

void RightPanePreviews::RecoverNode(CFileNode* node) {
  // The browser pauses the scan and has its host recover the file once the worker is parked.
  FileSelCtrl::CFileSelCtrl::GetInstance()->RecoverNode(node);
}

}  // namespace nvk::file_browser
