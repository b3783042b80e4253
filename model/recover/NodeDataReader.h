// Reads a found file's content by byte offset straight from the scanned device, for any result
// node that carries its partition's position, a size and a run list (not only NTFS ones).
#pragma once

#include <cstdint>
#include <memory>

class CFileNode;
class IStorageDevice;

class CNodeDataReader {
 public:
  CNodeDataReader() = default;
  ~CNodeDataReader() { Close(); }
  CNodeDataReader(const CNodeDataReader&) = delete;
  CNodeDataReader& operator=(const CNodeDataReader&) = delete;

  // False (nothing kept) for a node without partition position, properties, size or runs.
  bool Open(IStorageDevice* pDevice, CFileNode* pNode);
  // Copies up to nLength bytes from i64Offset; false at or past the end and when a read fails
  // (*pnRead then counts what was copied). A file whose runs are shorter than its size gives
  // the bytes the runs cover.
  bool Read(int64_t i64Offset, void* pBuf, uint32_t nLength, uint32_t* pnRead);
  void Close();

 private:
  IStorageDevice* device = nullptr;
  CFileNode* node = nullptr;
  uint32_t clusterSize = 0;
  uint32_t sectorsPerCluster = 0;
  uint64_t fileSize = 0;
  int64_t partitionStart = 0;
  std::unique_ptr<uint8_t[]> buffer;  // 8 clusters
};

// Gives a recycled data file back the name it had before it was recycled, read from the path
// stored in its index file; leaves the name alone on any failure.
void RestoreRecycledFileName(IStorageDevice* pDevice, CFileNode* pDataNode, CFileNode* pIndexNode);
