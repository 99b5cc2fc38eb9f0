"""Every cpp block of a document must be one of the marked regions of the sources that the
build compiles:   check-code-blocks.py DOCUMENT SOURCE..."""
import re
import sys
import textwrap

document = open(sys.argv[1], encoding="utf-8").read()

regions = []
for path in sys.argv[2:]:
    source = open(path, encoding="utf-8").read()
    for match in re.finditer(r"^[ \t]*// \[([\w-]+)\]\n(.*?)^[ \t]*// \[\1\]\n", source, re.M | re.S):
        regions.append(textwrap.dedent(match.group(2)).strip("\n"))

blocks = re.findall(r"^```cpp\n(.*?)^```", document, re.M | re.S)
if not blocks:
    sys.exit(f"{sys.argv[1]} has no cpp blocks")
stale = [block for block in (b.strip("\n") for b in blocks) if block not in regions]
for block in stale:
    print(f"this block of {sys.argv[1]} is in no marked region of {', '.join(sys.argv[2:])}:\n{block}\n")
if stale:
    sys.exit(1)
print(f"the code blocks of {sys.argv[1]} match the compiled sources")
