# Sourced through orvane_start_services (rig/lib.sh). The system cupsd on localhost:631, the project's test backend, and an
# IPP Everywhere printer simulator (ippeveprinter) for the real IPP path.
# Exports ORVANE_CUPS_FIXTURES (PPDs), ORVANE_CUPS_BACKEND_DIR (where test queues keep their
# backend folders) and ORVANE_IPPEVE_URI (the simulator's printer URI).

cups_scheduler_running() { lpstat -r 2>/dev/null | grep -q "scheduler is running"; }

# A backend already in place belongs to another run that shares the scheduler: leave it to that run.
if ! cmp -s "$ORVANE_RIG/cups/orvanetest" /usr/lib/cups/backend/orvanetest; then
  install -m 0700 "$ORVANE_RIG/cups/orvanetest" /usr/lib/cups/backend/orvanetest
  on_exit "rm -f /usr/lib/cups/backend/orvanetest"
fi

if ! cups_scheduler_running; then
  cupsd -f &
  orvane_cupsd_pid=$!
  on_exit "kill $orvane_cupsd_pid; wait $orvane_cupsd_pid 2>/dev/null"
  for _ in $(seq 1 200); do
    cups_scheduler_running && break
    sleep 0.05
  done
  cups_scheduler_running || { echo "cupsd did not start" >&2; exit 1; }
fi

export ORVANE_CUPS_FIXTURES="$ORVANE_RIG/cups"
export ORVANE_CUPS_BACKEND_DIR="$ORVANE_TEST_TMP/cups-backend"
mkdir -p "$ORVANE_CUPS_BACKEND_DIR"
# Queues that a crashed test of this run left behind (another run may share the scheduler).
orvane_cleanup_queues() {
  lpstat -v 2>/dev/null | grep -F -e "orvanetest:$ORVANE_CUPS_BACKEND_DIR/" -e "${ORVANE_IPPEVE_URI:-/nothing/}" |
    sed -n 's/^device for \([^:]*\):.*/\1/p' | xargs -r -n 1 lpadmin -x
}
on_exit "orvane_cleanup_queues"

# ippeveprinter wants a D-Bus even with DNS-SD off: give it a private one.
orvane_ipp_dbus="$ORVANE_TEST_TMP/ipp-dbus"
mkdir -p "$orvane_ipp_dbus/spool"
dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$orvane_ipp_dbus/address" 4>"$orvane_ipp_dbus/pid"
on_exit "kill \$(cat '$orvane_ipp_dbus/pid')"
# A port nobody listens on.
while :; do
  orvane_ipp_port=$((20000 + RANDOM % 30000))
  (: </dev/tcp/127.0.0.1/"$orvane_ipp_port") 2>/dev/null || break
done
DBUS_SYSTEM_BUS_ADDRESS="$(head -n 1 "$orvane_ipp_dbus/address")" \
  ippeveprinter -n localhost -p "$orvane_ipp_port" -r off -d "$orvane_ipp_dbus/spool" -k -c /bin/true \
  -P "$ORVANE_RIG/cups/labels.ppd" "Orvane IPP Test" >"$orvane_ipp_dbus/log" 2>&1 &
orvane_ipp_pid=$!
on_exit "kill $orvane_ipp_pid; wait $orvane_ipp_pid 2>/dev/null"
export ORVANE_IPPEVE_URI="ipp://localhost:$orvane_ipp_port/ipp/print"
for _ in $(seq 1 200); do
  ipptool -q "$ORVANE_IPPEVE_URI" get-printer-attributes.test 2>/dev/null && break
  sleep 0.05
done
ipptool -q "$ORVANE_IPPEVE_URI" get-printer-attributes.test 2>/dev/null || {
  echo "ippeveprinter did not answer on $ORVANE_IPPEVE_URI:" >&2
  cat "$orvane_ipp_dbus/log" >&2
  exit 1
}
