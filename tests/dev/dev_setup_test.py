#!/usr/bin/env python3
"""The development setup as a newcomer meets it.

  dev_setup_test.py tools  BUILD_DIR   every tool of tools/list answers through /mcp
  dev_setup_test.py readme BUILD_DIR   the README's marked examples run as printed
  dev_setup_test.py failures BUILD_DIR dev.sh names why it cannot start, and fails
  dev_setup_test.py argv     BUILD_DIR no program that dev.sh starts has a secret in its arguments

The first two and the last start scripts/dev.sh on free ports in a scratch folder (its working
folder is <scratch>/run/dev, as in a clone) with the programs of BUILD_DIR,
and runs its checks inside dev.sh's --exec, which stops everything after.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROTOCOL = "2025-06-18"


# ---- MCP clients


class McpError(Exception):
    pass


def _rpc_reply(body, content_type):
    """The JSON-RPC reply of a streamable-HTTP answer (plain JSON or SSE)."""
    if content_type.startswith("text/event-stream"):
        for line in body.splitlines():
            if line.startswith("data:"):
                msg = json.loads(line[5:])
                if "id" in msg:
                    return msg
        raise McpError("no reply in the event stream: %r" % body[:300])
    return json.loads(body)


class HttpMcp:
    """A streamable-HTTP MCP session."""

    def __init__(self, url, headers):
        self.url = url
        self.headers = dict(headers)
        self.session = None
        self.next_id = 1

    def _post(self, msg):
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        headers.update(self.headers)
        if self.session:
            headers["Mcp-Session-Id"] = self.session
        req = urllib.request.Request(self.url, data=json.dumps(msg).encode(), headers=headers, method="POST")
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                if r.headers.get("Mcp-Session-Id"):
                    self.session = r.headers["Mcp-Session-Id"]
                return r.read().decode("utf-8", "replace"), r.headers.get("Content-Type", "")
        except urllib.error.HTTPError as e:
            raise McpError("%s %s: %s" % (msg.get("method"), e.code, e.read()[:300]))

    def request(self, method, params=None):
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        self.next_id += 1
        if params is not None:
            msg["params"] = params
        body, ctype = self._post(msg)
        reply = _rpc_reply(body, ctype)
        if "error" in reply:
            raise McpError("%s: %s" % (method, reply["error"]))
        return reply["result"]

    def notify(self, method):
        self._post({"jsonrpc": "2.0", "method": method})

    def initialize(self):
        result = self.request("initialize", {"protocolVersion": PROTOCOL, "capabilities": {},
                                             "clientInfo": {"name": "dev-setup-test", "version": "1"}})
        self.notify("notifications/initialized")
        return result


class StdioMcp:
    """An MCP server started as an MCP host starts it: over stdio."""

    def __init__(self, command, args, env):
        full_env = dict(os.environ)
        full_env.update(env)
        self.proc = subprocess.Popen([command] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env, text=True)
        self.next_id = 1

    def request(self, method, params=None):
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        self.next_id += 1
        if params is not None:
            msg["params"] = params
        self.proc.stdin.write(json.dumps(msg) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise McpError("%s: the program ended: %s" % (method, self.proc.stderr.read()[-2000:]))
            reply = json.loads(line)
            if reply.get("id") == msg["id"]:
                break
        if "error" in reply:
            raise McpError("%s: %s" % (method, reply["error"]))
        return reply["result"]

    def initialize(self):
        result = self.request("initialize", {"protocolVersion": PROTOCOL, "capabilities": {},
                                             "clientInfo": {"name": "dev-setup-test", "version": "1"}})
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")
        self.proc.stdin.flush()
        return result

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def list_tools(client):
    tools, cursor = [], None
    while True:
        result = client.request("tools/list", {"cursor": cursor} if cursor else {})
        tools += result["tools"]
        cursor = result.get("nextCursor")
        if not cursor:
            return tools


def call_problem(result):
    """Why a tools/call result counts as failed, or None."""
    texts = [c.get("text", "") for c in result.get("content", []) if c.get("type") == "text"]
    if result.get("isError"):
        return "error result: %s" % " ".join(texts)[:500]
    if not texts or not any(t.strip() for t in texts):
        return "no text in the result"
    # Tools that answer a failure as an ordinary text.
    for t in texts:
        if t.startswith("System monitor is not available") or t.lower().startswith(("error", "failed")):
            return "failure text: %s" % t[:500]
    return None


# ---- tools mode

# Arguments for the tools that need some; they fit the development fixture
# (tests/doubles/fakenas/dev_fixture.json). A new tool with required
# arguments fails the test until it is added here.
SAMPLE_ARGUMENTS = {
    "list_logs": {"limit": 10},
    "get_optel_logs": {"start_date": "2025-08-10", "end_date": "2025-08-20"},
    "get_shared_folder": {"folder_name": "Public"},
    "create_shared_folder": {"folder_name": "DevCheck", "vol_id": "1", "comment": "made by the dev setup test",
                             "readwrite_groups": ["administrators"]},
    "update_shared_folder_permission": {"folder_name": "Public", "groups_readwrite": ["administrators"],
                                        "groups_readonly": ["everyone"]},
    "get_user": {"name": "bob"},
    "create_user": {"name": "carol", "password": "Dev-check-1", "groups": ["staff"]},
    "delete_user": {"name": "carol"},
    "get_group": {"name": "staff"},
    "create_group": {"name": "devcheck", "description": "made by the dev setup test", "users": ["bob"]},
    "update_group": {"name": "devcheck", "description": "changed by the dev setup test"},
    "delete_group": {"name": "devcheck"},
    "list_files": {"path": "/Public/docs"},
    "search_files": {"path": "/Public", "name": "report"},
    "create_folder": {"path": "/Public/dev-check"},
    "advanced_search": {"all_words": "report"},
}


def call_order(name):
    """Reads first, then creations, changes and deletions (which undo them)."""
    for rank, prefix in enumerate(("create_", "update_", "delete_"), start=1):
        if name.startswith(prefix):
            return (rank, name)
    return (0, name)


def tools_mode():
    url = "http://127.0.0.1:%s/mcp" % os.environ["TESSEL_DEV_HTTP_PORT"]
    client = HttpMcp(url, {"Authorization": "Bearer " + os.environ["TESSEL_DEV_SECRET"]})
    client.initialize()
    tools = list_tools(client)
    names = [t["name"] for t in tools]
    print("tools/list: %d tools: %s" % (len(names), ", ".join(sorted(names))))
    if "get_system_info" not in names:
        print("FAIL: the credential with every permission does not see get_system_info")
        return 1
    failures = []
    for tool in sorted(tools, key=lambda t: call_order(t["name"])):
        name = tool["name"]
        required = tool.get("inputSchema", {}).get("required") or []
        args = SAMPLE_ARGUMENTS.get(name, {})
        missing = [r for r in required if r not in args]
        if missing:
            failures.append("%s: no sample arguments for %s (add them to SAMPLE_ARGUMENTS)" % (name, missing))
            continue
        try:
            result = client.request("tools/call", {"name": name, "arguments": args})
        except (McpError, OSError) as e:
            failures.append("%s: %s" % (name, e))
            continue
        problem = call_problem(result)
        text = " ".join(c.get("text", "") for c in result.get("content", []))
        print("%-32s %s" % (name, ("FAIL " + problem) if problem else text[:100].replace("\n", " ")))
        if problem:
            failures.append("%s: %s" % (name, problem))
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


# ---- readme mode

MARK = re.compile(r"^<!-- run: ([a-z-]+) -->\s*$")


def marked_blocks(path):
    """[(kind, text)] of the fenced blocks right after a '<!-- run: kind -->' line."""
    blocks, lines, i = [], open(path, encoding="utf-8").read().splitlines(), 0
    while i < len(lines):
        m = MARK.match(lines[i])
        if m and i + 1 < len(lines) and lines[i + 1].startswith("```"):
            j = i + 2
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            blocks.append((m.group(1), "\n".join(lines[i + 2:j]) + "\n"))
            i = j
        i += 1
    return blocks


def as_here(text):
    """The README's text for this run: the printed default ports become the
    free ones this run uses, the placeholder home folder the scratch one."""
    text = text.replace("127.0.0.1:8442", "127.0.0.1:" + os.environ["TESSEL_DEV_HTTP_PORT"])
    text = text.replace("127.0.0.1:8443", "127.0.0.1:" + os.environ["TESSEL_DEV_HTTPS_PORT"])
    return text.replace("/home/you", os.environ["HOME"])


def check_host_config(kind, text):
    servers = json.loads(as_here(text))["mcpServers"]
    if len(servers) != 1:
        return "%s: one server expected, got %s" % (kind, list(servers))
    (name, server), = servers.items()
    if kind == "mcp-http":
        headers = {k: v.replace("YOUR_SECRET", os.environ["TESSEL_DEV_SECRET"])
                   for k, v in server.get("headers", {}).items()}
        if server.get("type") != "http":
            return "%s: type %r" % (kind, server.get("type"))
        client = HttpMcp(server["url"], headers)
        client.initialize()
        result = client.request("tools/call", {"name": "get_system_info", "arguments": {}})
        return call_problem(result)
    client = StdioMcp(server["command"], server.get("args", []), server.get("env", {}))
    try:
        client.initialize()
        names = [t["name"] for t in list_tools(client)]
        if "list_managed_nas" not in names or "get_system_info" not in names:
            return "%s: the agent lists %s" % (kind, names)
        managed = client.request("tools/call", {"name": "list_managed_nas", "arguments": {}})
        problem = call_problem(managed)
        if problem:
            return "%s: list_managed_nas: %s" % (kind, problem)
        print("list_managed_nas: %s" % managed["content"][0].get("text", "")[:300])
        # The bundle names its NAS after the host the daemon runs on.
        result = client.request("tools/call", {"name": "get_system_info",
                                               "arguments": {"nas": [socket.gethostname()]}})
        problem = call_problem(result)
        return "%s: get_system_info through the agent: %s" % (kind, problem) if problem else None
    finally:
        client.close()


def layout_problem():
    """The README's Layout table must name every top-level folder."""
    text = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
    section = text.split("\n## Layout\n", 1)[-1].split("\n## ", 1)[0]
    named = set(re.findall(r"`([^`/]+)/`", section))
    folders = {f for f in os.listdir(SOURCE)
               if os.path.isdir(os.path.join(SOURCE, f)) and f not in (".git", "node_modules")}
    missing = sorted(folders - named)
    return "the Layout table lacks %s" % ", ".join(missing) if missing else None


def tool_table_problem():
    """The README's tool table must name every tool the daemon lists."""
    text = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
    section = text.split("\n## Tools\n", 1)[-1].split("\n## ", 1)[0]
    documented = set(re.findall(r"^\| `([a-z_]+)` \|", section, re.M))
    client = HttpMcp("http://127.0.0.1:%s/mcp" % os.environ["TESSEL_DEV_HTTP_PORT"],
                     {"Authorization": "Bearer " + os.environ["TESSEL_DEV_SECRET"]})
    client.initialize()
    listed = {t["name"] for t in list_tools(client)}
    missing, stale = sorted(listed - documented), sorted(documented - listed)
    if missing or stale:
        return "the tool table lacks %s and names %s, which the daemon does not list" % (missing, stale)
    return None


def readme_mode():
    scratch = os.environ["TESSEL_DEV_SCRATCH"]
    for problem in (layout_problem(), tool_table_problem()):
        if problem:
            print("FAIL:", problem)
            return 1
    blocks = marked_blocks(os.path.join(SOURCE, "README.md"))
    docs = os.path.join(SOURCE, "docs")
    if os.path.isdir(docs):
        for f in sorted(os.listdir(docs)):
            if f.endswith(".md"):
                blocks += marked_blocks(os.path.join(docs, f))
    kinds = [k for k, _ in blocks]
    for needed in ("shell", "mcp-agent", "mcp-http"):
        if needed not in kinds:
            print("FAIL: no block marked '<!-- run: %s -->'" % needed)
            return 1
    # The shell examples run in order in one shell from a folder that holds
    # run/dev, as from the clone's root; curl fails on an error status.
    # Credentials are named after their creation second, so two examples
    # that each create one must not share a second, as a reader's would not:
    # each example starts in a second of its own.
    script = "set -euo pipefail\ncurl() { command curl --fail-with-body \"$@\"; }\n"
    script += "next_second() { local s; s=$(date +%s); while [ \"$(date +%s)\" = \"$s\" ]; do sleep 0.05; done; }\n"
    shells = [text for kind, text in blocks if kind == "shell"]
    for n, text in enumerate(shells):
        script += "next_second\necho '---- shell example %d of %d' >&2\n%s" % (n + 1, len(shells), as_here(text))
    proc = subprocess.run(["bash", "-c", script], cwd=scratch, capture_output=True, text=True, timeout=300)
    print(proc.stdout[-4000:])
    print(proc.stderr[-4000:])
    if proc.returncode != 0:
        print("FAIL: the shell examples ended with status %d" % proc.returncode)
        return 1
    failures = []
    for kind, text in blocks:
        if kind in ("mcp-agent", "mcp-http"):
            try:
                problem = check_host_config(kind, text)
            except (McpError, OSError, ValueError, KeyError) as e:
                problem = "%s: %s" % (kind, e)
            print("%-10s %s" % (kind, problem or "ok"))
            if problem:
                failures.append(problem)
        elif kind != "shell":
            failures.append("unknown block kind %s" % kind)
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


# ---- argv mode

# Every program found on PATH runs through this recorder first: it appends
# its name and arguments (0x1f before each argument, 0x1e and a line feed
# after the last) to $ARGV_RECORD and then runs the program of that name
# found on $ARGV_REAL_PATH. What it records is what ps shows any user of the
# machine.
ARGV_RECORDER = """#!/bin/sh
name=${0##*/}
{ printf '%s' "$name"; for a in "$@"; do printf '\037%s' "$a"; done; printf '\036\n'; } >>"$ARGV_RECORD"
IFS=:
for d in $ARGV_REAL_PATH; do
  if [ -n "$d" ] && [ -x "$d/$name" ] && [ ! -d "$d/$name" ]; then exec "$d/$name" "$@"; fi
done
echo "$name: not found" >&2
exit 127
"""


def argv_shims(scratch):
    """A folder of links to the recorder, one per program name on PATH, and
    the environment that puts it first."""
    shims = os.path.join(scratch, "argv-shims")
    os.makedirs(shims)
    recorder = os.path.join(scratch, "argv-recorder")
    with open(recorder, "w") as f:
        f.write(ARGV_RECORDER)
    os.chmod(recorder, 0o755)
    real_path = os.environ.get("PATH", "")
    for d in real_path.split(":"):
        if not d or not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            link = os.path.join(shims, name)
            if not os.path.lexists(link) and os.access(os.path.join(d, name), os.X_OK):
                os.symlink(recorder, link)
    return {"PATH": shims + ":" + real_path, "ARGV_REAL_PATH": real_path,
            "ARGV_RECORD": os.path.join(scratch, "argv-record")}


def argv_mode():
    """Runs inside dev.sh once everything answers: by then dev.sh has laid
    out the fake NAS, created the credential and fetched its secret."""
    with open(os.path.join(os.environ["TESSEL_DEV_WORK"], "nas-password")) as f:
        secrets = {"the fake NAS password": f.read().strip(), "the credential's secret": os.environ["TESSEL_DEV_SECRET"]}
    with open(os.environ["ARGV_RECORD"], encoding="utf-8", errors="replace") as f:
        records = [r.split("\x1f") for r in f.read().split("\x1e\n") if r]
    names = {r[0] for r in records}
    # The recorder must have seen dev.sh's management calls, or it proves nothing.
    if "curl" not in names:
        print("FAIL: the recorder saw no curl run; it saw %s" % sorted(names))
        return 1
    failures = []
    for r in records:
        for what, value in secrets.items():
            if value and value in "\x1f".join(r):
                failures.append("%s has %s in its arguments: %s" % (r[0], what, " ".join(r)[:300]))
    print("%d program runs recorded" % len(records))
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


# ---- failures mode


def write_program(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)


def failures_mode(build):
    """dev.sh, when something cannot start, says why, prints no address and
    fails."""
    scratch = tempfile.mkdtemp(prefix="tessel-dev-fail-")
    held = socket.socket()
    try:
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        taken = held.getsockname()[1]
        # Build folders whose fake NAS or daemon fails at once.
        broken_nas = os.path.join(scratch, "broken-nas")
        write_program(os.path.join(broken_nas, "cmd/tessel/tessel"), "exit 0\n")
        write_program(os.path.join(broken_nas, "tests/doubles/fakenas"),
                      "echo 'fakenas: listen 127.0.0.1:0: no sockets here' >&2\nexit 1\n")
        broken_daemon = os.path.join(scratch, "broken-daemon")
        write_program(os.path.join(broken_daemon, "cmd/tessel/tessel"),
                      "echo 'level=fatal msg=cannot open the working folder' >&2\nexit 1\n")
        os.makedirs(os.path.join(broken_daemon, "tests/doubles"))
        os.symlink(os.path.join(build, "tests/doubles/fakenas"), os.path.join(broken_daemon, "tests/doubles/fakenas"))
        cases = [
            # (what, arguments, texts the output must hold)
            ("HTTP port taken", ["--bin", build, "--http-port", str(taken), "--https-port", "0"],
             ["port %d is taken" % taken]),
            ("HTTPS port taken", ["--bin", build, "--http-port", "0", "--https-port", str(taken)],
             ["port %d is taken" % taken]),
            ("same port twice", ["--bin", build, "--http-port", "45555", "--https-port", "45555"],
             ["two different ports"]),
            ("port not a number", ["--bin", build, "--http-port", "84a2"], ["not '84a2'"]),
            ("port too large", ["--bin", build, "--https-port", "70000"], ["not '70000'"]),
            ("no build folder", ["--bin", os.path.join(scratch, "nothing")], ["no build folder"]),
            ("build without programs", ["--bin", scratch], ["is missing"]),
            ("fake NAS fails", ["--bin", broken_nas, "--http-port", "0", "--https-port", "0"],
             ["the fake NAS did not start", "no sockets here"]),
            ("daemon fails", ["--bin", broken_daemon, "--http-port", "0", "--https-port", "0"],
             ["the daemon stopped", "cannot open the working folder"]),
        ]
        failures = []
        for n, (what, args, expected) in enumerate(cases):
            cmd = ["bash", os.path.join(SOURCE, "scripts/dev.sh"), "--work", os.path.join(scratch, "w%d" % n)] + args
            deadline = time.monotonic() + 120
            while True:
                proc = subprocess.run(cmd, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
                out = proc.stdout + proc.stderr
                if "port 8088" not in out or time.monotonic() > deadline:
                    break
                time.sleep(1)
            problems = [("does not say '%s'" % e) for e in expected if e not in out]
            if proc.returncode == 0:
                problems.append("exit status 0")
            if "listening now" in out:
                problems.append("printed addresses")
            print("%-24s %s" % (what, "; ".join(problems) or "ok"))
            if problems:
                failures.append("%s: %s\n%s" % (what, "; ".join(problems), out[-1500:]))
        for f in failures:
            print("FAIL", f)
        return 1 if failures else 0
    finally:
        held.close()
        shutil.rmtree(scratch, ignore_errors=True)


# ---- driver


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        return {"tools": tools_mode, "readme": readme_mode, "argv": argv_mode}[sys.argv[2]]()
    if len(sys.argv) != 3 or sys.argv[1] not in ("tools", "readme", "failures", "argv"):
        print(__doc__)
        return 2
    mode, build = sys.argv[1], os.path.abspath(sys.argv[2])
    if mode == "failures":
        return failures_mode(build)
    scratch = tempfile.mkdtemp(prefix="tessel-dev-")
    try:
        env = dict(os.environ, HOME=scratch, TESSEL_DEV_SCRATCH=scratch)
        if mode == "argv":
            env.update(argv_shims(scratch))
        cmd = ["bash", os.path.join(SOURCE, "scripts/dev.sh"), "--work", os.path.join(scratch, "run/dev"),
               "--bin", build, "--http-port", "0", "--https-port", "0",
               "--exec", sys.executable, os.path.abspath(__file__), "--inside", mode]
        # The development runtime's management listener has a fixed port
        # (8088) that another test's daemon may hold for a while.
        deadline = time.monotonic() + 120
        while True:
            proc = subprocess.run(cmd, env=env, stderr=subprocess.PIPE, text=True, timeout=600)
            sys.stderr.write(proc.stderr)
            busy = "port 8088" in proc.stderr or "listen (TCP)" in proc.stderr
            if proc.returncode == 0 or not busy or time.monotonic() > deadline:
                return proc.returncode
            time.sleep(1)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
