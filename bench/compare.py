#!/usr/bin/env python3
"""Sets two runs of the same bench side by side and names their largest disagreement.

Each run is either scripts/bench's rounds file (build/bench/rounds.jsonl) or the Windows
driver's printed table (build/windows-bench/benchmark.txt); copy the first run's away before
the second overwrites it. Compared are each row's median time and its ratios to raw and to the
layer below, as the reports print them.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402


def linux_figures(path):
    _, _, cases, _, _ = report.load_rounds(path)
    figures = {}
    for case, rows in cases.items():
        raw = report.raw_of(rows)
        for row, by_round in rows.items():
            figures[(case, row, "ns")] = report.Spread(by_round.values()).median
            if raw and row != raw:
                figures[(case, row, "/ raw")] = report.per_round(cases, case, row, [raw]).median
            below = report.below_of(case, row, rows)
            spread = report.per_round(cases, case, row, below[0]) if below else None
            if spread:
                figures[(case, row, f"/ {below[1]}")] = spread.median
    return figures


ROW = re.compile(r"^(\S+)\s+(\S+)\s+([\d.]+) ns~?\s*(.*)$")
RATIO = re.compile(r"([\d.]+) \[[\d.]+-[\d.]+\]~?")


def windows_figures(path):
    figures = {}
    with open(path) as f:
        for line in f:
            m = ROW.match(line)
            if not m or m.group(1) not in ("lookup_hit", "load_mapped"):
                continue
            case, row, ns, rest = m.groups()
            figures[(case, row, "ns")] = float(ns)
            ratios = RATIO.findall(rest)
            label = re.search(r"\]~?\s+(raw|loader|untraced|Handle\+mutex)\b", rest)
            if row.endswith("_traced"):
                names = [f"/ {label.group(1)}"] if label else []
            else:
                names = ["/ raw"] + ([f"/ {label.group(1)}"] if label else [])
            for name, value in zip(names, ratios):
                figures[(case, row, name)] = float(value)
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
    print(f"{'case':<18} {'row':<38} {'figure':<16} {'first':>10} {'second':>10} {'apart':>7}")
    worst = {}
    for key in keys:
        case, row, figure = key
        apart = b[key] / a[key] - 1
        print(f"{case:<18} {row:<38} {figure:<16} {a[key]:>10.3f} {b[key]:>10.3f} {apart:>+7.1%}")
        kind = "ns" if figure == "ns" else "ratio"
        if kind not in worst or abs(apart) > abs(worst[kind][1]):
            worst[kind] = (key, apart)
    print()
    for kind, (key, apart) in sorted(worst.items()):
        print(f"largest disagreement of a {'time' if kind == 'ns' else 'ratio'}: {key[0]} {key[1]} {key[2]}: "
              f"{a[key]:.3f} against {b[key]:.3f} ({apart:+.1%})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
