"""(g) the station, for scripts/bench: --station against the same Velmoras updated one after another with
--update --serial, on the real 20 s and 2 s waits (the station overlaps them; a fast sleep would hide that).

(g1) Wall time for 1, 4 and 8 Velmoras on the bus at start, from velmora-sim's start to its end, both ways, in
     the same run. The baseline is the station with one unit. Goals: 4 units in <= 1.15x that, 8 in <= 1.3x.
(g2) Each unit's download (its "Downloading image" line to its "Download complete" line on stderr) with 1, 4 and
     8 at once: where it grows with the number of units, the simulator serves their requests in turn.
(g3) The time from a Velmora plugged in (velmora-sim's answer that it is on the bus) to the first request the
     unit sees (its --timed-trace-dir record, on the CLOCK_MONOTONIC this script reads too), over --plugs
     plug-ins, with the simulator's fast sleep: median, 95th percentile and highest. Goal: p95 <= 30 ms.
     --arrivals-only measures only this.
(g4) The station's CPU time per unit (user + system, the station's process alone).
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from velmora import Simulator  # noqa: E402

GOALS = {4: 1.15, 8: 1.3}
ARRIVAL_GOAL_P95_MS = 30
RUN_LIMIT_S = 900
# Runs the command given after it and prints its children's CPU seconds on stderr's last line.
CPU_OF = ("import resource, subprocess, sys; status = subprocess.call(sys.argv[1:]); "
          "u = resource.getrusage(resource.RUSAGE_CHILDREN); "
          "print(f'cpu {u.ru_utime + u.ru_stime:.3f}', file=sys.stderr); sys.exit(status)")


def serials(count):
    return ["VLM-000123"] + [f"VLM-0004{n:02d}" for n in range(1, count)]


def bus_of(count, work, **named):
    adds = []
    for port, serial in zip(range(2, count + 1), serials(count)[1:]):
        adds += ["--add", f"velmora@{port},serial={serial}"]
    return Simulator(named.pop("sim"), work, *adds, **named)


def env_for(work):
    return dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state"),
                DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/velmora-bench/system_bus_socket")


class Lines:
    """A process's stderr, read as it comes, each line with the time it was read."""

    def __init__(self, stream):
        self.seen = []
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            self.seen.append((time.monotonic(), line.rstrip("\n")))

    def first(self, pattern, after=0.0):
        for stamp, line in list(self.seen):
            if stamp >= after and re.search(pattern, line):
                return stamp
        return None


def timed_run(command, work, name):
    """Wall seconds and the stderr lines of `command` (velmora-sim and what it runs)."""
    os.makedirs(work, exist_ok=True)
    started = time.monotonic()
    proc = subprocess.Popen(command, env=env_for(work), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    lines = Lines(proc.stderr)
    status = proc.wait(timeout=RUN_LIMIT_S)
    took = time.monotonic() - started
    lines.thread.join(timeout=10)
    with open(os.path.join(work, f"{name}.stderr.txt"), "w") as f:
        f.write("\n".join(line for _, line in lines.seen) + "\n")
    if status != 0:
        raise RuntimeError(f"{name} ended with {status}: see {work}/{name}.stderr.txt")
    return took, lines


def downloads(lines, count):
    """Each unit's download in seconds, from the station's lines behind its serial."""
    spans = []
    for serial in serials(count):
        begun = lines.first(rf"^{serial}: \.\.\. Downloading image")
        ended = lines.first(rf"^{serial}: \.\.\. Download complete")
        if begun is not None and ended is not None:
            spans.append(ended - begun)
    return spans


def cpu_of(lines):
    found = [line for _, line in lines.seen if line.startswith("cpu ")]
    return float(found[-1].split()[1]) if found else float("nan")


def wall_times(args, work):
    station, one_by_one, spans, cpu = {}, {}, {}, {}
    for count in (1, 4, 8):
        sim = bus_of(count, os.path.join(work, f"station-{count}"), sim=args.sim, fast_sleep=False)
        command = sim.launcher()[:-3] + ["/usr/bin/python3", "-c", CPU_OF, args.app, "--station", "--count", str(count)]
        station[count], lines = timed_run(command, os.path.join(work, f"station-{count}"), "station")
        spans[count] = downloads(lines, count)
        cpu[count] = cpu_of(lines) / count
        sim = bus_of(count, os.path.join(work, f"serial-{count}"), sim=args.sim, fast_sleep=False)
        loop = "; ".join(f'"$0" --update --serial {s} >/dev/null || exit 1' for s in serials(count))
        command = sim.launcher()[:-3] + ["/bin/sh", "-c", loop, args.app]
        one_by_one[count], _ = timed_run(command, os.path.join(work, f"serial-{count}"), "one-by-one")
    return station, one_by_one, spans, cpu


def first_request(timed_dir, serial):
    """The CLOCK_MONOTONIC second at which the unit saw its first request, or None."""
    try:
        with open(os.path.join(timed_dir, f"{serial}.timed")) as f:
            first = f.readline().split()
    except FileNotFoundError:
        return None
    return float(first[0]) if first else None


def arrival_latency(args, work):
    timed_dir = os.path.join(work, "timed")
    sim = Simulator(args.sim, work, "--timed-trace-dir", timed_dir, start_in="absent", control=True)
    os.makedirs(work, exist_ok=True)
    proc = subprocess.Popen(sim.launcher()[:-3] + [args.app, "--station", "--count", str(args.plugs)], env=env_for(work),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    lines = Lines(proc.stderr)
    plugged = {}
    try:
        deadline = time.monotonic() + 30
        while lines.first(r"station: updating every Velmora") is None and time.monotonic() < deadline:
            time.sleep(0.01)
        for n in range(args.plugs):
            port, serial = 2 + n % 8, f"VLM-0005{n:02d}"
            if n >= 8:
                sim.unplug(port)
                time.sleep(1.3)  # out long enough to count as unplugged
            sim.plug("velmora", port, serial=serial)
            plugged[serial] = time.monotonic()
            deadline = plugged[serial] + 60
            # Taken before the next plug-in, so that each is measured alone.
            while lines.first(rf"^{serial}: Detaching device", after=plugged[serial]) is None:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{serial} was never taken")
                time.sleep(0.002)
        proc.wait(timeout=RUN_LIMIT_S)
    finally:
        if proc.poll() is None:
            proc.kill()
    # The records are written once the station has ended.
    deadline = time.monotonic() + 30
    while any(first_request(timed_dir, s) is None for s in plugged) and time.monotonic() < deadline:
        time.sleep(0.05)
    latencies = []
    for serial, at in plugged.items():
        seen = first_request(timed_dir, serial)
        if seen is None:
            raise RuntimeError(f"no timed record of {serial} in {timed_dir}")
        latencies.append((seen - at) * 1000)
    return latencies


def report_arrivals(latencies):
    p95 = statistics.quantiles(latencies, n=20, method="inclusive")[18]
    met = "met" if p95 <= ARRIVAL_GOAL_P95_MS else "MISSED"
    print(f"(g3) a Velmora plugged in to the first request it sees, {len(latencies)} plug-ins: "
          f"median {statistics.median(latencies):6.1f} ms, 95th percentile {p95:6.1f} ms, "
          f"highest {max(latencies):6.1f} ms; goal p95 <= {ARRIVAL_GOAL_P95_MS} ms: {met}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--app", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--plugs", type=int, default=16)
    parser.add_argument("--arrivals-only", action="store_true", help="measure (g3) alone")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="velmora-station-bench-")
    if args.arrivals_only:
        report_arrivals(arrival_latency(args, os.path.join(work, "arrivals")))
        print(f"    (records in {work})")
        return

    station, one_by_one, spans, cpu = wall_times(args, work)
    base = station[1]
    print("(g1) wall time, Velmoras on the bus at start, the real 20 s and 2 s waits; one run each")
    for count in (1, 4, 8):
        ratio = station[count] / base
        goal = f"  goal <= {GOALS[count]}x: " + ("met" if ratio <= GOALS[count] else "MISSED") if count in GOALS else ""
        print(f"    {count} unit{'s' if count > 1 else ' '}: station {station[count]:6.1f} s ({ratio:4.2f}x the station "
              f"with one), one after another with --update --serial {one_by_one[count]:6.1f} s{goal}")
    single = statistics.median(spans[1]) if spans[1] else float("nan")
    print("(g2) each unit's download, median (highest); where it grows with the units, the simulator serves them in turn")
    for count in (1, 4, 8):
        if spans[count]:
            print(f"    {count} at once: {statistics.median(spans[count]):5.1f} s ({max(spans[count]):5.1f} s), "
                  f"{statistics.median(spans[count]) / single:4.2f}x one alone")
    for count in (4, 8):
        extra = (station[count] - base) / (count - 1)
        print(f"    each unit past the first adds {extra:4.1f} s with {count}; a download alone takes {single:4.1f} s")
    report_arrivals(arrival_latency(args, os.path.join(work, "arrivals")))
    print("(g4) the station's CPU time per unit: " + ", ".join(f"{cpu[c]:.2f} s with {c}" for c in (1, 4, 8)))
    print(f"    (records in {work})")


if __name__ == "__main__":
    main()
