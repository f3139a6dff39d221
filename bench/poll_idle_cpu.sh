#!/usr/bin/env bash
# CPU use of ORVANTIK-QUATT at idle while it polls a full installation: 4 buses x 64 control
# gear on the simulated MCU, all stored in devParamer.db, with the board's own cadences (10 ms
# main loop, 20 s between poll rounds). Prints the share of one core the gateway used over the
# measuring window, and the poll frames it sent meanwhile. Runs inside its own network namespace.
# Usage (through scripts/bench): poll_idle_cpu.sh REPO BUILD [WINDOW_S]. With ORV_BENCH_NO_POLL=1
# no poll round starts, which gives the figure of the idle gateway to compare with.
set -euo pipefail
repo=$1 build=$2 window=${3:-${ORV_BENCH_WINDOW_S:-60}}
ip link set lo up
ip link add eth0 type veth peer name eth0-peer
ip link set eth0-peer up; ip link set eth0 up
ip addr add 192.0.2.10/24 dev eth0
ip route add default via 192.0.2.1 dev eth0
root=$(mktemp -d /tmp/orvantik-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; [ -n "${ORV_BENCH_KEEP:-}" ] && echo "kept $root" || rm -rf "$root"; }
trap cleanup EXIT
mkdir -p "$root/DALI" "$root/proc/net" "$root/etc/init.d"
ln -s /proc/net/route "$root/proc/net/route"
echo '{"busNumber": 4}' > "$root/DALI/gwBus.json"
stubs=$root/stubs; mkdir -p "$stubs"
for c in reboot ifconfig route date hwclock systemctl mount umount kill killall pkill udhcpc dhcpcd sync; do
  printf '#!/bin/sh\nexit 0\n' > "$stubs/$c"; chmod +x "$stubs/$c"
done
cp "$stubs/systemctl" "$root/etc/init.d/rsyslog"
# The installation: 64 gear on each of the four buses, on the bus and in the database.
{
  printf '{"buses":['
  for ch in 0 1 2 3; do
    [ "$ch" -gt 0 ] && printf ','
    printf '{"channel":%d,"gear":[' "$ch"
    for a in $(seq 0 63); do [ "$a" -gt 0 ] && printf ','; printf '{"short":%d,"type":6,"level":0}' "$a"; done
    printf ']}'
  done
  printf ']}\n'
} > "$root/buses.json"
{
  echo "create table devParamerTable (channel int,deviceType int,address int,fadeTime int,fadeRate int,
    powerStatus int,systemFailStatus int,maxBrightness int,minBrightness int,powerCCT int,systemFailCCT int,
    coolCCT int,warmCCT int,phyCoolCCT int,phyWarmCCT int,cctStep int,standbyPower float,maxPower float,
    powerHSV text,systemFailHSV text,runningTime int,runningTimeThreshold int,tempMax int,sn text,
    drivingCurrent int default 0);"
  echo "begin;"
  for ch in 0 1 2 3; do for a in $(seq 0 63); do
    echo "insert into devParamerTable values ($ch,257,$a,0,7,254,254,1000,1,0,0,0,0,0,0,0,0.1,10,'','',0,0,0,'',0);"
  done; done
  echo "commit;"
} | sqlite3 "$root/DALI/devParamer.db"
"$build/orvantik-sim" --root "$root" --bus "$root/buses.json" --log "$root/sim.log" --quiet &
pids+=($!)
for _ in $(seq 100); do [ -e "$root/dev/ttyS2" ] && break; sleep 0.1; done
extra=()
[ -n "${ORV_BENCH_NO_POLL:-}" ] && extra=(ORVANTIK_TEST_POLL_WAIT_CALLS=1000000)
env ORVANTIK_ROOT="$root" PATH="$stubs:$PATH" ORVANTIK_TEST_STARTUP_WAIT_US=1000 "${extra[@]}" \
  "$build/ORVANTIK-QUATT" > "$root/gateway.out" 2>&1 &
gw=$!
pids+=($gw)
for _ in $(seq 600); do grep -q 'entry system....!' "$root/DALI/log/gateway.log" 2>/dev/null && break; sleep 0.1; done
grep -q 'entry system....!' "$root/DALI/log/gateway.log" || { echo "gateway did not start"; exit 1; }
# Let the first poll round begin (20 s wait after start-up), then measure.
sleep 25
ticks() { awk '{print $14 + $15}' "/proc/$gw/stat"; }
hz=$(getconf CLK_TCK)
queries() { grep -c '^.*>> A3 3A \(20 00\|22 81\)' "$root/sim.log" || true; }
t0=$(ticks); q0=$(queries); s0=$(date +%s.%N)
sleep "$window"
t1=$(ticks); q1=$(queries); s1=$(date +%s.%N)
what="while polling"
[ -n "${ORV_BENCH_NO_POLL:-}" ] && what="without poll rounds, with"
awk -v what="$what" -v t="$((t1 - t0))" -v hz="$hz" -v s0="$s0" -v s1="$s1" -v q="$((q1 - q0))" 'BEGIN {
  wall = s1 - s0; cpu = t / hz;
  printf "gateway CPU %s 4 buses x 64 gear at idle: %.2f %% of one core (%.2f s CPU in %.1f s)\n", what, 100 * cpu / wall, cpu, wall;
  printf "poll frames sent in the window: %d (%.1f per second)\n", q, q / wall;
}'
