#!/usr/bin/env bash
# Builds a Release tessel and the fake NAS, installs the MCP TypeScript SDK
# of the interoperability test if it is missing, and prints the side-by-side
# table of the daemon and the SDK server (see compare.mjs). Loopback only.
#
#   bench/compare/run.sh [--quick] [--prod] [--tool NAME] [--local-tool NAME]
#     --quick  a smoke run with fewer requests (10,000 instead of 100,000)
#     --prod   also a daemon in the production runtime (getcfg stand-in)
# BUILD_DIR (default build/compare) is the Release build folder to use.
# As root the servers run in a network namespace of their own (only its
# loopback), where no other daemon holds the development runtime's ports.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
build=${BUILD_DIR:-build/compare}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"${JOBS:-3}" --target tessel fakenas >/dev/null
bash scripts/npm-setup.sh
fakenas=$build/tests/doubles/fakenas
[ -x "$fakenas" ] || fakenas=$build/tests/doubles/fakenas/fakenas
cmd=(node bench/compare/compare.mjs --tessel "$build/cmd/tessel/tessel" --fakenas "$fakenas" "$@")
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "${cmd[@]}"
fi
exec "${cmd[@]}"
