/*
 * Holds the properties of a carved file: its name, size and attributes, and the sectors it
 * occupies as packed runs. SetFromHit fills size and runs from a scan hit, and SetRawFileName sets
 * the name separately. Save and Load carry these through a stream and must keep the same field
 * order.
 */
#include "raw/RAWFileProperties.h"

#include <cstring>
#include <new>

#include "model/store/StreamIO.h"
#include "model/scan/RawFileInfo.h"

// Carved files carry no times.
void CRAWFileProperties::GetCreationTime(FILETIME* pOut) { *pOut = 0; }
void CRAWFileProperties::GetWriteTime(FILETIME* pOut) { *pOut = 0; }
void CRAWFileProperties::GetAccessTime(FILETIME* pOut) { *pOut = 0; }

uint8_t CRAWFileProperties::SetFlag(uint8_t value) {
  flag = value;
  return 1;
}

void CRAWFileProperties::SetRawFileName(const char* text) {
  name.reset();
  nameLength = 0;
  if (text == nullptr) return;
  // The stored length is one byte including the terminator: cut at 254 bytes, on a UTF-8
  // character boundary.
  size_t length = strnlen(text, 255);
  // A result of 255 stands for any longer text as well. If a three-byte character starts at byte
  // 253, byte 254 is a continuation byte, so the cut moves back to 253 and drops the character
  // whole.
  if (length > 254) {
    length = 254;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  name.reset(new char[length + 1]);
  std::memcpy(name.get(), text, length);
  name[length] = '\0';
  nameLength = static_cast<uint8_t>(length + 1);
}

BOOL CRAWFileProperties::SetFromHit(const CRawFileInfo* pHit, uint32_t sectorBytes) {
  if (pHit == nullptr) return 0;
  if (sectorBytes == 0) sectorBytes = 512;
  size = pHit->GetSize();
  CRAWDataRunList runs;
  // Rounds up without a sum that could overflow: 1000 bytes in 512-byte sectors give 1 + 1 = 2.
  const uint64_t sectors = size / sectorBytes + (size % sectorBytes != 0 ? 1 : 0);
  runs.SetRun(pHit->GetStart(), sectors);
  ReplacePackedRuns(std::unique_ptr<CPackedDataRuns>(CPackedDataRuns::Pack(&runs)));
  return 1;
}

BOOL CRAWFileProperties::Save(IRSData* pData) {
  nvk::rs::Write<uint8_t>(pData, nameLength);
  if (nameLength > 0) pData->Write(name.get(), nameLength);
  nvk::rs::Write<uint64_t>(pData, size);
  nvk::rs::Write<uint16_t>(pData, attributes);
  nvk::rs::Write<uint8_t>(pData, state);
  SavePackedRunsOrEmpty(pData);
  return 1;
}

BOOL CRAWFileProperties::Load(IRSData* pData) {
  name.reset();
  nameLength = 0;
  const uint8_t length = nvk::rs::Read<uint8_t>(pData);
  if (length > 0) {
    std::unique_ptr<char[]> loaded(new char[length]);
    pData->Read(loaded.get(), length);
    // The stored name carries its terminator; a damaged one may not.
    loaded[length - 1] = '\0';
    name = std::move(loaded);
    nameLength = length;
  }
  size = nvk::rs::Read<uint64_t>(pData);
  attributes = nvk::rs::Read<uint16_t>(pData);
  state = nvk::rs::Read<uint8_t>(pData);
  ReplacePackedRuns(std::unique_ptr<CPackedDataRuns>(CPackedDataRuns::Load(pData)));
  // Save does not write flag, so a loaded object starts with it cleared.
  flag = 0;
  return 1;
}

IFileProperties* CreateRAWFileProperties() { return new (std::nothrow) CRAWFileProperties(); }
