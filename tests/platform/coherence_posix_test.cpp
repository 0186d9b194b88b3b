// What a GlusterFS client must change for its locked reads to see every
// host's writes, from what it shows of itself: each coherent setting left out
// on its own is named on its own.

#include <gtest/gtest.h>

#include <string>

#include "platform/posix_internal.h"

namespace {

constexpr char kCoherentCommandLine[] =
    "{ \n  \"Cmdlinestr\": \"/usr/sbin/glusterfs --direct-io-mode=enable --attribute-timeout=0 "
    "--entry-timeout=0 --negative-timeout=0 --process-name fuse --volfile-server=10.0.0.1 "
    "--volfile-id=/bbs /srv/bbs\"\n}";

// A client volfile as a coherent volume of two bricks gives it, with
// `translator` added below the top when it is not empty.
std::string Volfile(const std::string& translator) {
  std::string text;
  for (const char* brick : {"0", "1"}) {
    text += std::string("volume bbs-client-") + brick + "\n    type protocol/client\n";
    text += "    option remote-host 10.0.0.1\n    option send-gids true\nend-volume\n\n";
  }
  text +=
      "volume bbs-dht\n    type cluster/distribute\n    subvolumes bbs-client-0 bbs-client-1\nend-volume\n\n";
  if (!translator.empty())
    text += "volume bbs-cache\n    type " + translator + "\n    subvolumes bbs-dht\nend-volume\n\n";
  text += "volume bbs\n    type debug/io-stats\n    option log-level INFO\nend-volume\n\n";
  text += "volume meta-autoload\n    type meta\n    subvolumes bbs\nend-volume\n";
  return text;
}

std::string Without(std::string text, const std::string& word) {
  return text.erase(text.find(word), word.size());
}

TEST(GlusterfsSettings, TheCoherentSetupNeedsNoChange) {
  EXPECT_EQ(platform::internal::GlusterfsChanges(kCoherentCommandLine, Volfile(""), true, "bbs"), "");
}

// The measured fault: only the last mount option was looked at, so a client
// mounted without direct I/O passed.
TEST(GlusterfsSettings, EachSettingLeftOutIsNamedOnItsOwn) {
  const struct {
    std::string command_line;
    std::string volfile;
    std::string change;
    bool strict_locks = true;
  } kCases[] = {
      {Without(kCoherentCommandLine, " --direct-io-mode=enable"), Volfile(""),
       "mount it with -o direct-io-mode=enable"},
      {Without(kCoherentCommandLine, " --attribute-timeout=0"), Volfile(""),
       "mount it with -o attribute-timeout=0"},
      {Without(kCoherentCommandLine, " --entry-timeout=0"), Volfile(""), "mount it with -o entry-timeout=0"},
      {Without(kCoherentCommandLine, " --negative-timeout=0"), Volfile(""),
       "mount it with -o negative-timeout=0"},
      {kCoherentCommandLine, Volfile("performance/quick-read"),
       "gluster volume set bbs performance.quick-read off"},
      {kCoherentCommandLine, Volfile("performance/md-cache"),
       "gluster volume set bbs performance.stat-prefetch off"},
      {kCoherentCommandLine, Volfile("performance/open-behind"),
       "gluster volume set bbs performance.open-behind off"},
      {kCoherentCommandLine, Volfile("performance/write-behind"),
       "gluster volume set bbs performance.write-behind off"},
      {kCoherentCommandLine, Volfile("performance/io-cache"),
       "gluster volume set bbs performance.io-cache off"},
      {kCoherentCommandLine, Volfile("performance/read-ahead"),
       "gluster volume set bbs performance.read-ahead off"},
      {kCoherentCommandLine, Volfile(""), "gluster volume set bbs client.strict-locks on", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.change);
    EXPECT_EQ(platform::internal::GlusterfsChanges(c.command_line, c.volfile, c.strict_locks, "bbs"),
              c.change);
  }
}

// A setting must stand as a word of its own: a longer timeout that begins
// with the right one is not it.
TEST(GlusterfsSettings, ASettingIsMatchedWhole) {
  std::string command_line = kCoherentCommandLine;
  command_line.replace(command_line.find("--entry-timeout=0"), 17, "--entry-timeout=05");
  EXPECT_EQ(platform::internal::GlusterfsChanges(command_line, Volfile(""), true, "bbs"),
            "mount it with -o entry-timeout=0");
  EXPECT_EQ(platform::internal::GlusterfsChanges("", "", false, "bbs"),
            "mount it with -o direct-io-mode=enable,attribute-timeout=0,entry-timeout=0,negative-timeout=0; "
            "gluster volume set bbs client.strict-locks on");
}

}  // namespace
