// The DOS sharing table, for the tests of every side: the twelve opens of
// four sharing codes with three accesses, and whether a second open succeeds
// beside a first one that stays open.
#pragma once

#include <string>

namespace test {

struct SharingAccess {
  const char* name;  // for test names: letters only
  const char* mode;  // the stream mode
  const char* code;  // the DOS sharing code, in hex
};

inline constexpr SharingAccess kSharingAccesses[] = {
    {"NoneRead", "rb", "40"},      {"NoneWrite", "wb", "40"},      {"NoneReadWrite", "r+b", "40"},
    {"DenyWriteRead", "rb", "20"}, {"DenyWriteWrite", "wb", "20"}, {"DenyWriteReadWrite", "r+b", "20"},
    {"DenyReadRead", "rb", "30"},  {"DenyReadWrite", "wb", "30"},  {"DenyReadReadWrite", "r+b", "30"},
    {"DenyAllRead", "rb", "10"},   {"DenyAllWrite", "wb", "10"},   {"DenyAllReadWrite", "r+b", "10"},
};
inline constexpr int kSharingAccessCount = 12;

// Whether a second open succeeds (Y) while the first stays open: one row per
// first open, one column per second open, both in the order of
// kSharingAccesses (the table of MS-DOS's file-sharing module).
inline constexpr const char* kSecondOpenSucceeds[] = {
    // none     write    read     all
    "YYY"
    "YYY"
    "NNN"
    "NNN",  // deny none, read
    "YYY"
    "NNN"
    "YYY"
    "NNN",  // deny none, write
    "YYY"
    "NNN"
    "NNN"
    "NNN",  // deny none, read-write
    "YNN"
    "YNN"
    "NNN"
    "NNN",  // deny write, read
    "YNN"
    "NNN"
    "YNN"
    "NNN",  // deny write, write
    "YNN"
    "NNN"
    "NNN"
    "NNN",  // deny write, read-write
    "NYN"
    "NYN"
    "NNN"
    "NNN",  // deny read, read
    "NYN"
    "NNN"
    "NYN"
    "NNN",  // deny read, write
    "NYN"
    "NNN"
    "NNN"
    "NNN",  // deny read, read-write
    "NNN"
    "NNN"
    "NNN"
    "NNN",  // deny all, read
    "NNN"
    "NNN"
    "NNN"
    "NNN",  // deny all, write
    "NNN"
    "NNN"
    "NNN"
    "NNN",  // deny all, read-write
};

// The peer command (tests/platform/peer.h) that opens as `access`.
inline std::string OpenCommand(const SharingAccess& access) {
  return std::string("open ") + access.mode + " " + access.code;
}

}  // namespace test
