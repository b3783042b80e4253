/*
 * Decides whether 512 bytes are an NTFS boot sector, reads its fields and uses them to fetch a
 * volume's label. LoadFromSector keeps a copy only of a sector that passes IsValidNTFSDBR, and the
 * getters decode that copy on each call. ReadVolumeLabel turns the geometry into the byte position
 * of record 3, reads that record from the device and hands it to GetVolumeLabelFromRecord, which
 * confirms it by name before decoding the text. Load a boot sector first: an unloaded one is all
 * zeros, and its cluster size of 0 makes ReadVolumeLabel fail.
 */
#include "ntfs/BootSector.h"

#include <cstring>
#include <memory>

#include "base/charset/Charset.h"
#include "base/ByteReader.h"
#include "ntfs/FileRecord.h"
#include "storage/StorageDevice.h"

using nvk::ByteReader;

bool HasNTFSOEMID(const uint8_t* pSector) {
  if (!pSector) return false;
  static const char kOEM[8] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
  for (int i = 0; i < 8; ++i) {
    uint8_t c = pSector[3 + i];
    // Lower-case letters are folded, so "ntfs" matches too; the four trailing spaces must still be
    // there.
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    if (c != static_cast<uint8_t>(kOEM[i])) return false;
  }
  return true;
}

bool IsValidNTFSDBR(const void* pSector) { return IsValidNTFSDBR(pSector, kNTFSBootSectorSize); }

bool IsValidNTFSDBR(const void* pSector, size_t nSize) {
  if (!pSector || nSize < kNTFSBootSectorSize) return false;
  const auto* s = static_cast<const uint8_t*>(pSector);
  ByteReader r(s, kNTFSBootSectorSize);
  if (!HasNTFSOEMID(s)) return false;
  const uint16_t bytesPerSector = r.U16(0x0B);
  if (bytesPerSector == 0 || bytesPerSector % 512 != 0) return false;
  // The reserved-sector count here and the zero tests below cover fields that a FAT boot sector
  // uses and NTFS leaves zero. Byte 0x15, the media descriptor, is left out because NTFS fills it.
  if (r.U16(0x0E) != 0) return false;
  const uint8_t spc = r.U8(0x0D);
  if (spc == 0 || (spc & (spc - 1)) != 0) return false;  // 1, 2, 4 ... 128
  if (s[0x10] || s[0x11] || s[0x12]) return false;
  if (s[0x13] || s[0x14] || s[0x16] || s[0x17] || s[0x20] || s[0x21] || s[0x22] || s[0x23]) return false;
  return s[0x1FE] == 0x55 && s[0x1FF] == 0xAA;
}

bool CNTFSDBR::LoadFromSector(const void* pSector) {
  // A refused sector leaves the one kept before untouched.
  if (!IsValidNTFSDBR(pSector)) return false;
  std::memcpy(m_sector, pSector, kNTFSBootSectorSize);
  return true;
}

int64_t CNTFSDBR::GetTotalSectors() const { return ByteReader(m_sector, sizeof m_sector).I64(0x28); }
int64_t CNTFSDBR::GetMFTCluster() const { return ByteReader(m_sector, sizeof m_sector).I64(0x30); }
int64_t CNTFSDBR::GetMFTMirrCluster() const { return ByteReader(m_sector, sizeof m_sector).I64(0x38); }
uint16_t CNTFSDBR::GetBytesPerSector() const { return ByteReader(m_sector, sizeof m_sector).U16(0x0B); }
int64_t CNTFSDBR::GetSerialNumber() const { return ByteReader(m_sector, sizeof m_sector).I64(0x48); }
uint32_t CNTFSDBR::GetClusterBytes() const { return uint32_t{GetBytesPerSector()} * GetSectorsPerCluster(); }

int32_t CNTFSDBR::GetFileRecordSize() const {
  // The byte is signed: 0xF6 is -10 and gives 2^10 = 1024 bytes. A positive value counts clusters:
  // 1, with 512-byte sectors and 8 sectors per cluster, gives 4096.
  const int8_t n = static_cast<int8_t>(m_sector[0x40]);
  int64_t size;
  if (n < 0) {
    // 2^-n bytes; only exponents that give a record size are read, never shifted blindly.
    size = (n >= -12 && n <= -10) ? (int64_t{1} << -n) : 0;
  } else if (n == 0) {
    size = 1024;  // older or damaged boot sectors
  } else {
    size = int64_t{n} * GetBytesPerSector() * GetSectorsPerCluster();
  }
  return (size == 1024 || size == 2048 || size == 4096) ? static_cast<int32_t>(size) : 0;
}

void CNTFSDBR::GetOEMName(char out[8]) const { std::memcpy(out, m_sector + 3, 8); }

bool CNTFSVolumeReader::ReadVolumeLabel(int64_t i64VolumeStart, const CNTFSDBR* pDBR, char* pszLabel) {
  if (!m_device || !pDBR || !pszLabel || i64VolumeStart < 0) return false;
  const uint32_t recordSize = static_cast<uint32_t>(pDBR->GetFileRecordSize());
  const uint32_t sectorSize = m_device->GetSectorSize();
  const uint64_t clusterBytes = pDBR->GetClusterBytes();
  if (recordSize == 0 || sectorSize == 0 || clusterBytes == 0 || clusterBytes % sectorSize != 0) return false;
  const int64_t mftCluster = pDBR->GetMFTCluster();
  if (mftCluster < 0) return false;
  // Record 3 lies in the $MFT's first clusters, which follow each other.
  const unsigned __int128 position = static_cast<unsigned __int128>(i64VolumeStart) * sectorSize +
                                     static_cast<unsigned __int128>(mftCluster) * clusterBytes + 3ull * recordSize;
  // With 512-byte sectors, a volume at sector 2048, the $MFT at cluster 786432 of 4096 bytes and
  // 1024-byte records, the position is 1048576 + 3221225472 + 3072 = 3222277120.
  if (position > UINT64_MAX) return false;
  std::unique_ptr<uint8_t[]> record(new uint8_t[recordSize]());
  if (!ReadDeviceBytes(m_device, static_cast<uint64_t>(position), record.get(), recordSize)) return false;
  // A record that is not $Volume leaves pszLabel as it was and the call still succeeds, so the
  // caller should clear the buffer beforehand.
  GetVolumeLabelFromRecord(record.get(), pszLabel, static_cast<int>(recordSize));
  return true;
}

void GetVolumeLabelFromRecord(const uint8_t* pRecord, char* pszLabel, int nRecordSize) {
  if (!pRecord || !pszLabel || nRecordSize < static_cast<int>(kNTFSMinRecordSize)) return;
  // A private copy: the view fixes it up, the caller's bytes stay as read.
  CNTFSFileRecord view(const_cast<uint8_t*>(pRecord), nRecordSize, true);
  if (!IsSystemFileNamed(view, u"$Volume")) return;
  const uint8_t* attr = view.FindAttribute(kNtfsAttrVolumeName, 0);
  if (!attr || !IsResidentAttribute(attr)) return;
  uint32_t length = 0;
  const uint8_t* value = GetResidentValue(attr, &length);
  if (!value) return;
  // Length is in bytes, two per UTF-16 unit; an odd last byte is dropped.
  const size_t units = length / 2;
  std::unique_ptr<char16_t[]> text(new char16_t[units + 1]);
  ByteReader r(value, length);
  for (size_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(r.U16(2 * i));
  char out[kNTFSLabelBytes];
  const size_t written = dnc::Utf16ToUtf8(text.get(), units, out, sizeof out);
  std::memcpy(pszLabel, out, written);
}
