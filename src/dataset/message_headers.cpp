#include "dataset/message_headers.h"

#include <cstdio>

#include "dataset/directories.h"

std::int16_t MNNNN_HDR::Open(std::int16_t conference) {
  char name[kPathSize];
  std::snprintf(name, sizeof name, "MWORK\\M%04d.HDR", conference);
  return OpenInDirectory(*this, MainDirectory, name);
}
