/*
 * Holds the state behind the location screen: three groups of tiles, the selected tile and the
 * survey records they stand for. BuildFromSnapshot turns a survey snapshot into entries and Build
 * turns those into tiles, keeping the entries so that ReloadText can make the tiles again in
 * another language. The records are bare pointers into the snapshot, so m_holder has to live as
 * long as the tiles. BeginRefresh drops the tiles and the holder until the next Build, and
 * DoClickScan passes the selected tile's record, holder and path keys to the recovery driver.
 * Lookups of texts, folders, mounts and disks go through Env.
 */
#include "app/core/LocationScreenCore.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>

#include "app/core/Format.h"
#include "app/core/KnownFolders.h"
#include "app/core/LanguageSetting.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/MountTable.h"
#include "storage/DiskDevice.h"
#include "storage/SystemSurvey.h"
#include "ui_toolkit/UiResManager.h"

namespace nvk::app {

namespace {

constexpr int kTilesPerRow = 3;
constexpr int kRowHeight = 80;
constexpr int kCommonGroupDrop = 80;
constexpr int kDriveContainerHeight = 210;
constexpr const char* kLostFilesKey = "/LostFiles";

std::string LabelOf(const SurveyVolumeRecord* record) {
  if (!record) return {};
  return std::string(record->label, strnlen(record->label, sizeof(record->label)));
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  // An empty prefix matches nothing here, although compare would find it at the start of any text.
  return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

// The mount point that holds a path: its file system's device number looked up in mountinfo.
std::string DefaultMountOfPath(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return {};
  const auto mounts = nvk::platform::ReadMountInfo();
  const nvk::platform::MountEntry* m =
      nvk::platform::ChooseMount(mounts, major(st.st_dev), minor(st.st_dev));
  if (!m) return {};
  // A bind mount of a subfolder: the volume's root lies above the chosen mount point.
  return m->root == "/" ? m->mountPoint : std::string();
}

}  // namespace

bool LocationTile::FullBar() const {
  return kind == kTileLost && usedPercent < 10.0f && Utf8Length(sizeText) < 16;
}

int LocationTile::BarFillWidth() const {
  if (FullBar()) return 187;
  float p = usedPercent;
  if (!(p > 0.0f)) p = 0.0f;  // NaN as well
  if (p > 100.0f) p = 100.0f;
  // The bar is 187 wide and fractions are cut: 50 percent gives 93.5 and so 93.
  return static_cast<int>(p * 187.0f / 100.0f);
}

std::string LocationGroup::TitleText(const std::function<std::string(const char*)>& text) const {
  static constexpr const char* kNames[3] = {"CommonFolder", "HardDiskDriver", "LostDiskDriver"};
  std::string name = text(kNames[kind]);
  if (kind == kGroupCommon) return name;
  return name + " (" + std::to_string(tiles.size()) + ")";
}

int LocationGroup::ContentHeight(int clientHeight) const {
  // Rounded up to whole rows: 7 tiles make (7 + 2) / 3 = 3 rows, 240 high, and a client area of
  // 300 raises the result to 300.
  const int rows = static_cast<int>((tiles.size() + kTilesPerRow - 1) / kTilesPerRow);
  return std::max(kRowHeight * rows, clientHeight);
}

bool LocationGroup::NeedsScrollBar(int clientHeight) const {
  return clientHeight < ContentHeight(clientHeight) && tiles.size() > 2;
}

int LocationGroup::ScrollMax(int clientHeight) const {
  // One row less than the content: 7 tiles in a client area of 200 give 240 - 80 = 160.
  return ContentHeight(clientHeight) - kRowHeight;
}

// Each empty hook of Env gets a default, so the methods below call them without a test. The
// default ask shows nothing and answers 1.
LocationScreenCore::LocationScreenCore(Env env) : m_env(std::move(env)) {
  if (!m_env.text) m_env.text = [](const char* key) { return CUiResManager::Instance().GetString(key); };
  if (!m_env.languageIndex) m_env.languageIndex = [] { return GetConfigLanguage(); };
  if (!m_env.diskAnswers) m_env.diskAnswers = [](const SurveyVolumeRecord* r) {
    return GetDiskGeometryOfRecord(r);
  };
  if (!m_env.ask) m_env.ask = [](const std::string&, int) { return 1; };
  if (!m_env.desktopFolder) m_env.desktopFolder = [] {
    std::string path;
    GetSpecialFolderPath(CSIDL_DESKTOPDIRECTORY, path);
    return path;
  };
  if (!m_env.documentsFolder) m_env.documentsFolder = [] {
    std::string path;
    GetSpecialFolderPath(CSIDL_PERSONAL, path);
    return path;
  };
  if (!m_env.libraryFolders) m_env.libraryFolders = [] {
    std::map<std::string, int> folders;
    CollectLibraryFolders(folders);
    return folders;
  };
  if (!m_env.mountOfPath) m_env.mountOfPath = &DefaultMountOfPath;
  for (int k = 0; k < 3; ++k) m_groups[k].kind = k;
  LayoutGroups();
}

std::string LocationScreenCore::Text(const char* key) const { return m_env.text(key); }

LocationRect LocationScreenCore::TileRect(int n) {
  // Tile 4 is in column 1 of row 1: left 346, top 80, right 596, bottom 138.
  const int column = n % kTilesPerRow, row = n / kTilesPerRow;
  LocationRect r;
  r.left = 66 + 280 * column;
  r.top = kRowHeight * row;
  r.right = r.left + 250;
  r.bottom = r.top + 58;
  return r;
}

std::string LocationScreenCore::CleanText(const std::string& bytes, size_t maxChars) {
  // Only the first bytes can be shown: a 4 KiB name costs no more than a short one.
  std::string head = bytes.substr(0, std::min<size_t>(bytes.size(), maxChars * 4 + 4));
  std::string clean = nvk::platform::CleanPathText(head);
  // The second test catches a long text whose cleaned head happens to be short enough: bytes were
  // left out, so it still gets the ellipsis. With maxChars 40 the head is at most 164 bytes, and a
  // cut text shows at most 39 characters and the ellipsis.
  if (Utf8Length(clean) > maxChars || head.size() < bytes.size()) {
    clean = Utf8Head(clean, maxChars > 1 ? maxChars - 1 : 0) + "\xE2\x80\xA6";
  }
  return clean;
}

// Turns an absolute path into one counted from the volume's root: /home/user/Desktop on a volume
// mounted at /home becomes /user/Desktop. A path outside the mount point comes back unchanged.
std::string LocationScreenCore::KeyOnVolume(const std::string& path, const std::string& mountPoint) {
  if (mountPoint.empty() || mountPoint == "/") return path;
  if (path.compare(0, mountPoint.size(), mountPoint) != 0) return path;
  const std::string rest = path.substr(mountPoint.size());
  if (rest.empty()) return "/";
  if (rest[0] != '/') return path;  // "/homes" is not below "/home"
  return rest;
}

std::string LocationScreenCore::DriveTitle(const LocationEntry& e) const {
  // The record's label goes first, then the entry's, then the word for a local disk; the place in
  // brackets is the mount point, else the image's name, else a star.
  std::string label = LabelOf(e.record);
  if (label.empty()) label = e.label;
  if (label.empty()) label = Text("LocalDisk");
  std::string where = !e.mountPoint.empty() ? e.mountPoint : !e.imageName.empty() ? e.imageName : "*";
  return CleanText(label, 40) + " (" + CleanText(where, 64) + ")";
}

void LocationScreenCore::AddTile(int group, LocationTile tile) {
  LocationGroup& g = m_groups[group];
  tile.rect = TileRect(static_cast<int>(g.tiles.size()));
  g.tiles.push_back(std::move(tile));
}

// Makes all tiles anew from the entries; the holder must keep their records alive. Unmounted
// volumes come before the lost areas in the lost group, and the common folders are made last,
// since they look their record up among the volumes' mount points.
void LocationScreenCore::Build(const std::vector<LocationEntry>& volumes,
                               const std::vector<LocationEntry>& lost,
                               std::shared_ptr<const void> holder) {
  for (auto& g : m_groups) g.tiles.clear();
  m_selectedGroup = m_selectedTile = m_systemTile = m_librariesTile = -1;
  m_libraryKeys.clear();
  m_desktopKey.clear();
  m_systemMount.clear();
  // ReloadText passes the current holder and so keeps the snapshot it needs for the size texts; a
  // different holder makes the old snapshot stale.
  if (holder.get() != m_holder.get()) m_snapshot.reset();
  m_holder = std::move(holder);
  m_entries = volumes;
  // What came as an unallocated area stays one when the texts are made again.
  for (LocationEntry e : lost) {
    e.lostArea = true;
    m_entries.push_back(std::move(e));
  }

  std::map<std::string, SurveyVolumeRecord*> byMount;
  std::map<std::string, std::string> letterOfMount;
  for (const LocationEntry& e : volumes) {
    LocationTile t;
    t.record = e.record;
    t.sizeText = e.sizeText;
    if (e.chainCut) t.sizeText += " " + Text("ChainCut");
    t.usedPercent = e.usedPercent;
    const bool lettered = !e.mountPoint.empty() || !e.imageName.empty();
    t.letter = !e.mountPoint.empty() ? e.mountPoint : e.imageName;
    t.title = DriveTitle(e);
    if (lettered) {
      if (!e.mountPoint.empty()) byMount.emplace(e.mountPoint, e.record);
      const bool system = e.mountPoint == "/";
      t.kind = system ? kTileSystem : e.usb ? kTileUsb : kTileDrive;
      AddTile(kGroupDrives, std::move(t));
      if (system && m_systemTile < 0) {
        m_systemTile = static_cast<int>(m_groups[kGroupDrives].tiles.size()) - 1;
        m_systemMount = "/";
      }
    } else {
      // Neither mounted nor on a named image: shown among the lost drives, with an empty letter.
      t.kind = kTileLost;
      AddTile(kGroupLost, std::move(t));
    }
  }
  for (const LocationEntry& e : lost) {
    LocationTile t;
    t.record = e.record;
    // The entry's label goes before the record's here, as ReloadText puts the newly worded name
    // into the entry.
    std::string label = e.label.empty() ? LabelOf(e.record) : e.label;
    if (label.empty()) label = Text("LocalDisk");
    t.title = CleanText(label, 60) + " ";
    t.sizeText = e.sizeText;
    t.usedPercent = e.usedPercent;
    t.kind = kTileLost;
    AddTile(kGroupLost, std::move(t));
  }

  // The common folders belong to the volume that holds them, which need not be "/".
  const std::string desktop = m_env.desktopFolder();
  if (!desktop.empty()) {
    const std::string mount = m_env.mountOfPath(desktop);
    auto it = byMount.find(mount);
    if (!mount.empty() && it != byMount.end()) {
      LocationTile t;
      t.kind = kTileDesktop;
      t.record = it->second;
      t.title = Text("Desktop");
      t.folderPath = desktop;
      t.letter = mount;
      m_desktopKey = KeyOnVolume(desktop, mount);
      AddTile(kGroupCommon, std::move(t));
    }
  }
  const std::string documents = m_env.documentsFolder();
  if (!documents.empty()) {
    const std::string mount = m_env.mountOfPath(documents);
    auto it = byMount.find(mount);
    if (!mount.empty() && it != byMount.end()) {
      for (const auto& [folder, count] : m_env.libraryFolders()) {
        (void)count;
        // A choice carries one record, so library folders on another mount than the documents
        // folder are left out of the keys.
        if (m_env.mountOfPath(folder) == mount) m_libraryKeys.push_back(KeyOnVolume(folder, mount));
      }
      LocationTile t;
      t.kind = kTileLibraries;
      t.record = it->second;
      t.title = Text(IsVistaOrLater() ? "Libraries" : "Documents");
      t.folderPath = documents;
      t.letter = mount;
      AddTile(kGroupCommon, std::move(t));
      m_librariesTile = static_cast<int>(m_groups[kGroupCommon].tiles.size()) - 1;
    }
  }
  m_surveyDone = true;
  m_groups[kGroupDrives].busy = false;
  if (m_systemTile >= 0) {
    m_groups[kGroupDrives].tiles[m_systemTile].selected = true;
    m_selectedTile = m_systemTile;
  }
  m_selectedGroup = kGroupDrives;
  if (m_selectedTile < 0) m_selectedGroup = -1;
}

void LocationScreenCore::EntriesOfSnapshot(const SurveySnapshot& snap,
                                           std::vector<LocationEntry>* volumes,
                                           std::vector<LocationEntry>* lost) {
  auto fill = [&snap](const SurveyVolumeRecord& r, bool lostArea) {
    LocationEntry e;
    e.record = const_cast<SurveyVolumeRecord*>(&r);
    e.label = LabelOf(&r);
    e.mountPoint = r.mountPoint;
    e.chainCut = r.ebrChainCut;
    e.usb = r.isUsb != 0;
    e.lostArea = lostArea;
    // A volume of an image-file disk stands for a drive the user chose: it carries the name.
    if (!lostArea && !r.allExtents.empty() && r.allExtents[0].disk) {
      const CDiskDevice* disk = r.allExtents[0].disk;
      // diskSysDirs is read with the disk's position in snap.disks. A disk that is not found
      // leaves index at the count of disks, and the size test below guards the read.
      size_t index = 0;
      for (const CDiskDevice* d : snap.disks) {
        if (d == disk) break;
        ++index;
      }
      if (index < snap.diskSysDirs.size() && snap.diskSysDirs[index].empty() &&
          !disk->GetPath().empty())
        e.imageName = BaseName(disk->GetPath());
    }
    std::string mountFound;
    FormatPartitionSpaceText(snap, r, &e.sizeText, &e.usedPercent, &mountFound);
    return e;
  };
  for (const SurveyVolumeRecord& r : snap.volumes) volumes->push_back(fill(r, false));
  for (const SurveyVolumeRecord& r : snap.lostPartitions) lost->push_back(fill(r, true));
}

void LocationScreenCore::BuildFromSnapshot(std::shared_ptr<const SurveySnapshot> snapshot) {
  std::vector<LocationEntry> volumes, lost;
  if (snapshot) EntriesOfSnapshot(*snapshot, &volumes, &lost);
  Build(volumes, lost, std::shared_ptr<const void>(snapshot));
  // Set after Build, which clears m_snapshot whenever the holder changes. A null snapshot gives an
  // empty screen.
  m_snapshot = std::move(snapshot);
}

// Refused while a survey runs or while an earlier refresh still waits for its Build. The tiles and
// entries go before the holder is released, so no record pointer in them outlives its snapshot.
bool LocationScreenCore::BeginRefresh(bool surveyRunning) {
  if (surveyRunning || !m_surveyDone) return false;
  for (auto& g : m_groups) g.tiles.clear();
  m_entries.clear();
  m_selectedGroup = m_selectedTile = m_systemTile = m_librariesTile = -1;
  m_surveyDone = false;
  m_groups[kGroupDrives].busy = true;
  m_holder.reset();
  m_snapshot.reset();
  return true;
}

void LocationScreenCore::LayoutGroups() {
  static constexpr int kTops[3] = {10, 120, 360};
  static constexpr int kBottoms[3] = {120, 360, 540};
  for (int k = 0; k < 3; ++k) {
    m_groups[k].top = kTops[k];
    m_groups[k].bottom = kBottoms[k];
    m_groups[k].expanded = true;
  }
  // The old mark is taken off while the indexes still name the tile; once they are reset it could
  // not be found.
  if (m_selectedGroup >= 0 && m_selectedTile >= 0)
    m_groups[m_selectedGroup].tiles[m_selectedTile].selected = false;
  m_selectedGroup = m_selectedTile = -1;
  if (m_systemTile >= 0) {
    m_groups[kGroupDrives].tiles[m_systemTile].selected = true;
    m_selectedGroup = kGroupDrives;
    m_selectedTile = m_systemTile;
  }
}

int LocationScreenCore::Prepare() {
  LayoutGroups();
  return 0;
}

void LocationScreenCore::OnTileClicked(int group, int index) {
  if (group < 0 || group > 2 || index < 0 ||
      index >= static_cast<int>(m_groups[group].tiles.size()))
    return;
  if (m_selectedGroup >= 0 && m_selectedTile >= 0 &&
      !(m_selectedGroup == group && m_selectedTile == index))
    m_groups[m_selectedGroup].tiles[m_selectedTile].selected = false;
  m_groups[group].tiles[index].selected = true;
  m_selectedGroup = group;
  m_selectedTile = index;
}

void LocationScreenCore::OnGroupToggled(int group) {
  if (group < 0 || group > 2) return;
  LocationGroup& g = m_groups[group];
  g.expanded = !g.expanded;
  if (group == kGroupLost) return;
  // Collapsing the common folders moves the top of the drives from 120 to 40; collapsing the
  // drives moves the top of the lost group from 360 to 150. Toggling again adds the same amount
  // back.
  const int dy = group == kGroupCommon ? kCommonGroupDrop : kDriveContainerHeight;
  // The group below keeps its bottom edge and grows or shrinks.
  m_groups[group + 1].top += g.expanded ? dy : -dy;
}

void LocationScreenCore::ReloadText() {
  std::vector<LocationEntry> volumes, lost;
  const std::string lostDesc = Text("LostDesc");
  for (LocationEntry e : m_entries) {
    // An unallocated area is named by the language: the new word, its counter kept.
    const std::string label = e.label.empty() ? LabelOf(e.record) : e.label;
    const size_t dash = label.find('-');
    // A label such as Lost-2 keeps its -2 behind the new word; one without a dash, or starting
    // with one, stays as it is.
    if (e.lostArea && dash != std::string::npos && dash > 0) e.label = lostDesc + label.substr(dash);
    // Free and total space are worded by the language too.
    if (m_snapshot && e.record) {
      std::string mountFound;
      FormatPartitionSpaceText(*m_snapshot, *e.record, &e.sizeText, &e.usedPercent, &mountFound);
    }
    (e.lostArea ? lost : volumes).push_back(std::move(e));
  }
  // Build resets the selection and sets m_surveyDone, so these are saved first; otherwise a change
  // of language during a refresh would mark the survey as finished.
  const int selGroup = m_selectedGroup, selTile = m_selectedTile;
  const bool done = m_surveyDone;
  Build(volumes, lost, m_holder);
  m_surveyDone = done;
  // The selection stays where the user put it.
  if (selGroup >= 0 && selTile >= 0 && selTile < static_cast<int>(m_groups[selGroup].tiles.size())) {
    for (auto& g : m_groups)
      for (auto& t : g.tiles) t.selected = false;
    m_groups[selGroup].tiles[selTile].selected = true;
    m_selectedGroup = selGroup;
    m_selectedTile = selTile;
  }
}

// Returns 0 when the choice was passed on, -1 when no tile is selected or the survey is not done,
// and -2 when the tile's disk does not answer.
int LocationScreenCore::DoClickScan(RecoveryGraph& graph, LocationChoice* choice) {
  if (m_selectedGroup < 0 || m_selectedTile < 0 || !m_surveyDone) return -1;
  // Cleared before the disk is asked, so a -2 leaves no earlier selection in the driver.
  graph.SelectPartition(nullptr, 0);
  const LocationTile& tile = m_groups[m_selectedGroup].tiles[m_selectedTile];
  if (!m_env.diskAnswers(tile.record)) {
    m_env.ask("NotAvalible", 0);
    return -2;
  }
  LocationChoice c;
  c.record = tile.record;
  c.kind = tile.kind;
  // The holder goes along so that the record can stay valid for the driver when a refresh drops
  // the screen's own reference.
  graph.SelectPartition(tile.record, static_cast<uint32_t>(tile.kind), m_holder);
  const std::string letter = tile.letter.empty() ? std::string(" ") : CleanText(tile.letter, 60);
  if (m_selectedGroup == kGroupCommon) {
    if (tile.kind == kTileLibraries) {
      c.keys = m_libraryKeys;
      c.label = Text("Documents");
    } else {
      c.keys.push_back(m_desktopKey);
      c.label = Text("Desktop");
    }
    // Both common tiles also ask for the lost files; tiles of the other groups leave the keys
    // empty.
    c.keys.push_back(kLostFilesKey);
  } else if (!tile.letter.empty()) {
    c.label = Text("Drive") + " " + letter;
  } else {
    const std::string lostDesc = Text("LostDesc");
    // A title that begins with the language's word for a lost area is kept; other titles in the
    // lost group give way to the word for an unknown drive.
    c.label = StartsWith(tile.title, lostDesc) ? tile.title : Text("UnknownDrive");
  }
  if (m_env.languageIndex() != 0) c.label = " " + letter;
  c.label = SanitizeUtf8(c.label);
  for (const std::string& key : c.keys) graph.AddSelectionKey(key);
  c.hint = m_selectedGroup == kGroupLost ? 1u : 0u;
  graph.strLocationName = c.label;
  graph.dwLossReason.store(c.hint);
  if (choice) *choice = std::move(c);
  return 0;
}

}  // namespace nvk::app
