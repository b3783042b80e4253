// The recovery writer: copies found files and folders from the scanned device (read only) into
// a target folder, one file per found file, with the NTFS roads for resident, compressed and
// encrypted data. Every job also produces a report with one entry per file.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/nodes/Types.h"

class CFileNode;
class IDataRunList;
class IFileProperties;
class IFileRecoverCallback;
class IRecoveryController;
class IStorageDevice;

namespace nvk::platform {
class TargetDir;
class TargetFile;
}  // namespace nvk::platform

// Results of jobs and of single files.
enum : int32_t {
  kRecoverDone = 0,
  kRecoverFailed = 1,
  kRecoverCancelled = 2,
};

enum class RecoveredState : uint8_t {
  kDone,       // every byte came from the disk as stored
  kPartial,    // written, but some bytes could not be read or were not covered by the runs
  kEncrypted,  // ciphertext saved whole for its owner (EFS raw backup stream, or raw when no
               // $EFS); ciphertext with bytes unreadable or missing is kPartial
  kFailed,     // nothing usable is left under its name
  kCancelled,  // the user stopped it; the partly written file is removed
};

const char* RecoveredStateName(RecoveredState state);

struct RecoveredFileReport {
  std::string name;  // the found file's name
  std::string path;  // where it was written; "" when no file stayed
  RecoveredState state = RecoveredState::kFailed;
  uint64_t unreadableBytes = 0;  // failed reads and sectors the device delivered as zeros
  uint64_t missingBytes = 0;     // the runs ended before the size, or left the volume
  bool encrypted = false;        // NTFS-encrypted: what was saved is ciphertext
  bool efsStream = false;        // encrypted: saved as an EFS raw backup stream
  std::string reason;            // why it failed
};

// One piece of a compression unit (16 clusters).
struct CompressionUnitRecord {
  int64_t firstCluster = -1;  // -1: sparse
  uint32_t clusterCount = 0;
  uint32_t unitKind = 0;      // 0 stored, 1 compressed, 2 sparse
};

// Decodes one LZNT1 chunk that starts at chunk and has inputLength bytes available (the chunk's
// own length is taken from its header, cut to what is available). Writes at most capacity bytes;
// returns the bytes decoded, 0 for a capacity below 1 or fewer than 2 input bytes.
int32_t DecodeLznt1Chunk(uint8_t* out, int32_t capacity, const uint8_t* chunk, int32_t inputLength);
// Decodes the gathered data of one compression unit into out, which receives exactly unitBytes
// bytes: each chunk fills its own 4096 bytes (a short chunk is padded with zeros), and a chunk
// header of 0, the end of the input or a chunk reaching past it ends the data (the rest is zero).
void DecodeLznt1Unit(const uint8_t* in, size_t inLength, uint8_t* out, size_t unitBytes);

// Bytes among the first `bytes` of a read whose sector is flagged (one flag per sector).
uint64_t FlaggedBytes(const std::vector<uint8_t>& flags, uint32_t sectorSize, uint64_t bytes);

// The per-job state on which the file-writing steps run.
class CRecoveryWriter {
 public:
  CRecoveryWriter(IFileRecoverCallback* pCallback, IStorageDevice* pDevice)
      : callback(pCallback), device(pDevice) {}

  // Writes the node's data into the open, empty target and sets its times. Fills the report's
  // state, counts and reason; the caller removes the target when the result is not 0.
  int32_t WriteFile(CFileNode* pNode, nvk::platform::TargetFile& file, RecoveredFileReport& entry);

  // Splits the runs into unit records; false when the callback cancelled.
  bool SplitIntoUnits(IDataRunList* pRuns, std::vector<CompressionUnitRecord>& out);

  // True once a write to the target failed for a reason of the target itself (full, I/O error).
  bool TargetFailed() const { return targetFailed; }
  void MarkTargetFailed() { targetFailed = true; }

  IFileRecoverCallback* callback;
  IStorageDevice* device;
  // The scan controller asked where a file lies; the job holds it for as long as this writer
  // lives (null: every file's geometry comes from its partition node).
  IRecoveryController* controller = nullptr;
  int64_t partitionStart = 0;
  uint32_t sectorsPerCluster = 1;
  // The first sector (of the writer's device) past the file's volume: nothing at or past it is
  // read. Set for each file from its partition node and the device's size.
  uint64_t volumeEnd = UINT64_MAX;
  // The job writes the target out before it ends: each file's write-out is started as soon as
  // its bytes are in, so that the disk works while the next files are read, not all at the end.
  bool startWriteOut = false;

 private:
  struct Counters {
    uint64_t unreadable = 0;
    uint64_t missing = 0;
    std::string reason;  // set with the first failure
  };
  // The steps of WriteFile, in their order.
  // Where the file's volume lies (partitionStart, sectorsPerCluster, volumeEnd); false with the
  // reason when it cannot be told.
  bool LocateVolume(CFileNode* pNode, const char** reason);
  // Why the runs cannot be written (a negative start or length), or null; units: the file is
  // read in compression or encryption units, which know no stretch past the volume's cut;
  // compressed: those units are compression units, whose reader writes a unit holding a stretch
  // without a place as missing (the encryption reader knows no such stretch).
  static const char* CheckRuns(IDataRunList* pRuns, bool units, bool compressed);
  // The file's data by its road: Ext2/3 sparse, EFS stream, resident, compressed or plain runs.
  // toWrite grows by the padding an EFS stream writes; efsWritten tells whether it was one.
  int32_t WriteData(CFileNode* pNode, IFileProperties* props, nvk::platform::TargetFile& file,
                    IDataRunList* pRuns, uint64_t* toWrite, bool* efsWritten, Counters& counters);
  int32_t WriteResident(CFileNode* pNode, nvk::platform::TargetFile& file, uint64_t size,
                        Counters& counters);
  // The target's size, times and write-out, then its close.
  int32_t FinishTarget(IFileProperties* props, nvk::platform::TargetFile& file, Counters& counters);
  static void SetTargetTimes(IFileProperties* props, nvk::platform::TargetFile& file);
  // Done, partial or encrypted, from what the copy counted; the reason of an unconfirmed carve.
  static RecoveredState FinalState(IFileProperties* props, bool encrypted, const Counters& counters,
                                   RecoveredFileReport& entry);
  int32_t CopyRuns(nvk::platform::TargetFile& file, IDataRunList* pRuns, uint64_t bytes,
                   bool ext2Holes, Counters& counters);
  int32_t WriteCompressedFile(nvk::platform::TargetFile& file, IDataRunList* pRuns, uint64_t size,
                              Counters& counters);
  int32_t WriteEncryptedStream(nvk::platform::TargetFile& file, IDataRunList* pRuns,
                               uint64_t size, const uint8_t* efs, uint32_t efsLength,
                               Counters& counters);
  // Stops listing once maxClusters clusters are in records: clusters past the file's end would
  // never be written, and a damaged run may claim billions of them.
  bool SplitIntoUnitsLimited(IDataRunList* pRuns, std::vector<CompressionUnitRecord>& out,
                             uint64_t maxClusters);
  // cluster x sectorsPerCluster + partitionStart; false when it overflows.
  bool ClusterToSector(int64_t cluster, int64_t* sector) const;
  // Reads count sectors at sector into buffer, zeros where they cannot be read (outside the
  // device or, unless pastCut, the volume; not addressable, failed, or zero-filled by the
  // device); flags gets one entry per sector, non-zero for those.
  void ReadSectorsCounted(uint8_t* buffer, int64_t sector, int64_t count, bool addressable,
                          std::vector<uint8_t>& flags, bool pastCut = false);
  // A failed target write: the reason, and the target flagged when it is the target's fault.
  int32_t Fail(Counters& counters, int err);
  // OnBytesDone; -1 means cancel.
  int32_t Progress(uint64_t bytes);

  bool targetFailed = false;
};

// The device a node's data are read from: for Ext2/3 partitions on a device whose sectors are
// not 512 bytes, a 512-byte view made for the calling job alone and kept in ownView (the view
// holds one inner sector between reads, so two jobs must never share one); else the device.
IStorageDevice* ChooseRecoveryDevice(IStorageDevice* pDevice, CFileNode* pNode,
                                     std::unique_ptr<IStorageDevice>* ownView);
