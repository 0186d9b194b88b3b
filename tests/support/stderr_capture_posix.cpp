/*
 * Points descriptor 2 at a temporary file or a pseudo-terminal, reads back what arrives there, and
 * restores the saved descriptor at the end. Each switch and each Take flushes stderr first, so
 * that buffered text lands on the right side.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/stderr_capture.h"

namespace test {

StderrCapture::StderrCapture(As as) {
  std::fflush(stderr);
  saved_ = dup(2);
  int writer = -1;
  if (as == As::kFile) {
    char name[] = "/tmp/tverrXXXXXX";
    writer = mkstemp(name);
    if (writer >= 0) {
      reader_ = open(name, O_RDONLY | O_CLOEXEC);  // an offset of its own
      // The name can go at once: the file lives on while descriptors to it are open.
      unlink(name);
    }
  } else {
    reader_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (reader_ >= 0 && grantpt(reader_) == 0 && unlockpt(reader_) == 0)
      writer = open(ptsname(reader_), O_RDWR | O_NOCTTY);
  }
  if (writer < 0 || reader_ < 0) {
    ADD_FAILURE() << "cannot take over standard error";
    return;
  }
  dup2(writer, 2);
  close(writer);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  if (saved_ >= 0) {
    dup2(saved_, 2);
    close(saved_);
  }
  if (reader_ >= 0) close(reader_);
}

std::string StderrCapture::Take() {
  std::string text;
  if (reader_ < 0) return text;
  std::fflush(stderr);
  const int flags = fcntl(reader_, F_GETFL);
  // An empty terminal would block the read; without blocking it fails instead, which ends the
  // loop.
  fcntl(reader_, F_SETFL, flags | O_NONBLOCK);
  char chunk[512];
  for (;;) {
    const ssize_t got = read(reader_, chunk, sizeof chunk);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i)
      if (chunk[i] != '\r') text += chunk[i];
  }
  fcntl(reader_, F_SETFL, flags);
  return text;
}

}  // namespace test
