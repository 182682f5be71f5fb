#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer (and the
# libraries that decode outside input also with UndefinedBehaviorSanitizer),
# fuzzes the JSON-RPC parser, the NAS reply
# decoding, the HTTP request framing and the agent's message reading
# briefly, then runs every test.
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

# fuzz <target> <binary> <corpus> <seconds> <what>: a short run from the
# seed corpus; new inputs go to a scratch folder, never into the tree.
fuzz() {
  echo "fuzzing $5 for $4 s"
  cmake --build build/fuzz --target "$1"
  local scratch
  scratch=$(mktemp -d)
  "$2" -max_total_time="$4" -max_len=65536 -timeout=10 "$scratch" "$3" 2>&1 | tail -n 3
  rm -rf "$scratch"
}

if [ -f mcp/fuzz/jsonrpc_fuzz.cpp ]; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTESSEL_FUZZ=ON -DTESSEL_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
  fuzz mcp_jsonrpc_fuzz build/fuzz/mcp/mcp_jsonrpc_fuzz mcp/fuzz/corpus "${TESSEL_FUZZ_SECONDS:-30}" \
    "the JSON-RPC parser"
  fuzz nas_webif_fuzz build/fuzz/pkg/nas/nas_webif_fuzz pkg/nas/fuzz/corpus "${TESSEL_NAS_FUZZ_SECONDS:-20}" \
    "the NAS reply decoding"
  fuzz web_http_fuzz build/fuzz/pkg/web/web_http_fuzz pkg/web/fuzz/corpus "${TESSEL_HTTP_FUZZ_SECONDS:-20}" \
    "the HTTP request framing"
  fuzz mcpproxy_messages_fuzz build/fuzz/mcpproxy/mcpproxy_messages_fuzz mcpproxy/fuzz/corpus \
    "${TESSEL_PROXY_FUZZ_SECONDS:-20}" "the agent's reading of host lines and daemon answers"
fi

cd build/test
ctest --output-on-failure -j"$jobs" --timeout 600
