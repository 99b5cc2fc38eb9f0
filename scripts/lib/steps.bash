# Sourced by the scripts that run long steps (bash). A step's whole output goes to a log;
# while it runs, a step that takes more than a few seconds says how far it is, and a failing
# one shows its log less the lines that only say a file was built or a test started, passed
# or was skipped.
#   kx_step LOG [-c REGEX [-n TOTAL] -w WORD] COMMAND...
# Progress is read from the log: ninja's "[n/N]", ctest's "n/N Test", b2's "...updating N targets"
# and the benchmarks' "== round n of N" lines, or, with -c, the count of lines matching REGEX
# (out of TOTAL), WORD saying what is counted.

kx_log_noise='^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*(Passed|\*\*\*Skipped) +[0-9.]+ sec$|^The following tests did not run:$|^	 *[0-9]+ - .* \(Skipped\)$|^\[[0-9]+/[0-9]+\] '

kx_show_failure() { # log
    grep -avE "$kx_log_noise" "$1" | sed 's/^/   | /'
}

kx_progress() { # log [regex total word]
    if [[ -n ${2:-} ]]; then
        echo "$(grep -acE "$2" "$1")${3:+ of $3} $4"
        return
    fi
    local last
    last=$(tail -c 16384 "$1" |
        grep -aoE '^\[[0-9]+/[0-9]+\]|^ *[0-9]+/[0-9]+ Test |^\.\.\.(on [0-9]+|updating [0-9]+ target)|^== round [0-9]+ of [0-9]+' |
        tail -n1) || true
    case $last in
    \[*) last=${last#[} && echo "${last%]} built" ;;
    # The benchmarks' rounds (bench/RoundRunner.cpp).
    ==*) echo "${last#== }" ;;
    *Test*) last=${last%Test*} && echo "$((${last%/*})) of ${last#*/}tests run" ;;
    # b2 announces how many targets it updates, then says so at every hundredth.
    ...updating*) echo "0 of ${last//[!0-9]/} targets updated" ;;
    ...*) echo "${last//[!0-9]/} of $(grep -aoE -m1 '^\.\.\.updating [0-9]+' "$1" | tr -cd '0-9') targets updated" ;;
    *) echo "$(wc -l <"$1") lines of output" ;;
    esac
}

kx_step() { # log [-c regex -n total -w word] command...
    local log=$1 count="" total="" word=""
    shift
    while [[ ${1:-} == -[cnw] ]]; do
        case $1 in
        -c) count=$2 ;;
        -n) total=$2 ;;
        -w) word=$2 ;;
        esac
        shift 2
    done
    mkdir -p "$(dirname "$log")"
    "$@" >"$log" 2>&1 </dev/null &
    local pid=$! t=$SECONDS said=$SECONDS now shown="" status=0
    # A terminal gets one line rewritten each second; a pipe or file a line when something
    # moved, at most every 5 s, and at least every 10 s.
    while kill -0 "$pid" 2>/dev/null; do
        sleep 1
        now=$SECONDS
        ((now - t >= 5)) || continue
        local what
        what=$(kx_progress "$log" "$count" "$total" "$word")
        if [[ -t 1 ]]; then
            printf '\r   ... %d s, %s\033[K' $((now - t)) "$what"
        elif { [[ $what != "$shown" ]] && ((now - said >= 5)); } || ((now - said >= 10)); then
            echo "   ... $((now - t)) s, $what"
            said=$now
        fi
        shown=$what
    done
    wait "$pid" || status=$?
    [[ -t 1 && -n $shown ]] && printf '\r\033[K'
    ((status == 0)) && return 0
    echo "   failed: $* (exit status $status; whole output: $log)"
    kx_show_failure "$log"
    return "$status"
}
