#!/usr/bin/env python3
"""Prints bench/run's tables from a Google Benchmark JSON file: every figure
beside its floor or peer, then how the costs grow with the size.

Each benchmark ran several times, interleaved at random with the others; a
figure takes the median of its repetitions, and so does its floor. The time
is the thread's CPU time (user and system): on a machine shared with other
work it leaves out the time the pinned process waits for its CPU, which
only ever adds to either side, and both sides are CPU-bound.

  table.py [--check] RESULTS.json

With --check the script ends with status 1 when a figure is missing or a
benchmark reported an error (bench/run --short: every benchmark must run and
give its checked result; the figures are not judged)."""
import json
import statistics
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
INDEX_SIZES = (1000, 30000, 60000)
USER_COUNTS = (1000, 8000, 64000)
READER_SIZES = (1, 64)
COPY_SIZES = (1, 256)


def medians(path):
    """Each benchmark's median time in ns and one of its runs; the names of
    those that reported an error."""
    times = {}
    runs = {}
    errors = []
    with open(path) as f:
        for run in json.load(f)["benchmarks"]:
            if run.get("run_type") != "iteration":
                continue
            name = run["run_name"]
            if run.get("error_occurred"):
                errors.append(f"{name}: {run.get('error_message', 'error')}")
                continue
            times.setdefault(name, []).append(run["cpu_time"] * UNIT_NS[run["time_unit"]])
            runs[name] = run
    return {name: statistics.median(ns) for name, ns in times.items()}, runs, errors


def show(ns):
    if ns is None:
        return "-"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale * 10:
            return f"{ns / scale:.1f} {unit}"
    return f"{ns:.0f} ns"


def ratio_text(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


def print_table(header, rows):
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    for r in [header] + rows:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(r, widths)).rstrip())


def main():
    check = sys.argv[1] == "--check"
    best, runs, errors = medians(sys.argv[-1])
    missing = []

    def per_user(name):
        return best[name] / runs[name]["users"] if name in best else None

    rows = []

    def row(figure, ours, floor, goal, floor_text):
        ratio = ours / floor if ours is not None and floor else None
        if ratio is None:
            verdict = "not built"
            missing.append(figure)
        elif goal is None:
            verdict = "info"
        else:
            verdict = "ok" if ratio <= goal else "MISSED"
        rows.append((figure, show(ours), f"{show(floor)} {floor_text}", "-" if ratio is None else f"{ratio:.2f}",
                     "-" if goal is None else f"<= {goal:.2f}", verdict))

    for size in ("4096", "65"):
        for mode, floor_text in (("locked", "(lock+p{}+unlock)"), ("unlocked", "(p{} alone)")):
            for op, call in (("Read", "read"), ("Write", "write")):
                row(f"DATAFILE::{op} {size} B {mode}", best.get(f"DATAFILE::{op}/{size}/{mode}"),
                    best.get(f"floor:{call}/{size}/{mode}"), 1.10, floor_text.format(call))
    for figure in ("DATAFILE::Count", "FileLength"):
        row(f"{figure}()", best.get(figure), best.get("floor:fstat"), None, "(fstat)")

    hit = {n: best.get(f"FindUser/hit/{n}") for n in INDEX_SIZES}
    miss = {n: best.get(f"FindUser/miss/{n}") for n in INDEX_SIZES}
    hit_floor = {n: best.get(f"floor:FindUser/hit/{n}") for n in INDEX_SIZES}
    miss_floor = {n: best.get(f"floor:FindUser/miss/{n}") for n in INDEX_SIZES}
    same = "(hash, the same slot reads, compare)"
    row("FindUser hit, 30000 names", hit[30000], hit_floor[30000], 1.10, same)
    row("FindUser hit, 60000 names", hit[60000], hit_floor[60000], 1.10, same)
    row("FindUser miss, 30000 names", miss[30000], miss_floor[30000], 1.10, same)
    row("FindUser miss, 60000 names", miss[60000], miss_floor[60000], 1.10, same)
    row("CountMessage, 60000 names", best.get("CountMessage/60000"), best.get("floor:CountMessage/60000"), 1.10,
        "(2 lookups, 2 held changes)")
    # Growth, not floors: the code against itself at another size or case.
    row("growth: hit, 60000 against 1000 names", hit[60000], hit[1000], 3.0, "(hit, 1000 names)")
    row("growth: miss against hit, 30000 names", miss[30000], hit[30000], 2.0, "(hit, 30000 names)")
    for names in (1000, 60000):
        row(f"check, {names} names", best.get(f"check/{names}"), best.get(f"floor:check/{names}"), 1.10,
            "(the same locked reads, analysis)")
    for users in USER_COUNTS:
        row(f"AdjustWaitingAll per user, {users} users", per_user(f"AdjustWaitingAll/{users}"),
            per_user(f"floor:AdjustWaitingAll/{users}"), 1.10, "(lock+pread+pwrite+unlock)")
    row("ReaderGetLine, 64 MB CR LF text", best.get("ReaderGetLine/64MB"), best.get("floor:locked_blocks/64MB"),
        1.10, "(lock+pread+unlock per 4 KB, memchr)")
    row("ReaderGetLine, 64 MB CR LF text", best.get("ReaderGetLine/64MB"), best.get("peer:getline/64MB"), None,
        "(glibc getline, no locks)")
    row("ReaderGetLine, 64 MB, without locks", best.get("ReaderGetLine/64MB/unlocked"),
        best.get("peer:getline/64MB"), None, "(glibc getline, no locks)")
    row("CopyFileKeepDate, 256 MB", best.get("CopyFileKeepDate/256MB"), best.get("peer:read_write/256MB"), 1.2,
        "(16 KB read/write loop)")
    row("CopyFileKeepDate, 256 MB", best.get("CopyFileKeepDate/256MB"), best.get("peer:copy_file_range/256MB"),
        None, "(copy_file_range)")
    print_table(("figure", "ours", "floor or peer, same run", "ratio", "goal", ""), rows)

    print()
    print("How the costs grow")
    print()
    index_rows = []
    for n in INDEX_SIZES:
        hit_run = runs.get(f"FindUser/hit/{n}", {})
        miss_run = runs.get(f"FindUser/miss/{n}", {})
        index_rows.append((f"{n}", show(hit[n]), show(hit_floor[n]), ratio_text(hit[n], hit_floor[n]),
                           f"{hit_run.get('probes', 0):.2f}", f"{hit_run.get('p99', 0):.0f}",
                           f"{hit_run.get('max', 0):.0f}", show(miss[n]), show(miss_floor[n]),
                           ratio_text(miss[n], miss_floor[n]), ratio_text(miss[n], hit[n]),
                           f"{miss_run.get('probes', 0):.2f}", f"{miss_run.get('p99', 0):.0f}",
                           f"{miss_run.get('max', 0):.0f}"))
    print_table(("names", "hit", "floor", "ratio", "probes", "p99", "max", "miss", "floor", "ratio", "/ hit (growth)",
                 "probes", "p99", "max"),
                index_rows)
    print()
    user_rows = []
    for users in USER_COUNTS:
        ours = per_user(f"AdjustWaitingAll/{users}")
        floor = per_user(f"floor:AdjustWaitingAll/{users}")
        user_rows.append((f"{users}", show(best.get(f"AdjustWaitingAll/{users}")), show(ours), show(floor),
                          ratio_text(ours, floor)))
    print_table(("users", "AdjustWaitingAll", "per user", "raw loop per user", "ratio"), user_rows)
    print()
    def megabyte_table(what, sizes, ours_name, peers):
        # Each size's figure beside each of its peers, with the ratio to each.
        rows = []
        for mb in sizes:
            ours = best.get(f"{ours_name}/{mb}MB")
            row = [f"{mb} MB", show(ours)]
            for peer, _ in peers:
                other = best.get(f"{peer}/{mb}MB")
                row += [show(other), ratio_text(ours, other)]
            rows.append(tuple(row))
        header = [what, ours_name]
        for _, title in peers:
            header += [title, "ratio"]
        print_table(tuple(header), rows)

    megabyte_table("text", READER_SIZES, "ReaderGetLine",
                   (("floor:locked_blocks", "locked 4 KB loop"), ("peer:getline", "getline")))
    print()
    megabyte_table("file", COPY_SIZES, "CopyFileKeepDate",
                   (("peer:read_write", "16 KB loop"), ("peer:copy_file_range", "copy_file_range")))
    print()
    # check and repair have bounds of their own, not floors: what a sysop may
    # wait while every node's change waits for the index-wide lock.
    bound_rows = []
    check_all = best.get("check/60000")
    per_index = check_all / 2 if check_all is not None else None
    for figure, ours, bound in (("check per index, 60000 names", per_index, 5e6),
                                ("repair of 50 faults, 60000 names", best.get("repair/50"), 0.3e9)):
        verdict = "not built" if ours is None else ("ok" if ours <= bound else "MISSED")
        if ours is None:
            missing.append(figure)
        bound_rows.append((figure, show(ours), f"<= {show(bound)}", verdict))
    print_table(("figure", "ours", "bound", ""), bound_rows)
    for error in errors:
        print(f"table.py: {error}", file=sys.stderr)
    for figure in missing:
        print(f"table.py: no result for {figure}", file=sys.stderr)
    if check and (errors or missing):
        sys.exit(1)

if __name__ == "__main__":
    main()
