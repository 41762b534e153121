#!/usr/bin/env bash
# The files of /etc/tovrel as systemd and as sh read them, and the pool run
# both ways, with the installed tree:
#
#   packaging_conf_test.sh TREE
#
# - Every example configuration file gives the same values to a unit's
#   EnvironmentFile= as to sh's "." (a value with blanks in double quotes).
# - tovrel-pool@PORT.service, as installed, started by a real systemd (a user
#   manager: the example's quoted ARGUMENTS reach the tool as separate
#   arguments), listens on 127.0.0.1:PORT and serves through tinyproxy.
# - tovrel-pool-run starts the same instances from the same file without
#   systemd, on 127.0.0.1 only (the file's ADDRESS), and SIGTERM to the
#   pid it names stops them all.
#
# Root only: it runs in a network and a mount namespace of its own, where
# the user manager finds the marker of a system booted with systemd
# (/run/systemd/system, on a tmpfs over /run that only this namespace sees)
# and the pool's ports are free.
set -euo pipefail

. "$(dirname "$0")/user_manager.sh"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

tree=$(cd "$1" && pwd)
if [ "$(id -u)" -ne 0 ]; then
    [ "${CI:-}" != true ] || fail "needs root under CI=true (network and mount namespaces)"
    echo "SKIP: needs root: it runs systemd and the pool in network and mount namespaces of its own"
    exit 77
fi
if [ -z "${TOVREL_CONF_TEST_INSIDE:-}" ]; then
    exec env TOVREL_CONF_TEST_INSIDE=1 unshare --mount --net -- "$BASH" "$0" "$@"
fi
mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs /run
ip link set lo up

examples=$tree/share/doc/tovrel/examples
scratch=$(mktemp -d /tmp/tovrel-conf-test.XXXXXX)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    stop_user_manager
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

listening() { [ -n "$(ss -Hltn "sport = :$1")" ]; }

# ---------------------------------------------------------------- peers
web_port=18080 proxy_port=13128
mkdir "$scratch/web"
head -c 200000 /dev/urandom > "$scratch/web/file"
python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$scratch/web" > "$scratch/web.log" 2>&1 &
pids+=($!)
printf 'Port %s\nListen 127.0.0.1\nAllow 127.0.0.1\nPidFile "%s"\nLogFile "%s"\n' \
    "$proxy_port" "$scratch/tinyproxy.pid" "$scratch/tinyproxy.log" > "$scratch/tinyproxy.conf"
tinyproxy -d -c "$scratch/tinyproxy.conf" > "$scratch/tinyproxy.out" 2>&1 &
pids+=($!)
wait_until 20 listening "$web_port" || fail "the web server did not listen: $(cat "$scratch/web.log")"
wait_until 20 listening "$proxy_port" || fail "tinyproxy did not listen: $(cat "$scratch/tinyproxy.out")"

# fetch_through SOCKS_PORT: the file through the SOCKS server on that port.
fetch_through() {
    curl --silent --show-error --max-time 20 --socks5 "127.0.0.1:$1" -o "$scratch/fetched" \
        "http://127.0.0.1:$web_port/file" || fail "curl through 127.0.0.1:$1 failed"
    cmp -s "$scratch/fetched" "$scratch/web/file" || fail "the file through 127.0.0.1:$1 is not the one served"
}
# only_on_loopback PORT: the port's listener is on 127.0.0.1 alone, and an
# address of this machine outside 127.0.0.0/8 is refused.
only_on_loopback() {
    local addresses
    addresses=$(ss -Hltn "sport = :$1" | awk '{ print $4 }')
    [ "$addresses" = "127.0.0.1:$1" ] || fail "port $1 listens on: $addresses"
    if timeout 5 bash -c 'exec 3<>/dev/tcp/198.18.0.2/$0' "$1" 2>/dev/null; then
        fail "port $1 is reached on 198.18.0.2, an address of this machine outside 127.0.0.0/8"
    fi
}
ip address add 198.18.0.2/32 dev lo

# ------------------------------------------------------ a user manager
export HOME=$scratch/home
mkdir -p "$HOME"
start_user_manager "$scratch" "$scratch"
units=$XDG_CONFIG_HOME/systemd/user

# ------------------------------------- every example, systemd against sh
# The NAME=value lines of a file as "NAME=value" lines, sorted: those the
# environment has of the names the file sets.
names_of() { sed -n 's/^\([A-Z_][A-Z_0-9]*\)=.*/\1/p' "$1"; }
only_names() { grep -E "^($(names_of "$1" | paste -sd '|'))=" | sort; }
checked=0
for example in "$examples"/tovrel*.conf.example "$examples"/braidel.conf.example; do
    name=$(basename "$example" .conf.example)
    printf '[Service]\nType=oneshot\nEnvironmentFile=%s\nExecStart=/usr/bin/env\nStandardOutput=file:%s\n' \
        "$example" "$scratch/$name.systemd" > "$units/env-$name.service"
    systemctl --user daemon-reload
    systemctl --user start "env-$name.service" || fail "env-$name.service failed: $(cat "$scratch/systemd.log")"
    systemd_values=$(only_names "$example" < "$scratch/$name.systemd")
    sh_values=$(env -i sh -c 'set -a; . "$0"; env' "$example" | only_names "$example")
    [ -n "$sh_values" ] || fail "sh read no values from $example"
    [ "$systemd_values" = "$sh_values" ] || fail "$example: systemd reads
$systemd_values
and sh reads
$sh_values"
    checked=$((checked + 1))
done
[ "$checked" -ge 7 ] || fail "only $checked example files in $examples"
grep -qx 'ARGUMENTS=proxy.example.com 3128' "$scratch/tovrel-pool.systemd" \
    || fail "the pool's ARGUMENTS as systemd reads them: $(grep ARGUMENTS "$scratch/tovrel-pool.systemd")"

# ---------------------------------------- the pool unit under systemd
# The installed unit with the file it reads in this test's folder, and
# without its sandbox, which a user manager cannot set up: its command line
# and its reading of the file are the installed ones.
sed "s|^ARGUMENTS=.*|ARGUMENTS=\"127.0.0.1 $proxy_port\"|" "$examples/tovrel-pool.conf.example" > "$scratch/pool.conf"
awk -v conf="$scratch/pool.conf" '
    /^EnvironmentFile=/ { print "EnvironmentFile=" conf; next }
    /^# Hardening/ { sandbox = 1 }
    /^\[Install\]/ { sandbox = 0 }
    !sandbox' "$tree/lib/systemd/system/tovrel-pool@.service" > "$units/tovrel-pool@.service"
grep -q '^ExecStart=.*\$ARGUMENTS \${ADDRESS}:%i$' "$units/tovrel-pool@.service" \
    || fail "the pool unit's ExecStart changed: $(grep ExecStart "$units/tovrel-pool@.service")"
systemctl --user daemon-reload
systemctl --user start tovrel-pool@10801.service tovrel-pool@10802.service \
    || fail "the pool's instances did not start: $(systemctl --user status 'tovrel-pool@*' | cat)"
for port in 10801 10802; do
    wait_until 20 listening "$port" || fail "tovrel-pool@$port did not listen: $(systemctl --user status "tovrel-pool@$port" | cat)"
    pid=$(systemctl --user show -p MainPID --value "tovrel-pool@$port.service")
    argv=$(tr '\0' ' ' < "/proc/$pid/cmdline")
    [ "$argv" = "$tree/bin/tovrel-socks5server 127.0.0.1 $proxy_port 127.0.0.1:$port " ] \
        || fail "tovrel-pool@$port runs: $argv"
    only_on_loopback "$port"
    fetch_through "$port"
done
systemctl --user stop tovrel-pool@10801.service tovrel-pool@10802.service

# ------------------------------------------- the pool without systemd
# pool_of FIRST_PORT: the pool's file for three instances from FIRST_PORT.
pool_of() {
    sed -e 's/^INSTANCES=.*/INSTANCES=3/' -e "s/^FIRST_PORT=.*/FIRST_PORT=$1/" "$scratch/pool.conf" > "$scratch/pool-$1.conf"
    echo "$scratch/pool-$1.conf"
}
# It returns once every instance listens, and names the pid that keeps them.
"$tree/libexec/tovrel/tovrel-pool-run" "$(pool_of 10811)" > "$scratch/pool-run.log" 2>&1 \
    || fail "tovrel-pool-run failed: $(cat "$scratch/pool-run.log")"
keeper=$(sed -n 's/^tovrel-pool-run: 3 instances listen on 127\.0\.0\.1:10811 to 10813; kill \([0-9]*\) stops them$/\1/p' \
    "$scratch/pool-run.log")
[ -n "$keeper" ] || fail "tovrel-pool-run named no pid: $(cat "$scratch/pool-run.log")"
pids+=("$keeper")
for port in 10811 10812 10813; do
    listening "$port" || fail "tovrel-pool-run returned before $port listened: $(cat "$scratch/pool-run.log")"
    only_on_loopback "$port"
    fetch_through "$port"
done
listening 10814 && fail "tovrel-pool-run listens beyond its last port"
kill -TERM "$keeper"
for port in 10811 10812 10813; do
    wait_until 20 eval "! listening $port" || fail "an instance on $port outlived SIGTERM to tovrel-pool-run's $keeper"
done
# A port taken: status 1, and the other instances are not left running.
python3 -c 'import socket,time; s=socket.socket(); s.bind(("127.0.0.1",10822)); s.listen(); time.sleep(60)' &
taken=$!
pids+=("$taken")
wait_until 20 listening 10822 || fail "could not take port 10822"
status=0
"$tree/libexec/tovrel/tovrel-pool-run" "$(pool_of 10821)" > "$scratch/pool-run.log" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "tovrel-pool-run with a port taken: status $status, $(cat "$scratch/pool-run.log")"
grep -qE '^tovrel-pool-run: [0-2] of 3 instances listen on 127\.0\.0\.1:10821 to 10823; stopping them$' "$scratch/pool-run.log" \
    || fail "tovrel-pool-run with a port taken said: $(cat "$scratch/pool-run.log")"
for port in 10821 10823; do
    wait_until 20 eval "! listening $port" || fail "an instance on $port outlived tovrel-pool-run's failure"
done
kill "$taken" 2>/dev/null || true
"$tree/libexec/tovrel/tovrel-pool-run" "$scratch/pool.conf" extra > /dev/null 2>&1 && fail "tovrel-pool-run took two arguments"
echo "every example read alike by systemd and sh; the pool served under systemd and under tovrel-pool-run, on 127.0.0.1 only"
