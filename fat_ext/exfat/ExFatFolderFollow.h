// The rule by which both exFAT scans read a deleted folder on past its known clusters, once its
// chain is gone (the driver zeroes it, or the folder shrank to its first cluster before it was
// removed).
//
// The driver grows a folder into the first free cluster after its last one: its next cluster lies
// after the last known one, past the clusters files and folders held at the time. What the scan
// knows to be taken is stepped over; a free cluster holding something else (a file's data, another
// folder's entries) is probed past, a bounded number of times, as the FAT walker probes on past
// free clusters that are no folder's. A cluster continues the folder only when its first entry
// agrees with how the folder's last known cluster ended: the rest of an entry set cut there, or a
// new set when none was. The rest of a cut set may be alike in several folders' clusters (long
// names that differ in their first 15 letters only): the cut set names its file's first cluster,
// and the driver grew the folder just before it wrote that file, so the cluster before the file's
// is taken first where it completes the set (the deleted-file scan), and of several cut sets one
// cluster completes, the one whose file came first keeps it (the complete scan's join).
//
// Several folders removed together fill side by side, and each one's next cluster is looked for
// before the others' are known: a cluster that opens with a new set agrees with every folder that
// ended between sets. The driver grew such a folder when it wrote the set that no longer fitted,
// after the folder's last file, and most often wrote that set's file right after: the file the
// cluster names first lies after the last one of the folder it continues. Where it lies before
// this folder's last file and after another open folder's, the other folder grew there.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// Free clusters probed for one next cluster of a folder, and in all of one scan's folders.
inline constexpr uint64_t kExFatFolderGapProbes = 4096;
inline constexpr uint64_t kExFatFolderProbes = uint64_t{1} << 20;

enum class ExFatFolderProbe {
  kOther,      // the cluster holds something else: probe on
  kContinues,  // the folder's next cluster
};

// Whether a cluster whose first entry is of firstType may follow one that ended inside an entry
// set whose next entry is a stream entry (kStream), a name entry (kName), or ended between sets
// (kNone).
enum class ExFatSetCut { kNone, kStream, kName };
bool ExFatContinuationAgrees(ExFatSetCut cut, uint8_t firstType);

// A folder still open when another is followed: the last cluster known to be its and the first
// cluster of the last file its entries name (0 when none names one).
struct ExFatOpenFolderEnd {
  uint32_t last = 0;
  uint32_t lastFile = 0;
};

// Whether the cluster at `cluster`, opening with a new set whose file starts at firstFile, is
// rather the next cluster of one of the others (folders that ended between sets) than of the
// folder whose last file starts at ownLastFile. Unknown first clusters (0) tell nothing.
bool ExFatAnotherFolderGrewThere(uint32_t cluster, uint32_t firstFile, uint32_t ownLastFile,
                                 const std::vector<ExFatOpenFolderEnd>& others);

// The first cluster of the first whole set in a folder's cluster that names one, 0 when none.
uint32_t ExFatFirstNamedCluster(const uint8_t* buffer, size_t size, uint32_t sectorShift,
                                uint32_t clusterShift, uint64_t sectorLimit);

class CExFatFolderFollower {
 public:
  // firstUntaken(c): the first cluster from c on that the scan does not know to be taken (limit
  // or more when none). probe(c): what that free cluster holds for the folder. The folder's next
  // cluster after last, 0 when none within the probes.
  uint32_t Next(uint32_t last, uint32_t limit,
                const std::function<uint64_t(uint64_t)>& firstUntaken,
                const std::function<ExFatFolderProbe(uint32_t)>& probe);
  void Reset() { probes = 0; }
  uint64_t Probes() const { return probes; }

 private:
  uint64_t probes = 0;
};
