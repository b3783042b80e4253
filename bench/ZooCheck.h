// The one truth check of the zoo of untidy disks: a disk's deleted-file scan and complete scan run
// through the program's own road (partition table reader and volume probes, the two controllers,
// the evaluation and tree builds, the recovery writer), and every file they offer is judged against
// the disk's truth manifest:
//   - nothing reported done whose bytes differ from the truth's ("lies"), and no deleted file
//     listed done inside a folder of the truth that never held it (on exFAT also below a lost
//     folder, where the deleted folders found keep their names);
//   - every current volume offered by the complete scan (as many as its four trees hold) with its
//     true start and a length that holds its files; no volume offered that the truth does not
//     hold; an old layout's remnant only beside the current volumes, never in one's place;
//   - every live file of an offered current volume listed and byte-exact, and every recoverable
//     deleted file listed by the complete scan, byte-exact or marked partial ("dropped" otherwise);
//     a live file of a volume formatted larger than its partition, cut where the next volume
//     begins, may be partial, but when an independent tool still brings it back byte-exact and
//     the next volume covers the whole claim (its allocation map tells what it wrote over), it
//     comes back with the true bytes (done, or partial with them);
//   - the disk image unchanged by the run.
// A deleted exFAT or FAT file written done with a later file's bytes, where nothing left on the
// disk tells that the later file was there (or that it lay there), is counted apart
// ("unprovable"), not as a lie: see UnprovableOverwrite below. So is a deleted ext2/3 file whose
// blocks or inode a later file took unseen (UnprovableExtOverwrite). So is a file listed under a
// lost folder written done with bytes no file of its name had, where the truth holds a deleted file
// of its name and size so written over: its folder is not known, so it may be that file. A
// recoverable deleted file listed under a lost folder by its name and size, partial, counts as
// listed (LostPartials).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fixtures/Content.h"
#include "tests/fixtures/Zoo.h"

namespace nvk::zoo {

struct ZooFigures {
  uint64_t volumesTrue = 0;     // current volumes of the truth
  uint64_t volumesOffered = 0;  // trees the complete scan offered
  uint64_t exact = 0;           // files written done and byte-exact (both scans)
  uint64_t partial = 0;         // files written and marked partial
  uint64_t intact = 0;          // of those, files whose bytes are all the truth's all the same
  uint64_t lies = 0;            // files written done whose bytes the truth does not hold
  uint64_t dropped = 0;         // live or recoverable files not listed, or not written whole
  uint64_t unmatched = 0;       // files written done that the truth names nowhere (not judged)
  uint64_t unprovable = 0;      // deleted files written done with bytes of later files nothing
                                // left on the disk places there (not a violation)
  uint64_t violations = 0;      // every finding below counts one
  std::vector<std::string> findings{};

  void Add(const ZooFigures& other);
};

struct ZooCheckOptions {
  // A folder the writer may write one recovered file at a time into (each is removed once read).
  std::string workDir{};
  bool deletedScan = true;
  bool completeScan = true;
};

// Runs both scans over the disk and judges them. Never throws for what the scans do; a disk that
// cannot be opened is one finding.
ZooFigures CheckZooDisk(const nvk::test::ZooDisk& disk, const ZooCheckOptions& options);

// Whether the complete scan owes a current volume a tree (its bytes on the disk given): one that
// holds entries does, and so does an empty one while a structure that states it is left. An empty
// FAT12/16 whose boot sector is gone (neither keeps a copy of it) leaves two FAT copies and a root
// of a label at most, which tell it from no older layout's remnant; no file is lost by not
// offering it. An ext2/3 volume is found from its superblock copies alone: one of a single group
// whose main superblock is gone (a wiped first 4 KiB sector) has none left to be found by.
bool OwedATree(const nvk::test::ZooVolume& v, std::string_view bytes);

// "volumes true=T offered=O files exact=E partial=P intact=I lies=L dropped=D unmatched=U
// unprovable=N violations=V".
std::string FiguresText(const ZooFigures& f);

// One file of a content plan through its life: its bytes when it was deleted (or at the plan's
// end), and the indexes of the plan steps that made and deleted it.
struct ZooFileLife {
  std::string path{};
  std::string bytes{};
  size_t created = 0;
  size_t deleted = SIZE_MAX;  // SIZE_MAX: never deleted
  // An earlier copy of a file that a writer wrote anew when it changed (`created`: the step that
  // wrote the copy, `deleted`: the one that wrote the next and freed this one's clusters). The
  // truth holds only the file's last bytes; the copy's entry was taken by the next copy.
  bool copy = false;
};
// `rewrites`: the writer writes a changed file whole into free clusters and frees the clusters of
// the copy before (mtools: mcopy -o on every append, write into it and new time), so that each
// earlier copy is a later file deleted since for the files deleted before it was written.
std::vector<ZooFileLife> FileLives(const nvk::test::Content& plan, bool rewrites = false);

// A first cluster no trace names (a long-name run whose short entry is lost, an exFAT set): the
// file's bytes may lie anywhere.
inline constexpr uint64_t kAnyCluster = UINT64_MAX;

// What is left anywhere in a disk's bytes of the entries that once named files: whether an entry
// that could have named a file of this name and length is still there, in use or not, and where
// such entries say its bytes began.
class EntryTraces {
 public:
  virtual ~EntryTraces() = default;
  virtual bool Holds(const std::string& utf8Name, uint64_t length) const = 0;
  // The first clusters the entries held give the file, kAnyCluster for one that gives none;
  // empty where nothing is held.
  virtual std::vector<uint64_t> FirstClusters(const std::string& utf8Name, uint64_t length) const {
    return Holds(utf8Name, length) ? std::vector<uint64_t>{kAnyCluster} : std::vector<uint64_t>{};
  }
  // Where each entry held says the file's bytes lie: from its first cluster (kAnyCluster: it
  // gives none) contiguous for the file's size (kRun), along the chain the allocation table holds
  // from there (kChain, the first cluster itself included), or either (kRunOrChain: a FAT entry
  // does not tell which). Empty where nothing is held.
  struct Place {
    enum class Kind { kRunOrChain, kRun, kChain };
    uint64_t first = kAnyCluster;
    Kind kind = Kind::kRunOrChain;
    // FAT, a long-name run cut at a sector's end with its set's rest lost (it gives no first
    // cluster): the long name and size of the whole set right before it in the sector, where one
    // is there; a folder's entries follow each other in the order its files were made.
    std::u16string after{};
    uint64_t afterSize = 0;
  };
  virtual std::vector<Place> Places(const std::string& utf8Name, uint64_t length) const {
    std::vector<Place> out;
    for (const uint64_t first : FirstClusters(utf8Name, length)) out.push_back({first});
    return out;
  }
};

// The exFAT file entry sets found anywhere in the bytes given (a volume's), in use or not, wherever
// they lie (in folders, in free clusters, in the slack after a file's last byte), by the data
// length of their stream entry and the name units of their first name entry.
class ExfatEntrySets final : public EntryTraces {
 public:
  explicit ExfatEntrySets(std::string_view image);
  bool Holds(const std::string& utf8Name, uint64_t dataLength) const override;
  // Each set's first cluster from its stream entry: kRun where the set says NoFatChain, kChain
  // where the table chains it. A first name entry whose stream entry is not before it places the
  // file through the stream entries left anywhere of the name's hash and length and the file's
  // data length, and nowhere when none is left; kAnyCluster where the hash is not known (a name
  // with a character whose up-case needs the volume's table, which is not read).
  std::vector<Place> Places(const std::string& utf8Name, uint64_t dataLength) const override;

 private:
  std::map<std::string, std::vector<Place>> keys;
  std::map<std::string, std::vector<Place>> streams;  // by StreamKey
};

// The FAT folder entries found anywhere in the bytes given (a volume's), in use or deleted,
// wherever they lie: the runs of long-name pieces (each run the part of one set that lies within a
// sector of the disk, of `sectorBytes`, or a set across a sector's end whose rest at the next
// sector's start goes on from it), and the short entries by their extension, the second
// letter of their name (the first is lost on deletion) and their size. A file is held where a run
// could be a part of its name's set (one that lacks the piece of order 1 only where it bears the
// sum of a short name the name could have been given), or where a short entry could be its
// name's with its size. What cannot be told apart counts as a trace.
class FatEntrySets final : public EntryTraces {
 public:
  explicit FatEntrySets(std::string_view image, size_t sectorBytes = 512);
  bool Holds(const std::string& utf8Name, uint64_t length) const override;
  // The first cluster of each short entry held (the one ending a long-name run held, or one
  // alone), read both as its low word and with the high word of FAT32 where that is not 0.
  std::vector<uint64_t> FirstClusters(const std::string& utf8Name, uint64_t length) const override;
  std::vector<Place> Places(const std::string& utf8Name, uint64_t length) const override;

 private:
  // The traces held, each by its first cluster; stops at the first one when `all` is false.
  std::vector<Place> Find(const std::string& utf8Name, uint64_t length, bool all) const;

  struct ShortEntry {
    std::string letters{};  // extension and second letter, upper-case
    std::vector<uint64_t> firstClusters{};
  };
  struct LongRun {
    std::vector<std::string> pieces{};  // name units, highest order first
    std::vector<uint8_t> orders{};      // their order bytes, 0 where deleted
    bool endsAtShort = false;           // the set's short entry follows: the last is of order 1
    uint64_t length = UINT64_MAX;       // the size its short entry in use gives, else any
    uint8_t sum = 0;                    // the sum of its short entry's name its pieces bear
    std::vector<uint64_t> firstClusters{kAnyCluster};  // its short entry's, where that follows
    std::u16string after{};  // the whole set right before it in its sector: its name
    uint64_t afterSize = 0;  // and its short entry's size
  };
  // A run cut at a sector's end (`next`) made whole by its set's rest at the next sector's start,
  // where that rest goes on from it consistently; returns where its short entry lies (`next`
  // where the rest does not go on from it).
  static size_t GoOnInNextSector(std::string_view image, size_t sector, size_t next, LongRun& run);

  std::vector<LongRun> longRuns;
  std::map<std::string, std::vector<size_t>> runsByPiece;
  std::multimap<uint32_t, ShortEntry> shortEntries;  // by size
};

// Where on a FAT volume a scan read a written file, in the clusters its entries number, and the
// volume's allocation table as it is on the disk.
struct FatPlaces {
  uint64_t clusterBytes = 0;
  // The cluster each cluster-long part of the written file was read from, in turn (kAnyCluster
  // for a part whose place the scan did not know).
  std::vector<uint64_t> clusters{};
  // The table's entry of each cluster (0 for free, bad or end of chain); empty where the table
  // was not found, so that no chain is known.
  std::vector<uint32_t> table{};
};

// Whether a folder directly under a tree's root, of this name, is one the program made for what
// it found without a place (a lost folder): the deleted-file scan's "LostFiles", the complete
// scan's "LostFiles1", "LostFiles2" ..., the FAT complete scan's "Lost Folders", and on ext2/3
// (`type` "ext2", "ext3") a removed folder no record names any more, which the program names after
// its inode ("Inode_" and the number in hex): its files keep their names, where it lay is not
// known.
bool IsLostFolderName(std::string_view name, std::string_view type);

// The files a scan listed under a lost folder and wrote partial, by exact name and size. A
// recoverable deleted file the scan did not list in its folder counts as listed, partial, where
// one of these bears its name and size: the user sees it listed and marked partial, which is
// honest where the scan cannot vouch for its bytes (its clusters are tied with another deleted
// file's claim). Each lost file stands for one truth file at most, so that a name shared by
// several deleted files of a size credits as many of them as there are such lost files.
class LostPartials {
 public:
  void Add(const std::string& name, uint64_t size) { ++count[{name, size}]; }
  // Whether a lost file of this name and size is left to stand for a truth file; takes it.
  bool Take(const std::string& name, uint64_t size) {
    const auto it = count.find({name, size});
    if (it == count.end() || it->second == 0) return false;
    --it->second;
    return true;
  }

 private:
  std::map<std::pair<std::string, uint64_t>, size_t> count;
};

// Whether a deleted file (exFAT or FAT) that a scan wrote done with bytes that are not its own
// (`written`) was written over in a way nothing on the disk shows: every 512-byte piece that
// differs from its own bytes holds the bytes of a file made after its deletion and deleted since
// (from a 512-byte boundary of that file, to its end at most; after them what lay there before:
// the file's own bytes, or those another such file, deleted before that one was made, wrote there
// from the same place, and so on down), and those later files left nothing on the disk that
// places those bytes there. A later file's bytes prove a piece only from 32 of them on (8 where
// one of them ends), or read on from the piece before. Zeros from such a file's end to the written
// file's end, inside one cluster (`places` gives its size), are what lay under it where a folder
// that grew after the file's deletion was removed before that file was made: the driver zeroed the
// folder's new cluster, and the later file wrote over the few entries the folder put there.
// `ownShas`: the truth's sha256s of the file's deleted entries; `truthDeleted`: path + '\n' +
// sha256 of the volume's deleted files in the truth (a later file must be one, else the plan is not
// the disk's).
//
// A later file leaves nothing where no entry set of it is left anywhere on the disk (`traces`):
// the file's clusters are free, its own entries intact, the entries that named the later file
// gone: no scan can tell. Where `places` is given (where the scan read the file, and the volume's
// allocation table) it leaves nothing there either where its surviving entries place none of its
// bytes at the piece. On FAT: the piece's cluster lies neither in the run each such entry implies
// (its first cluster on, contiguous for the file's size) nor in the chain the table still holds
// from that first cluster (a first cluster without a high word counts at every high word the
// table reaches: some drivers clear it on deletion). On exFAT the set's stream entry tells which:
// a NoFatChain set places its bytes in its contiguous run only; a chained one at its first
// cluster and along the chain the table holds from there only, and the driver zeroes a freed
// file's chain (or another file's chain now starts there), so a chained later file's bytes past
// its first cluster are placed nowhere the disk still shows. A FAT driver zeroes a deleted file's
// chain, so a later file grown in turns with others (fragmented) and deleted keeps only its first
// cluster: where it went on is lost. The earlier file's entry then tells the same story whether it
// was deleted before the later file took its clusters or after it (its bytes intact): only the
// bytes differ, which no scan knows, and a scan that distrusted such clusters would make intact
// files partial. Where a surviving entry does place the later file's bytes at the piece (its run or
// chain covers it), the disk tells; where one names no first cluster, or the piece's place or the
// table is not known, nothing rules that out: either way it stays a lie.
bool UnprovableOverwrite(const std::vector<ZooFileLife>& lives, const EntryTraces& traces,
                         const std::string& path, const std::set<std::string>& ownShas,
                         const std::set<std::string>& truthDeleted, const std::string& written,
                         const FatPlaces* places = nullptr);

// An ext2 or ext3 volume as its bytes are now (a view of them, which must outlive it): its
// bitmaps, every inode's block map as its pointers and the pointer blocks they name read now (in
// use or deleted: a deleted inode keeps its pointers on these volumes), and the folder records
// left anywhere in its bytes. What cannot be read (a superblock not found, a group whose bitmaps or
// inode table lie outside the volume, maps longer than the volume could hold) reads as "in use" and
// "named", so that nothing the volume could say is taken as unsaid.
class ExtVolume {
 public:
  explicit ExtVolume(std::string_view volume);
  // Whether the superblock and every group's descriptors were read, and every map indexed.
  bool Read() const { return read; }
  uint64_t BlockBytes() const { return blockBytes; }
  // Whether the block bitmap marks the block in use (true where not known).
  bool BlockInUse(uint64_t block) const;
  // Whether the inode bitmap marks the inode in use (true where not known).
  bool InodeInUse(uint32_t inode) const;
  // The size the inode holds (UINT64_MAX where it is not on the volume).
  uint64_t InodeSize(uint32_t inode) const;
  // The inode's block map, by logical block (0 for a hole), up to its last block named; the
  // pointer blocks it reads through go to `pointerBlocks` when given.
  std::vector<uint64_t> BlockMap(uint32_t inode,
                                 std::vector<uint64_t>* pointerBlocks = nullptr) const;
  // Every inode whose map names the block, with the logical block it names it as.
  std::vector<std::pair<uint32_t, uint64_t>> Naming(uint64_t block) const;
  // Whether a block of the volume other than `except` reads as a pointer block (every word a
  // block of the volume or 0, the blocks first) naming `block` at `slot` (at any, UINT64_MAX).
  bool PointerBlockNames(uint64_t block, uint64_t slot, const std::vector<uint64_t>& except) const;
  // Whether a folder record (in use or not, anywhere in the volume's bytes) names the inode by
  // this name.
  bool RecordNames(const std::string& name, uint32_t inode) const;

 private:
  struct Group {
    uint64_t blockBitmap = 0, inodeBitmap = 0, inodeTable = 0;
    bool readable = false;
  };
  std::string_view bytes;
  bool read = false;
  uint64_t blockBytes = 0;
  uint64_t blocks = 0;  // blocks of the volume the superblock counts and the bytes hold
  uint64_t firstDataBlock = 0;
  uint64_t blocksPerGroup = 0;
  uint64_t inodesPerGroup = 0;
  uint64_t inodes = 0;
  uint64_t inodeBytes = 0;
  std::vector<Group> groups;
  std::map<uint64_t, std::vector<std::pair<uint32_t, uint64_t>>> naming;
  // The blocks that read as pointer blocks: the block each names, at each slot.
  std::multimap<uint64_t, std::pair<uint64_t, uint64_t>> pointed;  // named -> (pointer block, slot)

  std::string_view Block(uint64_t block) const;
  std::string_view Inode(uint32_t inode) const;
};

// Where a scan read a written deleted file of an ext2/3 volume: the inode its record names, and
// the block each block-long part of the file was read from, in turn (kAnyCluster for a part whose
// place the scan did not know).
struct ExtRead {
  uint32_t inode = 0;
  std::vector<uint64_t> blocks{};
};

// Whether a deleted ext2/3 file that a scan wrote done with bytes that are not its own
// (`written`), read through the inode its record names, was written over in a way nothing on the
// volume shows. The volume's drivers write whole blocks: a file's bytes at offset o lie in its
// block o / blockBytes, at offset o % blockBytes, and its last block holds zeros past its end.
// Two histories leave a deleted record and its inode telling a story the bytes belie:
//  - The inode is the file's own still (its size), but blocks it names hold another file's: one
//    made after the file's deletion and deleted since, which took the freed block. Every block
//    part that is not the file's own holds such a file's block (its bytes from a block boundary,
//    zeros after its end), and nothing left on the volume places that file's block there: the
//    block is free in the bitmap, no inode in use names it, no inode (other than the one read)
//    names it as that block of a file, and no pointer block (other than the read inode's own)
//    names it at that block's slot. A later file's inode freed, then taken with its pointer block
//    by a newer file, leaves exactly that: nothing.
//  - A file made after the file's deletion and deleted since took the freed inode: the inode
//    holds that file's size and block map (the drivers keep a deleted inode's pointers), and the
//    record of the file read is the inode's only name left. The bytes written are then that later
//    file's, read through the map the inode holds now, its blocks unseen as above (or written
//    over in turn by files made after its deletion). Where a record of the later file naming the
//    inode is left anywhere on the volume (in use or in a folder's slack), the volume tells that
//    the inode was that file's: no longer the file whose record was read.
// A block may hold, instead of a later file's bytes, a folder block of a folder made after the
// file's deletion and emptied since (the truth holds every file it held deleted): folder records
// packed as they are written, zeros after the last, whose names are "." and ".." or two or more
// of that folder's own. Where that block lay in the folder is not known, so any inode (other than
// the one read) or pointer block naming the block, or a record of the folder naming the inode,
// keeps it a lie.
// Either way a record of the file read names the inode (a scan that read another inode read what
// its record does not say), the inode is free in the bitmap, and the blocks read are the ones its
// map names now (a scan that read elsewhere read what nothing on the volume names). Every later
// file must be deleted in the truth with these bytes (`truthDeleted`, as for UnprovableOverwrite),
// so that a live file's bytes stay a lie. A later file's block counts from 32 of its bytes on (8
// where it ends there), and not where those bytes are all zero.
bool UnprovableExtOverwrite(const std::vector<ZooFileLife>& lives, const ExtVolume& volume,
                            const ExtRead& read, const std::string& path,
                            const std::set<std::string>& ownShas,
                            const std::set<std::string>& truthDeleted, const std::string& written);

}  // namespace nvk::zoo
