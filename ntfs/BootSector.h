// The NTFS boot sector: its recognition test, the value class that keeps an accepted one, and the
// reader of a volume's label from its $Volume record.
#pragma once

#include <cstddef>
#include <cstdint>

class IStorageDevice;

inline constexpr size_t kNTFSBootSectorSize = 512;
// Bytes of label text a caller's buffer takes; the text is cut on a UTF-8 character boundary.
inline constexpr size_t kNTFSLabelBytes = 80;

// pSector holds 512 bytes.
bool IsValidNTFSDBR(const void* pSector);
// The same for nSize bytes; fewer than 512 are refused.
bool IsValidNTFSDBR(const void* pSector, size_t nSize);
bool HasNTFSOEMID(const uint8_t* pSector);

class CNTFSDBR {
 public:
  CNTFSDBR() = default;
  bool LoadFromSector(const void* pSector);

  int64_t GetTotalSectors() const;
  int64_t GetMFTCluster() const;
  int64_t GetMFTMirrCluster() const;
  uint8_t GetSectorsPerCluster() const { return m_sector[0x0D]; }
  uint16_t GetBytesPerSector() const;
  int64_t GetSerialNumber() const;
  // Bytes per FILE record: 1024, 2048 or 4096, or 0 when the boot sector names any other size
  // (such a volume's records cannot be read).
  int32_t GetFileRecordSize() const;
  // Bytes per cluster: bytes per sector x sectors per cluster (the boot sector's own units).
  uint32_t GetClusterBytes() const;
  void GetOEMName(char out[8]) const;

 private:
  uint8_t m_sector[kNTFSBootSectorSize] = {};
};

class CNTFSVolumeReader {
 public:
  explicit CNTFSVolumeReader(IStorageDevice* pDevice) : m_device(pDevice) {}

  // Reads record 3 ($Volume) of the volume starting at device sector i64VolumeStart and writes its
  // label (at most 80 bytes, no terminator) into pszLabel. Positions are computed in bytes and read
  // as the device sectors that hold them. False when the volume's record size or cluster cannot be
  // read on this device (the cluster is not a whole number of device sectors) or the read fails;
  // true otherwise, also when no label was found.
  bool ReadVolumeLabel(int64_t i64VolumeStart, const CNTFSDBR* pDBR, char* pszLabel);

 private:
  IStorageDevice* m_device;
};

// Writes the $VOLUME_NAME of a $Volume record as UTF-8 (at most 80 bytes, cut on a character
// boundary, no terminator); writes nothing when the record fails a test. The record's bytes are
// not changed.
void GetVolumeLabelFromRecord(const uint8_t* pRecord, char* pszLabel, int nRecordSize);
