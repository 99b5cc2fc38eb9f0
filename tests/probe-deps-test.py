#!/usr/bin/env python3
"""The probe's --deps in both forms, read by Python's own parser and held against each other for the
same files: the diagnosis chains MinGW built (trees with several faults among them), with --all,
--missing and --who, and trees made here whose names and folders hold what a hostile file can. The
text form's tree shows each DLL's own DLLs once, a later meeting as its name and "(see above)", and
its paths bare unless they hold what a terminal must not see. Under a runner (Wine) a load that
succeeds only over a stub warns of the function that aborts.

    probe-deps-test.py [--runner WINE-RUN] [--schema PAGE] PROBE CHAINS
"""

import argparse
import importlib.util
import os
import re
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
shared = importlib.util.spec_from_file_location("probe_json", os.path.join(here, "probe-json-test.py"))
pj = importlib.util.module_from_spec(shared)
shared.loader.exec_module(pj)

FOUND_WORDS = {
    "missing": b"missing",
    "notChecked": b"not checked (a DLL of the system's own)",
    "apiSet": b"API set, resolved by the system",
}


def path_token(line: bytes):
    """A path as the text form writes it, and the rest of the line: bare up to the next blank, or
    quoted (then escaped)."""
    if line.startswith(b'"'):
        kind, value = pj.tokens(line)[0]
        j = 1
        while line[j] != 0x22:
            j += 2 if line[j] == 0x5C else 1
        return ("quoted", value), line[j + 1:].lstrip(b" ")
    end = line.find(b" ")
    end = len(line) if end < 0 else end
    return ("bare", line[:end]), line[end + 1:]


def same_path(what, token, value):
    kind, data = token
    if kind == "bare":
        if data.startswith(b'"') or pj.json_form(data) != value or pj.RAW_FORBIDDEN.search(data.decode("utf-8", "replace")):
            pj.fail(f"{what}: bare path {data!r:.120} against {value!r:.120}")
        if b"\\\\" in data and "\\\\" not in value:
            pj.fail(f"{what}: a backslash doubled in {data!r:.120}")
    else:
        if pj.json_form(data) != value:
            pj.fail(f"{what}: quoted path {data!r:.120} against {value!r:.120}")
        if value and not pj.RAW_FORBIDDEN.search(value) and not value.startswith('"') and \
                pj.json_form(data).encode() == data:
            pj.fail(f"{what}: {value!r:.120} quoted though nothing in it needs it")


def compare_notes(what, notes: bytes, entry):
    """", passed over PATH WHY" for each copy for another machine, then ", there in PATH (WHERE)" or
    ", rightly not loaded from PATH (WHERE)" for each copy where the rules do not search."""
    expected = [(b", passed over ", c["file"], c["why"], False) for c in entry.get("passedOver", [])] + \
        [(b", rightly not loaded from " if c["planted"] else b", there in ", c["file"], c["where"]["reasonText"], True)
         for c in entry.get("foundElsewhere", [])]
    for mark, file, why, bracketed in expected:
        if not notes.startswith(mark):
            pj.fail(f"{what}: no {mark!r} note", notes[:300])
            return
        token, notes = path_token(notes[len(mark):])
        same_path(f"{what}, a copy's file", token, file)
        said = b"(" + pj.line_escape(why) + b")" if bracketed else pj.line_escape(why)
        if not notes.startswith(said):
            pj.fail(f"{what}: a copy's note differs", f"{notes[:300]!r} / {why!r}")
            return
        notes = notes[len(said):]
    if notes:
        pj.fail(f"{what}: notes the document does not have", notes[:300])


def compare_node(what, line: bytes, entry, doc):
    indent = b"  " * entry["depth"]
    if not line.startswith(indent + b'"') or line[len(indent)] == 0x20:
        pj.fail(f"{what}: not indented to depth {entry['depth']}", line[:200])
        return
    rest = line[len(indent):]
    name = pj.tokens(rest)[0]
    pj.same_text(f"{what}, a name", name, pj.resolve(doc, entry["name"]))
    j = 1
    while rest[j] != 0x22:
        j += 2 if rest[j] == 0x5C else 1
    rest = rest[j + 1:]
    rest = rest[3:] if rest.startswith(b"...") else rest
    rest = rest.lstrip(b" ")
    if entry["repeated"]:
        if not rest.startswith(b"(see above)"):
            pj.fail(f"{what}: a DLL met again is not marked, or shows its file", line[:300])
        rest = rest[len(b"(see above)"):].lstrip(b" ")
    elif entry["found"] in FOUND_WORDS:
        if not rest.startswith(FOUND_WORDS[entry["found"]]):
            pj.fail(f"{what}: {entry['found']} not said", line[:300])
        rest = rest[len(FOUND_WORDS[entry["found"]]):].lstrip(b" ")
    else:
        token, rest = path_token(rest)
        same_path(f"{what}, a file", token, entry.get("file", ""))
        if entry["found"] == "loaded":
            if not rest.startswith(b"already loaded"):
                pj.fail(f"{what}: a loaded DLL not said to be", line[:300])
            rest = rest[len(b"already loaded"):].lstrip(b" ")
    marks = [m.start() for m in re.finditer(rb", (passed over|there in|rightly not loaded from) ", rest)]
    notes = rest[marks[0]:] if marks else b""
    rest = rest[:marks[0]] if marks else rest
    compare_notes(what, notes, entry)
    if "problem" in entry:
        if not rest.startswith(b"cannot be loaded: "):
            pj.fail(f"{what}: the problem is not on the line", line[:300])
    elif entry["lacking"]:
        said = [pj.json_form(v) for k, v in pj.tokens(rest[len(b"lacks "):]) if k in ("text", "cut")]
        if not rest.startswith(b"lacks ") or said != [pj.resolve(doc, f["function"]) for f in entry["lacking"]]:
            pj.fail(f"{what}: the functions lacking differ", f"{line[:300]!r} / {entry['lacking']!r:.300}")
    elif rest:
        pj.fail(f"{what}: more on the line than the document says", line[:300])


def both(probe, what, options, file, expected=None):
    status, out, err = probe.run(*options, "--deps", file)
    jstatus, jout, jerr = probe.run("--json", *options, "--deps", file)
    doc = pj.document(what, jstatus, jout, jerr, status)
    if expected is not None and status != expected:
        pj.fail(f"{what}: exit {status}, expected {expected}", (out + err)[:2000])
    return status, out.splitlines(), err, doc


def compare(probe, what, options, file, expected=None):
    """Every line of the text form against the document, and the rules the view keeps."""
    status, lines, err, doc = both(probe, what, options, file, expected)
    if doc is None or status not in (0, 2):
        return doc
    if err:
        pj.fail(f"{what}: the text form wrote to standard error", err[:500])
    if doc.get("view") != "deps" or "diagnosis" not in doc:
        pj.fail(f"{what}: not a deps document", f"{doc!r:.300}")
        return doc
    diagnosis = doc["diagnosis"]
    tree = diagnosis["tree"]
    shown = [entry for entry in tree if entry["shown"]]
    if len(lines) < len(shown):
        pj.fail(f"{what}: {len(lines)} lines for {len(shown)} DLLs shown")
        return doc
    for line, entry in zip(lines, shown):
        compare_node(what, line, entry, doc)
    rest = lines[len(shown):]
    # Each DLL's own DLLs once: nothing below a later meeting, and every later meeting points back.
    for i, entry in enumerate(tree):
        if i > 0 and tree[i]["depth"] > tree[i - 1]["depth"] and tree[i - 1]["repeated"]:
            pj.fail(f"{what}: entry {i} is listed below a DLL met again")
        if entry["repeated"] and "firstMet" in entry:
            first = tree[entry["firstMet"]]
            if first.get("file") != entry.get("file") or first["repeated"]:
                pj.fail(f"{what}: entry {i}'s firstMet is not its first meeting")
        if i > 0 and tree[entry["parent"]]["depth"] != entry["depth"] - 1:
            pj.fail(f"{what}: entry {i}'s parent is not one level up")
    # A chain to a fault is always shown; with --missing nothing else is.
    fault_nodes = {f["node"] for f in diagnosis["faults"] if "node" in f}
    for node in fault_nodes:
        chain, at = [], node
        while at is not None:
            chain.append(at)
            at = tree[at].get("parent")
        if "--who" not in options and not all(tree[n]["shown"] for n in chain):
            pj.fail(f"{what}: the chain to the fault at {node} is not all shown")
    if "--missing" in options:
        leads = set()
        for node in fault_nodes:
            at = node
            while at is not None:
                leads.add(at)
                at = tree[at].get("parent")
        for i, entry in enumerate(tree):
            if entry["shown"] and i not in leads and not entry["repeated"]:
                pj.fail(f"{what}: entry {i} is shown though no fault lies below it")
    elif "--who" not in options:
        for entry in tree:
            if entry["shown"] != ("--all" in options or not entry["alreadyLoaded"] or entry["shown"]):
                pj.fail(f"{what}: an entry's shown does not follow alreadyLoaded")
        hidden = [e for e in tree if not e["shown"]]
        if "--all" in options and hidden:
            pj.fail(f"{what}: --all leaves entries out")
        if doc.get("leftOut") != len({e["file"] for e in hidden if not e["repeated"] and "file" in e}):
            pj.fail(f"{what}: leftOut is {doc.get('leftOut')}")
        if doc.get("leftOut"):
            if not rest or not re.fullmatch(rb"left out: %d DLLs? this process has already loaded, .*--all shows (them|it)\)"
                                            % doc["leftOut"], rest[0]):
                pj.fail(f"{what}: no left-out line for {doc['leftOut']}", rest[:1])
            rest = rest[1:]
    if "--who" in options:
        who = doc.get("who", {})
        name = options[options.index("--who") + 1]
        if who.get("name") != name or not all(tree[n]["shown"] for n in who.get("nodes", [])):
            pj.fail(f"{what}: who does not name every entry for {name}", f"{who!r:.300}")
        line = rest[0] if rest else b""
        rest = rest[1:]
        if not who.get("importers"):
            if who.get("nodes") or line != b'who: no DLL of the tree imports "' + name.encode() + b'"' or \
                    any(e["shown"] for e in tree):
                pj.fail(f"{what}: a name not in the tree is not said so", line)
        else:
            count = len(who["importers"])
            match = re.match(rb'who: ".*" is imported by (\d+) DLLs?: (.*)$', line)
            if not match or int(match.group(1)) != count:
                pj.fail(f"{what}: the who-line does not count {count} importers", line)
            else:
                named = [v for k, v in pj.tokens(match.group(2)) if k in ("text", "cut")]
                if [pj.json_form(n.rstrip(b",")) for n in named] != [pj.resolve(doc, i["name"]) for i in who["importers"]][:8]:
                    pj.fail(f"{what}: the who-line names other importers", f"{line!r:.300} / {who['importers']!r:.300}")
            for importer in who["importers"]:
                if not any(tree[n]["parent"] == importer["node"] or
                           tree[tree[n]["parent"]].get("firstMet") == importer["node"] for n in who["nodes"]):
                    pj.fail(f"{what}: {importer} imports no entry named")
    system = diagnosis["systemFolder"]
    if system["from"] in ("wine", "caller", "none") and diagnosis["kind"] != "notPeImage":
        if not rest or not rest[0].startswith(b"system DLLs: "):
            pj.fail(f"{what}: no line for the system folder", rest[:1])
        else:
            if system["from"] != "none":
                token, _ = path_token(re.sub(rb"^system DLLs: looked for in (Wine's 64-bit PE folder )?", b"", rest[0]).replace(b",", b" ", 1))
                same_path(f"{what}, the system folder", token, system["folder"])
            rest = rest[1:]
    faults = diagnosis["faults"]
    if faults:
        if not rest or rest[0] != b"faults: %d" % len(faults):
            pj.fail(f"{what}: no line counting {len(faults)} faults", rest[:1])
            return doc
        for line, fault in zip(rest[1:], faults):
            if not line.startswith(b"  ") or not pj.same_message(line[2:], fault["brief"]):
                pj.fail(f"{what}: a fault's line differs", f"{line!r:.300} / {fault['brief']!r:.300}")
        rest = rest[1 + len(faults):]
    order = diagnosis.get("searchOrder", [])
    if rest and rest[0].startswith(b"searched for "):
        # The places searched for the first DLL missing, each once with why.
        if not faults or faults[0].get("lookedIn") != "folders" or len(rest) < 1 + len(order):
            pj.fail(f"{what}: a search listed for no DLL looked for in folders", rest[:1])
            return doc
        for line, place in zip(rest[1:], order):
            if not line.startswith(b"  "):
                pj.fail(f"{what}: a place searched is not indented", line)
            elif place.get("folder"):
                token, reason = path_token(line[2:])
                same_path(f"{what}, a folder searched", token, place["folder"])
                if not pj.same_message(reason, place.get("reasonText", "") + ("" if place["exists"] else ", no such folder")):
                    pj.fail(f"{what}: a folder's reason differs", f"{line!r:.300} / {place!r:.300}")
        rest = rest[1 + len(order):]
    elif faults and faults[0].get("lookedIn") == "folders" and order:
        pj.fail(f"{what}: the places searched for {faults[0]['chain'][-1]!r} are not listed", rest[:2])
    if not rest or not rest[0].startswith(b"why: ") or not pj.same_message(rest[0][5:], diagnosis["text"]):
        pj.fail(f"{what}: the why-line differs", f"{rest[:1]!r:.300} / {diagnosis['text']!r:.300}")
    if len(rest) != 1:
        pj.fail(f"{what}: lines after the why-line", rest[1:3])
    return doc


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def chains(probe, folder, runner):
    files = []
    for sub in ["tree/whole", "tree/two", "tree/three", "tree/machine", "tree/stub", "cycle", "cyclemissing",
                "complete", "leafmissing", "forward", "apiset", "lacking", "machine", "names", "restricted"]:
        base = os.path.join(folder, sub)
        if os.path.isdir(base):
            files += [os.path.join(base, f) for f in sorted(os.listdir(base)) if f.endswith(".dll")]
    if runner:
        # Each run under Wine costs a second: the trees with several faults, and one whole.
        files = [f for f in files if "/tree/" in f and os.path.basename(f) == "app.dll"]
    variants = [[], ["--all"], ["--missing"], ["--who", "base.dll"], ["--who", "KERNEL32"], ["--who", "nope.dll"]]
    for file in files:
        given = windows_path(file) if runner else file
        label = os.path.relpath(file, folder)
        for options in variants if "/tree/" in file else variants[:3]:
            compare(probe, f"{label} {' '.join(options)}".rstrip(), ["--restricted"] + options, given)
    # A bare name found in a folder added for the read, under the search flags given.
    added = os.path.join(folder, "searchorder")
    doc = compare(probe, "from an added folder", ["--dll-dir", windows_path(added) if runner else added, "--search",
                                                  "user-dirs"], "needswhich.dll", 0)
    if doc is not None and "diagnosis" in doc and doc["diagnosis"].get("rules", "").find("LOAD_LIBRARY_SEARCH_USER_DIRS") < 0:
        pj.fail("from an added folder: the rules are not the flags given", doc["diagnosis"].get("rules"))
    status, out, err = probe.run("--json", "--dll-dir", os.path.join("nonexistent", "folder"), "--deps", "needswhich.dll")
    doc = pj.document("an added folder that cannot be added", status, out, err, 2)
    if doc is not None and (doc.get("view") != "deps" or "code" not in doc.get("error", {}) or "dllDir" not in doc):
        pj.fail("an added folder that cannot be added: the document does not say so", doc)
    # Under the plain rules the dependency beside the plugin is named where it is.
    plug = os.path.join(folder, "restricted", "plug.dll")
    doc = compare(probe, "a dependency beside its plugin", [], windows_path(plug) if runner else plug, 2)
    if doc is not None and "diagnosis" in doc:
        found = doc["diagnosis"]["tree"][1].get("foundElsewhere", [])
        if len(found) != 1 or found[0]["where"]["reason"] != "libraryFolder" or not found[0]["restrictedRulesFindIt"] \
                or found[0]["planted"] or doc["diagnosis"]["faults"][0].get("foundElsewhere") != found:
            pj.fail("a dependency beside its plugin: not named where it is", found)
        order = doc["diagnosis"]["searchOrder"]
        if not order or not all(isinstance(p.get("reasonText"), str) and p.get("reason") for p in order):
            pj.fail("a dependency beside its plugin: the search order lacks its reasons", order)
    three = os.path.join(folder, "tree", "three", "app.dll")
    if os.path.exists(three):
        doc = compare(probe, "three faults, only their chains", ["--restricted", "--missing"],
                      windows_path(three) if runner else three, 2)
        if doc is not None and "diagnosis" in doc:
            names = [e["name"] for e in doc["diagnosis"]["tree"] if e["shown"]]
            if names != ["app.dll", "m2.dll", "l2_1.dll", "m3.dll", "l3_3.dll", "m6.dll", "l6_1.dll"]:
                pj.fail("three faults, only their chains: shown " + ", ".join(names))
        doc = compare(probe, "three faults, base.dll's importers", ["--restricted", "--who", "BASE.DLL"],
                      windows_path(three) if runner else three, 2)
        if doc is not None and len(doc.get("who", {}).get("importers", [])) != 25 - 2:
            pj.fail("three faults: base.dll's importers are not app.dll and the 22 DLLs that can be read",
                    doc.get("who"))
        if runner:
            doc = compare(probe, "three faults, under Wine", ["--restricted"], windows_path(three), 2)
            if doc is not None and not doc.get("leftOut"):
                pj.fail("three faults, under Wine: KERNEL32.dll and what it imports are not left out")


def hostile_trees(probe, folder):
    """A tree in a folder whose name a terminal would act on, its DLLs named as hostile files name
    them; the one DLL found in that folder, the others missing."""
    odd = os.path.join(folder, os.fsdecode(b"dir\x1b]0;x\x07\xe2\x80\xae\xc2\x9b\"\\ a"))
    os.mkdir(odd)
    names = [name for _, name in pj.HOSTILE if b"/" not in name and b"\\" not in name]
    dep = pj.Pe()
    dep.exports([0x1000], [(b"f", 0)])
    with open(os.path.join(odd, "found.dll"), "wb") as out:
        out.write(dep.build())
    root = pj.Pe()
    root.imports([(b"found.dll", [b"f", b"absent\x1b[2J"])] + [(b"d" + name + b".dll", [b"f"]) for name in names] +
                 [(b"FOUND.DLL", [b"f"])])
    file = os.path.join(odd, "root.dll")
    with open(file, "wb") as out:
        out.write(root.build())
    for options in [[], ["--missing"], ["--who", "found"], ["--who", os.fsdecode(b"d" + names[0] + b".dll")]]:
        compare(probe, f"hostile names {' '.join(options)}".rstrip(),
                ["--restricted", "--system-dir", ""] + options, file, 2)
    # A clean folder's paths stand bare, with nothing doubled.
    clean = os.path.join(folder, "clean dir")
    os.mkdir(clean)
    with open(os.path.join(clean, "found.dll"), "wb") as out:
        out.write(dep.build())
    plain = pj.Pe()
    plain.imports([(b"found.dll", [b"f"])])
    with open(os.path.join(clean, "root.dll"), "wb") as out:
        out.write(plain.build())
    status, lines, _, doc = both(probe, "a clean tree", ["--restricted", "--system-dir", ""],
                                 os.path.join(clean, "root.dll"), 0)
    expected = [b'"root.dll" ' + os.fsencode(os.path.join(clean, "root.dll")),
                b'  "found.dll" ' + os.fsencode(os.path.join(clean, "found.dll"))]
    if lines[:2] != expected:
        pj.fail("a clean tree: its paths are not bare", lines[:2])


def stubs(probe, folder):
    """Wine binds a function a dependency lacks to a stub and the load succeeds: the probe says which
    function ends the process when called. Windows fails the same load with 127."""
    stubbed = windows_path(os.path.join(folder, "lacking", "stubbed.dll"))
    status, out, err = probe.run("--restricted", stubbed, "stubbed_f")
    line = b"sharedlib-probe: warning: dep.dll lacks absent (stubbed.dll -> dep.dll): the system bound a stub in its " \
           b"place, which ends the process when called"
    if status != 0 or line not in err.splitlines():
        pj.fail(f"a load over a stub: exit {status}, no warning", err)
    jstatus, jout, jerr = probe.run("--json", "--restricted", stubbed, "stubbed_f")
    doc = pj.document("a load over a stub", jstatus, jout, jerr, status)
    if doc is not None:
        stubbed = doc.get("stubbed", [])
        if len(stubbed) != 1 or stubbed[0].get("function") != "absent" or stubbed[0].get("chain") != ["stubbed.dll", "dep.dll"] \
                or not pj.same_message(b"dep.dll lacks absent (stubbed.dll -> dep.dll)", stubbed[0].get("brief")):
            pj.fail("a load over a stub: the document does not name the function", stubbed)
    # A load with nothing lacking warns of nothing.
    status, out, err = probe.run("--restricted", windows_path(os.path.join(folder, "complete", "root.dll")))
    if status != 0 or b"warning" in err:
        pj.fail(f"a load with nothing lacking: exit {status}", err)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner")
    parser.add_argument("--schema")
    parser.add_argument("probe")
    parser.add_argument("chains")
    options = parser.parse_args()
    probe = pj.Probe(options.probe, options.runner)
    options.chains = os.path.abspath(options.chains)
    chains(probe, options.chains, options.runner)
    if options.runner:
        stubs(probe, options.chains)
    else:
        with tempfile.TemporaryDirectory() as folder:
            hostile_trees(probe, folder)
        status, out, _ = probe.run("--all", "--restricted", os.path.join(options.chains, "complete", "root.dll"))
        if status != 64:
            pj.fail(f"--all without --deps: exit {status}")
        status, out, _ = probe.run("--missing", "--who", "x", "--deps", os.path.join(options.chains, "complete", "root.dll"))
        if status != 64:
            pj.fail(f"--missing with --who: exit {status}")
    if options.schema:
        pj.check_schema(options.schema)
    return pj.outcome("probe --deps")


if __name__ == "__main__":
    sys.exit(main())
