/*
 * Draws a live view of the data set with curses, about once a second and after a key. Screen::Run
 * loops on the calling thread: it builds a frame, draws it and waits for a key, which may open a
 * list in place of the file lines or start a check. The check is a child process read by a
 * detached thread, so that redrawing goes on while the check waits for record locks. The two
 * threads share one CheckRun, guarded by its mutex. Curses mode must be on before the first draw
 * and until the last.
 */
#include "admin/top_screen.h"

#include <curses.h>
#include <tavrin/live_view.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "admin/admin.h"
#include "admin/top_frame.h"

namespace admin::top {
namespace {

// Below this the screen shows one line asking for more room.
constexpr int kMinColumns = 80;
constexpr int kMinRows = 10;
// The wait for a key between frames.
constexpr int kFrameMilliseconds = 1000;

const char* const kKeyLines[] = {
    "q          quit",
    "j, Down    pick the next node",
    "k, Up      pick the node before",
    "Enter      show the picked node's unread ring text (nothing is taken)",
    "c          run `tavrin-admin check` once and show its findings",
    "?          this list",
    "",
    "Any key closes a list. The view never waits for a record that another",
    "process holds: it shows the holder, and the numbers as read before.",
};

// A check running in a child process, so that the view keeps redrawing while
// it waits for records that nodes hold.
struct CheckRun {
  // Guards pid, done, summary and lines, which the reading thread writes and the screen reads.
  // start is set before that thread exists and does not change afterwards.
  std::mutex mutex;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::int64_t pid = 0;  // the check's process, once it has said it
  bool done = false;
  std::string summary;             // for the totals line
  std::vector<std::string> lines;  // the findings, or what went wrong
};

// Wraps the text in single quotes, where the shell leaves characters as they are. A single quote
// cannot be escaped there, so it closes the quotes, adds an escaped one and opens them again: it's
// becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs on its own thread. The mutex is taken just to store the pid and the result, not while
// reading the pipe, since a check can wait long for a record and the screen would wait with it.
void RunCheckChild(const std::shared_ptr<CheckRun>& run, const std::string& command) {
  std::string output;
  int status = -1;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    // The first line is the process id, which the check keeps.
    char line[32] = {};
    if (std::fgets(line, sizeof line, pipe) != nullptr) {
      const std::lock_guard<std::mutex> guard(run->mutex);
      run->pid = std::atoll(line);
    }
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
    status = pclose(pipe);
  }
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < output.size();) {
    const std::size_t end = std::min(output.find('\n', at), output.size());
    lines.push_back(output.substr(at, end - at));
    at = end + 1;
  }
  // A failed popen leaves status at -1, and a child ended by a signal has no exit status: both
  // become -1, which counts as failed below.
  const int code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // kDataError is the exit status both of a check with findings and of one that could not be made,
  // so the output decides: no line at all, or a first line with the program's own prefix, means
  // failure.
  const bool failed =
      code != 0 && (code != kDataError || lines.empty() || lines[0].rfind("tavrin-admin:", 0) == 0);
  const std::lock_guard<std::mutex> guard(run->mutex);
  run->done = true;
  run->lines = lines;
  // Exit status 0 is no finding, whatever notes came with it; each finding
  // is followed by its indented remedy.
  const auto findings = static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("  ", 0) != 0; }));
  run->summary = failed      ? "failed"
                 : code == 0 ? "no findings"
                             : std::to_string(findings) + (findings == 1 ? " finding" : " findings");
}

// What is shown in place of the files in use, one list at a time. Closing kCheck hides the check
// but does not stop it.
enum class Overlay : std::uint8_t { kNone, kRing, kKeys, kCheck };

class Screen {
 public:
  Screen(sysop::LiveView& viewer, std::string main_host)
      : viewer_(viewer), main_host_(std::move(main_host)) {}

  // What ended the view when a frame could not be made.
  const std::optional<sysop::Error>& error() const { return error_; }

  int Run() {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const auto now = std::chrono::steady_clock::now() - start;
      sysop::Result<sysop::Frame> built =
          viewer_.Build(std::chrono::duration_cast<std::chrono::seconds>(now).count());
      if (!built.ok()) {
        error_ = built.error();
        return kDataError;
      }
      frame_ = std::move(built.value());
      Draw();
      const int key = getch();
      // ERR is the wait running out, KEY_RESIZE a new terminal size: both call just for a new
      // frame and leave an open list open.
      if (key == ERR || key == KEY_RESIZE) continue;
      // The key that closes a list does nothing else, so q has to be pressed again to quit.
      if (overlay_ != Overlay::kNone) {
        overlay_ = Overlay::kNone;
        continue;
      }
      if (key == 'q' || key == 'Q') return kOk;
      Pick(key);
    }
  }

 private:
  void Pick(int key) {
    const int count = static_cast<int>(frame_.nodes.size());
    if (key == 'j' || key == KEY_DOWN) selected_ = std::min(selected_ + 1, std::max(count - 1, 0));
    if (key == 'k' || key == KEY_UP) selected_ = std::max(selected_ - 1, 0);
    if ((key == '\n' || key == '\r' || key == KEY_ENTER) && count > 0) overlay_ = Overlay::kRing;
    if (key == '?') overlay_ = Overlay::kKeys;
    if (key == 'c' || key == 'C') StartCheck();
  }

  void StartCheck() {
    overlay_ = Overlay::kCheck;
    if (check_ != nullptr) {
      const std::lock_guard<std::mutex> guard(check_->mutex);
      if (!check_->done) return;  // one at a time
    }
    check_ = std::make_shared<CheckRun>();
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
      check_->done = true;
      check_->summary = "not run";
      check_->lines = {"not run: this program's own path is not known"};
      return;
    }
    // The shell prints its own pid and exec keeps that pid for the check, so the first line names
    // the process to leave out of the held locks. Input from /dev/null keeps the check off the
    // view's keys, and 2>&1 brings its messages into the pipe instead of onto the screen.
    const std::string command = "echo $$; exec " + ShellQuote(program.string()) + " check " +
                                ShellQuote(main_host_) + " </dev/null 2>&1";
    // The thread holds its own shared_ptr, so the CheckRun stays valid even when the Screen is
    // gone before the check ends.
    std::thread(RunCheckChild, check_, command).detach();
  }

  std::string CheckSummary() {
    if (check_ == nullptr) return "c runs it";
    const std::lock_guard<std::mutex> guard(check_->mutex);
    if (check_->done) return check_->summary;
    // RunningFor must not lock the mutex itself: it is held here and is not recursive.
    const std::size_t held = HeldByOthers(frame_, check_->pid).size();
    return RunningFor() + (held == 0 ? "" : ", " + std::to_string(held) + " held");
  }

  // "running 12 s", for the check under way (its mutex held).
  std::string RunningFor() const {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - check_->start);
    return "running " + std::to_string(seconds.count()) + " s";
  }

  void Line(int y, const std::string& text, attr_t attributes = A_NORMAL) {
    attrset(attributes);
    mvaddnstr(y, 0, text.c_str(), COLS);
    // Attributes apply to written cells alone, so a reverse or bold line is filled with blanks up
    // to the right edge.
    if (attributes != A_NORMAL) {
      for (int x = std::min(static_cast<int>(text.size()), COLS); x < COLS; ++x) mvaddch(y, x, ' ');
    }
    attrset(A_NORMAL);
  }

  // The lines of the open list, cut to the screen's width.
  std::vector<std::string> OverlayLines() {
    std::vector<std::string> lines;
    if (overlay_ == Overlay::kKeys) {
      lines.push_back("keys:");
      lines.insert(lines.end(), std::begin(kKeyLines), std::end(kKeyLines));
      lines.emplace_back(kMarks);
    } else if (overlay_ == Overlay::kRing && !frame_.nodes.empty()) {
      const sysop::NodeRow& node = frame_.nodes[static_cast<std::size_t>(selected_)];
      if (!node.ring.known) {
        lines.push_back("ring of " + node.directory + ": not read (" + sysop::StateName(node.ring.state) +
                        ")");
      } else {
        lines.push_back("ring of node " + std::to_string(node.number) + ", " + std::to_string(node.unread) +
                        " unread bytes, left in the ring" +
                        (node.ring.state == sysop::ReadState::kRead ? ":" : " (as read before):"));
        const std::string text = PrintableRingText(node.ring_text);
        for (std::size_t at = 0; at < text.size();) {
          const std::size_t end = std::min(text.find('\n', at), text.size());
          const std::string segment = text.substr(at, end - at);
          // The loop below adds nothing for an empty segment, so its empty line is added here. A
          // segment of 200 bytes on 80 columns gives pieces of 80, 80 and 40.
          if (segment.empty()) lines.emplace_back();
          for (std::size_t piece = 0; piece < segment.size(); piece += static_cast<std::size_t>(COLS))
            lines.push_back(segment.substr(piece, static_cast<std::size_t>(COLS)));
          at = end + 1;
        }
      }
    } else if (overlay_ == Overlay::kCheck && check_ != nullptr) {
      const std::lock_guard<std::mutex> guard(check_->mutex);
      if (!check_->done) {
        // It waits for each record that another process holds, saying nothing meanwhile.
        const std::vector<std::string> held = HeldByOthers(frame_, check_->pid);
        lines.push_back("check: " + RunningFor() +
                        (held.empty() ? "" : "; it waits for each of these held records that it reads:"));
        for (const std::string& line : held) lines.push_back("  " + line);
      } else {
        lines.push_back("check: " + check_->summary);
        lines.insert(lines.end(), check_->lines.begin(), check_->lines.end());
      }
    }
    return lines;
  }

  void Draw() {
    erase();
    if (COLS < kMinColumns || LINES < kMinRows) {
      Line(0, "tavrin-admin top needs " + std::to_string(kMinColumns) + "x" + std::to_string(kMinRows) +
                  ", this terminal is " + std::to_string(COLS) + "x" + std::to_string(LINES));
      refresh();
      return;
    }
    const int count = static_cast<int>(frame_.nodes.size());
    // The number of nodes can fall between frames, so the pick is brought back into range before
    // it is used as an index.
    selected_ = std::clamp(selected_, 0, std::max(count - 1, 0));
    Line(0, HeaderLine(frame_), A_REVERSE);
    Line(1, NodeHeading(), A_BOLD);
    // Nodes get less than half the rows: with 24 lines and 20 nodes, (24 - 5) / 2 gives 9 rows;
    // with 3 nodes it is 3.
    const int node_room = std::max(1, std::min(std::max(count, 1), (LINES - 5) / 2));
    // Scrolls just far enough to keep the pick in sight: with 9 rows and index 10 picked, the
    // first index shown lies between 2 and 10.
    first_node_ = std::clamp(first_node_, std::max(0, selected_ - node_room + 1), selected_);
    int y = 2;
    if (count == 0) Line(y++, NoNodesLine(frame_));
    for (int i = first_node_; i < count && i < first_node_ + node_room; ++i)
      Line(y++, NodeLine(frame_.nodes[static_cast<std::size_t>(i)]), i == selected_ ? A_REVERSE : A_NORMAL);
    if (HasMarks(frame_)) Line(y++, kMarks);
    for (const std::string& line : frame_.drive_mapping) Line(y++, line);
    const int bottom = LINES - 2;  // the totals line
    std::vector<std::string> lines;
    if (overlay_ != Overlay::kNone) {
      lines = OverlayLines();
    } else {
      lines = FileLines(frame_);
      lines.insert(lines.begin(), lines.empty() ? "files in use: none" : "files in use:");
    }
    for (std::size_t i = 0; i < lines.size() && y < bottom; ++i) {
      // When more than one line is left for the last free row, it shows their number instead: at i
      // = 7 of 12 lines it says 5 more lines.
      if (y == bottom - 1 && i + 1 < lines.size()) {
        Line(y++, "  ... " + std::to_string(lines.size() - i) + " more lines");
        break;
      }
      Line(y++, lines[i], i == 0 ? A_BOLD : A_NORMAL);
    }
    Line(bottom, TotalsLine(frame_, CheckSummary()), A_REVERSE);
    Line(LINES - 1, overlay_ != Overlay::kNone ? "any key closes this list"
                                               : "q quit  j/k pick  Enter ring text  c check  ? keys");
    refresh();
  }

  sysop::LiveView& viewer_;
  std::string main_host_;
  sysop::Frame frame_;
  int selected_ = 0;
  int first_node_ = 0;
  Overlay overlay_ = Overlay::kNone;
  std::shared_ptr<CheckRun> check_;
  std::optional<sysop::Error> error_;
};

// The terminal in curses mode for as long as it lives.
class Terminal {
 public:
  Terminal() {
    initscr();
    cbreak();
    noecho();
    // Without this translation Enter arrives as a carriage return, which is why Pick takes that as
    // well as a newline.
    nonl();
    keypad(stdscr, TRUE);
    curs_set(0);
    timeout(kFrameMilliseconds);
  }
  ~Terminal() { endwin(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
};

}  // namespace

// The Screen is a temporary, gone at the end of the return statement, while terminal lives until
// the function returns: endwin runs after the last draw.
int RunScreen(sysop::LiveView& viewer, const std::string& main_host) {
  const Terminal terminal;
  return Screen(viewer, main_host).Run();
}

}  // namespace admin::top
