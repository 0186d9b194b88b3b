/*
 * Writes a reproducible CR LF text from a fixed seed, stopping before the line that would pass the
 * size limit.
 */
#include "text_files.h"

#include <cstdio>
#include <string>

namespace bench {

void WriteCrLfText(const std::string& host_path, std::uint64_t bytes) {
  std::FILE* out = std::fopen(host_path.c_str(), "wb");
  if (out == nullptr) Die(host_path);
  std::uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::string line;
  for (std::uint64_t written = 0;;) {
    line.assign(20 + next() % 80, ' ');
    // The range is '!' to '~', so no space, CR, LF or Ctrl-Z can appear inside a line.
    for (char& c : line) c = static_cast<char>('!' + next() % 94);
    line += "\r\n";
    if (written + line.size() > bytes) break;
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) Die(host_path);
    written += line.size();
  }
  if (std::fclose(out) != 0) Die(host_path);
}

}  // namespace bench
