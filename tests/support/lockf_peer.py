# A program that is not ours: it takes classic process-associated POSIX locks
# (fcntl.lockf, the kind Wine and DOS emulators leave on the host) on one file,
# one command per line on standard input, one answer per line on standard
# output.
#   lock OFFSET LENGTH ex|sh    LENGTH 0: from OFFSET to the end, however far
#   unlock OFFSET LENGTH
#   share deny-none|deny-write|deny-read|deny-all    an open's sharing mode
#                 as DOSBox-X keeps it: a lock of byte 2^32, checked and then set
#   unshare       the open closes: its mode's lock goes
#   race MS MODE OWN OTHER MARKS   for MS milliseconds shares and unshares
#                 MODE, marking each time it stands with a lock of byte OWN of
#                 the file MARKS and trying byte OTHER
#                 -> stood N refused N together N
# Answers: ok, conflict (the lock is held elsewhere), or error TEXT.
import errno
import fcntl
import os
import struct
import sys
import time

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
    if not try_lock(fd, fcntl.LOCK_SH if kind == fcntl.F_RDLCK else fcntl.LOCK_EX, MODE_BYTE):
        return "conflict"
    return "ok"


def try_lock(fd, kind, byte):
    try:
        fcntl.lockf(fd, kind | fcntl.LOCK_NB, 1, byte)
        return True
    except OSError as error:
        if error.errno not in (errno.EAGAIN, errno.EACCES):
            raise
        return False


def race(fd, milliseconds, mode, own, other, marks):
    counts = {"stood": 0, "refused": 0, "together": 0}
    marks_fd = os.open(marks, os.O_RDWR)
    end = time.monotonic() + milliseconds / 1000
    while time.monotonic() < end:
        if share(fd, mode) != "ok":
            counts["refused"] += 1
            continue
        counts["stood"] += 1
        # The other side tries this side's mark only while it stands.
        if not try_lock(marks_fd, fcntl.LOCK_EX, own):
            counts["together"] += 1
        elif try_lock(marks_fd, fcntl.LOCK_EX, other):
            fcntl.lockf(marks_fd, fcntl.LOCK_UN, 1, other)
            fcntl.lockf(marks_fd, fcntl.LOCK_UN, 1, own)
        else:
            counts["together"] += 1
            fcntl.lockf(marks_fd, fcntl.LOCK_UN, 1, own)
        fcntl.lockf(fd, fcntl.LOCK_UN, 1, MODE_BYTE)
    os.close(marks_fd)
    return " ".join(f"{key} {value}" for key, value in counts.items())


fd = os.open(sys.argv[1], os.O_RDWR)
print("ready", flush=True)
for line in sys.stdin:
    words = line.split()
    try:
        if words[0] == "share":
            print(share(fd, words[1]), flush=True)
            continue
        if words[0] == "race":
            print(race(fd, int(words[1]), words[2], int(words[3]), int(words[4]), words[5]), flush=True)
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
