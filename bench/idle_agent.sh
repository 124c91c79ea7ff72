#!/usr/bin/env bash
# Idle cost of a registered agent: CPU seconds and peak resident memory of
# the agent process over a period (default 600 s), read from /proc. The agent
# runs as in the demo: unprivileged, stand-in macOS tools, the fake
# organisation on the build's loopback address.
#
#   bash bench/idle_agent.sh [SECONDS]
# QOVI_BUILD_DIR names another build (configured with its own loopback
# QOVI_BASE_URL) to measure instead of the release preset's.
# Target: under 0.1% of one core and under 12 MiB resident.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
bin=${QOVI_BUILD_DIR:-build/release}
if [ -z "${QOVI_BUILD_DIR:-}" ]; then
  cmake --preset release >/dev/null
fi
cmake --build "$bin" --target qovi qovi-fake-service >/dev/null
url=$(sed -n 's/.*kBuildBaseURL\[\] = "\(.*\)";/\1/p' "$bin/gen/internal/config/build_info.h")
port=${url##*:}

work=$(mktemp -d /tmp/qovi-idle.XXXXXX)
user=nobody
group=$(id -gn "$user")
mkdir -p "$work/home" "$work/bin"
cp -r tests/e2e/standins/. "$work/bin/"
cp "$bin/cmd/qovi/qovi" "$work/qovi"
chown -R "$user:$group" "$work"
chmod 0755 "$work"
as_user() {
  setpriv --reuid="$user" --regid="$group" --clear-groups -- \
    /usr/bin/env -i HOME="$work/home" PATH="$work/bin" LANG=C "$@"
}
"$bin/tests/e2e/qovi-fake-service" "$port" acme-7 1234 >/dev/null 2>&1 &
service=$!
# Started directly (not through the function) so that $! is the agent itself:
# setpriv and env exec into it.
setpriv --reuid="$user" --regid="$group" --clear-groups -- \
  /usr/bin/env -i HOME="$work/home" PATH="$work/bin" LANG=C "$work/qovi" _agent >/dev/null 2>"$work/agent.err" &
agent=$!
trap 'kill $agent $service 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do [ -S "$work/home/.qovi/qovi.sock" ] && break; sleep 0.1; done
as_user "$work/qovi" register --org acme-7 --pin 1234 --quiet >/dev/null
if [ "$(readlink "/proc/$agent/exe")" != "$work/qovi" ]; then
  echo "idle_agent: process $agent is not the agent" >&2
  exit 1
fi

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
# The first collection pass is start-up work, not idling: measure after it.
sleep 5
start=$(cpu)
sleep "$seconds"
end=$(cpu)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$agent/status")
rss=$(awk '/VmRSS/ {print $2}' "/proc/$agent/status")
awk -v s="$start" -v e="$end" -v t="$ticks" -v p="$seconds" -v h="$hwm" -v r="$rss" 'BEGIN {
  cpu = (e - s) / t
  printf "idle %d s: cpu %.3f s (%.4f%% of one core), peak rss %.1f MiB, rss now %.1f MiB\n",
         p, cpu, 100 * cpu / p, h / 1024, r / 1024
}'
