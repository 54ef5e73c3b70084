# Shared by rig/test, the setup scripts in rig/setup.d and the bench scripts. Source it from bash.
# Cleanups registered with on_exit run in reverse order when the sourcing script exits.
cleanups=()
on_exit() { cleanups+=("$1"); }
run_cleanups() {
  local i
  for ((i=${#cleanups[@]}-1; i>=0; i--)); do eval "${cleanups[$i]}" || true; done
}
trap run_cleanups EXIT

# For the setup scripts: waits until a command succeeds, 20 ms between tries, while the process
# it waits on lives; otherwise prints what did not come up with its log and ends the run.
# Usage: orvane_wait_for TRIES PID WHAT LOG -- COMMAND...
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

export ORVANE_RIG="${ORVANE_RIG:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}"

# Starts the services the tests and benchmarks use, stopped again at exit: the setup scripts
# given (paths), or every script in rig/setup.d. Makes the run's scratch folder ORVANE_TEST_TMP.
# Usage: orvane_start_services PREFIX [SCRIPT...]   (PREFIX names the scratch folder in /tmp)
orvane_start_services() {
  local prefix=$1
  shift
  local scripts=("$@")
  [ ${#scripts[@]} -gt 0 ] || scripts=("$ORVANE_RIG"/setup.d/*.sh)
  ORVANE_TEST_TMP="$(mktemp -d "/tmp/$prefix.XXXXXX")"
  export ORVANE_TEST_TMP
  on_exit "rm -rf '$ORVANE_TEST_TMP'"
  local script
  for script in "${scripts[@]}"; do
    [ -e "$script" ] || continue
    # shellcheck source=/dev/null
    source "$script"
  done
}
