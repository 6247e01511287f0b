#!/bin/sh
# Runs the session tests against real desktop services: a private D-Bus
# session with a throwaway login keyring, unlocked by gnome-keyring-daemon,
# in a temporary HOME; then the no-service cases with no bus at all.
# Both daemons end with the session. The bus is the tests' own
# (session-bus.conf): a portal or keyring installed on the machine is never
# started by it, so the fake portal gets its name whatever is installed.
set -eu
bin="$1"
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d)
runtime=$(mktemp -d)
trap 'rm -rf "$home" "$runtime"' EXIT INT TERM
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$runtime"
chmod 0700 "$runtime"

dbus-run-session --config-file="$here/session-bus.conf" -- sh -c '
  set -eu
  # Nothing can be activated: only the bus itself is listed.
  names=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListActivatableNames | grep -c "string ")
  [ "$names" = 1 ] || { echo "the test bus can start $names services"; exit 1; }
  . "$1/keyring_session.sh"
  exec "$0" --gtest_filter="Keyring*:Portal*"
' "$bin" "$here"

DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/no-bus-here" "$bin" --gtest_filter="NoService*"
