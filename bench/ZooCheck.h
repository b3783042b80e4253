// The one truth check of the zoo of untidy disks: a disk's deleted-file scan and complete scan run
// through the program's own road (partition table reader and volume probes, the two controllers,
// the evaluation and tree builds, the recovery writer), and every file they offer is judged against
// the disk's truth manifest:
//   - nothing reported done whose bytes differ from the truth's ("lies"), and no deleted file
//     listed done inside a folder of the truth that never held it;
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
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// "volumes true=T offered=O files exact=E partial=P intact=I lies=L dropped=D unmatched=U
// violations=V".
std::string FiguresText(const ZooFigures& f);

}  // namespace nvk::zoo
