# Sourced (rig/lib.sh) after 10-keyring.sh and 30-desktop.sh. A system tray for the application's
# tests: a StatusNotifierItem host (gtk-sni-tray-standalone, with its own watcher) on the run's
# private session bus and on its display. Exports ORVANE_TRAY_PID; stops the host on exit.

if [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "40-tray.sh needs the display (30-desktop.sh) and the session bus (10-keyring.sh)" >&2
  exit 1
fi

orvane_tray_dir="$ORVANE_TEST_TMP/tray"
mkdir -p "$orvane_tray_dir/home"
orvane_tray_watcher_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q 'boolean true'
}
if orvane_tray_watcher_owned; then
  echo "40-tray.sh: the run's session bus already has a tray watcher; not starting another" >&2
  exit 1
fi

HOME="$orvane_tray_dir/home" gtk-sni-tray-standalone -w --bottom --size 32 \
  >"$orvane_tray_dir/host.log" 2>&1 &
export ORVANE_TRAY_PID=$!
on_exit "kill $ORVANE_TRAY_PID; wait $ORVANE_TRAY_PID 2>/dev/null"

echo "Waiting for the tray host (org.kde.StatusNotifierWatcher on the run's session bus)..." >&2
orvane_wait_for 500 "$ORVANE_TRAY_PID" "The tray host on $DISPLAY" "$orvane_tray_dir/host.log" -- orvane_tray_watcher_owned
echo "The tray host is up (pid $ORVANE_TRAY_PID)." >&2
