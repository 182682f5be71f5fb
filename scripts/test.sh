#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, fuzzes the JSON-RPC parser briefly, then runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# Clones in other folders share one compiler cache: ccache hashes paths below
# the clone root relative to it, and not the build folder's own path.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
bash scripts/setup.sh
if [ -f tests/interop/package.json ]; then bash scripts/npm-setup.sh; fi
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSEL_SANITIZE=ON -DTESSEL_TESTS=ON >/dev/null
cmake --build build/test -j"$jobs"

if [ -f mcp/fuzz/jsonrpc_fuzz.cpp ]; then
  echo "fuzzing the JSON-RPC parser for ${TESSEL_FUZZ_SECONDS:-30} s"
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTESSEL_FUZZ=ON -DTESSEL_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build build/fuzz --target mcp_jsonrpc_fuzz
  corpus=$(mktemp -d)
  build/fuzz/mcp/mcp_jsonrpc_fuzz -max_total_time="${TESSEL_FUZZ_SECONDS:-30}" -max_len=65536 -timeout=10 \
    "$corpus" mcp/fuzz/corpus 2>&1 | tail -n 3
  rm -rf "$corpus"
fi

cd build/test
ctest --output-on-failure -j"$jobs" --timeout 600
