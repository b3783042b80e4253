// ZIP archives, and the Office Open XML documents and CorelDRAW drawings packed as ZIP.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class CRawBlockReader;

class FileZIPAnalyser : public IRawFileAnalyser {
 public:
  FileZIPAnalyser() : IRawFileAnalyser(nvk::raw::kTypeZIP) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override {
    accepted.reset();
    accepted.set('P');
  }

  // Sets the two first-member flags from the record (a local header's name).
  void CheckFirstEntryName(const uint8_t* record, uint32_t nameBytesHeld);

 private:
  // The end of the archive whose records the walk could not follow (sizes in a data descriptor):
  // the first end record from `from` on whose directory leads back to it, with its comment.
  // `directoryAt`, when given, receives where that directory begins.
  static uint64_t FindEndRecord(CRawBlockReader& reader, uint64_t from, uint64_t* directoryAt = nullptr);
  // Lets the relationship parts named in the central directory (from `directory` up to `end`)
  // set the Office Open XML type.
  static void TypeFromDirectory(CRawBlockReader& reader, uint64_t directory, uint64_t end, uint32_t* typeId);

  uint8_t officeFlag = 0;
  uint8_t corelFlag = 0;
};

// Record tests and lengths. `held` is how many of the record's bytes the caller has at p.
BOOL ZipIsCentralHeader(const uint8_t* p);
BOOL ZipIsEndRecord(const uint8_t* p);
BOOL ZipLocalHeaderIsValid(const uint8_t* p);
BOOL ZipRecordIsValid(const uint8_t* p);
