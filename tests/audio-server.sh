#!/usr/bin/env bash
# Starts or stops the private PulseAudio daemon of the audio tests.
#   audio-server.sh start DIR   daemon with its socket at DIR/native, pid in DIR/pulseaudio.pid
#   audio-server.sh stop DIR    stops that daemon by its pid
# The daemon has a null sink "qv_sink" (default sink, described as "TestSpeakers") and a 440 Hz
# sine source "qv_mic" (default source). Clients reach it only through PULSE_SERVER=unix:DIR/native,
# so the tests never touch another sound server of the machine.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
pidfile="$dir/pulseaudio.pid"

# True when the pid in the file is a running pulseaudio (not a reused pid of something else).
daemon_alive() {
  local pid=$1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "pulseaudio" ]
}

stop_daemon() {
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  if daemon_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      daemon_alive "$pid" || break
      sleep 0.05
    done
    if daemon_alive "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pidfile"
}

case "$cmd" in
  start)
    if ! command -v pulseaudio >/dev/null || ! command -v pactl >/dev/null; then
      echo "pulseaudio and pactl are needed for the audio tests (scripts/setup installs them)" >&2
      exit 1
    fi
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    pidfile="$dir/pulseaudio.pid"
    socket="$dir/native"
    if [ ${#socket} -ge 100 ]; then
      echo "the socket path $socket is too long for a unix socket; use a shorter build folder" >&2
      exit 1
    fi
    # A daemon left by an interrupted run of this build folder goes first.
    stop_daemon
    rm -rf "$dir/run" "$dir/home" "$socket"
    mkdir -p "$dir/run" "$dir/home"
    chmod 700 "$dir/run"
    # setsid and closed streams: the daemon must outlive this script without holding ctest's pipes.
    # No session bus (reached through DISPLAY too): two test daemons at once would both claim the
    # bus's one PulseAudio name, and the second would end.
    env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" setsid pulseaudio --daemonize=no --exit-idle-time=-1 -n \
      --use-pid-file=no --log-target=file:"$dir/pulseaudio.log" --log-level=notice \
      --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
      --load="module-null-sink sink_name=qv_sink norewinds=1 sink_properties=device.description=TestSpeakers" \
      --load="module-sine-source source_name=qv_mic rate=48000 frequency=440" \
      </dev/null >/dev/null 2>&1 &
    echo $! >"$pidfile"
    export PULSE_SERVER="unix:$socket"
    # Up to 20 s: a loaded machine (the whole suite at once) starts it slowly.
    for _ in $(seq 1 800); do
      if pactl info >/dev/null 2>&1; then
        pactl set-default-sink qv_sink
        pactl set-default-source qv_mic
        echo "PulseAudio for the tests runs with pid $(cat "$pidfile") at $socket"
        exit 0
      fi
      # Checked by its pid alone: just after the start it may not have become pulseaudio yet.
      if ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then break; fi
      sleep 0.025
    done
    echo "the test PulseAudio daemon did not start; its log:" >&2
    cat "$dir/pulseaudio.log" >&2 || true
    stop_daemon
    exit 1
    ;;
  stop)
    stop_daemon
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
