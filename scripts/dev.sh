#!/usr/bin/env bash
# Builds a release tessel and runs it in the development runtime against the
# fake NAS, in its own working folder run/dev. Stop it with Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_TESTS=OFF >/dev/null
targets=(tessel)
if cmake --build "$build" --target help | grep -q '^brimlet:'; then targets+=(brimlet); fi
if cmake --build "$build" --target help | grep -q '^fakenas:'; then
  targets+=(fakenas)
else
  echo "dev: the fake NAS is not part of this tree yet; tessel runs without it"
fi
cmake --build "$build" --target "${targets[@]}"

work="$root/run/dev"
sysroot="$work/sysroot"
mkdir -p "$work" "$sysroot/var/run"
if [ -f tests/doubles/make-sysroot.sh ]; then
  sh tests/doubles/make-sysroot.sh "$sysroot"
else
  echo "dev: tests/doubles/make-sysroot.sh is missing; the sysroot holds only var/run"
fi
# The development runtime offers the agent builds from build/brimlet/dist
# below its working folder.
if [ -d "$build/brimlet/dist" ]; then
  mkdir -p "$work/build/brimlet"
  ln -sfn "$root/$build/brimlet/dist" "$work/build/brimlet/dist"
fi
if [ -f tests/doubles/bin/util ]; then
  cp tests/doubles/bin/util "$work/util"
  chmod 755 "$work/util"
else
  echo "dev: tests/doubles/bin/util is missing; NAS tool calls will fail"
fi

# The program sits in the doubles' build folder, or in a folder of its own.
fakenas_bin=""
for candidate in "$build/tests/doubles/fakenas/fakenas" "$build/tests/doubles/fakenas"; do
  if [ -f "$candidate" ] && [ -x "$candidate" ]; then fakenas_bin=$candidate; break; fi
done
fakenas_pid=""
stop_fakenas() {
  if [ -n "$fakenas_pid" ]; then
    kill "$fakenas_pid" 2>/dev/null || true
    wait "$fakenas_pid" 2>/dev/null || true
  fi
}
trap stop_fakenas EXIT
if [ -n "$fakenas_bin" ]; then
  "$fakenas_bin" --listen 127.0.0.1:8080 --sessions-file "$sysroot/standin/sessions" >"$work/fakenas.log" 2>&1 &
  fakenas_pid=$!
  echo "dev: fake NAS on http://127.0.0.1:8080 (log: run/dev/fakenas.log)"
else
  echo "dev: no fake NAS program in $build/tests/doubles; skipping it"
fi

sock="$work/tessel.sock"
cat <<MSG

dev: management socket: run/dev/tessel.sock
dev: try, from $root:
  curl --unix-socket run/dev/tessel.sock http://localhost/api/_/health
dev: the development runtime also serves the management API on http://127.0.0.1:8088
dev: stop with Ctrl-C

MSG

cd "$work"
TESSEL_SYSROOT="$sysroot" \
NAS_URL="${NAS_URL:-http://127.0.0.1:8080}" \
NAS_PASSWORD="${NAS_PASSWORD:-admin}" \
TESSEL_LOGLEVEL="${TESSEL_LOGLEVEL:-info}" \
  "$root/$build/cmd/tessel/tessel" daemon --runtime development --listen "$sock"
