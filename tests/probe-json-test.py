#!/usr/bin/env python3
"""The probe's --json documents, read by Python's own parser and held against the text form for the
same files and the same load: listings of Wine's DLLs and of files whose names hold whatever bytes a
hostile file can, the reader's limits, and loads that find, miss and fail.

    probe-json-test.py [--runner WINE-RUN] [--wine-folder DIR] [--schema PAGE] [--unsigned DLL] PROBE PLUGIN TINY_DLL

With --runner the probe is a Windows program run through it, and only a few of the files are read.
With --schema, every member the documents hold must be named on PAGE, and its examples must parse.
"""

import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

failures = []
# Every member name the documents held.
members = set()


def fail(what, detail=""):
    failures.append(what)
    print("FAIL: " + what)
    if detail:
        print("    " + str(detail)[:2000].replace("\n", "\n    "))


# ---------------------------------------------------------------- running the probe

class Probe:
    def __init__(self, probe, runner):
        self.command = ([runner] if runner else []) + [probe]

    def run(self, *args, cwd=None):
        done = subprocess.run(self.command + [os.fsencode(a) if isinstance(a, str) else a for a in args],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120, cwd=cwd)
        # A Windows program's standard output is in text mode; Wine adds its own lines to standard error.
        err = re.sub(rb"(?m)^[0-9a-f]{4}:(err|fixme|warn):.*\n", b"", done.stderr.replace(b"\r\n", b"\n"))
        return done.returncode, done.stdout.replace(b"\r\n", b"\n"), err


# The characters the probe never leaves raw in a document: a terminal acts on them.
RAW_FORBIDDEN = re.compile("[\u0000-\u001f\u007f-\u009f\u2028-\u202e\u2066-\u2069]")


def document(what, status, out, err, expected_status):
    """The one document on standard output, checked for what any reader and any terminal needs."""
    if status != expected_status:
        fail(f"{what}: exit {status}, expected {expected_status}", err.decode("utf-8", "replace"))
    if err:
        fail(f"{what}: standard error is not empty with --json", err.decode("utf-8", "replace"))
    if not out.endswith(b"\n") or out.count(b"\n") != 1:
        fail(f"{what}: not one line ending in a line feed", out[:300])
        return None
    try:
        text = out.decode("utf-8")
    except UnicodeDecodeError as e:
        fail(f"{what}: not UTF-8", e)
        return None
    raw = RAW_FORBIDDEN.search(text[:-1])
    if raw:
        fail(f"{what}: U+{ord(raw.group()):04X} stands raw in the document", text[max(0, raw.start() - 40):raw.end() + 40])
    try:
        parsed = json.loads(text)
    except ValueError as e:
        fail(f"{what}: not JSON", e)
        return None
    if parsed.get("schema") != 1:
        fail(f"{what}: schema is {parsed.get('schema')!r}")
    collect_members(parsed)
    return parsed


def collect_members(value):
    if isinstance(value, dict):
        members.update(value)
        for item in value.values():
            collect_members(item)
    elif isinstance(value, list):
        for item in value:
            collect_members(item)


def check_schema(page):
    """The page names every member the documents held, and its examples are JSON."""
    with open(page, encoding="utf-8") as source:
        text = source.read()
    prose = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)
    named = set(re.findall(r"[A-Za-z]+", " ".join(re.findall(r"`([^`]+)`", prose))))
    missing = sorted(members - named)
    if missing:
        fail(f"{page} does not name the members {', '.join(missing)}")
    blocks = re.findall(r"^```json\n(.*?)^```", text, re.M | re.S)
    if not blocks:
        fail(f"{page} has no example documents")
    for block in blocks:
        try:
            collect_members(json.loads(block))
        except ValueError as e:
            fail(f"an example of {page} is not JSON", e)


def outcome(checks):
    """The exit status once every check ran, after saying how they went."""
    if failures:
        print(f"{len(failures)} {checks} checks failed")
        return 1
    print(f"{checks} checks passed")
    return 0


def resolve(doc, value):
    """A text given again as {"sameAs": POINTER} is the text at POINTER."""
    if isinstance(value, dict):
        target = doc
        for part in value["sameAs"].split("/")[1:]:
            target = target[int(part)] if isinstance(target, list) else target[part]
        if not isinstance(target, str):
            fail(f"sameAs {value['sameAs']} names no text")
        return target
    return value


# ---------------------------------------------------------------- what a JSON string should hold

def json_form(data: bytes) -> str:
    """The documented rule: each byte that starts no well-formed UTF-8 sequence reads as U+FFFD."""
    out = []
    i = 0
    while i < len(data):
        lead = data[i]
        length = 1 if lead < 0x80 else 2 if lead >> 5 == 6 else 3 if lead >> 4 == 14 else 4 if lead >> 3 == 30 else 0
        if length and i + length <= len(data):
            try:
                out.append(data[i:i + length].decode("utf-8"))
                i += length
                continue
            except UnicodeDecodeError:
                pass
        out.append("\ufffd")
        i += 1
    return "".join(out)


def unescape(text: bytes) -> bytes:
    """The bytes behind the text form's escapes (\\n, \\r, \\t, \\\\, \\", \\xHH, \\uHHHH)."""
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] != 0x5C:
            out.append(text[i])
            i += 1
            continue
        kind = chr(text[i + 1])
        if kind in "nrt":
            out += {"n": b"\n", "r": b"\r", "t": b"\t"}[kind]
            i += 2
        elif kind in "\\\"":
            out.append(text[i + 1])
            i += 2
        elif kind == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif kind == "u":
            out += chr(int(text[i + 2:i + 6], 16)).encode("utf-8", "surrogatepass")
            i += 6
        else:
            out.append(text[i])
            i += 1
    return bytes(out)


def tokens(line: bytes):
    """A text line's words: ("text", bytes) for "...", ("cut", bytes) for "..."..., ("word", bytes)."""
    out = []
    i = 0
    while i < len(line):
        if line[i] == 0x20:
            i += 1
        elif line[i] == 0x22:
            j = i + 1
            while line[j] != 0x22:
                j += 2 if line[j] == 0x5C else 1
            value = unescape(line[i + 1:j])
            j += 1
            if line[j:j + 3] == b"...":
                out.append(("cut", value))
                j += 3
            else:
                out.append(("text", value))
            i = j
        else:
            j = line.find(b" ", i)
            j = len(line) if j < 0 else j
            out.append(("word", line[i:j]))
            i = j
    return out


def same_text(what, token, value):
    """A quoted text of the text form against the document's string for it."""
    kind, data = token
    if kind == "cut":
        if not value.startswith(json_form(data)):
            fail(f"{what}: the text form's start {data[:40]!r} does not begin {value[:40]!r}")
    elif kind != "text" or json_form(data) != value:
        fail(f"{what}: text form {token!r:.120} but document {value!r:.120}")


def line_escape(text: str) -> bytes:
    """A message as the text form writes it outside quotes: only controls and the like escaped."""
    out = bytearray()
    for ch in text:
        c = ord(ch)
        if c < 0x20 or 0x7F <= c <= 0x9F or 0x2028 <= c <= 0x202E or 0x2066 <= c <= 0x2069:
            out += {"\n": b"\\n", "\r": b"\\r", "\t": b"\\t"}.get(ch, b"\\x%02x" % c if c < 0x80 else b"\\u%04x" % c)
        else:
            out += ch.encode("utf-8")
    return bytes(out)


def same_message(text: bytes, value) -> bool:
    """A message of the text form against the document's; where the text form shows a byte that is
    not UTF-8 as \\xHH, the document has U+FFFD."""
    if not isinstance(value, str):
        return False
    mine = line_escape(value)
    return mine == text or mine == re.sub(rb"\\x[89a-f][0-9a-f]", "\ufffd".encode(), text)


# ---------------------------------------------------------------- the listings against each other

def both_forms(probe, view, file, what):
    """The listing's lines and its document, when the listing succeeded."""
    status, out, err = probe.run(view, file)
    jstatus, jout, jerr = probe.run("--json", view, file)
    doc = document(what, jstatus, jout, jerr, status)
    if doc is None:
        return None, None
    if status != 0:
        compare_read_error(what, err, doc)
        return doc, None
    return doc, out.splitlines()


def compare_exports(probe, file, what):
    doc, lines = both_forms(probe, "--exports", file, what)
    if lines is None:
        return doc
    entries = doc.get("exports", [])
    if len(lines) != len(entries):
        fail(f"{what}: {len(lines)} lines, {len(entries)} entries")
        return doc
    for number, (line, entry) in enumerate(zip(lines, entries)):
        where = f"{what}, export {number}"
        words = tokens(line)
        if words[0] != ("word", str(entry["ordinal"]).encode()):
            fail(f"{where}: ordinal {words[0]!r} against {entry['ordinal']}")
        if words[1] == ("word", b"-"):
            if "name" in entry:
                fail(f"{where}: exported by ordinal, but the document names it")
        else:
            same_text(where, words[1], resolve(doc, entry.get("name", "")))
        if words[2] == ("word", b"->"):
            same_text(where, words[3], resolve(doc, entry.get("forwarder", "")))
        elif words[2] != ("word", b"0x%x" % entry.get("rva", -1)):
            fail(f"{where}: RVA {words[2]!r} against {entry.get('rva')}")
    return doc


def compare_imports(probe, file, what):
    doc, lines = both_forms(probe, "--imports", file, what)
    if lines is None:
        return doc
    flat = [(dependency, function) for dependency in doc.get("dependencies", []) for function in dependency["functions"]]
    if len(lines) != len(flat):
        fail(f"{what}: {len(lines)} lines, {len(flat)} functions")
        return doc
    for number, (line, (dependency, function)) in enumerate(zip(lines, flat)):
        where = f"{what}, import {number}"
        words = tokens(line)
        same_text(where, words[0], resolve(doc, dependency["name"]))
        if "ordinal" in function:
            if words[1] != ("word", b"#%d" % function["ordinal"]):
                fail(f"{where}: {words[1]!r} against ordinal {function['ordinal']}")
        else:
            same_text(where, words[1], resolve(doc, function["name"]))
        if (words[2:] == [("word", b"delay")]) != dependency["delayLoaded"]:
            fail(f"{where}: delay-loaded in one form only")
    return doc


def compare_read_error(what, err, doc):
    match = re.match(rb'^sharedlib-probe: cannot read ".*": (\d+): (.*)\n$', err, re.S)
    error = doc.get("error", {})
    if not match:
        fail(f"{what}: the text form gave no reader's error", err)
    elif error.get("code") != int(match.group(1)) or not same_message(match.group(2), error.get("message")):
        fail(f"{what}: the text form's error {err!r:.200} against {error!r:.200}")


# ---------------------------------------------------------------- PE files made here

class Pe:
    """One data section at RVA 0x1000 holding the tables, as small linkers lay them out."""

    def __init__(self):
        self.data = bytearray()
        self.directories = [[0, 0] for _ in range(16)]

    def add(self, data):
        self.data += bytes(-len(self.data) % 4)
        rva = 0x1000 + len(self.data)
        self.data += data
        return rva

    def text(self, name):
        return self.add(name + b"\0")

    def exports(self, functions, names):
        """functions: RVAs or forwarder texts; names: (name, index), or (RVA of a name, index)."""
        directory = self.add(bytes(40))
        addresses = [f if isinstance(f, int) else self.text(f) for f in functions]
        pointers = [n if isinstance(n, int) else self.text(n) for n, _ in names]
        dll = self.text(b"made.dll")
        eat = self.add(struct.pack(f"<{len(addresses)}I", *addresses))
        npt = self.add(struct.pack(f"<{len(pointers)}I", *pointers))
        ot = self.add(struct.pack(f"<{len(names)}H", *[i for _, i in names]))
        start = directory - 0x1000
        self.data[start:start + 40] = struct.pack("<10I", 0, 0, 0, dll, 1, len(functions), len(names), eat, npt, ot)
        self.directories[0] = [directory, 0x1000 + len(self.data) - directory]

    def lookup(self, imports):
        entries = [(1 << 63) | i if isinstance(i, int) else self.text(b"\0\0" + i) for i in imports] + [0]
        return self.add(struct.pack(f"<{len(entries)}Q", *entries))

    def imports(self, dlls):
        self.descriptors([(self.lookup(functions), self.text(dll), self.lookup(functions)) for dll, functions in dlls])

    def descriptors(self, descriptors):
        words = b"".join(struct.pack("<5I", lookup, 0, 0, name, iat) for lookup, name, iat in descriptors) + bytes(20)
        self.directories[1] = [self.add(words), len(words)]

    def build(self):
        raw = (len(self.data) + 0x1FF) & ~0x1FF
        file = bytearray(0x400 + raw)
        struct.pack_into("<H", file, 0, 0x5A4D)
        struct.pack_into("<I", file, 0x3C, 0x80)
        struct.pack_into("<IHH", file, 0x80, 0x4550, 0x8664, 1)
        struct.pack_into("<HH", file, 0x94, 240, 0x2022)
        optional = 0x98
        struct.pack_into("<H", file, optional, 0x20B)
        struct.pack_into("<Q", file, optional + 24, 0x180000000)
        struct.pack_into("<II", file, optional + 32, 0x1000, 0x200)
        struct.pack_into("<II", file, optional + 56, 0x1000 + ((raw + 0xFFF) & ~0xFFF), 0x400)
        struct.pack_into("<I", file, optional + 108, 16)
        for i, (rva, size) in enumerate(self.directories):
            struct.pack_into("<II", file, optional + 112 + 8 * i, rva, size)
        section = optional + 240
        file[section:section + 8] = b".data\0\0\0"
        struct.pack_into("<IIII", file, section + 8, len(self.data), 0x1000, raw, 0x400)
        struct.pack_into("<I", file, section + 36, 0xC0000040)
        file[0x400:0x400 + len(self.data)] = self.data
        return bytes(file)


# Names a hostile file can hold: every C0 control, DEL, C1, bytes that are not UTF-8, the marks that
# reorder text, quotes and backslashes that would close or escape a string, and 60 KB names.
HOSTILE = [
    ("C0", bytes(range(1, 32))),
    ("Del", b"a\x7fb"),
    ("C1", "x\u0085\u009b[2Jy".encode()),
    ("LoneCsiByte", b"\x9b[2J"),
    ("InvalidBytes", b"a\xff\xfe\xc3"),
    ("TruncatedSequence", b"\xe2\x80z"),
    ("OverlongAndSurrogate", b"\xc0\xaf\xed\xa0\x80"),
    ("Bidi", "\u202e\u2066\u2067\u2068\u2069\u202agpj.exe".encode()),
    ("Separators", "a\u2028b\u2029c".encode()),
    ("QuotesAndBackslashes", b'x"},{"forged":1,"y":"\\u0000\\'),
    ("NonAscii", "Bibliothèk-€-😀".encode()),
    ("Long", b"n" * 60000),
    ("LongHostile", (b"\x1b[31m\xe2\x80\xae\xff\"\\\xc2\x85" * 5000)[:60000]),
]


def hostile_listings(probe, folder, arguments):
    names = [name for _, name in HOSTILE]
    pe = Pe()
    pe.exports([0x1000 + i for i in range(len(names))] + [b"fwd." + name for name in names],
               [(name, i) for i, name in enumerate(names)] + [(b"f" + name, len(names) + i) for i, name in enumerate(names)])
    pe.imports([(b"d" + name + b".dll", [name, 7]) for name in names])
    file = os.path.join(folder, "hostile.dll")
    with open(file, "wb") as out:
        out.write(pe.build())
    doc = compare_exports(probe, file, "hostile names, exports")
    if doc is not None:
        given = [json_form(name) for name in names] + [json_form(b"f" + name) for name in names]
        forwarders = [json_form(b"fwd." + name) for name in names]
        exports = doc["exports"]
        if [resolve(doc, e.get("name")) for e in exports] != given:
            fail("hostile names: the export names are not the file's, each bad byte as U+FFFD")
        if [resolve(doc, e.get("forwarder")) for e in exports[len(names):]] != forwarders:
            fail("hostile names: the forwarders are not the file's")
    doc = compare_imports(probe, file, "hostile names, imports")
    if doc is not None:
        dlls = doc["dependencies"]
        if [resolve(doc, d["name"]) for d in dlls] != [json_form(b"d" + name + b".dll") for name in names] or \
                [resolve(doc, d["functions"][0]["name"]) for d in dlls] != [json_form(name) for name in names]:
            fail("hostile names: the imports are not the file's")
    if not arguments:
        return
    # In a folder whose name is hostile too, the document still gives the path as the rule says.
    odd = os.path.join(folder, os.fsdecode(b"dir\x1b]0;x\x07\xe2\x80\xae\xc2\x9b\"\\"))
    os.mkdir(odd)
    odd_file = os.path.join(odd, "tiny.dll")
    with open(odd_file, "wb") as out:
        out.write(pe.build())
    status, out, err = probe.run("--json", "--exports", odd_file)
    doc = document("a hostile folder name", status, out, err, 0)
    if doc is not None and doc.get("file") != json_form(os.fsencode(odd_file)):
        fail("a hostile folder name: the document's file is not the path given", doc.get("file"))


def repeated_text(probe, folder):
    """A forwarder of 60,000 bytes under 300 names: given once, then by pointer, as the text form shortens it."""
    pe = Pe()
    pe.exports([b"far." + b"f" * 60000], [(b"n%d" % i, 0) for i in range(300)])
    file = os.path.join(folder, "repeated.dll")
    with open(file, "wb") as out:
        out.write(pe.build())
    doc = compare_exports(probe, file, "a repeated long forwarder")
    _, out, _ = probe.run("--json", "--exports", file)
    if len(out) > 60000 + 100 * 300:
        fail(f"a repeated long forwarder: {len(out)} bytes, the text once and 100 a name at most")
    if doc is not None:
        first = doc["exports"][0].get("forwarder")
        later = [e.get("forwarder") for e in doc["exports"][1:]]
        if not isinstance(first, str) or any(f != {"sameAs": "/exports/0/forwarder"} for f in later):
            fail("a repeated long forwarder: not given whole once, then as the same as the first", later[:2])


def budget_image():
    pe = Pe()
    pe.exports([b"far." + b"f" * 60000], [(b"n%d" % i, 0) for i in range(1200)])
    return pe.build()


def long_name_image():
    pe = Pe()
    pe.exports([0x1000], [(b"n" * 70000, 0)])
    return pe.build()


def many_dlls_image():
    pe = Pe()
    name, table = pe.text(b"d.dll"), pe.lookup([1])
    pe.descriptors([(table, name, table)] * 65537)
    return pe.build()


def many_functions_image():
    pe = Pe()
    name, table = pe.text(b"d.dll"), pe.lookup(list(range(1, 65537)))
    pe.descriptors([(table, name, table)] * 17)
    return pe.build()


# The reader's limits: one document with the error, exit 2, the error as the text form gives it.
LIMITS = [
    ("Budget", "--exports", budget_image, "more than 67108864"),
    ("NameLength", "--exports", long_name_image, "longer than 65536"),
    ("Dlls", "--imports", many_dlls_image, "more than 65536 DLLs"),
    ("ImportedFunctions", "--imports", many_functions_image, "more than 1048576 functions"),
]


def limits(probe, folder, tiny):
    for name, view, image, expected in LIMITS:
        file = os.path.join(folder, name + ".dll")
        with open(file, "wb") as out:
            out.write(image())
        compare = compare_exports if view == "--exports" else compare_imports
        doc = compare(probe, file, f"limit {name}")
        error = (doc or {}).get("error", {})
        if error.get("code") != 193 or expected not in error.get("message", ""):
            fail(f"limit {name}: the document's error is {error!r:.300}, not 193 naming the limit")
    cut = os.path.join(folder, "cut.dll")
    with open(tiny, "rb") as whole, open(cut, "wb") as out:
        out.write(whole.read()[:3100])
    for name, view, _, _ in LIMITS:
        if probe.run(view, os.path.join(folder, name + ".dll"))[0] != 2:
            fail(f"limit {name}: the listing does not exit 2")
    for what, file, code in [("a truncated file", cut, 193), ("a missing file", os.path.join(folder, "none.dll"), 2),
                             ("a file that is not PE", os.path.abspath(__file__), 193)]:
        doc = compare_exports(probe, file, what)
        if (doc or {}).get("error", {}).get("code") != code:
            fail(f"{what}: no error {code} in the document")
    status, out, err = probe.run("--json", "--imports", b"bad\xff.dll")
    doc = document("a path that is not UTF-8", status, out, err, probe.run("--imports", b"bad\xff.dll")[0])
    if doc is not None and not doc.get("error", {}).get("message"):
        fail("a path that is not UTF-8: no error message in the document")


# ---------------------------------------------------------------- loads

def after_name(line: bytes):
    """The quoted name that starts a line, and what follows it."""
    j = 1
    while line[j] != 0x22:
        j += 2 if line[j] == 0x5C else 1
    return ("text", unescape(line[1:j])), line[j + 2:]


def compare_load(probe, what, options, library, symbols, expected_status, cwd=None):
    args = options + [library] + symbols
    status, out, err = probe.run(*args, cwd=cwd)
    jstatus, jout, jerr = probe.run("--json", *args, cwd=cwd)
    doc = document(what, jstatus, jout, jerr, status)
    if status != expected_status:
        fail(f"{what}: the text form exits {status}, expected {expected_status}", err)
    if doc is None:
        return None
    if doc.get("view") != "load" or doc.get("library", json_form(os.fsencode(library))) != json_form(os.fsencode(library)):
        fail(f"{what}: the document does not name the library", doc.get("library"))
    if status == 64:
        if not doc.get("error", {}).get("message"):
            fail(f"{what}: no error message in the document")
        return doc
    if status == 2 and re.search(rb"\nsharedlib-probe: (?!why: )", err):
        # The text form could not finish the view: the document ends with what it has and why.
        message = err.rsplit(b"sharedlib-probe: ", 1)[1].rstrip(b"\n")
        if not same_message(message, doc.get("unfinished", {}).get("message")) or doc.get("loaded") is not False:
            fail(f"{what}: an unfinished view does not say so", f"{err!r:.300} / {doc!r:.300}")
        return doc
    if status == 2:
        match = re.match(rb'^sharedlib-probe: cannot load ".*": (\d+): (.*)\nsharedlib-probe: why: (.*)\n$', err, re.S)
        error, diagnosis = doc.get("error", {}), doc.get("diagnosis", {})
        if doc.get("loaded") is not False or not match:
            fail(f"{what}: the failed load is not in both forms", err)
        elif error.get("code") != int(match.group(1)) or not same_message(match.group(2), error.get("message")):
            fail(f"{what}: the load's error differs", f"{err!r:.300} against {error!r:.300}")
        elif "diagnosisError" in doc:
            # No diagnosis: the why-line says why not, and the document has what stood in its way.
            refused = doc["diagnosisError"]
            said = match.group(3)
            if said.startswith(b"cannot tell: "):
                told = said[len(b"cannot tell: "):]
                ok = same_message(told, refused.get("message")) if "code" not in refused else \
                    same_message(told, "%d: %s" % (refused["code"], refused.get("message", "")))
            else:
                ok = refused == error and said.startswith(b"the loader turned it down itself")
            if not ok:
                fail(f"{what}: the missing diagnosis differs from the why-line", f"{said!r:.300} / {refused!r:.300}")
        elif not same_message(match.group(3), diagnosis.get("text")):
            fail(f"{what}: the diagnosis differs from the why-line", f"{match.group(3)!r:.300} / {diagnosis.get('text')!r:.300}")
        return doc
    lines = out.splitlines()
    if "--where" in options:
        same_text(f"{what}, the library's file", tokens(lines[0])[3], doc.get("file", ""))
        lines = lines[1:]
    found = doc.get("symbols", [])
    if len(lines) != len(found):
        fail(f"{what}: {len(lines)} lines, {len(found)} symbols")
        return doc
    for line, symbol in zip(lines, found):
        name, rest = after_name(line)
        same_text(f"{what}, a symbol's name", name, symbol["name"])
        if symbol["found"]:
            if not re.fullmatch(r"0x[0-9a-f]+", symbol.get("address", "")) or int(symbol["address"], 16) == 0:
                fail(f"{what}: a found symbol's address is {symbol.get('address')!r}")
            words = tokens(rest)
            if "--where" in options:
                same_text(f"{what}, a symbol's file", words[2], symbol.get("file", ""))
        else:
            message = re.fullmatch(rb"(\d+): (.*)", rest, re.S)
            error = symbol.get("error", {})
            if not message or error.get("code") != int(message.group(1)) or \
                    not same_message(message.group(2), error.get("message")):
                fail(f"{what}: a missing symbol's error differs", f"{line!r:.300} against {error!r:.300}")
    return doc


def loads(probe, plugin, arguments):
    compare_load(probe, "a symbol found and one missing", [], plugin, ["fixture_add", "fixture_missing"], 1)
    compare_load(probe, "with --where", ["--where"], plugin, ["fixture_add", "fixture_missing"], 1)
    doc = compare_load(probe, "every symbol found", [], plugin, ["fixture_add"], 0)
    if doc is not None and (doc.get("loaded") is not True or doc.get("symbols", [{}])[0].get("found") is not True):
        fail("every symbol found: the document does not say so", doc)
    doc = compare_load(probe, "a library that is missing", [], os.path.join("nonexistent", "libnope.dll"), [], 2)
    if doc is not None:
        diagnosis = doc.get("diagnosis", {})
        faults = diagnosis.get("faults", [])
        if diagnosis.get("kind") != "fileMissing" or len(faults) != 1 or faults[0].get("kind") != "fileMissing" or \
                faults[0].get("chain") != ["libnope.dll"] or not isinstance(diagnosis.get("tree"), list) or \
                not isinstance(diagnosis.get("searched"), list):
            fail("a library that is missing: the diagnosis lacks its kind, fault, tree or search", diagnosis)
    compare_load(probe, "symbols by ordinal", [], plugin, ["#1", "#99999"], 1)
    compare_load(probe, "a path the loader turns down itself", ["--restricted"], os.path.join("plugins", "libp.dll"), [], 2)
    compare_load(probe, "a load under search flags", ["--search", "standard"],
                 os.path.join("nonexistent", "libnope.dll"), [], 2)
    status, out, err = probe.run("--dll-dir", "/nonexistent/folder", plugin, "fixture_add")
    jstatus, jout, jerr = probe.run("--json", "--dll-dir", "/nonexistent/folder", plugin, "fixture_add")
    doc = document("a DLL folder that cannot be added", jstatus, jout, jerr, status)
    match = re.match(rb'^sharedlib-probe: cannot add DLL folder "(.*)": (\d+): (.*)\n$', err, re.S)
    if doc is not None and (not match or doc.get("dllDir") != json_form(unescape(match.group(1))) or
                            doc.get("error", {}).get("code") != int(match.group(2)) or
                            not same_message(match.group(3), doc.get("error", {}).get("message"))):
        fail("a DLL folder that cannot be added: not the same in both forms", f"{err!r:.300} / {doc!r:.300}")
    if not arguments:
        return
    # Names a caller gives, hostile ones included, come back as the rule says.
    names = [name for _, name in HOSTILE if b"\0" not in name]
    doc = compare_load(probe, "hostile symbol names", [], plugin, ["fixture_add"] + names, 1)
    if doc is not None and [s["name"] for s in doc.get("symbols", [])][1:] != [json_form(n) for n in names]:
        fail("hostile symbol names: the names are not the ones given, each bad byte as U+FFFD")
    for label, name in HOSTILE[:11]:
        # A path that is not UTF-8 is a usage error.
        status = 2 if json_form(name).encode() == name else 64
        compare_load(probe, f"a library path holding {label}", [], b"/nonexistent/x" + name + b".so", [], status)


def search_places(probe, tiny):
    """A load under search flags is diagnosed under them: each place searched comes with why, and a
    copy in the current folder, which those flags rightly leave out, is named as planted on the
    missing DLL's fault and node."""
    with tempfile.TemporaryDirectory() as folder:
        shutil.copy(tiny, os.path.join(folder, "tiny64.dll"))
        doc = compare_load(probe, "a copy only in the current folder", ["--search", "system32"], "tiny64.dll", [], 2,
                           cwd=folder)
    if doc is None:
        return
    diagnosis = doc.get("diagnosis", {})
    order = diagnosis.get("searchOrder", [])
    if diagnosis.get("rules") != "these search flags (LOAD_LIBRARY_SEARCH_SYSTEM32)" or \
            [(p.get("reason"), p.get("reasonText")) for p in order] != [("system32", "System32")] or \
            not order[0].get("folder") or not isinstance(order[0].get("exists"), bool):
        fail("a copy only in the current folder: the search order is not System32 alone, with its reason", diagnosis)
    if diagnosis.get("searched") != order:
        fail("a copy only in the current folder: the places searched are not the search order's",
             f"{diagnosis.get('searched')!r:.300}")
    faults = diagnosis.get("faults", [])
    copies = faults[0].get("foundElsewhere", []) if faults else []
    if len(copies) != 1 or copies[0].get("planted") is not True or copies[0].get("plainRulesFindIt") is not True or \
            copies[0].get("where", {}).get("reason") != "currentFolder" or \
            not copies[0].get("file", "").endswith("tiny64.dll"):
        fail("a copy only in the current folder: the fault does not name it as planted there", faults)
    tree = diagnosis.get("tree", [])
    if not tree or tree[0].get("foundElsewhere") != copies or tree[0].get("passedOver") != []:
        fail("a copy only in the current folder: the node does not carry what the fault does", tree[:1])


def usage(probe, tiny):
    status, out, _ = probe.run("--json", "--missing", tiny)
    if status != 64 or out:
        fail(f"--json --missing without --deps: exit {status} with {len(out)} bytes of output, expected a usage error")
    status = subprocess.run(["sh", "-c", '"$@" >/dev/full', "sh"] + probe.command + ["--json", "--exports", tiny],
                            stdin=subprocess.DEVNULL, capture_output=True).returncode
    if status != 74:
        fail(f"--json into a full device: exit {status}, expected 74")


def signed_load_each(probe, unsigned):
    """After --signed refused a DLL, --load-each tries the tree through the same loader, so the refused
    DLL's code never runs (through the plain loader it would)."""
    what = "--signed --load-each of an unsigned DLL"
    status, out, err = probe.run("--json", "--signed", "--load-each", "Z:" + unsigned)
    doc = document(what, status, out, err, 2)
    if doc is None:
        return
    trial = doc.get("loadEach", {})
    if trial.get("failed") is not True or "0x800B0100" not in trial.get("text", ""):
        fail(f"{what}: the trial did not refuse the DLL as the load did", trial)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner")
    parser.add_argument("--wine-folder")
    parser.add_argument("--schema")
    parser.add_argument("--unsigned", help="an unsigned DLL, for --signed under Wine")
    parser.add_argument("probe")
    parser.add_argument("plugin")
    parser.add_argument("tiny")
    options = parser.parse_args()
    probe = Probe(options.probe, options.runner)
    # A Windows program's narrow command line is in the system's code page, 32,767 characters at
    # most: the hostile names and paths given on it are Linux's rows only.
    hostile_arguments = not options.runner
    files = [options.tiny]
    if options.wine_folder and os.path.isdir(options.wine_folder):
        found = sorted(os.path.join(options.wine_folder, f) for f in os.listdir(options.wine_folder)
                       if f.endswith((".dll", ".exe")))
        # Under Wine each run costs a second: the largest tables only.
        files += found if not options.runner else [f for f in found if os.path.basename(f) in ("ntdll.dll", "ucrtbase.dll")]
    elif options.wine_folder:
        print(f"skipped: Wine's DLLs (no folder {options.wine_folder}: install wine64)")
    for file in files:
        compare_exports(probe, file, f"exports of {os.path.basename(file)}")
        compare_imports(probe, file, f"imports of {os.path.basename(file)}")
    with tempfile.TemporaryDirectory() as folder:
        hostile_listings(probe, folder, hostile_arguments)
        repeated_text(probe, folder)
        if not options.runner:
            limits(probe, folder, options.tiny)
    loads(probe, options.plugin, hostile_arguments)
    search_places(probe, options.tiny)
    if options.unsigned:
        signed_load_each(probe, options.unsigned)
    if not options.runner:
        usage(probe, options.tiny)
    if options.schema:
        check_schema(options.schema)
    print(f"{len(files)} files listed in both forms")
    return outcome("probe JSON")


if __name__ == "__main__":
    sys.exit(main())
