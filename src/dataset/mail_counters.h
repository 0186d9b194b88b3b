// The mail counters of the users: messages sent, in USERS.DAT, and messages
// waiting per conference, in USERS.SPM. Users are found by name through
// FindUser.
//
// Each change reads one record and writes it back with the record's lock held
// from the read to the write (HoldLock), so that no change another node makes
// at the same moment is lost. A record that is not in its file, a user number
// of 0 and a conference outside 1 to ConferenceCount change nothing: nothing
// here extends a file.
#pragma once

#include <cstdint>

namespace tavrin {

// The record of a user and a conference in USERS.SPM: (user - 1) *
// ConferenceCount + conference, user - 1 taken as unsigned 16-bit, the other
// operands signed 16-bit, product and sum 32-bit.
std::int32_t SpmRecordNumber(std::uint16_t user_number, std::int16_t conference);

// Adds 1 to the sender's MessagesSent and 1 to the recipient's
// MessagesWaiting in the conference (16-bit, wrapping from 32767 to -32768).
// The halves are independent: a name that is not found skips its own half.
void CountMessage(const char* from_name, const char* to_name, std::int16_t conference);

// Changes the user's MessagesWaiting in the conference by `delta`: the exact
// sum when it is 0 or more, kept in 16 bits (30000 + 30000 gives -5536), and 0
// when it is negative.
void AdjustWaiting(const char* name, std::int16_t conference, std::int16_t delta);

// The same for every user number from 1 to the record count of USERS.DAT, at
// most 65534, whatever the user records hold.
void AdjustWaitingAll(std::int16_t conference, std::int16_t delta);

}  // namespace tavrin
