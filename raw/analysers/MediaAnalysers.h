// The factories of the analysers of songs, videos, fonts, drawings, gzip and LHA archives and
// web pages, for the registry table.
#pragma once

#include "raw/analysers/File3DSAnalyser.h"
#include "raw/analysers/File3GPAnalyser.h"
#include "raw/analysers/FileASFAnalyser.h"
#include "raw/analysers/FileAUAnalyser.h"
#include "raw/analysers/FileDWGAnalyser.h"
#include "raw/analysers/FileDXFAnalyser.h"
#include "raw/analysers/FileFH11Analyser.h"
#include "raw/analysers/FileGZAnalyser.h"
#include "raw/analysers/FileHTMAnalyser.h"
#include "raw/analysers/FileLZHAnalyser.h"
#include "raw/analysers/FileMIDAnalyser.h"
#include "raw/analysers/FileMOVAnalyser.h"
#include "raw/analysers/FileMP3Analyser.h"
#include "raw/analysers/FileMP4Analyser.h"
#include "raw/analysers/FileRIFFAnalyser.h"
#include "raw/analysers/FileSWFAnalyser.h"
#include "raw/analysers/FileTTFAnalyser.h"
#include "raw/analysers/FileWMFAnalyser.h"
