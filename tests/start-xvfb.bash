# Sourced by tests/run-in-xvfb and scripts/demo-session: starts an Xvfb on a
# display number that no other X server on this machine holds, whatever
# network namespace either runs in.
#
# Xvfb's -displayfd cannot promise that. It takes the lowest number whose
# abstract socket (@/tmp/.X11-unix/XN) is free, and abstract sockets belong to
# the network namespace, so every Xvfb started in a fresh namespace takes :0;
# and it takes no lock file. Servers of one number then share what is named
# by it in the one filesystem: the socket /tmp/.X11-unix/XN, which each
# replaces and removes, and the keymap that xkbcomp compiles into
# /var/lib/xkb/server-N.xkm when the server starts and whenever its last
# client leaves, which the server reads and removes. Two compiles at once fail
# ("XKB: Failed to compile keymap"), which ends the server, and its clients
# then cannot open the display it had announced. A server given its number
# takes the lock /tmp/.XN-lock, which every X server honours.

# Above the numbers that -displayfd hands out from 0, and xvfb-run's 99.
readonly XVFB_FIRST_DISPLAY=100
readonly XVFB_DISPLAYS=100
readonly XVFB_START_SECONDS=30
readonly XVFB_POLL_SECONDS=0.05

# The server xvfb_pid holds display `number`: the lock file names it (another
# server's socket may already listen under that number in this namespace), and
# the display's socket listens in this network namespace.
xvfb_holds() {
  local holder=
  { read -r holder <"/tmp/.X$1-lock"; } 2>/dev/null || true
  [ "$holder" = "$xvfb_pid" ] && grep -q -- "@/tmp/.X11-unix/X$1\$" /proc/net/unix
}

# Waits until the server xvfb_pid holds display `number`; fails when it has
# ended first or takes longer than XVFB_START_SECONDS.
xvfb_wait_holding() {
  local deadline=$((SECONDS + XVFB_START_SECONDS))
  until xvfb_holds "$1"; do
    kill -0 "$xvfb_pid" 2>/dev/null && ((SECONDS < deadline)) || return 1
    sleep "$XVFB_POLL_SECONDS"
  done
}

# xvfb_start LOG ARGUMENTS...: starts `Xvfb :N -noreset ARGUMENTS...` on the
# first number that no lock file or socket holds, in a session of its own (X
# servers end on SIGINT, and a terminal's Ctrl-C must not end it behind its
# caller's back: the caller stops it). Without -noreset the server resets when
# its last client leaves, and the reset closes a client that is connecting at
# that moment (the program under test, while a script's xdotool has just
# looked for its window). Once it holds the number, sets xvfb_pid and DISPLAY
# and returns 0; else returns 1, with the last server's log in LOG.
xvfb_start() {
  local log=$1 number
  shift
  for ((number = XVFB_FIRST_DISPLAY; number < XVFB_FIRST_DISPLAY + XVFB_DISPLAYS; number++)); do
    if [ -e "/tmp/.X$number-lock" ] || [ -e "/tmp/.X11-unix/X$number" ]; then
      continue
    fi
    setsid Xvfb ":$number" -noreset "$@" >"$log" 2>&1 &
    xvfb_pid=$!
    if xvfb_wait_holding "$number"; then
      DISPLAY=:$number
      return 0
    fi
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    # Another server took the number between the look and the lock, or one
    # that takes no lock listens under it in this namespace.
    grep -qE 'Server is already active|Cannot establish any listening sockets' "$log" || return 1
  done
  return 1
}
