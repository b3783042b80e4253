/*
 * Defines a global controller pointer, null at start, and the base class's default answer of a
 * shared empty builder list.
 */
#include "model/scan/ScanInterfaces.h"

IRecoveryController* g_pCurrentRecoveryController = nullptr;

const std::vector<IDirecotryTreeBuilder*>& IRecoveryController::GetAllTreeBuilders() const {
  static const std::vector<IDirecotryTreeBuilder*> none;
  return none;
}
