#include "raw/analysers/File3DSAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

namespace {

// The chunks of the 3D editor and of the keyframer hold only chunks; the others hold data first.
bool HoldsOnlyChunks(uint16_t id) { return id == 0x4D4D || id == 0x3D3D || id == 0xB000; }

// The chunks between `from` and `to` (each a 16-bit id and a 32-bit length that counts its own
// 6-byte head) lie one after the other and fill the stretch to its end; those that hold only
// chunks hold their children the same way. `budget` bounds the chunks read, whatever the bytes.
bool ChunksFill(CRawBlockReader& reader, uint64_t from, uint64_t to, int depth, uint64_t* budget) {
  uint64_t pos = from;
  while (pos < to) {
    if (*budget == 0) return true;  // far enough to trust the rest
    --*budget;
    uint8_t head[6];
    if (ReadCarvedBytes(reader, pos, head, sizeof head) != sizeof head) return false;
    const nvk::ByteReader chunk(head, sizeof head);
    const uint64_t length = chunk.U32(2);
    if (length < 6 || length > to - pos) return false;
    if (depth < 4 && HoldsOnlyChunks(chunk.U16(0)) &&
        !ChunksFill(reader, pos + 6, pos + length, depth + 1, budget))
      return false;
    pos += length;
  }
  return true;
}

}  // namespace

BOOL File3DSAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  const nvk::ByteReader sector = MatchedSector(p);
  if (sector.U16(0) != 0x4D4D || sector.U16(16) != 0x3D3D) return 0;
  pInfo->SetTypeId(kType3DS);
  const uint32_t mainLength = sector.U32(2);
  if (sector.U32(18) > mainLength || mainLength == 0) return 0;
  // The end search checks the chunk tree inside the main chunk's length.
  pInfo->SetSize(0);
  return 1;
}

BOOL File3DSAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr || pDevice == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  uint8_t head[6];
  if (ReadCarvedBytes(reader, 0, head, sizeof head) != sizeof head) return 0;
  const uint64_t mainLength = nvk::ByteReader(head, sizeof head).U32(2);
  if (mainLength < 6) return 0;
  pInfo->SetSize(CapToLimit(mainLength));
  uint64_t budget = 1 << 20;
  if (mainLength > SizeLimit() || !ChunksFill(reader, 6, mainLength, 0, &budget))
    pInfo->SetEndUnconfirmed(true);
  return 1;
}

void File3DSAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set(0x4D);
}

IRawFileAnalyser* NewFile3DSAnalyser() { return new File3DSAnalyser(); }
