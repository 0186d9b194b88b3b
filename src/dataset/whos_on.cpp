#include "dataset/whos_on.h"

#include "dataset/directories.h"

std::int16_t WHOSON_DAT::Open() { return OpenInDirectory(*this, MainDirectory, "MWORK\\WHOSON.DAT"); }
