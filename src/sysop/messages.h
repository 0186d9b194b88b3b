// The message headers of a conference, for a program that posts messages.
#pragma once

#include <cstdint>
#include <string>

#include "sysop/result.h"

namespace sysop {

// Appends a header numbered `number`, with `key` as its second key
// (HdrLong315) and every other byte zero, to the header file M####.HDR of the
// conference (1 to the records of MCONF.DAT) in the main directory (a host
// path), creating the file when it is missing: the record it went to. The
// header file is in ascending order of message numbers, which the searches
// rely on: a number not above the last header's is refused (kExists), as is
// a header past the 32767 that the searches reach (kFull), and a conference
// that MCONF.DAT does not hold (kNotFound). Under the append lock of the
// header file, so that two adds at once keep the order; an add cut short
// leaves part of a record past the last whole one, which no search reads
// and the next add writes over.
Result<std::int32_t> AddMessageHeader(const std::string& main_directory, std::int16_t conference,
                                      std::int32_t number, std::int32_t key);

}  // namespace sysop
