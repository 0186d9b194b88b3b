"""The Windows build as a client of a Samba share, against a Linux node on
the share's own directory: its sharing claims (locks in SHARING.LCK) and its
record locks travel as SMB2 byte-range locks, which smbd with `posix locking`
makes host locks, and the two meet both ways. The Windows side is the
Windows build's platform tests' peer under Wine, on a FUSE mount of the
share's directory that sends every lock over SMB (smb_lock_bridge.py: Wine
cannot mount SMB itself); the Linux side is the host build's peer.

Usage: windows_claims_test.py HOST_PLATFORM_TESTS WINDOWS_PLATFORM_TESTS
WINE_RUN. Exit 77, saying why, where smbd, impacket, fusepy, FUSE, root or
Wine is missing.
"""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smbd import SHARE, Skip, Smbd  # noqa: E402

WATCHDOG_SECONDS = 240  # the whole run, bounded
PEER_SECONDS = 60  # any one answer of a peer (a Wine start in a new prefix is slow)
MOUNT_SECONDS = 15

# Tavrin's opens, as the peers take them, and the claim of each:
# (stream mode and sharing code, writes, denies writes).
OPENS = {
    "deny-none read": ("rb 40", False, False),
    "deny-none write": ("wb 40", True, False),
    "deny-none read-write": ("r+b 40", True, False),
    "deny-write read": ("rb 20", False, True),
    "deny-write write": ("wb 20", True, True),
    "deny-write read-write": ("r+b 20", True, True),
}


def conflict(a, b):
    _, a_writes, a_denies = OPENS[a]
    _, b_writes, b_denies = OPENS[b]
    return (a_writes and b_denies) or (b_writes and a_denies)


class Peer:
    """A peer of one build's platform tests on one file, one command a line."""

    def __init__(self, command, path):
        self.errors = tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen(command + ["--tavrin-child", "peer", "std", "std", path],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors,
                                        text=True, bufsize=1)

    def run(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], PEER_SECONDS)
        if not ready:
            raise AssertionError(f"the peer did not answer '{command}' within {PEER_SECONDS} s")
        return self.process.stdout.readline().strip()

    def close(self):
        """Ends the peer, once: what it wrote to its standard error."""
        if not self.process.stdin.closed:
            self.process.stdin.close()
            self.process.wait(timeout=PEER_SECONDS)
            self.process.stdout.close()
            self.errors.seek(0)
            self.error_text = self.errors.read()
            self.errors.close()
        return self.error_text


def wine_path(host_path):
    return "Z:" + host_path.replace("/", "\\")


def check():
    Smbd.check()
    try:
        import fusepy  # noqa: F401
    except (ImportError, OSError) as error:
        raise Skip(f"fusepy is absent ({error}; Debian: python3-fusepy)") from error
    if not os.path.exists("/dev/fuse"):
        raise Skip("/dev/fuse is absent")
    for program in (HOST_PLATFORM_TESTS, WINDOWS_PLATFORM_TESTS, WINE_RUN):
        if not os.path.exists(program):
            raise Skip(f"{program} is missing")


class OverShare(unittest.TestCase):
    """A share of a scratch directory, the bridge's mount of it, and a peer of
    each build on SHARED.DAT there: the Linux one on the directory, the
    Windows one through the mount. `options` are the share's settings beyond
    smbd.BBS_SHARE."""

    options = {}

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tvwsmb")
        cls.share = os.path.join(cls.work, "share")
        cls.mount = os.path.join(cls.work, "mount")
        os.mkdir(cls.share)
        os.mkdir(cls.mount)
        cls.server = Smbd(cls.share, cls.options)
        cls.server.__enter__()
        cls.bridge_errors = open(os.path.join(cls.work, "bridge.log"), "w")
        cls.bridge = subprocess.Popen(
            [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "smb_lock_bridge.py"),
             cls.share, cls.mount, str(cls.server.port), SHARE],
            stdout=subprocess.DEVNULL, stderr=cls.bridge_errors)
        deadline = time.monotonic() + MOUNT_SECONDS
        while not os.path.ismount(cls.mount):
            if cls.bridge.poll() is not None or time.monotonic() > deadline:
                log = cls.bridge_log()
                cls.tearDownClass()
                if "fuse: " in log:  # libfuse's own words: this host mounts no FUSE
                    raise unittest.SkipTest(f"no FUSE mount can be made here: {log.strip()}")
                raise RuntimeError(f"the bridge did not mount:\n{log}")
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", cls.mount], capture_output=True)
        try:
            cls.bridge.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.bridge.kill()
            cls.bridge.wait()
        cls.bridge_errors.close()
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def bridge_log(cls):
        with open(os.path.join(cls.work, "bridge.log"), errors="replace") as log:
            return log.read()[-4000:]

    def setUp(self):
        with open(os.path.join(self.share, "SHARED.DAT"), "wb") as data:
            data.write(b"data" * 1024)
        self.linux = Peer([HOST_PLATFORM_TESTS], os.path.join(self.share, "SHARED.DAT"))
        self.windows = Peer([WINE_RUN, WINDOWS_PLATFORM_TESTS], wine_path(os.path.join(self.mount, "SHARED.DAT")))

    def tearDown(self):
        self.linux.close()
        self.windows.close()

class ClaimsMeetThroughAShareThatShowsTheLockFiles(OverShare):
    options = {"veto files": "", "delete veto files": "no"}

    def test_the_sharing_table_each_side_first(self):
        for windows_first in (True, False):
            first, second = (self.windows, self.linux) if windows_first else (self.linux, self.windows)
            for a in OPENS:
                for b in OPENS:
                    case = f"{'Windows' if windows_first else 'Linux'} {a}, then {b}"
                    with self.subTest(case):
                        self.assertEqual(first.run(f"open {OPENS[a][0]}"), "ok")
                        answer = second.run(f"open {OPENS[b][0]}")
                        self.assertEqual(second.run("close"), "ok")
                        self.assertEqual(first.run("close"), "ok")
                        self.assertEqual(answer, "conflict" if conflict(a, b) else "ok")
        self.assertTrue(os.path.exists(os.path.join(self.share, "SHARING.LCK")))

    def test_record_locks_each_side_first(self):
        for holder, other in ((self.windows, self.linux), (self.linux, self.windows)):
            with self.subTest("Windows first" if holder is self.windows else "Linux first"):
                for peer in (holder, other):
                    self.assertEqual(peer.run("open r+b 40"), "ok")
                self.assertEqual(holder.run("lock 0 4096"), "ok")
                self.assertEqual(other.run("lock 4000 200"), "conflict")
                self.assertEqual(other.run("lock 4096 4096"), "ok")
                self.assertEqual(holder.run("unlock 0 4096"), "ok")
                self.assertEqual(other.run("lock 0 4096"), "ok")
                self.assertEqual(other.run("unlock 0 4096"), "ok")
                self.assertEqual(other.run("unlock 4096 4096"), "ok")
                for peer in (holder, other):
                    self.assertEqual(peer.run("close"), "ok")


class AShareThatHidesTheLockFilesRefusesTheWindowsBuild(OverShare):
    """The README's share for DOS clients, which hides SHARING.LCK: the
    Windows build cannot take its claims there and says so, instead of
    opening unseen by the Linux nodes."""

    def test_a_claiming_open_is_refused_with_a_line_and_a_read_is_not(self):
        self.assertEqual(self.windows.run("open rb 40"), "ok")  # claims nothing
        self.assertEqual(self.windows.run("close"), "ok")
        for open_ in ("r+b 40", "rb 20"):
            with self.subTest(open_):
                self.assertEqual(self.windows.run(f"open {open_}"), "access-denied")
        line = self.windows.close()
        self.assertIn("cannot keep sharing modes in " + wine_path(os.path.join(self.mount, "SHARING.LCK")), line)
        self.assertIn("veto files", line)


def watchdog():
    time.sleep(WATCHDOG_SECONDS)
    print(f"FAILED: still running after {WATCHDOG_SECONDS} s", flush=True)
    os.kill(os.getpid(), signal.SIGTERM)  # the server's handler stops smbd


if __name__ == "__main__":
    HOST_PLATFORM_TESTS, WINDOWS_PLATFORM_TESTS, WINE_RUN = sys.argv[1:4]
    try:
        check()
    except Skip as reason:
        print(f"skipped: {reason}")
        sys.exit(77)
    threading.Thread(target=watchdog, daemon=True).start()
    try:
        result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    except KeyboardInterrupt:  # a signal: the server is stopped already
        for case in (ClaimsMeetThroughAShareThatShowsTheLockFiles,
                     AShareThatHidesTheLockFilesRefusesTheWindowsBuild):
            if hasattr(case, "server"):
                case.tearDownClass()
        sys.exit(1)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun <= len(result.skipped) else 0)  # all skipped, saying why
