#include "file_browser/FileListData.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <ostream>
#include <string_view>

#include "base/charset/Utf.h"
#include "file_browser/FileGroups.h"
#include "model/nodes/FileProperties.h"
#include "platform/FileTime.h"

namespace FileSelCtrl {

namespace {

std::atomic<IIconCache*> g_iconCache{nullptr};
std::atomic<bool> g_searchView{false};
std::atomic<bool> g_scanRunning{false};
std::mutex g_deviceSourceLock;
std::function<IStorageDevice*()> g_deviceSource;

// A counted hold on an item for a queued event.
class ItemHold {
 public:
  explicit ItemHold(FileList_Item* p) : item(p) {
    if (item != nullptr) item->AddRef();
  }
  ItemHold(const ItemHold& o) : item(o.item) {
    if (item != nullptr) item->AddRef();
  }
  ItemHold& operator=(const ItemHold&) = delete;
  ~ItemHold() {
    if (item != nullptr) item->Release();
  }
  FileList_Item* get() const { return item; }

 private:
  FileList_Item* item;
};

int RowState(FileList_Item* item) {
  if (item->file != nullptr) return std::min<int>(item->file->GetSelectState(), 2) + 1;
  if (item->folder != nullptr) {
    const int s = item->folder->GetCheck();
    return s >= kUnchecked && s <= kChecked ? s : kUnchecked;
  }
  return kUnchecked;
}

// The key of a row for one column when it has a type entry; ties go to the name.
int CompareKey(const FileList_Item* a, const FileList_Item* b, int column) {
  switch (column) {
    case 1:
      if (a->timeValid != b->timeValid) return a->timeValid ? -1 : 1;
      if (a->timeValid && a->localTime != b->localTime) return a->localTime < b->localTime ? -1 : 1;
      return 0;
    case 2: {
      if (a->typeEntry == b->typeEntry) return 0;
      const int c = a->typeEntry->typeText.compare(b->typeEntry->typeText);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 3:
      if (a->size != b->size) return a->size < b->size ? -1 : 1;
      return 0;
    case 4:
      // The greater grade first.
      if (a->grade != b->grade) return a->grade > b->grade ? -1 : 1;
      return 0;
    default:
      return 0;
  }
}

}  // namespace

void SetIconCache(IIconCache* cache) { g_iconCache.store(cache); }
IIconCache* GetIconCache() { return g_iconCache.load(); }

namespace {

// Larger cuts would waste much of a block: such a row keeps its name as a copy of its own.
constexpr size_t kLargestInlineName = 4096;

}  // namespace

void* FileList_Item::operator new(size_t bytes) { return CutRow(bytes); }

void FileList_Item::operator delete(void* p, size_t bytes) noexcept {
  if (p != nullptr) FreeRow(p, bytes);
}

void RowText::Assign(std::string_view text) {
  const size_t n = std::min<size_t>(text.size(), UINT32_MAX);
  // Copied before the old characters go: text may be this name's own.
  auto* copy = new char[n + 1];
  if (n != 0) std::memcpy(copy, text.data(), n);
  copy[n] = '\0';
  Drop();
  chars = copy;
  bytes = static_cast<uint32_t>(n);
  owned = true;
}

void RowText::Drop() {
  if (owned) delete[] chars;
  chars = "";
  bytes = 0;
  owned = false;
}

std::ostream& operator<<(std::ostream& out, const RowText& text) { return out << text.view(); }

FileList_Item::~FileList_Item() {
  if (folder != nullptr) folder->Release();
}

std::string RowName(const std::string& name) {
  constexpr size_t kKeepBelow = kRowNameKeptBelow;
  constexpr size_t kShownChars = 256;
  // Fewer bytes than the limit are fewer characters too.
  if (name.size() < kKeepBelow) return name;
  size_t chars = 0;
  size_t cut = 0;
  size_t at = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  while (at < name.size()) {
    char32_t cp = 0;
    at += nvk::utf::DecodeReplacing(p + at, name.size() - at, &cp);
    ++chars;
    if (chars == kShownChars) cut = at;
    if (chars >= kKeepBelow) return name.substr(0, cut) + "~1";
  }
  return name;
}

FileList_Item* CFileListItemCache::MakeItem(std::string_view shown) {
  if (shown.size() > kLargestInlineName) {
    auto* item = new FileList_Item();
    item->name = shown;
    return item;
  }
  // The row and its name in one cut: the name's characters follow the row.
  void* at = FileList_Item::operator new(sizeof(FileList_Item) + shown.size() + 1);
  auto* item = new (at) FileList_Item();
  char* chars = reinterpret_cast<char*>(item + 1);
  // (An empty view may hold no pointer at all.)
  if (!shown.empty()) std::memcpy(chars, shown.data(), shown.size());
  chars[shown.size()] = '\0';
  item->name.Borrow(chars, shown.size());
  return item;
}

FileList_Item* CFileListItemCache::CreateFileItem(CFileNode* node) {
  IFileProperties* p = node->GetProperties();
  if (p == nullptr) {
    FileList_Item* item = MakeItem({});
    item->file = node;
    return item;
  }
  const char* raw = (p->GetValidFields() & 1) != 0 ? p->GetName() : nullptr;
  const std::string_view name = raw != nullptr ? std::string_view(raw) : std::string_view();
  FileList_Item* item = nullptr;
  // A name below the cut is shown whole.
  if (name.size() < kRowNameKeptBelow) {
    item = MakeItem(name);
  } else {
    item = MakeItem(RowName(std::string(name)));
  }
  item->file = node;
  // The type comes from the whole name, also where the row shows it cut.
  if (IIconCache* cache = GetIconCache()) item->typeEntry = cache->LookupName(name);
  const GroupDate d = FileLocalDate(node);
  item->timeValid = d.valid;
  item->localTime = d.valid ? d.value : 0;
  item->size = p->GetSize();
  return item;
}

FileList_Item* CFileListItemCache::CreateFolderItem(CBindingNode* node) {
  FileList_Item* item = MakeItem(RowName(node->GetDisplayName()));
  node->AddRef();
  item->folder = node;
  if (IIconCache* cache = GetIconCache()) item->typeEntry = cache->LookupFolder(node);
  return item;
}

void CFileListItemCache::ReleaseItem(FileList_Item* item) {
  if (item != nullptr) item->Release();
}

bool ListRowLess(const FileList_Item* a, const FileList_Item* b, int column) {
  if (column == 0) return a->name < b->name;
  if (column < 0 || column > 4) return false;
  // Rows without a type entry form one block, ordered by name, before the others.
  const bool ea = a->typeEntry != nullptr;
  const bool eb = b->typeEntry != nullptr;
  if (ea != eb) return !ea;
  if (!ea) return a->name < b->name;
  const int c = CompareKey(a, b, column);
  if (c != 0) return c < 0;
  return a->name < b->name;
}

// ---------------------------------------------------------------------------------------------

CFileListData::CFileListData(bool isSearch) : searchModel(isSearch) {
  thumbLoader.SetOwner(this);
  itemLoader.SetOwner(this);
}

CFileListData::~CFileListData() {
  itemLoader.CancelAndClear();
  itemLoader.WaitIdle();
  thumbLoader.Stop();
  ClearItems();
}

CFileListData* CFileListData::GetNormal() {
  // Kept for the whole run: events queued for the user-interface thread may name it up to the end.
  static CFileListData* model = new CFileListData(false);
  return model;
}

CFileListData* CFileListData::GetSearch() {
  static CFileListData* model = new CFileListData(true);
  return model;
}

CFileListData* CFileListData::GetInstance() { return g_searchView.load() ? GetSearch() : GetNormal(); }

bool CFileListData::IsSearchView() { return g_searchView.load(); }

bool CFileListData::IsScanRunning() { return g_scanRunning.load(); }

void CFileListData::SetViewMode(bool bSearch, bool bReset) {
  if (bReset) {
    GetNormal()->Reset();
    GetSearch()->Reset();
  }
  IListWindow* window = GetInstance()->GetListWindow();
  g_searchView.store(bSearch);
  GetInstance()->SetListWindow(window);
}

void CFileListData::ClearAllModels() {
  for (CFileListData* m : {GetNormal(), GetSearch()}) {
    m->Reset();
    m->thumbLoader.SetDevice(nullptr);
    std::lock_guard<std::recursive_mutex> g(m->listLock);
    m->deviceAsked = false;
    // Cleared for good: a table kept for the next fill goes too.
    if (m->rows.empty()) m->fileMap.Clear();
  }
  GetNormal()->WaitLoadersIdle();
  GetSearch()->WaitLoadersIdle();
  // Rows still held by queued events keep their blocks; only the spare ones go.
  ReleaseSpareRowBlocks();
}

void CFileListData::StartLoaders(IThumbnailDecoder* decoder) {
  GetNormal()->thumbLoader.Start(decoder);
  GetSearch()->thumbLoader.Start(decoder);
}

void CFileListData::StopLoaders() {
  for (CFileListData* m : {GetNormal(), GetSearch()}) {
    m->itemLoader.CancelAndClear();
    m->itemLoader.WaitIdle();
    m->thumbLoader.Stop();
  }
}

void CFileListData::SetDeviceSource(std::function<IStorageDevice*()> source) {
  std::lock_guard<std::mutex> g(g_deviceSourceLock);
  g_deviceSource = std::move(source);
}

void CFileListData::Post(std::function<void(IListWindow*)> fn) {
  CFileVirtualNodeManager::GetInstance()->PostUi([this, fn = std::move(fn)] {
    if (IListWindow* w = GetListWindow()) fn(w);
  });
}

FileList_Item* CFileListData::GetItem(int row) {
  std::lock_guard<std::recursive_mutex> g(listLock);
  if (row < 0 || static_cast<size_t>(row) >= rows.size()) return nullptr;
  FileList_Item* item = rows[static_cast<size_t>(row)];
  item->AddRef();
  return item;
}

int CFileListData::GetCount() {
  std::lock_guard<std::recursive_mutex> g(listLock);
  return static_cast<int>(rows.size());
}

void CFileListData::SetListWindow(IListWindow* window) {
  listWindow.store(window, std::memory_order_release);
  if (window != nullptr) Post([this](IListWindow* w) { w->SetItemCount(GetCount()); });
}

int CFileListData::HeaderState() const {
  if (checkSum == 0) return kUnchecked;
  if (checkSum == 2 * static_cast<int>(rows.size())) return kChecked;
  return kPartlyChecked;
}

void CFileListData::ShowFolder(CBindingNode* node) {
  itemLoader.Cancel();
  // The rows and the sum go together: a sum kept for rows that are gone would give a wrong
  // select-all state until the fill clears them.
  ClearItems();
  if (GetListWindow() == nullptr) return;
  Post([](IListWindow* w) {
    w->SetItemCount(0);
    w->ShowListCheck(false);
  });
  itemLoader.Start(node);
}

void CFileListData::ShowSearchResults() {
  Post([this](IListWindow* w) {
    int n = 0;
    int state = kUnchecked;
    {
      std::lock_guard<std::recursive_mutex> g(listLock);
      n = static_cast<int>(rows.size());
      checkSum = 0;
      for (FileList_Item* item : rows) {
        const int s = RowState(item);
        item->countedState = s;
        checkSum += s - 1;
      }
      state = HeaderState();
    }
    w->SetItemCount(n);
    w->ClearSortMark();
    w->SetRedraw(true);
    if (n > 0) {
      w->SelectRow(0);
    } else {
      w->ClearSelection();
    }
    w->SetHeaderCheck(state);
    w->Invalidate(false);
  });
}

void CFileListData::Reset() {
  itemLoader.CancelAndClear();
  // The rows' nodes may be freed once this returns: no thumbnail may still be reading one.
  thumbLoader.LetGo();
  ClearItems();
  Post([](IListWindow* w) { w->SetItemCount(0); });
}

void CFileListData::ClearItems() {
  std::vector<FileList_Item*> gone;
  {
    std::lock_guard<std::recursive_mutex> g(listLock);
    gone.swap(rows);
    fileMap.ClearForReuse();
    folderMap.Clear();
    checkSum = 0;
    pendingAddedFirst = -1;
  }
  // The next rows convert their times afresh (the zone may have changed between two fills).
  ForgetLocalOffsets();
  for (FileList_Item* item : gone) item->Release();
}

void CFileListData::PlaceItem(FileList_Item* item, int row) {
  const int state = RowState(item);
  item->countedState = state;
  if (row < 0 || static_cast<size_t>(row) >= rows.size()) {
    rows.push_back(item);
  } else {
    FileList_Item* old = rows[static_cast<size_t>(row)];
    checkSum -= old->countedState - 1;
    if (old->file != nullptr) fileMap.Erase(old->file);
    if (old->folder != nullptr) folderMap.Erase(old->folder);
    rows[static_cast<size_t>(row)] = item;
    old->Release();
  }
  checkSum += state - 1;
  if (item->file != nullptr) fileMap.Set(item->file, item);
  if (item->folder != nullptr) folderMap.Set(item->folder, item);
}

void CFileListData::AddFolderNode(CBindingNode* node, int row, const std::atomic<bool>* cancel) {
  if (node == nullptr) return;
  FileList_Item* item = CFileListItemCache::CreateFolderItem(node);
  std::lock_guard<std::recursive_mutex> g(listLock);
  if (cancel != nullptr && cancel->load()) {
    item->Release();
    return;
  }
  // A folder that reaches the list twice (the fill and a live insertion) is one row.
  if (row < 0 && folderMap.Find(node) != nullptr) {
    item->Release();
    return;
  }
  PlaceItem(item, row);
}

void CFileListData::AddFileNode(CFileNode* node, int row, const std::atomic<bool>* cancel) {
  if (node == nullptr || IsFolder(node)) return;
  bool askDevice = false;
  {
    std::lock_guard<std::recursive_mutex> g(listLock);
    if (row < 0 && fileMap.Find(node) != nullptr) return;
    if (!deviceAsked && thumbLoader.GetDevice() == nullptr) {
      deviceAsked = true;
      askDevice = true;
    }
  }
  if (askDevice) {
    std::function<IStorageDevice*()> source;
    {
      std::lock_guard<std::mutex> g(g_deviceSourceLock);
      source = g_deviceSource;
    }
    if (source) thumbLoader.SetDevice(source());
  }
  FileList_Item* item = CFileListItemCache::CreateFileItem(node);
  {
    std::lock_guard<std::recursive_mutex> g(listLock);
    if ((row < 0 && fileMap.Find(node) != nullptr) || (cancel != nullptr && cancel->load())) {
      item->Release();
      return;
    }
    PlaceItem(item, row);
    item->AddRef();
  }
  thumbLoader.Enqueue(item);
  item->Release();
}

void CFileListData::AddFileNodes(CFileNode* const* nodes, size_t count, const std::atomic<bool>* cancel) {
  // As AddFileNode for each node, with the list lock taken twice per batch instead of per row.
  std::vector<CFileNode*> wanted;
  wanted.reserve(count);
  bool askDevice = false;
  {
    std::lock_guard<std::recursive_mutex> g(listLock);
    // The nodes and their properties are read here first, each usually a cache miss: asked for
    // ahead, the node two steps before its properties.
    constexpr size_t kNodeAhead = 8;
    for (size_t k = 0; k < count; ++k) {
      if (k + 2 * kNodeAhead < count) __builtin_prefetch(nodes[k + 2 * kNodeAhead]);
      if (k + kNodeAhead < count && nodes[k + kNodeAhead] != nullptr) {
        if (IFileProperties* p = nodes[k + kNodeAhead]->GetProperties()) __builtin_prefetch(p);
      }
      CFileNode* node = nodes[k];
      // Rows already listed are found when the batch is placed (one look-up per row).
      if (node == nullptr || IsFolder(node)) continue;
      wanted.push_back(node);
    }
    if (!wanted.empty() && !deviceAsked && thumbLoader.GetDevice() == nullptr) {
      deviceAsked = true;
      askDevice = true;
    }
  }
  if (wanted.empty()) return;
  if (askDevice) {
    std::function<IStorageDevice*()> source;
    {
      std::lock_guard<std::mutex> g(g_deviceSourceLock);
      source = g_deviceSource;
    }
    if (source) thumbLoader.SetDevice(source());
  }
  std::vector<FileList_Item*> made;
  made.reserve(wanted.size());
  for (CFileNode* node : wanted) made.push_back(CFileListItemCache::CreateFileItem(node));
  // Without a device the thumbnail loader takes nothing (Enqueue drops it): no hold to take.
  const bool queued = thumbLoader.GetDevice() != nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(listLock);
    const bool cancelled = cancel != nullptr && cancel->load();
    constexpr size_t kAhead = 16;
    for (size_t k = 0; k < made.size() && k < kAhead; ++k) fileMap.Prefetch(made[k]->file);
    for (size_t k = 0; k < made.size(); ++k) {
      if (k + kAhead < made.size()) fileMap.Prefetch(made[k + kAhead]->file);
      FileList_Item*& item = made[k];
      // Placed earlier (a live insertion, or the same node twice in the batch): one row.
      if (cancelled || !fileMap.Insert(item->file, item)) {
        item->Release();
        item = nullptr;
        continue;
      }
      // As PlaceItem at the end, the index entry made above.
      const int state = RowState(item);
      item->countedState = state;
      checkSum += state - 1;
      rows.push_back(item);
      // Held until queued: a clearing of the list may release the row's hold meanwhile.
      if (queued) item->AddRef();
    }
  }
  if (!queued) return;
  for (FileList_Item* item : made) {
    if (item == nullptr) continue;
    thumbLoader.Enqueue(item);
    item->Release();
  }
}

void CFileListData::AddFileNodeNotify(CFileNode* node) {
  std::lock_guard<std::recursive_mutex> model(CFileVirtualNodeManager::GetInstance()->GetLock());
  std::lock_guard<std::recursive_mutex> g(listLock);
  const size_t before = rows.size();
  AddFileNode(node, -1);
  NoteRowsAdded(before);
}

void CFileListData::AddFolderNodeNotify(CBindingNode* node) {
  std::lock_guard<std::recursive_mutex> model(CFileVirtualNodeManager::GetInstance()->GetLock());
  std::lock_guard<std::recursive_mutex> g(listLock);
  const size_t before = rows.size();
  AddFolderNode(node, -1);
  NoteRowsAdded(before);
}

void CFileListData::NoteRowsAdded(size_t before) {
  if (rows.size() == before || pendingAddedFirst >= 0) return;
  pendingAddedFirst = static_cast<int>(before);
  // One event for however many rows arrive before the user-interface thread applies it.
  Post([this](IListWindow* w) {
    int first = -1;
    int count = 0;
    {
      std::lock_guard<std::recursive_mutex> lk(listLock);
      first = pendingAddedFirst;
      count = static_cast<int>(rows.size());
      pendingAddedFirst = -1;
    }
    if (first >= 0 && first < count) w->OnRowsAdded(first, count);
  });
}

void CFileListData::InsertRow(CBindingNode* node, CFileNode* file) {
  // A new folder node comes with its own result node; a file comes alone.
  if (node != nullptr) {
    AddFolderNodeNotify(node);
  } else if (file != nullptr) {
    AddFileNodeNotify(file);
  }
}

int CFileListData::GetFolderRow(CBindingNode* node) {
  std::lock_guard<std::recursive_mutex> g(listLock);
  FileList_Item* const* found = folderMap.Find(node);
  return found != nullptr ? (*found)->row.load() : -1;
}

int CFileListData::GetItemCheck(FileList_Item* item) { return item != nullptr ? RowState(item) : kUnchecked; }

void CFileListData::SetItemCheck(FileList_Item* item, int state) {
  if (item == nullptr) return;
  if (item->file != nullptr) {
    item->file->SetSelectState(static_cast<uint8_t>(state - 1));
  } else if (item->folder != nullptr) {
    item->folder->SetCheck(state, false, true);
  }
}

void CFileListData::SetItemChecked(bool bCheck, FileList_Item* item) {
  if (item == nullptr) return;
  CFileVirtualNodeManager* mgr = CFileVirtualNodeManager::GetInstance();
  bool header = false;
  int state = kUnchecked;
  int sum = 0;
  {
    std::lock_guard<std::recursive_mutex> model(mgr->GetLock());
    std::lock_guard<std::recursive_mutex> g(listLock);
    const bool wasUniform = IsUniform();
    const int current = RowState(item);
    const int wanted = bCheck ? kChecked : kUnchecked;
    if (current == wanted) return;
    // Only a row of this list counts; its last counted state is what the sum holds.
    FileList_Item* const* asFile = item->file != nullptr ? fileMap.Find(item->file) : nullptr;
    FileList_Item* const* asFolder = item->folder != nullptr ? folderMap.Find(item->folder) : nullptr;
    const bool listed = (asFile != nullptr && *asFile == item) || (asFolder != nullptr && *asFolder == item);
    SetItemCheck(item, wanted);
    if (listed) {
      checkSum += wanted - item->countedState;
      item->countedState = wanted;
    }
    mgr->MarkOtherTreesDirty(searchModel);
    header = wasUniform || IsUniform();
    state = HeaderState();
    sum = checkSum;
    if (header && !searchModel) mgr->UpdateShownCheck();
  }
  if (header) Post([state](IListWindow* w) { w->SetHeaderCheck(state); });
  mgr->ReportCheckSummary(sum == 0, true);
}

void CFileListData::CheckAll(bool bCheck) {
  CFileVirtualNodeManager* mgr = CFileVirtualNodeManager::GetInstance();
  const int state = bCheck ? kChecked : kUnchecked;
  int count = 0;
  int sum = 0;
  {
    std::lock_guard<std::recursive_mutex> model(mgr->GetLock());
    std::lock_guard<std::recursive_mutex> g(listLock);
    CBindingNode* shown = mgr->GetShownNode();
    if (!searchModel && shown == nullptr) return;
    mgr->MarkOtherTreesDirty(searchModel);
    if (searchModel) {
      for (FileList_Item* item : rows) SetItemCheck(item, state);
    } else {
      shown->SetCheck(state, false, true);
    }
    for (FileList_Item* item : rows) item->countedState = state;
    count = static_cast<int>(rows.size());
    checkSum = bCheck ? 2 * count : 0;
    sum = checkSum;
    if (!searchModel) mgr->UpdateShownCheck();
  }
  if (bCheck) {
    mgr->ReportCheckSummary(searchModel ? count == 0 : sum == 0, true);
  } else {
    mgr->ReportCheckSummary(true, false);
  }
  const bool search = searchModel;
  Post([state, count, search](IListWindow* w) {
    if (!search) w->SetHeaderCheck(state);
    w->RedrawVisible(count);
  });
}

void CFileListData::SetAllRows(int state) {
  int count = 0;
  int header = kUnchecked;
  {
    std::lock_guard<std::recursive_mutex> g(listLock);
    for (FileList_Item* item : rows) item->countedState = state;
    count = static_cast<int>(rows.size());
    checkSum = (state - 1) * count;
    header = HeaderState();
  }
  // The shown folder was checked or unchecked in a tree: its rows and the select-all box with it.
  Post([count, header](IListWindow* w) {
    w->RedrawVisible(count);
    w->SetHeaderCheck(header);
  });
}

void CFileListData::OnFolderCheckChanged(CBindingNode* node, int newState) {
  if (GetListWindow() == nullptr || newState < kUnchecked || newState > kChecked) return;
  int row = -1;
  bool header = false;
  int state = kUnchecked;
  {
    std::lock_guard<std::recursive_mutex> g(listLock);
    FileList_Item* const* found = folderMap.Find(node);
    if (found == nullptr) return;
    FileList_Item* item = *found;
    row = item->row.load();
    // A row no view has painted keeps what the sum holds for it.
    if (row < 0) return;
    const bool wasUniform = IsUniform();
    checkSum += newState - item->countedState;
    item->countedState = newState;
    header = wasUniform || IsUniform();
    state = HeaderState();
  }
  Post([row, header, state](IListWindow* w) {
    w->RedrawItems(row, row);
    if (header) w->SetHeaderCheck(state);
  });
}

bool CFileListData::IsUniform() {
  std::lock_guard<std::recursive_mutex> g(listLock);
  return checkSum == 0 || checkSum == 2 * static_cast<int>(rows.size());
}

int CFileListData::ComputeListCheck() {
  std::lock_guard<std::recursive_mutex> g(listLock);
  return HeaderState();
}

int CFileListData::GetCheckSum() {
  std::lock_guard<std::recursive_mutex> g(listLock);
  return checkSum;
}

void CFileListData::RefreshItemNames() {
  if (GetListWindow() == nullptr) return;
  std::vector<int> redraw;
  {
    std::lock_guard<std::recursive_mutex> g(listLock);
    for (FileList_Item* item : rows) {
      const int row = item->row.load();
      if (item->folder == nullptr || row < 0) continue;
      item->name = RowName(item->folder->GetDisplayName());
      redraw.push_back(row);
    }
  }
  if (redraw.empty()) return;
  Post([redraw](IListWindow* w) {
    for (int row : redraw) w->RedrawItems(row, row);
  });
}

namespace {

// ListRowLess for columns 1 to 4 as numbers per row taken once (the block, then the column's
// key, then eight bytes of the name) and the name itself only where all of them tie: the compares
// read a flat array instead of two rows. The eight bytes are taken after the start all names
// share, where names begin to differ, so that the names' own bytes are rarely read; they order
// as the names do (big-endian, a short name padded with zero bytes, equal bytes left to the names).
struct RowKey {
  uint32_t block;
  uint64_t key;
  uint64_t prefix;
  std::string_view name;  // the row's name, compared as the row's name is
  FileList_Item* item;
};

size_t SharedStart(const std::vector<FileList_Item*>& rows) {
  if (rows.empty()) return 0;
  std::string_view first = rows.front()->name.view();
  size_t shared = first.size();
  for (const FileList_Item* item : rows) {
    const std::string_view n = item->name.view();
    size_t k = 0;
    const size_t limit = std::min(shared, n.size());
    while (k < limit && n[k] == first[k]) ++k;
    shared = k;
    if (shared == 0) break;
  }
  return shared;
}

uint64_t NamePrefix(std::string_view name, size_t from) {
  uint64_t v = 0;
  for (size_t k = 0; k < 8; ++k) {
    const size_t at = from + k;
    v = (v << 8) | (at < name.size() ? static_cast<unsigned char>(name[at]) : 0u);
  }
  return v;
}

void SortByName(std::vector<FileList_Item*>* rows, bool ascending) {
  if (ascending) {
    std::sort(rows->begin(), rows->end(), [](const FileList_Item* a, const FileList_Item* b) { return a->name < b->name; });
  } else {
    std::sort(rows->begin(), rows->end(), [](const FileList_Item* a, const FileList_Item* b) { return b->name < a->name; });
  }
}

void SortByKeys(std::vector<FileList_Item*>* rows, int column, bool ascending) {
  if (column < 1 || column > 4) {
    // Every row equal: the order stays as std::sort leaves it for an all-equal compare.
    std::sort(rows->begin(), rows->end(), [](const FileList_Item*, const FileList_Item*) { return false; });
    return;
  }
  // The type column's texts in order, each text one rank (equal texts are equal keys).
  PointerIndex<const IconEntry*, uint64_t> typeRank;
  if (column == 2) {
    std::vector<const IconEntry*> entries;
    for (const FileList_Item* item : *rows) {
      if (item->typeEntry != nullptr && typeRank.Find(item->typeEntry) == nullptr) {
        typeRank.Set(item->typeEntry, 0);
        entries.push_back(item->typeEntry);
      }
    }
    std::sort(entries.begin(), entries.end(),
              [](const IconEntry* a, const IconEntry* b) { return a->typeText < b->typeText; });
    uint64_t rank = 0;
    for (size_t k = 0; k < entries.size(); ++k) {
      if (k > 0 && entries[k - 1]->typeText != entries[k]->typeText) ++rank;
      typeRank.Set(entries[k], rank);
    }
  }
  const size_t shared = SharedStart(*rows);
  std::vector<RowKey> keys;
  keys.reserve(rows->size());
  for (FileList_Item* item : *rows) {
    const std::string_view name = item->name.view();
    RowKey k{0, 0, NamePrefix(name, shared), name, item};
    // Rows without a type entry: one block before the others, by name alone.
    if (item->typeEntry != nullptr) {
      k.block = 1;
      switch (column) {
        case 1:
          // Valid times first, by time; the others after them, by name.
          if (item->timeValid) {
            k.key = item->localTime;
          } else {
            k.block = 2;
          }
          break;
        case 2: k.key = *typeRank.Find(item->typeEntry); break;
        case 3: k.key = item->size; break;
        case 4:
          // The greater grade first.
          k.key = static_cast<uint64_t>(static_cast<int64_t>(INT32_MAX) - item->grade);
          break;
        default: break;
      }
    }
    keys.push_back(k);
  }
  const auto less = [](const RowKey& a, const RowKey& b) {
    if (a.block != b.block) return a.block < b.block;
    if (a.key != b.key) return a.key < b.key;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.name < b.name;
  };
  if (ascending) {
    std::sort(keys.begin(), keys.end(), less);
  } else {
    std::sort(keys.begin(), keys.end(), [&less](const RowKey& a, const RowKey& b) { return less(b, a); });
  }
  for (size_t k = 0; k < keys.size(); ++k) (*rows)[k] = keys[k].item;
}

}  // namespace

void CFileListData::Sort(bool bAscending, int column) {
  {
    std::lock_guard<std::recursive_mutex> g(listLock);
    sortColumn = column;
    if (column == 0) {
      SortByName(&rows, bAscending);
    } else {
      SortByKeys(&rows, column, bAscending);
    }
    // Every row moved or may have: the rows the views painted are no longer known.
    for (FileList_Item* item : rows) item->row.store(-1);
  }
  Post([](IListWindow* w) { w->Invalidate(true); });
}

void CFileListData::NotifyItemUpdated(FileList_Item* item, std::shared_ptr<const ThumbnailImage> thumb) {
  if (item == nullptr) return;
  ItemHold hold(item);
  // The user-interface thread installs the picture, so that no painting sees it half made.
  CFileVirtualNodeManager::GetInstance()->PostUi([this, hold, thumb] {
    hold.get()->thumbnail = thumb;
    IListWindow* w = GetListWindow();
    if (w == nullptr) return;
    if (w->IsIconView()) {
      const int row = hold.get()->row.load();
      if (row >= 0) w->OnRowChanged(row);
    } else {
      w->OnItemChanged(hold.get());
    }
  });
}

void CFileListData::SuspendLoading(bool bSuspend) {
  g_scanRunning.store(bSuspend);
  GetNormal()->thumbLoader.SetSuspended(bSuspend);
  GetSearch()->thumbLoader.SetSuspended(bSuspend);
  if (!bSuspend) Post([this](IListWindow* w) { w->SetHasItems(GetCount() != 0); });
}

void CFileListData::HoldThumbnails(bool holdIt) { GetInstance()->thumbLoader.SetHold(holdIt); }

void CFileListData::BeginSearch(bool bStart) {
  if (bStart) {
    thumbLoader.Pause();
    Post([](IListWindow* w) {
      w->ClearRows();
      w->SetReady(true);
      w->Invalidate(true);
    });
    return;
  }
  thumbLoader.Resume();
  Post([this](IListWindow* w) {
    int state = kUnchecked;
    bool empty = true;
    {
      std::lock_guard<std::recursive_mutex> g(listLock);
      state = HeaderState();
      empty = rows.empty();
    }
    w->SetHeaderCheck(state);
    w->Invalidate(empty);
  });
}

void CFileListData::PostLoadDone() {
  Post([](IListWindow* w) { w->OnListLoaded(); });
}

}  // namespace FileSelCtrl
