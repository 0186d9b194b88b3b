# A program that is not ours: it takes classic process-associated POSIX locks
# (fcntl.lockf, the kind Wine and DOS emulators leave on the host) on one file,
# one command per line on standard input, one answer per line on standard
# output.
#   lock OFFSET LENGTH ex|sh    LENGTH 0: from OFFSET to the end, however far
#   unlock OFFSET LENGTH
#   share deny-none|deny-write|deny-read|deny-all    an open's sharing mode
#                 as DOSBox-X keeps it: a lock of byte 2^32, checked and then set
#   unshare       the open closes: its mode's lock goes
# Answers: ok, conflict (the lock is held elsewhere), or error TEXT.
import fcntl
import os
import struct
import sys

MODE_BYTE = 1 << 32
MODE_LOCKS = {"deny-write": fcntl.F_RDLCK, "deny-read": fcntl.F_WRLCK, "deny-all": fcntl.F_WRLCK}


def share(fd, mode):
    kind = MODE_LOCKS.get(mode)
    if kind is None:
        return "ok"
    # struct flock: l_type, l_whence, l_start, l_len, l_pid
    probe = struct.pack("@hhqqixxxx", kind, os.SEEK_SET, MODE_BYTE, 1, 0)
    if struct.unpack("@hhqqixxxx", fcntl.fcntl(fd, fcntl.F_GETLK, probe))[0] != fcntl.F_UNLCK:
        return "conflict"
    fcntl.lockf(fd, (fcntl.LOCK_SH if kind == fcntl.F_RDLCK else fcntl.LOCK_EX) | fcntl.LOCK_NB, 1, MODE_BYTE)
    return "ok"


fd = os.open(sys.argv[1], os.O_RDWR)
print("ready", flush=True)
for line in sys.stdin:
    words = line.split()
    try:
        if words[0] == "share":
            print(share(fd, words[1]), flush=True)
            continue
        if words[0] == "unshare":
            fcntl.lockf(fd, fcntl.LOCK_UN, 1, MODE_BYTE)
            print("ok", flush=True)
            continue
        offset, length = int(words[1]), int(words[2])
        if words[0] == "lock":
            kind = fcntl.LOCK_EX if words[3] == "ex" else fcntl.LOCK_SH
            fcntl.lockf(fd, kind | fcntl.LOCK_NB, length, offset)
        else:
            fcntl.lockf(fd, fcntl.LOCK_UN, length, offset)
        print("ok", flush=True)
    except (BlockingIOError, PermissionError):
        print("conflict", flush=True)
    except Exception as error:
        print("error", error, flush=True)
