// The directory collector of the exFAT complete search: the sectors of directory entries the walk
// meets, in ascending order, are gathered into directory records (one per directory cluster
// seen). Each entry set (file, stream and name entries) that passes its checks becomes a file
// record, one that fails is stepped over; a root directory's label, allocation bitmap and up-case
// entries are noted. An entry set cut at a record's end is kept as a head, the entries that open
// a record as a tail, and a head and a tail are joined where the set's checksum says they belong
// together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fat_ext/exfat/ExFatBootSector.h"
#include "fat_ext/exfat/ExFatCandidateStore.h"
#include "fat_ext/exfat/ExFatPartition.h"

// A deleted entry set cut at a record's end whose rest no record completed: what its file and
// stream entries name, under the first sector of the record that held it.
struct ExFatCutHead {
  uint64_t recordSector = 0;
  ExFatFileRecord record;  // no name: the name entries that finish it are gone
  // Instead the rest of a set whose head a later file's last piece wrote over, ending at the end
  // of the sector recordSector with nothing after it: only its stream entry's claim (no times).
  bool headless = false;
};

// Builds directory records from the sectors the controller hands over in ascending order.
class CExFatDirectoryCollector {
 public:
  void Init(uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit);
  // False keeps the current record open for the next sector. avail: bytes readable from bytes
  // (at least the sector; the two following sectors when the device has them).
  bool ParseSector(uint64_t sector, const uint8_t* bytes, size_t avail);
  // Whether the sector, met while a record reads on from the sectors before it with no set left
  // open, opens with the rest of a set cut at an earlier folder cluster's end (its checksum says
  // so): it is that folder's next cluster, not more of the open record, which the last cluster
  // of another folder ending at a set's end left open. The caller flushes the open record first,
  // so that the sector opens a record of its own, which the cut set's head is joined to.
  bool OpensRestOfEarlierHead(uint64_t sector, const uint8_t* bytes, size_t avail) const;
  // The last sector parsed gave no entry: its first slot ended the walk.
  bool LastSectorTookNothing() const { return lastTookNothing; }
  // The finished current record when it has files or is a root directory.
  std::unique_ptr<CExFatDirectoryRecord> Flush();
  // A sector whose first entry ends the walk: an open record without files is forgotten.
  void EndWithoutEntries();
  // A sector whose first slot holds no entry, called after the record before it was flushed: a
  // later file's last piece may cover the start of a removed folder's cluster and leave the
  // entry sets after it. Each set that begins at a later slot is taken only whole (file, stream
  // and name entries, as many as the file entry counts, read on into the following sectors of
  // avail) and with its checksum holding; the bytes before it, never parsed as entries, are
  // nothing a walk would read. A set the sector's end cuts, sound up to there, is kept as a
  // split head for the sector holding its rest. True when a set was taken: the record (marked
  // kExFatRecLateStart) stays open for the sectors after.
  bool TakeLateSets(uint64_t sector, const uint8_t* bytes, size_t avail);
  void Clear();
  // A volume a boot sector states: its first sector, its length in sectors, and where its clusters
  // lie (the cluster heap's offset from the start, sectors per cluster). A cut set is never joined
  // to a rest that lies in another stated volume than its head (ApartByVolumes), nor, inside one,
  // to a rest that opens no cluster of it (OpensNoCluster).
  void NoteVolume(uint64_t start, uint64_t sectors, uint64_t heapOffset, uint32_t clusterSectors);
  // Whether the sectors a and b lie in volumes that boot sectors state, and in no such volume
  // together: the rests of sets whose names agree past their first name entry complete one
  // another by their checksums, so a head in one volume would take the rest that opens another
  // volume's folder (and put its file there, read in that volume's numbering). Where a sector lies
  // in no stated volume (its boot sectors gone) nothing tells them apart.
  bool ApartByVolumes(uint64_t a, uint64_t b) const;
  // Whether the rest at sector `rest` can be no continuation of a folder whose cut set lies at
  // sector `head`: a volume stated by its boot sector holds both, and the rest begins at no
  // cluster's first sector of it. A folder grows by whole clusters, so the rest of a set cut at a
  // cluster's end opens the folder's next cluster. Every file of alike names cut at the same point
  // has the same rest (the checksum covers the names), so a rest met inside a cluster (an older
  // folder's entries left after a later file's last piece) completes such a set by its checksum
  // too, and would take the file into that older folder. Where no boot sector states the volume,
  // the clusters are not known and nothing is refused. A boot sector alone may be the backup
  // (twelve sectors past the volume's start): both layouts count.
  bool OpensNoCluster(uint64_t head, uint64_t rest) const;
  // Whether the rest at sector `rest` opens the cluster right before `fileCluster`, the first
  // cluster of the cut set's file, in a stated volume that holds the head too: the driver grew
  // the folder when the set no longer fitted, just before it wrote the file, into the lowest free
  // cluster, which the file's first then followed. Of several rests that complete a set, that one
  // is its own.
  bool RestBeforeFile(uint64_t head, uint64_t rest, uint64_t fileCluster) const;
  // The tail sector linked to a head sector, the head sector linked to a tail sector (-1 none).
  uint64_t TailOf(uint64_t head) const;
  uint64_t HeadOf(uint64_t tail) const;
  // The split heads still waiting for their rest, of deleted files (not folders) whose stream
  // entry is in the head and names clusters: read once the walk is over, before Clear.
  // Together with them, the rests of deleted sets whose heads a later file's bytes wrote over,
  // each ending at its sector's end with no whole set after it, or running on past it up to the
  // file entry of the next set (TakeLateSets), marked headless.
  std::vector<ExFatCutHead> UnjoinedFileHeads() const;

  uint64_t DroppedRecords() const { return droppedRecords; }
  uint64_t DroppedSplits() const { return droppedSplits; }
  uint64_t DroppedFiles() const { return droppedFiles; }
  // File, stream and name entries inside a directory that failed their checks and were stepped
  // over (the set they belonged to is lost, the rest of the directory read).
  uint64_t SkippedEntries() const { return skippedEntries; }

 private:
  struct Accumulator {
    uint32_t count = 0;
    uint32_t expected = 0;
    uint32_t nameLength = 0;
    ExFatFileRecord record;
    std::u16string units;
    void Clear() { *this = Accumulator{}; }
  };
  void StartEntrySet(const uint8_t* e, uint64_t sector);
  void AddStream(const uint8_t* e, bool firstInSector);
  void AddName(const uint8_t* e, bool firstInSector);
  void CommitEntrySet();
  void SetLabel(const uint8_t* e);
  // lengthHolds: the entry's DataLength passed its checks (else it is dropped).
  void SetBitmap(const uint8_t* e, bool lengthHolds);
  void SetUpcase(const uint8_t* e);
  // The number of entries of the whole, checksum-true entry set at e (0: none).
  uint32_t WholeSetAt(const uint8_t* e, size_t availAfter) const;
  // Whether e begins a set that runs past the entriesLeft slots left in its sector, its entries
  // before that point sound.
  bool CutSetAt(const uint8_t* e, uint32_t entriesLeft) const;
  bool JoinSplitHead(const uint8_t* e, uint32_t entriesLeft, uint64_t sector, size_t availAfter);
  void JoinSplitTail(uint64_t sector, const uint8_t* bytes, size_t avail);
  // A record's first sector that opens with a deleted set's stream entry and the name entries
  // its name needs: what the stream entry names is kept in the record.
  void NoteCutTail(const uint8_t* bytes, size_t avail);
  // The rest of a deleted set at `stream` (ExFatHeadlessSetBefore found it sound) that ends at
  // its sector's end or runs on past it, kept for UnjoinedFileHeads.
  void NoteHeadlessTail(uint64_t sector, const uint8_t* stream);
  bool TryJoin(uint64_t location, const std::vector<uint8_t>& head, const uint8_t* tail,
               size_t tailBytes);
  CExFatDirectoryRecord& Current();
  void NoteLimit(const char* what);

  uint64_t sectorLimit = 0;
  uint32_t clusterShift = kExFatMaxClusterShift;
  uint32_t sectorShift = 9;
  uint32_t entriesPerSector = 16;
  // A stored head: the sector of its file entry (the set's location) and its entries.
  struct SplitHead {
    uint64_t entrySector = 0;
    std::vector<uint8_t> bytes;
  };
  std::map<uint64_t, SplitHead> heads;  // under the head record's first sector
  std::vector<ExFatCutHead> headlessTails;  // rests of sets alone at a sector's end
  std::map<uint64_t, std::vector<uint8_t>> tails;
  std::map<uint64_t, uint64_t> links;      // head sector -> tail sector
  std::map<uint64_t, uint64_t> backLinks;  // tail sector -> head sector
  // A volume stated by a boot sector: [first sector, end), the cluster heap's offset from its
  // first sector and the sectors of a cluster (0: the clusters are not known). backup: the boot
  // sector repeats one noted twelve sectors before (the volume's backup boot sector); confirmed: a
  // backup repeats this one, so it is the volume's main.
  struct StatedVolume {
    uint64_t from = 0;
    uint64_t end = 0;
    uint64_t heapOffset = 0;
    uint32_t clusterSectors = 0;
    bool backup = false;
    bool confirmed = false;
  };
  // Calls what(origin, clusterSectors) for each first sector of a cluster heap that a stated
  // volume holding both a and b may have; false when no stated volume with known clusters does.
  template <typename F>
  bool ForEachHeap(uint64_t a, uint64_t b, F what) const;
  std::vector<StatedVolume> volumes;
  std::unique_ptr<CExFatDirectoryRecord> record;
  Accumulator acc;
  bool lastTookNothing = false;
  bool committed = false;  // a set was committed since the last join attempt began
  uint64_t recordBudget = kExFatRecordLimit;
  uint64_t fileBudget = kExFatFileRecordLimit;
  uint64_t recordsHanded = 0;
  uint64_t filesHanded = 0;
  uint64_t droppedRecords = 0;
  uint64_t droppedSplits = 0;
  uint64_t droppedFiles = 0;
  uint64_t skippedEntries = 0;
  uint32_t limitsLogged = 0;
};
