#!/usr/bin/env bash
# Installs the node packages of the MCP interoperability test (the official
# MCP TypeScript SDK, pinned in tests/interop/package-lock.json). Runs `npm
# ci` only when node_modules is missing or was installed from another lock
# file, so a second run is instant.
set -euo pipefail
cd "$(dirname "$0")/../tests/interop"
if ! command -v npm >/dev/null 2>&1; then
  echo "npm-setup: npm not found; the MCP interoperability test will be skipped" >&2
  exit 0
fi
want=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.tessel-lock-sha256
if [ -d node_modules/@modelcontextprotocol/sdk ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"
