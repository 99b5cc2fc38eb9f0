#!/usr/bin/env python3
"""Sets two runs of the same bench side by side and names their largest disagreement.

Each run is either scripts/bench's rounds file (build/bench/rounds.jsonl) or the Windows
driver's printed table (build/windows-bench/benchmark.txt); copy the first run's away before
the second overwrites it. Compared are each row's median time and its ratios to raw and to the
layer below, as the reports print them; the largest disagreement is named twice, over every
figure and over those that neither run marks noisy.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402


def linux_figures(path):
    """{(case, row, figure): (median, noisy)}"""
    _, _, cases, _, _ = report.load_rounds(path)
    figures = {}
    for case, rows in cases.items():
        raw = report.raw_of(rows)
        for row, by_round in rows.items():
            time = report.Spread(by_round.values())
            figures[(case, row, "ns")] = (time.median, time.noisy)
            if raw and row != raw:
                spread = report.per_round(cases, case, row, [raw])
                figures[(case, row, "/ raw")] = (spread.median, spread.noisy)
            below = report.below_of(case, row, rows)
            spread = report.per_round(cases, case, row, below[0]) if below else None
            if spread:
                figures[(case, row, f"/ {below[1]}")] = (spread.median, spread.noisy)
    return figures


ROW = re.compile(r"^(\S+)\s+(\S+)\s+([\d.]+) ns(~?)\s*(.*)$")
RATIO = re.compile(r"([\d.]+) \[[\d.]+-[\d.]+\](~?)")


def windows_figures(path):
    figures = {}
    with open(path) as f:
        for line in f:
            m = ROW.match(line)
            if not m or m.group(1) not in ("lookup_hit", "load_mapped"):
                continue
            case, row, ns, noisy, rest = m.groups()
            figures[(case, row, "ns")] = (float(ns), noisy == "~")
            ratios = RATIO.findall(rest)
            label = re.search(r"\]~?\s+(raw|loader|untraced|Handle\+mutex)\b", rest)
            if row.endswith("_traced"):
                names = [f"/ {label.group(1)}"] if label else []
            else:
                names = ["/ raw"] + ([f"/ {label.group(1)}"] if label else [])
            for name, (value, mark) in zip(names, ratios):
                figures[(case, row, name)] = (float(value), mark == "~")
    return figures


def figures_of(path):
    return linux_figures(path) if path.endswith(".jsonl") else windows_figures(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("first")
    parser.add_argument("second")
    args = parser.parse_args()
    a, b = figures_of(args.first), figures_of(args.second)
    keys = [k for k in a if k in b]
    print(f"{'case':<18} {'row':<38} {'figure':<16} {'first':>11} {'second':>11} {'apart':>7}")
    worst = {}
    for key in keys:
        case, row, figure = key
        (first, first_noisy), (second, second_noisy) = a[key], b[key]
        apart = second / first - 1
        print(f"{case:<18} {row:<38} {figure:<16} {first:>10.3f}{'~' if first_noisy else ' '}"
              f" {second:>10.3f}{'~' if second_noisy else ' '} {apart:>+7.1%}")
        kind = "time" if figure == "ns" else "ratio"
        for scope in ["any", "steady"] if not (first_noisy or second_noisy) else ["any"]:
            if (kind, scope) not in worst or abs(apart) > abs(worst[(kind, scope)][1]):
                worst[(kind, scope)] = (key, apart)
    print()
    for (kind, scope), (key, apart) in sorted(worst.items()):
        which = "of any" if scope == "any" else "of those neither run marks noisy,"
        print(f"largest disagreement {which} {kind}: {key[0]} {key[1]} {key[2]}: "
              f"{a[key][0]:.3f} against {b[key][0]:.3f} ({apart:+.1%})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
