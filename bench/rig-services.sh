# Sourced by the bench scripts: starts the rig's services as rig/test does, from the setup
# scripts given as arguments (rig/setup.d/*.sh), and stops them when the script exits.
# Expects `root` (the source tree).
cleanups=()
on_exit() { cleanups+=("$1"); }
run_cleanups() {
  local i
  for ((i=${#cleanups[@]}-1; i>=0; i--)); do eval "${cleanups[$i]}" || true; done
}
trap run_cleanups EXIT
# As rig/test gives it to the setup scripts. Usage: orvane_wait_for TRIES PID WHAT LOG -- COMMAND...
orvane_wait_for() {
  local tries=$1 pid=$2 what=$3 log=$4
  shift 5
  local _
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  "$@" && return 0
  echo "$what did not come up; its log:" >&2
  cat "$log" >&2
  exit 1
}
export ORVANE_RIG="$root/rig"
export ORVANE_TEST_TMP="$(mktemp -d /tmp/orvane-bench.XXXXXX)"
on_exit "rm -rf '$ORVANE_TEST_TMP'"
for script in "$@"; do
  # shellcheck source=/dev/null
  source "$script"
done
