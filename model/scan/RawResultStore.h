// The carved hits of one deep scan: one owning list in the order stored, and 4096 buckets keyed
// by start sector for the lookups of the file-system searchers.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "model/scan/RawFileInfo.h"

class CRawResultStore {
 public:
  static constexpr uint32_t kBucketCount = 4096;

  CRawResultStore();
  CRawResultStore(const CRawResultStore&) = delete;
  CRawResultStore& operator=(const CRawResultStore&) = delete;
  // Destroys every hit of the list.
  ~CRawResultStore();

  // Takes ownership of the hit: appends it to the list and enters it under its start sector.
  void Add(CRawFileInfo* pHit);
  // The store's own iterator (not a copy).
  ListIterator<CRawFileInfo*>* GetIterator() { return &iterator; }
  uint32_t GetCount() const;
  // The hit that starts exactly at that sector, or null.
  CRawFileInfo* FindBySector(uint64_t u64Sector) const;

  static uint32_t BucketOf(uint64_t u64Sector) {
    return static_cast<uint32_t>((u64Sector >> 16) % kBucketCount);
  }

 private:
  std::unique_ptr<std::map<uint64_t, CRawFileInfo*>[]> buckets;
  std::list<CRawFileInfo*> hits;
  ListIterator<CRawFileInfo*> iterator;
};
