// The text reader against an independent model of its text: CR...CR LF is
// one LF, any other CR stays, a Ctrl-Z ends the text for good. The first
// input byte chooses how the text is taken: character by character, or line
// by line with buffers of 1 to 100 bytes.
#include "fileio/text_reader.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drive.h"
#include "fileio/shared_file.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

std::vector<int> ModelCharacters(const std::uint8_t* data, std::size_t size) {
  std::vector<int> out;
  std::size_t i = 0;
  while (i < size && data[i] != 26) {
    if (data[i] != 13) {
      out.push_back(data[i++]);
      continue;
    }
    std::size_t j = i + 1;
    while (j < size && data[j] == 13) ++j;
    if (j < size && data[j] == 10) {
      out.push_back(10);
      i = j + 1;
    } else {
      out.push_back(13);
      ++i;
    }
  }
  return out;
}

// The lines ReaderGetLine hands out with a buffer of n bytes.
std::vector<std::string> ModelLines(const std::vector<int>& characters, int n) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  if (n == 1) return lines;
  while (i < characters.size()) {
    std::string line;
    while (i < characters.size() && line.size() < static_cast<std::size_t>(n - 1)) {
      line += static_cast<char>(characters[i]);
      if (characters[i++] == 10) break;
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string path = fuzz::DriveRoot() + "/TEXT.TXT";
  DetectShare("C:\\");
  const int mode = data[0];
  ++data;
  --size;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
    fuzz::Disagree("cannot write the text file");

  const std::vector<int> characters = ModelCharacters(data, size);
  TextReader* reader = OpenTextReader("C:\\TEXT.TXT");
  if (reader == nullptr) fuzz::Disagree("the reader did not open");
  if (mode < 128) {
    for (const int c : characters)
      if (ReaderGetChar(reader) != c) fuzz::Disagree("a character");
    for (int again = 0; again < 2; ++again)
      if (ReaderGetChar(reader) != -1) fuzz::Disagree("a character after the end");
  } else {
    const int n = 1 + mode % 100;
    std::vector<char> buffer(static_cast<std::size_t>(n) + 1, 'U');
    if (n == 1) {
      if (ReaderGetLine(buffer.data(), 1, reader) != buffer.data() || buffer[0] != '\0' || buffer[1] != 'U')
        fuzz::Disagree("a buffer of one byte");
    } else {
      for (const std::string& line : ModelLines(characters, n)) {
        std::memset(buffer.data(), 'U', buffer.size());
        if (ReaderGetLine(buffer.data(), static_cast<std::int16_t>(n), reader) != buffer.data() ||
            std::memcmp(buffer.data(), line.data(), line.size()) != 0 || buffer[line.size()] != '\0' ||
            buffer[static_cast<std::size_t>(n)] != 'U')
          fuzz::Disagree("a line");
      }
      if (ReaderGetLine(buffer.data(), static_cast<std::int16_t>(n), reader) != nullptr)
        fuzz::Disagree("a line after the end");
    }
  }
  CloseTextReader(reader);
  return 0;
}
