#include "dataset/user_index.h"

#include "dataset/directories.h"

std::int16_t USERS_IDX::Open(std::int16_t which) {
  const char* name = which == kUserNameIndex ? "MWORK\\USERS.IDX" : which == kAliasIndex ? "MWORK\\ALIAS.IDX" : nullptr;
  if (name == nullptr) return IsOpen;
  return OpenInDirectory(*this, MainDirectory, name);
}
