# A program that is not ours: it takes classic process-associated POSIX locks
# (fcntl.lockf, the kind Wine and DOS emulators leave on the host) on one file,
# one command per line on standard input, one answer per line on standard
# output.
#   lock OFFSET LENGTH ex|sh    LENGTH 0: from OFFSET to the end, however far
#   unlock OFFSET LENGTH
# Answers: ok, conflict (the lock is held elsewhere), or error TEXT.
import fcntl
import os
import sys

fd = os.open(sys.argv[1], os.O_RDWR)
print("ready", flush=True)
for line in sys.stdin:
    words = line.split()
    try:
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
