// Programs run with one of the standard descriptors 0, 1 and 2 closed, as a
// shell's `2>&-` leaves them: whatever they print must go nowhere, never into
// a file they open. POSIX hosts only.
#pragma once

#include <string>
#include <vector>

namespace test {

// Runs each command (args as RunProgram takes them) in `directory` with
// `environment` on the tree under `root` as it stands: once with all three
// descriptors open, then once with each of them closed alone, the tree put
// back before every run. Each run with a descriptor closed must end with the
// same exit code and leave every file of the tree byte for byte as the run
// with all three open left it; a failure names the command and the file.
void ExpectNothingPrintedReachesAFile(const std::string& root, const std::string& directory,
                                      const std::vector<std::string>& environment,
                                      const std::vector<std::vector<std::string>>& commands);

}  // namespace test
