#!/bin/sh
# Runs a command (the test suite) in a private network namespace in which
# only loopback is up: whatever a test sends beyond loopback fails there
# instead of leaving the machine. As root a network namespace suffices;
# otherwise a user namespace comes with it. Where neither can be made the
# command runs in the machine's network, and this says so.
# usage: tools/sealed-network.sh COMMAND [ARGS...]
PATH="$PATH:/usr/sbin:/sbin"
export PATH
if [ -n "${SOFTPHONE_SEALED_NETWORK:-}" ]; then
  exec "$@"
fi
for flags in -n -rn; do
  if unshare $flags sh -c 'ip link set lo up' >/dev/null 2>&1; then
    SOFTPHONE_SEALED_NETWORK=1
    export SOFTPHONE_SEALED_NETWORK
    exec unshare $flags sh -c 'ip link set lo up && exec "$@"' sealed-network "$@"
  fi
done
echo "NOTICE: no private network namespace could be made (unshare -n needs root, unshare -rn user namespaces," \
     "and ip from iproute2): the tests run in the machine's own network" >&2
exec "$@"
