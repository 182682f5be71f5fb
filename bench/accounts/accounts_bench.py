#!/usr/bin/env python3
"""Cost of the account tools on a NAS with many users, on a real daemon.

For each size N it starts the fake NAS with N users (every one a member of
the group "big", every tenth an administrator) and then, one tree at a time,
the tree's daemon (development runtime), makes a credential through the
management API and calls over MCP:

  list_users            every user with its administrator flag
  update_group same     "big" set to the N members it has
  update_group plus     "big" set to its N members and admin
  create_user groups    a user asked into N group names the NAS lacks

For each call it prints the wall time, the CPU time the daemon spent on it
(utime + stime of /proc/<pid>/stat) and the longest answer of the daemon's
health route /tessel-healthz, asked every 50 ms while the call ran: work
done on the daemon's network thread holds up every other request. The
answers must be the same from every tree.

Usage (any tree whose daemon and fake NAS are built):
  bench/accounts/accounts_bench.py --fakenas build/x/tests/doubles/fakenas \\
      --daemon before=build/main/cmd/tessel/tessel --daemon after=build/x/cmd/tessel/tessel \\
      [--users 4000,16000,32000]

Every daemon of the development runtime binds TCP port 8088 for its
management API, so only one runs at a time. Sends only to a unix socket and
127.0.0.1.
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "bench-pw"
PERMISSIONS = ["files", "sharedfolder", "usergroup", "scoutra", "mirrolo", "nasstatus", "write"]


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=600):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.unix_path)


def manage(sock_path, method, target, body=None):
    conn = UnixConnection(sock_path)
    headers = {"NAS_PASSWORD": PASSWORD}
    data = None
    if body is not None:
        data = json.dumps(body)
        headers["Content-Type"] = "application/json"
    conn.request(method, target, body=data, headers=headers)
    r = conn.getresponse()
    out = r.status, r.read().decode()
    conn.close()
    return out


def state(n):
    users = [{"name": "admin", "password": PASSWORD, "groups": ["administrators"], "uid": 0}]
    for i in range(n):
        groups = ["everyone", "big"] + (["administrators"] if i % 10 == 0 else [])
        users.append({"name": f"u{i:06d}", "password": PASSWORD, "groups": groups, "uid": 1000 + i})
    return {"users": users,
            "accounts": {"groups": [{"name": "administrators", "gid": 0, "description": "Administrators"},
                                    {"name": "everyone", "gid": 100, "description": "Everyone"},
                                    {"name": "big", "gid": 1000, "description": "Big"}]}}


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Daemon:
    def __init__(self, name, binary, nas_url):
        self.name = name
        self.binary = os.path.abspath(binary)
        self.nas_url = nas_url
        self.work = tempfile.mkdtemp(prefix=f"accounts-bench-{name}-")
        os.makedirs(os.path.join(self.work, "sysroot/var/run"))
        self.sock = os.path.join(self.work, "tessel.sock")
        self.proc = None
        self.port = None
        self.secret = None
        self.session = None
        self.next_id = 0

    def start(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        db = sqlite3.connect(os.path.join(self.work, "tessel.db"))
        settings = {"enableHttp": True, "httpPort": self.port, "httpLocalhostOnly": True, "enableHttps": False,
                    "httpsPort": 0, "httpsLocalhostOnly": True}
        db.execute("CREATE TABLE IF NOT EXISTS `configs` (`key` text,`val` text,PRIMARY KEY (`key`))")
        db.execute("INSERT OR REPLACE INTO configs(key, val) VALUES ('settings', ?)", (json.dumps(settings),))
        db.commit()
        db.close()
        env = dict(os.environ, TESSEL_SYSROOT=os.path.join(self.work, "sysroot"), NAS_URL=self.nas_url,
                   NAS_PASSWORD=PASSWORD)
        err = open(os.path.join(self.work, "daemon.err"), "w")
        self.proc = subprocess.Popen([self.binary, "daemon", "--loglevel", "error", "--runtime", "development",
                                      "--listen", self.sock],
                                     cwd=self.work, env=env, stdout=subprocess.DEVNULL, stderr=err,
                                     start_new_session=True)
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name}: daemon ended: " + open(err.name).read()[-2000:])
            try:
                if self.health() == 204:
                    break
            except OSError:
                pass
            time.sleep(0.2)
        else:
            raise RuntimeError(f"{self.name}: daemon did not come up")
        status, body = manage(self.sock, "POST", "/api/v1/certificates",
                              {"type": "secret", "permissions": PERMISSIONS, "description": "accounts bench"})
        if status != 200:
            raise RuntimeError(f"{self.name}: credential: {status} {body}")
        name = json.loads(body)["data"]
        status, body = manage(self.sock, "GET", f"/api/v1/certificates/{name}")
        self.secret = json.loads(body)["data"]["secret"]
        self.session = None
        self.rpc("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                "clientInfo": {"name": "accounts-bench", "version": "1"}})

    def health(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        conn.request("GET", "/tessel-healthz")
        status = conn.getresponse().status
        conn.close()
        return status

    def rpc(self, method, params):
        self.next_id += 1
        headers = {"Authorization": "Bearer " + self.secret, "Content-Type": "application/json",
                   "Accept": "application/json, text/event-stream"}
        if self.session:
            headers["Mcp-Session-Id"] = self.session
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=900)
        conn.request("POST", "/mcp", body=json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                                       "params": params}), headers=headers)
        r = conn.getresponse()
        body = r.read().decode()
        self.session = r.getheader("Mcp-Session-Id") or self.session
        conn.close()
        for line in body.splitlines():
            if line.startswith("data:"):
                body = line[5:].strip()
        return json.loads(body)

    def call(self, tool, args):
        """Wall s, daemon CPU s, longest health answer s, the answer's text."""
        stop = threading.Event()
        waits = []

        def poll():
            while not stop.is_set():
                t = time.monotonic()
                self.health()
                waits.append(time.monotonic() - t)
                stop.wait(0.05)

        th = threading.Thread(target=poll)
        cpu0 = cpu_seconds(self.proc.pid)
        t0 = time.monotonic()
        th.start()
        reply = self.rpc("tools/call", {"name": tool, "arguments": args})
        took = time.monotonic() - t0
        stop.set()
        th.join()
        text = reply["result"]["content"][0]["text"] if "result" in reply else json.dumps(reply)
        return took, cpu_seconds(self.proc.pid) - cpu0, max(waits, default=0.0), text

    def stop(self):
        if self.proc is None:
            return
        os.killpg(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.proc = None

    def remove(self):
        self.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fakenas", required=True)
    ap.add_argument("--daemon", action="append", required=True, help="name=path of a tessel binary")
    ap.add_argument("--users", default="4000,16000,32000")
    a = ap.parse_args()

    same = True
    print(f"{'users':>6} {'tree':>8} {'call':>20} {'wall s':>8} {'cpu s':>8} {'health s':>9}")
    for n in [int(x) for x in a.users.split(",")]:
        names = [f"u{i:06d}" for i in range(n)]
        calls = [("list_users", "list_users", {}),
                 ("update_group same", "update_group", {"name": "big", "users": names}),
                 ("update_group plus", "update_group", {"name": "big", "users": names + ["admin"]}),
                 ("create_user groups", "create_user",
                  {"name": "newcomer", "password": "Pw-123456", "groups": [f"g{i:06d}" for i in range(n)]})]
        answers = {}
        fixture = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        json.dump(state(n), fixture)
        fixture.close()
        for given in a.daemon:
            name, path = given.split("=", 1)
            # A fresh NAS for each tree: update_group changes it.
            nas = subprocess.Popen([a.fakenas, "--listen", "127.0.0.1:0", "--state", fixture.name],
                                   stdout=subprocess.PIPE, text=True)
            line = nas.stdout.readline().split()
            if len(line) != 2 or line[0] != "listening":
                raise SystemExit("fake NAS did not start")
            d = Daemon(name, path, f"http://127.0.0.1:{line[1]}")
            try:
                d.start()
                for label, tool, args in calls:
                    took, cpu, health, text = d.call(tool, args)
                    answers.setdefault(label, set()).add(text)
                    print(f"{n:>6} {name:>8} {label:>20} {took:8.2f} {cpu:8.2f} {health:9.2f}", flush=True)
            finally:
                d.remove()
                nas.terminate()
                nas.wait()
        os.unlink(fixture.name)
        for label, texts in answers.items():
            if len(texts) != 1:
                same = False
                print(f"{n:>6} answers of {label} differ between trees")
    print("answers identical across trees:", same)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
