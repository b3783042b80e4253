// The survey's location record lives with the survey; the scan driver names it from here.
#pragma once

#include "storage/SurveyVolumeRecord.h"
