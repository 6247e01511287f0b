#!/bin/sh
# Runs the session tests against real desktop services: a private D-Bus
# session with a throwaway login keyring, unlocked by gnome-keyring-daemon,
# in a temporary HOME; then the no-service cases with no bus at all.
# Both daemons end with the session.
set -eu
bin="$1"
home=$(mktemp -d)
runtime=$(mktemp -d)
trap 'rm -rf "$home" "$runtime"' EXIT INT TERM
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$runtime"
chmod 0700 "$runtime"

dbus-run-session -- sh -c '
  set -eu
  eval "$(printf test-pass | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  exec "$0" --gtest_filter="Keyring*:Portal*"
' "$bin"

DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/no-bus-here" "$bin" --gtest_filter="NoService*"
