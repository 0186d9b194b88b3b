// What the operations of a sysop::Bbs give back, besides their errors.
//
// A public header: it includes only the standard library and its siblings,
// by their own names, so that it compiles installed as <tavrin/values.h>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "result.h"

namespace sysop {

// A user added, and what kept the alias out when one was given and its index
// had no empty slot.
struct AddedUser {
  std::uint16_t user;
  std::optional<Error> alias_error;
};

// A mail counter as it is after a change.
struct MailCounter {
  std::string name;
  std::uint16_t user;
  std::int16_t conference;  // 0 for MessagesSent
  std::int32_t value;
};

// Both halves of a counted message, each read back after the change: the
// sender's MessagesSent and the recipient's MessagesWaiting. A half whose
// user has no record holds the error instead.
struct MailCount {
  Result<MailCounter> from;
  Result<MailCounter> to;
};

// One change made, as it is made.
struct InitChange {
  std::string line;     // "created C:\MAIN\SYSDAT1.DAT", "created directory C:\NODE1", ...
  std::string change;   // "created directory", "created", "wrote empty file" or "created record"
  std::string path;     // the directory or file, DOS form
  std::int16_t node;    // the node number a NODE.DAT was made with; else 0
  std::int32_t record;  // "created record": the WHOSON.DAT record; else 0
};

// What an init did, besides each change.
struct InitOutcome {
  bool written = false;  // something was created or written
  bool damaged = false;  // a problem was reported: something was left as it was
};

// The fields of a node's NODE.DAT record 1 that the system interprets.
struct NodeRecord {
  std::int16_t number = 0;          // NodeNumber
  std::int16_t security_level = 0;  // SecurityLevel
  std::string date;                 // NodeDate, "01/01/90"
};

// A conference: its number (1 to the records of MCONF.DAT) and its header
// file, with the headers it holds, or -1 when the file does not exist.
struct Conference {
  std::int16_t number;
  std::string header_file;  // DOS path
  std::int32_t headers;
};

// A conference added, and the users whose USERS.SPM and USERS.SPF records
// were laid out again for it.
struct AddedConference {
  std::int16_t conference;
  std::uint16_t users;
  bool finished;  // an add that had stopped earlier was finished instead
};

}  // namespace sysop
