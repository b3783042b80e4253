// The two NTFS record readers the recovery writer needs and cannot do itself: the resident
// value of a file's unnamed $DATA and its $LOGGED_UTILITY_STREAM (the $EFS metadata of an
// encrypted file). The NTFS scanner registers them; until it has, both answer false and the
// writer fails resident files and writes encrypted ones as raw ciphertext.
#pragma once

#include <cstdint>

#include "model/nodes/Types.h"
#include "model/scan/ScannerRecord.h"  // NtfsStreamReader

class CFileNode;
class IStorageDevice;

// The readers registered through the scanner record (RegisterNtfsStreamReaders), or false when
// none is registered. May be called from any thread.
BOOL ReadResidentDataOf(CFileNode* node, IStorageDevice* device, uint64_t* size, void* buffer,
                        uint32_t bufferSize);
BOOL ReadEfsStreamOf(CFileNode* node, IStorageDevice* device, uint64_t* size, void* buffer,
                     uint32_t bufferSize);
