// The forms of `tavrin-admin top`'s frames (sysop::Frame, made by the
// library's live view): the lines of text that --once prints and the
// full-screen view draws, and the JSON object of --json.
#pragma once

#include <tavrin/live_view.h>
#include <tavrin/locks.h>

#include <cstdint>
#include <string>
#include <vector>

#include "admin/json_answer.h"

namespace admin::top {

// The write locks of the frame held by processes other than `except` (a
// pid), one a line ("C:\\NODE1\\NODE.DAT record 1, 4711 tavrin"): what a
// reader of those files, such as check, waits behind.
std::vector<std::string> HeldByOthers(const sysop::Frame& frame, std::int64_t except);

// The line in place of the node lines of a frame without nodes.
std::string NoNodesLine(const sysop::Frame& frame);

// What the marks of a node line's numbers mean, as one line.
extern const char* const kMarks;

// "4711 tavrin", "4711", or "?" when the host cannot tell.
std::string HolderText(const sysop::Holder& holder);

// The frame's sections as lines of text, unbounded in width.
std::string HeaderLine(const sysop::Frame& frame);
std::string NodeHeading();
std::string NodeLine(const sysop::NodeRow& node);
std::vector<std::string> FileLines(const sysop::Frame& frame);
std::string TotalsLine(const sysop::Frame& frame, const std::string& check);

// The whole frame as text, for --once.
std::string FrameText(const sysop::Frame& frame);
// Whether a node line shows a mark of kMarks, which the legend then follows.
bool HasMarks(const sysop::Frame& frame);
// The whole frame as one JSON object.
Json FrameJson(const sysop::Frame& frame);

// The ring text for a terminal: printable bytes as they are, line ends kept,
// others as \xNN.
std::string PrintableRingText(const std::string& bytes);

}  // namespace admin::top
