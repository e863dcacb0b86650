#!/usr/bin/env bash
# Named lists at full size, ours against v2ray 4.34 on the same files and the
# same document (the stand-in backend's "smart" rules with geosite:cn,
# geoip:cn and geoip:private):
#   load    wall time of a process that loads the document and exits: ours
#           (bench_geodata load, which also times the load inside) and
#           `v2ray -test`; the median of ROUNDS each;
#   memory  RSS once loaded: ours as bench_geodata load reports it, v2ray's
#           sampled 2 s after it logs "started" (it has no inbound, so it
#           sends nothing and listens nowhere);
#   route   one Router::Match by name and by address, in process.
set -euo pipefail
build=${1:-build/dev}
rounds=${ROUNDS:-5}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cmake --build "$build" --target bench_geodata >/dev/null
bench="$build/bin/bench_geodata"
work=$(mktemp -d)
v2pid=
cleanup() {
  if [[ -n $v2pid ]]; then kill "$v2pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$here/make_lists.py" "$work" "$root/tools/devbackend/config-template.json"
echo "lists: geosite.dat $(stat -c %s "$work/geosite.dat") bytes, geoip.dat $(stat -c %s "$work/geoip.dat") bytes; load $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }

ours_wall=() ours_in=() ours_rss=() ours_before=()
for ((i = 0; i < rounds; i++)); do
  t0=$(now_ms)
  line=$("$bench" load "$work")
  ours_wall+=($(($(now_ms) - t0)))
  ours_in+=("$(field load_ms <<<"$line")")
  ours_rss+=("$(field rss_kib <<<"$line")")
  ours_before+=("$(field rss_before_kib <<<"$line")")
done

v2_wall=() v2_rss=()
if [[ -x /usr/bin/v2ray ]]; then
  for ((i = 0; i < rounds; i++)); do
    t0=$(now_ms)
    V2RAY_LOCATION_ASSET="$work" /usr/bin/v2ray -test -config "$work/smart.json" >"$work/v2test.out" 2>&1 ||
      { cat "$work/v2test.out" >&2; exit 1; }
    v2_wall+=($(($(now_ms) - t0)))
  done
  for ((i = 0; i < rounds; i++)); do
    V2RAY_LOCATION_ASSET="$work" /usr/bin/v2ray -config "$work/smart.json" >"$work/v2.out" 2>&1 &
    v2pid=$!
    for ((w = 0; w < 300; w++)); do
      grep -q "started" "$work/v2.out" && break
      sleep 0.1
    done
    grep -q "started" "$work/v2.out" || { cat "$work/v2.out" >&2; exit 1; }
    sleep 2
    v2_rss+=("$(awk '/^VmRSS:/ {print $2}' "/proc/$v2pid/status")")
    kill "$v2pid"
    wait "$v2pid" 2>/dev/null || true
    v2pid=
  done
fi

m() { printf '%s\n' "$@" | median; }
echo "| measure (median of $rounds) | ours | v2ray 4.34 |"
echo "| --- | --- | --- |"
echo "| load, process start to exit | $(m "${ours_wall[@]}") ms | $(m "${v2_wall[@]:-n/a}") ms |"
echo "| load, LoadConfig + Instance::Create in process | $(m "${ours_in[@]}") ms | |"
echo "| RSS once loaded | $(m "${ours_rss[@]}") KiB (before loading: $(m "${ours_before[@]}") KiB) | $(m "${v2_rss[@]:-n/a}") KiB |"
"$bench" route "$work"
