// Whether a record is known to lie outside its file, for operations that
// change nothing for a record that is not there instead of letting Read or
// Write fail on it.
#pragma once

#include <cstdint>

#include "fileio/datafile.h"

namespace tavrin {

// True for a closed file, a record number below 1, and a record past the end
// of a file whose length could be read. When the length cannot be read the
// answer is false: the transfer then meets the error itself and retries or
// ends fatally, instead of the record passing for missing.
template <typename T>
bool RecordIsMissing(DATAFILE<T>& file, std::int32_t n) {
  if (file.IsOpen == 0 || n < 1) return true;
  const std::int32_t length = FileLength(file.Stream);
  return length >= 0 && n > length / static_cast<std::int32_t>(sizeof(T));
}

}  // namespace tavrin
