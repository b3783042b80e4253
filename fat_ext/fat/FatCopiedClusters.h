// Deleted files' clusters that hold a copy of another file's cluster. A driver that rewrites a
// file whole (mtools appending to a file) writes the new copy into the lowest free clusters and
// frees the old one: deleted files' clusters then hold pieces of another file's earlier copy,
// and neither the FAT nor the folders keep any trace of it. The pieces are known by their bytes:
// a cluster equal to a cluster of another file at another offset within that file.
#pragma once

#include <cstdint>
#include <vector>

class IStorageDevice;

// One file as laid out: its clusters in file order, 0 where a cluster's place is unknown.
struct FatLaidOutFile {
  std::vector<uint32_t> clusters;
  uint64_t size = 0;
  bool live = false;
  uint64_t written = 0;  // write time (FILETIME); deleted files only
  uint64_t created = 0;  // creation time (FILETIME); deleted files only
};

struct FatClusterReader {
  IStorageDevice* device = nullptr;
  uint64_t origin = 0;  // sector of cluster 2
  uint32_t sectorsPerCluster = 1;
  uint32_t sectorSize = 512;
  // Bytes read at most for the deleted files' clusters and for the live files' clusters.
  uint64_t deletedBudget = 0;
  uint64_t liveBudget = 0;
};

// For each file, the positions (indexes into its clusters) of the clusters that are not its own:
// a deleted file's cluster whose bytes (neither constant nor met twice within either file, nor
// shared by more files than a copy spreads over) are those of another file's cluster at another
// offset within that file. A live file's chain holds its bytes, so a deleted file loses every such
// cluster to it. Between two deleted files the one written later keeps it; at equal times the one
// whose first cluster goes on from the other's bytes in the cluster before it loses them, with
// every cluster of it holding the other's at the same shift (a copy of the other began before
// it); then the one that holds no live file's piece (one that does took a rewritten file's copy),
// then the one sharing bytes with more deleted files (a file rewritten whole leaves its earlier
// copies over the freed clusters of several files, each of which holds pieces of that one file),
// and then the one holding it at the larger offset (a copy runs on from the clusters freed before
// it). The same bytes at the same offset are a copy of a file, which both keep, unless the shorter
// file ends inside that cluster and the bytes past its end are not alike but run on as the longer
// file's: then the shorter file's cluster is a copy of the longer one's, and it loses it. A deleted
// file's cluster that begins as a live file's cluster at another offset and holds only zeros
// from some byte on, where the live one does not, is the last cluster of that file's earlier copy
// (its writer zeroed it past the copy's end), and the deleted file loses it too. Live files
// never lose.
std::vector<std::vector<uint32_t>> FindCopiedClusters(const FatClusterReader& reader,
                                                      const std::vector<FatLaidOutFile>& files);
