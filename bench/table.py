#!/usr/bin/env python3
"""Prints bench/run's table from a Google Benchmark JSON file.

Each benchmark ran several times, interleaved at random with the others; a
figure takes its fastest repetition (the least disturbed by the machine),
and so does its floor."""
import json
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def fastest(path):
    best = {}
    counters = {}
    with open(path) as f:
        for run in json.load(f)["benchmarks"]:
            if run.get("run_type") != "iteration":
                continue
            name = run["run_name"]
            ns = run["real_time"] * UNIT_NS[run["time_unit"]]
            if name not in best or ns < best[name]:
                best[name] = ns
                counters[name] = run
    return best, counters


def show(ns):
    if ns is None:
        return "-"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale * 10:
            return f"{ns / scale:.1f} {unit}"
    return f"{ns:.0f} ns"


def main():
    best, runs = fastest(sys.argv[1])

    def per(name, counter):
        return best[name] / runs[name][counter] if name in best else None

    rows = []

    def row(figure, ours, floor, goal, floor_text):
        ratio = ours / floor if ours is not None and floor else None
        if ratio is None:
            verdict = "not built"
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

    lookup = "FindUser/30000_of_65521"
    probes = runs[lookup]["probes"] if lookup in runs else None
    floor65 = best.get("floor:read/65/locked")
    row("FindUser, 30000 names in 65521 slots", best.get(lookup),
        probes * floor65 if probes and floor65 else None, 1.15,
        f"({probes:.3f} probes x locked 65 B read)" if probes else "")

    base = per("AdjustWaitingAll/1000", "users")
    for users in (1000, 8000, 64000):
        ours = per(f"AdjustWaitingAll/{users}", "users")
        ratio = ours / base if ours and base else None
        # Linear cost: the time per user within 20% of the 1000-user run, either way.
        symmetric = max(ratio, 1 / ratio) if ratio else None
        rows.append((f"AdjustWaitingAll per user, {users} users", show(ours), f"{show(base)} (per user, 1000 users)",
                     "-" if ratio is None else f"{ratio:.2f}", "within 1.20",
                     "not built" if ratio is None else ("ok" if symmetric <= 1.20 else "MISSED")))

    row("ReaderGetLine, 64 MB CR LF text", best.get("ReaderGetLine/64MB/1"), best.get("peer:getline/64MB"), 1.5,
        "(glibc getline)")
    row("ReaderGetLine, the same without locks", best.get("ReaderGetLine/64MB/unlocked/0"),
        best.get("peer:getline/64MB"), None, "(glibc getline)")
    row("CopyFileKeepDate, 256 MB", best.get("CopyFileKeepDate/256MB"), best.get("peer:read_write/256MB"), 1.2,
        "(16 KB read/write loop)")

    header = ("figure", "ours", "floor or peer, same run", "ratio", "goal", "")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    for r in [header] + rows:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(r, widths)).rstrip())


if __name__ == "__main__":
    main()
