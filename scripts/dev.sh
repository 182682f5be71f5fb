#!/usr/bin/env bash
# Builds a release tessel and runs it in the development runtime against the
# fake NAS, in its own working folder run/dev. Stop it with Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Clones in other folders share one compiler cache: ccache hashes paths below
# the clone root relative to it, and not the build folder's own path.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

bash scripts/setup.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_TESTS=OFF >/dev/null
cmake --build "$build" --target tessel brimlet fakenas

work="$root/run/dev"
sysroot="$work/sysroot"
mkdir -p "$work" "$sysroot/var/run"
sh tests/doubles/make-sysroot.sh "$sysroot" --nas-files
# The development runtime offers the agent builds from build/brimlet/dist
# below its working folder.
if [ -d "$build/brimlet/dist" ]; then
  mkdir -p "$work/build/brimlet"
  ln -sfn "$root/$build/brimlet/dist" "$work/build/brimlet/dist"
fi
cp tests/doubles/bin/util "$work/util"
chmod 755 "$work/util"

fakenas_bin="$build/tests/doubles/fakenas"
fakenas_pid=""
daemon_pid=""
# On any exit: the daemon first (it may still talk to the NAS), then the
# fake NAS.
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  if [ -n "$fakenas_pid" ]; then
    kill "$fakenas_pid" 2>/dev/null || true
    wait "$fakenas_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
"$fakenas_bin" --listen 127.0.0.1:8080 --sessions-file "$sysroot/standin/sessions" >"$work/fakenas.log" 2>&1 &
fakenas_pid=$!
echo "dev: fake NAS on http://127.0.0.1:8080 (log: run/dev/fakenas.log)"

sock="$work/tessel.sock"
nas_password="${NAS_PASSWORD:-admin}"

# The daemon runs in the background so that a client credential can be made
# once it is up; the script then waits for it, passing Ctrl-C and TERM on.
(
  cd "$work"
  TESSEL_SYSROOT="$sysroot" \
  NAS_URL="${NAS_URL:-http://127.0.0.1:8080}" \
  NAS_PASSWORD="$nas_password" \
  TESSEL_LOGLEVEL="${TESSEL_LOGLEVEL:-info}" \
    exec "$root/$build/cmd/tessel/tessel" daemon --runtime development --listen "$sock"
) &
daemon_pid=$!
stop_daemon() { kill -TERM "$daemon_pid" 2>/dev/null || true; }
trap stop_daemon INT TERM

manage() {  # method path [body]
  local args=(-sS --max-time 60 --unix-socket "$sock" -H "NAS_PASSWORD: $nas_password" -X "$1")
  if [ $# -ge 3 ]; then args+=(-H 'Content-Type: application/json' --data "$3"); fi
  curl "${args[@]}" -w '\n%{http_code}' "http://localhost$2"
}

# Prints the secret of a fresh credential with every permission, or fails
# with a note on stderr.
create_credential() {
  local body reply code name secret
  body='{"type":"secret","permissions":["files","sharedfolder","usergroup","scoutra","mirrolo","nasstatus","write"],'
  body+="\"description\":\"dev.sh client $(date '+%Y-%m-%d %H:%M:%S')\"}"
  reply=$(manage POST /api/v1/certificates "$body") || { echo "dev: the management API did not answer" >&2; return 1; }
  code=${reply##*$'\n'}
  if [ "$code" != 200 ]; then echo "dev: creating a credential failed ($code): ${reply%$'\n'*}" >&2; return 1; fi
  name=$(printf '%s' "${reply%$'\n'*}" | sed -n 's/.*"data":"\([^"]*\)".*/\1/p')
  reply=$(manage GET "/api/v1/certificates/$name") || { echo "dev: the management API did not answer" >&2; return 1; }
  code=${reply##*$'\n'}
  secret=$(printf '%s' "${reply%$'\n'*}" | sed -n 's/.*"secret":"\([^"]*\)".*/\1/p')
  if [ "$code" != 200 ] || [ -z "$secret" ]; then
    echo "dev: fetching the secret of $name failed ($code): ${reply%$'\n'*}" >&2
    return 1
  fi
  echo "dev: created the credential $name" >&2
  printf '%s\n' "$secret"
}

up=""
for _ in $(seq 1 240); do
  if ! kill -0 "$daemon_pid" 2>/dev/null; then break; fi
  if curl -fsS --max-time 2 --unix-socket "$sock" http://localhost/api/_/health >/dev/null 2>&1; then
    up=1
    break
  fi
  sleep 0.5
done

if [ -n "$up" ]; then
  if secret=$(create_credential); then
    cat <<MSG

dev: point an MCP client (streamable HTTP) at the daemon:
  URL:    http://127.0.0.1:8442/mcp
  header: Authorization: Bearer $secret
dev: for example:
  curl -s http://127.0.0.1:8442/mcp -H 'Authorization: Bearer $secret' \\
    -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \\
    -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"x","version":"1"}}}'
MSG
  else
    echo "dev: no MCP client credential; create one with POST /api/v1/certificates"
  fi
elif kill -0 "$daemon_pid" 2>/dev/null; then
  echo "dev: the management socket did not answer within 2 minutes; no MCP client credential"
fi

cat <<MSG

dev: management socket: run/dev/tessel.sock
dev: try, from $root:
  curl --unix-socket run/dev/tessel.sock http://localhost/api/_/health
  curl --unix-socket run/dev/tessel.sock -H 'NAS_PASSWORD: $nas_password' http://localhost/api/v1/certificates
  curl --unix-socket run/dev/tessel.sock -H 'NAS_PASSWORD: $nas_password' http://localhost/api/v1/settings
  curl --unix-socket run/dev/tessel.sock -H 'NAS_PASSWORD: $nas_password' http://localhost/api/v1/nas/users
  curl --unix-socket run/dev/tessel.sock -H 'NAS_PASSWORD: $nas_password' -OJ http://localhost/api/v1/diagnostic-report
dev: the development runtime also serves the management API on http://127.0.0.1:8088
dev: stop with Ctrl-C

MSG

# wait returns early when a trapped signal arrives: wait again until the
# daemon has ended, and leave with its status.
while :; do
  status=0
  wait "$daemon_pid" || status=$?
  if ! kill -0 "$daemon_pid" 2>/dev/null; then break; fi
done
exit "$status"
