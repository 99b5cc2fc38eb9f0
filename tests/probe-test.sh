#!/usr/bin/env bash
# The probe's exit status and lines, for each outcome it promises.
set -uo pipefail
probe=$1
plugin=$2
pe=$3
# A DLL with delay-loaded imports, when the build could make one.
delayed=${4:-}
failures=0

check() { # expected-status description command...
    local expected=$1 description=$2
    shift 2
    local output status
    output=$("$@" 2>&1)
    status=$?
    if [ "$status" -ne "$expected" ]; then
        echo "FAIL: $description: exit $status, expected $expected"
        echo "$output" | sed 's/^/    /'
        failures=$((failures + 1))
    fi
    last_output=$output
}

expect_not_in_output() { # description pattern
    if grep -qE -- "$2" <<<"$last_output"; then
        echo "FAIL: $1: a line matches '$2'"
        echo "$last_output" | sed 's/^/    /'
        failures=$((failures + 1))
    fi
}

expect_in_output() { # description pattern
    if ! grep -qE -- "$2" <<<"$last_output"; then
        echo "FAIL: $1: no line matches '$2'"
        echo "$last_output" | sed 's/^/    /'
        failures=$((failures + 1))
    fi
}

check 0 "help" "$probe" --help
expect_in_output "help" "^usage: sharedlib-probe"
check 0 "version" "$probe" --version
expect_in_output "version" "^sharedlib-probe [0-9]+\.[0-9]+\.[0-9]+"
check 64 "no library" "$probe"
check 64 "unknown option" "$probe" --bogus "$plugin"
check 0 "symbol found" "$probe" "$plugin" fixture_add
expect_in_output "symbol found" '^"fixture_add" 0x[0-9a-f]+$'
check 1 "symbol missing" "$probe" "$plugin" fixture_add fixture_missing
expect_in_output "symbol missing" '^"fixture_missing" 127: The specified procedure could not be found\.'
check 1 "empty symbol name" "$probe" "$plugin" ""
expect_in_output "empty symbol name" '^"" 127: '
check 1 "blanks and quotes in a name" "$probe" "$plugin" "$(printf 'a\tb')" 'x"y'
expect_in_output "blanks and quotes in a name" '^"a\\tb" 127: '
expect_in_output "blanks and quotes in a name" '^"x\\"y" 127: '
check 2 "library missing" "$probe" /nonexistent/libnope.so
expect_in_output "library missing" '^sharedlib-probe: cannot load "/nonexistent/libnope.so": 126: The specified module could not be found\. \(.*No such file or directory\)'
check 2 "not an image" "$probe" "$0"
expect_in_output "not an image" "193: $0 is not a valid Win32 application\."
check 1 "throwing forms" "$probe" --throw "$plugin" fixture_missing
expect_in_output "throwing forms" '^sharedlib-probe: thrown: code 127, message "The specified procedure could not be found\..*", library ".+", symbol "fixture_missing"$'
expect_not_in_output "throwing forms" "Throw location unknown|AnonymousInternalException|Tag"
check 2 "throwing load" "$probe" --throw /nonexistent/libnope.so
expect_in_output "throwing load" '^sharedlib-probe: thrown: code 126, message ".+", library "/nonexistent/libnope.so"$'
expect_in_output "throwing load" '^sharedlib-probe: thrown: diagnosis "/nonexistent/libnope\.so does not exist", faults 1$'
check 2 "throwing load, hostile name" "$probe" --throw "/nonexistent/a
b.so"
expect_in_output "throwing load, hostile name" '^sharedlib-probe: thrown: diagnosis "/nonexistent/a\\nb\.so does not exist", faults 1$'
check 1 "verbose throw" "$probe" --throw --verbose "$plugin" fixture_missing
expect_in_output "verbose throw" "TagSymbolName\*\] = fixture_missing"
check 0 "traced exactly" "$probe" --trace-exact --detach "$plugin" fixture_add
expect_in_output "traced exactly" "^\[input\] storage::sharedlib::windows::DynamicLoaderImpl:    library=0x[0-9a-f]+ name=fixture_add$"
expect_in_output "traced exactly" "^\[exit\] storage::sharedlib::windows::DynamicLoaderImpl: void \*__cdecl .*::load\("
# A person's view: each call by its short name, its records' pieces under it, no signatures.
check 1 "traced" "$probe" --trace "$plugin" fixture_add fixture_missing
expect_in_output "traced" "^trace: load$"
expect_in_output "traced" "^trace:   in  libraryPath=$plugin$"
expect_in_output "traced" "^trace:   out error=false handle=0x[0-9a-f]+$"
expect_in_output "traced" "^trace:   in  library=0x[0-9a-f]+ name=fixture_add$"
expect_not_in_output "traced" "__cdecl|^\[(trace|exit|input|output)\]"
# Piped, as here: each result after its look-up's records and before the next call.
order=$(grep -oE '^trace: [a-z]+$|^"[^"]*"' <<<"$last_output" | tr '\n' ' ')
if [ "$order" != 'trace: load trace: find "fixture_add" trace: find "fixture_missing" trace: unload ' ]; then
    echo "FAIL: traced: results and calls out of order: $order"
    failures=$((failures + 1))
fi
check 0 "options after the library" "$probe" "$plugin" fixture_add --trace-exact
expect_in_output "options after the library" "^\[input\] .* name=fixture_add$"
expect_not_in_output "options after the library" '^"--trace-exact"'
check 1 "-- ends the options" "$probe" -- "$plugin" --trace
expect_in_output "-- ends the options" '^"--trace" 127: '
expect_not_in_output "-- ends the options" "^\[input\]"
check 0 "help explains the records" "$probe" --help
expect_in_output "help explains the records" "\[exit\]"
expect_in_output "help explains the records" "74 standard output or standard error could not be written"
# Every row of the option table starts its text in one column; a name too long for it stands alone.
help_table=$("$probe" --help | sed -n '/^  -/,/^$/p' | sed '/^$/d')
if misaligned=$(grep -vE '^.{16}  [^ ]|^  -[a-z-]+( [A-Z]+)?$' <<<"$help_table"); then
    echo "FAIL: --help rows out of their column:"
    echo "$misaligned" | sed 's/^/    /'
    failures=$((failures + 1))
fi

# Output that never arrived must not pass for a result.
check 74 "standard output closed" sh -c '"$0" "$1" fixture_add >&-' "$probe" "$plugin"
expect_in_output "standard output closed" "^sharedlib-probe: standard output could not be written"
check 74 "standard output full" sh -c '"$0" "$1" fixture_add >/dev/full' "$probe" "$plugin"
expect_in_output "standard output full" "^sharedlib-probe: standard output could not be written"
check 74 "help into a full device" sh -c '"$0" --help >/dev/full' "$probe"
check 74 "records with standard error closed" sh -c '"$0" --trace "$1" fixture_add 2>&-' "$probe" "$plugin"
expect_in_output "records with standard error closed" '^"fixture_add" 0x'
check 74 "records into a full device" sh -c '"$0" --trace "$1" fixture_add 2>/dev/full' "$probe" "$plugin"
# A reader that went away ends the probe quietly, as SIGPIPE does, also where that signal is ignored
# (Windows has none): a pipe whose reading end is closed before the probe writes.
if command -v python3 >/dev/null; then
    check 141 "reader gone, SIGPIPE ignored" python3 -c '
import os, signal, subprocess, sys
signal.signal(signal.SIGPIPE, signal.SIG_IGN)
read, write = os.pipe()
os.close(read)
sys.exit(subprocess.run(sys.argv[1:], stdout=write, restore_signals=False).returncode)' "$probe" "$plugin" fixture_add
    expect_not_in_output "reader gone, SIGPIPE ignored" "could not be written"
else
    echo "skipped: reader gone, SIGPIPE ignored (no python3)"
fi
check 0 "empty symbol list" "$probe" "$plugin"
check 1 "where" "$probe" --where "$plugin" fixture_add fixture_missing
plugin_file=$(realpath "$plugin")
expect_in_output "where" "^loaded \"$plugin\" from \"$plugin_file\"$"
expect_in_output "where" "^\"fixture_add\" 0x[0-9a-f]+ in \"$plugin_file\"$"
expect_in_output "where" '^"fixture_missing" 127: '
check 0 "where, by a bare name" "$probe" --where --throw libm.so.6 cos
expect_in_output "where, by a bare name" '^loaded "libm.so.6" from "/.*/libm\.so\.6"$'
expect_in_output "where, by a bare name" '^"cos" 0x[0-9a-f]+ in "/.*/libm\.so\.6"$'
# A symbol the module only takes from a library it depends on is no export of the module, as on Windows.
check 1 "symbol of a dependency" "$probe" libm.so.6 malloc
expect_in_output "symbol of a dependency" '^"malloc" 127: The specified procedure could not be found\. \(/.*/libm\.so\.6: malloc is not defined by this module, only by a library it depends on\)$'
check 0 "restricted" "$probe" --restricted --trace-exact "$plugin" fixture_add
expect_in_output "restricted" "^\[input\] storage::sharedlib::windows::RestrictedSearchLoaderImpl:    library=0x[0-9a-f]+ name=fixture_add$"
check 2 "restricted relative path" "$probe" --restricted plugins/libplugin.so
expect_in_output "restricted relative path" "161: The specified path is invalid: a relative path with a folder part"
expect_in_output "restricted relative path" "^sharedlib-probe: why: "
if [ "$(grep -o 'a relative path with a folder part' <<<"$last_output" | wc -l)" -ne 1 ]; then
    echo "FAIL: restricted relative path: the refusal's text more than once"
    echo "$last_output" | sed 's/^/    /'
    failures=$((failures + 1))
fi
# The flags loader, its records on its own channel; flags the system refuses together fail the load.
check 0 "search flags" "$probe" --search dll-load-dir,default-dirs --trace-exact "$plugin" fixture_add
expect_in_output "search flags" "^\[input\] storage::sharedlib::windows::SearchFlagsLoaderImpl:    library=0x[0-9a-f]+ name=fixture_add$"
check 2 "search flags refused together" "$probe" --search altered-search-path,system32 "$plugin"
expect_in_output "search flags refused together" ': 87: The parameter is incorrect: LOAD_WITH_ALTERED_SEARCH_PATH cannot be combined with LOAD_LIBRARY_SEARCH_SYSTEM32\.$'
expect_in_output "search flags refused together" '^sharedlib-probe: why: the loader turned it down itself, as above, before any search$'
check 2 "search flags, relative path" "$probe" --search standard plugins/libplugin.so
expect_in_output "search flags, relative path" ': 161: The specified path is invalid: under these search flags'
check 64 "unknown search flag" "$probe" --search system32,bogus "$plugin"
expect_in_output "unknown search flag" '^sharedlib-probe: unknown search flag "bogus" \(known: standard '
check 64 "search flags and restricted" "$probe" --search system32 --restricted "$plugin"
check 64 "search flags for exports" "$probe" --search system32 --exports "$pe"
check 64 "added folder for imports" "$probe" --dll-dir /tmp --imports "$pe"
check 64 "search flags without a list" "$probe" "$plugin" --search
# A folder added for the load: a bare name found there with user-dirs, not once it is gone.
plugin_dir=$(dirname "$plugin")
plugin_name=$(basename "$plugin")
check 0 "added folder" "$probe" --dll-dir "$plugin_dir" --search user-dirs --where "$plugin_name" fixture_add
expect_in_output "added folder" "^loaded \"$plugin_name\" from \"$plugin\"$"
check 2 "no added folder" "$probe" --search user-dirs "$plugin_name"
expect_in_output "no added folder" ': 126: '
check 2 "added folder missing" "$probe" --dll-dir /nonexistent/folder "$plugin"
expect_in_output "added folder missing" '^sharedlib-probe: cannot add DLL folder "/nonexistent/folder": 2: '
check 2 "added folder missing, thrown" "$probe" --throw --dll-dir /nonexistent/folder "$plugin"
expect_in_output "added folder missing, thrown" '^sharedlib-probe: thrown: code 2, message ".+", library "/nonexistent/folder"$'

# An ordinal is #N; off Windows a shared object has none, and says so. A '#' before a non-number is a name.
check 1 "ordinal" "$probe" "$plugin" '#1' fixture_add
expect_in_output "ordinal" '^"#1" 127: #1: The specified procedure could not be found\. \(ordinal 1 names nothing: shared objects have no ordinals, only names\)$'
expect_in_output "ordinal" '^"fixture_add" 0x[0-9a-f]+$'
check 1 "ordinal out of range" "$probe" "$plugin" '#0' '#65536' '#99999999999'
expect_in_output "ordinal out of range" '^"#0" 127: #0: no export has this ordinal: ordinals run from 1 to 65535$'
expect_in_output "ordinal out of range" '^"#65536" 127: #65536: no export has this ordinal'
expect_in_output "ordinal out of range" '^"#99999999999" 127: #4294967295: no export has this ordinal'
check 1 "a hash before a name" "$probe" "$plugin" '#x'
expect_in_output "a hash before a name" '^"#x" 127: The specified procedure could not be found\. \(.*undefined symbol: #x'
check 1 "thrown ordinal" "$probe" --throw "$plugin" '#2'
expect_in_output "thrown ordinal" '^sharedlib-probe: thrown: code 127, message "#2: .*", library ".+", symbol "#2"$'
check 1 "traced ordinal" "$probe" --trace-exact "$plugin" '#2'
expect_in_output "traced ordinal" "^\[input\] storage::sharedlib::windows::DynamicLoaderImpl:    library=0x[0-9a-f]+ name=#2$"
# No Authenticode off Windows: the signed-only loader refuses every file, before mapping it.
check 2 "signed" "$probe" --signed "$plugin" fixture_add
expect_in_output "signed" "^sharedlib-probe: cannot load \"$plugin\": 50: $plugin: its signature cannot be checked: this system has no Authenticode"
expect_in_output "signed" "^sharedlib-probe: why: "
check 2 "signed, traced" "$probe" --signed --trace-exact "$plugin"
expect_in_output "signed, traced" "^\[output\] storage::sharedlib::windows::SignedOnlyLoaderImpl:    error=true handle=(0x)?0+$"
check 2 "signer pinned" "$probe" --signer 5c:24:9a:a1:4b:04:71:95:3e:95:67:0b:ee:3e:14:f7:55:31:dd:ab "$plugin"
expect_in_output "signer pinned" ": 50: "
check 2 "signed relative path" "$probe" --signed plugins/libplugin.so
expect_in_output "signed relative path" "161: The specified path is invalid: the signed-only loader takes only absolute paths"
check 64 "signer that is no thumbprint" "$probe" --signer 12345 "$plugin"
expect_in_output "signer that is no thumbprint" '^sharedlib-probe: storage::sharedlib::signedOnlyLoader: "12345" is not a SHA-1 certificate thumbprint'
check 64 "signer without a thumbprint" "$probe" "$plugin" --signer
check 64 "signed and restricted" "$probe" --signed --restricted "$plugin"

# A caller's controls, separators, bidirectional marks and bytes that are no UTF-8 come out escaped:
# one line per symbol, per failed load, per record; a record's value in quotes.
lines() { if [ -z "$1" ]; then echo 0; else printf '%s\n' "$1" | wc -l; fi; }
clean_records=$(lines "$("$probe" --trace "$plugin" "xy" 2>&1 >/dev/null)")
# Whether the text holds the character raw (a line feed is told by the line counts).
holds_raw() { [ "$c" != $'\n' ] && [[ $1 == *"$c"* ]]; }
escaping_row() { # printf-bytes shown in-paths (yes, no, or non-ascii: the why: line is not looked at)
    local c shown=$2 in_paths=$3
    printf -v c "$1"
    forged="x${c}\"fixture_add\" 0x7f0000001234${c}y"
    results=$("$probe" "$plugin" "$forged" fixture_add 2>/dev/null)
    first=$(printf '%s\n' "$results" | head -n 1)
    if [ "$(lines "$results")" -ne 2 ] ||
        [ "${first%% 127: *}" != "\"x${shown}\\\"fixture_add\\\" 0x7f0000001234${shown}y\"" ] ||
        holds_raw "$results"; then
        echo "FAIL: $1 in a name: not one escaped line per symbol"
        printf '%s\n' "$results" | cat -v | sed 's/^/    /'
        failures=$((failures + 1))
    fi
    records=$("$probe" --trace "$plugin" "x${c}y" 2>&1 >/dev/null)
    if [ "$(lines "$records")" -ne "$clean_records" ] || ! grep -qF "name=\"x${shown}y\"" <<<"$records" ||
        holds_raw "$records"; then
        echo "FAIL: $1 in a traced name: not one line per record"
        printf '%s\n' "$records" | cat -v | sed 's/^/    /'
        failures=$((failures + 1))
    fi
    [ "$in_paths" != no ] || return 0
    refused=$("$probe" --trace "/nonexistent/x${c}sharedlib-probe: y.so" 2>&1 >/dev/null)
    if [ "$(grep -c '^sharedlib-probe: cannot load ' <<<"$refused")" -ne 1 ] ||
        { [ "$in_paths" = yes ] && [ "$(grep -c '^sharedlib-probe: why: ' <<<"$refused")" -ne 1 ]; } ||
        [ "$(grep -c '^sharedlib-probe: ' <<<"$refused")" -ne 2 ] ||
        ! grep -qF "libraryPath=\"/nonexistent/x${shown}sharedlib-probe: y.so\"" <<<"$refused" ||
        ! grep -qF "(\"/nonexistent/x${shown}sharedlib-probe: y.so: cannot open" <<<"$refused" ||
        holds_raw "$refused"; then
        echo "FAIL: $1 in a traced path: not one line per record and per failed load"
        printf '%s\n' "$refused" | cat -v | sed 's/^/    /'
        failures=$((failures + 1))
    fi
}
for code in $(seq 1 31) 127; do
    case $code in
    9) shown='\t' ;;
    10) shown='\n' ;;
    13) shown='\r' ;;
    *) printf -v shown '\\x%02x' "$code" ;;
    esac
    escaping_row "$(printf '\\%03o' "$code")" "$shown" yes
done
escaping_row '\xc2\x80' '\u0080' non-ascii
escaping_row '\xc2\x85' '\u0085' non-ascii # NEL
escaping_row '\xc2\x9b' '\u009b' non-ascii # CSI
escaping_row '\xc2\x9f' '\u009f' non-ascii
escaping_row '\xe2\x80\xa8' '\u2028' non-ascii
escaping_row '\xe2\x80\xa9' '\u2029' non-ascii
escaping_row '\xe2\x80\xaa' '\u202a' non-ascii
escaping_row '\xe2\x80\xae' '\u202e' non-ascii # right-to-left override
escaping_row '\xe2\x81\xa6' '\u2066' non-ascii
escaping_row '\xe2\x81\xa9' '\u2069' non-ascii
escaping_row '\x9b' '\x9b' no # a lone CSI byte
escaping_row '\xff' '\xff' no
escaping_row '\xe2\x80' '\xe2\x80' no
# Text without any of them is printed and recorded as it is.
kept="C:\\new-é€😀-$(printf '\xe2\x80\xaf\xe2\x81\xaa')"
records=$("$probe" --trace "$plugin" "$kept" 2>&1 >/dev/null)
if ! grep -qF "name=${kept}" <<<"$records"; then
    echo "FAIL: a name with nothing to escape is not recorded as it is"
    printf '%s\n' "$records" | cat -v | sed 's/^/    /'
    failures=$((failures + 1))
fi

# The variable traces without the flag, with the same records once addresses are set aside,
# after one line that says what it enabled.
masked() { sed -E 's/0x[0-9a-f]+/ADDR/g'; }
flagged=$("$probe" --trace-exact "$plugin" fixture_add fixture_missing 2>&1 | masked)
from_variable=$(KX_LOG_LEVELS="storage::sharedlib::windows::DynamicLoaderImpl=input,output,trace" \
    "$probe" "$plugin" fixture_add fixture_missing 2>&1 | masked)
enabled='KX_LOG_LEVELS: enabling storage::sharedlib::windows::DynamicLoaderImpl=input,output,trace (records go to standard error)'
if [ "$(head -n 1 <<<"$from_variable")" != "$enabled" ]; then
    echo "FAIL: KX_LOG_LEVELS does not say first what it enables"
    echo "$from_variable" | sed 's/^/    /'
    failures=$((failures + 1))
fi
from_variable=$(grep -vxF "$enabled" <<<"$from_variable")
if [ "$flagged" != "$from_variable" ] || ! grep -q '^\[input\]' <<<"$from_variable"; then
    echo "FAIL: KX_LOG_LEVELS and --trace-exact differ"
    diff <(echo "$flagged") <(echo "$from_variable") | sed 's/^/    /'
    failures=$((failures + 1))
fi
KX_LOG_LEVELS="*=all;nonsense;x=loud" check 0 "malformed variable" "$probe" "$plugin" fixture_add
expect_in_output "malformed variable" "^KX_LOG_LEVELS: ignoring 'nonsense'"
expect_in_output "malformed variable" "^KX_LOG_LEVELS: ignoring 'x=loud': unknown level 'loud'"
expect_in_output "malformed variable" "^\[trace\] storage::sharedlib::windows::DynamicLoaderImpl: "
if [ "$(grep -c "ignoring 'nonsense'" <<<"$last_output")" -ne 1 ]; then
    echo "FAIL: a malformed entry must be reported once"
    failures=$((failures + 1))
fi
# The echo of an entry is escaped, so it cannot print a record of its own, and a long malformed
# variable prints ten problems and a count of the rest.
KX_LOG_LEVELS=$'*=all;x\n[trace] forged' check 0 "malformed variable with a line feed" "$probe" "$plugin" fixture_add
expect_not_in_output "malformed variable with a line feed" '^\[trace\] forged'
expect_in_output "malformed variable with a line feed" "^KX_LOG_LEVELS: ignoring 'x\\\\n\\[trace\\] forged': expected CHANNEL=LEVELS$"
many=$(printf '=;%.0s' $(seq 1 50000))
KX_LOG_LEVELS="$many" check 0 "malformed variable of many entries" "$probe" "$plugin" fixture_add
expect_in_output "malformed variable of many entries" "^KX_LOG_LEVELS: ignoring '=': expected CHANNEL=LEVELS, and 49990 more$"
if [ "$(grep -c '^KX_LOG_LEVELS: ' <<<"$last_output")" -ne 10 ]; then
    echo "FAIL: a variable of 50,000 malformed entries must print ten problems"
    failures=$((failures + 1))
fi

check 0 "exports" "$probe" --exports "$pe"
expect_in_output "exports" '^1 "tiny_named" 0x1000$'
check 0 "imports" "$probe" --imports "$pe"
expect_in_output "imports" '^"KERNEL32.dll" "GetTickCount"$'
if [ -n "$delayed" ]; then
    check 0 "delay-loaded imports" "$probe" --imports "$delayed"
    expect_in_output "delay-loaded imports" '^"lazy.dll" "lazy_f" delay$'
    expect_in_output "delay-loaded imports" '^"lazy.dll" "lazy_g" delay$'
    expect_in_output "delay-loaded imports" '^"KERNEL32.dll" "LoadLibraryA"$'
else
    echo "skipped: delay-loaded imports (no delay-load fixture: the build found no Python 3)"
fi
check 2 "exports of a file that is not a PE image" "$probe" --exports "$0"
expect_in_output "exports of a file that is not a PE image" '^sharedlib-probe: cannot read ".+": 193: not a PE image \(no MZ header at offset 0x0\)$'
cut_pe=$(mktemp)
folder=$(mktemp -d)
empty_system=$(mktemp -d)
trap 'rm -f "$cut_pe"; rmdir "$folder" "$empty_system"' EXIT
head -c 3100 "$pe" >"$cut_pe"
check 2 "exports of a malformed file" "$probe" --exports "$cut_pe"
expect_in_output "exports of a malformed file" '^sharedlib-probe: cannot read ".+": 193: the export directory runs past the end of the file \(offset 0x[0-9a-f]+\)$'
check 2 "imports of a missing file" "$probe" --imports /nonexistent/nope.dll
expect_in_output "imports of a missing file" '^sharedlib-probe: cannot read "/nonexistent/nope.dll": 2: '
check 2 "why a load failed" "$probe" /nonexistent/libnope.so
expect_in_output "why a load failed" '^sharedlib-probe: why: /nonexistent/libnope.so does not exist$'
check 2 "why an ELF library failed" "$probe" "$0"
expect_in_output "why an ELF library failed" "^sharedlib-probe: why: $0 is not a PE image, so its dependencies are not checked here$"
# Off Windows a Windows DLL's system DLLs are looked for in Wine's folder when Wine is installed, in
# a folder named, or not at all.
if [ -f /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/kernel32.dll ]; then
    check 0 "dependency tree against Wine's folder" "$probe" --deps "$pe"
    expect_in_output "dependency tree against Wine's folder" '^  "KERNEL32.dll" /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/kernel32.dll$'
    expect_in_output "dependency tree against Wine's folder" "^system DLLs: looked for in Wine's 64-bit PE folder /usr/lib/x86_64-linux-gnu/wine/x86_64-windows, found by itself"
    expect_in_output "dependency tree against Wine's folder" '^why: nothing found in the way of loading tiny64.dll: [0-9]+ files read, every import found$'
else
    echo "skipped: the dependency tree against Wine's folder (no Wine installed)"
fi
check 0 "dependency tree with no system folder" "$probe" --system-dir "" --deps "$pe"
expect_in_output "dependency tree with no system folder" '^"tiny64.dll" /.+/tiny64.dll$'
expect_in_output "dependency tree with no system folder" '^  "KERNEL32.dll" not checked \(a DLL of the system.s own\)$'
expect_in_output "dependency tree with no system folder" '^system DLLs: not checked, as no Windows system folder is known here'
expect_in_output "dependency tree with no system folder" '^why: nothing found in the way of loading tiny64.dll: 1 files read, every import found; not checked: KERNEL32.dll, '
check 2 "dependency tree" "$probe" --system-dir "$empty_system" --deps "$pe"
expect_in_output "dependency tree" '^  "KERNEL32.dll" missing$'
expect_in_output "dependency tree" '^faults: 1$'
expect_in_output "dependency tree" '^  KERNEL32.dll is missing \(tiny64.dll -> KERNEL32.dll\)$'
expect_in_output "dependency tree" "^why: KERNEL32.dll is missing: tiny64.dll -> KERNEL32.dll; searched: .*; $empty_system \\(System32\\); "
check 0 "load each DLL of a Windows tree off Windows" "$probe" --load-each --system-dir "" --deps "$pe"
expect_in_output "load each DLL of a Windows tree off Windows" "^load-each: cannot run: 50: the tree was checked against another system's folder"
check 2 "dependency tree against a system folder not there" "$probe" --system-dir /nonexistent/system32 --deps "$pe"
expect_in_output "dependency tree against a system folder not there" '^sharedlib-probe: cannot diagnose ".+": 3: the system folder named does not exist$'
check 2 "dependency tree of a folder" "$probe" --deps "$folder"
expect_in_output "dependency tree of a folder" '^why: .+ cannot be loaded: cannot open the file: not a regular file: a directory: '
check 2 "why a folder did not load" "$probe" "$folder"
expect_in_output "why a folder did not load" '^sharedlib-probe: why: .+: not a regular file: a directory: '
check 2 "restricted dependency tree" "$probe" --restricted --system-dir "$empty_system" --deps "$pe"
expect_in_output "restricted dependency tree" '; any folders other code added with AddDllDirectory, which the system does not list; .+ \(System32\)$'
# --deps follows --search and --dll-dir as a load does; each folder searched is listed once with why.
pe_dir=$(dirname "$pe")
check 2 "dependency tree under search flags" "$probe" --search system32 --system-dir "$empty_system" --deps "$pe"
expect_in_output "dependency tree under search flags" '^searched for "KERNEL32.dll", in order:$'
expect_in_output "dependency tree under search flags" "^  $empty_system System32\$"
expect_in_output "dependency tree under search flags" "^why: KERNEL32.dll is missing: tiny64.dll -> KERNEL32.dll; searched: $empty_system \\(System32\\)\$"
check 2 "dependency tree from an added folder" "$probe" --dll-dir "$pe_dir" --search user-dirs --deps tiny64.dll
expect_in_output "dependency tree from an added folder" "^\"tiny64.dll\" $pe\$"
expect_in_output "dependency tree from an added folder" "^  $pe_dir added by AddDllDirectory\$"
# After a failed load through the flags loader, the why-line follows the same flags: the copy in the
# current folder is named as one those flags rightly do not load.
check 2 "why, under search flags" bash -c 'cd "$1" && "$2" --search system32 tiny64.dll' - "$pe_dir" "$probe"
expect_in_output "why, under search flags" '^sharedlib-probe: why: tiny64.dll does not exist; searched: [^;]+ \(System32\); the copy in the current folder \(.+/tiny64.dll\) is rightly not loaded: these search flags \(LOAD_LIBRARY_SEARCH_SYSTEM32\) leave that folder out'
check 64 "exports without a file" "$probe" --exports
check 64 "exports and a library" "$probe" --exports "$pe" "$plugin"
check 64 "exports and imports" "$probe" --exports "$pe" --imports "$pe"

if [ "$failures" -ne 0 ]; then
    echo "$failures probe checks failed"
    exit 1
fi
echo "probe checks passed"
