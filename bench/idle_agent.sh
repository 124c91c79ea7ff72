#!/usr/bin/env bash
# Idle cost of a registered agent: CPU seconds and peak resident memory of
# the agent process over a period (default 600 s), read from /proc. The agent
# runs as in the demo (scripts/sandbox.sh): unprivileged, stand-in macOS
# tools, the fake organisation on the build's loopback address.
#
#   bash bench/idle_agent.sh [SECONDS]
# QOVI_BUILD_DIR names another build (configured with its own loopback
# QOVI_BASE_URL) to measure instead of the local preset's.
# Target: under 0.1% of one core and under 12 MiB resident.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sandbox.sh
sandbox_enter "$@"
seconds=${1:-600}
bin=${QOVI_BUILD_DIR:-build/local}
if [ -z "${QOVI_BUILD_DIR:-}" ]; then
  cmake --preset local >/dev/null
fi
cmake --build "$bin" --target qovi qovi-fake-service >/dev/null
sandbox_make "$bin" qovi-idle

sandbox_start "$bin/tests/e2e/qovi-fake-service" "$port" acme-7 1234 >/dev/null 2>&1
sandbox_start_as_user "$program" _agent >/dev/null 2>"$work/agent.err"
agent=${sandbox_pids[-1]}
sandbox_wait_for_socket
sandbox_register "$agent"

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
# The first collection pass is start-up work, not idling: measure after it.
sandbox_sleep 5
start=$(cpu)
sandbox_sleep "$seconds"
end=$(cpu)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$agent/status")
rss=$(awk '/VmRSS/ {print $2}' "/proc/$agent/status")
awk -v s="$start" -v e="$end" -v t="$ticks" -v p="$seconds" -v h="$hwm" -v r="$rss" 'BEGIN {
  cpu = (e - s) / t
  printf "idle %d s: cpu %.3f s (%.4f%% of one core), peak rss %.1f MiB, rss now %.1f MiB\n",
         p, cpu, 100 * cpu / p, h / 1024, r / 1024
}'
