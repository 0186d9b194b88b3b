"""SMB opens through a real smbd with the Tavrin module, against Tavrin opens.

The SMB side is impacket, as three kinds of client open: SMB2 CREATE and
SMB1 NT_CREATE_ANDX with NT share access ("SMB2", "SMB1-NT"), and SMB1
OPEN_ANDX with the DOS sharing codes, as a DOS redirector sends them
("SMB1"). The Tavrin side is the platform tests' peer (platform_tests in the
role "peer"), opening the same file through the Linux build's platform layer.

Usage: sharing_test.py PLATFORM_TESTS MODULE, MODULE the module this build
made; it must be installed where smbd loads modules (cmake --install BUILD
--component samba). Exit 77, saying why, where smbd, impacket, root or the
installed module is missing.
"""

import errno
import fcntl
import filecmp
import os
import random
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smbd import ServedCase, Skip, Smbd, main  # noqa: E402

# The whole run, bounded: a hang is a failure within this, not at ctest's timeout.
WATCHDOG_SECONDS = 240
PEER_SECONDS = 30  # any one answer of the Tavrin peer

READ, WRITE, READ_WRITE = "read", "write", "read-write"
DENY_NONE, DENY_WRITE, DENY_READ, DENY_ALL = "deny-none", "deny-write", "deny-read", "deny-all"
ACCESSES = (READ, WRITE, READ_WRITE)
SHARINGS = (DENY_NONE, DENY_WRITE, DENY_READ, DENY_ALL)

# Tavrin's stream modes and sharing codes.
TAVRIN_MODE = {READ: "rb", WRITE: "wb", READ_WRITE: "r+b"}
TAVRIN_CODE = {DENY_NONE: "40", DENY_WRITE: "20", DENY_READ: "30", DENY_ALL: "10"}
# SMB2: access masks (FILE_GENERIC_*) and share access.
NT_ACCESS = {READ: 0x120089, WRITE: 0x120116, READ_WRITE: 0x12019F}
NT_SHARE = {DENY_NONE: 3, DENY_WRITE: 1, DENY_READ: 2, DENY_ALL: 0}
# SMB1 OPEN_ANDX: the DOS open mode (access | sharing code).
DOS_ACCESS = {READ: 0, WRITE: 1, READ_WRITE: 2}
DOS_SHARING = {DENY_ALL: 0x10, DENY_WRITE: 0x20, DENY_READ: 0x30, DENY_NONE: 0x40}
DOS_COMPATIBILITY = 0x00

FILE_SUPERSEDE, FILE_OPEN, FILE_OVERWRITE, FILE_OVERWRITE_IF = 0, 1, 4, 5
OPENX_OPEN, OPENX_TRUNCATE = 0x01, 0x02
STATUS_SHARING_VIOLATION = 0xC0000043

DATA = b"TAVRIN\x00\x01 record bytes"


# The DOS sharing table: whether a second open succeeds (Y) beside a first
# that stays open, one row per first open and one column per second, both in
# the order of OPENS (MS-DOS's file-sharing module).
OPENS = [(sharing, access) for sharing in SHARINGS for access in ACCESSES]
SECOND_OPEN_SUCCEEDS = (
    # none  write  read   all
    "YYY" "YYY" "NNN" "NNN",  # deny none, read
    "YYY" "NNN" "YYY" "NNN",  # deny none, write
    "YYY" "NNN" "NNN" "NNN",  # deny none, read-write
    "YNN" "YNN" "NNN" "NNN",  # deny write, read
    "YNN" "NNN" "YNN" "NNN",  # deny write, write
    "YNN" "NNN" "NNN" "NNN",  # deny write, read-write
    "NYN" "NYN" "NNN" "NNN",  # deny read, read
    "NYN" "NNN" "NYN" "NNN",  # deny read, write
    "NYN" "NNN" "NNN" "NNN",  # deny read, read-write
    "NNN" "NNN" "NNN" "NNN",  # deny all, read
    "NNN" "NNN" "NNN" "NNN",  # deny all, write
    "NNN" "NNN" "NNN" "NNN",  # deny all, read-write
)


def meet(first, second):
    """Whether an open (sharing, access) succeeds beside a first one."""
    return SECOND_OPEN_SUCCEEDS[OPENS.index(first)][OPENS.index(second)] == "Y"


class TavrinPeer:
    """A Tavrin open of one file in a process of its own, one command a line."""

    def __init__(self, path):
        self.process = subprocess.Popen(
            [PLATFORM_TESTS, "--tavrin-child", "peer", "std", "std", path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def run(self, command, seconds=PEER_SECONDS):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], seconds)
        if not ready:
            raise AssertionError(f"the Tavrin peer did not answer '{command}' within {seconds} s")
        return self.process.stdout.readline().strip()

    def open(self, access, sharing):
        return self.run(f"open {TAVRIN_MODE[access]} {TAVRIN_CODE[sharing]}")

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=PEER_SECONDS)
        self.process.stdout.close()


class SmbClient:
    """One SMB connection to the share, whose opens are of the kind `dialect`."""

    def __init__(self, server, dialect):
        self.dialect = dialect
        self.connection, self.tid = server.connect("SMB2" if dialect == "SMB2" else "SMB1")

    def open(self, name, access, sharing, disposition=None):
        """The file id, or the NT status of the refusal."""
        from impacket.smbconnection import SessionError
        try:
            if self.dialect == "SMB1":
                function = OPENX_OPEN if disposition is None else disposition
                return self.connection.getSMBServer().open_andx(
                    self.tid, name, function, DOS_ACCESS[access] | DOS_SHARING[sharing])[0]
            return self.connection.openFile(
                self.tid, name, desiredAccess=NT_ACCESS[access], shareMode=NT_SHARE[sharing],
                creationDisposition=FILE_OPEN if disposition is None else disposition)
        except SessionError as error:
            return error.getErrorCode()
        except Exception as error:  # impacket's SMB1 raises its own kind
            if hasattr(error, "get_error_code"):
                return error.get_error_code()
            raise

    def close_file(self, fid):
        if self.dialect == "SMB1":
            self.connection.getSMBServer().close(self.tid, fid)
        else:
            self.connection.closeFile(self.tid, fid)

    def drop(self):
        """Goes without closing anything: the connection's socket is shut."""
        sock = self.connection.getSMBServer().get_socket()
        sock.shutdown(2)
        sock.close()

    def logoff(self):
        self.connection.close()


def opened(result):
    return not (isinstance(result, int) and result >= 0xC0000000)


class Sharing(ServedCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tvsmbt")
        cls.share = os.path.join(cls.work, "share")
        os.mkdir(cls.share)
        # A short retry of SMB1 sharing violations (a second by default):
        # the module's refusals go through it as Samba's own do.
        cls.serve(cls.work, cls.share, {"vfs objects": "tavrin", "smbd:sharedelay": "20000"})

    def fresh_file(self, name="DATA.DAT"):
        path = os.path.join(self.share, name)
        with open(path, "wb") as out:
            out.write(DATA)
        return path

    def file_bytes(self, name="DATA.DAT"):
        with open(os.path.join(self.share, name), "rb") as data:
            return data.read()

    def test_the_sharing_table_smb_first_and_tavrin_first(self):
        path = self.fresh_file()
        for dialect in ("SMB2", "SMB1", "SMB1-NT"):
            client = SmbClient(self.server, dialect)
            peer = TavrinPeer(path)
            for smb_sharing, smb_access in OPENS:
                for tavrin_sharing, tavrin_access in OPENS:
                    smb, tavrin = (smb_sharing, smb_access), (tavrin_sharing, tavrin_access)
                    case = (f"{dialect} {smb_access} {smb_sharing} / Tavrin "
                            f"{TAVRIN_MODE[tavrin_access]} {tavrin_sharing}")
                    with self.subTest(f"SMB first: {case}"):
                        fid = client.open("DATA.DAT", smb_access, smb_sharing)
                        self.assertTrue(opened(fid), f"0x{fid:x}" if isinstance(fid, int) else fid)
                        answer = peer.open(tavrin_access, tavrin_sharing)
                        peer.run("close")
                        client.close_file(fid)
                        self.assertEqual(answer, "ok" if meet(smb, tavrin) else "conflict")
                    with self.subTest(f"Tavrin first: {case}"):
                        self.assertEqual(peer.open(tavrin_access, tavrin_sharing), "ok")
                        fid = client.open("DATA.DAT", smb_access, smb_sharing)
                        if opened(fid):
                            client.close_file(fid)
                        peer.run("close")
                        self.assertEqual("ok" if opened(fid) else fid,
                                         "ok" if meet(tavrin, smb) else STATUS_SHARING_VIOLATION)
            peer.close()
            client.logoff()

    def test_a_refused_overwrite_or_truncate_keeps_the_files_bytes(self):
        self.fresh_file()
        peer = TavrinPeer(os.path.join(self.share, "DATA.DAT"))
        self.assertEqual(peer.open(READ, DENY_WRITE), "ok")
        cases = [(dialect, access, disposition) for dialect in ("SMB2", "SMB1-NT")
                 for access in (READ, READ_WRITE)
                 for disposition in (FILE_SUPERSEDE, FILE_OVERWRITE, FILE_OVERWRITE_IF)]
        cases += [("SMB1", access, OPENX_TRUNCATE) for access in (READ, WRITE, READ_WRITE)]
        for dialect, access, disposition in cases:
            with self.subTest(f"{dialect} {access} disposition {disposition}"):
                client = SmbClient(self.server, dialect)
                self.assertEqual(client.open("DATA.DAT", access, DENY_NONE, disposition), STATUS_SHARING_VIOLATION)
                client.logoff()
                self.assertEqual(self.file_bytes(), DATA)
        peer.run("close")
        # And the other way: an SMB deny-write open keeps a Tavrin "w+b" from emptying the file.
        for dialect in ("SMB2", "SMB1"):
            with self.subTest(f"Tavrin w+b beside {dialect} deny-write"):
                client = SmbClient(self.server, dialect)
                fid = client.open("DATA.DAT", READ, DENY_WRITE)
                self.assertEqual(peer.run("open w+b 40"), "conflict")
                client.close_file(fid)
                client.logoff()
                self.assertEqual(self.file_bytes(), DATA)
        peer.close()

    def test_a_compatibility_mode_open_that_samba_shares_keeps_the_claim(self):
        # Samba serves a client's second compatibility-mode open of a file
        # with the first one's handle, as DOS does: the claim stands until
        # the last of them is closed.
        peer = TavrinPeer(self.fresh_file())
        client = SmbClient(self.server, "SMB1")
        smb1 = client.connection.getSMBServer()
        mode = DOS_ACCESS[READ_WRITE] | DOS_COMPATIBILITY
        try:
            first = smb1.open_andx(client.tid, "DATA.DAT", OPENX_OPEN, mode)[0]
            second = smb1.open_andx(client.tid, "DATA.DAT", OPENX_OPEN, mode)[0]
            smb1.close(client.tid, first)
            self.assertEqual(peer.open(READ, DENY_WRITE), "conflict")
            smb1.close(client.tid, second)
            self.assertEqual(peer.open(READ, DENY_WRITE), "ok")
            peer.run("close")
        finally:
            client.logoff()  # closes whatever is open still
            peer.close()

    def test_a_client_that_goes_frees_its_claims(self):
        path = self.fresh_file()
        peer = TavrinPeer(path)
        for dialect in ("SMB2", "SMB1"):
            for how in ("drops its connection", "has its smbd killed"):
                with self.subTest(f"{dialect} client {how}"):
                    before = set(self.server.children())
                    client = SmbClient(self.server, dialect)
                    serving = set(self.server.children()) - before
                    self.assertTrue(opened(client.open("DATA.DAT", READ, DENY_WRITE)))
                    self.assertEqual(peer.open(READ_WRITE, DENY_NONE), "conflict")
                    if how == "drops its connection":
                        client.drop()
                    else:
                        for pid in serving:
                            os.kill(pid, signal.SIGKILL)
                    # A real wait, bounded: smbd learns of the disconnect on
                    # its own, after the socket is shut.
                    deadline = time.monotonic() + 10
                    answer = peer.open(READ_WRITE, DENY_NONE)
                    while answer == "conflict" and time.monotonic() < deadline:
                        time.sleep(0.01)
                        answer = peer.open(READ_WRITE, DENY_NONE)
                    self.assertEqual(answer, "ok")
                    peer.run("close")
        peer.close()

    def test_smb_and_tavrin_opens_racing_with_stops_never_stand_together(self):
        path = self.fresh_file()
        marks = os.path.join(self.work, "MARKS")
        with open(marks, "wb") as out:
            out.write(b"\0\0")
        seconds = 3
        # Each side marks an open that stands with a lock of its own byte of
        # MARKS and tries the other side's byte: found locked, both stood.
        kinds = [
            ("Tavrin writer, SMB deny-write readers", ("r+b", "40"), (READ, DENY_WRITE)),
            ("Tavrin deny-write reader, SMB writers", ("rb", "20"), (READ_WRITE, DENY_NONE)),
            ("Tavrin writer, SMB deny-all writers", ("r+b", "40"), (READ_WRITE, DENY_ALL)),
        ]
        for dialect in ("SMB2", "SMB1"):
            for what, (mode, code), (access, sharing) in kinds:
                with self.subTest(f"{dialect}: {what}"):
                    peer = TavrinPeer(path)
                    before = set(self.server.children())
                    client = SmbClient(self.server, dialect)
                    stopped = [peer.process.pid] + sorted(set(self.server.children()) - before)
                    result = {}
                    smb_side = threading.Thread(
                        target=lambda: result.update(
                            smb=self.race(client, access, sharing, seconds, marks)))
                    stopper = Stopper(stopped)
                    smb_side.start()
                    stopper.start()
                    try:
                        tavrin = peer.run(f"race {seconds * 1000} {mode} {code} 0 1 {marks}",
                                          seconds + PEER_SECONDS)
                        smb_side.join(seconds + PEER_SECONDS)
                    finally:
                        stopper.stop()  # nothing is left stopped, whatever happened
                    client.logoff()
                    peer.close()
                    print(f"{dialect} {what}: Tavrin {tavrin}; SMB {result.get('smb')}; "
                          f"{stopper.stops} stops", flush=True)
                    words = tavrin.split()
                    self.assertEqual(words[0], "stood", tavrin)
                    self.assertEqual(int(words[5]), 0, tavrin)
                    self.assertEqual(result["smb"]["together"], 0)
                    self.assertGreater(int(words[1]), 0, "no Tavrin open stood")
                    self.assertGreater(result["smb"]["stood"], 0, "no SMB open stood")

    def race(self, client, access, sharing, seconds, marks):
        counts = {"stood": 0, "refused": 0, "together": 0}
        fd = os.open(marks, os.O_RDWR)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            fid = client.open("DATA.DAT", access, sharing)
            if not opened(fid):
                self.assertEqual(fid, STATUS_SHARING_VIOLATION)
                counts["refused"] += 1
                continue
            counts["stood"] += 1
            # Either mark found locked: the other side stands (or is trying
            # this side's mark, which it does only while it stands).
            if not try_lock(fd, 1):
                counts["together"] += 1
            elif try_lock(fd, 0):
                fcntl.lockf(fd, fcntl.LOCK_UN, 1, 0)
                fcntl.lockf(fd, fcntl.LOCK_UN, 1, 1)
            else:
                counts["together"] += 1
                fcntl.lockf(fd, fcntl.LOCK_UN, 1, 1)
            client.close_file(fid)
        os.close(fd)
        return counts


def try_lock(fd, byte):
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, byte)
        return True
    except OSError as error:
        if error.errno not in (errno.EAGAIN, errno.EACCES):
            raise
        return False


class Stopper(threading.Thread):
    """Stops one of the processes at random moments for a random while
    (real pauses: the point is to stop a process in the middle of deciding)."""

    def __init__(self, pids):
        super().__init__(daemon=True)
        self.pids = pids
        self.stops = 0
        self.done = threading.Event()
        self.random = random.Random(35)

    def run(self):
        while not self.done.wait(self.random.uniform(0.001, 0.01)):
            pid = self.random.choice(self.pids)
            try:
                os.kill(pid, signal.SIGSTOP)
                time.sleep(self.random.uniform(0, 0.005))
                os.kill(pid, signal.SIGCONT)
                self.stops += 1
            except ProcessLookupError:
                pass

    def stop(self):
        self.done.set()
        self.join()
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass


def installed_module(built):
    """Skip unless smbd loads this build's module as "tavrin"."""
    if not built or not os.path.exists(built):
        raise Skip("the Samba module is not built: configure with "
                   "-DTAVRIN_SAMBA_SOURCE=$(contrib/samba/prepare-source)")
    build = subprocess.run([Smbd.check(), "-b"], capture_output=True, text=True).stdout
    modules = next((line.split(":", 1)[1].strip() for line in build.splitlines()
                    if line.strip().startswith("MODULESDIR:")), "")
    installed = os.path.join(modules, "vfs", "tavrin.so")
    if not os.path.exists(installed) or not filecmp.cmp(built, installed, shallow=False):
        raise Skip(f"{installed} is not this build's module: cmake --install BUILD --component samba")


if __name__ == "__main__":
    PLATFORM_TESTS = sys.argv[1]
    main(Sharing, WATCHDOG_SECONDS, [lambda: installed_module(sys.argv[2] if len(sys.argv) > 2 else "")])
