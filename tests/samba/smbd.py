"""A private smbd for the tests: its own configuration, state and log
directories under one scratch directory, its own port on loopback, and one
share. Started as root in a session of its own, so that stopping it ends every
process it started (its per-client children, samba-dcerpcd); stopped when the
block that started it ends, when the test is ended by SIGTERM, SIGINT or
SIGHUP (then KeyboardInterrupt is raised, for the test's own clean-up), and,
through the kernel's parent-death signal, when the test dies.

    with Smbd(share_path, {"vfs objects": "tavrin"}) as server:
        connection = server.connect("SMB2")

Raises Skip, with the reason, where smbd, impacket or root is missing.

A test program runs its one ServedCase class through main(), which skips
(exit 77), bounds the whole run with watchdog(seconds) and, after a signal,
stops the server before it exits.
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SHARE = "bbs"

# The settings of a share that holds a BBS tree (README, "Samba"): byte-range
# locks reach the host's own, no oplocks, so that no client caches a data file
# that a node may change, and the lock files hidden from clients.
BBS_SHARE = {
    "posix locking": "yes",
    "oplocks": "no",
    "level2 oplocks": "no",
    "veto files": "/SHARING.LCK/",
    "delete veto files": "yes",
}


class Skip(Exception):
    """What the test needs is not here."""


def _impacket():
    try:
        from impacket import smb, smb3structs  # noqa: F401
        from impacket.smbconnection import SMBConnection  # noqa: F401
    except ImportError as error:
        raise Skip(f"impacket is absent ({error}; Debian: python3-impacket)") from error


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _die_with_parent():
    # PR_SET_PDEATHSIG: smbd gets SIGTERM when the test process goes.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM, 0, 0, 0)


class Smbd:
    def __init__(self, share_path, share_options=None, start_seconds=15, log_level=1):
        self.share_path = share_path
        self.options = dict(BBS_SHARE)
        self.options.update(share_options or {})
        self.start_seconds = start_seconds
        self.log_level = log_level
        self.process = None
        self.scratch = None
        self.port = None
        self.signalled = None  # the signal that stopped the server, if one did
        self._handlers = {}

    @staticmethod
    def check():
        """The smbd program, or Skip saying what is missing."""
        _impacket()
        smbd = shutil.which("smbd") or ("/usr/sbin/smbd" if os.path.exists("/usr/sbin/smbd") else None)
        if smbd is None:
            raise Skip("smbd is absent (Debian: samba)")
        if os.geteuid() != 0:
            raise Skip("smbd needs root")
        return smbd

    def __enter__(self):
        self.smbd = self.check()
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            self._handlers[sig] = signal.signal(sig, self._on_signal)
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        for sig, handler in self._handlers.items():
            signal.signal(sig, handler)
        if self.scratch:
            shutil.rmtree(self.scratch, ignore_errors=True)
            self.scratch = None
        return False

    def _on_signal(self, signum, frame):
        # Stopped here and now; KeyboardInterrupt, which unittest lets
        # through, so that the test's own clean-up runs on its way out.
        self.stop()
        self.signalled = signum
        raise KeyboardInterrupt(f"signal {signum}")

    def _start(self):
        self.scratch = tempfile.mkdtemp(prefix="tvsmb")
        for name in ("lock", "state", "cache", "pid", "private", "ncalrpc", "log"):
            os.mkdir(os.path.join(self.scratch, name), 0o755)
        self.port = _free_port()
        d = self.scratch
        lines = [
            "[global]",
            "  server role = standalone server",
            "  netbios name = TAVRINTEST",
            f"  smb ports = {self.port}",
            "  interfaces = 127.0.0.1",
            "  bind interfaces only = yes",
            f"  lock directory = {d}/lock",
            f"  state directory = {d}/state",
            f"  cache directory = {d}/cache",
            f"  pid directory = {d}/pid",
            f"  private dir = {d}/private",
            f"  ncalrpc dir = {d}/ncalrpc",
            f"  log file = {d}/log/%m.log",
            "  max log size = 0",
            f"  log level = {self.log_level}",
            "  logging = file",
            f"  passdb backend = tdbsam:{d}/private/passdb.tdb",
            "  map to guest = Bad User",
            "  server min protocol = NT1",
            "  load printers = no",
            "  printcap name = /dev/null",
            "  disable spoolss = yes",
            f"[{SHARE}]",
            f"  path = {self.share_path}",
            "  read only = no",
            "  guest ok = yes",
            "  force user = root",
        ]
        lines += [f"  {name} = {value}" for name, value in self.options.items()]
        self.config = os.path.join(d, "smb.conf")
        with open(self.config, "w") as out:
            out.write("\n".join(lines) + "\n")
        self.log = open(os.path.join(d, "log", "smbd.out"), "w")
        self.process = subprocess.Popen(
            [self.smbd, "--foreground", "--no-process-group", "--debug-stdout", "-s", self.config],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True, preexec_fn=_die_with_parent)
        # Bounded: smbd listens within a second or two; a server that does not
        # is a failure with its log.
        deadline = time.monotonic() + self.start_seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"smbd ended at start ({self.process.returncode}):\n{self.log_text()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"smbd did not listen within {self.start_seconds} s:\n{self.log_text()}")

    def log_text(self):
        text = []
        for name in sorted(os.listdir(os.path.join(self.scratch, "log"))):
            if not name.endswith((".log", ".out")):
                continue
            with open(os.path.join(self.scratch, "log", name), errors="replace") as log:
                text.append(f"--- {name}\n{log.read()[-4000:]}")
        return "\n".join(text)

    def stop(self):
        if self.process is None:
            return
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(timeout=5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(self.process.pid, signal.SIGKILL)  # what is left of the session
        except ProcessLookupError:
            pass
        self.process.wait()
        self.process = None
        self.log.close()

    def children(self):
        """The smbd processes that serve clients (the main one's children)."""
        found = []
        for pid in os.listdir("/proc"):
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == self.process.pid:
                    with open(f"/proc/{pid}/comm") as comm:
                        if comm.read().strip().startswith("smbd"):
                            found.append(int(pid))
            except (OSError, ValueError, IndexError):
                continue
        return found

    def connect(self, dialect):
        """A logged-in SMB connection of `dialect` ("SMB1" or "SMB2") and the
        tree id of the share."""
        from impacket import smb, smb3structs
        from impacket.smbconnection import SMBConnection
        preferred = smb.SMB_DIALECT if dialect == "SMB1" else smb3structs.SMB2_DIALECT_21
        connection = SMBConnection("TAVRINTEST", "127.0.0.1", sess_port=self.port, timeout=10,
                                   preferredDialect=preferred)
        connection.login("guest", "")
        return connection, connection.connectTree(SHARE)


class ServedCase(unittest.TestCase):
    """Test cases that share one server for the whole class: setUpClass
    calls serve(), and tearDownClass (safe to call twice) stops the server
    and removes `scratch`."""

    server = None
    scratch = None

    @classmethod
    def serve(cls, scratch, share_path, share_options):
        cls.scratch = scratch
        cls.server = Smbd(share_path, share_options)
        cls.server.__enter__()

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.__exit__(None, None, None)
            cls.server = None
        if cls.scratch is not None:
            shutil.rmtree(cls.scratch, ignore_errors=True)
            cls.scratch = None



def smb2_lock(connection, tree, fid, offset, length, flags):
    """The NT status of one SMB2 lock element with `flags` (impacket's
    SMB2_LOCKFLAG_*) on the open `fid`. impacket's own lock call joins its
    elements as text, so the request is made here."""
    from impacket import smb3structs as s
    element = s.SMB2_LOCK_ELEMENT()
    element["Offset"] = offset
    element["Length"] = length
    element["Flags"] = flags
    request = s.SMB2Lock()
    request["FileID"] = fid
    request["LockCount"] = 1
    request["LockSequence"] = 0
    request["Locks"] = element.getData()
    packet = connection.SMB_PACKET()
    packet["Command"] = s.SMB2_LOCK
    packet["TreeID"] = tree
    packet["Data"] = request
    return connection.recvSMB(connection.sendSMB(packet))["Status"]


def watchdog(seconds):
    """Past `seconds`, SIGTERM to this process, whose server handler stops
    smbd: a hang fails within this, not at ctest's timeout."""
    def bark():
        time.sleep(seconds)
        print(f"FAILED: still running after {seconds} s", flush=True)
        os.kill(os.getpid(), signal.SIGTERM)
    threading.Thread(target=bark, daemon=True).start()


def main(case, seconds, needs=()):
    """Runs the tests of `case` (a ServedCase) within `seconds`; exit 77,
    saying why, when Smbd.check() or one of `needs` (each raising Skip)
    fails; 128 + the signal when one ended the run."""
    try:
        Smbd.check()
        for need in needs:
            need()
    except Skip as reason:
        print(f"skipped: {reason}")
        sys.exit(77)
    watchdog(seconds)
    try:
        result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    except KeyboardInterrupt:  # a signal: the server is stopped already
        signalled = (case.server.signalled if case.server is not None else None) or signal.SIGINT
        case.tearDownClass()
        sys.exit(128 + signalled)
    sys.exit(0 if result.wasSuccessful() else 1)
