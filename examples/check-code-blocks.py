"""Every cpp block of the guide must be one of the marked regions of the examples file."""
import re
import sys
import textwrap

guide, source = (open(path, encoding="utf-8").read() for path in sys.argv[1:3])

regions = {}
for match in re.finditer(r"^[ \t]*// \[([\w-]+)\]\n(.*?)^[ \t]*// \[\1\]\n", source, re.M | re.S):
    regions[match.group(1)] = textwrap.dedent(match.group(2)).strip("\n")

blocks = re.findall(r"^```cpp\n(.*?)^```", guide, re.M | re.S)
if not blocks:
    sys.exit("the guide has no cpp blocks")
stale = [block for block in (b.strip("\n") for b in blocks) if block not in regions.values()]
for block in stale:
    print("this block of the guide is in no marked region of the examples:\n" + block + "\n")
if stale:
    sys.exit(1)
print("the guide's code blocks match the examples")
