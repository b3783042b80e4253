// The checks a folder or a file must pass before recovered data or a scan result is written
// there. Free of any window: the message texts are shown by whoever supplies the sink.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/TargetDevice.h"

struct SurveyVolumeRecord;

namespace nvk::app {

enum : int {
  kTargetOk = 0,
  kTargetNotWritable = -1,
  kTargetPathInvalid = -2,
  kTargetNoResult = -3,
  kTargetNoSpace = -4,
  kTargetOnSource = -5,
};

// Message box type of every refusal (an exclamation with OK).
inline constexpr uint32_t kTargetMessageType = 48;

// Receives the language key of a refusal and the box type; null shows nothing.
using TargetMessageSink = std::function<void(const char* key, uint32_t type)>;

// Where the scanned medium lies: every extent of the record followed down to its disk ranges.
std::vector<nvk::platform::StorageRange> SourceRangesOfRecord(
    const SurveyVolumeRecord* record, const nvk::platform::StorageTables& tables = {});

// The target-folder dialog's check of its selected folder. checkedBytes is the sum of the
// checked bytes of the result roots, or nothing when the driver holds no root. In order: a path
// of fewer than 2 bytes ("ExportPathInvalid", -2); the write test ("ExportPathInvalid", -1); no
// root (-3, silent); a folder on the scanned medium ("DontSaveInSrc", -5); the free space
// ("NoSpaceAvailiable", -4): checked bytes up to the free bytes pass.
int CheckExportFolder(const std::string& folder, std::optional<uint64_t> checkedBytes,
                      const std::vector<nvk::platform::StorageRange>& source,
                      const TargetMessageSink& sink);

// The check of one file's target path (its folder must exist): an empty path passes unchecked
// (as the caller without a file does); a folder on the scanned medium ("DontSaveInSrc", -5);
// the free space, which must exceed the file's size ("NoSpaceAvailiable", -4); the write test in
// the folder ("ExportPathInvalid", -4).
int CheckSaveTarget(const std::string& path, uint64_t fileSize,
                    const std::vector<nvk::platform::StorageRange>& source,
                    const TargetMessageSink& sink);

// The folder part of a path ("/" for a file at the root, "." for a bare name).
std::string FolderOfPath(const std::string& path);

}  // namespace nvk::app
