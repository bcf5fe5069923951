"""(i) idle window: CPU and wakeups, for scripts/bench, on the private display it runs on.

Each program is started fresh, one at a time; once its window is mapped it is left alone for SETTLE_S
(JUCE frees its back buffer 3 s after the last paint), then watched for --seconds: its CPU in % of one
core (utime + stime of the whole process, its ended threads included) and its wakeups a second (the
voluntary context switches of all its threads). --rounds rounds, each in the order the one before
ran backwards. The programs:
  VelmoraUpdater under velmora-sim with no Velmora on the bus (--start-in absent),
  VelmoraUpdater under velmora-sim with a Velmora in application mode, thread by thread as well,
  the JUCE floor app holding its one line of text (--text), run plainly, and
  usbview, a generic GTK 3 USB viewer, run plainly (outside the simulator).
Only a program's own process is counted, not the simulator's launcher around it.
"""

import argparse
import collections
import os
import pathlib
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
from hotplug import App, cpu_seconds  # noqa: E402
from velmora import Simulator  # noqa: E402

X_SESSION = os.path.join(HERE, "..", "scripts", "x-session")
USBVIEW = "/usr/bin/usbview"
USB_SYSFS = "/sys/bus/usb/devices"
SETTLE_S = 10
LOOK_EVERY_S = 1.0  # how often the threads are looked at: a thread's last second before it ends is lost
WINDOW_WAIT_S = 60
END_WAIT_S = 30  # for a program's session to go once asked with SIGTERM; then it is killed
GOAL_CPU_PERCENT = 0.10
GOAL_WAKEUPS = 2.0
TICKS = os.sysconf("SC_CLK_TCK")


class Program:
    """One kind of program this part starts: how, its window's title, and how it is named in the report."""

    def __init__(self, key, label, title, start):
        self.key, self.label, self.title, self.start = key, label, title, start


class Started:
    """A program started in a session of its own, and its own process (the one measured)."""

    def __init__(self, proc, pid, work):
        self.proc, self.pid, self.work = proc, pid, work


def end_session(leader, proc=None):
    """Ends everything in leader's session: SIGTERM to its process group, SIGKILL to whatever is left of the
    session after END_WAIT_S (velmora-sim passes the signal on to the app, which it runs in a group of its own)."""
    try:
        os.killpg(leader, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + END_WAIT_S
    while session_members(leader) and time.monotonic() < deadline:
        if proc is not None:
            proc.poll()  # the leader is this process's child: collected, it leaves the session
        time.sleep(0.1)
    for pid in session_members(leader):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if proc is not None:
        proc.wait()


def end_children():
    """Ends the session of every child of this process still there, however far its start had got."""
    me = os.getpid()
    for pid in processes():
        try:
            with open(f"/proc/{pid}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            if parent == me and os.getsid(pid) == pid:
                end_session(pid)
                os.waitpid(pid, os.WNOHANG)
        except (OSError, ValueError):
            pass


def processes():
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def session_members(sid):
    found = []
    for pid in processes():
        try:
            if os.getsid(pid) == sid and not zombie(pid):
                found.append(pid)
        except OSError:
            pass
    return found


def zombie(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "Z"


def wait_window(title, started):
    """Returns once a window titled title (a regex) is mapped and has stayed put (x-session wait-window)."""
    waiter = subprocess.run([X_SESSION, "wait-window", "--timeout", str(WINDOW_WAIT_S), title],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if waiter.returncode != 0:
        said = read_text(os.path.join(started.work, "stderr.txt"))
        raise RuntimeError(f"no window {title!r} within {WINDOW_WAIT_S} s: {waiter.stderr.strip()}; "
                           f"the program said: {said.strip()[-500:]!r}")
    return int(waiter.stdout.split()[0])


def read_text(path):
    """What a program wrote to `path`, or nothing where it wrote no such file."""
    return pathlib.Path(path).read_text(encoding="utf-8", errors="replace") if os.path.exists(path) else ""


def start_app(args, work, with_velmora):
    sim_dir = os.path.join(work, "sim")
    os.makedirs(sim_dir)
    sim = Simulator(args.sim, sim_dir, start_in=None if with_velmora else "absent", fast_sleep=False)
    app = App(args.app, sim, work, "app")
    try:
        pid = app.pid()
        app.wait_lines("Detected Orvelle devices" if with_velmora else "Could not find/open Velmora device", 1)
    except BaseException:
        end_session(app.proc.pid, app.proc)
        raise
    return Started(app.proc, pid, app.work)


def start_plain(argv, work):
    folder = os.path.join(work, "plain")
    os.makedirs(folder)
    with open(os.path.join(folder, "stderr.txt"), "w") as err:
        proc = subprocess.Popen(argv, start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err)
    return Started(proc, proc.pid, folder)


def thread_counts(pid):
    """{tid: (name, voluntary switches, CPU ticks)} for each thread of pid there now."""
    counts = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        raise RuntimeError("the program ended while it was watched") from None
    for tid in tids:
        where = f"/proc/{pid}/task/{tid}"
        try:
            with open(f"{where}/comm") as f:
                name = f.read().strip()
            with open(f"{where}/status") as f:
                switches = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches:"))
            with open(f"{where}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            counts[int(tid)] = (name, switches, int(fields[11]) + int(fields[12]))
        except (FileNotFoundError, ProcessLookupError):
            pass  # it ended between the listing and the look: its last look counts
    return counts


def watch(pid, seconds):
    """The program's CPU and wakeups over seconds, and each thread's.

    A thread there at the start counts from what it had then, one that starts meanwhile from 0 (all of its
    life), one that ends meanwhile up to its last look: up to LOOK_EVERY_S of it is lost, and a thread that
    lives between two looks is not seen at all (the idle windows measured start none).
    """
    first = thread_counts(pid)
    cpu_from, started = cpu_seconds(pid), time.monotonic()
    last, now = dict(first), first
    while (left := started + seconds - time.monotonic()) > 0:
        time.sleep(min(LOOK_EVERY_S, left))
        now = thread_counts(pid)
        last.update(now)
    cpu = cpu_seconds(pid) - cpu_from
    took = time.monotonic() - started
    threads = []
    for tid, label in thread_labels(pid, last).items():
        _, switches, ticks = last[tid]
        _, switches_from, ticks_from = first.get(tid, (label, 0, 0))
        threads.append((label, (switches - switches_from) / took, 100 * (ticks - ticks_from) / TICKS / took))
    return {
        "cpu": 100 * cpu / took,
        "wakeups": sum(w for _, w, _ in threads),
        "threads": threads,
        "came": len(last.keys() - first.keys()),
        "went": len(last.keys() - now.keys()),
    }


def thread_labels(pid, threads):
    """{tid: its name}, in the order the threads started: the main thread's name says so, and threads that
    share a name are numbered, so that each keeps its line from round to round."""
    labels, numbered = {}, collections.Counter()
    named = collections.Counter(name for tid, (name, _, _) in threads.items() if tid != pid)
    for tid, (name, _, _) in sorted(threads.items()):
        if tid == pid:
            labels[tid] = f"{name} (main)"
        elif named[name] > 1:
            numbered[name] += 1
            labels[tid] = f"{name} #{numbered[name]}"
        else:
            labels[tid] = name
    return labels


def visible_windows(pid):
    """The titles of the visible windows that say they are pid's (_NET_WM_PID)."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
    titles = []
    for window in found:
        titles.append(subprocess.run(["xdotool", "getwindowname", window], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True).stdout.strip())
    return titles


def measure(program, args, work):
    """One fresh start of program, watched once it is idle; its figures, its stderr and its windows."""
    started = program.start(args, work)
    try:
        wait_window(program.title, started)
        time.sleep(SETTLE_S)
        windows = visible_windows(started.pid)
        got = watch(started.pid, args.seconds)
    finally:
        end_session(started.proc.pid, started.proc)
    got["stderr"] = read_text(os.path.join(started.work, "stderr.txt"))
    got["windows"] = windows
    return got


def programs(args):
    return [
        Program("absent", "VelmoraUpdater, no Velmora on the bus", "^VelmoraUpdater$",
                lambda a, w: start_app(a, w, with_velmora=False)),
        Program("velmora", "VelmoraUpdater, a Velmora on the bus (application mode)", "^VelmoraUpdater$",
                lambda a, w: start_app(a, w, with_velmora=True)),
        Program("floor", "JUCE floor app, one line of text (--text), outside the simulator", "^VelmoraFloorApp$",
                lambda a, w: start_plain([a.floor, "--text"], w)),
        Program("usbview", "usbview (GTK 3), outside the simulator", "^USB Viewer$",
                lambda a, w: start_plain([a.usbview], w)),
    ]


def spread(values, digits):
    return f"{statistics.median(values):{digits + 5}.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def goal(value, limit, unit):
    return f"goal <= {limit:.{2 if unit == '%' else 1}f} {unit}: " + ("met" if value <= limit else "MISSED")


def report(args, kinds, runs):
    rounds = f"{args.rounds} round" + ("s" if args.rounds != 1 else "")
    print(f"(i) idle window: CPU and wakeups (voluntary context switches a second, all threads), {rounds} of "
          f"{args.seconds:.0f} s, each program started fresh and left {SETTLE_S} s after its window mapped; "
          "median (lowest-highest round)")
    print(f"    (CPU to the clock tick: {100 / TICKS / args.seconds:.3f} % of one core over {args.seconds:.0f} s)")
    print(f"    {'':<64} {'CPU % of one core':>22} {'wakeups/s':>22}")
    for program in kinds:
        got = runs[program.key]
        cpu, wakeups = [r["cpu"] for r in got], [r["wakeups"] for r in got]
        line = f"    {program.label:<64} {spread(cpu, 3):>22} {spread(wakeups, 1):>22}"
        if program.key in ("absent", "velmora"):
            line += f"  {goal(statistics.median(cpu), GOAL_CPU_PERCENT, '%')}"
            line += f"  {goal(statistics.median(wakeups), GOAL_WAKEUPS, '/s')}"
        print(line)
    for program in kinds:
        came = sum(r["came"] for r in runs[program.key])
        went = sum(r["went"] for r in runs[program.key])
        if came or went:
            print(f"    {program.label}: {came} threads started and {went} ended while watched (a new one counts "
                  f"from 0, an ended one to its last look, once every {LOOK_EVERY_S:.0f} s)")
    usbview_note(runs["usbview"], next(p.title for p in kinds if p.key == "usbview"))
    per_thread(runs["velmora"])


def usbview_note(got, title):
    """What usbview showed while it was watched: it runs outside the simulator, on this machine's own USB."""
    usb = "on this machine's USB" if os.path.isdir(USB_SYSFS) else f"on a machine with no USB (no {USB_SYSFS})"
    said = sorted({line.strip() for r in got for line in r["stderr"].splitlines() if line.strip()})
    print(f"    usbview ran {usb}" + (f" and said on stderr {' / '.join(said)[:300]!r}" if said else ""))
    if not all(r["windows"] for r in got):
        print("    (its windows could not all be told by their _NET_WM_PID)")
    others = sorted({t for r in got for t in r["windows"] if not re.search(title, t)})
    if others:
        print(f"    it showed more than its main window, an error dialog perhaps: {others}; "
              "an idle GTK 3 window all the same")
    elif not os.path.isdir(USB_SYSFS):
        print("    it went on showing its main window alone, the device tree empty, no error dialog: "
              "an idle GTK 3 window all the same")


def per_thread(got):
    """The Velmora row's wakeups and CPU thread by thread, median over rounds (0 in a round it was not in)."""
    rounds = [{label: (wakeups, cpu) for label, wakeups, cpu in r["threads"]} for r in got]
    labels = sorted({label for r in rounds for label in r},
                    key=lambda label: -statistics.median(r.get(label, (0.0, 0.0))[0] for r in rounds))
    print("    VelmoraUpdater with a Velmora, thread by thread (/proc/PID/task/TID/comm), median (lowest-highest round):")
    print(f"      {'thread':<28} {'wakeups/s':>22} {'CPU % of one core':>22}")
    for label in labels:
        wakeups = [r.get(label, (0.0, 0.0))[0] for r in rounds]
        cpu = [r.get(label, (0.0, 0.0))[1] for r in rounds]
        print(f"      {label:<28} {spread(wakeups, 1):>22} {spread(cpu, 3):>22}")


def on_signal(number, _frame):
    raise SystemExit(128 + number)  # so that what is running is ended on the way out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--app", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--floor", required=True, help="the JUCE floor app (bench/floor-app)")
    parser.add_argument("--usbview", default=USBVIEW)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)
    kinds = programs(args)
    runs = {program.key: [] for program in kinds}
    with tempfile.TemporaryDirectory() as work:
        try:
            for n in range(args.rounds):
                for program in kinds if n % 2 == 0 else reversed(kinds):
                    folder = os.path.join(work, f"{program.key}-{n}")
                    os.makedirs(folder)
                    runs[program.key].append(measure(program, args, folder))
        finally:
            end_children()  # one a signal caught between its start and the try that ends it
    report(args, kinds, runs)


if __name__ == "__main__":
    main()
