"""A BBS tree shared by a real smbd with the share settings of the README
("Samba"), and Linux nodes on the same tree: no oplock is granted on a data
file, not even while a node has it open for writing (a share with oplocks on
grants a batch oplock there); an SMB lock of a record makes `tavrin` wait
until it goes, and a Linux lock refuses the SMB lock of the same bytes until
it goes; a file made through the share is the BBS's group's and closed to
others. The SMB side is impacket.

Usage: share_test.py BIN_DIR (tavrin and tavrin-admin). Exit 77, saying why,
where smbd, impacket or root is missing.
"""

import fcntl
import grp
import os
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smbd import ServedCase, Smbd, main, smb2_lock  # noqa: E402

WATCHDOG_SECONDS = 120  # the whole run, bounded
F_OFD_SETLK = 37
BATCH = 0x09

# What the README's share adds to smbd.BBS_SHARE: the group and modes of what
# clients create.
GROUP = grp.getgrgid(os.getgid()).gr_name
BBS_MODES = {"force group": GROUP, "create mask": "0660", "force create mode": "0660",
             "directory mask": "2770", "force directory mode": "2770"}


class Client:
    """An SMB2 client of the share, that sees the oplock each open is granted."""

    def __init__(self, server):
        from impacket import smb3structs as smb2
        self.smb2 = smb2
        self.connection, self.tree = server.connect("SMB2")
        self.smb = self.connection.getSMBServer()
        self.granted = None
        receive = self.smb.recvSMB

        def watching(packet_id):
            answer = receive(packet_id)
            if answer["Command"] == smb2.SMB2_CREATE and answer["Status"] == 0:
                self.granted = smb2.SMB2Create_Response(answer["Data"])["OplockLevel"]
            return answer

        self.smb.recvSMB = watching

    def open(self, name, disposition=None, oplock=BATCH):
        """A file opened for reading and writing, sharing all, and the oplock granted."""
        s = self.smb2
        fid = self.smb.create(self.tree, name, s.FILE_READ_DATA | s.FILE_WRITE_DATA,
                              s.FILE_SHARE_READ | s.FILE_SHARE_WRITE, s.FILE_NON_DIRECTORY_FILE,
                              disposition or s.FILE_OPEN, 0, oplockLevel=oplock)
        return fid, self.granted

    def close(self, fid):
        self.smb.close(self.tree, fid)

    def lock(self, fid, offset, length, unlock=False):
        """The NT status of an exclusive lock that fails at once (or of the unlock)."""
        s = self.smb2
        flags = s.SMB2_LOCKFLAG_UNLOCK if unlock else (
            s.SMB2_LOCKFLAG_EXCLUSIVE_LOCK | s.SMB2_LOCKFLAG_FAIL_IMMEDIATELY)
        return smb2_lock(self.smb, self.tree, fid, offset, length, flags)

    def logoff(self):
        self.connection.logoff()


class Share(ServedCase):
    @classmethod
    def setUpClass(cls):
        cls.share = tempfile.mkdtemp(prefix="tvshare")
        os.chmod(cls.share, 0o2770)
        cls.run_admin("init", "MAIN", "NODE1")
        cls.serve(cls.share, cls.share, BBS_MODES)

    @classmethod
    def run_admin(cls, *words):
        return subprocess.run([os.path.join(BIN, "tavrin-admin"), *words], cwd=cls.share, check=True,
                              env=dict(os.environ, DOS_DRIVES="C=" + cls.share), capture_output=True,
                              text=True, timeout=30).stdout

    def setUp(self):
        self.client = Client(self.server)

    def tearDown(self):
        self.client.logoff()

    def test_no_oplock_on_a_data_file_even_while_a_node_writes_it(self):
        held = os.open(os.path.join(self.share, "MAIN/MWORK/USERS.DAT"), os.O_RDWR)
        try:
            for name in ("NODE1/NODE.DAT", "MAIN/MWORK/USERS.DAT"):
                with self.subTest(name):
                    fid, granted = self.client.open(name)
                    self.client.close(fid)
                    self.assertEqual(granted, 0)
            # What the settings prevent: a share with oplocks grants a batch one.
            with Smbd(self.share, {"oplocks": "yes", "level2 oplocks": "yes"}) as plain:
                other = Client(plain)
                fid, granted = other.open("MAIN/MWORK/USERS.DAT")
                other.close(fid)
                other.logoff()
                self.assertEqual(granted, BATCH)
        finally:
            os.close(held)

    def test_an_smb_record_lock_holds_tavrin_until_it_goes(self):
        fid, _ = self.client.open("NODE1/NODE.DAT")
        self.assertEqual(self.client.lock(fid, 0, 4096), 0)
        node = subprocess.Popen([os.path.join(BIN, "tavrin"), "50"], cwd=os.path.join(self.share, "NODE1"),
                                env=dict(os.environ, DOS_DRIVES="C=" + self.share),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # A bounded real wait: tavrin must still be waiting a second on.
            time.sleep(1)
            self.assertIsNone(node.poll(), "tavrin did not wait for the SMB lock")
            self.assertEqual(self.client.lock(fid, 0, 4096, unlock=True), 0)
            self.assertEqual(node.wait(timeout=10), 0)
        finally:
            if node.poll() is None:
                node.kill()
                node.wait()
            self.client.close(fid)
        self.assertIn("SecurityLevel: 50", self.run_admin("show", os.path.join(self.share, "NODE1/NODE.DAT")))

    def test_a_linux_lock_refuses_the_smb_lock_until_it_goes(self):
        fid, _ = self.client.open("NODE1/NODE.DAT")
        node = os.open(os.path.join(self.share, "NODE1/NODE.DAT"), os.O_RDWR)
        try:
            fcntl.fcntl(node, F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 100, 10, 0))
            self.assertNotEqual(self.client.lock(fid, 100, 10), 0)
            fcntl.fcntl(node, F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_UNLCK, 0, 100, 10, 0))
            self.assertEqual(self.client.lock(fid, 100, 10), 0)
            self.assertEqual(self.client.lock(fid, 100, 10, unlock=True), 0)
        finally:
            os.close(node)
            self.client.close(fid)

    def test_a_file_made_through_the_share_is_the_groups_and_closed_to_others(self):
        fid, _ = self.client.open("MAIN/MWORK/NEW.DAT", disposition=self.client.smb2.FILE_CREATE, oplock=0)
        self.client.close(fid)
        info = os.stat(os.path.join(self.share, "MAIN/MWORK/NEW.DAT"))
        self.assertEqual(info.st_mode & 0o7777, 0o660)
        self.assertEqual(grp.getgrgid(info.st_gid).gr_name, GROUP)


if __name__ == "__main__":
    BIN = sys.argv[1]
    main(Share, WATCHDOG_SECONDS)
