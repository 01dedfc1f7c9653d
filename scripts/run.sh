#!/usr/bin/env bash
# Installs what is missing, builds, starts the stand-in lab server on a free
# loopback port and then the program pointed at it. The stand-in keeps its
# state (accounts, orders) in $LUMIVAST_LAB_STATE (default:
# ~/.local/share/lumivast-lab-server)
# and stops when the program ends; the program's server settings
# (server.json in its data folder) point at the stand-in while it runs and are
# put back as they were afterwards.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
build="${LUMIVAST_BUILD_DIR:-$root/build}"

state="${LUMIVAST_LAB_STATE:-${XDG_DATA_HOME:-$HOME/.local/share}/lumivast-lab-server}"
data_dir="$HOME/.config/Lumivast"
server_config="$data_dir/server.json"
mkdir -p "$state" "$data_dir"
state="$(cd "$state" && pwd)"

saved_config=""
if [ -f "$server_config" ]; then
  saved_config="$(mktemp)"
  cp -p "$server_config" "$saved_config"
fi
port_file="$(mktemp)"
lab_pid=""

cleanup() {
  if [ -n "$lab_pid" ]; then
    kill "$lab_pid" 2>/dev/null || true
    wait "$lab_pid" 2>/dev/null || true
  fi
  if [ -n "$saved_config" ]; then
    mv -f "$saved_config" "$server_config"
  else
    rm -f "$server_config"
  fi
  rm -f "$port_file"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$build/bin/lab_server" --state "$state" --port 0 --client-config "$server_config" >"$port_file" &
lab_pid=$!
for _ in $(seq 1 200); do
  [ -s "$port_file" ] && break
  if ! kill -0 "$lab_pid" 2>/dev/null; then
    echo "The stand-in lab server did not start." >&2
    exit 1
  fi
  sleep 0.05
done
if [ ! -s "$port_file" ]; then
  echo "The stand-in lab server printed no port." >&2
  exit 1
fi
echo "Stand-in lab server: https://127.0.0.1:$(head -n1 "$port_file") (state in $state)"

status=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: the program runs on a virtual display (xvfb-run)." >&2
  xvfb-run -a "$build/bin/lumivast" "$@" || status=$?
else
  "$build/bin/lumivast" "$@" || status=$?
fi
exit "$status"
