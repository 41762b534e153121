#!/usr/bin/env bash
# Checks of the installed tree, the Debian package and the manual pages, one
# check per call, run by ctest:
#
#   packaging_test.sh install   BUILD TREE      cmake --install into TREE
#   packaging_test.sh installed TREE TOOL       the tool and its page in TREE
#   packaging_test.sh layout    TREE            units, helper and examples
#   packaging_test.sh deb       BUILD DEBDIR    cpack -G DEB, then dpkg -x
#   packaging_test.sh deb-tool  DEBDIR TOOL     the unpacked tool's usage line
#   packaging_test.sh lintian   DEBDIR          lintian reports no error or warning
#   packaging_test.sh man       PAGE            groff -ww -z -man is silent
#   packaging_test.sh units     TREE            systemd-analyze verify
#
# Everything is written below the scratch directory given; nothing into the
# source tree.
set -euo pipefail

SKIP=77

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The SYNOPSIS of a page as the usage line the tool prints: "Usage: NAME ARGS".
usage_from_page() {
    local page=$1
    awk '
        /^\.SH SYNOPSIS/ { in_synopsis = 1; next }
        /^\.SH/ { in_synopsis = 0 }
        in_synopsis && /^\.B / { name = substr($0, 4) }
        in_synopsis && /^\.I / { args = substr($0, 4) }
        END { gsub(/\\-/, "-", name); printf "Usage: %s %s\n", name, args }
    ' "$page"
}

check_man_page() {
    local page=$1 warnings
    [ -s "$page" ] || fail "$page is missing or empty"
    warnings=$(groff -ww -z -man "$page" 2>&1) || fail "groff failed on $page: $warnings"
    [ -z "$warnings" ] || fail "groff warns about $page:
$warnings"
}

# Runs an installed tool without arguments: the banner, the usage line that
# the page's synopsis gives, status 1.
check_usage() {
    local binary=$1 page=$2 out status expected
    [ -x "$binary" ] || fail "$binary is missing or not executable"
    set +e
    out=$(timeout 10 "$binary" < /dev/null 2>&1)
    status=$?
    set -e
    [ "$status" -eq 1 ] || fail "$binary without arguments exited $status, not 1; it printed:
$out"
    expected=$(usage_from_page "$page")
    grep -qxF -- "$expected" <<< "$out" || fail "$binary does not print the page's synopsis
expected: $expected
printed:
$out"
    grep -qxF -- "-----------------------------------" <<< "$out" || fail "$binary printed no banner"
}

# The examples and the pages name the installed tree (the tools in BINDIR,
# the helper beside it), and no installed text file keeps a placeholder.
check_paths() {
    local root=$1 bindir=$2 file
    for file in inetd.conf xinetd-tovrel-inetd ssh_config; do
        grep -qF "$bindir/tovrel-inetd" "$root/share/doc/tovrel/examples/$file" \
            || fail "example $file does not start $bindir/tovrel-inetd"
    done
    zcat "$root/share/man/man1/tovrel-inetd.1.gz" | grep -qF "$bindir/tovrel\\-inetd" \
        || fail "tovrel-inetd(1) does not name $bindir/tovrel-inetd"
    zcat "$root/share/man/man1/tovrel.1.gz" | grep -qF "${bindir%/bin}/libexec/tovrel/with\\-idle\\-stdin" \
        || fail "tovrel(1) does not name ${bindir%/bin}/libexec/tovrel/with-idle-stdin"
    if grep -rlE '@[A-Z]+@' "$root/share/doc" "$root/lib"; then fail "placeholders left in the files above"; fi
    for file in "$root"/share/man/man1/*.gz; do
        if zcat "$file" | grep -qE '@[A-Z]+@'; then fail "placeholders left in $file"; fi
    done
}

# Debian's machine-readable copyright file with the MIT (Expat) licence.
check_copyright() {
    local file=$1
    [ -f "$file" ] || fail "$file is missing"
    head -n 1 "$file" | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
        || fail "$file is not in the machine-readable format"
    grep -qxF 'License: Expat' "$file" || fail "$file names no Expat licence"
    grep -qF 'Permission is hereby granted, free of charge' "$file" || fail "$file lacks the licence text"
    grep -qxF 'Copyright: 2026 The tovrel developers' "$file" || fail "$file lacks the copyright line"
}

command=${1:-}
shift || true
case "$command" in
install)
    build=$1 tree=$2
    rm -rf "$tree"
    mkdir -p "$(dirname "$tree")"
    cmake --install "$build" --prefix "$tree" > "$tree.log" 2>&1 || { cat "$tree.log"; fail "cmake --install failed"; }
    echo "installed into $tree:"
    (cd "$tree" && find . -type f -o -type l | sort)
    ;;
installed)
    tree=$1 tool=$2
    [ -x "$tree/bin/$tool" ] || fail "$tree/bin/$tool is missing (has the tool landed in the build?)"
    page="$tree/share/man/man1/$tool.1.gz"
    [ -f "$page" ] || fail "$page is missing"
    gzip -t "$page" || fail "$page is not a valid gzip file"
    zcat "$page" > "$tree/../$tool.1.installed"
    check_man_page "$tree/../$tool.1.installed"
    check_usage "$tree/bin/$tool" "$tree/../$tool.1.installed"
    ;;
layout)
    tree=$1
    helper="$tree/libexec/tovrel/with-idle-stdin"
    for program in "$helper" "$tree/libexec/tovrel/tovrel-pool-servers" "$tree/libexec/tovrel/tovrel-pool-run" \
                   "$tree/lib/systemd/system-generators/tovrel-pool-generator"; do
        [ -x "$program" ] || fail "$program is missing or not executable"
    done
    for unit in tovrel@.service tovrel-socks5server@.service tovrel-socks4server@.service \
                braidel@.service tovrel-dns.service tovrel-inetd.socket tovrel-inetd@.service \
                tovrel-pool@.service tovrel-pool.target tovrel-pool-haproxy.service; do
        file="$tree/lib/systemd/system/$unit"
        [ -f "$file" ] || fail "$file is missing"
        if grep -q '@[A-Z]*@' "$file"; then fail "$file has unfilled placeholders"; fi
        # Units name the tree they were installed into; haproxy's is Debian's.
        exec_line=$(grep '^ExecStart=' "$file" || true)
        if [ "$unit" = tovrel-pool-haproxy.service ]; then
            grep -qF "ExecStartPre=$tree/libexec/tovrel/tovrel-pool-servers " "$file" \
                || fail "$unit does not write its server lines with $tree/libexec/tovrel/tovrel-pool-servers"
        elif [ -n "$exec_line" ]; then
            grep -qF "$tree/bin/" <<< "$exec_line" || fail "$unit does not start a tool of $tree: $exec_line"
        fi
    done
    for example in tovrel.conf.example tovrel-socks5server.conf.example tovrel-socks4server.conf.example \
                   tovrel-dns.conf.example tovrel-inetd.conf.example braidel.conf.example \
                   tovrel-pool.conf.example pool-haproxy.cfg squid.conf proxy-login.conf.example cntlm.conf \
                   inetd.conf xinetd-tovrel-inetd ssh_config resolv.conf resolved.conf; do
        [ -f "$tree/share/doc/tovrel/examples/$example" ] || fail "example $example is missing"
    done
    # The helper's promise: standard input open, never readable, and the
    # program in the helper's place.
    out=$(TMPDIR="$(dirname "$tree")" "$helper" bash -c '
        if read -t 1 line; then echo readable; else echo "quiet $?"; fi
        ls -l /proc/$$/fd/0' < /dev/null)
    grep -q '^quiet' <<< "$out" || fail "standard input under with-idle-stdin was readable: $out"
    grep -q '(deleted)' <<< "$out" || fail "the FIFO under with-idle-stdin still has a name: $out"
    if ls "$(dirname "$tree")" | grep -q '^idle-stdin\.'; then fail "with-idle-stdin left its directory behind"; fi
    check_paths "$tree" "$tree/bin"
    check_copyright "$tree/share/doc/tovrel/copyright"
    [ -f "$tree/share/doc/tovrel/pool.md" ] || fail "pool.md, which the pool's files point to, is missing"
    # The package's own files stay out of a plain install.
    [ ! -e "$tree/share/doc/tovrel/changelog.Debian.gz" ] || fail "a plain install has the package's changelog"
    [ ! -e "$tree/share/lintian" ] || fail "a plain install has lintian overrides"
    ;;
deb)
    build=$1 debdir=$2
    command -v dpkg-shlibdeps > /dev/null || fail "dpkg-shlibdeps is missing (install dpkg-dev)"
    rm -rf "$debdir"
    mkdir -p "$debdir"
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$debdir" > "$debdir/cpack.log" 2>&1 \
        || { cat "$debdir/cpack.log"; fail "cpack -G DEB failed"; }
    debs=("$debdir"/*.deb)
    [ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $debdir, found: ${debs[*]}"
    deb=${debs[0]}
    echo "built $(basename "$deb")"
    dpkg-deb -I "$deb" | tee "$debdir/info.txt"
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = tovrel ] || fail "Package is $(field Package)"
    [ "$(field Section)" = net ] || fail "Section is $(field Section)"
    [ -n "$(field Maintainer)" ] || fail "no Maintainer"
    # Matched on a copy: grep -q stops at the first match, and a writer that
    # still has lines to write then dies of SIGPIPE, which pipefail reports.
    grep -q 'libc6' <<< "$(field Depends)" || fail "Depends lacks libc6 (shlibdeps not run?): $(field Depends)"
    grep -q 'CONNECT' <<< "$(field Description)" || fail "Description does not say what the package is"
    [ "$(field Description | wc -l)" -gt 3 ] || fail "Description has no long text"
    dpkg -c "$deb" | tee "$debdir/contents.txt"
    mkdir -p "$debdir/root"
    dpkg -x "$deb" "$debdir/root"
    for unit in tovrel@.service tovrel-dns.service tovrel-inetd@.service; do
        grep -Eq '^ExecStart=(.* )?/usr/bin/' "$debdir/root/usr/lib/systemd/system/$unit" \
            || fail "$unit in the package does not start /usr/bin/..."
    done
    check_paths "$debdir/root/usr" /usr/bin
    check_copyright "$debdir/root/usr/share/doc/tovrel/copyright"
    changelog="$debdir/root/usr/share/doc/tovrel/changelog.Debian.gz"
    [ -f "$changelog" ] || fail "the package lacks $changelog"
    zcat "$changelog" | head -n 1 | grep -qF "tovrel ($(field Version))" \
        || fail "the changelog's first entry is not version $(field Version)"
    ;;
lintian)
    debdir=$1
    if ! command -v lintian > /dev/null; then
        [ "${CI:-}" = true ] && fail "lintian is missing"
        echo "SKIP: lintian is not installed here (Debian package lintian)"
        exit $SKIP
    fi
    debs=("$debdir"/*.deb)
    [ -f "${debs[0]}" ] || fail "no .deb in $debdir"
    # Errors and warnings only; an override in the package needs the reason
    # written above it.
    status=0
    out=$(lintian --tag-display-limit 0 --fail-on error,warning "${debs[0]}" 2>&1) || status=$?
    echo "$out"
    if grep -E '^[EW]: ' <<< "$out"; then fail "lintian reports the errors or warnings above"; fi
    [ "$status" -eq 0 ] || fail "lintian exited with status $status"
    overrides="$debdir/root/usr/share/lintian/overrides/tovrel"
    if [ -f "$overrides" ]; then
        awk '/^#/ { reason = 1; next } /^[^ ]/ && !reason { bad = 1; print } { reason = 0 } END { exit bad }' \
            "$overrides" || fail "an override above has no reason written above it"
    fi
    echo "lintian: no errors, no warnings"
    ;;
deb-tool)
    debdir=$1 tool=$2
    root="$debdir/root"
    [ -d "$root/usr" ] || fail "the package was not unpacked into $root"
    page="$root/usr/share/man/man1/$tool.1.gz"
    [ -f "$page" ] || fail "the package lacks $page"
    zcat "$page" > "$debdir/$tool.1"
    check_man_page "$debdir/$tool.1"
    check_usage "$root/usr/bin/$tool" "$debdir/$tool.1"
    ;;
man)
    check_man_page "$1"
    ;;
units)
    tree=$1
    if ! command -v systemd-analyze > /dev/null; then
        [ "${CI:-}" = true ] && fail "systemd-analyze is missing"
        echo "SKIP: systemd-analyze is not installed here, so the units cannot be verified"
        exit $SKIP
    fi
    dir="$tree/lib/systemd/system"
    # Templates are checked through an instance; the socket through its own
    # file, which also makes systemd-analyze check the service it starts; the
    # pool's target, which also checks the haproxy unit it wants.
    # --man=no: the pages are not in the system's manual path here.
    out=$(cd "$dir" && systemd-analyze verify --man=no \
            ./tovrel@check.service ./tovrel-socks5server@check.service ./tovrel-socks4server@check.service \
            ./braidel@check.service ./tovrel-dns.service ./tovrel-inetd.socket ./tovrel-inetd@check.service \
            ./tovrel-pool@10801.service ./tovrel-pool.target ./tovrel-pool-haproxy.service 2>&1) \
        || fail "systemd-analyze verify failed:
$out"
    [ -z "$out" ] || fail "systemd-analyze verify warns:
$out"
    echo "systemd-analyze verify: all units clean"
    ;;
*)
    fail "unknown check '$command'"
    ;;
esac
