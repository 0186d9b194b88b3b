// The host's write limits meet both programs as messages: a file size limit
// (which would end them with SIGXFSZ) and a pipe nobody reads (SIGPIPE), in
// real processes started with the limit set and the pipe already closed.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "admin_fixture.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;

struct Outcome {
  int exit_code = -1;  // or 128 + signal
  std::string errors;  // standard error
};

// Runs `args` in `directory` with standard output on `out` and the limit
// `resource` set to `limit` (0: none), standard error into a file.
Outcome RunLimited(const std::vector<std::string>& args, const std::string& directory, int out, int resource,
                   rlim_t limit, const std::string& drives) {
  const std::string errors = directory + "/.errors";
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(err, 2) != 2 || dup2(out, 1) != 1 || chdir(directory.c_str()) != 0) _exit(126);
    if (limit != 0) {
      const struct rlimit size = {limit, limit};
      if (setrlimit(resource, &size) != 0) _exit(126);
    }
    setenv("DOS_DRIVES", drives.c_str(), 1);
    // Ends a program that waits (for a descriptor of its own, say) long
    // before a wait's 60 s: SIGALRM, exit 142.
    alarm(20);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome run;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid)
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const std::vector<std::uint8_t> text = test::ReadFileBytes(errors);
  run.errors.assign(text.begin(), text.end());
  return run;
}

class WriteLimitsTest : public test::AdminFixture {
 protected:
  WriteLimitsTest() { EXPECT_EQ(Admin({"init", "MAIN", "NODE1"}).exit_code, 0); }
  Outcome Limited(const std::vector<std::string>& args, const std::string& directory, int out, rlim_t limit,
                  int resource = RLIMIT_FSIZE) {
    return RunLimited(args, directory, out, resource, limit, root_.DrivesValue());
  }
  int Null() {
    null_ = open("/dev/null", O_WRONLY);
    return null_;
  }
  ~WriteLimitsTest() override {
    if (null_ >= 0) close(null_);
  }
  int null_ = -1;
};

// tavrin wrote the level into NODE.DAT up to the limit and died of SIGXFSZ
// (exit 153); now the record is refused whole, with the reason and the
// fatal message.
TEST_F(WriteLimitsTest, AFileSizeLimitInsideTheNodeRecordChangesNothingAndIsSaid) {
  const std::string node = root_ / "NODE1/NODE.DAT";
  const std::vector<std::uint8_t> before = test::ReadFileBytes(node);
  const Outcome run = Limited({test::ProgramPath(TAVRIN_BINARY), "50"}, root_ / "NODE1", Null(), 2048);
  EXPECT_EQ(run.exit_code, 1) << run.errors;
  EXPECT_THAT(run.errors, HasSubstr("cannot write C:\\NODE1\\NODE.DAT record 1: it would pass the file size "
                                    "limit of 2048 bytes (ulimit -f)"));
  EXPECT_EQ(test::ReadFileBytes(node), before);
}

TEST_F(WriteLimitsTest, AUserAddPastTheLimitLeavesNoRecordAndSaysWhy) {
  const Outcome run = Limited({test::ProgramPath(TAVRIN_ADMIN_BINARY), "user", "add", "MAIN", "ANN"},
                              root_.path(), Null(), 512);
  EXPECT_EQ(run.exit_code, 1) << run.errors;
  EXPECT_THAT(run.errors, HasSubstr("cannot write C:\\MAIN\\MWORK\\USERS.DAT record 1: it would pass the "
                                    "file size limit of 512 bytes (ulimit -f)"));
  EXPECT_TRUE(test::ReadFileBytes(root_ / "MAIN/MWORK/USERS.DAT").empty());
  EXPECT_EQ(Admin({"user", "find", "MAIN", "ANN"}).exit_code, 1);
}

// Too few descriptors for the data set: named, and not waited for, since
// only this process could let one go (tavrin failed after a minute's retries).
TEST_F(WriteLimitsTest, TooFewOpenFilesAreNamedAtOnce) {
  for (const rlim_t files : {rlim_t{10}, rlim_t{12}}) {
    SCOPED_TRACE(files);
    const Outcome run =
        Limited({test::ProgramPath(TAVRIN_BINARY), "50"}, root_ / "NODE1", Null(), files, RLIMIT_NOFILE);
    close(null_);
    null_ = -1;
    EXPECT_EQ(run.exit_code, 1) << run.errors;
    EXPECT_THAT(run.errors, HasSubstr(": too many files are open in this process"));
  }
}

// The output itself past the limit, and into a pipe whose reader has gone:
// the write error of the manual, not a signal.
TEST_F(WriteLimitsTest, OutputThatCannotBeWrittenIsAWriteError) {
  const std::string admin = test::ProgramPath(TAVRIN_ADMIN_BINARY);
  const std::string listing = root_ / "listing";
  const int file = open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  const Outcome big = Limited({admin, "show", "MAIN/SYSDAT1.DAT"}, root_.path(), file, 64);
  close(file);
  EXPECT_EQ(big.exit_code, 1);
  EXPECT_THAT(big.errors, HasSubstr("tavrin-admin: write error: File too large"));

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  close(pipe_ends[0]);
  const Outcome closed = Limited({admin, "show", "MAIN/SYSDAT1.DAT"}, root_.path(), pipe_ends[1], 0);
  close(pipe_ends[1]);
  EXPECT_EQ(closed.exit_code, 1);
  EXPECT_THAT(closed.errors, HasSubstr("tavrin-admin: write error: Broken pipe"));
}

}  // namespace
