#!/usr/bin/env python3
"""Writes a C program that makes the same system calls as a traced run.

Reads `strace -o TRACE PROGRAM` output (one process) and prints C source
that repeats, in order and with the same arguments, every call the program
made from the start of its own code on: the calls of the dynamic loader and
of libc's start-up (everything up to arch_prctl, the memory calls after it
and its read of the stack's limit) are left to the C program's own start-up;
a read of the file size limit is the program's and is repeated. The replay is the floor of
the program's run: a C program can do the same work with no fewer calls.
A call it does not know ends the script with an error, so that a new call in
the traced program is never left out silently.
"""
import re
import sys

SKIPPED = {"execve", "brk", "mmap", "munmap", "mprotect", "set_tid_address", "set_robust_list", "rseq",
           "getrandom", "exit_group", "arch_prctl"}
LINE = re.compile(r'^(?:\d+ +)?(\w+)\((.*)\) += (-?\w+)')


def split_args(text):
    """Top-level comma-separated arguments, strings and braces kept whole."""
    args, depth, current, quoted, escaped = [], 0, "", False, False
    for c in text:
        if quoted:
            current += c
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                quoted = False
            continue
        if c == '"':
            quoted = True
        elif c in "{[":
            depth += 1
        elif c in "}]":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(current.strip())
            current = ""
            continue
        current += c
    if current.strip():
        args.append(current.strip())
    return args


def flock(text):
    fields = dict(part.split("=", 1) for part in split_args(text.strip("{}")))
    return "{.l_type = %s, .l_whence = %s, .l_start = %sLL, .l_len = %sLL}" % (
        fields["l_type"], fields["l_whence"], fields["l_start"], fields["l_len"])


def fd(text):
    return "AT_FDCWD" if text == "AT_FDCWD" else text


def statement(name, args):
    if name == "newfstatat":
        if args[1] == '""':
            return "fstat(%s, &st);" % args[0]
        return "fstatat(%s, %s, &st, %s);" % (fd(args[0]), args[1], args[3])
    if name == "openat":
        mode = args[3] if len(args) > 3 else "0"
        return "openat(%s, %s, %s, %s);" % (fd(args[0]), args[1], args[2], mode)
    if name == "fcntl":
        if args[1] in ("F_GETFD", "F_GETFL"):
            return "fcntl(%s, %s);" % (args[0], args[1])
        if args[1] in ("F_SETFD", "F_SETFL"):
            return "fcntl(%s, %s, %s);" % (args[0], args[1], args[2])
        return "{ struct flock l = %s; fcntl(%s, %s, &l); }" % (flock(args[2]), args[0], args[1])
    if name == "pread64":
        return "pread(%s, buffer, %s, %s);" % (args[0], args[2], args[3])
    if name == "pwrite64":
        return "pwrite(%s, buffer, %s, %s);" % (args[0], args[2], args[3])
    if name == "read":
        return "read(%s, buffer, %s);" % (args[0], args[2])
    if name == "write":
        return "write(%s, buffer, %s);" % (args[0], args[2])
    if name == "lseek":
        return "lseek(%s, %s, %s);" % (args[0], args[1], args[2])
    if name == "close":
        return "close(%s);" % args[0]
    if name == "ftruncate":
        return "ftruncate(%s, %s);" % (args[0], args[1])
    if name == "readlink":
        return "readlink(%s, path, %s);" % (args[0], args[2])
    if name == "getcwd":
        return "getcwd(path, %s);" % args[1]
    if name == "ioctl" and args[1] == "TCGETS":
        return "ioctl(%s, TCGETS, &tio);" % args[0]
    if name in ("access", "faccessat", "faccessat2"):
        if name == "access":
            return "access(%s, %s);" % (args[0], args[1])
        return "faccessat(%s, %s, %s, 0);" % (fd(args[0]), args[1], args[2])
    if name == "unlink":
        return "unlink(%s);" % args[0]
    if name == "getpid":
        return "getpid();"
    if name == "umask":
        return "umask(%s);" % args[0]
    if name == "fchmod":
        return "fchmod(%s, %s);" % (args[0], args[1])
    if name == "prlimit64":
        # libc's start-up reads the stack's limit; a read of any other is the program's.
        if args[1] == "RLIMIT_STACK":
            return None
        return "getrlimit(%s, &limit);" % args[1]
    if name == "statfs":
        return "statfs(%s, &fs);" % args[0]
    if name == "rt_sigaction":
        handler = re.search(r"sa_handler=(\w+)", args[1])
        return "signal(%s, %s);" % (args[0], handler.group(1) if handler else "SIG_DFL")
    if name == "futimens" or name == "utimensat":
        return "futimens(%s, NULL);" % args[1]
    sys.exit("replay_floor: cannot replay %s(%s)" % (name, ", ".join(args)))


def main():
    started = False
    body = []
    for line in open(sys.argv[1]):
        match = LINE.match(line)
        if not match:
            continue
        name, args = match.group(1), split_args(match.group(2))
        if name == "arch_prctl":
            started = True
            continue
        if not started or name in SKIPPED:
            continue
        line = statement(name, args)
        if line is not None:
            body.append("  " + line)
    print("""// Generated by bench/replay_floor.py from a trace: the same calls, in order.
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <termios.h>
#include <unistd.h>

static char buffer[1 << 16];
static char path[4096];

int main(void) {
  struct stat st;
  struct termios tio;
  struct statfs fs;
  struct rlimit limit;
  (void)st;
  (void)tio;
  (void)fs;
  (void)limit;
%s
  return 0;
}""" % "\n".join(body))
    print("replay_floor: %d calls" % len(body), file=sys.stderr)


main()
