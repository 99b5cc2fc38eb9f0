#!/usr/bin/env bash
# The probe's exit status and lines, for each outcome it promises.
set -uo pipefail
probe=$1
plugin=$2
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
expect_in_output "symbol found" "^fixture_add 0x[0-9a-f]+$"
check 1 "symbol missing" "$probe" "$plugin" fixture_add fixture_missing
expect_in_output "symbol missing" "^fixture_missing 127: The specified procedure could not be found\."
check 2 "library missing" "$probe" /nonexistent/libnope.so
expect_in_output "library missing" "126: The specified module could not be found\. \(.*No such file or directory\)"
check 1 "throwing forms" "$probe" --throw "$plugin" fixture_missing
expect_in_output "throwing forms" "TagSymbolName\*\] = fixture_missing"
check 2 "throwing load" "$probe" --throw /nonexistent/libnope.so
expect_in_output "throwing load" "TagLibraryPath\*\] = /nonexistent/libnope.so"
check 0 "traced" "$probe" --trace --detach "$plugin" fixture_add
expect_in_output "traced" "^\[input\] storage::sharedlib::windows::DynamicLoaderImpl:    library=0x[0-9a-f]+ name=fixture_add$"
expect_in_output "traced" "^\[exit\] storage::sharedlib::windows::DynamicLoaderImpl: void \*__cdecl .*::load\("
check 0 "empty symbol list" "$probe" "$plugin"
check 1 "where" "$probe" --where "$plugin" fixture_add fixture_missing
plugin_file=$(realpath "$plugin")
expect_in_output "where" "^loaded $plugin from $plugin_file$"
expect_in_output "where" "^fixture_add 0x[0-9a-f]+ in $plugin_file$"
expect_in_output "where" "^fixture_missing 127: "
check 0 "where, by a bare name" "$probe" --where --throw libm.so.6 cos
expect_in_output "where, by a bare name" "^loaded libm.so.6 from /.*/libm\.so\.6$"
expect_in_output "where, by a bare name" "^cos 0x[0-9a-f]+ in /.*/libm\.so\.6$"
# A look-up searches the library's dependencies too; the answer names the one that holds the symbol.
check 0 "where, in a dependency" "$probe" --where libm.so.6 malloc
expect_in_output "where, in a dependency" "^malloc 0x[0-9a-f]+ in /.*/libc\.so\.6$"
check 0 "restricted" "$probe" --restricted --trace "$plugin" fixture_add
expect_in_output "restricted" "^\[input\] storage::sharedlib::windows::RestrictedSearchLoaderImpl:    library=0x[0-9a-f]+ name=fixture_add$"
check 2 "restricted relative path" "$probe" --restricted plugins/libplugin.so
expect_in_output "restricted relative path" "161: The specified path is invalid: a relative path with a folder part"

# The variable traces without the flag, with the same records once addresses are set aside.
masked() { sed -E 's/0x[0-9a-f]+/ADDR/g'; }
flagged=$("$probe" --trace "$plugin" fixture_add fixture_missing 2>&1 | masked)
from_variable=$(KX_LOG_LEVELS="storage::sharedlib::windows::DynamicLoaderImpl=input,output,trace" \
    "$probe" "$plugin" fixture_add fixture_missing 2>&1 | masked)
if [ "$flagged" != "$from_variable" ] || ! grep -q '^\[input\]' <<<"$from_variable"; then
    echo "FAIL: KX_LOG_LEVELS and --trace differ"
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

if [ "$failures" -ne 0 ]; then
    echo "$failures probe checks failed"
    exit 1
fi
echo "probe checks passed"
