#!/usr/bin/env bash
# The README's recipes run as it writes them, on machines of the test's own:
#
#   recipes_test.sh README DEBDIR RECIPE [INSTEAD_OF_SYSTEMCTL]
#
# RECIPE is the NAME of a block
#   <!-- recipe: NAME -->
#   ```sh
#   ...
#   ```
# in README; DEBDIR holds the package built from this tree. With a fourth
# argument, the block's systemctl lines are replaced by the block of that
# name (browser-pool-without-systemd, say), as the README says to do on a
# machine without systemd.
#
# Three machines, each a network namespace; all three see one file system,
# the machine's own under overlays (/etc, /usr, /var, /root, /home) that
# take every write and vanish at the end:
# - this one, where the recipe runs as root, with the package (DEB, dpkg -x)
#   in /usr and a systemd user manager standing in for the system one: the
#   installed units, without their sandbox, which only a system manager
#   sets up (packaging_conf_test.sh runs them under systemd too);
#   proxy.example.com is 10.0.0.1 in its /etc/hosts, and nothing else
#   resolves;
# - the company proxy at 10.0.0.1: squid with Debian's squid.conf as
#   installed, its conf.d's lines in place of the include line plus those
#   the README tells the proxy team to add, and Debian's commented-out
#   "http_access allow localnet" taken in (with a login, for the password
#   recipes), so that the company's machines (10.0.0.0/8) get in;
# - the outside, reached only through the proxy: git.example.com's sshd
#   (user alice, a repository project.git), example.org's web server
#   (https, a certificate this machine trusts) and a DNS server, 9.9.9.9,
#   that resolves both for the proxy and for tovrel-dns.
#
# Whatever needs a person is done as the README tells the person to do it:
# the editor writes what the README says to write, alice's password is typed
# when cntlm asks for it on its terminal, and apt-get only checks that the
# package is installed. The README's placeholders are the test's own names;
# only the proxy's address in the DNS recipe (192.0.2.1) becomes 10.0.0.1.
#
# Root only (namespaces, mounts); a skip says so, and under CI=true it fails.
set -euo pipefail

. "$(dirname "$0")/user_manager.sh"

fail() {
    echo "FAIL: $*" >&2
    [ -z "${T:-}" ] || show_logs >&2
    exit 1
}

readme=$(realpath "$1") recipe=$3 without_systemd=${4:-}
debs=("$(realpath "$2")"/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "not one .deb in $2: ${debs[*]}"
deb=${debs[0]}
if [ "$(id -u)" -ne 0 ]; then
    [ "${CI:-}" != true ] || fail "needs root under CI=true (network and mount namespaces)"
    echo "SKIP: needs root: the recipes run on network namespaces and overlays of the test's own"
    exit 77
fi

# block NAME: the sh block marked NAME, or nothing.
block() {
    awk -v marker="<!-- recipe: $1 -->" '
        $0 == marker { armed = 1; next }
        armed && /^```sh$/ { inside = 1; armed = 0; next }
        inside && /^```$/ { exit }
        inside { print }
        armed && !/^$/ { armed = 0 }' "$readme"
}
commands=$(block "$recipe")
[ -n "$commands" ] || fail "no block <!-- recipe: $recipe --> in $readme"
if [ -n "$without_systemd" ]; then
    instead=$(block "$without_systemd")
    [ -n "$instead" ] || fail "no block <!-- recipe: $without_systemd --> in $readme"
    grep -q '^systemctl ' <<<"$commands" || fail "the recipe $recipe has no systemctl line"
    commands=$(awk -v instead="$instead" '/^systemctl / { if (!done) print instead; done = 1; next } { print }' <<<"$commands")
fi
commands=${commands//192.0.2.1/10.0.0.1}

if [ -z "${TOVREL_RECIPE_INSIDE:-}" ]; then
    scratch=$(mktemp -d /tmp/tovrel-recipe.XXXXXX)
    status=0
    env TOVREL_RECIPE_INSIDE="$scratch" unshare --mount --net -- "$BASH" "$0" "$@" || status=$?
    rm -rf "$scratch"
    exit "$status"
fi
T=$TOVREL_RECIPE_INSIDE

# ------------------------------------------------------- the file system
mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs "$T"
mkdir -p "$T/package"
dpkg -x "$deb" "$T/package"
for dir in etc usr var root home; do
    mkdir -p "$T/upper/$dir" "$T/work/$dir"
    [ "$dir" != usr ] || cp -a "$T/package/usr/." "$T/upper/usr/"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$T/upper/$dir,workdir=$T/work/$dir" "/$dir"
done
mount -t tmpfs -o mode=755 tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mkdir -p /run/netns /run/sshd
mkdir -p "$T/log" && chmod 777 "$T/log"

# Every process in the three namespaces is this test's: the peers, the
# services the recipe started (some of them daemons that left their parent)
# and their children. Each is stopped by its pid.
pids=()
cleanup() {
    local pid ns here
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for ns in proxy outside; do ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true; done
    here=$(readlink /proc/$$/ns/net)
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
        [ "$pid" != $$ ] && [ "$pid" != "$BASHPID" ] && [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$here" ] &&
            kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    stop_user_manager
}
trap cleanup EXIT

listening_in() { [ -n "$(ip netns exec "$1" ss -Hltn "sport = :$2")" ]; }
listening() { [ -n "$(ss -Hltn "sport = :$1")" ]; }
# log NAME: where a peer writes what it says.
log() { echo "$T/log/$1.log"; }
show_logs() {
    local file
    for file in "$T"/log/*.log /var/log/squid/cache.log; do [ ! -f "$file" ] || { echo "--- $file"; tail -n 30 "$file"; }; done
    [ -z "${manager_pid:-}" ] || /usr/bin/systemctl --user status --no-pager --full --lines=20 squid.service 'tovrel*' 2>&1 | grep -v '^ *[├└│]' | tail -n 60
}

# -------------------------------------------------------- the machines
ip link set lo up
ip netns add proxy
ip netns add outside
ip -n proxy link set lo up
ip -n outside link set lo up
ip link add office type veth peer name office-p netns proxy
ip address add 10.0.0.2/24 dev office
ip link set office up
ip -n proxy address add 10.0.0.1/24 dev office-p
ip -n proxy link set office-p up
ip -n proxy link add uplink type veth peer name uplink-o netns outside
ip -n proxy address add 198.18.0.1/24 dev uplink
ip -n proxy link set uplink up
ip -n proxy route add default via 198.18.0.2
ip -n outside address add 198.18.0.2/24 dev uplink-o
ip -n outside address add 9.9.9.9/32 dev lo
ip -n outside link set uplink-o up

# This machine: the proxy's name, nothing else (no name server).
printf '127.0.0.1 localhost\n10.0.0.1 proxy.example.com\n' > /etc/hosts
: > /etc/resolv.conf
# The proxy's machine asks the outside's DNS server.
mkdir -p /etc/netns/proxy
printf '127.0.0.1 localhost\n' > /etc/netns/proxy/hosts
printf 'nameserver 9.9.9.9\n' > /etc/netns/proxy/resolv.conf

# ---------------------------------------------------------- the outside
ip netns exec outside dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --bind-interfaces --listen-address=9.9.9.9 --pid-file="$T/dnsmasq.pid" \
    --host-record=example.org,198.18.0.2 --host-record=git.example.com,198.18.0.2 > "$(log dnsmasq)" 2>&1 &
pids+=($!)

# git.example.com: alice, her repository, and the host key this machine
# already knows (as after a first login).
# No password, and not locked: sshd refuses a locked account a key login.
useradd --create-home --shell /bin/sh --password "*" alice
mkdir -p /root/.ssh /home/alice/.ssh
chmod 700 /root/.ssh
ssh-keygen -q -t ed25519 -N '' -f /root/.ssh/id_ed25519
ssh-keygen -q -t ed25519 -N '' -f "$T/host_key"
cp /root/.ssh/id_ed25519.pub /home/alice/.ssh/authorized_keys
git init -q --bare /home/alice/project.git
git -C "$T" init -q seed && git -C "$T/seed" -c user.name=alice -c user.email=alice@example.com \
    commit -q --allow-empty -m start && git -C "$T/seed" push -q /home/alice/project.git HEAD:refs/heads/main
git -C /home/alice/project.git symbolic-ref HEAD refs/heads/main
chown -R alice:alice /home/alice
echo "git.example.com $(cut -d' ' -f1,2 "$T/host_key.pub")" > /root/.ssh/known_hosts
printf 'ListenAddress 198.18.0.2\nPort 22\nHostKey %s\nPidFile %s\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n' \
    "$T/host_key" "$T/sshd.pid" > "$T/sshd_config"
ip netns exec outside /usr/sbin/sshd -D -e -f "$T/sshd_config" > "$(log sshd)" 2>&1 &
pids+=($!)

# example.org: https with a certificate this machine trusts.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=example.org -addext subjectAltName=DNS:example.org \
    -keyout "$T/web.key" -out "$T/web.crt" > /dev/null 2>&1
cat "$T/web.crt" >> /etc/ssl/certs/ca-certificates.crt
ip netns exec outside openssl s_server -quiet -accept 443 -cert "$T/web.crt" -key "$T/web.key" -www \
    < <(sleep infinity) > "$(log web)" 2>&1 &
pids+=($!)

# ------------------------------------------------ the company's squid
# Debian's squid.conf as installed, with its conf.d in place of the include
# line: Debian's own lines (localnet let in), the README's, and for the
# password recipes the login it asks for. Its files in a folder of its own.
case $recipe in
    password-basic)
        printf 'alice:%s\n' "$(openssl passwd -apr1 'open sesame')" > "$T/passwords"
        chmod 644 "$T/passwords"
        company_login="auth_param basic program /usr/lib/squid/basic_ncsa_auth $T/passwords
acl authenticated proxy_auth REQUIRED"
        allow="http_access allow localnet authenticated" ;;
    password-ntlm)
        company_login="auth_param ntlm program /usr/lib/squid/ntlm_fake_auth
auth_param ntlm children 2
acl authenticated proxy_auth REQUIRED"
        allow="http_access allow localnet authenticated" ;;
    *)
        company_login=
        allow="http_access allow localnet" ;;
esac
proxy_lines=$(awk '/^\*\*squid\*\*/ { armed = 1 } armed && /^```$/ { if (inside) exit; inside = 1; next } inside { print }' "$readme")
grep -q '^acl SSL_ports port .*22' <<<"$proxy_lines" || fail "no squid lines for port 22 in the README: $proxy_lines"
mkdir -p "$T/company" && chmod 777 "$T/company"
{
    awk -v conf_d="$T/company/conf.d" '/^include \/etc\/squid\/conf\.d\/\*\.conf$/ { print "include " conf_d; next } { print }' \
        /etc/squid/squid.conf
    printf 'pid_filename %s/squid.pid\ncache_log %s/cache.log\naccess_log %s/access.log\ncoredump_dir %s\n' \
        "$T/company" "$T/company" "$T/company" "$T/company"
} > "$T/company/squid.conf"
{
    sed 's/^#http_access allow localnet$//' /etc/squid/conf.d/*.conf
    printf '%s\n' "$proxy_lines" "$company_login" "$allow"
} > "$T/company/conf.d"
grep -q "^include $T/company/conf.d\$" "$T/company/squid.conf" || fail "Debian's squid.conf has no conf.d include line"
ip netns exec proxy squid -N -n company -f "$T/company/squid.conf" > "$(log company-squid)" 2>&1 &
pids+=($!)

wait_until 20 listening_in outside 22 || fail "sshd did not listen"
wait_until 20 listening_in outside 443 || fail "the web server did not listen"
wait_until 20 listening_in outside 53 || fail "dnsmasq did not listen"
wait_until 30 listening_in proxy 3128 || fail "the company's squid did not listen"

# ------------------------------------- this machine: systemd, apt, editor
# A user manager stands in for the system's: systemctl hands it the
# installed unit (without its sandbox), or runs the package's init script
# where there is no unit (cntlm), as systemd's sysv generator would.
start_user_manager "$T" "$T/log"
manager_pid=yes

mkdir -p /usr/local/sbin
cat > /usr/local/sbin/systemctl <<EOF
#!/bin/bash
# systemctl [VERB] [--now] UNIT...: the system manager's verbs, by the
# user manager of this test's machine.
set -eu
units_dir=$XDG_CONFIG_HOME/systemd/user
args=() init_scripts=() verb= units=0
for word in "\$@"; do
    case \$word in
        -*) args+=("\$word"); continue ;;
        enable|start|restart|reload|stop|disable|status|try-restart|reload-or-restart|is-active|is-enabled)
            [ -n "\$verb" ] || verb=\$word
            args+=("\$word"); continue ;;
    esac
    # Verbs without units (daemon-reload, is-system-running, ...) as they are.
    [ -n "\$verb" ] || { exec /usr/bin/systemctl --user "\$@"; }
    units=\$((units + 1))
    unit=\$word
    case \$unit in *.*) ;; *) unit=\$unit.service ;; esac
    template=\$unit
    case \$unit in *@*.*) template=\${unit%%@*}@.\${unit##*.} ;; esac
    if [ -f "/lib/systemd/system/\$template" ]; then
        awk '/^# Hardening/ { sandbox = 1 } /^\\[Install\\]/ { sandbox = 0 } !sandbox' \
            "/lib/systemd/system/\$template" > "\$units_dir/\$template"
        args+=("\$unit")
    elif [ -x "/etc/init.d/\${unit%.service}" ]; then
        init_scripts+=("/etc/init.d/\${unit%.service}")
    else
        echo "systemctl: no unit \$unit" >&2; exit 5
    fi
done
# The pool's haproxy and target, which the instances name.
for unit in /lib/systemd/system/tovrel-pool*; do
    [ -f "\$units_dir/\${unit##*/}" ] || awk '/^# Hardening/ { sandbox = 1 } /^\\[Install\\]/ { sandbox = 0 } !sandbox' "\$unit" > "\$units_dir/\${unit##*/}"
done
# What the system manager makes for a unit and a user manager makes
# elsewhere: RuntimeDirectory= below /run.
for dir in \$(sed -n 's/^RuntimeDirectory=//p' "\$units_dir"/*.service 2>/dev/null); do mkdir -p "/run/\$dir"; done
/usr/bin/systemctl --user daemon-reload
# Run by hand, not handed back to systemctl by Debian's init-functions.
for script in "\${init_scripts[@]}"; do SYSTEMCTL_SKIP_REDIRECT=1 "\$script" "\$verb"; done
[ "\$units" -eq "\${#init_scripts[@]}" ] || exec /usr/bin/systemctl --user "\${args[@]}"
EOF
chmod 755 /usr/local/sbin/systemctl
cat > /usr/local/sbin/apt-get <<'EOF'
#!/bin/sh
# apt-get install PACKAGE...: the packages are on this machine already.
[ "$1" = install ] || exit 0
shift
for package; do
    case $package in -*) continue ;; esac
    dpkg-query -W -f='${Status}\n' "$package" | grep -q 'install ok installed' || { echo "$package is not installed" >&2; exit 100; }
done
EOF
chmod 755 /usr/local/sbin/apt-get
# The editor does what the README says to write into each file; for the
# second edit of cntlm.conf, it takes the lines that cntlm -M printed on
# the terminal.
cat > /usr/local/bin/editor <<EOF
#!/bin/bash
set -eu
file=\$1
case \$file in
/etc/squid/proxy-login.conf)
    sed -i 's|^cache_peer .*|cache_peer proxy.example.com parent 3128 0 no-query no-digest default login=alice:open%20sesame|' "\$file" ;;
/etc/cntlm.conf)
    if grep -q '^Username[[:space:]]*USER\$' "\$file"; then
        sed -i -e 's/^Username[[:space:]].*/Username alice/' -e 's/^Domain[[:space:]].*/Domain EXAMPLE/' \
            -e 's/^Proxy[[:space:]].*/Proxy proxy.example.com:3128/' "\$file"
    else
        lines=\$(tr -d '\r' < "$T/terminal" | awk '/^-+\[ Profile/ { inside = 1; next } /^---/ { inside = 0 } inside')
        [ -n "\$lines" ] || { echo "editor: cntlm -M printed no lines" >&2; exit 1; }
        awk -v lines="\$lines" '/^Pass(NT|LM|NTLMv2)[ \t]/ { next } /^Auth[ \t]/ { print lines; next } { print }' "\$file" > "\$file.new"
        cat "\$file.new" > "\$file" && rm "\$file.new"
    fi ;;
*) echo "editor: the README says nothing to write into \$file" >&2; exit 1 ;;
esac
EOF
chmod 755 /usr/local/bin/editor

# ------------------------------------------------------------ the recipe
mkdir -p "$T/home-dir"
printf '%s\n' "$commands" > "$T/recipe.sh"
echo "== the recipe $recipe${without_systemd:+ without systemd}:"
cat "$T/recipe.sh"
echo "=="
# On a terminal (script), as a person runs it, and typing alice's password
# when cntlm asks for it.
mkfifo "$T/keyboard"
(
    exec 3>"$T/keyboard"
    if [[ $commands == *"cntlm -c"*" -M "* ]] && wait_until 60 grep -q 'Password:' "$T/terminal" 2>/dev/null; then
        printf 'open sesame\n' >&3
    fi
    exec sleep infinity
) &
keyboard=$!
pids+=("$keyboard")
# Each command is shown (+ ...) before it runs; one that fails does not
# end the recipe (a person would read on), and what the recipe printed and
# did is checked below. Its last curl ends with status 28 by design.
status=0
(cd "$T/home-dir" && HOME=/root timeout 240 script -qefc "bash -x $T/recipe.sh" "$T/terminal" < "$T/keyboard" > /dev/null) || status=$?
kill "$keyboard" 2>/dev/null || true
said=$(tr -d '\r' < "$T/terminal")
echo "$said"
[ "$status" -ne 124 ] || fail "the recipe did not end within 240 seconds"

# ------------------------------------------------- what it must have done
# through_local_proxy: ssh to git.example.com with tovrel-inetd through
# the local proxy on 127.0.0.1:3128 that the password recipes set up.
expect_line() { grep -qx -- "$1" <<<"$said" || fail "the recipe did not print '$1'"; }
case $recipe in
    proxy-check)
        expect_line 200 ;;
    ssh)
        expect_line "$(hostname)"
        [ -d "$T/home-dir/project/.git" ] || fail "git clone made no project/.git" ;;
    browser-pool)
        expect_line 200
        for port in 10801 10840; do
            [ "$(ss -Hltn "sport = :$port" | awk '{ print $4 }')" = "127.0.0.1:$port" ] || fail "no instance on 127.0.0.1:$port only"
        done
        [ "$(ss -Hltn 'sport = :1080' | awk '{ print $4 }')" = "127.0.0.1:1080" ] || fail "haproxy is not on 127.0.0.1:1080 only" ;;
    team-pool)
        wait_until 20 listening 2022 || fail "haproxy does not listen on port 2022"
        out=$(ssh -o BatchMode=yes -o HostKeyAlias=git.example.com -p 2022 alice@10.0.0.2 hostname) \
            || fail "ssh through the gateway's port 2022 failed"
        [ "$out" = "$(hostname)" ] || fail "ssh through port 2022 printed: $out" ;;
    dns)
        grep -q '^example\.org\..*IN[[:space:]]*A[[:space:]]*198\.18\.0\.2$' <<<"$said" || fail "dig did not show example.org's address"
        [ "$(getent ahostsv4 example.org | awk 'NR == 1 { print $1 }')" = 198.18.0.2 ] \
            || fail "this machine does not resolve example.org through the relay" ;;
    password-basic | password-ntlm)
        expect_line 200
        out=$(ssh -o BatchMode=yes -o ProxyCommand='/usr/bin/tovrel-inetd %h %p 127.0.0.1 3128' alice@git.example.com hostname) \
            || fail "ssh through the local proxy failed"
        [ "$out" = "$(hostname)" ] || fail "ssh through the local proxy printed: $out" ;;
    *) fail "no check for the recipe $recipe" ;;
esac
echo "the recipe $recipe${without_systemd:+ without systemd} did what the README says"
