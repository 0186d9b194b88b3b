// tavrin-admin top: the live view of a BBS where other processes hold records
// and have put ring text, as one frame of text or JSON and on a real terminal
// (tmux), read without waiting for held records and without changing a byte.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/top_frame.h"
#include "fileio/shared_file.h"
#include "platform/platform.h"
#include "support/lock_holder.h"
#include "sysop/bbs.h"
#include "top_fixture.h"

using namespace tavrin;  // NOLINT: the data layer, spelled as the system names it

namespace {

using test::Json;
using test::kRingText;
using test::Tree;
using Bytes = std::vector<std::uint8_t>;
using TopCommandTest = test::TopFixture;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// A node that opens its NODE.DAT for update and tells its process id; on
// "lock" it locks record 1 and answers "locked", on "unlock" it lets the lock
// go and answers "unlocked"; it keeps the file open until the test ends.
const test::ChildRole kNode("top-node", [](test::Channel& channel, const test::ChildArgs&) {
  const platform::OpenResult node =
      platform::Open("C:\\NODE1\\NODE.DAT", platform::OpenMode::kReadWrite, platform::Sharing::kDenyNone);
  if (node.status != platform::Status::kOk) return 2;
  channel.Send(std::to_string(getpid()));
  if (channel.Receive() != "lock" || platform::Lock(node.stream, 0, 4096) != platform::Status::kOk) return 3;
  channel.Send("locked");
  if (channel.Receive() != "unlock") return 0;
  if (platform::Unlock(node.stream, 0, 4096) != platform::Status::kOk) return 4;
  channel.Send("unlocked");
  channel.Receive();
  return 0;
});

// The command name the host shows for a process.
std::string CommandOf(const std::string& pid) {
  const std::vector<std::uint8_t> bytes = test::ReadFileBytes("/proc/" + pid + "/comm");
  std::string name(bytes.begin(), bytes.end());
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && test::HostFileExists(dir + "/" + program)) return dir + "/" + program;
  return "";
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

TEST_F(TopCommandTest, OneFrameShowsTheHolderOfAHeldRecordAndTheRingCountWithoutWaiting) {
  test::ChildProcess node(kNode);
  const std::string pid = node.channel().Receive();
  node.channel().Send("lock");
  node.channel().Expect("locked");
  const std::string command = CommandOf(pid);
  const auto before = Tree(root_.path());

  const Json frame = OnceJson({"MAIN"});
  EXPECT_EQ(frame.at("main"), "C:\\MAIN");
  EXPECT_EQ(frame.at("bbs_name"), "Unnamed BBS");
  ASSERT_EQ(frame.at("nodes").size(), 2u) << frame;
  const Json& one = frame.at("nodes").at(0);
  EXPECT_EQ(one.at("directory"), "C:\\NODE1");
  EXPECT_EQ(one.at("node").at("state"), "held");
  EXPECT_EQ(one.at("node").at("known"), false) << "never read before";
  EXPECT_EQ(one.at("node").at("holder"), (Json{{"pid", std::stoll(pid)}, {"command", command}}));
  EXPECT_EQ(one.at("processes"), Json::array({Json{{"pid", std::stoll(pid)}, {"command", command}}}));
  EXPECT_FALSE(one.at("ring").at("known")) << "its number is in the record it could not read";
  const Json& two = frame.at("nodes").at(1);
  EXPECT_EQ(two.at("node").at("state"), "read");
  EXPECT_EQ(two.at("node").at("NodeNumber"), 2);
  EXPECT_EQ(two.at("node").at("SecurityLevel"), 0);
  EXPECT_EQ(two.at("ring").at("unread"), 17);
  EXPECT_EQ(two.at("ring").at("text"), kRingText);
  EXPECT_EQ(two.at("processes"), Json::array());

  ASSERT_EQ(frame.at("files").size(), 1u) << frame;
  const Json& file = frame.at("files").at(0);
  EXPECT_EQ(file.at("file"), "C:\\NODE1\\NODE.DAT");
  EXPECT_EQ(file.at("locks"), Json::array({Json{{"offset", 0},
                                                {"length", 4096},
                                                {"records", {1, 1}},
                                                {"type", "write"},
                                                {"kind", "ofd"},
                                                {"holder", {{"pid", std::stoll(pid)}, {"command", command}}},
                                                {"seconds", 0}}}));
  EXPECT_EQ(file.at("sharing").at(0).at("claim"), "write");
  EXPECT_EQ(frame.at("totals"), (Json{{"users", 1}, {"nodes", 2}, {"conferences", 0}, {"counted_nodes", 2}}));

  // Without a terminal the frame is text: the same rows.
  const test::ProgramResult text = Admin({"top", "MAIN"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_THAT(text.output, ContainsRegex("\n   \\? C:\\\\NODE1 +\\? +\\?  " + pid + " " + command + "\n"));
  EXPECT_THAT(text.output, ContainsRegex("\n   2 C:\\\\NODE2 +0 5 +17  -\n"));
  EXPECT_THAT(text.output, ContainsRegex("\n  record 1 +write " + pid + " " + command + " +0s\n"));
  EXPECT_THAT(text.output, HasSubstr("users 1  nodes 2  conferences 0\n"));
  EXPECT_EQ(Tree(root_.path()), before);
}

// A node whose NODE.DAT (host path in args) is reached through three
// descriptors of one open, dup's of each other: an open-file-description
// lock on record 1 and a process-associated one on record 2 through it. It
// tells its process id and keeps them until the test ends.
const test::ChildRole kDupNode("top-dup-node", [](test::Channel& channel, const test::ChildArgs& args) {
  const int fd = open(args.at(0).c_str(), O_RDWR | O_CLOEXEC);
  struct flock per_open = {};
  per_open.l_type = F_WRLCK;
  per_open.l_len = 4096;
  struct flock per_process = per_open;
  per_process.l_start = 4096;
  per_process.l_type = F_RDLCK;
  if (fd < 0 || fcntl(fd, F_OFD_SETLK, &per_open) != 0 || fcntl(fd, F_SETLK, &per_process) != 0 ||
      dup(fd) < 0 || fcntl(fd, F_DUPFD_CLOEXEC, 40) < 0)
    return 2;
  channel.Send(std::to_string(getpid()));
  channel.Receive();
  return 0;
});

// The host lists a lock once in the lock lines of every descriptor of its
// open; `locks` and `top` show each lock once, its holder once among the
// node's processes.
TEST_F(TopCommandTest, ALockReachedThroughSeveralDescriptorsIsShownOnce) {
  test::ChildProcess node(kDupNode, {root_ / "NODE1/NODE.DAT"});
  const std::string pid = node.channel().Receive();
  ASSERT_FALSE(pid.empty()) << "the node did not take its locks";
  const Json holder = {{"pid", std::stoll(pid)}, {"command", CommandOf(pid)}};
  const Json expected = Json::array({Json{{"offset", 0},
                                          {"length", 4096},
                                          {"records", {1, 1}},
                                          {"type", "write"},
                                          {"kind", "ofd"},
                                          {"holder", holder}},
                                     Json{{"offset", 4096},
                                          {"length", 4096},
                                          {"records", {2, 2}},
                                          {"type", "read"},
                                          {"kind", "posix"},
                                          {"holder", holder}}});
  const test::ProgramResult listed = Admin({"--json", "locks", "NODE1/NODE.DAT"});
  EXPECT_EQ(listed.exit_code, 0) << listed.output;
  const Json locks = Json::parse(listed.output, nullptr, false);
  ASSERT_FALSE(locks.is_discarded()) << listed.output;
  EXPECT_EQ(locks.at("locks"), expected);

  const Json frame = OnceJson({"MAIN"});
  ASSERT_EQ(frame.at("files").size(), 1u) << frame;
  Json shown = frame.at("files").at(0).at("locks");
  for (Json& lock : shown) lock.erase("seconds");
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(frame.at("nodes").at(0).at("processes"), Json::array({holder}));
}

// A ring whose text runs over its end: RingPut below RingGet. The unread
// bytes are those from RingGet to the end and from the start to RingPut.
TEST_F(TopCommandTest, AWrappedRingShowsTheBytesFromItsGetOverTheEnd) {
  Bytes whos_on = test::ReadFileBytes(root_ / "MAIN/MWORK/WHOSON.DAT");
  constexpr std::size_t kRingAt = 61, kRingPutAt = 1089, kRingGetAt = 1091;
  const std::string text = "wrapped";
  for (std::size_t i = 0; i < text.size(); ++i) whos_on.at(kRingAt + (1020 + i) % 1024) = text[i];
  whos_on.at(kRingPutAt) = 3;
  whos_on.at(kRingPutAt + 1) = 0;
  whos_on.at(kRingGetAt) = 1020 & 0xFF;
  whos_on.at(kRingGetAt + 1) = 1020 >> 8;
  test::WriteFileBytes(root_ / "MAIN/MWORK/WHOSON.DAT", whos_on);
  const Json ring = OnceJson({"MAIN"}).at("nodes").at(0).at("ring");
  ASSERT_EQ(ring.at("unread"), 7);
  EXPECT_EQ(ring.at("text"), text);
  const test::ProgramResult frame = Admin({"top", "MAIN"});
  EXPECT_THAT(frame.output, ContainsRegex("\n   1 C:\\\\NODE1 +0 5 +7  -\n"));
  EXPECT_EQ(ShowJson("MAIN/MWORK/WHOSON.DAT").at("UnreadCount"), 7);
}

// A lock that guards a whole operation is named by it, not by the record
// its byte would be.
TEST_F(TopCommandTest, TheLocksOfWholeOperationsAreNamedAsSuch) {
  const struct {
    const char* file;
    std::uint32_t offset;
    const char* shown;
  } cases[] = {
      {"C:\\MAIN\\MWORK\\WHOSON.DAT", 32767u * 4096u, "growth lock (init)"},
      {"C:\\MAIN\\MWORK\\USERS.DAT", 65534u * 1024u, "user change lock"},
      {"C:\\MAIN\\MWORK\\USERS.IDX", 65521u * 65u, "index lock"},
      {"C:\\NODE2\\NODE.DAT", 4096u, "record 1 lock (init)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    test::LockHolder holder(c.file, c.offset, 1);
    const test::ProgramResult text = Admin({"--once", "top", "MAIN"});
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_THAT(text.output, HasSubstr(std::string("\n  ") + c.shown));
    EXPECT_THAT(text.output, ContainsRegex(" +write [0-9]+ "));
    EXPECT_THAT(text.output, Not(HasSubstr("record 32768")));
  }
}

// A tree made under one drive mapping, looked at under another: made with
// DOS_DRIVES set and read without it, the nodes name the main directory as
// C:\MAIN, which is /MAIN now; made without it and read with it, they name
// it by its whole host path, which the mapping does not reach. check and top
// say so in one line naming the mapping and both paths, and top says that
// SYSDAT1.DAT counts the nodes it does not show.
TEST_F(TopCommandTest, ATreeMadeUnderAnotherDriveMappingIsSaidSo) {
  const std::string main = root_ / "MAIN";
  const auto unmapped = [&](const std::vector<std::string>& words) {
    std::vector<std::string> args = {"/usr/bin/env", "-u", "DOS_DRIVES",
                                     test::ProgramPath(TAVRIN_ADMIN_BINARY)};
    args.insert(args.end(), words.begin(), words.end());
    return test::RunProgram(args, root_.path());
  };
  test::MakeDirectory(root_ / "BBS");
  const test::ProgramResult made = unmapped({"init", root_ / "BBS/MAIN", root_ / "BBS/NODE1"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  std::string whole = "C:" + root_.path() + "\\BBS\\MAIN";
  std::replace(whole.begin(), whole.end(), '/', '\\');
  const struct {
    std::function<test::ProgramResult(const std::vector<std::string>&)> run;
    std::string main, line, counted;
  } cases[] = {
      {unmapped, main,
       "NODE1\\SYSDAT2.DAT names the main directory C:\\MAIN, which the drive mapping in use (DOS_DRIVES not "
       "set) makes /MAIN, not " +
           main + " (",
       "nodes 0 of 2 counted"},
      {[&](const std::vector<std::string>& words) { return Admin(words); }, "BBS/MAIN",
       "C:\\BBS\\NODE1\\SYSDAT2.DAT names the main directory " + whole +
           ", which the drive mapping in use (DOS_DRIVES=C=" + root_.path() +
           ") makes a path that does not exist, not " + root_.path() + "/BBS/MAIN (C:\\BBS\\MAIN)",
       "nodes 0 of 1 counted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main);
    const test::ProgramResult check = c.run({"check", c.main});
    EXPECT_EQ(check.exit_code, 1);
    std::string finding = c.line;
    finding.insert(finding.find(" names"), ":");
    EXPECT_THAT(check.output, HasSubstr(finding));
    const test::ProgramResult top = c.run({"--once", "top", c.main});
    EXPECT_EQ(top.exit_code, 0);
    EXPECT_THAT(top.output, ContainsRegex("\n  no node directory beside or in C:[^ ]*MAIN names it, although "
                                          "SYSDAT1.DAT counts [12] nodes?\n"));
    EXPECT_THAT(top.output, HasSubstr(c.line));
    EXPECT_THAT(top.output, HasSubstr(c.counted + "  conferences"));
  }
  const test::ProgramResult unmapped_check = unmapped({"check", main});
  EXPECT_THAT(unmapped_check.output, HasSubstr("NODE2\\SYSDAT2.DAT: names")) << "each node";
  EXPECT_THAT(Admin({"--once", "top", "MAIN"}).output, Not(HasSubstr("drive mapping")))
      << "the right mapping";
  EXPECT_EQ(Admin({"check", "MAIN"}).exit_code, 0);
}

// The view's own model, in this process: a record that becomes held keeps
// the contents read before, and a lock's age counts from when it was first
// seen.
TEST_F(TopCommandTest, AHeldRecordKeepsItsLastContentsAndALockAgesFromWhenFirstSeen) {
  sysop::Result<sysop::Bbs> bbs = sysop::Bbs::Open(root_ / "MAIN");
  ASSERT_TRUE(bbs.ok()) << bbs.error().message;
  sysop::Result<sysop::LiveView> watched = bbs.value().Watch();
  ASSERT_TRUE(watched.ok()) << watched.error().message;
  sysop::LiveView& viewer = watched.value();
  ASSERT_EQ(viewer.node_directories(), (std::vector<std::string>{"C:\\NODE1", "C:\\NODE2"}));
  const sysop::Frame free = viewer.Build(100).value();
  EXPECT_EQ(free.nodes.at(0).node.state, sysop::ReadState::kRead);
  EXPECT_TRUE(free.files.empty());

  test::ChildProcess node(kNode);
  const std::string pid = node.channel().Receive();
  node.channel().Send("lock");
  node.channel().Expect("locked");
  const sysop::Frame held = viewer.Build(110).value();
  const sysop::NodeRow& one = held.nodes.at(0);
  EXPECT_EQ(one.node.state, sysop::ReadState::kHeld);
  EXPECT_EQ(one.node.holder.pid, std::stoll(pid));
  EXPECT_TRUE(one.node.known);
  EXPECT_EQ(one.number, 1);
  EXPECT_EQ(one.ring.state, sysop::ReadState::kRead) << "its number came from the last read";
  EXPECT_THAT(admin::top::NodeLine(one), ContainsRegex("^  1\\* C:\\\\NODE1 +0\\* 5 +0  " + pid));
  ASSERT_EQ(held.files.size(), 1u);
  EXPECT_EQ(held.files.at(0).locks.at(0).seconds, 0);
  EXPECT_EQ(viewer.Build(125).value().files.at(0).locks.at(0).seconds, 15);
}

// `tavrin-admin top MAIN` at the root of `root`, in a tmux window of 80x25
// on a socket of its own.
class TopInTmux {
 public:
  TopInTmux(const std::string& tmux, const test::ScratchDrive& root)
      : tmux_(tmux), socket_(session_ / "socket"), exit_file_(session_ / "exit") {
    const std::string command =
        "cd " + ShellQuote(root.path()) + " && env TERM=screen " + ShellQuote(root.DrivesEntry()) + " " +
        ShellQuote(test::ProgramPath(TAVRIN_ADMIN_BINARY)) + " top MAIN; echo $? >" + ShellQuote(exit_file_);
    started_ = Run({"-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "25", command}).exit_code == 0;
  }
  ~TopInTmux() { Run({"kill-server"}); }
  TopInTmux(const TopInTmux&) = delete;
  TopInTmux& operator=(const TopInTmux&) = delete;

  bool started() const { return started_; }
  // The screen as text; with `attributes`, with the escape sequences of its
  // attributes (reverse video marks the picked node).
  std::string Capture(bool attributes = false) {
    std::vector<std::string> words = {"capture-pane", "-p"};
    if (attributes) words.push_back("-e");
    return Run(words).output;
  }
  void Keys(const std::string& keys) { Run({"send-keys", keys}); }
  void Resize(int columns, int rows) {
    Run({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)});
  }
  // Polls the screen until `done` holds. The view redraws about once a
  // second and at once on a key: 20 seconds is far more than any step needs,
  // and bounds a test whose view went wrong.
  std::string WaitFor(const std::function<bool(const std::string&)>& done, bool attributes = false) {
    const auto deadline = std::chrono::steady_clock::now() + kLongestStep;
    std::string screen = Capture(attributes);
    while (!done(screen) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPoll);
      screen = Capture(attributes);
    }
    return screen;
  }
  std::string WaitFor(const std::string& text) {
    return WaitFor([&](const std::string& screen) { return screen.find(text) != std::string::npos; });
  }
  // Sends q and waits, as long as WaitFor, for the program to end: its exit
  // status as the shell wrote it, or "" when it did not end.
  std::string Quit() {
    Keys("q");
    const auto deadline = std::chrono::steady_clock::now() + kLongestStep;
    while (!test::HostFileExists(exit_file_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kPoll);
    if (!test::HostFileExists(exit_file_)) return "";
    const std::vector<std::uint8_t> code = test::ReadFileBytes(exit_file_);
    return std::string(code.begin(), code.end());
  }

 private:
  static constexpr auto kLongestStep = std::chrono::seconds(20);
  static constexpr auto kPoll = std::chrono::milliseconds(50);

  test::ProgramResult Run(std::vector<std::string> words) {
    words.insert(words.begin(), {tmux_, "-S", socket_});
    return test::RunProgram(words, "/");
  }

  const test::TempDir session_;  // apart from the tree, which must not change
  std::string tmux_;
  std::string socket_;
  std::string exit_file_;
  bool started_ = false;
};

// The line of the screen that holds `text`, with its attributes.
std::string LineWith(const std::string& screen, const std::string& text) {
  std::istringstream lines(screen);
  std::string line;
  while (std::getline(lines, line))
    if (line.find(text) != std::string::npos) return line;
  return "";
}

// The line starts in reverse video (SGR 7, alone or after a reset).
bool Reversed(const std::string& line) {
  static const std::regex reverse("^\x1b\\[([0-9;]*;)?7m");
  return std::regex_search(line, reverse);
}

TEST_F(TopCommandTest, OnATerminalTheViewFollowsTheNodesAndItsKeysWithoutChangingAByte) {
  const std::string tmux = FindOnPath("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux is not available";
  test::ChildProcess node(kNode);
  const std::string pid = node.channel().Receive();
  const std::string command = CommandOf(pid);
  const auto before = Tree(root_.path());

  TopInTmux screen(tmux, root_);
  ASSERT_TRUE(screen.started());

  // The first frame: both nodes read, node 2's ring count, node 1's file
  // open for writing.
  std::string shown = screen.WaitFor("sharing: write open " + pid);
  EXPECT_THAT(shown, HasSubstr("tavrin top  C:\\MAIN  \"Unnamed BBS\""));
  EXPECT_THAT(shown, ContainsRegex("\n   1 C:\\\\NODE1 +0 5 +0  " + pid + " " + command + "\n"));
  EXPECT_THAT(shown, ContainsRegex("\n   2 C:\\\\NODE2 +0 5 +17  -\n"));
  EXPECT_THAT(shown, HasSubstr("users 1  nodes 2  conferences 0"));

  // A node takes its record's lock: the view shows the holder and keeps the
  // contents it read before, redrawing while the lock is held.
  node.channel().Send("lock");
  node.channel().Expect("locked");
  shown = screen.WaitFor("write " + pid);
  EXPECT_THAT(shown, ContainsRegex("\n  1\\* C:\\\\NODE1 +0\\* 5 +0  " + pid + " " + command + "\n"));
  EXPECT_THAT(shown, ContainsRegex("\n  record 1 +write " + pid + " " + command + " +[0-9]+s\n"));
  EXPECT_THAT(shown, HasSubstr("\n  sharing: write open " + pid + " " + command + "\n"));
  // --once on the same tree, meanwhile: the same holder, and the level it
  // never read.
  const Json once = OnceJson({"MAIN"});
  EXPECT_EQ(once.at("nodes").at(0).at("node").at("holder").at("pid"), std::stoll(pid));
  EXPECT_FALSE(once.at("nodes").at(0).at("node").at("known"));
  EXPECT_EQ(once.at("nodes").at(1).at("ring").at("unread"), 17);
  const std::regex aged(" [1-9][0-9]*s$");
  shown =
      screen.WaitFor([&](const std::string& s) { return std::regex_search(LineWith(s, "record 1"), aged); });
  EXPECT_TRUE(std::regex_search(LineWith(shown, "record 1"), aged)) << "the lock ages\n" << shown;

  // j picks node 2, Enter shows its ring text, which stays in the ring.
  EXPECT_TRUE(Reversed(LineWith(screen.Capture(true), "C:\\NODE1")));
  screen.Keys("j");
  shown = screen.WaitFor([](const std::string& s) { return Reversed(LineWith(s, "C:\\NODE2")); }, true);
  EXPECT_FALSE(Reversed(LineWith(shown, "C:\\NODE1")));
  screen.Keys("Enter");
  shown = screen.WaitFor("ring of node 2, 17 unread bytes, left in the ring:");
  EXPECT_THAT(shown, HasSubstr("\n" + std::string(kRingText) + "\n"));
  screen.Keys("?");  // any key closes the list; ? then opens the keys
  screen.WaitFor("files in use:");
  screen.Keys("?");
  EXPECT_THAT(screen.WaitFor("keys:"), HasSubstr("q          quit"));
  screen.Keys("k");
  screen.Keys("k");
  EXPECT_TRUE(Reversed(
      LineWith(screen.WaitFor([](const std::string& s) { return Reversed(LineWith(s, "C:\\NODE1")); }, true),
               "C:\\NODE1")));

  // c runs a check in a child process; its count comes into the totals. The
  // check reads each node's record under its lock, as nodes do, so the node
  // ends its change first.
  node.channel().Send("unlock");
  node.channel().Expect("unlocked");
  screen.Keys("c");
  EXPECT_THAT(screen.WaitFor("check: no findings"), HasSubstr("check: no findings"));
  screen.Keys("x");

  // Too small a terminal gets one line; a resize back redraws the frame.
  screen.Resize(60, 20);
  EXPECT_THAT(screen.WaitFor("needs 80x10"),
              HasSubstr("tavrin-admin top needs 80x10, this terminal is 60x20"));
  screen.Resize(80, 25);
  EXPECT_THAT(screen.WaitFor("C:\\NODE2"), HasSubstr("users 1  nodes 2"));

  EXPECT_EQ(screen.Quit(), "0\n");
  EXPECT_EQ(Tree(root_.path()), before) << "the view and its check changed nothing";
}

TEST_F(TopCommandTest, TheCheckKeyCountsFindingsAndCreatesNoFileThatIsMissing) {
  const std::string tmux = FindOnPath("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux is not available";
  test::WriteFileBytes(root_ / "MAIN/MWORK/MCONF.DAT", std::vector<std::uint8_t>(100));
  const auto before = Tree(root_.path());
  TopInTmux screen(tmux, root_);
  ASSERT_TRUE(screen.started());
  screen.WaitFor("files in use:");
  screen.Keys("c");
  const std::string shown = screen.WaitFor("check: 1 finding");
  EXPECT_THAT(shown, HasSubstr("\nC:\\MAIN\\MWORK\\MCONF.DAT"));
  EXPECT_THAT(shown, HasSubstr("conferences 0  check: 1 finding\n")) << "in the totals too";
  EXPECT_EQ(Tree(root_.path()), before);

  // Missing files are no findings, and the check makes none of them.
  std::filesystem::remove(root_ / "MAIN/MWORK/USERS.SPF");
  std::filesystem::remove(root_ / "MAIN/MWORK/MCONF.DAT");
  const auto without = Tree(root_.path());
  screen.Keys("x");
  screen.Keys("c");
  screen.WaitFor("check: no findings");
  screen.Keys("x");  // closes the list: q there would only close it too
  EXPECT_EQ(screen.Quit(), "0\n");
  EXPECT_EQ(Tree(root_.path()), without);
}

// A check that waits behind a node's held record says so while it runs,
// naming the record and its holder, and ends once the node lets it go.
TEST_F(TopCommandTest, ACheckBehindAHeldRecordSaysWhatItWaitsFor) {
  const std::string tmux = FindOnPath("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux is not available";
  test::ChildProcess node(kNode);
  const std::string pid = node.channel().Receive();
  TopInTmux screen(tmux, root_);
  ASSERT_TRUE(screen.started());
  screen.WaitFor("files in use:");
  node.channel().Send("lock");
  node.channel().Expect("locked");
  screen.Keys("c");
  const std::string held = "  C:\\NODE1\\NODE.DAT record 1, " + pid + " " + CommandOf(pid);
  // The check's own locks are not among them, once the lock table names it.
  const std::string waiting = screen.WaitFor([&](const std::string& shown) {
    return shown.find(held) != std::string::npos && shown.find(" s, 1 held\n") != std::string::npos;
  });
  EXPECT_THAT(waiting, ContainsRegex("check: running [0-9]+ s; it waits for each of these held records"));
  EXPECT_THAT(waiting, HasSubstr(held + "\n"));
  EXPECT_THAT(waiting, ContainsRegex("check: running [0-9]+ s, 1 held\n")) << "in the totals too";
  node.channel().Send("unlock");
  node.channel().Expect("unlocked");
  EXPECT_THAT(screen.WaitFor("check: no findings"), Not(HasSubstr(held)));
  screen.Keys("x");
  EXPECT_EQ(screen.Quit(), "0\n");
}

}  // namespace
