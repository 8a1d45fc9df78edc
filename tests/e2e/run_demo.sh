#!/bin/sh
# Runs the demo ($1) in a loopback of its own where the machine allows one, so that its Loader
# port meets no other Loader; else as it is.
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$0"' "$1"
fi
exec "$1"
