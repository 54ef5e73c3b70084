# Sourced through orvane_start_services (rig/lib.sh). A desktop for the application's tests: an X server (Xvfb) on a display
# number of its own and the openbox window manager on it; exports DISPLAY. Other runs share the
# machine, so the display is never a fixed number. Uses $ORVANE_TEST_TMP and on_exit from rig/lib.sh.

orvane_desktop_dir="$ORVANE_TEST_TMP/desktop"
mkdir -p "$orvane_desktop_dir"

orvane_display=""
for orvane_attempt in 1 2 3 4 5; do
  # -displayfd: the server takes the first display whose lock file it can create and prints
  # its number, so two runs starting together never pick the same one.
  rm -f "$orvane_desktop_dir/display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$orvane_desktop_dir/display" >"$orvane_desktop_dir/xvfb.log" 2>&1 &
  orvane_xvfb_pid=$!
  for _ in $(seq 1 250); do
    [ -s "$orvane_desktop_dir/display" ] && break
    kill -0 "$orvane_xvfb_pid" 2>/dev/null || break
    sleep 0.02
  done
  if [ -s "$orvane_desktop_dir/display" ] && xdpyinfo -display ":$(head -n 1 "$orvane_desktop_dir/display")" >/dev/null 2>&1; then
    orvane_display=":$(head -n 1 "$orvane_desktop_dir/display")"
    on_exit "kill $orvane_xvfb_pid; wait $orvane_xvfb_pid 2>/dev/null"
    break
  fi
  kill "$orvane_xvfb_pid" 2>/dev/null; wait "$orvane_xvfb_pid" 2>/dev/null
  echo "Xvfb did not start (attempt $orvane_attempt); retrying" >&2
done
if [ -z "$orvane_display" ]; then
  echo "Xvfb did not start; its last words:" >&2
  cat "$orvane_desktop_dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY="$orvane_display"

HOME="$orvane_desktop_dir" openbox --sm-disable >"$orvane_desktop_dir/openbox.log" 2>&1 &
orvane_openbox_pid=$!
on_exit "kill $orvane_openbox_pid; wait $orvane_openbox_pid 2>/dev/null"
# The window manager is up once it has announced itself on the root window.
orvane_wm_announced() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
orvane_wait_for 250 "$orvane_openbox_pid" "openbox on $DISPLAY" "$orvane_desktop_dir/openbox.log" -- orvane_wm_announced
unset orvane_attempt orvane_display
