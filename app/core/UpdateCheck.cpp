/*
 * Asks an updater for news and turns its answers into what the dialog shows. The steps run in
 * order, check, compare, getDownloadAddress, and the first two can end the run early.
 */
#include "app/core/UpdateCheck.h"

#include <atomic>
#include <cstring>

namespace {
// Null until a test sets it; the pointer is only borrowed, so the instance must outlive its use.
std::atomic<IFlorquenta*> g_testInstance{nullptr};
}  // namespace

IFlorquenta* GetFlorquentaInstance() { return g_testInstance.load(); }

namespace nvk::app {

void SetFlorquentaInstanceForTest(IFlorquenta* instance) { g_testInstance.store(instance); }

UpdateOutcome RunUpdateCheck(IFlorquenta* updater, const std::string& upgradeAddress,
                             unsigned programVersion) {
  UpdateOutcome outcome;
  outcome.finished = true;
  // Without an updater the outcome is finished but keeps its other defaults.
  if (updater == nullptr) return outcome;
  if (updater->check(upgradeAddress.c_str()) < 0) {
    outcome.statusKey = "NetFailed";
    outcome.picture = 324;
    outcome.closeKey = "OK";
    return outcome;
  }
  // Any non-zero answer means no update is offered.
  if (updater->compare(programVersion, 0) != 0) {
    outcome.statusKey = "AlreadyBeNewest";
    outcome.picture = 268;
    outcome.closeKey = "OK";
    return outcome;
  }
  outcome.statusKey = "Tip2Download";
  outcome.showUpdate = true;
  outcome.picture = 321;
  char buffer[261];
  std::memset(buffer, 0, sizeof buffer);
  updater->getDownloadAddress(buffer);
  buffer[260] = '\0';  // a library that fills all 260 bytes still gives a terminated text
  outcome.address = buffer;
  return outcome;
}

}  // namespace nvk::app
