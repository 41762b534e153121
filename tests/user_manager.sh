# Sourced by the tests that run units under a real systemd: a user manager,
# with a session bus of its own, standing in for the system manager.
#
#   start_user_manager DIR LOGDIR   starts dbus-daemon and systemd --user,
#                                   everything in DIR; exports the XDG_*
#                                   and DBUS_SESSION_BUS_ADDRESS variables
#                                   that systemctl --user needs; fails the
#                                   test (fail) when one does not start
#   stop_user_manager               stops what runs in the manager's control
#                                   groups and removes them
#   wait_until SECONDS COMMAND...   true once COMMAND succeeds
#
# The caller runs in a mount namespace of its own, with /run on a tmpfs:
# the manager refuses to start unless /run/systemd/system says that the
# system was booted with systemd, which is made here. Its control groups
# are this run's own, below the caller's: a manager makes its units'
# groups below its own, and two runs' managers in one group would take each
# other's units (tovrel-pool@10801.service) for their own. The caller's
# shell stays where it is; the manager moves itself before it starts.

user_manager_groups=()

# wait_until SECONDS COMMAND...: true once COMMAND succeeds, checked every
# 50 ms for at most SECONDS.
wait_until() {
    local limit=$(($1 * 20)) i
    shift
    for ((i = 0; i < limit; i++)); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

start_user_manager() {
    local dir=$1 logs=$2 controllers path base group
    mkdir -p /run/systemd/system
    while IFS=: read -r _ controllers path; do
        case $controllers in
            "") base=/sys/fs/cgroup/unified ;;
            name=systemd) base=/sys/fs/cgroup/systemd ;;
            *) base=/sys/fs/cgroup/${controllers%%,*} ;;
        esac
        [ -e "$base${path%/}/cgroup.procs" ] || continue
        group=$base${path%/}/tovrel-test-$$
        mkdir "$group" 2>/dev/null || continue
        user_manager_groups+=("$group")
    done < /proc/self/cgroup
    export XDG_RUNTIME_DIR=$dir/runtime XDG_CONFIG_HOME=$dir/config XDG_DATA_HOME=$dir/data
    export XDG_STATE_HOME=$dir/state XDG_CACHE_HOME=$dir/cache
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
    # Open to all, as the system manager's are: a service that has dropped
    # to its own user (squid) tells the manager through the notify socket in
    # there that it is ready.
    mkdir -m 755 "$XDG_RUNTIME_DIR"
    mkdir -p "$XDG_CONFIG_HOME/systemd/user"
    dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile > "$logs/dbus.log" 2>&1 &
    pids+=($!)
    wait_until 20 test -S "$XDG_RUNTIME_DIR/bus" || fail "dbus-daemon did not start: $(cat "$logs/dbus.log")"
    sh -c 'for group; do echo $$ > "$group/cgroup.procs" 2>/dev/null || true; done; exec /lib/systemd/systemd --user' \
        sh "${user_manager_groups[@]}" > "$logs/systemd.log" 2>&1 &
    pids+=($!)
    wait_until 20 user_manager_up || fail "systemd --user did not start: $(cat "$logs/systemd.log")"
    chmod 777 "$XDG_RUNTIME_DIR/systemd/notify"
}

user_manager_up() { busctl --user status org.freedesktop.systemd1 > /dev/null 2>&1; }

# It fails nothing: it runs in the callers' exit traps, under set -e.
stop_user_manager() {
    local group left i
    for ((i = 0; i < 200; i++)); do
        left=$(for group in "${user_manager_groups[@]}"; do find "$group" -name cgroup.procs -exec cat {} + 2>/dev/null; done) || true
        [ -z "$left" ] || kill $left 2>/dev/null || true
        for group in "${user_manager_groups[@]}"; do
            [ ! -d "$group" ] || find "$group" -depth -type d -exec rmdir {} + 2>/dev/null || true
        done
        left=$(for group in "${user_manager_groups[@]}"; do [ ! -d "$group" ] || echo "$group"; done) || true
        [ -n "$left" ] || return 0
        sleep 0.05
    done
}
