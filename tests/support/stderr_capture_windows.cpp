/*
 * Points descriptor 2 at a file in a new temporary directory and hands back, through a second
 * descriptor with its own read position, what was written there since the last read; the
 * destructor puts the old standard error back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "support/host.h"
#include "support/stderr_capture.h"

namespace test {

// A plain file only: a Windows console cannot be read back as a terminal.
StderrCapture::StderrCapture(As as) {
  // Text still buffered belongs to the old target, so it has to go out before the switch.
  std::fflush(stderr);
  const std::string name = host::MakeTempDirectory() + "\\stderr";
  const int writer =
      as == As::kFile ? _open(name.c_str(), _O_CREAT | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE) : -1;
  if (writer >= 0) reader_ = _open(name.c_str(), _O_RDONLY | _O_BINARY);  // an offset of its own
  if (writer < 0 || reader_ < 0) {
    ADD_FAILURE() << "cannot take over standard error";
    return;
  }
  // _dup2 closes what descriptor 2 held, so a duplicate is kept first for the destructor to
  // restore.
  saved_ = _dup(2);
  _dup2(writer, 2);
  _close(writer);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  if (saved_ >= 0) {
    _dup2(saved_, 2);
    _close(saved_);
  }
  if (reader_ >= 0) _close(reader_);
}

std::string StderrCapture::Take() {
  std::string text;
  if (reader_ < 0) return text;
  std::fflush(stderr);
  char chunk[512];
  for (int got; (got = _read(reader_, chunk, sizeof chunk)) > 0;)
    for (int i = 0; i < got; ++i)
      if (chunk[i] != '\r') text += chunk[i];
  return text;
}

}  // namespace test
