"""(h) flapping, for scripts/bench, on the private display it runs on.

The simulated Velmora pulled out and plugged in again every --every seconds for --seconds while the window
sits idle, as a bad cable or hub makes it. The window's CPU over the run after its first minute (goal: under
2 % of one core) and its resident memory at the end against the first minute's (goal: within 1 MB), with a
sample each minute. Beside it, the same window's CPU over --idle-seconds before the unplugging starts, with
the Velmora sitting on the bus: what JUCE's own timers cost it on this display, which the flapping adds to. Once the unplugging stops, its support log must hold the flapping line once, then the
count line and the Velmora's departure line, and nothing else from the first change on.
"""

import argparse
import os
import re
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hotplug import App, cpu_seconds  # noqa: E402
from velmora import Simulator  # noqa: E402

GOAL_CPU_PERCENT = 2.0
GOAL_RSS_KB = 1024
WARM_UP_S = 60  # the first minute, left out of both goals
SAMPLE_EVERY_S = 60
COUNT_WAIT_S = 60  # for the count line once the Velmora stays out: 10 s of quiet, on a loaded machine
FLAPPING = "Keeps connecting and disconnecting at bus 1 port 1"
COUNTED = re.compile(r"^Since then the device at bus 1 port 1 came (?:once|\d+ times) and went (?:once|\d+ times); ")
CHANGE = ("Connected: ", "Disconnected: ")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class Flapper:
    """The main Velmora out and in again, every `every` seconds, until stopped; it ends pulled out."""

    def __init__(self, sim, every):
        self.sim, self.every = sim, every
        self.stopping = threading.Event()
        self.changes = 0
        self.failure = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while True:
                self.sim.unplug(1)
                self.changes += 1
                if self.stopping.wait(self.every):
                    return
                self.sim.plug_back(1)
                self.changes += 1
                self.stopping.wait(self.every)
        except Exception as e:  # noqa: BLE001 - reported with the row
            self.failure = e

    def stop(self):
        self.stopping.set()
        self.thread.join()


def check_log(lines):
    """What is wrong with the support log's lines once the Velmora has stayed out, or None."""
    texts = [text for _, text in lines]
    first = next((i for i, t in enumerate(texts) if t.startswith(CHANGE)), None)
    if first is None:
        return "no change was logged"
    rest = texts[first:]
    flapped = [i for i, t in enumerate(rest) if t.startswith(FLAPPING)]
    counted = [i for i, t in enumerate(rest) if COUNTED.match(t)]
    if len(flapped) != 1 or len(counted) != 1:
        return f"{len(flapped)} flapping lines and {len(counted)} count lines, not one each"
    told = [t for t in rest[:flapped[0]] if t.startswith(CHANGE)]
    if len(told) != 5 or rest[flapped[0] + 1:counted[0]]:
        return f"{len(told)} changes told before the flapping line, {counted[0] - flapped[0] - 1} lines after it"
    if rest[counted[0] + 1:] != [rest[counted[0] + 1]] or not rest[-1].startswith("Disconnected: "):
        return "the count line is not followed by the departure line alone"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--app", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--every", type=float, default=0.04)
    parser.add_argument("--idle-seconds", type=float, default=60)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        sim = Simulator(args.sim, work, control=True, fast_sleep=False)
        app = App(args.app, sim, work, "flapping")
        try:
            pid = app.pid()
            app.wait_lines("Detected Orvelle devices", 1)
            time.sleep(1)  # start-up done
            idle_from, idle_cpu = time.monotonic(), cpu_seconds(pid)
            time.sleep(args.idle_seconds)
            idle = 100 * (cpu_seconds(pid) - idle_cpu) / (time.monotonic() - idle_from)
            flapper = Flapper(sim, args.every)
            started = time.monotonic()
            samples = [(0.0, cpu_seconds(pid), rss_kb(pid))]  # (seconds into the run, CPU seconds, RSS kB)
            while time.monotonic() - started < args.seconds and flapper.failure is None:
                due = started + len(samples) * SAMPLE_EVERY_S
                time.sleep(max(0.0, min(due, started + args.seconds) - time.monotonic()))
                samples.append((time.monotonic() - started, cpu_seconds(pid), rss_kb(pid)))
            flapper.stop()
            deadline = time.monotonic() + COUNT_WAIT_S
            while not any(COUNTED.match(t) for _, t in app.log_lines()) and time.monotonic() < deadline:
                time.sleep(0.2)
            time.sleep(1)  # the departure line follows the count in the same call
            wrong = check_log(app.log_lines())
        finally:
            app.end()
    print(f"(h) flapping: the Velmora out and in again every {args.every * 1000:.0f} ms for {args.seconds:.0f} s, "
          f"the window idle ({flapper.changes} changes made)")
    if flapper.failure is not None:
        print(f"    the simulator stopped taking changes: {flapper.failure}")
    print(f"    idle, before the unplugging: {idle:.2f} % of one core")
    print("    minute  CPU % of one core in it  RSS kB")
    for (was, was_cpu, _), (at, cpu, rss) in zip(samples, samples[1:]):
        print(f"    {at / 60:6.1f}  {100 * (cpu - was_cpu) / (at - was):23.2f}  {rss:6d}")
    first = next((s for s in samples if s[0] >= WARM_UP_S - 1), None)  # the first minute's sample
    if first is None or samples[-1] is first:
        print("    too short for the goals: they leave the first minute out")
    else:
        last = samples[-1]
        cpu = 100 * (last[1] - first[1]) / (last[0] - first[0])
        grown = last[2] - first[2]
        print(f"    CPU after the first minute {cpu:.2f} % of one core, {cpu - idle:+.2f} points on the idle "
              f"window's  goal < {GOAL_CPU_PERCENT}: " + ("met" if cpu < GOAL_CPU_PERCENT else "MISSED"))
        print(f"    RSS at the end against the first minute {grown:+d} kB  goal within {GOAL_RSS_KB}: "
              + ("met" if abs(grown) <= GOAL_RSS_KB else "MISSED"))
    print("    the log once the unplugging stopped: " + (f"WRONG, {wrong}" if wrong else
          "the flapping line once, then the count line and the departure line"))


if __name__ == "__main__":
    main()
