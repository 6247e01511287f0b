# Sourced inside the tests' private session bus (session-bus.conf): starts a
# throwaway login keyring unlocked with "test-pass" and waits until it owns
# the Secret Service's name. That bus starts nothing on demand, so a request
# sent before the daemon has taken its name would fail instead of waiting.
eval "$(printf test-pass | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
for _ in $(seq 300); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.1
done
