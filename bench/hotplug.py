"""(e) hot-plug and (f) idle CPU, for scripts/bench, on the private display it runs on.

(e) From the moment the simulator is asked to plug a Velmora in to the time stamp of the app's
    "Connected:" line in its support log, over --plugs plug-ins (each after an unplug the app has
    logged): median and 95th percentile.
(f) The app's CPU time while idle over --idle-seconds, a Velmora on the bus and the bus watcher
    running, against the build of the commit before the watcher, started the same way: --idle-rounds
    rounds, alternating which goes first, and the median of the rounds' differences.
"""

import argparse
import datetime
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from velmora import Simulator  # noqa: E402

STAMPED = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\S*) (.*)$")
LINE_WAIT_S = 30
START_WAIT_S = 30
POLL_S = 0.005
GOAL_P95_MS = 250
GOAL_IDLE_CPU_POINTS = 0.5  # percent of one core more than before the watcher


class App:
    """The app under velmora-sim, with a support log of its own."""

    def __init__(self, app, sim, work, name):
        self.work = os.path.join(work, name)
        os.makedirs(self.work)
        self.sim = sim
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(self.work, "state"),
                   XDG_CACHE_HOME=os.path.join(self.work, "cache"),
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/velmora-bench/system_bus_socket")
        self.proc = subprocess.Popen(sim.launcher() + [app], env=env, start_new_session=True,
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, "stderr.txt"), "w"))
        self.binary = os.path.realpath(app)

    def pid(self):
        """The app's own process: in the launcher's session, running the binary."""
        deadline = time.monotonic() + START_WAIT_S
        while time.monotonic() < deadline:
            for entry in os.listdir("/proc"):
                if entry.isdigit() and self._is_app(int(entry)):
                    return int(entry)
            time.sleep(0.05)
        raise RuntimeError("the app never started")

    def _is_app(self, pid):
        try:
            return os.getsid(pid) == self.proc.pid and os.path.realpath(f"/proc/{pid}/exe") == self.binary
        except OSError:
            return False

    def log_lines(self):
        folder = os.path.join(self.work, "state", "velmora-updater")
        try:
            names = sorted(os.listdir(folder))
        except FileNotFoundError:
            return []
        if not names:
            return []
        with open(os.path.join(folder, names[-1]), encoding="utf-8", errors="replace") as f:
            return [m.groups() for m in map(STAMPED.match, f.read().splitlines()) if m]

    def wait_lines(self, prefix, count):
        """The time stamp of the count-th log line starting with prefix, once it is there."""
        deadline = time.monotonic() + LINE_WAIT_S
        while time.monotonic() < deadline:
            found = [stamp for stamp, text in self.log_lines() if text.startswith(prefix)]
            if len(found) >= count:
                return datetime.datetime.fromisoformat(found[count - 1]).timestamp()
            time.sleep(POLL_S)
        raise RuntimeError(f"no {count}th line starting {prefix!r} within {LINE_WAIT_S} s")

    def end(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=60)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def hotplug_latency(args, work):
    sim = Simulator(args.sim, work, start_in="absent", control=True, fast_sleep=False)
    app = App(args.app, sim, work, "hotplug")
    try:
        app.wait_lines("Could not find/open Velmora device", 1)
        latencies = []
        for n in range(1, args.plugs + 1):
            asked = time.time()
            sim.plug_main() if n == 1 else sim.plug_back(1)
            latencies.append((app.wait_lines("Connected: ", n) - asked) * 1000)
            sim.unplug(1)
            app.wait_lines("Disconnected: ", n)
    finally:
        app.end()
    p95 = percentile(latencies, 0.95)
    print(f"(e) hot-plug: a Velmora plugged in to its arrival line's time stamp in the support log, {args.plugs} plug-ins")
    print(f"    median {statistics.median(latencies):6.1f} ms, 95th percentile {p95:6.1f} ms, "
          f"highest {max(latencies):6.1f} ms  goal p95 <= {GOAL_P95_MS} ms: " + ("met" if p95 <= GOAL_P95_MS else "MISSED"))
    print("    (the button is enabled in the same call that logs the line; its time is not measured apart)")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_cpu(app_path, args, work, name):
    sim = Simulator(args.sim, work, fast_sleep=False)
    app = App(app_path, sim, work, name)
    try:
        pid = app.pid()
        app.wait_lines("Detected Orvelle devices", 1)
        time.sleep(2)  # start-up done
        before, started = cpu_seconds(pid), time.monotonic()
        time.sleep(args.idle_seconds)
        used = cpu_seconds(pid) - before
        return 100 * used / (time.monotonic() - started)
    finally:
        app.end()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--app", required=True)
    parser.add_argument("--base-app", required=True, help="the build of the commit before the bus watcher")
    parser.add_argument("--sim", required=True)
    parser.add_argument("--plugs", type=int, default=50)
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--idle-rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        hotplug_latency(args, work)
        ours, base = [], []
        for n in range(args.idle_rounds):
            builds = [(args.app, ours, "app"), (args.base_app, base, "base")]
            for path, into, name in builds if n % 2 == 0 else reversed(builds):
                into.append(idle_cpu(path, args, work, f"idle-{name}-{n}"))
    more = statistics.median(a - b for a, b in zip(ours, base))
    print(f"(f) idle CPU, a Velmora on the bus, {args.idle_rounds} rounds of {args.idle_seconds:.0f} s: with the bus "
          f"watcher {statistics.median(ours):.3f} % of one core, before it {statistics.median(base):.3f} %")
    print(f"    median difference {more:+.3f} points ({min(ours):.3f}-{max(ours):.3f} % against "
          f"{min(base):.3f}-{max(base):.3f} %)  goal <= +{GOAL_IDLE_CPU_POINTS}: "
          + ("met" if more <= GOAL_IDLE_CPU_POINTS else "MISSED"))


if __name__ == "__main__":
    main()
