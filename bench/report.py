#!/usr/bin/env python3
"""Prints the benchmark run as ratios between rows of the same run, then the counted costs.

Times are medians over the repetitions; a ratio above 1 means ours is slower. The counted
figures come from two drivers: alloc_count (heap allocations, counted by a replacement
operator new and malloc) and instr_count (instructions, counted by callgrind).
"""

import argparse
import json
import os
import re
import subprocess
import sys

PEERS = ["floor", "boost_dll", "poco", "gmodule"]


def peer_of(row):
    # The floor of its case: the raw calls, or for tracing the hand-written records.
    if row.startswith("raw_") or row == "boost_log_sev":
        return "floor"
    for peer in PEERS[1:]:
        if row == peer:
            return peer
    return None


def load_medians(path):
    with open(path) as f:
        data = json.load(f)
    medians = {}
    counters = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "aggregate" or b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].replace("/real_time", "")
        medians[name] = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        extra = {k: b[k] for k in ("records", "bytes") if k in b}
        if extra:
            counters[name] = extra
    return data.get("context", {}), medians, counters


def split(name):
    """('lookup_threads:8', 'raw_dlsym') from 'lookup_threads/raw_dlsym/threads:8'."""
    parts = name.split("/")
    case, row = parts[0], parts[1]
    for extra in parts[2:]:
        m = re.match(r"threads:(\d+)", extra)
        if m:
            case = f"{case}:{m.group(1)}"
    return case, row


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


def print_times(context, medians, counters):
    print(f"Machine: {lscpu_model()} (lscpu model name), {context.get('num_cpus', '?')} CPUs at "
          f"{context.get('mhz_per_cpu', '?')} MHz, load average at start "
          f"{', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}")
    print(f"Run: {context.get('date', '?')}, {context.get('executable', '?')}")
    print("Medians of the repetitions, wall time per operation; ratio = this row / that peer's row, same case.")
    print("floor: raw dlopen/dlsym/dlclose, or for the traced cases the same records written with BOOST_LOG_SEV.")
    cases = {}
    for name, ns in medians.items():
        case, row = split(name)
        cases.setdefault(case, {})[row] = ns
    header = f"{'case':<18} {'row':<38} {'median':>10}" + "".join(f" {'/' + p:>10}" for p in PEERS)
    print()
    print(header)
    print("-" * len(header))
    for case in sorted(cases, key=case_order):
        rows = cases[case]
        base = {peer_of(r): t for r, t in rows.items() if peer_of(r)}
        first = True
        for row, ns in sorted(rows.items(), key=lambda item: row_order(item[0])):
            ratios = "".join(
                f" {(ns / base[p]):>10.2f}" if p in base and peer_of(row) != p else f" {'':>10}" for p in PEERS)
            extra = ""
            if f"{case.split(':')[0]}/{row}" in counters:
                c = counters[f"{case.split(':')[0]}/{row}"]
                extra = f"  [{c.get('records', 0):.0f} records, {c.get('bytes', 0):.0f} bytes]"
            print(f"{case if first else '':<18} {row:<38} {fmt_time(ns):>10}{ratios}{extra}")
            first = False
        print()
    return cases


ROWS = ["raw_", "boost_log_sev", "boost_dll", "poco", "gmodule", "stand_in_", "ours_loader", "ours_handle_record",
        "ours_handle_record_reused", "ours_handle_throw", "ours_library_record", "ours_library_throw",
        "ours_library_default_loader", "ours_library_per_thread"]


def row_order(row):
    for i, prefix in enumerate(ROWS):
        if row == prefix or (prefix.endswith("_") and row.startswith(prefix)):
            return i
    return len(ROWS)


ORDER = ["lookup_hit", "lookup_miss", "load_mapped", "load_first", "load_failed", "lookup_threads",
         "traced_lookup", "traced_load_mapped"]


def case_order(case):
    base, _, threads = case.partition(":")
    return (ORDER.index(base) if base in ORDER else len(ORDER), int(threads or 0))


class Targets:
    def __init__(self):
        self.lines = []

    def add(self, label, value, limit, kind, detail=""):
        """kind: '<=' or '>=' or '<'."""
        if value is None:
            self.lines.append(f"[n/a   ] {label}: a row is missing from this run {detail}")
            return
        met = {"<=": value <= limit, ">=": value >= limit, "<": value < limit}[kind]
        self.lines.append(f"[{'met' if met else 'missed':<6}] {label} {kind} {limit:g}: {value:.3g}  {detail}")

    def print(self):
        print("Targets (ratios from this run's medians; counted figures from the drivers):")
        for line in self.lines:
            print("  " + line)


def ratio(cases, case, ours, peer):
    rows = cases.get(case, {})
    if ours not in rows or peer not in rows:
        return None
    return rows[ours] / rows[peer]


def time_targets(cases, targets):
    hit = "lookup_hit"
    for ours, limit, label in [("ours_handle_record", 1.03, "look-up via detail::Handle (error form) / raw dlsym"),
                               ("ours_handle_throw", 1.03, "look-up via detail::Handle (throwing) / raw dlsym"),
                               ("ours_library_record", 1.12, "look-up via SharedLibrary (error form) / raw dlsym"),
                               ("ours_library_throw", 1.12, "look-up via SharedLibrary (throwing) / raw dlsym")]:
        r = ratio(cases, hit, ours, "raw_dlsym")
        g = ratio(cases, hit, ours, "stand_in_GetProcAddress")
        targets.add(label, r, limit, "<=", f"(against the stand-in's GetProcAddress alone: {g:.3g})" if g else "")
    for ours in ["ours_handle_record", "ours_library_record"]:
        for peer in PEERS[1:]:
            targets.add(f"look-up {ours} / {peer}", ratio(cases, hit, ours, peer), 1.0, "<=")
    for case, limit, label in [("load_mapped", 1.5, "load+unload of a mapped library"),
                               ("load_first", 1.05, "first load+unload")]:
        r = ratio(cases, case, "ours_library_record", "raw_dlopen_dlclose")
        s = ratio(cases, case, "stand_in_LoadLibraryW_FreeLibrary", "raw_dlopen_dlclose")
        o = ratio(cases, case, "ours_library_record", "stand_in_LoadLibraryW_FreeLibrary")
        targets.add(f"{label}, SharedLibrary / raw dlopen+dlclose", r, limit, "<=",
                    f"(the stand-in alone / raw: {s:.3g}; SharedLibrary / the stand-in: {o:.3g})" if s and o else "")
    for case in ["load_mapped", "load_first"]:
        for peer in ["boost_dll", "poco"]:
            targets.add(f"{case} SharedLibrary / {peer} (faster)",
                        ratio(cases, case, "ours_library_record", peer), 1.0, "<")
    for ours in ["ours_loader", "ours_handle_record"]:
        targets.add(f"traced look-up, every level on, {ours} / BOOST_LOG_SEV baseline",
                    ratio(cases, "traced_lookup", ours, "boost_log_sev"), 1.0, "<=")
    targets.add("traced load+unload, every level on, ours_loader / BOOST_LOG_SEV baseline",
                ratio(cases, "traced_load_mapped", "ours_loader", "boost_log_sev"), 1.0, "<=")
    stand_in = ratio(cases, "lookup_threads:8", "stand_in_GetProcAddress", "raw_dlsym")
    for ours in ["ours_handle_record", "ours_library_per_thread"]:
        r = ratio(cases, "lookup_threads:8", ours, "raw_dlsym")
        targets.add(f"8 threads, one loader, {ours}: throughput / raw dlsym's",
                    None if r is None else 1 / r, 0.95, ">=",
                    f"(the stand-in's GetProcAddress alone: {1 / stand_in:.3g})" if stand_in else "")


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
              "handle_find_throw", "library_find_record", "library_find_throw", "library_import_record"]
TRACE_MODES = ["traced_baseline_find", "traced_loader_find"]
LOAD_MODES = ["dlopen_dlclose", "LoadLibraryW_FreeLibrary", "loader_load_unload", "library_load_close"]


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
    for mode in FIND_MODES:
        per[mode] = callgrind(driver, mode, find_calls, folder)
    for mode in TRACE_MODES:
        per[mode] = callgrind(driver, mode, find_calls // 10, folder)
    for mode in LOAD_MODES:
        per[mode] = callgrind(driver, mode, load_calls, folder)
    tracing_calls = {}
    for mode in FIND_MODES + TRACE_MODES + LOAD_MODES:
        run = functions_run(os.path.join(folder, f"callgrind.{mode}.out"))
        tracing_calls[mode] = sorted(name for name in run if TRACING_CODE.search(name))
    print(f"Instructions per call (callgrind, collection only around {find_calls} look-ups or "
          f"{load_calls} load+unload pairs; profiles in {folder}):")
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
        "handle_find_record": f"{per['handle_find_record'] - gpa - rec:+.0f} over GetProcAddress, record taken off",
        "handle_find_throw": f"{per['handle_find_throw'] - gpa:+.0f} over GetProcAddress",
        "library_find_record": f"{per['library_find_record'] - gpa - rec:+.0f} over GetProcAddress, record taken off",
        "library_find_throw": f"{per['library_find_throw'] - gpa:+.0f} over GetProcAddress",
        "library_import_record": f"{per['library_import_record'] - per['library_find_record']:+.0f} over "
                                 "library_find_record: the Symbol's count, up and down",
        "traced_baseline_find": "every level on: the same four records by BOOST_LOG_SEV, and GetProcAddress",
        "traced_loader_find": f"every level on: x{per['traced_loader_find'] / per['traced_baseline_find']:.3f} "
                              "the baseline's instructions",
        "LoadLibraryW_FreeLibrary": f"{per['LoadLibraryW_FreeLibrary'] - per['dlopen_dlclose']:+.0f} over "
                                    "dlopen+dlclose: the stand-in (UTF-8 path, file inspection, registry)",
        "loader_load_unload": f"{over['load_pair']:+.0f} per pair over LoadLibraryW+FreeLibrary, record taken off",
        "library_load_close": f"{per['library_load_close'] - per['LoadLibraryW_FreeLibrary'] - rec:+.0f} per pair "
                              "over LoadLibraryW+FreeLibrary, record taken off",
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
    parser.add_argument("--results", required=True)
    parser.add_argument("--alloc", help="the alloc_count driver")
    parser.add_argument("--instr", help="the instr_count driver")
    parser.add_argument("--callgrind-dir", default="callgrind")
    parser.add_argument("--find-calls", type=int, default=20000)
    parser.add_argument("--load-calls", type=int, default=2000)
    args = parser.parse_args()

    context, medians, counters = load_medians(args.results)
    cases = print_times(context, medians, counters)
    targets = Targets()
    time_targets(cases, targets)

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
    return 0


if __name__ == "__main__":
    sys.exit(main())
