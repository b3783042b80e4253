#include "model/scan/ScanInterfaces.h"

IRecoveryController* g_pCurrentRecoveryController = nullptr;
