#include "dataset/system_record.h"

#include "dataset/directories.h"

std::int16_t SYSDAT1_DAT::Open() { return OpenInDirectory(*this, MainDirectory, "SYSDAT1.DAT"); }
