#!/usr/bin/env bash
# The registered agent (all collectors, stand-in macOS tools, the fake
# organisation on the build's loopback address, as bench/idle_agent.sh runs
# it) tailing a busy nginx's access log, written by bench/access_log_writer
# at a steady rate. The agent finds the log where Homebrew's nginx writes it,
# /opt/homebrew/var/log/nginx/access.log: it runs in a mount namespace of
# its own in which a tmpfs covers /opt and the log directory is bound there,
# so its built-in nginx module reads it as on a Mac.
#
#   bash bench/agent_load.sh cpu      (the default)
#     Its CPU over 120 s of idling, then while 1,500 lines a second are
#     written for 120 s and until the service has them all; prints the CPU
#     per line less the idle CPU of the same span, and the peak resident
#     memory. Targets: at most 10 us per line and 24 MiB. The CPU target is
#     set for a machine on which RE2 alone matches these lines in 2 us: the
#     gauge log_pipeline_bench measures it on this machine afterwards and
#     the figure is also given scaled to that machine.
#   bash bench/agent_load.sh memory
#     Resident and anonymous memory before, at the peak of and 150 s after a
#     60 s burst of 1,500 lines a second. Target: back within 2 MiB of before.
#
# Both start measuring once the run's first passes are over (the inventory
# pass comes 120 s after the start). QOVI_LOAD_RATE and QOVI_LOAD_SECONDS
# change the rate and the writing time; QOVI_BUILD_DIR names another build
# (configured with its own loopback QOVI_BASE_URL) to measure instead of the
# local preset's.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sandbox.sh
sandbox_enter "$@"
mode=${1:-cpu}
case "$mode" in
  cpu) seconds=${QOVI_LOAD_SECONDS:-120} ;;
  memory) seconds=${QOVI_LOAD_SECONDS:-60} ;;
  *) echo "usage: bench/agent_load.sh [cpu|memory]" >&2; exit 2 ;;
esac
rate=${QOVI_LOAD_RATE:-1500}
bin=${QOVI_BUILD_DIR:-build/local}
if [ -z "${QOVI_BUILD_DIR:-}" ]; then
  cmake --preset local >/dev/null
fi
cmake --build "$bin" --target qovi qovi-fake-service access_log_writer log_pipeline_bench >/dev/null
sandbox_make "$bin" qovi-load
cp "$bin/bench/access_log_writer" "$work/bin/"
logs=$work/nginx
mkdir -p "$logs"
: >"$logs/access.log"
chown -R "$user:$group" "$logs" "$work/bin/access_log_writer"

sandbox_start "$bin/tests/e2e/qovi-fake-service" "$port" acme-7 1234 >"$work/received" 2>/dev/null
sandbox_start unshare --mount --propagation private -- /bin/bash -c '
  mount -t tmpfs -o mode=0755 tmpfs /opt
  mkdir -p /opt/homebrew/var/log/nginx
  mount --bind "$1" /opt/homebrew/var/log/nginx
  exec setpriv --reuid="$2" --regid="$3" --clear-groups --pdeathsig TERM -- \
    /usr/bin/env -i HOME="$4/home" PATH="$4/bin" LANG=C "$5" _agent' \
  agent-ns "$logs" "$user" "$group" "$work" "$program" >/dev/null 2>"$work/agent.err"
agent=${sandbox_pids[-1]}
sandbox_wait_for_socket
sandbox_register "$agent"
registered=$SECONDS

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
mem() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$agent/status"; }  # KiB
now() { date +%s.%N; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
delivered() { grep -c '"dataset":"qovi.nginx.access"' "$work/received" || true; }
write_log() { as_user "$work/bin/access_log_writer" "$logs/access.log" "$rate" "$seconds"; }

sandbox_sleep $((registered + 130 - SECONDS))

if [ "$mode" = cpu ]; then
  c0=$(cpu)
  sandbox_sleep "$seconds"
  c1=$(cpu)
  c2=$c1
  t2=$(now)
  lines=$(write_log)
  # The last lines go out with the next poll (every 30 s) and its batches.
  for _ in $(seq 1 120); do
    [ "$(delivered)" -ge "$lines" ] && break
    sandbox_sleep 1
  done
  c3=$(cpu)
  t3=$(now)
  got=$(delivered)
  awk -v c0="$c0" -v c1="$c1" -v c2="$c2" -v c3="$c3" -v t2="$t2" -v t3="$t3" -v tk="$ticks" -v p="$seconds" \
      -v n="$lines" -v got="$got" -v r="$rate" -v h="$(mem VmHWM)" 'BEGIN {
    idle = (c1 - c0) / tk / p
    load = (c3 - c2) / tk
    span = t3 - t2
    printf "idle %d s: cpu %.3f s\n", p, (c1 - c0) / tk
    printf "%d lines at %d/s in %d s, %d delivered in %.0f s: cpu %.2f s, less idle %.3f s\n",
           n, r, p, got, span, load, idle * span
    printf "cpu per line %.2f us, peak rss %.1f MiB\n", 1e6 * (load - idle * span) / n, h / 1024
  }' | tee "$work/figures"
  # The machine's speed: RE2 alone on the same lines, in us a line.
  gauge=$("$bin/bench/log_pipeline_bench" --benchmark_filter=BM_AccessPatternAlone --benchmark_color=false 2>/dev/null |
    sed 's/\x1b\[[0-9;]*m//g' | awk '$1 == "BM_AccessPatternAlone" {print ($5 == "ns") ? $4 / 1000 : $4}')
  awk -v g="$gauge" '/^cpu per line/ {
    printf "RE2 alone on these lines: %.2f us; scaled to the machine the target is set for (2 us): %.2f us per line (%.1f times RE2; target 5)\n",
           g, $4 * 2 / g, $4 / g
  }' "$work/figures"
else
  rss0=$(mem VmRSS)
  anon0=$(mem RssAnon)
  write_log >"$work/lines" &
  writer=$!
  peak_rss=0
  peak_anon=0
  sample() {
    local r a
    r=$(mem VmRSS)
    a=$(mem RssAnon)
    if [ "$r" -gt "$peak_rss" ]; then peak_rss=$r; fi
    if [ "$a" -gt "$peak_anon" ]; then peak_anon=$a; fi
  }
  while kill -0 "$writer" 2>/dev/null; do
    sample
    sandbox_sleep 1
  done
  wait "$writer"
  ended=$SECONDS
  lines=$(cat "$work/lines")
  # The peak comes while the burst's last lines are read and delivered.
  while [ "$(delivered)" -lt "$lines" ] && [ $((SECONDS - ended)) -lt 150 ]; do
    sample
    sandbox_sleep 1
  done
  sample
  sandbox_sleep $((ended + 150 - SECONDS))
  echo "$lines lines at $rate/s in $seconds s, $(delivered) delivered"
  echo "before: rss $(mib "$rss0") MiB, anon $(mib "$anon0") MiB"
  echo "peak: rss $(mib "$peak_rss") MiB, anon $(mib "$peak_anon") MiB"
  echo "150 s after the burst: rss $(mib "$(mem VmRSS)") MiB, anon $(mib "$(mem RssAnon)") MiB"
fi
