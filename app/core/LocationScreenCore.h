// The location screen's decisions without a window: which tiles the survey's findings make, in
// which group, with which title, size text and picture kind; which tile is selected; where the
// groups sit as they collapse and expand; and what a press of the scan button hands to the scan
// driver. The window paints what this class holds and forwards the user's presses to it.
//
// On this system a "drive letter" is a mount point: a volume with one (or any volume of a disk
// image file, which stands for a drive the user chose to examine) is a drive, the others and
// the unallocated areas are lost partitions, and the system volume is the one mounted at "/".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/SurveyVolumeRecord.h"

struct SurveySnapshot;
class RecoveryGraph;

namespace nvk::app {

enum LocationGroupKind { kGroupCommon = 0, kGroupDrives = 1, kGroupLost = 2 };

enum LocationTileKind {
  kTileDrive = 0,
  kTileSystem = 1,
  kTileUsb = 2,
  kTileLost = 3,
  kTileLibraries = 4,
  kTileDesktop = 5,
};

// One record as the screen sees it (the adapter fills it from a survey snapshot; tests build it
// by hand). Texts are the kernel's or the disk's bytes, cleaned only for display.
struct LocationEntry {
  SurveyVolumeRecord* record = nullptr;
  std::string label;
  std::string mountPoint;  // empty when not mounted
  std::string imageName;   // the image file's name for a volume of an image-file disk
  bool usb = false;
  bool lostArea = false;   // an unallocated area of a disk
  std::string sizeText;
  float usedPercent = 0.0f;
  // The disk's chain of extended boot records met its bound: volumes past it may be missing.
  bool chainCut = false;
};

struct LocationRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const LocationRect&) const = default;
};

struct LocationTile {
  int kind = kTileDrive;
  std::string title;     // shown (clean UTF-8, elided)
  std::string sizeText;  // empty for folder tiles
  float usedPercent = 0.0f;
  SurveyVolumeRecord* record = nullptr;
  std::string folderPath;  // folder tiles: the folder as the user sees it
  std::string letter;      // the mount point or image name shown for the record ("" when none)
  bool selected = false;
  LocationRect rect;  // content coordinates of its container
  // An unallocated area with almost nothing used and a short size text shows a full bar.
  bool FullBar() const;
  // The part of the bar that is filled (its left edge is the rectangle's left + 54).
  int BarFillWidth() const;
};

struct LocationGroup {
  int kind = kGroupCommon;
  std::vector<LocationTile> tiles;
  bool expanded = true;
  int top = 0, bottom = 0;  // the title's top and the container's bottom
  bool busy = false;        // the survey runs (drive group only)
  std::string TitleText(const std::function<std::string(const char*)>& text) const;
  int ContainerTop() const { return top + 30; }
  int ContainerHeight() const { return bottom - ContainerTop(); }
  // Rows of three; the content is at least as tall as the client.
  int ContentHeight(int clientHeight) const;
  bool NeedsScrollBar(int clientHeight) const;
  // The scroll bar's range maximum (content height − 80), page 80.
  int ScrollMax(int clientHeight) const;
};

// What DoClickScan handed to the driver, for the window's trace and the tests.
struct LocationChoice {
  SurveyVolumeRecord* record = nullptr;
  int kind = 0;
  std::vector<std::string> keys;
  std::string label;
  uint32_t hint = 0;
};

class LocationScreenCore {
 public:
  struct Env {
    // The language file's text of a key.
    std::function<std::string(const char*)> text;
    std::function<int()> languageIndex;
    // Whether the record's disk still answers (the survey's geometry query by default).
    std::function<bool(const SurveyVolumeRecord*)> diskAnswers;
    // A message box with the text of a key; its answer.
    std::function<int(const std::string& key, int type)> ask;
    // The desktop folder ("" when none) and the library folders.
    std::function<std::string()> desktopFolder;
    std::function<std::string()> documentsFolder;
    std::function<std::map<std::string, int>()> libraryFolders;
    // The mount point of the file system that holds a path ("" when unknown).
    std::function<std::string(const std::string&)> mountOfPath;
  };
  // Env members left empty take the program's own (toolkit texts, survey, known folders).
  explicit LocationScreenCore(Env env = {});

  // The tiles of a survey's findings; holder keeps the records alive while the tiles exist.
  void Build(const std::vector<LocationEntry>& volumes, const std::vector<LocationEntry>& lost,
             std::shared_ptr<const void> holder);
  void BuildFromSnapshot(std::shared_ptr<const SurveySnapshot> snapshot);
  // Refresh (203): empties the groups; false while a survey runs (ignored then).
  bool BeginRefresh(bool surveyRunning);
  // Called on entry to the screen: groups laid out and expanded, selection back to "/".
  int Prepare();
  void LayoutGroups();
  void OnTileClicked(int group, int index);
  // Collapse or expand a group; the groups below move.
  void OnGroupToggled(int group);
  // After a language change: titles and size texts again.
  void ReloadText();
  // Hands the selected location to the driver: 0, -1 (nothing to scan), -2 (disk gone).
  int DoClickScan(RecoveryGraph& graph, LocationChoice* choice = nullptr);

  const LocationGroup& Group(int kind) const { return m_groups[kind]; }
  LocationGroup& Group(int kind) { return m_groups[kind]; }
  bool ScanEnabled() const { return m_selectedGroup >= 0 && m_selectedTile >= 0; }
  int SelectedGroup() const { return m_selectedGroup; }
  int SelectedTile() const { return m_selectedTile; }
  bool SurveyDone() const { return m_surveyDone; }
  void SetSurveyDone(bool done) { m_surveyDone = done; }
  std::string Text(const char* key) const;
  // Tests replace parts of the world (the known folders) after construction.
  Env& EnvForTest() { return m_env; }

  // Tile rectangle of index n in its container.
  static LocationRect TileRect(int n);
  // A shown text: valid UTF-8, control characters as '?', at most maxChars characters with "…"
  // when cut.
  static std::string CleanText(const std::string& bytes, size_t maxChars = 64);
  // The folder as a key of the volume mounted at mountPoint ("/home/ann/Desktop" on "/home"
  // gives "/ann/Desktop").
  static std::string KeyOnVolume(const std::string& path, const std::string& mountPoint);
  // The entries of a snapshot (volumes and lost areas) in list order.
  static void EntriesOfSnapshot(const SurveySnapshot& snap, std::vector<LocationEntry>* volumes,
                                std::vector<LocationEntry>* lost);

 private:
  void AddTile(int group, LocationTile tile);
  std::string DriveTitle(const LocationEntry& e) const;

  Env m_env;
  std::array<LocationGroup, 3> m_groups;
  std::vector<LocationEntry> m_entries;  // the entries of the current tiles (for ReloadText)
  std::shared_ptr<const void> m_holder;
  // The snapshot the tiles came from, when they did (size texts are worded again from it).
  std::shared_ptr<const SurveySnapshot> m_snapshot;
  int m_selectedGroup = -1;
  int m_selectedTile = -1;
  int m_systemTile = -1;     // index in the drive group
  int m_librariesTile = -1;  // index in the common group
  std::string m_systemMount;  // the system volume's mount point as a key ("/")
  std::vector<std::string> m_libraryKeys;
  std::string m_desktopKey;
  bool m_surveyDone = false;
};

}  // namespace nvk::app
