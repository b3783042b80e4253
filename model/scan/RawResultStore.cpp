#include "model/scan/RawResultStore.h"

CRawResultStore::CRawResultStore()
    : buckets(new std::map<uint64_t, CRawFileInfo*>[kBucketCount]), iterator(&hits) {}

CRawResultStore::~CRawResultStore() {
  for (CRawFileInfo* hit : hits) delete hit;
  hits.clear();
}

void CRawResultStore::Add(CRawFileInfo* pHit) {
  if (pHit == nullptr) return;
  hits.push_back(pHit);
  // A second hit at the same sector stays in the list; the lookup keeps the first. Hits mostly
  // come in sector order, so the bucket's end is where the key usually goes.
  auto& bucket = buckets[BucketOf(pHit->GetStart())];
  bucket.emplace_hint(bucket.end(), pHit->GetStart(), pHit);
}

uint32_t CRawResultStore::GetCount() const { return static_cast<uint32_t>(hits.size()); }

CRawFileInfo* CRawResultStore::FindBySector(uint64_t u64Sector) const {
  const auto& bucket = buckets[BucketOf(u64Sector)];
  const auto it = bucket.find(u64Sector);
  return it == bucket.end() ? nullptr : it->second;
}
