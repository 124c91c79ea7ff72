# The sandbox that scripts/demo and bench/idle_agent.sh run the agent in,
# sourced by both (as root, from the top of the tree):
#   - a network of its own, so that the loopback port the build's API base
#     URL names is free whatever else runs on the machine;
#   - a temporary directory handed to an unprivileged user, with a HOME, the
#     stand-ins for the macOS tools on PATH and a copy of the program;
#   - every program started through sandbox_start stopped, and the directory
#     removed, however the script ends: at its end, on Ctrl-C, on a signal
#     sent to the script alone (timeout, kill), and, should the script be
#     killed outright, by the programs' own parent-death signal.
#
#   sandbox_enter "$@"       first: re-runs the script in a network of its own
#   sandbox_make BUILD NAME  sets $work, $user, $group, $port and $program
#   sandbox_start CMD...     starts CMD in the background (as root)
#   sandbox_start_as_user CMD...   the same, as the user
#   as_user CMD...           runs CMD as the user, in the foreground
#   sandbox_wait_for_socket  waits until the agent's control socket is there
#   sandbox_register PID     registers the agent with the fake organisation
#                            (acme-7, PIN 1234); fails unless PID is its process
#   sandbox_sleep SECONDS    sleeps, still answering signals at once

sandbox_enter() {
  if [ "${QOVI_SANDBOX_NET:-}" != 1 ]; then
    QOVI_SANDBOX_NET=1 exec unshare --net -- bash "$0" "$@"
  fi
  ip link set lo up
}

sandbox_pids=()
sandbox_sleeper=
work=
sandbox_cleanup() {
  trap - EXIT INT TERM HUP
  local p
  if [ -n "$sandbox_sleeper" ]; then kill "$sandbox_sleeper" 2>/dev/null || true; fi
  for p in "${sandbox_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${sandbox_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$work" ]; then rm -rf "$work"; fi
}
trap sandbox_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# BUILD: the build directory; NAME: what the temporary directory is called.
sandbox_make() {
  local build=$1 name=$2 url
  url=$(sed -n 's/.*kBuildBaseURL\[\] = "\(.*\)";/\1/p' "$build/gen/internal/config/build_info.h")
  port=${url##*:}
  work=$(mktemp -d "/tmp/$name.XXXXXX")
  user=nobody
  group=$(id -gn "$user")
  mkdir -p "$work/home" "$work/bin"
  cp -r tests/e2e/standins/. "$work/bin/"
  program=$work/qovi
  cp "$build/cmd/qovi/qovi" "$program"
  chown -R "$user:$group" "$work"
  chmod 0755 "$work"
}

# A program started here is the very process whose pid is kept (no
# subshell in between), and it gets SIGTERM should the script die first.
sandbox_start() {
  setpriv --pdeathsig TERM -- "$@" &
  sandbox_pids+=($!)
}

sandbox_start_as_user() {
  setpriv --reuid="$user" --regid="$group" --clear-groups --pdeathsig TERM -- \
    /usr/bin/env -i HOME="$work/home" PATH="$work/bin" LANG=C "$@" &
  sandbox_pids+=($!)
}

as_user() {
  setpriv --reuid="$user" --regid="$group" --clear-groups -- \
    /usr/bin/env -i HOME="$work/home" PATH="$work/bin" LANG=C "$@"
}

sandbox_wait_for_socket() {
  local _
  for _ in $(seq 1 100); do
    [ -S "$work/home/.qovi/qovi.sock" ] && return 0
    sandbox_sleep 0.1
  done
  echo "the agent did not start" >&2
  return 1
}

sandbox_register() {
  as_user "$program" register --org acme-7 --pin 1234 --quiet >/dev/null
  if [ "$(readlink "/proc/$1/exe")" != "$program" ]; then
    echo "${0##*/}: process $1 is not the agent" >&2
    return 1
  fi
}

# bash runs a trap only once the foreground command has ended: a sleep in
# the background, waited for, ends the wait at the signal.
sandbox_sleep() {
  sleep "$1" &
  sandbox_sleeper=$!
  wait "$sandbox_sleeper"
  sandbox_sleeper=
}
