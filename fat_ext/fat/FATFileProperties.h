// Properties of files and directories found on FAT12/16/32 (kind 1).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/nodes/FilePropertiesBase.h"

class CFATFileProperties : public CFileSystemProperties {
 public:
  CFATFileProperties() = default;

  // FAT files keep no mark: GetFlag is 0 and SetFlag stores nothing and returns 1.
  uint8_t GetFlag() override { return 0; }
  uint8_t SetFlag(uint8_t) override { return 1; }
  // u16 name length, name, u64 size, u16 attributes, three u64 times, u8 state, u32 first
  // cluster, u32 parent cluster, u32 runs present, the packed runs when present.
  BOOL Save(IRSData* pData) override;
  uint32_t GetKind() override { return kPropertiesFAT; }
  BOOL Load(IRSData* pData) override;

  // DOS date and time as the entry holds them (local wall-clock); 0 when they do not convert.
  void SetCreationTime(const uint16_t* pDate, const uint16_t* pTime);
  void SetWriteTime(const uint16_t* pDate, const uint16_t* pTime);
  void SetAccessTime(const uint16_t* pDate);
  void ClearCreationTime() { creationTime = 0; }
  void ClearWriteTime() { writeTime = 0; }
  void ClearAccessTime() { accessTime = 0; }
  void SetFirstCluster(uint32_t value) { firstCluster = value; }
  uint32_t GetFirstCluster() const { return firstCluster; }
  void SetParentCluster(uint32_t value) { parentCluster = value; }
  uint32_t GetParentCluster() const { return parentCluster; }

 private:
  ~CFATFileProperties() override = default;

  uint32_t firstCluster = 0;
  uint32_t parentCluster = 0;
};

// A new properties object of a short entry under the given name (UTF-8): size, attributes,
// the three times and, for a 0xE5 first byte, the deleted state. Null for null input.
CFATFileProperties* MakeFATFileProperties(const char* pszName, const uint8_t* pEntry);
// pFirst is the first entry of a long-name run or a short entry; dwLen bounds the walk in
// bytes. The long name is converted once over all its entries (a surrogate pair may straddle
// two); unpaired surrogates become U+FFFD. A name with a character Windows forbids, or a run
// longer than a 255-character name needs, gives the 8.3 name. Null when no short entry lies
// within dwLen.
CFATFileProperties* ParseFATEntrySet(const uint8_t* pFirst, uint32_t dwLen);
// "MZ" with an in-bounds "PE" header at the offset stored at byte 60.
bool IsPEImage(const uint8_t* pData, uint64_t u64Size);
