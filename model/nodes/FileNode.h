// The result tree: one CFileNode per found file or directory, one CFileSystemNode rooting the
// tree of each found partition. Nodes are not reference counted and a destructor frees neither
// children nor siblings: the owner of a tree frees it node by node.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "model/nodes/Types.h"

class IRSData;
class IFileProperties;

// File-system type codes of partition nodes and probes.
enum : uint32_t {
  kFsFAT12 = 0,
  kFsFAT16 = 1,
  kFsFAT32 = 2,
  kFsNTFS = 3,
  kFsEXT2 = 4,
  kFsEXT3 = 5,
  kFsRAW = 6,
  kFsEXFAT = 7,
  kFsNone = 8,
};

// The name a partition's root folder gets from its type code ("FAT12" ... "EXFAT"); null for 8
// and above.
const char* GetFileSystemRootName(uint32_t fileSystemType);

// Selection states.
enum : uint8_t {
  kNotSelected = 0,
  kPartlySelected = 1,
  kSelected = 2,
};

class CFileNode {
 public:
  static CFileNode* Create();
  // Destroys the node through its destructor; null is ignored.
  static void DeleteNode(CFileNode* pNode);

  CFileNode(const CFileNode&) = delete;
  CFileNode& operator=(const CFileNode&) = delete;

  // Releases the properties; never touches other nodes.
  virtual ~CFileNode();
  // Same ids and user value, shared properties (one more reference); default links, scanner
  // word and state.
  virtual CFileNode* Clone();
  virtual int IsFileSystemNode() { return 0; }
  // The first file-system ancestor's answer; 0 with both outputs 0 when there is none.
  virtual int GetFileSystemInfo(int64_t* pStartSector, uint32_t* pSectorsPerCluster);
  // From the node itself upwards; 8 when no file-system node is found.
  virtual uint32_t GetFileSystemType();
  virtual int Save(IRSData* pData);
  virtual int Load(IRSData* pData);

  // The child becomes the first child, so children are listed in reverse order of insertion.
  void AddChild(CFileNode* pChild);
  // 1 when the child was in this node's list (its parent and sibling links are cleared), else 0.
  int RemoveChild(CFileNode* pChild);

  CFileNode* GetParent() const { return parent; }
  CFileNode* GetFirstChild() const { return firstChild; }
  CFileNode* GetNextSibling() const { return nextSibling; }

  // Takes over a reference the caller holds; an object set before is not released.
  void SetProperties(IFileProperties* pProperties) { properties = pProperties; }
  IFileProperties* GetProperties() const { return properties; }

  void SetId(int64_t value) { id = value; }
  int64_t GetId() const { return id; }
  void SetParentId(int64_t value) { parentId = value; }
  int64_t GetParentId() const { return parentId; }
  void SetUserValue(int64_t value) { userValue = value; }
  int64_t GetUserValue() const { return userValue; }
  void SetScannerWord(uint32_t value) { scannerWord = value; }
  uint32_t GetScannerWord() const { return scannerWord; }
  void SetSelectState(uint8_t state) { selectState = state; }
  uint8_t GetSelectState() const { return selectState; }

 protected:
  CFileNode() = default;

 private:
  CFileNode* parent = nullptr;
  CFileNode* firstChild = nullptr;
  CFileNode* nextSibling = nullptr;
  IFileProperties* properties = nullptr;
  uint32_t scannerWord = 0;
  int64_t parentId = -1;
  int64_t id = -1;
  int64_t userValue = 0;
  uint8_t selectState = 0;
};

// Counts of the files (not directories) of a partition's tree; only state 2 counts as
// selected.
struct CFileSystemStats {
  uint32_t fileCount = 0;
  uint32_t selectedFileCount = 0;
  uint64_t totalBytes = 0;
  uint64_t selectedBytes = 0;
  uint32_t compressedCount = 0;
  uint32_t selectedCompressedCount = 0;
  uint32_t encryptedCount = 0;
  uint32_t selectedEncryptedCount = 0;
};

// a + b, or UINT64_MAX where the sum would pass it: a byte total over many files stops at the
// largest count instead of wrapping round to a small one.
inline uint64_t AddSizes(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The checked files and their bytes over the file-system nodes among roots, each node's
// statistics recounted first (on the caller's thread).
struct CCheckedTotals {
  uint64_t files = 0;
  uint64_t bytes = 0;
};
CCheckedTotals RecountCheckedTotals(const std::vector<CFileNode*>& roots);

constexpr uint32_t kVolumeDescSize = 264;
constexpr uint32_t kMaxVolumeLabel = 40;

class CFileSystemNode : public CFileNode {
 public:
  static CFileSystemNode* Create();

  ~CFileSystemNode() override;
  // Same ids, statistics, volume description, geometry, type and label; fresh folder properties
  // made from the type code (none for 8).
  CFileNode* Clone() override;
  int IsFileSystemNode() override { return 1; }
  int GetFileSystemInfo(int64_t* pStartSector, uint32_t* pSectorsPerCluster) override;
  uint32_t GetFileSystemType() override { return fileSystemType; }
  // The partition record: statistics (selected counters as 0), start sector, sectors per
  // cluster, type, label length, label bytes. 60 + label length bytes.
  int Save(IRSData* pData) override;
  // Reads the record back; a label length above 40 is refused with CRSException 5.
  int Load(IRSData* pData) override;

  virtual void SetFileSystemInfo(int64_t startSector, uint32_t sectorsPerCluster);
  // Where the volume ends on the scanned device, in bytes (0: not known, the device's end is
  // the bound). The recovery writer never reads a file's data past it. Not stored in result
  // files: a loaded tree is bound by its device.
  void SetVolumeEndByte(uint64_t endByte) { volumeEndByte = endByte; }
  uint64_t GetVolumeEndByte() const { return volumeEndByte; }
  virtual void SetFileSystemType(uint32_t code);
  virtual int GetVolumeDesc(void* pOut);
  virtual int SetVolumeDesc(const void* pIn);
  // Toggles the selection of the node (state 2 becomes 0, else 2); with stateOnly only the
  // node's own state changes, otherwise its subtree takes the new state, its ancestors' states
  // are recomputed and the selected counters of every file-system node on the way adjusted.
  virtual int UpdateStats(CFileNode* pNode, int stateOnly);
  // The properties' SetFlag answer; 0 when the node or its properties are null.
  virtual uint8_t SetFileMark(CFileNode* pNode, uint8_t value);
  virtual int GetStats(CFileSystemStats* pOut);
  virtual int RecountStats();

  // Copies the text cut to its first 40 bytes; null leaves the node without a label.
  void SetVolumeLabel(const char* pszLabel);
  const char* GetVolumeLabel() const { return label; }
  uint32_t GetVolumeLabelLength() const { return labelLength; }
  // Recomputes the states of all directories bottom-up, then the statistics.
  int RefreshSelectStates();

 protected:
  CFileSystemNode() = default;

 private:
  CFileSystemStats stats;
  std::array<uint8_t, kVolumeDescSize> volumeDesc{};
  int64_t startSector = 0;
  uint64_t volumeEndByte = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t fileSystemType = kFsNone;
  char* label = nullptr;
  uint32_t labelLength = 0;
};

// Out-of-line wrappers used across the subsystems.
CFileNode* CreateFileNode();
CFileSystemNode* CreateFileSystemNode();
void DeleteFileNode(CFileNode* pNode);
void DeleteFileSystemNode(CFileSystemNode* pNode);
