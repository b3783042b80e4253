/*
 * Defines the global pointer to the recovery controller, null at start.
 */
#include "model/ScanInterfaces.h"

IRecoveryController* g_pCurrentRecoveryController = nullptr;
