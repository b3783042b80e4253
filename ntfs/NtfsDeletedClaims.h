// The clusters that a volume's deleted records name, and when each record may have written them.
//
// The $Bitmap tells which clusters the volume uses now, not which deleted file wrote a free one
// last: when a deleted file's clusters went to a newer file that was deleted in turn, both records
// name them and only the newer one's bytes are there. A deleted file keeps a cluster that another
// deleted record names only where that record was last changed before the file was created (so
// the file's bytes came after all of that record's); anywhere else the cluster cannot be proven
// the file's own and becomes a stretch of unknown place, which the writer counts missing.
//
// A record's sequence number counts its lives: ntfs-3g and Windows raise it when the record is
// freed, and a new file takes the record as it is. A record's first life is most often a file
// removed with the deleted files whose records are still read (a removed tree whose first records
// went to the files written after it), and it is taken for one of them. Any life past the first
// was a file or folder given the record after another had left it, and removed in turn, its
// clusters named nowhere since: a file's data or a folder's index blocks (its files may still name
// it as their folder, but none tells where its blocks were) may lie in any free cluster after a
// deleted file left it, and those bytes would be there now. A deleted file created before such a
// record's last change cannot prove its free clusters its own: they are still read (most often the
// bytes are the file's), but counted missing, so the file is partial, never done.
//
// A compressed file names fewer clusters than it wrote: ntfs-3g writes a unit's data plain into
// clusters following the unit's first ones, then compresses it and frees what the compressed
// form does not need. Those freed clusters keep that file's plain bytes while no record names
// them, so every record, in use or deleted, claims them as the unit's shadow.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

class CNTFSFileProperties;
class CNTFSFileRecordSet;

class CNtfsDeletedClaims {
 public:
  // Notes the clusters every non-resident attribute of a deleted record names (its data, named
  // streams, security descriptor, a folder's index blocks and bitmap, ...), the shadows of the
  // compressed units of any record (see above; clusterBytes bounds a shadow by the data's size,
  // 0: the whole unit) and the record's times. owner tells the record from every other record of
  // the volume (its number, or its position on the device); notes of one owner add up.
  void Note(CNTFSFileRecordSet* pSet, uint64_t owner, uint64_t clusterBytes = 0);
  // Ends the notes: Revise answers from what was noted before.
  void Seal();
  // Rewrites the runs of the deleted file owner's properties: the clusters another record may
  // have written since become runs of unknown place (compressed and encrypted data, read in whole
  // units, end at the first of them); the ones only a forgotten life may have written (see above)
  // become past-cut runs, read but counted missing (encrypted data end at the first of them).
  // False when nothing changed.
  bool Revise(CNTFSFileProperties* pProperties, uint64_t owner);

  bool Empty() const { return claims.empty(); }

  // What the revisions took, for the scans' log lines.
  uint64_t filesCut = 0;
  uint64_t clustersCut = 0;
  // The files whose clusters a forgotten life may have written, and those clusters.
  uint64_t filesUnproven = 0;
  uint64_t clustersUnproven = 0;

 private:
  struct Owner {
    int64_t born;  // no bytes of the record were written before this time
    int64_t last;  // none were written after this one
  };
  struct Claim {
    uint64_t first;
    uint64_t end;
    uint32_t owner;
  };
  // A stretch of clusters over which the same records claim: the latest-changed of them and
  // the latest-changed other one (kNone where there is no other).
  struct Segment {
    uint64_t first;
    uint64_t end;
    uint32_t owner1;
    int64_t last1;
    int64_t last2;
  };
  static constexpr uint32_t kNone = UINT32_MAX;
  // Segment visits all revisions may make; past it, what is left of a file is not proven its own
  // (a hostile volume of countless overlapping records must not make the scan quadratic).
  static constexpr uint64_t kVisitBudget = uint64_t{1} << 26;

  std::unordered_map<uint64_t, uint32_t> ownerIndex;
  std::vector<Owner> owners;
  std::vector<Claim> claims;
  std::vector<Segment> segments;
  // The latest last change of a record that shows two lives or more before its own (kNoneForgotten:
  // none), the latest time at which a forgotten life can have ended, with that record's owner;
  // and the latest of every other owner's.
  static constexpr int64_t kNoneForgotten = INT64_MIN;
  int64_t forgotten = kNoneForgotten;
  uint64_t forgottenOwner = UINT64_MAX;
  int64_t forgottenSecond = kNoneForgotten;
  uint64_t visits = 0;
  bool sealed = false;
};
