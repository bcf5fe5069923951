"""(j) an update in the window: frames and CPU, this build against the build before the JUCE patches, for
scripts/bench, on the private display it runs on.

Each build is started fresh in the window under velmora-sim with the fast sleep (the restart waits last only
as long as the Velmora takes to come back) and the demo's slow flash (10 ms asked for after every block: the
download lasts about 10 s), and updated as a person does it: Update Velmora, Begin, the completion dialog, OK.
The span measured is the update's, from its first support log line (written as Begin is taken) to its last
(the completion dialog comes up right behind it), on the wall clock both the log and xtrace stamp with.

- frames: the image-putting requests the app sends the X server in that span (core PutImage and MIT-SHM's
  PutImage, to any window the app made), counted on the wire: xtrace stands between the app and the display
  as tests/e2e/xrecord.py has it, and the span is cut from its time stamps; those to the main window's button
  strip alone are told apart. The strip is redrawn at a fixed rate while an update runs, so the count follows
  the update's length, which is the simulated device's and varies from run to run: the goal is taken over the
  span's length, frames a second, with FRAMES_ALLOWANCE for the rate's own drift.
- CPU per update: the app's utime + stime (/proc/PID/stat: all its threads, the ended ones too) over the same
  span, read every CPU_EVERY_S. Taken in runs of their own without xtrace (--cpu-under-xtrace: from the
  traced runs instead): xtrace relays every request, reply and event a little later, and the app waits for
  the server's word that a frame's image is done with (MIT-SHM's completion event) before it draws into it
  again, so under xtrace its waits are not quite its own. The traced runs' CPU is given as well, for
  reference.
- moving: the window's title (xdotool) and a screenshot of the button strip, every LOOK_EVERY_S from Begin
  on, in every run of both builds alike: in the span, the title's percentage and the strip's fill must rise.

--rounds rounds, each running every build and pass once, the order reversed from one round to the next. A
run that fails (no completion dialog, an update that does not end as a good one) stops the part: it says
what went wrong and keeps its files.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import sys
import tempfile
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import e2e  # noqa: E402
import harness  # noqa: E402
from hotplug import cpu_seconds  # noqa: E402
from velmora import good_update_trace  # noqa: E402
from xrecord import XRecord  # noqa: E402

SLOW_FLASH = ("--poll-timeout-ms", "10")  # the demo's: a flash as slow as a real one might be
FIRST_LINE = "Starting device firmware update"
LAST_LINE = "Device firmware update complete."
CPU_EVERY_S = 0.01  # as fine as the clock tick the kernel counts CPU time in
LOOK_EVERY_S = 1.0
MIN_LOOKS = 3  # looks in the span with a percentage in the title, for "rising" to say anything
GOAL_FRAMES = 1.00
# The strip's 20 Hz refresh came to 19.5 to 19.95 frames a second in single runs of either build here, with
# the machine's load, so one round's ratio strays by up to 2 %; a frame a second more than the base is 5 %.
FRAMES_ALLOWANCE = 0.03
GOAL_CPU = 1.05  # 5 % allowed for noise: the rounds' CPU on this shared machine varies by about that much
TICKS = os.sysconf("SC_CLK_TCK")

# One request of a record made with --timestamps: its time stamp, the extension's name before "-Request"
# (none for the core protocol's), the request's name and the rest of the line.
_REQUEST = re.compile(r"^(\d+\.\d+) \d+:<:[0-9a-f]+:\s*\d+: (?:([\w-]+)-)?Request\([\d,]+\): (\w+)(.*)$")
_FIELD = re.compile(r"\b(window|drawable)=(0x[0-9a-f]+)")
_NUMBER = re.compile(r"\b([\w-]+)=(\d+)\b")


class TimedRecord(XRecord):
    """The e2e cases' xtrace record, each line stamped with the wall-clock time it passed through."""

    def launcher(self):
        argv = super().launcher()
        return argv[:1] + ["--timestamps"] + argv[1:]

    def remove_socket(self):
        """xtrace leaves its display's socket behind; the next run's xtrace takes the same display."""
        number = int(self.proxy.lstrip(":"))
        self._remove_socket(f"/tmp/.X11-unix/X{number}")

    def frames(self, start, end, main_window):
        """What the app put between the two wall-clock times: {"frames": image requests to its windows,
        "strip": those to the main window's button strip alone, "other images": those to anything else}."""
        windows, got = set(), {"frames": 0, "strip": 0, "other images": 0}
        with open(self.path, errors="replace") as f:
            for line in f:
                request = _REQUEST.match(line)
                if not request:
                    continue
                stamp, extension, name, rest = request.groups()
                field = _FIELD.search(rest)
                if name == "CreateWindow" and extension is None and field:
                    windows.add(int(field.group(2), 16))
                elif name == "PutImage" and extension in (None, "MIT-SHM") and field:
                    if not start <= float(stamp) <= end:
                        continue
                    drawable = int(field.group(2), 16)
                    if drawable not in windows:
                        got["other images"] += 1
                        continue
                    got["frames"] += 1
                    got["strip"] += drawable == main_window and in_strip(rest)
        return got


def in_strip(rest):
    """Whether a PutImage's rectangle (the rest of its line) lies inside the main window's button strip."""
    fields = dict(_NUMBER.findall(rest))
    width = fields.get("src-width", fields.get("width"))
    height = fields.get("src-height", fields.get("height"))
    if None in (width, height, fields.get("dst-x"), fields.get("dst-y")):
        return False
    x, y, w, h = (int(v) for v in (fields["dst-x"], fields["dst-y"], width, height))
    left, top, strip_width, strip_height = e2e.STRIP_AREA
    return x >= left and y >= top and x + w <= left + strip_width and y + h <= top + strip_height


class CpuSamples:
    """The app's CPU seconds, read every CPU_EVERY_S with the wall-clock time, until stopped."""

    def __init__(self, pid):
        self.pid, self.samples = pid, []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                self.samples.append((time.time(), cpu_seconds(self.pid)))
            except (FileNotFoundError, ProcessLookupError):
                return
            if self.stopping.wait(CPU_EVERY_S):
                return

    def stop(self):
        self.stopping.set()
        self.thread.join()

    def over(self, start, end):
        """CPU seconds from the last reading at or before start to the first at or after end."""
        before = [cpu for at, cpu in self.samples if at <= start]
        after = [cpu for at, cpu in self.samples if at >= end]
        if not before or not after:
            raise RuntimeError("the CPU readings do not cover the update")
        return after[0] - before[-1]


class Looks:
    """The window's title and its strip's fill, every LOOK_EVERY_S, until stopped: [(time, percent, fill)]."""

    def __init__(self, app, empty, folder):
        self.app, self.empty, self.folder = app, empty, folder
        self.seen, self.failure = [], None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while not self.stopping.is_set():
                at = time.time()
                title = self.app.desktop.run(["xdotool", "getwindowname", str(self.app.window)]).stdout.strip()
                shot = os.path.join(self.folder, f"look-{len(self.seen):02d}.png")
                fill = e2e.Strip(self.app.desktop, self.app.desktop.screenshot(self.app.window, shot), self.empty)
                percent = e2e.TITLE_PERCENT.match(title)
                self.seen.append((at, int(percent.group(1)) if percent else None, fill.share))
                self.stopping.wait(max(0.0, at + LOOK_EVERY_S - time.time()))
        except Exception as failure:  # noqa: BLE001 (kept, and raised on the main thread)
            self.failure = failure

    def stop(self):
        self.stopping.set()
        self.thread.join()
        if self.failure:
            raise self.failure

    def within(self, start, end):
        return [(percent, fill) for at, percent, fill in self.seen if start <= at <= end]


def span(ctx):
    """The wall-clock times of the update's first and last support log lines."""
    stamped = e2e.support_log_stamped(ctx)
    first = [at for at, text in stamped if text == FIRST_LINE]
    last = [at for at, text in stamped if text == LAST_LINE]
    harness.check(len(first) == 1 and len(last) == 1,
                  f"the support log holds {len(first)} {FIRST_LINE!r} and {len(last)} {LAST_LINE!r} lines")
    return first[0], last[0]


def update_once(args, build, traced, folder):
    """One fresh start of the build, one update clicked through, the app ended: what was measured."""
    os.makedirs(folder)
    given = types.SimpleNamespace(app=build.path, sim=args.sim, out=folder, firmware=None)
    processes = harness.Processes()
    record = cpu = looks = None
    try:
        ctx = e2e.Context(given, processes, folder)
        sim = ctx.simulator(*SLOW_FLASH)
        record = TimedRecord(ctx.desktop, folder) if traced else None
        app = ctx.updater(record=record)
        app.wait_log("listing", e2e.STARTUP + e2e.LISTED_VELMORA)
        empty = e2e.strip_background(app.desktop, app.shots.take(app.window, "before"))
        cpu = CpuSamples(app.pid)
        e2e.begin_update(app)
        looks = Looks(app, empty, folder)
        e2e.finish_update(app)
        looks.stop()
        cpu.stop()
        app.signal(signal.SIGINT)  # no window manager here to take a close
        e2e.expect_clean_exit(app)
        sim.expect_trace(good_update_trace())
    finally:
        for watcher in (looks, cpu):
            if watcher:
                watcher.stopping.set()
        processes.end_all()
        if record:
            record.remove_socket()
    start, end = span(ctx)
    got = {"seconds": end - start, "cpu": cpu.over(start, end), "looks": looks.within(start, end)}
    if traced:
        got.update(record.frames(start, end, app.window))
    return got


class Build:
    def __init__(self, key, label, path):
        self.key, self.label, self.path = key, label, path


def spread(values, digits):
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def moved(looks):
    """Whether the title's percentage and the strip's fill rose over the looks of one update."""
    percents = [p for p, _ in looks if p is not None]
    fills = [f for _, f in looks]
    rising = lambda values: all(b >= a for a, b in zip(values, values[1:])) and values[-1] > values[0]
    return len(percents) >= MIN_LOOKS and rising(percents) and len(fills) >= MIN_LOOKS and rising(fills)


def report(args, builds, runs):
    this, base = builds
    traced = "traced"
    plain = "traced" if args.cpu_under_xtrace else "plain"
    rounds = f"{args.rounds} round" + ("s" if args.rounds != 1 else "")
    print(f"(j) an update in the window, Begin to the completion dialog (the update's first and last support log "
          f"lines): this build against the build before the JUCE patches, {rounds}, alternating which goes first; "
          "median (lowest-highest round)")
    print(f"    velmora-sim --fast-sleep {' '.join(SLOW_FLASH)}: the restart waits short, the download about 10 s")
    print("    frames: PutImage and MIT-SHM PutImage requests to the app's windows, counted on the wire (xtrace); "
          "CPU: utime + stime, all threads, " + ("in the same traced runs" if args.cpu_under_xtrace
                                                  else "in runs of their own without xtrace"))
    print(f"    {'':<36} {this.label:>24} {base.label:>24} {'this / before':>22}")

    def row(label, what, digits, kind):
        ours = [r[what] for r in runs[this.key][kind]]
        theirs = [r[what] for r in runs[base.key][kind]]
        ratios = [a / b for a, b in zip(ours, theirs) if b]
        ratio = spread(ratios, 3) if ratios else "-"
        print(f"    {label:<36} {spread(ours, digits):>24} {spread(theirs, digits):>24} {ratio:>22}")
        return statistics.median(ratios) if ratios else float("inf")

    for key in (this.key, base.key):
        for r in runs[key][traced]:
            r["frames a second"] = r["frames"] / r["seconds"]
            r["besides the strip"] = r["frames"] - r["strip"]
    row("frames", "frames", 0, traced)
    rate = row("frames a second", "frames a second", 2, traced)
    row("frames besides the strip's", "besides the strip", 0, traced)
    row("wall time, s (xtrace)", "seconds", 2, traced)
    cpu = row("CPU per update, s" + (" (xtrace)" if args.cpu_under_xtrace else ""), "cpu", 2, plain)
    if not args.cpu_under_xtrace:
        row("wall time, s", "seconds", 2, plain)
        row("CPU per update, s (xtrace, reference)", "cpu", 2, traced)
    print(f"    (CPU to the clock tick: {1 / TICKS:.2f} s, read every {CPU_EVERY_S * 1000:.0f} ms. The strip is "
          "redrawn 20 times a second while the update runs, one frame each, so the frames follow the update's "
          "length, which is the device's: the goal is taken a second of update)")
    others = sum(r["other images"] for key in runs for r in runs[key][traced])
    if others:
        print(f"    ({others} image requests to drawables that are not the app's windows left out, all runs)")
    print(f"    frames: goal <= {GOAL_FRAMES:.2f}x base, a second of update ({FRAMES_ALLOWANCE * 100:.0f} % allowed "
          "for the strip timer's drift from round to round): "
          + ("met" if rate <= GOAL_FRAMES + FRAMES_ALLOWANCE else "MISSED"))
    print(f"    CPU per update: goal <= {GOAL_CPU:.2f}x base (5 % allowed for noise): "
          + ("met" if cpu <= GOAL_CPU else "MISSED"))
    for build in builds:
        every = [r for kind in runs[build.key].values() for r in kind]
        fine = sum(moved(r["looks"]) for r in every)
        one = sorted(every, key=lambda r: len(r["looks"]))[len(every) // 2]
        percents = [p for p, _ in one["looks"] if p is not None]
        fills = [f for _, f in one["looks"]]
        shown = (f"{len(one['looks'])} looks, title {percents[0]}% to {percents[-1]}%, strip filled "
                 f"{fills[0]:.2f} to {fills[-1]:.2f}" if percents and fills else "no title with a percentage seen")
        print(f"    {build.label}: title and strip rose in {fine} of {len(every)} updates, looked at every "
              f"{LOOK_EVERY_S:.0f} s from Begin on (one update: {shown})")


def on_signal(number, _frame):
    raise SystemExit(128 + number)  # so that what is running is ended on the way out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--app", required=True)
    parser.add_argument("--base-app", required=True, help="the build of the commit before the JUCE patches")
    parser.add_argument("--sim", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--keep", metavar="DIR", help="keep each run's files there (its xtrace record, screenshots)")
    parser.add_argument("--cpu-under-xtrace", action="store_true",
                        help="take the CPU from the traced runs: no runs of their own without xtrace")
    args = parser.parse_args()
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)
    builds = [Build("this", "this build", args.app), Build("base", "before the patches", args.base_app)]
    kinds = [True] if args.cpu_under_xtrace else [True, False]
    runs = {b.key: {"traced": [], "plain": []} for b in builds}
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    work = tempfile.mkdtemp(prefix="velmora-bench-j-", dir=args.keep)
    try:
        for n in range(args.rounds):
            order = [(b, traced) for traced in kinds for b in builds]
            for build, traced in order if n % 2 == 0 else reversed(order):
                folder = os.path.join(work, f"{build.key}-{'traced' if traced else 'plain'}-{n}")
                runs[build.key]["traced" if traced else "plain"].append(update_once(args, build, traced, folder))
    except (harness.CaseFailure, RuntimeError) as failure:
        print(f"(j) failed: {failure}\n    (its files are kept in {work})")
        sys.exit(1)
    except BaseException:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        raise
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    report(args, builds, runs)


if __name__ == "__main__":
    main()
