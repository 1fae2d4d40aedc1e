#!/usr/bin/env python3
"""The update server under load (run by scripts/bench-server): wrk sends the
tool's request, byte for byte, over CLIENTS connections to each way of
serving it, every reply checked (toolclient.lua), in rounds whose order
rotates, on the loopback of a private network namespace only. Writes the
block into docs/performance.md between its markers.

  benchserver.py --request-tool PATH [--rounds 6] [--seconds 10]
                 [--clients 50] [--threads N] [--no-balancing] [--no-write]

Exits 1 when any reply failed its check.

The servers, each on a port of its own, all running through the rounds:
  local default   updateserver/local-server (PHP's built-in server, workers)
  nginx + PHP-FPM updateserver/deploy/run-stack, the shipped site and pool
  the same without open_basedir
                  a copy of the stack with the pool's line that names the
                  script's folders taken out, to show what confining the
                  script costs
  static file     nginx alone sending the same published reply file
"""

import argparse
import datetime
import glob
import json
import os
import platform
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CLIENT_SCRIPT = os.path.join(HERE, "toolclient.lua")
STATIC_SITE = os.path.join(HERE, "static-site.conf")
RUN_STACK = os.path.join(ROOT, "updateserver", "deploy", "run-stack")
LOCAL_SERVER = os.path.join(ROOT, "updateserver", "local-server")
MAKE_PACKAGE = os.path.join(ROOT, "updateserver", "make-package")
BALANCING = os.path.join(ROOT, "tests", "production-balancing.sh")
PERFORMANCE = os.path.join(ROOT, "docs", "performance.md")
BEGIN = "<!-- bench-server:begin -->"
END = "<!-- bench-server:end -->"

LOCAL, STACK, STATIC = "local default", "nginx + PHP-FPM", "static file (nginx)"
OPEN = "nginx + PHP-FPM without open_basedir (not shipped)"
PORTS = {LOCAL: 8001, STACK: 8002, OPEN: 8004, STATIC: 8003}
SERVERS = [LOCAL, STACK, OPEN, STATIC]
SHORT = {LOCAL: "local", STACK: "PHP-FPM", OPEN: "no open_basedir", STATIC: "static"}
OPEN_BASEDIR_LINE = re.compile(r"^env\[STICK_OPEN_BASEDIR\] = .*\n", re.M)
WARM_UP_S = 2
CALIBRATION_S = 3
CALIBRATION_THREADS = [1, 2, 4, 6, 8, 12, 16]
# The static figure has stopped growing when one more step adds less.
GROWTH = 1.05
# A round whose client used this share of its threads' cores was bound by it.
CLIENT_BOUND_SHARE = 0.9
# One reply in this many per thread is also checked by its CRC.
CRC_SAMPLE = 200
# Bounds the count of requests, well above what this machine serves.
MAX_RATE = 40000
REQUEST_TIMEOUT_S = 15
READY_S = 30
STOP_S = 15
MIN_ROUNDS_WRITTEN = 5
INITIAL_NET_NAMESPACE = 4026531833
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def in_private_network():
    """Not the kernel's first network namespace (its inode is fixed), nor
    that of process 1, as in a container."""
    own = os.readlink("/proc/self/ns/net")
    try:
        first_process = os.readlink("/proc/1/ns/net")
    except OSError:
        first_process = None
    return own not in (f"net:[{INITIAL_NET_NAMESPACE}]", first_process)


def process_tree(root_pid):
    """The pids of root_pid and all its descendants alive now."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                pass
    tree, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def cpu_seconds(root_pid):
    """User and system time of the tree, with its reaped children's: the
    total, and the part of PHP's processes."""
    total = php = 0
    for pid in process_tree(root_pid):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                name, fields = stat.read().rsplit(")", 1)
            used = sum(int(value) for value in fields.split()[11:15])
        except OSError:
            continue
        total += used
        php += used if name.split("(", 1)[1].startswith("php") else 0
    return total / CLOCK_TICKS, php / CLOCK_TICKS


def exchange(port, request):
    """One request on a connection of its own; the reply's body."""
    with socket.create_connection(("127.0.0.1", port), timeout=REQUEST_TIMEOUT_S) as sock:
        sock.sendall(request)
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
    return reply.partition(b"\r\n\r\n")[2]


def wait_for_port(port, process):
    deadline = time.monotonic() + READY_S
    while time.monotonic() < deadline and process.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Load:
    """wrk against one server with the tool's request."""

    def __init__(self, args, request_file, body_length):
        self.args, self.request_file, self.body_length = args, request_file, body_length

    def run(self, port, seconds, threads):
        limit = max(1, int(seconds * MAX_RATE / threads))
        command = ["wrk", "-t", str(threads), "-c", str(self.args.clients), "-d", f"{seconds:g}s",
                   "--timeout", f"{REQUEST_TIMEOUT_S}s", "-s", CLIENT_SCRIPT,
                   f"http://127.0.0.1:{port}/upfile.php", "--", self.request_file,
                   str(self.body_length), str(limit), str(CRC_SAMPLE)]
        client = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True)
        output = client.stdout.read()
        _, status, usage = os.wait4(client.pid, 0)
        client.returncode = os.waitstatus_to_exitcode(status)
        found = re.search(r"^bench-json: (.*)$", output, re.M)
        if client.returncode != 0 or not found:
            sys.exit("bench-server: wrk failed:\n" + output[-2000:])
        outcome = json.loads(found.group(1))
        seconds = outcome["duration_us"] / 1e6
        outcome["replies_per_s"] = outcome["replies"] / seconds
        outcome["errors"] = sum(outcome[kind] for kind in ("bad", "connect", "read", "write",
                                                           "timeout"))
        outcome["client_cpu"] = 100 * (usage.ru_utime + usage.ru_stime) / seconds
        outcome["client_bound"] = outcome["client_cpu"] >= CLIENT_BOUND_SHARE * 100 * threads
        return outcome


class Servers:
    """The three servers, started once and kept for all the rounds."""

    def __init__(self, work, catalog, reply_file, lifetime):
        self.work, self.processes = work, {}
        static_state = os.path.join(work, "static")
        static_file = os.path.join(static_state, "root", "srv", "arcade-stick", "static",
                                   "reply.bin")
        os.makedirs(os.path.dirname(static_file))
        shutil.copyfile(reply_file, static_file)
        os.chmod(work, 0o755)
        self.commands = {
            OPEN: [self.stack_without_open_basedir(), "--catalog", catalog,
                   "--listen", f"127.0.0.1:{PORTS[OPEN]}", "--for", str(lifetime)],
            LOCAL: [LOCAL_SERVER, "--listen", f"127.0.0.1:{PORTS[LOCAL]}", "--catalog", catalog,
                    "--for", str(lifetime)],
            STACK: [RUN_STACK, "--catalog", catalog, "--listen", f"127.0.0.1:{PORTS[STACK]}",
                    "--for", str(lifetime)],
            STATIC: [RUN_STACK, "--role", "static", "--site", STATIC_SITE, "--state", static_state,
                     "--listen", f"127.0.0.1:{PORTS[STATIC]}", "--for", str(lifetime)],
        }

    def stack_without_open_basedir(self):
        """run-stack of a copy of updateserver/ whose pool lacks the line."""
        copy = os.path.join(self.work, "updateserver")
        shutil.copytree(os.path.dirname(os.path.dirname(RUN_STACK)), copy)
        pool = os.path.join(copy, "deploy", "php-fpm-pool.conf")
        with open(pool) as shipped:
            text, count = OPEN_BASEDIR_LINE.subn("", shipped.read())
        if count != 1:
            sys.exit(f"bench-server: {pool} has no open_basedir line")
        with open(pool, "w") as changed:
            changed.write(text)
        return os.path.join(copy, "deploy", "run-stack")

    def start(self):
        for name, command in self.commands.items():
            log_path = os.path.join(self.work, f"{PORTS[name]}.log")
            with open(log_path, "w") as log:
                self.processes[name] = subprocess.Popen(command, stdout=log,
                                                        stderr=subprocess.STDOUT,
                                                        stdin=subprocess.DEVNULL)
            if not wait_for_port(PORTS[name], self.processes[name]):
                sys.exit(f"bench-server: {name} did not start:\n" + open(log_path).read()[-2000:])

    def cpu(self, name):
        return cpu_seconds(self.processes[name].pid)

    def stop(self):
        for server in self.processes.values():
            server.terminate()
        for server in self.processes.values():
            try:
                server.wait(STOP_S)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()


def calibrate(load):
    """The client's threads against the static server, raised until its
    figure stops growing (two steps in turn without GROWTH over the best):
    [(threads, replies/s, client bound)], and the threads of the best."""
    steps, best, flat = [], None, 0
    for threads in (t for t in CALIBRATION_THREADS if t <= load.args.clients):
        outcome = load.run(PORTS[STATIC], CALIBRATION_S, threads)
        steps.append((threads, outcome["replies_per_s"], outcome["client_bound"]))
        print(f"bench-server: calibration {threads} threads: {outcome['replies_per_s']:,.0f}/s",
              file=sys.stderr)
        if best is None or outcome["replies_per_s"] >= GROWTH * best[1]:
            best, flat = steps[-1], 0
        else:
            flat += 1
            if flat == 2:
                break
    return steps, best[0]


def one_round(number, servers, load, threads):
    order = SERVERS[number % len(SERVERS):] + SERVERS[:number % len(SERVERS)]
    results = {"order": order, "load": os.getloadavg()[0]}
    for name in order:
        before, php_before = servers.cpu(name)
        outcome = load.run(PORTS[name], load.args.seconds, threads)
        after, php_after = servers.cpu(name)
        used, php = after - before, php_after - php_before
        seconds = outcome["duration_us"] / 1e6
        outcome["server_cpu"] = 100 * used / seconds
        replies = max(outcome["replies"], 1)
        outcome["cpu_per_reply_ms"] = 1000 * used / replies
        outcome["php_per_reply_ms"] = 1000 * php / replies
        results[name] = outcome
        print(f"bench-server: round {number + 1}, {name}: {outcome['replies_per_s']:,.0f}/s, "
              f"client {outcome['client_cpu']:.0f} %, server {outcome['server_cpu']:.0f} %",
              file=sys.stderr)
    return results


def check_replies(request, reply_file):
    """Each server's body for the tool's request is the published reply."""
    with open(reply_file, "rb") as published:
        expected = published.read()
    for name in SERVERS:
        if exchange(PORTS[name], request) != expected:
            sys.exit(f"bench-server: {name} does not send the published reply")


def run_balancing(catalog):
    """production-balancing.sh: (outcome text, met)."""
    try:
        run = subprocess.run([BALANCING, ROOT, catalog], capture_output=True, text=True,
                             timeout=180)
    except subprocess.TimeoutExpired:
        return "did not end in 180 s", False
    if run.returncode == 77:
        return "skipped (needs root)", None
    load = re.search(r"^load: (.*)$", run.stdout, re.M)
    outcome = json.loads(load.group(1)) if load else {"errors": None, "replies": 0}
    return f"{outcome['replies']:,} replies, {outcome['errors']} errors", run.returncode == 0


def run_all(args, work):
    catalog = os.path.join(work, "catalog")
    subprocess.run(["php", MAKE_PACKAGE, "demo-catalog", catalog], check=True,
                   stdout=subprocess.DEVNULL)
    reply_file = glob.glob(os.path.join(catalog, "published", "*.reply"))[0]
    request_file = os.path.join(work, "request.bin")
    subprocess.run([args.request_tool, request_file], check=True)
    with open(request_file, "rb") as recorded:
        request = recorded.read()
    load = Load(args, request_file, os.path.getsize(reply_file))
    lifetime = int(args.rounds * len(SERVERS) * (args.seconds + 5) + 600)
    servers = Servers(work, catalog, reply_file, lifetime)
    report = {"reply_length": os.path.getsize(reply_file), "request": request}
    try:
        servers.start()
        check_replies(request, reply_file)
        for name in SERVERS:
            load.run(PORTS[name], WARM_UP_S, 1)
        report["load_before"] = os.getloadavg()
        if args.threads:
            report["calibration"], report["threads"] = [], args.threads
        else:
            report["calibration"], report["threads"] = calibrate(load)
        report["rounds"] = [one_round(number, servers, load, report["threads"])
                            for number in range(args.rounds)]
        report["load_after"] = os.getloadavg()
    finally:
        servers.stop()
    report["balancing"] = (run_balancing(catalog) if not args.no_balancing
                           else ("not run", None))
    return report


def cpu_model():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.machine()


def spread(values, form="{:,.0f}"):
    """median (min–max)"""
    if not values:
        return "n/a"
    return (f"{form.format(statistics.median(values))} "
            f"({form.format(min(values))}–{form.format(max(values))})")


def figures(report, name):
    rounds = report["rounds"]
    outcomes = [r[name] for r in rounds]
    free = [r for r in rounds if not r[name]["client_bound"] and not r[STATIC]["client_bound"]]
    return {
        "rate": [o["replies_per_s"] for o in outcomes],
        "ratio": [r[name]["replies_per_s"] / r[STATIC]["replies_per_s"] for r in rounds],
        "free_ratio": [r[name]["replies_per_s"] / r[STATIC]["replies_per_s"] for r in free],
        "p50": [o["p50_us"] / 1000 for o in outcomes],
        "p99": [o["p99_us"] / 1000 for o in outcomes],
        "max": max(o["max_us"] for o in outcomes) / 1000,
        "errors": sum(o["errors"] for o in outcomes),
        "crc": sum(o["crc_checked"] for o in outcomes),
        "cpu": [o["server_cpu"] for o in outcomes],
        "per_reply": [o["cpu_per_reply_ms"] for o in outcomes],
        "php_per_reply": [o["php_per_reply_ms"] for o in outcomes],
        "cpu_ratio": [r[name]["cpu_per_reply_ms"] / r[STATIC]["cpu_per_reply_ms"]
                      for r in rounds if r[STATIC]["cpu_per_reply_ms"]],
        "client": [o["client_cpu"] for o in outcomes],
        "bound": sum(o["client_bound"] for o in outcomes),
    }


def verdict(ok):
    return "met" if ok else "NOT MET"


def summary_lines(report):
    lines = [
        "| server | replies/s | ratio to static | p50 | p99 | max | errors (CRC-checked) "
        "| server CPU | CPU per reply | of it PHP | per reply, to static's | client CPU "
        "| client-bound rounds |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name in SERVERS:
        f = figures(report, name)
        lines.append(
            f"| {name} | {spread(f['rate'])} | {spread(f['ratio'], '{:.2f}')} "
            f"| {spread(f['p50'], '{:.1f}')} ms | {spread(f['p99'], '{:.1f}')} ms "
            f"| {f['max']:.1f} ms | {f['errors']} ({f['crc']:,}) | {spread(f['cpu'])} % "
            f"| {spread(f['per_reply'], '{:.3f}')} ms | {spread(f['php_per_reply'], '{:.3f}')} ms "
            f"| {spread(f['cpu_ratio'], '{:.2f}')} "
            f"| {spread(f['client'])} % | {f['bound']} of {len(report['rounds'])} |")
    return lines


def round_lines(report):
    lines = ["| round | order | load | " + " | ".join(SERVERS) + " |",
             "|---|---|---|" + "---|" * len(SERVERS)]
    for number, result in enumerate(report["rounds"], 1):
        cells = []
        for name in SERVERS:
            o = result[name]
            cells.append(f"{o['replies_per_s']:,.0f}/s, p99 {o['p99_us'] / 1000:.1f} ms, "
                         f"client {o['client_cpu']:.0f} %"
                         + (" **client-bound**" if o["client_bound"] else ""))
        order = ", ".join(SHORT[name] for name in result["order"])
        lines.append(f"| {number} | {order} | {result['load']:.1f} | " + " | ".join(cells) + " |")
    return lines


def calibration_text(report):
    if not report["calibration"]:
        return f"wrk ran with {report['threads']} threads, as given."
    steps = ", ".join(f"{threads}: {rate:,.0f}/s" + (" (client-bound)" if bound else "")
                      for threads, rate, bound in report["calibration"])
    return (f"The client's threads against the static server, {CALIBRATION_S} s each, raised "
            f"until two steps in turn added less than {round((GROWTH - 1) * 100)} % to the best: "
            f"{steps}; the rounds ran with the best, {report['threads']} threads.")


def aim_lines(report, args):
    stack, local, static, unguarded = (figures(report, name)
                                       for name in (STACK, LOCAL, STATIC, OPEN))
    ratios = stack["free_ratio"]
    ratio_text = (f"{spread(ratios, '{:.2f}')} over the {len(ratios)} rounds where the client "
                  f"was not the bound" if ratios else "no round where the client was not the bound")
    p99 = max(stack["p99"])
    cpu_ratio = statistics.median(stack["cpu_ratio"]) if stack["cpu_ratio"] else float("inf")
    balancing, balanced = report["balancing"]
    return [
        f"- nginx + PHP-FPM at least 0.5 of the static file with the client not the bound: "
        f"{ratio_text}, {verdict(bool(ratios) and statistics.median(ratios) >= 0.5)}.",
        f"- nginx + PHP-FPM with 0 errors and p99 under 100 ms at {args.clients} connections: "
        f"{stack['errors']} errors, p99 at most {p99:.1f} ms, "
        f"{verdict(stack['errors'] == 0 and p99 < 100)}.",
        f"- nginx + PHP-FPM's server CPU per reply at most twice the static file's: "
        f"{spread(stack['per_reply'], '{:.3f}')} ms (of it PHP-FPM "
        f"{spread(stack['php_per_reply'], '{:.3f}')} ms) against "
        f"{spread(static['per_reply'], '{:.3f}')} ms, {cpu_ratio:.2f} times (median), "
        f"{verdict(cpu_ratio <= 2)}.",
        f"- The local default with 0 errors: {local['errors']} errors, "
        f"{verdict(local['errors'] == 0)}; {spread(local['ratio'], '{:.2f}')} of the static "
        f"file, {spread(local['per_reply'], '{:.3f}')} ms of server CPU per reply.",
        f"- `production_balancing` (three hosts, one taken out during the load) with 0 errors: "
        f"{balancing}, " + ("not run" if balanced is None else verdict(balanced)) + ".",
        f"- Not an aim, a measure of the script's `open_basedir` (the folders the pool names in "
        f"`STICK_OPEN_BASEDIR`): without it nginx + PHP-FPM makes "
        f"{spread(unguarded['ratio'], '{:.2f}')} of the static file, with "
        f"{spread(unguarded['per_reply'], '{:.3f}')} ms of server CPU per reply "
        f"({spread(unguarded['cpu_ratio'], '{:.2f}')} times the static file's) and "
        f"{unguarded['errors']} errors.",
    ]


def block(report, args):
    before, after = report["load_before"], report["load_after"]
    request = report["request"]
    lines = [
        f"Written by `scripts/bench-server` on {datetime.date.today().isoformat()}: "
        f"{os.cpu_count()} cores ({cpu_model()}), shared with other work; load average "
        f"(1, 5, 15 min) {before[0]:.2f} {before[1]:.2f} {before[2]:.2f} before the rounds and "
        f"{after[0]:.2f} {after[1]:.2f} {after[2]:.2f} after them. "
        f"{len(report['rounds'])} rounds of {args.seconds:g} s per server, the order rotating "
        f"from round to round; {args.clients} connections; the tool's request "
        f"({len(request)} bytes); each reply the {report['reply_length']:,}-byte published reply "
        f"of the demo catalog. Figures are median (minimum–maximum) over the rounds.",
        "",
        calibration_text(report),
        "",
    ] + summary_lines(report) + ["", "Rounds (replies/s, p99, the client's CPU):", ""]
    lines += round_lines(report) + ["", "Aims:", ""] + aim_lines(report, args)
    return "\n".join(lines)


def write_block(text):
    with open(PERFORMANCE) as doc:
        content = doc.read()
    if BEGIN not in content or END not in content:
        sys.exit(f"bench-server: {PERFORMANCE} has no {BEGIN} ... {END}")
    content = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END),
                     lambda _: f"{BEGIN}\n{text}\n{END}", content, flags=re.S)
    with open(PERFORMANCE, "w") as doc:
        doc.write(content)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--request-tool", required=True, help="stick-bench-request")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--seconds", type=float, default=10, help="per server and round")
    parser.add_argument("--clients", type=int, default=50, help="connections")
    parser.add_argument("--threads", type=int, default=0,
                        help="wrk's threads (default: raised until the static figure stops growing)")
    parser.add_argument("--no-balancing", action="store_true",
                        help="leave out production-balancing.sh")
    parser.add_argument("--no-write", action="store_true", help="print the block only")
    args = parser.parse_args()
    if not 0 < args.seconds <= 120 or not 0 < args.clients <= 200 or not 0 < args.rounds <= 20:
        sys.exit("bench-server: --seconds up to 120, --clients up to 200, --rounds up to 20")
    if args.threads < 0 or args.threads > args.clients:
        sys.exit("bench-server: --threads from 1 to the number of connections")
    if not args.no_write and args.rounds < MIN_ROUNDS_WRITTEN:
        sys.exit(f"bench-server: at least {MIN_ROUNDS_WRITTEN} rounds for the written figures")
    if not in_private_network():
        sys.exit("bench-server: run it in a private network namespace (tests/run-in-netns)")
    for program in ("php", "nginx", "wrk"):
        if not shutil.which(program) and not os.path.exists(f"/usr/sbin/{program}"):
            sys.exit(f"bench-server: {program} is not installed (scripts/setup)")

    with tempfile.TemporaryDirectory(prefix="bench-server.") as work:
        report = run_all(args, work)
    text = block(report, args)
    print(text)
    if not args.no_write:
        write_block(text)
    failed = any(figures(report, name)["errors"] for name in SERVERS)
    return 1 if failed or report["balancing"][1] is False else 0


if __name__ == "__main__":
    sys.exit(main())
