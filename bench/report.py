#!/usr/bin/env python3
"""Prints the benchmark run as ratios between rows of the same run, then the counted costs.

The bench runs in rounds (bench/RoundRunner.h): each round times every row once, the rows of a
case seconds apart. A ratio of two rows is taken within each round, and printed as the median
over the rounds with the middle half of the rounds beside it; a ratio whose median is not pinned
to within 3 % (its 95 % confidence interval, from the order statistics) is marked noisy.
A ratio above 1 means ours is slower. The counted figures come from two drivers: alloc_count
(heap allocations, counted by a replacement operator new and malloc) and instr_count
(instructions, counted by callgrind).
"""

import argparse
import json
import math
import os
import re
import subprocess
import sys

PEERS = ["boost_dll", "poco", "gmodule"]
# Within 3 % either way, the median is taken to hold on a second run.
NOISY = 0.03


def raw_of(rows):
    """The floor of a case: the raw calls, or for the traced cases the hand-written records."""
    for row in rows:
        if row.startswith("raw_") or row == "boost_log_sev":
            return row
    return None


def below_of(case, row, rows):
    """The layer a row stands on, as a list of rows whose times add up to it, and its label."""
    base = case.split(":")[0]
    stand_in = next((r for r in rows if r.startswith("stand_in_")), None)
    if row.startswith("stand_in_") or row in PEERS:
        return None
    if base in ("lookup_hit", "lookup_miss", "lookup_threads"):
        if row == "ours_loader" or row.startswith("ours_handle"):
            return ([stand_in], "stand-in") if stand_in else None
        if row.startswith("ours_library"):
            handle = "ours_handle_throw" if row.endswith("_throw") else "ours_handle_record"
            return ([handle, "std_mutex_lock_unlock"], "Handle+mutex")
    if base in ("load_mapped", "load_first", "load_failed"):
        if row in ("ours_loader", "ours_restricted_loader"):
            return ([stand_in], "stand-in") if stand_in else None
        if row == "ours_flags_loader":
            return (["ours_restricted_loader"], "restricted")
        if row == "ours_library_default_loader":
            return (["ours_library_record"], "record")
        if row.startswith("ours_library"):
            return (["ours_loader"], "loader")
    if base == "traced_lookup" and row == "ours_handle_record":
        return (["ours_loader"], "loader")
    if base == "import":
        if row.startswith("ours_library_importSymbol"):
            return (["ours_library_findSymbol_record"], "findSymbol")
        if row == "ours_library_findSymbol_record":
            return (["raw_dlsym"], "raw")
    return None


def quantile(values, q):
    """Linear interpolation between the order statistics, as numpy's default."""
    xs = sorted(values)
    if not xs:
        return float("nan")
    pos = (len(xs) - 1) * q
    lo = math.floor(pos)
    hi = min(lo + 1, len(xs) - 1)
    return xs[lo] + (xs[hi] - xs[lo]) * (pos - lo)


class Spread:
    """A figure over the rounds: median, middle half, and the median's 95 % confidence interval."""

    def __init__(self, values):
        self.values = sorted(values)
        self.n = len(self.values)
        self.median = quantile(self.values, 0.5)
        self.q1 = quantile(self.values, 0.25)
        self.q3 = quantile(self.values, 0.75)
        # Distribution-free: the k-th smallest and k-th largest bracket the median with 95 %.
        if self.n:
            k = max(1, math.floor((self.n - 1.96 * math.sqrt(self.n)) / 2))
            self.ci = (self.values[k - 1], self.values[self.n - k])
        else:
            self.ci = (float("nan"), float("nan"))

    @property
    def noisy(self):
        # Below six values the interval is the whole range and says little.
        if self.n < 6:
            return True
        return self.ci[0] < self.median * (1 - NOISY) or self.ci[1] > self.median * (1 + NOISY)

    def text(self, digits=2):
        mark = "~" if self.noisy else " "
        return f"{self.median:.{digits}f} [{self.q1:.{digits}f}-{self.q3:.{digits}f}]{mark}"


def load_rounds(path):
    context, end = {}, {}
    samples = {}
    counters = {}
    errors = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            entry = json.loads(line)
            if "context" in entry:
                context = entry["context"]
                continue
            if "end" in entry:
                end = entry["end"]
                continue
            if "error" in entry:
                errors.append(f"{entry['name']} (threads {entry['threads']}, round {entry['round']}): {entry['error']}")
                continue
            key = (entry["name"], entry["threads"])
            samples.setdefault(key, {})[entry["round"]] = entry["ns"]
            for counter in ("records", "bytes"):
                if counter in entry:
                    counters.setdefault(key, {}).setdefault(counter, []).append(entry[counter])
    # Threaded rows keep a case per thread count.
    threaded = {name.split("/")[0] for name, threads in samples if threads > 1}
    cases = {}
    for (name, threads), by_round in samples.items():
        base, row = name.split("/", 1)
        case = f"{base}:{threads}" if base in threaded else base
        cases.setdefault(case, {})[row] = by_round
    named_counters = {}
    for (name, threads), values in counters.items():
        base, row = name.split("/", 1)
        case = f"{base}:{threads}" if base in threaded else base
        named_counters[(case, row)] = {k: quantile(v, 0.5) for k, v in values.items()}
    return context, end, cases, named_counters, errors


def per_round(cases, case, row, refs):
    """This row over the sum of refs, round by round; refs missing from the case come from lookup_hit."""
    rows = cases.get(case, {})
    if row not in rows:
        return None
    parts = []
    for ref in refs:
        if ref in rows:
            parts.append(rows[ref])
        elif ref in cases.get("lookup_hit", {}):
            parts.append(cases["lookup_hit"][ref])
        else:
            return None
    ratios = []
    for r, ns in rows[row].items():
        if all(r in part for part in parts):
            ratios.append(ns / sum(part[r] for part in parts))
    return Spread(ratios) if ratios else None


def lscpu_model():
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    for line in out.splitlines():
        if line.startswith("Model name:"):
            return line.split(":", 1)[1].strip()
    return "unknown"


def fmt_time(ns):
    if ns >= 10000:
        return f"{ns / 1000:.1f} us"
    return f"{ns:.1f} ns"


def loads(values):
    return ", ".join(f"{x:.2f}" for x in values or [])


def print_times(context, end, cases, counters):
    print(f"Machine: {lscpu_model()} (lscpu model name), {context.get('num_cpus', '?')} CPUs at "
          f"{context.get('mhz_per_cpu', 0):.0f} MHz; this run on CPUs {context.get('affinity', '?')}; "
          f"glibc {context.get('glibc', '?')}, GCC {context.get('compiler', '?')}")
    print(f"Run: {context.get('date', '?')}, {context.get('rounds', '?')} rounds in {end.get('seconds', 0):.0f} s, "
          f"arguments: {context.get('arguments') or '(none)'}; load average at start {loads(context.get('load_avg'))}, "
          f"at end {loads(end.get('load_avg'))}")
    print("Each ratio is taken within a round and printed as its median over the rounds [middle half];")
    print(f"~ marks a median not pinned to within {NOISY:.0%} (its 95 % confidence interval is wider).")
    print("raw: raw dlopen/dlsym/dlclose, or for the traced cases the same records written with BOOST_LOG_SEV.")
    print("below: the layer the row stands on (stand-in: the kernel32 stand-in's call alone; "
          "Handle+mutex: Handle's row plus a std::mutex lock+unlock, both from the same round).")
    header = (f"{'case':<18} {'row':<38} {'median':>10} {'/ raw':>20} {'/ below':>20} {'below':<13}"
              + "".join(f" {'/' + p:>10}" for p in PEERS))
    print()
    print(header)
    print("-" * len(header))
    summary = {}
    for case in sorted(cases, key=case_order):
        rows = cases[case]
        raw = raw_of(rows)
        first = True
        for row in sorted(rows, key=row_order):
            ns = Spread(rows[row].values())
            to_raw = per_round(cases, case, row, [raw]) if raw and row != raw else None
            below = below_of(case, row, rows)
            to_below = per_round(cases, case, row, below[0]) if below else None
            peers = "".join(
                f" {per_round(cases, case, row, [p]).median:>10.2f}" if p in rows and p != row and row.startswith("ours")
                else f" {'':>10}" for p in PEERS)
            extra = ""
            if (case, row) in counters:
                c = counters[(case, row)]
                extra = f"  [{c.get('records', 0):.0f} records, {c.get('bytes', 0):.0f} bytes]"
            time_text = fmt_time(ns.median) + ("~" if ns.noisy else " ")
            print(f"{case if first else '':<18} {row:<38} {time_text:>11}"
                  f"{to_raw.text() if to_raw else '':>20} {to_below.text() if to_below else '':>20} "
                  f"{below[1] if to_below else '':<13}{peers}{extra}")
            summary[(case, row)] = (ns, to_raw, to_below)
            first = False
        print()
    return summary


ROWS = ["raw_", "boost_log_sev", "boost_dll", "poco", "gmodule", "std_mutex", "stand_in_", "ours_loader",
        "ours_restricted_loader", "ours_flags_loader",
        "ours_handle_record", "ours_handle_record_reused", "ours_handle_throw", "ours_library_record",
        "ours_library_throw", "ours_library_default_loader", "ours_library_per_thread", "ours_library_findSymbol",
        "ours_library_importSymbol", "ours_symbol"]


def row_order(row):
    for i, prefix in enumerate(ROWS):
        if row == prefix or row.startswith(prefix):
            return i
    return len(ROWS)


ORDER = ["lookup_hit", "lookup_miss", "load_mapped", "load_first", "load_failed", "lookup_threads",
         "traced_lookup", "traced_load_mapped", "import", "symbol_call"]


def case_order(case):
    base, _, threads = case.partition(":")
    return (ORDER.index(base) if base in ORDER else len(ORDER), int(threads or 0))


class Targets:
    def __init__(self):
        self.lines = []

    def add(self, label, value, limit, kind, detail=""):
        """kind: '<=' or '>=' or '<'; value: a number or a Spread."""
        if value is None:
            self.lines.append(f"[n/a   ] {label}: a row is missing from this run {detail}")
            return
        figure = value.median if isinstance(value, Spread) else value
        met = {"<=": figure <= limit, ">=": figure >= limit, "<": figure < limit}[kind]
        verdict = "met" if met else "missed"
        shown = f"{figure:.3g}"
        if isinstance(value, Spread):
            # A limit inside the median's confidence interval: another run may well decide it the other way.
            if value.ci[0] <= limit <= value.ci[1]:
                verdict = "noise"
            shown = f"{figure:.3g} [{value.q1:.3g}-{value.q3:.3g}]"
        self.lines.append(f"[{verdict:<6}] {label} {kind} {limit:g}: {shown}  {detail}")

    def print(self):
        print("Targets (time ratios: median over the rounds [middle half]; noise: the limit lies within the")
        print("median's 95 % confidence interval, so this run cannot tell; counted figures from the drivers):")
        for line in self.lines:
            print("  " + line)


def time_targets(cases, targets):
    hit = "lookup_hit"
    targets.add("look-up via the loader / the platform call (the stand-in's GetProcAddress)",
                per_round(cases, hit, "ours_loader", ["stand_in_GetProcAddress"]), 1.03, "<=")
    for ours in ["ours_library_record", "ours_library_throw"]:
        handle = "ours_handle_throw" if ours.endswith("throw") else "ours_handle_record"
        targets.add(f"look-up via {ours} / ({handle} + a std::mutex lock+unlock)",
                    per_round(cases, hit, ours, [handle, "std_mutex_lock_unlock"]), 1.0, "<=")
    for ours, limit, label in [("ours_handle_record", 1.03, "look-up via detail::Handle (error form) / raw dlsym"),
                               ("ours_handle_throw", 1.03, "look-up via detail::Handle (throwing) / raw dlsym"),
                               ("ours_library_record", 1.12, "look-up via SharedLibrary (error form) / raw dlsym"),
                               ("ours_library_throw", 1.12, "look-up via SharedLibrary (throwing) / raw dlsym")]:
        g = per_round(cases, hit, ours, ["stand_in_GetProcAddress"])
        targets.add(label, per_round(cases, hit, ours, ["raw_dlsym"]), limit, "<=",
                    f"(against the stand-in's GetProcAddress alone: {g.median:.3g})" if g else "")
    for ours in ["ours_handle_record", "ours_library_record"]:
        for peer in PEERS:
            if peer in cases.get(hit, {}):
                targets.add(f"look-up {ours} / {peer}", per_round(cases, hit, ours, [peer]), 1.0, "<=")
    for case, limit, label in [("load_mapped", 1.5, "load+unload of a mapped library"),
                               ("load_first", 1.05, "first load+unload")]:
        s = per_round(cases, case, "stand_in_LoadLibraryW_FreeLibrary", ["raw_dlopen_dlclose"])
        o = per_round(cases, case, "ours_library_record", ["stand_in_LoadLibraryW_FreeLibrary"])
        targets.add(f"{label}, SharedLibrary / raw dlopen+dlclose",
                    per_round(cases, case, "ours_library_record", ["raw_dlopen_dlclose"]), limit, "<=",
                    f"(the stand-in alone / raw: {s.median:.3g}; SharedLibrary / the stand-in: {o.median:.3g})"
                    if s and o else "")
    for case in ["load_mapped", "load_first", "load_failed"]:
        targets.add(f"{case} via the flags loader / the restricted loader (the same flags)",
                    per_round(cases, case, "ours_flags_loader", ["ours_restricted_loader"]), 1.03, "<=")
    for case in ["load_mapped", "load_first"]:
        for peer in ["boost_dll", "poco"]:
            if peer in cases.get(case, {}):
                targets.add(f"{case} SharedLibrary / {peer} (faster)",
                            per_round(cases, case, "ours_library_record", [peer]), 1.0, "<")
    for ours in ["ours_loader", "ours_handle_record"]:
        targets.add(f"traced look-up, every level on, {ours} / BOOST_LOG_SEV baseline",
                    per_round(cases, "traced_lookup", ours, ["boost_log_sev"]), 1.0, "<=")
    targets.add("traced load+unload, every level on, ours_loader / BOOST_LOG_SEV baseline",
                per_round(cases, "traced_load_mapped", "ours_loader", ["boost_log_sev"]), 1.0, "<=")
    stand_in = per_round(cases, "lookup_threads:8", "stand_in_GetProcAddress", ["raw_dlsym"])
    for ours in ["ours_handle_record", "ours_library_per_thread"]:
        r = per_round(cases, "lookup_threads:8", ours, ["raw_dlsym"])
        targets.add(f"8 threads, one loader, {ours}: throughput / raw dlsym's",
                    None if r is None else 1 / r.median, 0.95, ">=",
                    f"(the stand-in's GetProcAddress alone: {1 / stand_in.median:.3g})" if stand_in else "")


def run_alloc(driver):
    out = subprocess.run([driver], capture_output=True, text=True, check=True).stdout
    rows = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    print("Heap allocations per operation (alloc_count: replacement operator new; malloc counted apart,")
    print("for C code such as glibc's dynamic linker and dlerror). Sizes in bytes, first measured round.")
    print()
    print(f"{'case':<12} {'operation':<64} {'new':>5} {'malloc':>6}  sizes")
    group = None
    for r in rows:
        g = r["group"] if r["group"] != group else ""
        group = r["group"]
        sizes = " ".join(str(s) for s in r["sizes"])
        print(f"{g:<12} {r['name']:<64} {r['new']:>5g} {r['malloc']:>6g}  {sizes}")
        if r["note"]:
            print(f"{'':<12}   {r['note']}")
    print()
    return {(r["group"], r["name"]): r for r in rows}


FIND_MODES = ["empty", "dlsym", "error_record", "GetProcAddress", "loader_find", "handle_find_record",
              "handle_find_throw", "library_find_record", "library_find_throw", "library_import_record",
              "mutex_lock_unlock"]
TRACE_MODES = ["traced_baseline_find", "traced_loader_find"]
LOAD_MODES = ["dlopen_dlclose", "LoadLibraryW_FreeLibrary", "loader_load_unload", "library_load_close",
              "library_load_throw_close", "diagnosing_load_close"]


def callgrind(driver, mode, calls, folder):
    out_file = os.path.join(folder, f"callgrind.{mode}.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no", f"--callgrind-out-file={out_file}",
                    driver, mode, str(calls)], capture_output=True, text=True, check=True)
    with open(out_file) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1]) / calls
    raise RuntimeError(f"no totals in {out_file}")


# Code that only enabled tracing may run: the logging modules and the record emission and
# trace scope's out-of-line parts, the loaders' traced frames and record writers, and the error
# record's truth test, which only a record's values use. Callgrind's profile names every function that ran while it collected.
TRACING_CODE = re.compile(r"boost::log|foundation::log|sharedlib::detail::(emit|openRecord|RecordPump|FunctionTrace::)"
                          r"|windows::\(anonymous namespace\)::emit|windows::frame::(traced|write)|ErrorCode::operator")


def functions_run(out_file):
    names = set()
    with open(out_file) as f:
        for line in f:
            m = re.match(r"c?fn=\(\d+\) (.*)", line)
            if m:
                names.add(m.group(1))
    return names


def run_instr(driver, folder, find_calls, load_calls):
    os.makedirs(folder, exist_ok=True)
    per = {}
    runs = [(mode, find_calls) for mode in FIND_MODES] + [(mode, find_calls // 10) for mode in TRACE_MODES] + \
        [(mode, load_calls) for mode in LOAD_MODES]
    for number, (mode, calls) in enumerate(runs, 1):
        # A few seconds each: say how far it is, on standard error, away from the report.
        print(f"   ... callgrind {number} of {len(runs)}: {mode}", file=sys.stderr, flush=True)
        per[mode] = callgrind(driver, mode, calls, folder)
    tracing_calls = {}
    for mode in FIND_MODES + TRACE_MODES + LOAD_MODES:
        run = functions_run(os.path.join(folder, f"callgrind.{mode}.out"))
        tracing_calls[mode] = sorted(name for name in run if TRACING_CODE.search(name))
    units = subprocess.run([driver, "--path-units"], capture_output=True, text=True, check=True).stdout.strip()
    print(f"Instructions per call (callgrind, collection only around {find_calls} look-ups or "
          f"{load_calls} load+unload pairs, the fixture at a path of {units} UTF-16 units and the symbol "
          f"name of 11 bytes; profiles in {folder}):")
    print()
    print(f"{'operation':<28} {'instr/call':>10}   difference")
    # Every mode pays the driver's call; differences of two modes cancel it, the record alone must lose it.
    rec = per["error_record"] - per["empty"]
    gpa = per["GetProcAddress"]
    over = {
        "find": per["loader_find"] - gpa - rec,
        "handle_find": per["handle_find_record"] - gpa - rec,
        "load_pair": per["loader_load_unload"] - per["LoadLibraryW_FreeLibrary"] - rec,
        "tracing_calls": tracing_calls,
    }
    notes = {
        "empty": "the driver's own call and loop, in every row",
        "error_record": f"the caller's own ErrorCode, constructed and destroyed: {rec:.0f} over the driver",
        "GetProcAddress": f"{gpa - per['dlsym']:+.0f} over dlsym: the stand-in (handle check and release by compare-and-swap, own-export check)",
        "loader_find": f"{over['find']:+.0f} over GetProcAddress, the caller's record taken off",
        "handle_find_record": f"{per['handle_find_record'] - gpa - rec:+.0f} over GetProcAddress, record taken off "
                              f"({per['handle_find_record'] - per['loader_find']:+.0f} over loader_find)",
        "handle_find_throw": f"{per['handle_find_throw'] - gpa:+.0f} over GetProcAddress",
        "library_find_record": f"{per['library_find_record'] - gpa - rec:+.0f} over GetProcAddress, record taken off "
                               f"({per['library_find_record'] - per['handle_find_record']:+.0f} over "
                               f"handle_find_record, of which the mutex pair {per['mutex_lock_unlock'] - per['empty']:.0f})",
        "library_find_throw": f"{per['library_find_throw'] - gpa:+.0f} over GetProcAddress",
        "library_import_record": f"{per['library_import_record'] - per['library_find_record']:+.0f} over "
                                 "library_find_record: the Symbol's count, up and down",
        "mutex_lock_unlock": f"an uncontended std::mutex lock+unlock: {per['mutex_lock_unlock'] - per['empty']:.0f} "
                             "over the driver",
        "traced_baseline_find": "every level on: the same four records by BOOST_LOG_SEV, and GetProcAddress",
        "traced_loader_find": f"every level on: x{per['traced_loader_find'] / per['traced_baseline_find']:.3f} "
                              "the baseline's instructions",
        "LoadLibraryW_FreeLibrary": f"{per['LoadLibraryW_FreeLibrary'] - per['dlopen_dlclose']:+.0f} over "
                                    "dlopen+dlclose: the stand-in (UTF-8 path, file inspection, registry)",
        "loader_load_unload": f"{over['load_pair']:+.0f} per pair over LoadLibraryW+FreeLibrary, record taken off",
        "library_load_close": f"{per['library_load_close'] - per['LoadLibraryW_FreeLibrary'] - rec:+.0f} per pair "
                              "over LoadLibraryW+FreeLibrary, record taken off",
        "library_load_throw_close": f"{per['library_load_throw_close'] - per['library_load_close'] + rec:+.0f} "
                                    "over library_load_close, record taken off: the throwing form",
        "diagnosing_load_close": f"{per['diagnosing_load_close'] - per['library_load_throw_close']:+.0f} over "
                                 "library_load_throw_close: the wrapper's forwarding of the load and unload",
    }
    for mode in FIND_MODES + TRACE_MODES + LOAD_MODES:
        print(f"{mode:<28} {per[mode]:>10.0f}   {notes.get(mode, '')}")
    print()
    for mode in FIND_MODES + LOAD_MODES:
        for name in tracing_calls[mode]:
            print(f"tracing off, yet {mode} ran: {name}")
    return over


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", help="the bench's rounds file; without it, only the counted figures")
    parser.add_argument("--alloc", help="the alloc_count driver")
    parser.add_argument("--instr", help="the instr_count driver")
    parser.add_argument("--callgrind-dir", default="callgrind")
    parser.add_argument("--find-calls", type=int, default=20000)
    parser.add_argument("--load-calls", type=int, default=2000)
    args = parser.parse_args()

    targets = Targets()
    failed = False
    if args.rounds:
        context, end, cases, counters, errors = load_rounds(args.rounds)
        if not cases:
            print(f"report: no timed rows in {args.rounds}", file=sys.stderr)
            return 1
        print_times(context, end, cases, counters)
        time_targets(cases, targets)
        for error in errors:
            print(f"report: a row could not run: {error}", file=sys.stderr)
            failed = True

    if args.alloc:
        allocs = run_alloc(args.alloc)
        hit = [allocs[k]["new"] + allocs[k]["malloc"] for k in allocs if k[0] == "lookup_hit"]
        targets.add("heap allocations per look-up that succeeds (worst of the four forms)", max(hit), 0, "<=")
        for record in ["new record", "reused record"]:
            miss = allocs.get(("lookup_miss", f"Handle::findSymbol(name, error), {record}"))
            if miss:
                targets.add(f"heap allocations per error-record look-up that misses, {record} (the message text)",
                            miss["new"], 1, "<=", "(operator new)")
        load = allocs.get(("load_mapped", "SharedLibrary::load(path, error, loader) + close"))
        conv = allocs.get(("load_mapped", "  stage: to_filesystem(text)"))
        if load and conv:
            # The handle block, plus the one buffer each unavoidable conversion needs:
            # UTF-16 to wchar_t here, and wchar_t to the UTF-8 that dlopen takes.
            floor = 1 + conv["new"] + 1
            targets.add(f"allocations per load, over the handle block plus the conversions' {floor - 1:g}",
                        load["new"] - floor, 0, "<=", f"({load['new']:g} in all)")

    if args.instr:
        over = run_instr(args.instr, args.callgrind_dir, args.find_calls, args.load_calls)
        targets.add("instructions per loader look-up above GetProcAddress, tracing off", over["find"], 45, "<=")
        targets.add("instructions per detail::Handle look-up above GetProcAddress, tracing off", over["handle_find"], 55,
                    "<=")
        targets.add("instructions per loader load+unload pair above LoadLibraryW+FreeLibrary, tracing off",
                    over["load_pair"], 400, "<=")
        calls = over["tracing_calls"]
        off = sum(len(calls[mode]) for mode in FIND_MODES + LOAD_MODES)
        targets.add("functions of the logging code run with tracing off (every look-up and load mode)", off, 0, "<=",
                    f"(with every level on: {len(calls['traced_loader_find'])}, so the check sees them)")

    targets.print()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
