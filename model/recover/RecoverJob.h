// The recovery job: the checked files and folders under a node, or one file, copied into a
// target folder through the recovery writer while the job holds the scan's controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/recover/RecoveryWriter.h"

class RecoveryGraph;

// A recovery job, filled and run by its caller: one folder job or one single-file job.
class CRecoverJob {
 public:
  // A job over nodes that no scan driver holds (made by a controller or loaded by the caller).
  CRecoverJob() = default;
  // A job over the result nodes of the driver's scan.
  explicit CRecoverJob(RecoveryGraph* scanDriver) : driver(scanDriver) {}

  // Makes a folder for the node (named with the nine-character cleaning, numbered when taken)
  // under targetFolder and writes the node's selected files and folders into it. 0 done, 1
  // failed (the folder could not be made, or the target failed), 2 cancelled.
  int32_t RecoverFolder(IFileRecoverCallback* pCallback, IStorageDevice* pDevice, CFileNode* pNode,
                        const char* pszTargetFolder, char* pszOutFolder, uint32_t nOutFolderSize);
  // Writes one file to the path its caller chose; an existing file there is replaced only when
  // replaceExisting is set, and never through a link. 1 when the file was written. With bAsync
  // the job runs on a thread of its own while the caller waits.
  int32_t RecoverFile(IFileRecoverCallback* pCallback, IStorageDevice* pDevice, CFileNode* pNode,
                      const char* pszPath, int32_t bAsync, bool replaceExisting = false);

  int32_t result = 0;
  std::atomic<int32_t> done{0};
  int32_t threadResult = 0;
  IFileRecoverCallback* callback = nullptr;
  IStorageDevice* device = nullptr;
  CFileNode* fileNode = nullptr;
  const char* filePath = nullptr;
  CFileNode* folderNode = nullptr;
  const char* targetFolder = nullptr;
  char* outFolder = nullptr;
  uint32_t outFolderSize = 0;
  bool replace = false;
  // The file job's new file mode before the umask (0600 for data only this program reads back).
  unsigned createMode = 0666;
  // Run as root, every folder and file the job makes takes the owner and group of the folder it
  // writes into (the chosen target folder, or the one file's folder), so that the user who owns
  // the target can use what was recovered. Off: the items belong to the running user.
  bool ownLikeTargetFolder = false;
  // Whether the job writes out the target's file system (syncfs) before it says it is done. Off
  // for the private copies the program only reads back (thumbnails, previews): they live in
  // memory, and a syncfs would write out whatever else that file system holds.
  bool syncTarget = true;
  // The scan driver whose current controller the job holds for its whole run and asks where
  // files lie; null: the job holds no controller.
  RecoveryGraph* driver = nullptr;

  // One entry per file of the last job, in the order the files were met.
  std::vector<RecoveredFileReport> report;
  // The folder the last folder job made ("" when none).
  std::string madeFolder;
  // The errno of the last folder job's final write-out (syncfs) when that failed, else 0: the
  // files it reported written may then never have reached the target.
  int syncError = 0;

 private:
  int32_t RunFolderJob();
  int32_t RunFileJob();
  std::shared_ptr<IRecoveryController> AcquireJobController() const;
  int32_t RecoverChildren(CRecoveryWriter& writer, nvk::platform::TargetDir& root, CFileNode* pNode,
                          nvk::platform::TargetDir* current);
  // numbers: what the job knows of the names already taken in dir.
  int32_t RecoverOneFile(CRecoveryWriter& writer, nvk::platform::TargetDir& dir, CFileNode* pChild,
                         std::map<std::string, int>* numbers);
};
