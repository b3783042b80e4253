// The list pane's model: the rows of the shown browser node (or of a name search), their check
// sum for the select-all box, the sort, and the two background loaders.
//
// Threading: the list lock guards the rows, both maps, the check sum and the pending rows-added
// range; every change of them happens under it. Where the browser model's lock is needed too,
// it is taken first (model lock, then list lock), so that the item loader, which holds the model
// lock for a whole fill, and the user-interface thread never wait for each other in a circle.
// Nothing here calls a list window from a worker: every window effect is queued on the browser
// model's event queue and applied on the user-interface thread, which looks the window up when
// it applies the event.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "file_browser/BrowserNodes.h"
#include "file_browser/FileListLoaders.h"
#include "file_browser/FileVirtualNodeManager.h"
#include "file_browser/PointerIndex.h"
#include "file_browser/RowBlocks.h"

class IStorageDevice;

namespace FileSelCtrl {

// Type entries of the icon cache are the shell entries the browser's nodes use (BrowserIcons.h).

// The icon cache as the list model asks it (the list views bring the real one). Must be
// callable from any thread; entries live as long as the cache.
class IIconCache {
 public:
  virtual ~IIconCache() = default;
  virtual const IconEntry* LookupName(std::string_view name) = 0;
  virtual const IconEntry* LookupFolder(CBindingNode* node) = 0;
};
void SetIconCache(IIconCache* cache);
IIconCache* GetIconCache();

// A row's name. The rows a fill makes keep their characters in the row's own block (no
// allocation of their own); a name given later, or a copy, owns its characters. Always ends in a
// NUL after size() characters.
class RowText {
 public:
  RowText() = default;
  RowText(const RowText& other) { Assign(other.view()); }
  RowText& operator=(const RowText& other) {
    if (this != &other) Assign(other.view());
    return *this;
  }
  RowText& operator=(std::string_view text) {
    Assign(text);
    return *this;
  }
  RowText& operator=(const std::string& text) { return *this = std::string_view(text); }
  RowText& operator=(const char* text) { return *this = std::string_view(text); }
  ~RowText() { Drop(); }

  std::string_view view() const { return {chars, bytes}; }
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(chars, bytes); }
  std::string str() const { return std::string(chars, bytes); }
  const char* data() const { return chars; }
  const char* c_str() const { return chars; }
  size_t size() const { return bytes; }
  size_t length() const { return bytes; }
  bool empty() const { return bytes == 0; }
  const char* begin() const { return chars; }
  const char* end() const { return chars + bytes; }
  char operator[](size_t i) const { return chars[i]; }
  // As std::string's.
  static constexpr size_t npos = std::string::npos;
  std::string substr(size_t pos = 0, size_t n = npos) const { return std::string(view().substr(pos, n)); }
  size_t find(std::string_view s, size_t pos = 0) const { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const { return view().find(c, pos); }
  size_t rfind(std::string_view s, size_t pos = npos) const { return view().rfind(s, pos); }
  size_t rfind(char c, size_t pos = npos) const { return view().rfind(c, pos); }

  friend bool operator==(const RowText& a, const RowText& b) { return a.view() == b.view(); }
  friend bool operator==(const RowText& a, std::string_view b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const RowText& a, const RowText& b) { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const RowText& a, std::string_view b) { return a.view() <=> b; }
  friend std::string operator+(const RowText& a, std::string_view b) { return a.str().append(b); }
  friend std::string operator+(std::string_view a, const RowText& b) { return std::string(a).append(b.view()); }

 private:
  friend class CFileListItemCache;
  // Points at characters (NUL-terminated) that live as long as this text.
  void Borrow(const char* text, size_t size) {
    Drop();
    chars = text;
    bytes = static_cast<uint32_t>(size);
  }
  void Assign(std::string_view text);
  void Drop();
  const char* chars = "";
  uint32_t bytes = 0;
  bool owned = false;
};
std::ostream& operator<<(std::ostream& out, const RowText& text);

class FileList_Item : public XUnknown {
 public:
  FileList_Item() = default;
  ~FileList_Item() override;
  // Rows are cut from large blocks (one per making thread at a time), freed once every row of a
  // block is gone: a fill of many rows makes no allocation per row.
  static void* operator new(size_t bytes);
  static void* operator new(size_t, void* at) noexcept { return at; }
  static void operator delete(void* p, size_t bytes) noexcept;

  RowText name;
  // The write time as a local wall-clock FILETIME; timeValid false shows "Unknown".
  FILETIME localTime = 0;
  const IconEntry* typeEntry = nullptr;
  uint64_t size = 0;
  // Installed by the user-interface thread from the item-changed event; read there only.
  std::shared_ptr<const ThumbnailImage> thumbnail;
  CBindingNode* folder = nullptr;  // folder rows; one reference
  CFileNode* file = nullptr;       // file rows
  int grade = 2;
  // The row the views last painted the item at; -1 when not known.
  std::atomic<int> row{-1};
  // The state the check sum counts for this row (under the list lock).
  int countedState = 1;
  bool timeValid = false;
};

// The name shown for a row: kept whole below 260 characters, else the first 256 characters and
// "~1" (characters, never a cut inside a UTF-8 sequence).
std::string RowName(const std::string& name);
// Names shorter than this many bytes are always shown whole.
constexpr size_t kRowNameKeptBelow = 260;

class CFileListItemCache {
 public:
  static FileList_Item* CreateFileItem(CFileNode* node);
  static FileList_Item* CreateFolderItem(CBindingNode* node);
  static void ReleaseItem(FileList_Item* item);

 private:
  // A row with room for shown characters after it, which its name then borrows.
  static FileList_Item* MakeItem(std::string_view shown);
};

// The list view as the model sees it; called on the user-interface thread only.
class IListWindow {
 public:
  virtual ~IListWindow() = default;
  virtual bool IsIconView() { return false; }
  virtual void SetItemCount(int count) = 0;
  virtual void OnRowsAdded(int first, int count) = 0;
  virtual void OnRowChanged(int row) = 0;
  virtual void OnItemChanged(FileList_Item* item) = 0;
  virtual void OnListLoaded() = 0;
  virtual void SetHeaderCheck(int state) = 0;
  virtual void SetHasItems(bool has) = 0;
  virtual void ClearSortMark() = 0;
  virtual void SetReady(bool ready) = 0;
  virtual void ClearRows() = 0;
  virtual void Invalidate(bool erase) = 0;
  virtual void RedrawItems(int first, int last) = 0;
  virtual void RedrawVisible(int count) = 0;
  virtual void SelectRow(int row) = 0;
  virtual void ClearSelection() = 0;
  virtual void SetRedraw(bool on) = 0;
  // The right pane's check boxes.
  virtual void ShowListCheck(bool checked) = 0;
};

class CFileListData : public IListModel {
 public:
  // The normal and the search model; they live for the whole run and start no thread by
  // themselves (StartLoaders).
  static CFileListData* GetNormal();
  static CFileListData* GetSearch();
  static CFileListData* GetInstance();
  static bool IsSearchView();
  static void SetViewMode(bool bSearch, bool bReset);
  // The thumbnail workers of both models; the program starts them after start-up and stops
  // them before it ends.
  static void StartLoaders(IThumbnailDecoder* decoder);
  static void StopLoaders();
  // Where a model gets the device of its file rows (the browser's host).
  static void SetDeviceSource(std::function<IStorageDevice*()> source);

  CFileListData(const CFileListData&) = delete;
  CFileListData& operator=(const CFileListData&) = delete;

  FileList_Item* GetItem(int row);
  int GetCount();
  IListWindow* GetListWindow() { return listWindow.load(std::memory_order_acquire); }
  void SetListWindow(IListWindow* window);

  void ShowFolder(CBindingNode* node);
  void ShowSearchResults();
  void Reset();
  void ClearItems();
  // cancel (the item loader's): when set by the time the row would be placed, nothing is added,
  // so that a fill cancelled by a reset adds no row after the reset cleared the list.
  void AddFolderNode(CBindingNode* node, int row = -1, const std::atomic<bool>* cancel = nullptr);
  void AddFileNode(CFileNode* node, int row = -1, const std::atomic<bool>* cancel = nullptr);
  void AppendFileNode(CFileNode* node) { AddFileNode(node, -1); }
  // AddFileNode(node, -1, cancel) for each of count nodes, in order.
  void AddFileNodes(CFileNode* const* nodes, size_t count, const std::atomic<bool>* cancel = nullptr);
  void AddFileNodeNotify(CFileNode* node);
  void AddFolderNodeNotify(CBindingNode* node);
  int GetFolderRow(CBindingNode* node);
  int GetItemCheck(FileList_Item* item);
  void SetItemCheck(FileList_Item* item, int state);
  void SetItemChecked(bool bCheck, FileList_Item* item);
  void CheckAll(bool bCheck);
  void OnFolderCheckChanged(CBindingNode* node, int newState);
  bool IsUniform();
  int ComputeListCheck();
  int GetCheckSum();
  void RefreshItemNames();
  void Sort(bool bAscending, int column);
  void NotifyItemUpdated(FileList_Item* item, std::shared_ptr<const ThumbnailImage> thumb);
  void SuspendLoading(bool bSuspend) override;
  void HoldThumbnails(bool hold);
  void BeginSearch(bool bStart);
  void PostLoadDone();
  void WaitLoadersIdle() { itemLoader.WaitIdle(); }

  // IListModel (applied on the user-interface thread by the browser model)
  void SetShownNode(CBindingNode* node) override { ShowFolder(node); }
  void InsertRow(CBindingNode* node, CFileNode* file) override;
  void SetRowCheck(CBindingNode* node, int state) override { OnFolderCheckChanged(node, state); }
  void SetAllRows(int state) override;
  // Acts on both models: resets them, forgets the devices and waits until no item loader runs
  // (so never under the model lock on a thread that a loader could wait for).
  void ClearAll() override { CFileListData::ClearAllModels(); }
  static void ClearAllModels();

  CFileListDataUICache& GetItemLoader() { return itemLoader; }
  CFileListDataCache& GetThumbnailLoader() { return thumbLoader; }
  // True while a scan runs: result links are then read by no one but the scan worker.
  static bool IsScanRunning();

 private:
  explicit CFileListData(bool isSearch);
  ~CFileListData() override;
  // Queues fn for the user-interface thread; fn gets the window current when it runs (never
  // called without one).
  void Post(std::function<void(IListWindow*)> fn);
  void PlaceItem(FileList_Item* item, int row);
  int HeaderState() const;  // under the list lock
  // Under listLock, after rows were appended from index before: queues one rows-added event,
  // unless one is waiting to be applied.
  void NoteRowsAdded(size_t before);

  friend class CFileListDataUICache;
  std::recursive_mutex listLock;
  std::vector<FileList_Item*> rows;
  PointerIndex<CFileNode*, FileList_Item*> fileMap;
  PointerIndex<CBindingNode*, FileList_Item*> folderMap;
  int sortColumn = 0;
  int checkSum = 0;
  int pendingAddedFirst = -1;
  bool deviceAsked = false;
  std::atomic<IListWindow*> listWindow{nullptr};
  bool searchModel;
  CFileListDataCache thumbLoader;
  CFileListDataUICache itemLoader;
};

// Strict weak order of the sort (ascending form); column outside 0..4: every row equal.
bool ListRowLess(const FileList_Item* a, const FileList_Item* b, int column);

}  // namespace FileSelCtrl
