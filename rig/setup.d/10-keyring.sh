# Sourced through orvane_start_services (rig/lib.sh). Starts a private session bus with an unlocked gnome-keyring Secret
# Service on it, for the keychain tests, and exports DBUS_SESSION_BUS_ADDRESS. Works as root
# and without any session bus of the caller's. Uses $ORVANE_TEST_TMP and on_exit from rig/lib.sh.

orvane_keyring_dir="$ORVANE_TEST_TMP/keyring"
mkdir -p "$orvane_keyring_dir/home" "$orvane_keyring_dir/runtime"
chmod 700 "$orvane_keyring_dir" "$orvane_keyring_dir/home" "$orvane_keyring_dir/runtime"

orvane_keyring_address="$(env HOME="$orvane_keyring_dir/home" XDG_RUNTIME_DIR="$orvane_keyring_dir/runtime" \
  dbus-daemon --session --fork --address="unix:path=$orvane_keyring_dir/runtime/bus" \
  --print-address=1 --print-pid=3 3>"$orvane_keyring_dir/bus.pid")"
on_exit "kill $(cat "$orvane_keyring_dir/bus.pid")"
export DBUS_SESSION_BUS_ADDRESS="$orvane_keyring_address"

# A throw-away password: the keyring lives only as long as this run.
env HOME="$orvane_keyring_dir/home" XDG_RUNTIME_DIR="$orvane_keyring_dir/runtime" \
  XDG_DATA_HOME="$orvane_keyring_dir/home/.local/share" \
  gnome-keyring-daemon --foreground --unlock --components=secrets \
  < <(printf '%s' "orvane-$RANDOM-$RANDOM") >"$orvane_keyring_dir/daemon.log" 2>&1 &
on_exit "kill $!"

orvane_keyring_ready=0
for _ in $(seq 1 250); do
  if dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
       org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null |
     grep -q '/org/freedesktop/secrets/collection/'; then
    orvane_keyring_ready=1
    break
  fi
  sleep 0.02
done
if [ "$orvane_keyring_ready" != 1 ]; then
  echo "gnome-keyring-daemon did not come up:" >&2
  cat "$orvane_keyring_dir/daemon.log" >&2
  exit 1
fi
unset orvane_keyring_ready orvane_keyring_address
