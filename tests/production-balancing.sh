#!/usr/bin/env bash
# nginx balancing over three PHP-FPM hosts, each a network namespace on a
# bridge: one host is taken out in the middle of a short load run, and no
# client gets an error. Exits 77 (skipped) when not root.
#   production-balancing.sh SOURCE_DIR CATALOG_DIR
set -euo pipefail
readonly SECONDS_OF_LOAD=6 CLIENTS=12 STOP_AFTER_S=2

run() {
  local client=$source_dir/bench/server/loadclient.py outcome
  python3 "$client" --seconds $SECONDS_OF_LOAD --clients $CLIENTS --processes 2 \
    --expect-image "$(stat -c %s "$catalog"/stick-hw2-1.1.0.bin)" >"$STICK_HOSTS_STATE/load.json" &
  local load=$!
  sleep $STOP_AFTER_S
  kill -TERM "$(cat "$STICK_HOSTS_STATE/php2.pid")"
  wait $load
  outcome=$(cat "$STICK_HOSTS_STATE/load.json")
  echo "load: $outcome"
  python3 - "$outcome" <<'PY' || return 1
import json, sys
outcome = json.loads(sys.argv[1])
assert outcome["errors"] == 0, "clients got errors: %s" % outcome["error_kinds"]
assert outcome["replies"] > 0, "no replies"
PY
  local i served
  for i in 1 2 3; do
    served=$(grep -c 'answer=update' "$STICK_HOSTS_STATE/php$i/root/var/log/arcade-stick/requests.log" || true)
    echo "host $i answered $served"
    [ "$served" -gt 0 ] || { echo "host $i answered nothing"; return 1; }
  done
  # The stopped host is gone and the others served on after it.
  set -- $STICK_HOSTS
  [ -z "$(ip netns pids "$2")" ] || { echo "host 2 still runs"; return 1; }
}

# run-hosts calls this script again, with --inside, in the balancer's
# namespace.
if [ "$1" = --inside ]; then
  source_dir=$2 catalog=$3
  run
  exit
fi
source_dir=$1 catalog=$2
exec "$source_dir/updateserver/deploy/run-hosts" --catalog "$catalog" --hosts 3 --for 90 \
  -- "$0" --inside "$source_dir" "$catalog"
