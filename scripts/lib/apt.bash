# Sourced (bash): installs Debian packages that are missing, one line per step, with progress
# counted from apt's own lines against the totals apt announces beforehand.
#   kx_apt_install WHO PACKAGE...
# shellcheck source=scripts/lib/steps.bash
. "$(dirname "${BASH_SOURCE[0]}")/steps.bash"

kx_apt_updated=false

kx_apt_install() { # who package...
    local who=$1 missing=() package sudo="" t log
    shift
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    log=${KX_APT_LOGS:-build/logs}
    if [ "$kx_apt_updated" = false ]; then
        echo "$who: updating the package lists"
        t=$SECONDS
        kx_step "$log/$who-apt-update.log" -c '^(Hit|Get):' -w "indexes fetched or found current" \
            $sudo apt-get update || return
        echo "$who:   done in $((SECONDS - t)) s"
        kx_apt_updated=true
    fi
    local apt=($sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends)
    local total downloads
    total=$("${apt[@]}" -s "${missing[@]}" | grep -c '^Inst ') || true
    downloads=$("${apt[@]}" --print-uris -qq "${missing[@]}" | grep -c "^'") || true
    echo "$who: installing ${missing[*]}: $total packages with what they need ($downloads to download)"
    t=$SECONDS
    kx_step "$log/$who-apt-download.log" -c '^Get:' -n "$downloads" -w "downloaded" \
        "${apt[@]}" --download-only "${missing[@]}" || return
    kx_step "$log/$who-apt-install.log" -c '^(Unpacking|Setting up) ' -n "$((2 * total))" -w "unpacked or set up" \
        "${apt[@]}" "${missing[@]}" || return
    echo "$who:   $total packages installed in $((SECONDS - t)) s"
}

