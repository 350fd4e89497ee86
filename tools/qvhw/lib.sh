# shellcheck shell=bash
# What ./qvhw and its stage scripts share: messages, configure and build, the test
# stages' counts, and apt-get that waits for the package lock. Sourced, never run.
# The caller sets ROOT (the checkout) and JOBS (parallelism) first.

say() { printf 'qvhw: %s\n' "$*"; }
die() {
    printf 'qvhw: %s\n' "$*" >&2
    exit 1
}

# configure DIR [cmake arguments...]
configure() {
    local dir="$1"
    shift
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@"
}

# build_in DIR [ninja targets...]: builds what is configured in DIR (everything by default).
build_in() {
    local dir="$1"
    shift
    ninja -C "$dir" ${QVHW_JOBS:+-j"$QVHW_JOBS"} "$@"
}

# --- The package lock ------------------------------------------------------------------
# A fresh Debian machine often holds it at boot (unattended upgrades), and two set-ups at
# once collide: apt-get would end with exit 100. Instead the set-up says who holds it
# and waits, QVHW_APT_LOCK_WAIT seconds at most (600).
APT_LOCKS=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
    /var/cache/apt/archives/lock)

# lock_holder: "COMMAND (pid PID)" of a process holding one of the package locks, or "".
lock_holder() {
    command -v lslocks >/dev/null || return 0
    local lock
    for lock in "${APT_LOCKS[@]}"; do
        lslocks --noheadings --raw --output COMMAND,PID,PATH 2>/dev/null |
            awk -v path="$lock" '$3 == path { printf "%s (pid %s)\n", $1, $2; exit }' |
            grep . && return 0
    done
    return 0
}

wait_for_package_lock() {
    local limit="${QVHW_APT_LOCK_WAIT:-600}" start=$SECONDS holder told=""
    while holder="$(lock_holder)" && [ -n "$holder" ]; do
        if [ -z "$told" ]; then
            say "waiting for the package lock, held by $holder (at most $limit s; unattended upgrades at boot hold it for a few minutes)"
            told=1
        fi
        [ $((SECONDS - start)) -lt "$limit" ] ||
            die "the package lock is still held by $holder after $limit s: wait for it to end, then run the command again"
        sleep 2
    done
}

# apt_get ARGS...: apt-get once the lock is free; apt-get itself also waits (and says so)
# should another process take the lock in between.
apt_get() {
    wait_for_package_lock
    apt-get -o DPkg::Lock::Timeout="${QVHW_APT_LOCK_WAIT:-600}" "$@"
}

# --- Test stages -----------------------------------------------------------------------
# Each stage adds its name and result to STAGE_NAMES/STAGE_RESULTS, its counts to
# TOTAL_PASSED/TOTAL_FAILED, and its name to FAILED_STAGES when anything failed.
STAGE_NAMES=()
STAGE_RESULTS=()
TOTAL_PASSED=0
TOTAL_FAILED=0
FAILED_STAGES=()

# record_stage NAME RESULT PASSED FAILED
record_stage() {
    STAGE_NAMES+=("$1")
    STAGE_RESULTS+=("$2")
    TOTAL_PASSED=$((TOTAL_PASSED + $3))
    TOTAL_FAILED=$((TOTAL_FAILED + $4))
    [ "$4" -eq 0 ] || FAILED_STAGES+=("$1")
}

# ctest_stage NAME DIR [ctest arguments...]: runs ctest in DIR, records the counts.
ctest_stage() {
    local name="$1" dir="$2"
    shift 2
    local log="$dir/qvhw-ctest.log" rc=0
    say "[$name] ctest $*"
    # Every test runs once: a test that fails only sometimes shows a race, not bad luck.
    (cd "$dir" && ctest --output-on-failure -j"$JOBS" --no-tests=error "$@") 2>&1 | tee "$log" ||
        rc=$?
    # "100% tests passed, 0 tests failed out of 812"
    local summary failed total
    summary="$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)"
    if [ -n "$summary" ]; then
        failed="$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")"
        total="$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")"
    else
        failed=1
        total=1
    fi
    # A stage that runs no test at all, or whose ctest fails without a count, is one failure.
    if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
        failed=1
        total=$((total + 1))
    fi
    record_stage "$name" "$((total - failed)) passed, $failed failed" "$((total - failed))" "$failed"
}

# test_stage NAME DIR "ctest arguments" [cmake arguments...]: configure, build, ctest.
test_stage() {
    local name="$1" dir="$2" ctest_args="$3"
    shift 3
    say "[$name] building in ${dir#"$ROOT"/}"
    if ! { configure "$dir" "$@" && build_in "$dir"; }; then
        say "[$name] build failed"
        record_stage "$name" "build failed" 0 1
        return 0
    fi
    # shellcheck disable=SC2086
    ctest_stage "$name" "$dir" $ctest_args
}
