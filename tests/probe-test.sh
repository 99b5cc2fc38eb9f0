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

# Output that never arrived must not pass for a result.
check 74 "standard output closed" sh -c '"$0" "$1" fixture_add >&-' "$probe" "$plugin"
expect_in_output "standard output closed" "^sharedlib-probe: standard output could not be written"
check 74 "standard output full" sh -c '"$0" "$1" fixture_add >/dev/full' "$probe" "$plugin"
expect_in_output "standard output full" "^sharedlib-probe: standard output could not be written"
check 74 "help into a full device" sh -c '"$0" --help >/dev/full' "$probe"
check 74 "records with standard error closed" sh -c '"$0" --trace "$1" fixture_add 2>&-' "$probe" "$plugin"
expect_in_output "records with standard error closed" '^"fixture_add" 0x'
check 74 "records into a full device" sh -c '"$0" --trace "$1" fixture_add 2>/dev/full' "$probe" "$plugin"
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

# A caller's control characters come out escaped: one line per symbol, per failed load, per record.
lines() { if [ -z "$1" ]; then echo 0; else printf '%s\n' "$1" | wc -l; fi; }
clean_records=$(lines "$("$probe" --trace "$plugin" "xy" 2>&1 >/dev/null)")
for code in $(seq 1 31) 127; do
    printf -v c "\\$(printf '%03o' "$code")"
    case $code in
    9) shown='\t' ;;
    10) shown='\n' ;;
    13) shown='\r' ;;
    *) printf -v shown '\\x%02x' "$code" ;;
    esac
    forged="x${c}\"fixture_add\" 0x7f0000001234${c}y"
    results=$("$probe" "$plugin" "$forged" fixture_add 2>/dev/null)
    first=$(printf '%s\n' "$results" | head -n 1)
    if [ "$(lines "$results")" -ne 2 ] ||
        [ "${first%% 127: *}" != "\"x${shown}\\\"fixture_add\\\" 0x7f0000001234${shown}y\"" ]; then
        echo "FAIL: control character $code in a name: not one escaped line per symbol"
        printf '%s\n' "$results" | cat -v | sed 's/^/    /'
        failures=$((failures + 1))
    fi
    records=$("$probe" --trace "$plugin" "x${c}y" 2>&1 >/dev/null)
    if [ "$(lines "$records")" -ne "$clean_records" ] || ! grep -qF "name=x${shown}y" <<<"$records"; then
        echo "FAIL: control character $code in a traced name: not one line per record"
        printf '%s\n' "$records" | cat -v | sed 's/^/    /'
        failures=$((failures + 1))
    fi
    refused=$("$probe" --trace "/nonexistent/x${c}sharedlib-probe: y.so" 2>&1 >/dev/null)
    if [ "$(grep -c '^sharedlib-probe: cannot load ' <<<"$refused")" -ne 1 ] ||
        [ "$(grep -c '^sharedlib-probe: why: ' <<<"$refused")" -ne 1 ] ||
        [ "$(grep -c '^sharedlib-probe: ' <<<"$refused")" -ne 2 ] ||
        ! grep -qF "libraryPath=/nonexistent/x${shown}sharedlib-probe: y.so" <<<"$refused" ||
        ! grep -qF "(/nonexistent/x${shown}sharedlib-probe: y.so: cannot open" <<<"$refused"; then
        echo "FAIL: control character $code in a traced path: not one line per record and per failed load"
        printf '%s\n' "$refused" | cat -v | sed 's/^/    /'
        failures=$((failures + 1))
    fi
done

# The variable traces without the flag, with the same records once addresses are set aside.
masked() { sed -E 's/0x[0-9a-f]+/ADDR/g'; }
flagged=$("$probe" --trace-exact "$plugin" fixture_add fixture_missing 2>&1 | masked)
from_variable=$(KX_LOG_LEVELS="storage::sharedlib::windows::DynamicLoaderImpl=input,output,trace" \
    "$probe" "$plugin" fixture_add fixture_missing 2>&1 | masked)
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
trap 'rm -f "$cut_pe"' EXIT
head -c 3100 "$pe" >"$cut_pe"
check 2 "exports of a malformed file" "$probe" --exports "$cut_pe"
expect_in_output "exports of a malformed file" '^sharedlib-probe: cannot read ".+": 193: the export directory runs past the end of the file \(offset 0x[0-9a-f]+\)$'
check 2 "imports of a missing file" "$probe" --imports /nonexistent/nope.dll
expect_in_output "imports of a missing file" '^sharedlib-probe: cannot read "/nonexistent/nope.dll": 2: '
check 2 "why a load failed" "$probe" /nonexistent/libnope.so
expect_in_output "why a load failed" '^sharedlib-probe: why: /nonexistent/libnope.so does not exist$'
check 2 "why an ELF library failed" "$probe" "$0"
expect_in_output "why an ELF library failed" "^sharedlib-probe: why: $0 is not a PE image, so its dependencies are not checked here$"
check 2 "dependency tree" "$probe" --deps "$pe"
expect_in_output "dependency tree" '^"tiny64.dll" ".+tiny64.dll"$'
expect_in_output "dependency tree" '^  "KERNEL32.dll" missing$'
expect_in_output "dependency tree" '^why: KERNEL32.dll is missing: tiny64.dll -> KERNEL32.dll; searched: '
check 2 "restricted dependency tree" "$probe" --restricted --deps "$pe"
expect_in_output "restricted dependency tree" '; the AddDllDirectory folders, which the system does not list$'
check 64 "exports without a file" "$probe" --exports
check 64 "exports and a library" "$probe" --exports "$pe" "$plugin"
check 64 "exports and imports" "$probe" --exports "$pe" --imports "$pe"

if [ "$failures" -ne 0 ]; then
    echo "$failures probe checks failed"
    exit 1
fi
echo "probe checks passed"
