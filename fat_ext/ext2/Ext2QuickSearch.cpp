#include "fat_ext/ext2/Ext2QuickSearch.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "base/ByteReader.h"
#include "fat_ext/ext2/Ext2Errors.h"
#include "fat_ext/ext2/Ext2FileProperties.h"
#include "fat_ext/ext2/Ext2Nodes.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/TreeBuilder.h"
#include "platform/Log.h"
#include "storage/StorageDevice.h"

bool Ext2BuilderRefused = false;

namespace {

constexpr uint32_t kRootInode = 2;
// OnProgress is called once per this many inodes; the stop check runs for every inode.
constexpr uint64_t kProgressStep = 256;
// The most free-block bytes the search reads for removed folders' records.
constexpr uint64_t kStrayReadBytes = 256ull << 20;
// Free blocks read at once.
constexpr uint32_t kStrayReadBlocks = 64;

bool IsDirectoryNode(CFileNode* node) {
  IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
  return p != nullptr && (p->GetAttributes() & kAttrDirectory) != 0;
}

struct NodeDeleter {
  void operator()(CFileNode* node) const { CFileNode::DeleteNode(node); }
};
using OwnedNode = std::unique_ptr<CFileNode, NodeDeleter>;

}  // namespace

CExt2QuickSearch::CExt2QuickSearch() : partition(512) {}

CExt2QuickSearch::~CExt2QuickSearch() { DestroyPending(); }

void CExt2QuickSearch::DestroyPending() {
  for (auto& [n, node] : pending) CFileNode::DeleteNode(node);
  pending.clear();
  listed.clear();
  parentOf.clear();
  deletedNames.Clear();
  deletedEnds.clear();
  endsWrittenOver.clear();
}

void CExt2QuickSearch::GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) {
  if (pOut != nullptr) pOut->push_back(&partition);
}

bool CExt2QuickSearch::IsCancelled() {
  if (!cancelled && pProgress != nullptr && pProgress->WaitIfPaused() == 0) cancelled = true;
  return cancelled;
}

void CExt2QuickSearch::Progress() {
  if (pProgress == nullptr || marking) return;
  progressRecord.nStage = kScanStageRunning;
  pProgress->OnProgress(&progressRecord);
}

uint32_t CExt2QuickSearch::Search(IStorageDevice* pVolume, IProgress* pSink) {
  if (pVolume == nullptr || pSink == nullptr) return kExt2QuickMissingArgument;
  pProgress = pSink;
  pTarget = nullptr;
  marking = false;
  IStorageDevice* device = &pVolume->Get512ByteSectorDevice();
  std::unique_ptr<CExt2FileSystem> fs;
  try {
    fs = std::make_unique<CExt2FileSystem>(device, 2);
  } catch (const std::exception& e) {
    ReleaseTrace("No Ext2/3 file system could be read on the volume: %s", e.what());
    LogExt2Exception(e);
    return kExt2QuickNoVolume;
  }
  if (pSink->WaitIfPaused() != 0) SearchFileSystem(*fs, pSink, false, nullptr);
  fs.reset();
  progressRecord.u64Done = progressRecord.u64Total;
  Progress();
  return 0;
}

CFileSystemNode* CExt2QuickSearch::CreateRoot(const CExt2FileSystem& fs) {
  CFileSystemNode* root = CFileSystemNode::Create();
  if (root == nullptr) return nullptr;
  IFileProperties* props = CreateExt2FileProperties();
  if (props == nullptr) {
    CFileNode::DeleteNode(root);
    return nullptr;
  }
  const uint32_t type = fs.GetFileSystemType();
  const char* word = type == kFsEXT2 ? "Ext2" : type == kFsEXT3 ? "Ext3" : "Ext?";
  props->SetName(GetScanOptions()->label.FormatDisplayName(word, 1).c_str());
  static_cast<CExt2FileProperties*>(props)->SetAttributes(kAttrDirectory);
  static_cast<CExt2FileProperties*>(props)->SetInode(kRootInode);
  root->SetProperties(props);
  root->SetFileSystemType(type);
  root->SetFileSystemInfo(static_cast<int64_t>(fs.BlockToSector(0)), fs.GetSuperBlock().GetSectorsPerBlock());
  root->SetId(kRootInode);
  return root;
}

bool CExt2QuickSearch::SearchFileSystem(const CExt2FileSystem& fs, IProgress* pSink, bool mark,
                                        CSearchedPartitionInfo* target) {
  marking = mark;
  pTarget = target;
  if (pProgress == nullptr) pProgress = pSink;
  cancelled = false;
  stats = Ext2QuickSearchStats{};
  DestroyPending();
  usedBlocks.clear();
  inUse = std::make_unique<CExt2BlockBitmap>(&fs);
  fileSystem = &fs;
  cut = CExt2Cut{};
  pastCut.reset();
  front.reset();
  if (target != nullptr) SetCut(fs, *target);
  const CExt2SuperBlock& sb = fs.GetSuperBlock();
  deletedNames.limit = static_cast<uint64_t>(sb.InodesCount()) + 256;

  IStorageDevice* device = fs.GetDevice();
  partition.dwFileSystemType = fs.GetFileSystemType();
  partition.dwSectorsPerCluster = sb.GetSectorsPerBlock();
  partition.u64StartSector = fs.BlockToSector(0);
  partition.u64AreaStart = 0;
  partition.dwSectorSize = device->GetSectorSize();
  partition.SetTotalSectors(device->GetTotalSectors());
  partition.dScore = 1.0;
  progressRecord = CScanProgress{};
  const uint64_t first = std::max<uint32_t>(sb.GetFirstInode(), 1);
  const uint64_t last = sb.InodesCount();
  // One step per inode walked, then one per block the read of free blocks for removed folders'
  // records may take (NoteStrayFolderBlocks): which groups it reads is known only once the walk
  // is over, so its share is the most it can read of the blocks it may look at.
  walkSteps = last >= first ? last - first + 1 : 0;
  straySteps = 0;
  if (const uint64_t bs = fs.GetBlockSize(); bs != 0) {
    const uint64_t lowest = std::max<uint64_t>(sb.FirstDataBlock(), cut.frontBlocks);
    const uint64_t end = std::min<uint64_t>(sb.BlocksCount(), cut.blocks);
    straySteps = std::min<uint64_t>(kStrayReadBytes / bs, end > lowest ? end - lowest : 0);
  }
  progressRecord.u64Total = walkSteps + straySteps;

  pRoot = nullptr;
  CFileSystemNode* root = CreateRoot(fs);
  if (root == nullptr) return false;
  if (pTreeBuilder == nullptr || pTreeBuilder->AddRootNode(root) == 0) {
    CFileNode::DeleteNode(root);
  } else {
    pRoot = root;  // the builder's now
  }
  root = nullptr;
  if (marking) {
    // Only blocks that lie on the device can hold anything to mark: a lying block count must
    // not size the bits (2^32 of them are 512 MiB).
    const uint64_t startSector = fs.BlockToSector(0);
    const uint64_t total = device->GetTotalSectors();
    const uint64_t onDevice = total > startSector ? (total - startSector) / sb.GetSectorsPerBlock() : 0;
    usedBlocks.assign(static_cast<size_t>(std::min<uint64_t>(sb.BlocksCount(), onDevice)), false);
  }

  NoteSharedBlocks(fs);

  try {
    const CExt2Inode rootInode(&fs, kRootInode);
    if (rootInode.IsPlausible() && rootInode.IsDirectory()) WalkDirectory(rootInode, kRootInode);
  } catch (const std::exception& e) {
    LogExt2Exception(e);
  }

  try {
    CExt2InodeIterator inodes(&fs);
    const uint64_t ipg = sb.InodesPerGroup();
    const uint64_t deviceSectors = device->GetTotalSectors();
    uint64_t checkedGroup = UINT64_MAX;
    for (uint64_t n = first; n <= last && !cancelled; ++n) {
      if (IsCancelled()) break;
      // A group whose inode table lies past the device's end holds nothing to read: a lying
      // superblock of billions of inodes must not be walked one zero inode at a time.
      const uint64_t group = (n - 1) / ipg;
      if (group != checkedGroup) {
        checkedGroup = group;
        const uint32_t table = fs.GetInodeTableBlock(group);
        if (table == 0 || fs.BlockToSector(table) >= deviceSectors) {
          const uint64_t next = std::min<uint64_t>((group + 1) * ipg + 1, last + 1);
          stats.inodesScanned += next - n;
          progressRecord.u64Done += next - n;
          Progress();
          n = next - 1;
          continue;
        }
      }
      // The root was walked above; as a scanned inode it would be a second node with its id.
      if (n != kRootInode) {
        try {
          const CExt2Inode inode = inodes.Get(static_cast<uint32_t>(n));
          if (inode.IsPlausible()) ProcessInode(static_cast<uint32_t>(n), inode);
        } catch (const std::exception&) {
          // This inode only.
        }
      }
      ++stats.inodesScanned;
      ++progressRecord.u64Done;
      if (progressRecord.u64Done % kProgressStep == 0) Progress();
    }
  } catch (const std::exception& e) {
    LogExt2Exception(e);
  }
  if (!IsCancelled()) {
    NoteStrayFolderBlocks();
    if (!cancelled) {
      // However few free blocks were read, their share of the bar is done.
      progressRecord.u64Done = std::max(progressRecord.u64Done, walkSteps + straySteps);
      Progress();
    }
    ReportLostInodes();
  }
  stats.filesCut = inUse->filesCut;
  stats.blocksCut = inUse->blocksCut;
  stats.blocksShared = inUse->shared.blocksTaken;
  inUse.reset();
  fileSystem = nullptr;
  cut = CExt2Cut{};
  pastCut.reset();
  front.reset();
  stats.cancelled = cancelled;
  LogStats();
  DestroyPending();
  return true;
}

void CExt2QuickSearch::SetCut(const CExt2FileSystem& fs, const CSearchedPartitionInfo& target) {
  const uint64_t sectorBytes = target.dwSectorSize != 0 ? target.dwSectorSize : 512;
  const uint64_t blockBytes = fs.GetBlockSize();
  if (blockBytes == 0) return;
  // Blocks count from the volume's first sector; a block smaller than a device sector cannot
  // be asked about, and its blocks in another volume stay without a place.
  const bool ask = blockBytes % sectorBytes == 0;
  const uint64_t blockSectors = blockBytes / sectorBytes;
  CSearchedPartitionInfo* in = beganInside;
  beganInside = nullptr;
  if (in != nullptr && in != &target && in->bAccepted == 1 && in->u64TotalSectors != 0) {
    const unsigned __int128 end =
        static_cast<unsigned __int128>(in->u64AreaStart) + in->u64TotalSectors;
    if (in->u64AreaStart < target.u64AreaStart && target.u64AreaStart < end) {
      // Every block that reaches into that volume.
      const unsigned __int128 bytes = (end - target.u64AreaStart) * sectorBytes;
      cut.frontBlocks = static_cast<uint64_t>(
          std::min<unsigned __int128>((bytes + blockBytes - 1) / blockBytes, UINT64_MAX - 1));
      if (ask) {
        front = std::make_unique<CPastCutClusters>(in, target.u64AreaStart, blockSectors, 0,
                                                   cut.frontBlocks);
        if (front->ClaimedClusters() == cut.frontBlocks) {
          cut.front = front.get();
        } else {
          front.reset();
        }
      }
    }
  }
  // Only the evaluation's cut at the next volume: a device that ends inside the volume loses
  // what lies past its end, and the writer stops there.
  if (target.u64ClaimedSectors <= target.u64TotalSectors) return;
  const unsigned __int128 cutBytes =
      static_cast<unsigned __int128>(target.u64TotalSectors) * sectorBytes;
  cut.blocks =
      static_cast<uint64_t>(std::min<unsigned __int128>(cutBytes / blockBytes, UINT64_MAX - 1));
  if (!ask) return;
  pastCut = std::make_unique<CPastCutClusters>(&target, target.u64AreaStart, blockSectors);
  if (pastCut->CutClusters() == cut.blocks) {
    cut.pastCut = pastCut.get();
  } else {
    pastCut.reset();
  }
}

bool CExt2QuickSearch::NotePointerShape(const CExt2FileSystem& fs, uint64_t block,
                                        PointerShapeReads* shape) {
  if (shape->read >= kPointerShapeReads || !shape->seen.insert(block).second) return false;
  ++shape->read;
  const uint64_t bs = fs.GetBlockSize();
  if (bs < 4 || inUse->BlockState(block) != 0) return false;
  shape->bytes.assign(bs, 0);
  try {
    fs.ReadBlocks(shape->bytes.data(), static_cast<uint32_t>(block), 1);
  } catch (const std::exception&) {
    return false;
  }
  const nvk::ByteReader r(shape->bytes.data(), shape->bytes.size());
  const uint64_t words = bs / 4;
  uint64_t count = 0;
  // A file written from its start gets its pointer block, then the blocks under it, each the next
  // free block onward from the last (e2fsprogs and the kernel both search forward from the block
  // before): the numbers climb from the pointer block's own, wrapping at most once to the
  // volume's start and staying below the pointer block after. Numbers that repeat or fall back
  // are a table's, not an allocator's.
  uint64_t previous = block;
  bool wrapped = false;
  for (; count < words; ++count) {
    const uint32_t w = r.U32(4 * count);
    // Each a block of the volume past the first data block, free now, not this block itself.
    if (w <= fs.GetSuperBlock().FirstDataBlock() || !fs.IsValidBlock(w) || w == block ||
        inUse->BlockState(w) != 0)
      break;
    if (w < previous) {
      if (wrapped || w > block) return false;
      wrapped = true;
    } else if (wrapped && w > block) {
      return false;
    }
    previous = w;
  }
  if (count == 0) return false;
  for (uint64_t k = count; k < words; ++k)
    if (r.U32(4 * k) != 0) return false;
  std::vector<uint32_t>& named = shape->found[block];
  for (uint64_t k = 0; k < count; ++k) named.push_back(r.U32(4 * k));
  return true;
}

bool CExt2QuickSearch::ShapeIsFilesOwn(const CExt2FileSystem& fs, uint64_t block,
                                       const std::vector<uint32_t>& named,
                                       const std::vector<std::pair<uint64_t, uint64_t>>& own) {
  const uint64_t bs = fs.GetBlockSize();
  if (named.empty() || bs < 4) return false;
  // A newer file laid its pointers in this block after the file was deleted, when all of the
  // file's blocks were free; the first block named came next: the first free block onward from
  // this one (before the wrap to the volume's start, where the newer file's own earlier blocks
  // lie). A block of this file's, free now, between the two was free then too and would have been
  // taken first: the numbers are not a newer file's pointers but this file's own bytes. (A file
  // written between the deletion and the newer one, taking that block but not this lower one,
  // would have had to begin past this block.)
  // A file that ends inside the block, inside the last number it names, shows nothing: a newer
  // file's pointers over its last block end there by chance too, and the file would be written
  // done with them.
  const uint64_t from = block + 1;
  const uint64_t to = named[0] > block ? named[0] : fs.GetSuperBlock().BlocksCount();
  if (from >= to) return false;
  auto it =
      std::upper_bound(own.begin(), own.end(), std::pair<uint64_t, uint64_t>{from, UINT64_MAX});
  if (it != own.begin()) --it;
  // A bound on the bitmap look-ups: this is evidence sought, not a walk of the file.
  uint64_t asked = 0;
  for (; it != own.end() && it->first < to && asked < 64; ++it) {
    const uint64_t start = std::max(it->first, from);
    const uint64_t stop = std::min(it->first + it->second, to);
    for (uint64_t b = start; b < stop && asked < 64; ++b, ++asked)
      if (inUse->BlockState(b) == 0) return true;
  }
  return false;
}

void CExt2QuickSearch::NoteSharedBlocks(const CExt2FileSystem& fs) {
  const CExt2SuperBlock& sb = fs.GetSuperBlock();
  const uint64_t first = std::max<uint32_t>(sb.GetFirstInode(), 1);
  const uint64_t last = sb.InodesCount();
  const uint64_t ipg = sb.InodesPerGroup();
  const uint64_t deviceSectors = fs.GetDevice()->GetTotalSectors();
  const uint64_t budget = static_cast<uint64_t>(sb.BlocksCount()) + 16;
  PointerShapeReads shape;
  try {
    CExt2InodeIterator inodes(&fs);
    for (uint64_t n = first; n <= last && ipg != 0; ++n) {
      if (IsCancelled()) return;
      if ((n - 1) % ipg == 0 || n == first) {
        // As in the walk: a group whose inode table lies past the device holds nothing.
        const uint32_t table = fs.GetInodeTableBlock((n - 1) / ipg);
        if (table == 0 || fs.BlockToSector(table) >= deviceSectors) {
          n = std::min<uint64_t>(((n - 1) / ipg + 1) * ipg, last);
          continue;
        }
      }
      try {
        const CExt2Inode inode = inodes.Get(static_cast<uint32_t>(n));
        if (!inode.IsPlausible() || !inode.IsDeleted() ||
            !(inode.IsRegular() || inode.IsDirectory()) || inUse->InodeState(n) == 1) {
          continue;
        }
        const auto number = static_cast<uint32_t>(n);
        const uint32_t dtime = inode.Dtime();
        CExt2BlockIterator blocks(&inode);
        // Blocks the volume uses now are no deleted file's already; under such a pointer block
        // lie another file's bytes, not this inode's pointers.
        blocks.SetInUse(inUse.get());
        // The file's data and pointer blocks, and its blocks newly found to read as pointer
        // blocks.
        std::vector<std::pair<uint64_t, uint64_t>> own;
        std::vector<uint64_t> shaped;
        blocks.SetPointerSink([&](uint32_t block) {
          inUse->shared.Add(number, dtime, block, 1);
          shape.pointers.insert(block);
          own.emplace_back(block, 1);
        });
        // A regular file's last block, when the file ends inside it, is noted with the bytes it
        // holds there.
        const uint64_t count = inode.GetBlockCount();
        const uint64_t bs = fs.GetBlockSize();
        const auto tail = inode.IsRegular() ? static_cast<uint32_t>(inode.GetFileSize() % bs) : 0;
        uint64_t at = 0;
        uint64_t lowest = UINT64_MAX;
        blocks.WalkRuns(count, budget, [&](uint32_t start, uint64_t length) {
          if (start != 0 && start != kExt2BlockElsewhere) {
            lowest = std::min<uint64_t>(lowest, start);
            own.emplace_back(start, length);
            for (uint64_t b = start; b < start + length; ++b)
              if (NotePointerShape(fs, b, &shape)) shaped.push_back(b);
            if (tail != 0 && at + length == count) {
              if (inode.IsRegular()) deletedEnds[start + length - 1] = tail;
              inUse->shared.Add(number, dtime, start, length - 1);
              inUse->shared.Add(number, dtime, start + length - 1, 1, tail);
            } else {
              inUse->shared.Add(number, dtime, start, length);
            }
          }
          at += length;
        });
        if (lowest != UINT64_MAX) deletedNames.NoteFirstBlock(number, lowest);
        if (!shaped.empty()) std::sort(own.begin(), own.end());
        for (const uint64_t block : shaped) {
          if (ShapeIsFilesOwn(fs, block, shape.found[block], own)) {
            shape.found.erase(block);
          } else {
            shape.dtimes[block] = dtime;
          }
        }
      } catch (const std::exception&) {
        // This inode only.
      }
    }
  } catch (const std::exception& e) {
    LogExt2Exception(e);
  }
  // A deleted file's free block that reads as a pointer block (block numbers of free blocks
  // first, zeros after) and that no deleted inode names as its pointer block: a newer file, since
  // deleted and its inode taken by another or wiped, laid its pointers there. The block and the
  // blocks it names were that file's after every deleted inode that names them as data: a claim
  // deleted last of all, by no inode.
  // Between the block and the first block it names the newer file found no free block (as in
  // ShapeIsFilesOwn): a block free now that a file deleted before the block's own file names,
  // free when the newer file could first write there, shows the numbers are the file's own bytes.
  // Deletion times that tie tell no order. Sought for a bounded number of blocks, each search
  // going over every claim.
  uint64_t sought = 0;
  for (const auto& [block, named] : shape.found) {
    if (shape.pointers.count(block) != 0) continue;
    const auto dtime = shape.dtimes.find(block);
    if (dtime != shape.dtimes.end() && dtime->second != 0 && sought++ < kEarlierSought) {
      const uint64_t to = named[0] > block ? named[0] : sb.BlocksCount();
      if (inUse->shared.NamedByEarlier(
              block + 1, to, dtime->second,
              [this](uint64_t b) { return inUse->BlockState(b) == 0; }, 256))
        continue;
    }
    inUse->shared.Add(0, UINT32_MAX, block, 1);
    for (const uint32_t b : named) inUse->shared.Add(0, UINT32_MAX, b, 1);
  }
  inUse->shared.Finish([&fs](uint64_t block, std::vector<uint8_t>* bytes) {
    bytes->assign(fs.GetBlockSize(), 0);
    try {
      fs.ReadBlocks(bytes->data(), static_cast<uint32_t>(block), 1);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  });
}

void CExt2QuickSearch::ProcessInode(uint32_t n, const CExt2Inode& inode) {
  OwnedNode node(MakeExt2FileNode(inode, marking ? &usedBlocks : nullptr, inUse.get(), Cut()));
  if (!node) return;
  MarkIfAmongWrittenOver(node.get(), n, inode);
  if (Ext2SizeIsImpossible(inode)) {
    if (stats.impossibleSizes == 0) {
      ReleaseTrace("Ext2 search: inode %u claims %llu bytes, more than its block map reaches or the volume holds; "
                   "listed with what its blocks hold",
                   n, static_cast<unsigned long long>(inode.GetFileSize()));
    }
    ++stats.impossibleSizes;
  }
  auto l = listed.find(n);
  if (l != listed.end()) {
    const Listing listing = std::move(l->second);
    listed.erase(l);
    // A directory listed under its own descendant waits: a later record may place it, else it
    // goes under the root with the lost inodes.
    if (inode.IsDirectory() && IsAncestor(n, listing.dir)) {
      pending[n] = node.release();
    } else {
      Place(node.release(), n, listing.dir, listing.name);
    }
  } else {
    pending[n] = node.release();
    // Named later from slack, if at all: the records naming it are weighed against its mode.
    deletedNames.NoteInode(n, inode.Mode());
  }
  if (inode.IsDirectory()) WalkDirectory(inode, n);
}

bool CExt2QuickSearch::EndWrittenOver(uint64_t block, uint32_t tail) {
  const auto known = endsWrittenOver.find(block);
  if (known != endsWrittenOver.end()) return known->second;
  bool over = inUse->BlockState(block) == 1;
  const uint64_t bs = fileSystem->GetBlockSize();
  if (!over && tail < bs && block <= UINT32_MAX && fileSystem->IsValidBlock(block) &&
      block >= cut.frontBlocks && block < cut.blocks) {
    std::vector<uint8_t> bytes(bs, 0);
    try {
      fileSystem->ReadBlocks(bytes.data(), static_cast<uint32_t>(block), 1);
      over = std::any_of(bytes.begin() + tail, bytes.end(), [](uint8_t b) { return b != 0; });
    } catch (const std::exception&) {
      // Nothing is proved by a block that cannot be read.
    }
  }
  endsWrittenOver[block] = over;
  return over;
}

void CExt2QuickSearch::MarkIfAmongWrittenOver(CFileNode* node, uint32_t n,
                                              const CExt2Inode& inode) {
  IFileProperties* props = node->GetProperties();
  if (props == nullptr || fileSystem == nullptr || !inode.IsRegular() || !inode.IsDeleted() ||
      inUse->InodeState(n) == 1 || deletedEnds.empty()) {
    return;
  }
  const uint64_t bs = fileSystem->GetBlockSize();
  const uint64_t size = inode.GetFileSize();
  if (bs == 0 || size == 0 || size % bs != 0 || Ext2SizeIsImpossible(inode)) return;
  // Its blocks, every one still its to read: a file already missing some is partial anyway.
  const std::unique_ptr<IDataRunList> runs(props->GetDataRunList());
  uint64_t lo = UINT64_MAX;
  uint64_t hi = 0;
  for (CDataRun* r = runs ? runs->GetFirstRun() : nullptr; r != nullptr; r = runs->GetNextRun()) {
    if (r->start == kRunUnknownPlace || IsPastCutRun(r->start)) return;
    if (r->start <= 0 || r->length <= 0) continue;
    lo = std::min<uint64_t>(lo, static_cast<uint64_t>(r->start));
    hi = std::max<uint64_t>(hi, static_cast<uint64_t>(r->start + r->length - 1));
  }
  if (lo == UINT64_MAX) return;
  auto below = deletedEnds.lower_bound(lo);
  const auto above = deletedEnds.upper_bound(hi);
  if (below == deletedEnds.begin() || above == deletedEnds.end()) return;
  --below;
  for (auto it = below;; ++it) {
    if (!EndWrittenOver(it->first, it->second)) return;
    if (it == above) break;
  }
  props->SetState(props->GetState() | kStateMayBeOverwritten);
  ++stats.amongWrittenOver;
}

void CExt2QuickSearch::WalkDirectory(const CExt2Inode& dir, uint32_t dirNumber) {
  CExt2DirIterator it(&dir, &deletedNames);
  // Only a live folder's records name the files their inodes hold now.
  const bool live = !dir.IsDeleted() && inUse->InodeState(dirNumber) == 1;
  while (!it.IsAtEnd()) {
    if (IsCancelled()) break;
    try {
      const uint32_t m = it.GetEntryInode();
      const std::string raw = it.GetEntryName();
      if (m != 0 && raw != "." && raw != "..") {
        const CExt2Inode child = it.MakeInode();
        if (child.IsPlausible()) {
          if (live && child.IsRegular() && !child.IsDeleted() && inUse->InodeState(m) == 1) {
            CExt2BlockIterator blocks(&child);
            const uint32_t first = blocks.MapBlock(0);
            if (first != 0 && inUse->BlockState(first) == 1)
              deletedNames.NoteLiveFirstBlock(m, first);
          }
          Join(m, child.GetName(), dirNumber);
        }
      }
    } catch (const std::exception&) {
      // This record only.
    }
    it.Next();
  }
  deletedNames.EndFolder();
}

void CExt2QuickSearch::Join(uint32_t n, const std::string& name, uint32_t dir) {
  auto p = pending.find(n);
  if (p != pending.end()) {
    if (IsDirectoryNode(p->second) && IsAncestor(n, dir)) return;
    CFileNode* node = p->second;
    pending.erase(p);
    Place(node, n, dir, name);
    return;
  }
  if (!name.empty()) listed.emplace(n, Listing{dir, name});
}

bool CExt2QuickSearch::Place(CFileNode* node, uint32_t n, uint32_t dir, const std::string& name) {
  node->SetId(n);
  node->SetParentId(dir);
  const bool directory = IsDirectoryNode(node);
  if (NameExt2Node(node, name, n, &deletedNames) != 0) {
    CFileNode::DeleteNode(node);
    return false;
  }
  if (directory) parentOf[n] = dir;
  return Report(node);
}

bool CExt2QuickSearch::Report(CFileNode* node) {
  if (pTreeBuilder == nullptr) {
    CFileNode::DeleteNode(node);
    return false;
  }
  // Read before the hand-over: the node is the builder's from then on.
  IFileProperties* props = node->GetProperties();
  const bool emptied = props != nullptr && (props->GetState() & kStateDeleted) != 0 &&
                       (props->GetAttributes() & kAttrDirectory) == 0 && props->GetSize() == 0;
  uint32_t code = 0;
  const BOOL taken = pTarget != nullptr ? pTreeBuilder->AddEntry(node, pTarget)
                                        : pTreeBuilder->AddFoundEntry(node, kEntryExt2, &code);
  if (taken == 0) {
    Ext2BuilderRefused = true;
    CFileNode::DeleteNode(node);
    return false;
  }
  ++stats.reported;
  if (emptied) ++stats.emptyDeleted;
  return true;
}

bool CExt2QuickSearch::IsAncestor(uint32_t a, uint32_t d) const {
  uint32_t x = d;
  // Each step follows one placed directory, so the walk is at most that long even if the
  // records on disk make a loop.
  for (size_t steps = 0; steps <= parentOf.size(); ++steps) {
    if (x == a) return true;
    auto it = parentOf.find(x);
    if (it == parentOf.end()) return false;
    x = it->second;
  }
  return false;
}

uint32_t CExt2QuickSearch::LostInodeFolder(uint32_t n, bool directory) const {
  // The folder goes with the record that names the inode, so that the two always agree.
  const CExt2DeletedNames::Record* record = deletedNames.Pick(n);
  if (record == nullptr || record->folder == 0) return kRootInode;
  const uint32_t folder = record->folder;
  if (folder == n) return kRootInode;
  if (folder != kRootInode && parentOf.count(folder) == 0) return kRootInode;
  if (directory && IsAncestor(n, folder)) return kRootInode;
  return folder;
}

namespace {

// Whether some of the node's blocks hold other files' bytes now (written as zeros, partial).
bool HasUnknownStretch(CFileNode* node) {
  IFileProperties* props = node->GetProperties();
  const std::unique_ptr<IDataRunList> runs(props != nullptr ? props->GetDataRunList() : nullptr);
  for (CDataRun* r = runs ? runs->GetFirstRun() : nullptr; r != nullptr; r = runs->GetNextRun())
    if (r->start == kRunUnknownPlace) return true;
  return false;
}

}  // namespace

void CExt2QuickSearch::MarkIfNamedOtherwise(CFileNode* node, uint32_t n) {
  IFileProperties* props = node->GetProperties();
  if (props == nullptr || (props->GetState() & kStateDeleted) == 0) return;
  const CExt2DeletedNames::Record* record = deletedNames.Pick(n);
  if (record == nullptr || !deletedNames.NamedOtherwise(n, *record)) return;
  // Its bytes are kept and written whole; only the disk cannot tell whose they are.
  props->SetState(props->GetState() | kStateMayBeOverwritten);
  ++stats.namedOtherwise;
}

bool CExt2QuickSearch::ListUnderEveryRecord(CFileNode* node, uint32_t n) {
  if (fileSystem == nullptr || deletedNames.Pick(n) != nullptr || !HasUnknownStretch(node))
    return false;
  const std::vector<const CExt2DeletedNames::Record*> records = deletedNames.Agreeing(n);
  if (records.empty()) return false;
  OwnedNode first(node);
  for (const CExt2DeletedNames::Record* record : records) {
    OwnedNode copy;
    if (first) {
      copy = std::move(first);
    } else {
      // Each listing is a node of its own, built again from the inode (the counts of blocks
      // given away are the first build's).
      const Ext2QuickSearchStats counted = stats;
      const uint64_t filesCut = inUse->filesCut, blocksCut = inUse->blocksCut;
      const uint64_t taken = inUse->shared.blocksTaken;
      try {
        const CExt2Inode inode(fileSystem, n);
        copy.reset(MakeExt2FileNode(inode, marking ? &usedBlocks : nullptr, inUse.get(), Cut()));
      } catch (const std::exception&) {
        copy.reset();
      }
      stats = counted;
      inUse->filesCut = filesCut;
      inUse->blocksCut = blocksCut;
      inUse->shared.blocksTaken = taken;
      if (!copy) continue;
    }
    uint32_t folder = record->folder;
    if (folder == 0 || folder == n || (folder != kRootInode && parentOf.count(folder) == 0))
      folder = kRootInode;
    if (Place(copy.release(), n, folder, Ext2ShownName(record->name))) ++stats.listedUnderRecords;
  }
  return true;
}

void CExt2QuickSearch::NoteStrayFolderBlocks() {
  if (fileSystem == nullptr || inUse == nullptr) return;
  const CExt2FileSystem& fs = *fileSystem;
  const CExt2SuperBlock& sb = fs.GetSuperBlock();
  const uint64_t ipg = sb.InodesPerGroup();
  const uint64_t bpg = sb.BlocksPerGroup();
  const uint64_t bs = fs.GetBlockSize();
  if (ipg == 0 || bpg == 0 || bs == 0) return;
  const uint64_t firstData = sb.FirstDataBlock();
  const uint64_t blocks = std::min<uint64_t>(sb.BlocksCount(), cut.blocks);
  std::set<uint64_t> groups;
  for (const auto& [n, node] : pending) {
    IFileProperties* props = node->GetProperties();
    if (props == nullptr || IsDirectoryNode(node) || (props->GetState() & kStateDeleted) == 0)
      continue;
    if (deletedNames.Pick(n) == nullptr) continue;
    groups.insert((n - 1) / ipg);
    const uint64_t first = deletedNames.FirstBlock(n);
    if (first >= firstData && first < blocks) groups.insert((first - firstData) / bpg);
  }
  const uint64_t most = kStrayReadBytes / bs;
  uint64_t budget = most;
  // The bar moves through the read's share as far as the groups are passed, or as the blocks read
  // are of the most that are read, whichever is further; never back.
  progressRecord.u64Done = std::max(progressRecord.u64Done, walkSteps);
  size_t passed = 0;
  const auto advance = [&](uint64_t at, uint64_t start, uint64_t end) {
    using Wide = unsigned __int128;
    const Wide span = end - start;
    const Wide byGroups =
        Wide{straySteps} * (Wide{passed} * span + (at - start)) / (Wide{groups.size()} * span);
    const Wide byBytes = most != 0 ? Wide{straySteps} * (most - budget) / most : 0;
    const uint64_t done =
        walkSteps + static_cast<uint64_t>(std::min<Wide>(std::max(byGroups, byBytes), straySteps));
    if (done <= progressRecord.u64Done) return;
    progressRecord.u64Done = done;
    Progress();
  };
  std::vector<uint8_t> data(kStrayReadBlocks * bs);
  for (auto group = groups.begin(); group != groups.end(); ++group, ++passed) {
    if (IsCancelled()) return;
    const uint64_t g = *group;
    const uint64_t start = std::max<uint64_t>(firstData + g * bpg, cut.frontBlocks);
    const uint64_t end = std::min<uint64_t>(firstData + (g + 1) * bpg, blocks);
    // A group whose bitmap is not believed tells no free block from a used one.
    if (start >= end || inUse->BlockState(start) < 0) continue;
    for (uint64_t b = start; b < end && b <= UINT32_MAX;) {
      if (inUse->BlockState(b) != 0 || deletedNames.IsWalkedFolderBlock(b)) {
        ++b;
        continue;
      }
      uint32_t run = 1;
      while (run < kStrayReadBlocks && b + run < end && inUse->BlockState(b + run) == 0 &&
             !deletedNames.IsWalkedFolderBlock(b + run)) {
        ++run;
      }
      if (budget < run) {
        stats.strayBudgetSpent = true;
        return;
      }
      budget -= run;
      advance(b, start, end);
      if (IsCancelled()) return;
      try {
        fs.ReadBlocks(data.data(), static_cast<uint32_t>(b), run);
        for (uint32_t i = 0; i < run; ++i) {
          if (HarvestStrayFolderBlock(data.data() + i * bs, static_cast<uint32_t>(bs),
                                      &deletedNames))
            ++stats.strayBlocks;
        }
      } catch (const std::exception&) {
        // These blocks only.
      }
      b += run;
    }
  }
}

void CExt2QuickSearch::ReportLostInodes() {
  // Folders first: a lost folder placed here can take the lost files whose names its slack held.
  for (const bool directories : {true, false}) {
    for (auto it = pending.begin(); it != pending.end();) {
      if (IsCancelled()) return;
      if (IsDirectoryNode(it->second) != directories) {
        ++it;
        continue;
      }
      const uint32_t n = it->first;
      CFileNode* node = it->second;
      it = pending.erase(it);
      if (!directories && ListUnderEveryRecord(node, n)) continue;
      const uint32_t folder = LostInodeFolder(n, directories);
      node->SetId(n);
      node->SetParentId(folder);
      if (NameExt2Node(node, std::string(), n, &deletedNames) != 0) {
        CFileNode::DeleteNode(node);
        continue;
      }
      if (!directories) MarkIfNamedOtherwise(node, n);
      if (directories) parentOf[n] = folder;
      if (!Report(node)) return;
      ++stats.lost;
      if (folder != kRootInode) ++stats.harvestedPlaced;
    }
  }
}

void CExt2QuickSearch::LogStats() const {
  if (stats.impossibleSizes != 0) {
    LogInfo("Ext2 search: %llu files claim a size their block map cannot reach or the volume cannot hold; listed with "
            "what their blocks hold, the rest counted missing",
            static_cast<unsigned long long>(stats.impossibleSizes));
  }
  if (stats.filesCut != 0) {
    LogInfo(
        "Ext2 search: %llu deleted files hold %llu blocks the volume uses again or another deleted "
        "file names; those may hold other files' bytes and are counted missing",
        static_cast<unsigned long long>(stats.filesCut),
        static_cast<unsigned long long>(stats.blocksCut));
  }
  if (stats.blocksShared != 0) {
    LogInfo(
        "Ext2 search: %llu of those blocks are named by another deleted file deleted no earlier",
        static_cast<unsigned long long>(stats.blocksShared));
  }
  if (stats.listedUnderRecords != 0) {
    LogInfo(
        "Ext2 search: %llu listings of deleted files several records may name, listed under each, "
        "partial",
        static_cast<unsigned long long>(stats.listedUnderRecords));
  }
  if (stats.namedOtherwise != 0) {
    LogInfo(
        "Ext2 search: %llu deleted files a removed folder's record names otherwise (%llu such "
        "folder blocks found); another deleted file may have held their inodes since, and they "
        "are written partial",
        static_cast<unsigned long long>(stats.namedOtherwise),
        static_cast<unsigned long long>(stats.strayBlocks));
  }
  if (stats.amongWrittenOver != 0) {
    LogInfo(
        "Ext2 search: %llu deleted files that fill their last block lie between deleted files "
        "whose ends newer files wrote over; they may have been written over too, and are "
        "written partial",
        static_cast<unsigned long long>(stats.amongWrittenOver));
  }
  if (stats.strayBudgetSpent) {
    LogInfo("Ext2 search: free blocks past %llu MiB were not read for removed folders' records",
            static_cast<unsigned long long>(kStrayReadBytes >> 20));
  }
  if (stats.harvestedPlaced != 0) {
    LogInfo("Ext2 search: %llu deleted entries named from a folder's slack placed in that folder",
            static_cast<unsigned long long>(stats.harvestedPlaced));
  }
  if (stats.emptyDeleted != 0) {
    LogInfo("Ext2 search: %llu deleted files listed with size 0 (their size and blocks were cleared); nothing of them "
            "is recovered",
            static_cast<unsigned long long>(stats.emptyDeleted));
  }
}

IQuickFileSystemSearchController* CreateExt2QuickSearch() { return new (std::nothrow) CExt2QuickSearch(); }
