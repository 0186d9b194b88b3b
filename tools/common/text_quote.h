// Texts of the data files shown on a terminal: the library's quoting.
#pragma once

#include <tavrin/wording.h>

namespace tools {

using sysop::TextQuote;

}  // namespace tools
