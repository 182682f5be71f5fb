#!/usr/bin/env bash
# Runs tessel in the development runtime against the fake NAS, in its own
# working folder (run/dev unless --work says otherwise). By default it sets up
# the packages and builds a release tessel, brimlet and fakenas first.
#
#   scripts/dev.sh [--work DIR] [--bin BUILD_DIR] [--http-port N] [--https-port N]
#                  [--exec COMMAND [ARG...]]
#
#   --work DIR      working folder (created when missing); it keeps the fake
#                   NAS password, the databases, certificates and logs
#   --bin DIR       use the programs of an existing build folder (for example
#                   build/test): no package set-up, no build
#   --http-port N   MCP over HTTP (default 8442); 0 picks a free port
#   --https-port N  MCP over HTTPS (default 8443); 0 picks a free port
#   --exec CMD ...  once everything answers, run CMD with the setup described
#                   in its environment (TESSEL_DEV_*), then stop everything and
#                   exit with CMD's status
#
# Without --exec it runs until Ctrl-C. Start afresh: stop it, rm -rf run/dev.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

work="$root/run/dev"
bin=""
http_port=8442
https_port=8443
exec_cmd=()
die() { echo "dev: $*" >&2; exit 1; }
while [ $# -gt 0 ]; do
  case "$1" in
    --work) [ $# -ge 2 ] || die "--work needs a folder"; work=$2; shift 2 ;;
    --bin) [ $# -ge 2 ] || die "--bin needs a build folder"; bin=$2; shift 2 ;;
    --http-port) [ $# -ge 2 ] || die "--http-port needs a number"; http_port=$2; shift 2 ;;
    --https-port) [ $# -ge 2 ] || die "--https-port needs a number"; https_port=$2; shift 2 ;;
    --exec) shift; [ $# -ge 1 ] || die "--exec needs a command"; exec_cmd=("$@"); break ;;
    -h|--help) sed -n '2,19s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) die "unknown argument $1 (see --help)" ;;
  esac
done
for p in "$http_port" "$https_port"; do
  case "$p" in ''|*[!0-9]*) die "a port is a number from 0 to 65535, not '$p'" ;; esac
  [ "$p" -le 65535 ] || die "a port is a number from 0 to 65535, not '$p'"
done

if [ -z "$bin" ]; then
  # Clones in other folders share one compiler cache: ccache hashes paths
  # below the clone root relative to it, and not the build folder's own path.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  bash scripts/setup.sh
  bin=build/release
  cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_TESTS=OFF >/dev/null
  cmake --build "$bin" --target tessel brimlet fakenas
fi
[ -d "$bin" ] || die "no build folder $bin"
bin=$(cd "$bin" && pwd)
tessel_bin="$bin/cmd/tessel/tessel"
fakenas_bin="$bin/tests/doubles/fakenas"
for b in "$tessel_bin" "$fakenas_bin"; do
  [ -x "$b" ] || die "$b is missing: build the targets tessel and fakenas in $bin"
done

mkdir -p "$work"
work=$(cd "$work" && pwd)
sysroot="$work/sysroot"
sock="$work/tessel.sock"

# The fake NAS password: made once per working folder, readable by its owner
# only, so that no two development setups share one and none is built in.
if [ ! -s "$work/nas-password" ]; then
  (umask 077 && od -An -tx1 -N12 /dev/urandom | tr -d ' \n' >"$work/nas-password")
fi
nas_password=$(cat "$work/nas-password")
[ -n "$nas_password" ] || die "$work/nas-password is empty; remove it to make a new one"

# The NAS's tools and the files that the daemon reads (bundlo.conf,
# model.conf, Ostrel.conf), below TESSEL_SYSROOT.
sh tests/doubles/make-sysroot.sh "$sysroot" --nas-files
# The password never goes into a program's arguments, where ps shows it to
# every user of the machine: the shell fills it in itself.
fixture=$(<tests/doubles/fakenas/dev_fixture.json)
(umask 077 && printf '%s\n' "${fixture//@NAS_PASSWORD@/"$nas_password"}" >"$work/fakenas-state.json")

# The development runtime offers the agent builds from build/brimlet/dist
# below its working folder.
if [ -d "$bin/brimlet/dist" ]; then
  mkdir -p "$work/build/brimlet"
  ln -sfn "$bin/brimlet/dist" "$work/build/brimlet/dist"
fi

# Whether something accepts TCP connections on 127.0.0.1:<port>.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Two ports free right now (both sockets are held until both are known, so
# they differ).
free_ports() {
  python3 -c 'import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))'
}
read -r free1 free2 < <(free_ports)
[ "$http_port" != 0 ] || http_port=$free1
[ "$https_port" != 0 ] || https_port=$free2
[ "$http_port" != "$https_port" ] || die "HTTP and HTTPS need two different ports, not both $http_port"
for p in "$http_port" "$https_port"; do
  if listening "$p"; then die "port $p is taken by another program; choose others with --http-port/--https-port"; fi
done
# The development runtime also serves the management API on TCP port 8088 of
# every address, and stops when it cannot.
if listening 8088; then
  die "port 8088 (the development runtime's management listener) is taken by another program; stop it first"
fi

fakenas_pid=""
daemon_pid=""
# On any exit: the daemon first (it may still talk to the NAS), then the
# fake NAS.
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  if [ -n "$fakenas_pid" ] && kill -0 "$fakenas_pid" 2>/dev/null; then
    kill -TERM "$fakenas_pid" 2>/dev/null || true
    wait "$fakenas_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The fake NAS takes a free port itself and names it on its first line.
: >"$work/fakenas.out"
"$fakenas_bin" --listen 127.0.0.1:0 --state "$work/fakenas-state.json" \
  --sessions-file "$sysroot/standin/sessions" >"$work/fakenas.out" 2>"$work/fakenas.log" &
fakenas_pid=$!
nas_port=""
for _ in $(seq 1 100); do
  nas_port=$(sed -n 's/^listening \([0-9][0-9]*\)$/\1/p' "$work/fakenas.out")
  [ -z "$nas_port" ] || break
  kill -0 "$fakenas_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$nas_port" ]; then
  echo "dev: the fake NAS did not start:" >&2
  cat "$work/fakenas.log" >&2
  exit 1
fi
nas_url="http://127.0.0.1:$nas_port"
# getcfg's key table (what the NAS's own getcfg reads) names the fake NAS's
# port, before the lines of an earlier run.
conf="$sysroot/etc/config/Ostrel.conf"
{
  printf 'System|Web Access Port|%s\nSystem|Force SSL|0\nStunnel|Port|443\n' "$nas_port"
  grep -v -e '^System|Web Access Port|' -e '^System|Force SSL|' -e '^Stunnel|Port|' "$conf" || true
} >"$conf.new"
mv "$conf.new" "$conf"

# The MCP listeners of this working folder answer on loopback only, on the
# chosen ports; the stored settings are written before the daemon reads them.
settings="{\"enableHttp\":true,\"httpPort\":$http_port,\"httpLocalhostOnly\":true,"
settings+="\"enableHttps\":true,\"httpsPort\":$https_port,\"httpsLocalhostOnly\":true}"
sqlite3 "$work/tessel.db" \
  "CREATE TABLE IF NOT EXISTS \`configs\` (\`key\` text,\`val\` text,PRIMARY KEY (\`key\`));
   INSERT OR REPLACE INTO configs(key, val) VALUES ('settings', '$settings');" ||
  die "cannot store the listener settings in $work/tessel.db"

log="$work/daemon.log"
(
  cd "$work"
  TESSEL_SYSROOT="$sysroot" NAS_URL="$nas_url" NAS_PASSWORD="$nas_password" \
  TESSEL_LOGLEVEL="${TESSEL_LOGLEVEL:-info}" \
    exec "$tessel_bin" daemon --runtime development --listen "$sock"
) >>"$log" 2>&1 &
daemon_pid=$!

# Fails, naming the reason, when the daemon has ended.
daemon_alive() {
  kill -0 "$daemon_pid" 2>/dev/null && return 0
  echo "dev: the daemon stopped; the end of $log:" >&2
  tail -n 20 "$log" >&2
  return 1
}
up=""
for _ in $(seq 1 600); do
  daemon_alive || exit 1
  if curl -fsS --max-time 2 --unix-socket "$sock" http://localhost/api/_/health >/dev/null 2>&1; then
    up=1
    break
  fi
  sleep 0.2
done
[ -n "$up" ] || die "the management socket $sock did not answer within 2 minutes; see $log"

curl -fsS --max-time 5 http://127.0.0.1:8088/api/_/health >/dev/null 2>&1 ||
  die "the management API does not answer on http://127.0.0.1:8088; see $log"

# The listener loops retry every 5 seconds: wait for both health routes (204).
mcp_up() { [ "$(curl -ks -o /dev/null -w '%{http_code}' --max-time 2 "$1/tessel-healthz")" = 204 ]; }
for url in "http://127.0.0.1:$http_port" "https://127.0.0.1:$https_port"; do
  ok=""
  for _ in $(seq 1 150); do
    daemon_alive || exit 1
    if mcp_up "$url"; then ok=1; break; fi
    sleep 0.2
  done
  [ -n "$ok" ] || die "nothing answers on $url/tessel-healthz after 30 s; see $log"
done

manage() {  # method path [body]
  local args=(-sS --max-time 60 --unix-socket "$sock" -X "$1")
  if [ $# -ge 3 ]; then args+=(-H 'Content-Type: application/json' --data "$3"); fi
  # curl reads the password header from a pipe, not from its arguments.
  curl "${args[@]}" -H @<(printf 'NAS_PASSWORD: %s\n' "$nas_password") -w '\n%{http_code}' "http://localhost$2"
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
secret=$(create_credential) || die "no MCP client credential; see $log"

if [ ${#exec_cmd[@]} -gt 0 ]; then
  status=0
  TESSEL_DEV_WORK="$work" TESSEL_DEV_SOCKET="$sock" TESSEL_DEV_NAS_URL="$nas_url" \
  TESSEL_DEV_NAS_PASSWORD="$nas_password" TESSEL_DEV_SECRET="$secret" \
  TESSEL_DEV_HTTP_PORT="$http_port" TESSEL_DEV_HTTPS_PORT="$https_port" TESSEL_DEV_BIN="$bin" \
    "${exec_cmd[@]}" || status=$?
  exit "$status"
fi

show() { case "$1" in "$root"/*) printf '%s' "${1#"$root"/}" ;; *) printf '%s' "$1" ;; esac; }
cat <<MSG

dev: listening now:
  MCP (streamable HTTP)   http://127.0.0.1:$http_port/mcp     (SSE: /sse)
  MCP (HTTPS)             https://127.0.0.1:$https_port/mcp   (the agent uses /proxy)
  management API          unix socket $(show "$sock"), and http://127.0.0.1:8088 (all addresses)
  fake NAS                $nas_url   user admin, password in $(show "$work/nas-password"): $nas_password
dev: an MCP client sends the header
  Authorization: Bearer $secret
dev: for example:
  curl -s http://127.0.0.1:$http_port/mcp -H 'Authorization: Bearer $secret' \\
    -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \\
    -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"x","version":"1"}}}'
  curl --unix-socket $(show "$sock") -H "NAS_PASSWORD: \$(cat $(show "$work/nas-password"))" http://localhost/api/v1/certificates
  (and /api/v1/settings, /api/v1/nas/users, /api/v1/statistics; curl -OJ .../api/v1/diagnostic-report)
dev: logs: $(show "$log") (daemon), $(show "$work/fakenas.log") (fake NAS)
dev: stop with Ctrl-C

MSG

# wait returns early when a trapped signal arrives; the traps exit, and the
# exit trap stops both programs.
status=0
wait "$daemon_pid" || status=$?
daemon_pid=""
echo "dev: the daemon ended with status $status; the end of $log:" >&2
tail -n 20 "$log" >&2
exit "$status"
