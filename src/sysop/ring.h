// The node message rings of WHOSON.DAT and the header search of a conference,
// for a program that passes text between nodes.
//
// Each opens the file it needs in the main directory (a host path) and never
// creates it; a node without a record in WHOSON.DAT is an error, not a ring.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sysop/result.h"

namespace sysop {

// Appends `text` to the node's ring as one unbroken run, or nothing when it
// does not fit: the number of bytes put. An error for a text holding a NUL
// (kInvalid), a missing WHOSON.DAT or node record, or a ring without room.
Result<std::size_t> RingPut(const std::string& main_directory, std::int16_t node, const std::string& text);

// The unread bytes of the node's ring, in the order a take gives them; none
// is taken.
Result<std::string> RingPeek(const std::string& main_directory, std::int16_t node);

// Takes the unread bytes of the node's ring so that none is lost: copies them,
// hands them to `deliver` (called once, also with none), and takes them only
// when it says they have gone out (written and flushed). When `deliver` gives
// false they all stay in the ring and the error is kNotDelivered. The bytes
// delivered on success; an error also when another taker came between, whose
// take may then have delivered the same bytes.
Result<std::string> RingGet(const std::string& main_directory, std::int16_t node,
                            const std::function<bool(const std::string& text)>& deliver);

// The record of M####.HDR of the conference (0 to 32767) that holds the first
// message numbered `number` or later, with `key` when one is given. An error
// when the header file is missing or no such message is there.
Result<std::int16_t> FindMessage(const std::string& main_directory, std::int16_t conference,
                                 std::int32_t number, std::optional<std::int32_t> key);

}  // namespace sysop
