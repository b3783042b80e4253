// Properties of files and directories found on exFAT (kind 4).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/nodes/FilePropertiesBase.h"

class CExFatFileProperties : public CFileSystemProperties {
 public:
  CExFatFileProperties() = default;

  uint8_t GetFlag() override { return flag; }
  // Stores the mark, returns 1.
  uint8_t SetFlag(uint8_t value) override;
  // u16 name length, name, u64 size, u16 attributes, three u64 times, u8 state, u32 first
  // cluster, u32 marker word, u32 runs present, the packed runs when present.
  BOOL Save(IRSData* pData) override;
  uint32_t GetKind() override { return kPropertiesExFat; }
  BOOL Load(IRSData* pData) override;

  void SetFirstCluster(uint32_t value) { firstCluster = value; }
  uint32_t GetFirstCluster() const { return firstCluster; }
  // 0xFFFFFFFF on the root of lost exFAT files.
  void SetMarkerWord(uint32_t value) { markerWord = value; }
  uint32_t GetMarkerWord() const { return markerWord; }
  bool IsDeleted() const { return (state & kStateDeleted) != 0; }
  // Always 1: the quick search's keep-when-no-FAT argument.
  uint8_t GetChainFlag() const { return chainFlag; }

 private:
  ~CExFatFileProperties() override = default;

  uint8_t flag = 0;
  uint32_t firstCluster = 0;
  uint32_t markerWord = 0;
  uint8_t chainFlag = 1;
};
