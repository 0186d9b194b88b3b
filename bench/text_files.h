// The large files of the reader and copy figures, made once per process.
#pragma once

#include <cstdint>
#include <string>

#include "bench_tree.h"

namespace bench {

// Text of seeded lines, 20 to 99 printable characters each, every one ending
// in CR LF, `bytes` long or a little less (whole lines only).
void WriteCrLfText(const std::string& host_path, std::uint64_t bytes);

}  // namespace bench
