#include "fat_ext/exfat/ExFatVolumeProbe.h"

#include "base/charset/Utf.h"

void CExFatVolumeAnalyer::GetVolumeLabel(char* buffer, uint32_t size) {
  // The label is kept in UTF-16 and converted only here, so the bound is in UTF-8 bytes.
  nvk::storage::CopyLabel(nvk::utf::Utf16ToUtf8(m_label), buffer, size);
}

IVolume* AnalyzeExFatVolume(IStorageDevice* device, uint64_t startSector) {
  // Waiting for the exFAT reader (boot sector, label finder and FAT reader): until it is part of
  // the program, exFAT volumes are reported as not recognised.
  (void)device;
  (void)startSector;
  return nullptr;
}
