"""A FUSE file system over a directory that an smbd shares: every operation
goes to the directory itself, but every byte-range lock goes to the share,
as the SMB2 lock of an open of the same file through one SMB connection.
A Windows program under Wine on this mount takes its locks as a Windows
client of the share does (Wine cannot mount SMB itself; its LockFileEx is an
fcntl lock of wineserver's, which FUSE hands here): what the server then
holds on the host is what a Linux node beside the share meets.

Usage: smb_lock_bridge.py DIRECTORY MOUNTPOINT PORT SHARE (SHARE on smbd's
port PORT on loopback, as guest). Runs in the foreground until unmounted.
"""

import ctypes
import errno
import os
import struct
import sys
import threading

import fusepy
from impacket import smb3structs as smb2
from impacket.smb3 import SessionError
from impacket.smbconnection import SMBConnection
from smbd import smb2_lock

F_GETLK, F_SETLK, F_SETLKW = 5, 6, 7
F_RDLCK, F_WRLCK, F_UNLCK = 0, 1, 2
FLOCK = struct.Struct("hhqqi4x")  # struct flock on x86-64 Linux
NOT_GRANTED = (0xC0000054, 0xC0000055)  # STATUS_FILE_LOCK_CONFLICT, STATUS_LOCK_NOT_GRANTED
NOT_FOUND = (0xC0000034, 0xC000003A)  # STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND
COLLISION = 0xC0000035  # STATUS_OBJECT_NAME_COLLISION
FOREVER = 1 << 63  # a POSIX length of 0, to the end, as Samba clamps it


class Share:
    """One SMB connection; an open of each file per lock owner, and the
    ranges each holds, so that a POSIX lock over held bytes replaces them as
    POSIX does."""

    def __init__(self, port, share):
        self.connection = SMBConnection("TAVRINTEST", "127.0.0.1", sess_port=int(port), timeout=10,
                                        preferredDialect=smb2.SMB2_DIALECT_21)
        self.connection.login("guest", "")
        self.tree = self.connection.connectTree(share)
        self.smb = self.connection.getSMBServer()
        self.opens = {}  # (path, owner) -> [file id, {(start, end): type}]
        self.guard = threading.Lock()

    def _create(self, path, disposition=smb2.FILE_OPEN):
        return self.smb.create(self.tree, path.lstrip("/"), smb2.FILE_READ_DATA | smb2.FILE_WRITE_DATA,
                               smb2.FILE_SHARE_READ | smb2.FILE_SHARE_WRITE | smb2.FILE_SHARE_DELETE,
                               smb2.FILE_NON_DIRECTORY_FILE, disposition, 0)

    def reachable(self, path, disposition=smb2.FILE_OPEN):
        """0, or the errno of the share's refusal to open the file (a vetoed
        name, say) with `disposition`, as a client's open would meet it."""
        with self.guard:
            try:
                self.smb.close(self.tree, self._create(path, disposition))
                return 0
            except SessionError as error:
                code = error.get_error_code()
                return errno.ENOENT if code in NOT_FOUND else errno.EEXIST if code == COLLISION else errno.EACCES

    def _open(self, path, owner):
        key = (path, owner)
        if key not in self.opens:
            self.opens[key] = [self._create(path), {}]
        return self.opens[key]

    def _lock(self, fid, start, end, kind):
        """The NT status of one lock element: shared, exclusive or an unlock."""
        flags = {F_RDLCK: smb2.SMB2_LOCKFLAG_SHARED_LOCK | smb2.SMB2_LOCKFLAG_FAIL_IMMEDIATELY,
                 F_WRLCK: smb2.SMB2_LOCKFLAG_EXCLUSIVE_LOCK | smb2.SMB2_LOCKFLAG_FAIL_IMMEDIATELY,
                 F_UNLCK: smb2.SMB2_LOCKFLAG_UNLOCK}[kind]
        return smb2_lock(self.smb, self.tree, fid, start, end - start, flags)

    def set(self, path, owner, kind, start, end):
        """0, or the errno of a refusal: the bytes start..end of the owner's
        locks become `kind` (F_UNLCK: none)."""
        with self.guard:
            fid, held = self._open(path, owner)
            overlapped = [(s, e, t) for (s, e), t in held.items() if s < end and e > start]
            for s, e, t in overlapped:
                self._lock(fid, s, e, F_UNLCK)
                del held[(s, e)]
                for piece in ((s, min(e, start)), (max(s, end), e)):
                    if piece[0] < piece[1] and self._lock(fid, *piece, t) == 0:
                        held[piece] = t
            if kind == F_UNLCK:
                return 0
            status = self._lock(fid, start, end, kind)
            if status == 0:
                held[(start, end)] = kind
                return 0
            for s, e, t in overlapped:  # what the refused lock was to replace
                piece = (max(s, start), min(e, end))
                if self._lock(fid, *piece, t) == 0:
                    held[piece] = t
            return errno.EAGAIN if status in NOT_GRANTED else errno.EIO


class Bridge(fusepy.Operations):
    def __init__(self, root, share):
        self.root = root
        self.share = share

    def _host(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def getattr(self, path, fh=None):
        info = os.lstat(self._host(path))
        return {key: getattr(info, key) for key in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size",
                                                    "st_atime", "st_mtime", "st_ctime", "st_ino")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._host(path))

    def statfs(self, path):
        info = os.statvfs(self._host(path))
        return {key: getattr(info, key) for key in ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail",
                                                    "f_files", "f_ffree", "f_favail", "f_flag", "f_namemax")}

    def access(self, path, mode):
        if not os.access(self._host(path), mode):
            raise fusepy.FuseOSError(errno.EACCES)

    # Every open is also made through the share, so that one the share
    # refuses is refused here too.
    # Every open is made through the share first, so that one the share
    # refuses is refused here too; a file is created by the share.
    def open(self, path, fi):
        self._through_share(path, smb2.FILE_OPEN)
        fi.fh = os.open(self._host(path), fi.flags)
        return 0

    def create(self, path, mode, fi):
        self._through_share(path, smb2.FILE_CREATE if fi.flags & os.O_EXCL else smb2.FILE_OPEN_IF)
        fi.fh = os.open(self._host(path), fi.flags & ~(os.O_CREAT | os.O_EXCL))
        return 0

    def _through_share(self, path, disposition):
        error = self.share.reachable(path, disposition)
        if error:
            raise fusepy.FuseOSError(error)

    def read(self, path, size, offset, fi):
        return os.pread(fi.fh, size, offset)

    def write(self, path, data, offset, fi):
        return os.pwrite(fi.fh, data, offset)

    def truncate(self, path, length, fi=None):
        if fi is not None:
            os.ftruncate(fi.fh, length)
        else:
            os.truncate(self._host(path), length)

    def flush(self, path, fi):
        return 0  # libfuse then gives up the closing owner's locks, as POSIX does

    def fsync(self, path, datasync, fi):
        os.fsync(fi.fh)

    def release(self, path, fi):
        os.close(fi.fh)

    def unlink(self, path):
        os.unlink(self._host(path))

    def rename(self, old, new):
        os.rename(self._host(old), self._host(new))

    def mkdir(self, path, mode):
        os.mkdir(self._host(path), mode)

    def rmdir(self, path):
        os.rmdir(self._host(path))

    def chmod(self, path, mode):
        os.chmod(self._host(path), mode)

    def utimens(self, path, times=None):
        os.utime(self._host(path), times)

    def lock(self, path, fi, cmd, pointer):
        kind, whence, start, length, _ = FLOCK.unpack(ctypes.string_at(pointer, FLOCK.size))
        end = FOREVER if length == 0 else start + length
        if cmd == F_GETLK:
            # Free when the owner could take it now; otherwise someone's.
            error = self.share.set(path, fi.lock_owner, kind, start, end)
            if error == 0:
                self.share.set(path, fi.lock_owner, F_UNLCK, start, end)
            answer = FLOCK.pack(F_UNLCK if error == 0 else F_WRLCK, whence, start, length, 0)
            ctypes.memmove(pointer, answer, FLOCK.size)
            return 0
        error = self.share.set(path, fi.lock_owner, kind, start, end)
        if error:
            raise fusepy.FuseOSError(error)
        return 0


if __name__ == "__main__":
    root, mountpoint, port, share = sys.argv[1:5]
    fusepy.FUSE(Bridge(root, Share(port, share)), mountpoint, foreground=True, raw_fi=True, allow_other=True)
