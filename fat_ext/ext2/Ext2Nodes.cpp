#include "fat_ext/ext2/Ext2Nodes.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "fat_ext/ext2/Ext2BlockBitmap.h"
#include "fat_ext/ext2/Ext2FileProperties.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/SearchInterfaces.h"
#include "platform/FileTime.h"

void CExt2BuiltRunList::Add(uint32_t start, uint64_t length) {
  if (length == 0) return;
  if (start == 0) hole = true;
  CDataRun* last = LastRun();
  if (start == kExt2BlockElsewhere) {
    elsewhere += length;
    if (last != nullptr && last->start == kRunUnknownPlace) {
      last->length += static_cast<int64_t>(length);
    } else {
      AppendRun(CDataRun{kRunUnknownPlace, static_cast<int64_t>(length)});
    }
    return;
  }
  // The base list would take a block that happens to equal the unknown stretch's end for its
  // continuation.
  if (last != nullptr && last->start == kRunUnknownPlace) {
    AppendRun(CDataRun{static_cast<int64_t>(start), static_cast<int64_t>(length)});
    return;
  }
  AddRun(static_cast<uint64_t>(start), length);
}

void CExt2BuiltRunList::AddPastCut(uint64_t block, uint64_t length, bool free) {
  if (length == 0) return;
  pastCut += length;
  CDataRun* last = LastRun();
  const auto n = static_cast<int64_t>(length);
  if (!free || block > static_cast<uint64_t>(kMaxPastCutCluster)) {
    if (last != nullptr && last->start == kRunUnknownPlace) {
      last->length += n;
    } else {
      AppendRun(CDataRun{kRunUnknownPlace, n});
    }
    return;
  }
  if (last != nullptr && IsPastCutRun(last->start) && last->length > 0 &&
      static_cast<uint64_t>(PastCutCluster(last->start)) + static_cast<uint64_t>(last->length) ==
          block) {
    last->length += n;
    return;
  }
  AppendRun(CDataRun{PastCutRunStart(static_cast<int64_t>(block)), n});
}

uint64_t Ext2TimeToFileTime(uint32_t t) {
  const int32_t seconds = static_cast<int32_t>(t);
  return seconds >= 1 ? nvk::time::UnixToFileTime(seconds) : 0;
}

namespace {

// What the direct and indirect block pointers reach at the volume's block size: at most 2^58 bytes.
uint64_t PointerReach(const CExt2FileSystem& fs) {
  const uint64_t bs = fs.GetBlockSize();
  const uint64_t n = bs / 4;
  // 12 direct, one indirect, one double and one triple indirect pointer.
  return (12 + n + n * n + n * n * n) * bs;
}

}  // namespace

uint64_t Ext2SizeBound(const CExt2Inode& inode) {
  const CExt2FileSystem* fs = inode.GetFileSystem();
  if (fs == nullptr) return 0;
  const uint64_t bs = fs->GetBlockSize();
  // The superblock's block is no file's: a file holds less than the volume, so a size cut to
  // this bound stays below a device that holds the volume alone (the tree builder drops a file
  // as large as its device).
  const uint64_t blocks = fs->GetSuperBlock().BlocksCount();
  const uint64_t volume = (blocks > 0 ? blocks - 1 : 0) * bs;
  return std::min(PointerReach(*fs), volume);
}

bool Ext2SizeIsImpossible(const CExt2Inode& inode) {
  const CExt2FileSystem* fs = inode.GetFileSystem();
  if (!inode.IsRegular() || fs == nullptr) return false;
  const uint64_t size = inode.GetFileSize();
  if (size <= Ext2SizeBound(inode)) return false;
  if (size > PointerReach(*fs)) return true;
  // Larger than the volume: a sparse file may be (an image file with holes), and then its block
  // map reaches its last block. A map that ends before the size is a damaged size.
  const uint64_t count = inode.GetBlockCount();
  uint64_t at = 0;
  uint64_t lastMapped = 0;  // end of the last mapped run, in blocks
  CExt2BlockIterator blocks(&inode);
  blocks.WalkRuns(count, static_cast<uint64_t>(fs->GetSuperBlock().BlocksCount()) + 16,
                  [&](uint32_t start, uint64_t length) {
                    at += length;
                    if (start != 0) lastMapped = at;
                  });
  return lastMapped < count;
}

namespace {

// Whether a deleted file's last block, the file ending inside it, holds bytes that are not zero
// past the file's end. The kernel and e2fsprogs write a block's tail past a file's end as zeros,
// so such a block was written since by another file, one whose record may be gone altogether (an
// inode taken by a newer file, a pointer block overwritten): nothing else on the volume need name
// the block. A block that cannot be read, or lies outside the volume's own blocks, proves nothing.
bool EndRewritten(const CExt2Inode& inode, const std::vector<std::pair<uint32_t, uint64_t>>& runs,
                  uint64_t count, const CExt2Cut* cut) {
  const CExt2FileSystem* fs = inode.GetFileSystem();
  const uint64_t bs = fs->GetBlockSize();
  const uint64_t tail = inode.GetFileSize() % bs;
  const auto [start, length] = runs.back();
  if (tail == 0 || start == 0 || start == kExt2BlockElsewhere || length == 0) return false;
  uint64_t walked = 0;
  for (const auto& run : runs) walked += run.second;
  if (walked != count) return false;
  const uint64_t block = start + length - 1;
  if (!fs->IsValidBlock(block) ||
      (cut != nullptr && (block < cut->frontBlocks || block >= cut->blocks))) {
    return false;
  }
  std::vector<uint8_t> bytes(bs, 0);
  try {
    fs->ReadBlocks(bytes.data(), static_cast<uint32_t>(block), 1);
  } catch (const std::exception&) {
    return false;
  }
  return std::any_of(bytes.begin() + static_cast<ptrdiff_t>(tail), bytes.end(),
                     [](uint8_t b) { return b != 0; });
}

}  // namespace

CExt2BuiltRunList* BuildExt2RunList(const CExt2Inode& inode, std::vector<bool>* used,
                                    CExt2BlockBitmap* inUse, const CExt2Cut* cut) {
  const CExt2FileSystem* fs = inode.GetFileSystem();
  if (fs == nullptr) return nullptr;
  auto* list = new (std::nothrow) CExt2BuiltRunList();
  if (list == nullptr) return nullptr;
  // Blocks that lie in another volume (past the cut, or in the one this volume began inside):
  // never read as the file's own.
  auto shared = [list](CPastCutClusters* other, uint64_t block, uint64_t n) {
    if (other == nullptr) {
      list->AddPastCut(block, n, false);
      return;
    }
    other->Split(block, n, [&](uint64_t k, bool free) {
      list->AddPastCut(block, k, free);
      block += k;
    });
  };
  auto add = [list, cut, &shared](uint32_t start, uint64_t length) {
    if (cut == nullptr || start == 0 || start == kExt2BlockElsewhere) {
      list->Add(start, length);
      return;
    }
    uint64_t block = start;
    uint64_t left = length;
    if (block < cut->frontBlocks) {
      const uint64_t n = std::min(left, cut->frontBlocks - block);
      shared(cut->front, block, n);
      block += n;
      left -= n;
    }
    if (left != 0 && block < cut->blocks && block <= UINT32_MAX) {
      const uint64_t n = std::min(left, cut->blocks - block);
      list->Add(static_cast<uint32_t>(block), n);
      block += n;
      left -= n;
    }
    if (left != 0) shared(cut->pastCut, block, left);
  };
  auto mark = [used](uint32_t block) {
    if (used != nullptr && block != kExt2BlockElsewhere && block < used->size())
      (*used)[block] = true;
  };
  const uint64_t budget = static_cast<uint64_t>(fs->GetSuperBlock().BlocksCount()) + 16;
  CExt2BlockIterator blocks(&inode);
  if (inode.IsRegular()) {
    const bool checked =
        inUse != nullptr && inode.IsDeleted() && inUse->InodeState(inode.GetNumber()) != 1;
    if (checked) blocks.SetInUse(inUse);
    if (Ext2SizeIsImpossible(inode)) {
      // The map is walked as far as it reaches; the holes after its last block are no part of
      // the file, only of its damaged size.
      const uint64_t bs = fs->GetBlockSize();
      std::vector<std::pair<uint32_t, uint64_t>> runs;
      size_t kept = 0;
      blocks.WalkRuns(Ext2SizeBound(inode) / bs, budget, [&](uint32_t start, uint64_t length) {
        runs.emplace_back(start, length);
        if (start != 0) kept = runs.size();
      });
      for (size_t i = 0; i < kept; ++i) {
        add(runs[i].first, runs[i].second);
        if (runs[i].first != 0) mark(runs[i].first);
      }
    } else {
      const uint64_t count = inode.GetBlockCount();
      std::vector<std::pair<uint32_t, uint64_t>> runs;
      blocks.WalkRuns(count, budget,
                      [&](uint32_t start, uint64_t length) { runs.emplace_back(start, length); });
      if (checked && !runs.empty() && EndRewritten(inode, runs, count, cut)) {
        auto& last = runs.back();
        if (--last.second == 0) runs.pop_back();
        runs.emplace_back(kExt2BlockElsewhere, 1);
      }
      for (const auto& [start, length] : runs) {
        add(start, length);
        if (start != 0) mark(start);
      }
    }
    if (inUse != nullptr && list->ElsewhereBlocks() != 0) {
      ++inUse->filesCut;
      inUse->blocksCut += list->ElsewhereBlocks();
    }
    return list;
  }
  if (inode.IsSparse()) return list;
  const uint64_t count = std::min<uint64_t>(inode.GetBlockCount(), budget);
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t block = blocks.MapBlock(i);
    if (block == 0) break;
    add(block, 1);
    mark(block);
  }
  return list;
}

CExt2FileProperties* MakeExt2FileProperties(const CExt2Inode& inode, std::vector<bool>* used,
                                            CExt2BlockBitmap* inUse, const CExt2Cut* cut) {
  auto* props = static_cast<CExt2FileProperties*>(CreateExt2FileProperties());
  if (props == nullptr) return nullptr;
  props->SetCreationTime(Ext2TimeToFileTime(inode.Ctime()));
  props->SetWriteTime(Ext2TimeToFileTime(inode.Mtime()));
  props->SetAccessTime(Ext2TimeToFileTime(inode.Atime()));
  props->SetSize(inode.GetFileSize());
  if (inode.IsDirectory()) {
    props->SetAttributes(kAttrDirectory);
  } else {
    CExt2BuiltRunList* runs = BuildExt2RunList(inode, used, inUse, cut);
    if (Ext2SizeIsImpossible(inode)) {
      uint64_t held = 0;
      for (CDataRun* run = runs != nullptr ? runs->GetFirstRun() : nullptr; run != nullptr; run = runs->GetNextRun()) {
        held += static_cast<uint64_t>(run->length) * inode.GetFileSystem()->GetBlockSize();
      }
      props->SetSize(std::max(Ext2SizeBound(inode), held));
    }
    // The writer reads start-0 runs as holes only for files marked sparse.
    if (inode.IsSparse() || (runs != nullptr && runs->HasHole())) props->SetAttributes(kAttrSparse);
    if (runs != nullptr) props->SetDataRuns(runs);
  }
  props->SetInode(inode.GetNumber());
  if (inode.IsDeleted()) props->SetState(kStateDeleted);
  return props;
}

CFileNode* MakeExt2FileNode(const CExt2Inode& inode, std::vector<bool>* used,
                            CExt2BlockBitmap* inUse, const CExt2Cut* cut) {
  CFileNode* node = CFileNode::Create();
  if (node == nullptr) return nullptr;
  CExt2FileProperties* props = MakeExt2FileProperties(inode, used, inUse, cut);
  if (props == nullptr) {
    CFileNode::DeleteNode(node);
    return nullptr;
  }
  node->SetProperties(props);
  return node;
}

int NameExt2Node(CFileNode* node, const std::string& name, uint32_t inode, const CExt2DeletedNames* harvested) {
  if (node == nullptr || node->GetProperties() == nullptr) return -1;
  auto* props = static_cast<CExt2FileProperties*>(node->GetProperties());
  if (props->GetInode() == 0 || inode == 0) return -1;
  if (!name.empty()) {
    props->SetName(name.c_str());
    return 0;
  }
  if (harvested != nullptr) {
    const CExt2DeletedNames::Record* record = harvested->Pick(inode);
    if (record != nullptr && !record->name.empty()) {
      props->SetName(Ext2ShownName(record->name).c_str());
      return 0;
    }
  }
  if ((props->GetAttributes() & kAttrDirectory) == 0 && props->GetSize() == 0) return -3;
  char text[32];
  std::snprintf(text, sizeof(text), "Inode_%x", inode);
  props->SetName(text);
  return 0;
}
