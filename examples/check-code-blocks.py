"""A document's code blocks against what runs.
    check-code-blocks.py DOCUMENT SOURCE...   every cpp block must be one of the marked regions of
                                              the sources that the build compiles
    check-code-blocks.py --shell DOCUMENT     prints the document's sh blocks, in order, as one bash
                                              script that says which block runs; a block that follows
                                              a line "<!-- not run by scripts/readme-blocks: WHY -->"
                                              is left out, saying why"""
import re
import shlex
import sys
import textwrap

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)
NOT_RUN = re.compile(r"<!-- not run by scripts/readme-blocks: (.*?) -->\n$")


def blocks(document, language):
    """(line, text, why it is not run or None) of each block in the language."""
    for match in FENCE.finditer(document):
        if match.group(1) != language:
            continue
        line = document.count("\n", 0, match.start()) + 1
        skipped = NOT_RUN.search(document, 0, match.start())
        why = skipped.group(1) if skipped and skipped.end() == match.start() else None
        yield line, match.group(2), why


def check_cpp(path, sources):
    document = open(path, encoding="utf-8").read()
    regions = []
    for source_path in sources:
        source = open(source_path, encoding="utf-8").read()
        for match in re.finditer(r"^[ \t]*// \[([\w-]+)\]\n(.*?)^[ \t]*// \[\1\]\n", source, re.M | re.S):
            regions.append(textwrap.dedent(match.group(2)).strip("\n"))
    cpp = [text.strip("\n") for _, text, _ in blocks(document, "cpp")]
    if not cpp:
        sys.exit(f"{path} has no cpp blocks")
    stale = [block for block in cpp if block not in regions]
    for block in stale:
        print(f"this block of {path} is in no marked region of {', '.join(sources)}:\n{block}\n")
    if stale:
        sys.exit(1)
    print(f"the code blocks of {path} match the compiled sources")


def shell_script(path):
    document = open(path, encoding="utf-8").read()
    found = list(blocks(document, "sh"))
    if not found:
        sys.exit(f"{path} has no sh blocks")
    print("set -euo pipefail")
    for number, (line, text, why) in enumerate(found, 1):
        where = f"block {number} of {len(found)} ({path}:{line})"
        if why is not None:
            print(f"echo {shlex.quote(f'== not run: {where}: {why}')}")
            continue
        print(f"echo {shlex.quote(f'== running {where}')}")
        print(text, end="")
    print(f"echo {shlex.quote(f'== every block of {path} ran')}")


if len(sys.argv) == 3 and sys.argv[1] == "--shell":
    shell_script(sys.argv[2])
elif len(sys.argv) >= 3 and not sys.argv[1].startswith("--"):
    check_cpp(sys.argv[1], sys.argv[2:])
else:
    sys.exit(__doc__)
