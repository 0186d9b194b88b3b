#include "dataset/user_records.h"

#include "dataset/directories.h"

std::int16_t USERS_DAT::Open() { return OpenInDirectory(*this, MainDirectory, "MWORK\\USERS.DAT"); }

std::int16_t USERS_SPM::Open() { return OpenInDirectory(*this, MainDirectory, "MWORK\\USERS.SPM"); }

std::int16_t USERS_SPF::Open() { return OpenInDirectory(*this, MainDirectory, "MWORK\\USERS.SPF"); }
