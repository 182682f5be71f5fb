#!/usr/bin/env python3
"""Time and peak memory of the event-log listing and the diagnostic report
of a real daemon.

Starts one daemon per tree (development runtime, management API on a unix
socket, logins answered by the fake NAS), fills each one's event log with
the same events, and then asks every daemon in turn, round after round, for

  json: GET /api/v1/logs?limit=-1      (every event as one JSON page)
  csv:  GET /api/v1/logs?download=true (the CSV download, at most 100000)
  report: GET /api/v1/diagnostic-report (with a start-stop.log of
        --report-log-mb MB of log lines in the working folder)

For each request it prints the wall time, the daemon's resident memory
before it and the peak while it ran (VmHWM of /proc/<pid>/status, reset
through /proc/<pid>/clear_refs before each request), and at the end the
medians per tree and their ratios to the first tree. The bodies of a
filtered listing (only the filled events) are compared between the trees.

Usage (any tree whose daemon and fake NAS are built):
  bench/logs/logs_bench.py --fakenas build/x/tests/doubles/fakenas \\
      --daemon before=build/main/cmd/tessel/tessel --daemon after=build/x/cmd/tessel/tessel \\
      [--events 150000] [--rounds 3] [--report-log-mb 256]

Writing clear_refs needs the rights over the daemon's process (root or the
same user). Sends only to a unix socket and 127.0.0.1.
"""
import argparse
import hashlib
import http.client
import os
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

QUERIES = {"json": "/api/v1/logs?limit=-1", "csv": "/api/v1/logs?download=true",
           "report": "/api/v1/diagnostic-report"}
LISTINGS = ("json", "csv")  # whose filtered replies must match across trees
AUTH = {"NAS_PASSWORD": "admin"}


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=600):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.unix_path)


def get(sock_path, target):
    """Status, body length and body hash; the body is read in pieces, never held."""
    conn = UnixConnection(sock_path)
    conn.request("GET", target, headers=AUTH)
    r = conn.getresponse()
    h = hashlib.sha256()
    n = 0
    while True:
        piece = r.read(64 * 1024)
        if not piece:
            break
        n += len(piece)
        h.update(piece)
    conn.close()
    return r.status, n, h.hexdigest()


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not found")


def fill(db_path, events):
    db = sqlite3.connect(db_path, timeout=60)
    db.execute("PRAGMA busy_timeout=60000")
    rows = []
    base = 1760000000
    for i in range(events):
        t = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(base + i // 4)) + f".{(i % 4) * 25}+00:00"
        t = t.replace(".0+", "+")
        sev = ("info", "warning", "error")[i % 3]
        rows.append((t, sev, "mcp", "mcp", "admin", "10.0.0.5",
                     f"bench event {i}: Tool list_shared_folder called successfully, \"args\" <a>&<b>", i % 7))
    with db:
        db.execute("DELETE FROM logs WHERE content LIKE 'bench event %'")
        db.executemany("INSERT INTO logs (created_at, severity, category, origin, user, user_origin, content, log_type)"
                       " VALUES (?,?,?,?,?,?,?,?)", rows)
    db.close()


def write_log(path, mb):
    """A log of about mb megabytes of distinct lines, written in pieces."""
    with open(path, "w") as f:
        i = 0
        while f.tell() < mb << 20:
            f.write("".join(f"2025-10-17 09:30:00 start-stop: step {i + k} of the package's start script\n"
                            for k in range(10000)))
            i += 10000


class Daemon:
    """One tree's daemon. Every daemon of the development runtime binds TCP
    port 8088, so only one runs at a time: each measurement starts the
    daemon of its tree on the tree's own working folder and stops it after."""

    def __init__(self, name, binary, nas_url):
        self.name = name
        self.binary = os.path.abspath(binary)
        self.nas_url = nas_url
        self.work = tempfile.mkdtemp(prefix=f"logs-bench-{name}-")
        os.makedirs(os.path.join(self.work, "sysroot/var/run"))
        self.sock = os.path.join(self.work, "tessel.sock")
        self.proc = None

    def start(self):
        env = dict(os.environ, TESSEL_SYSROOT=os.path.join(self.work, "sysroot"), NAS_URL=self.nas_url)
        for attempt in range(20):
            err = open(os.path.join(self.work, "daemon.err"), "w")
            self.proc = subprocess.Popen([self.binary, "daemon", "--loglevel", "info", "--runtime", "development",
                                          "--listen", self.sock],
                                         cwd=self.work, env=env, stdout=subprocess.DEVNULL, stderr=err,
                                         start_new_session=True)
            deadline = time.time() + 60
            while time.time() < deadline:
                if self.proc.poll() is not None:
                    break
                if os.path.exists(self.sock):
                    try:
                        if get(self.sock, "/api/_/health")[0] == 200:
                            # The retention check of the first event of the run
                            # may still be running: let it end.
                            time.sleep(2)
                            return
                    except OSError:
                        pass
                time.sleep(0.2)
            text = open(err.name).read()
            if "Address already in use" not in text:
                raise RuntimeError(f"{self.name}: daemon did not come up: " + text[-2000:])
            time.sleep(1)  # port 8088 is someone else's for now
        raise RuntimeError(f"{self.name}: port 8088 stays taken")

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
        if os.path.exists(self.sock):
            os.unlink(self.sock)

    def remove(self):
        self.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def measure(self, target):
        pid = self.proc.pid
        rss = status_kb(pid, "VmRSS")
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current resident size
        t0 = time.monotonic()
        status, n, _ = get(self.sock, target)
        took = time.monotonic() - t0
        hwm = status_kb(pid, "VmHWM")
        if status != 200:
            raise RuntimeError(f"{self.name}: {target} answered {status}")
        return {"s": took, "rss": rss / 1024, "peak": hwm / 1024, "grow": (hwm - rss) / 1024, "bytes": n}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fakenas", required=True)
    ap.add_argument("--daemon", action="append", required=True, help="name=path of a tessel binary")
    ap.add_argument("--events", type=int, default=150000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--report-log-mb", type=int, default=256)
    a = ap.parse_args()

    nas = subprocess.Popen([a.fakenas, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
    line = nas.stdout.readline().split()
    if len(line) != 2 or line[0] != "listening":
        raise SystemExit("fake NAS did not start")
    nas_url = f"http://127.0.0.1:{line[1]}"
    daemons = []
    try:
        for given in a.daemon:
            name, path = given.split("=", 1)
            daemons.append(Daemon(name, path, nas_url))
        results = {(d.name, m): [] for d in daemons for m in QUERIES}
        hashes = {}
        print(f"{a.events} events; {a.rounds} rounds, trees alternating")
        print(f"{'round':>5} {'tree':>8} {'reply':>5} {'time s':>8} {'rss MB':>8} {'peak MB':>8} {'grew MB':>8} {'bytes':>10}")
        for r in range(a.rounds):
            for d in daemons:
                d.start()
                # Filled while the daemon runs: the retention check at its
                # start would trim a fuller table to 100000 events.
                fill(os.path.join(d.work, "tessel-log.db"), a.events)
                if r == 0:
                    write_log(os.path.join(d.work, "start-stop.log"), a.report_log_mb)
                for m, target in QUERIES.items():
                    x = d.measure(target)
                    results[(d.name, m)].append(x)
                    print(f"{r + 1:>5} {d.name:>8} {m:>5} {x['s']:8.3f} {x['rss']:8.1f} {x['peak']:8.1f} "
                          f"{x['grow']:8.1f} {x['bytes']:>10}", flush=True)
                if r == 0:
                    # The filled events must come back byte for byte from every tree.
                    hashes[d.name] = [get(d.sock, QUERIES[q] + "&keyword=bench%20event")[1:] for q in LISTINGS]
                d.stop()
        print("\nmedians (ratio to the first tree)")
        first = daemons[0].name
        for m in QUERIES:
            for d in daemons:
                med = {k: statistics.median(x[k] for x in results[(d.name, m)]) for k in ("s", "peak", "grow")}
                base = {k: statistics.median(x[k] for x in results[(first, m)]) for k in ("s", "peak", "grow")}
                print(f"{d.name:>8} {m:>5}: time {med['s']:.3f} s ({med['s'] / base['s']:.2f}x), "
                      f"peak {med['peak']:.1f} MB ({med['peak'] / base['peak']:.2f}x), "
                      f"grew {med['grow']:.1f} MB during the request")
        same = all(hashes[d.name] == hashes[first] for d in daemons)
        print("\nfiltered replies identical across trees:", same, {k: [h[0] for h in v] for k, v in hashes.items()})
        return 0 if same else 1
    finally:
        for d in daemons:
            d.remove()
        nas.terminate()
        nas.wait()


if __name__ == "__main__":
    sys.exit(main())
