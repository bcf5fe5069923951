#!/usr/bin/env python3
"""The command-line mode of the shipped binary, with DISPLAY unset, on the simulated Velmora.

One CTest per case. The exit statuses come from the product's own table (src/UpdateEnding.h); what
each ending writes to stdout is what the window's run of the same fault writes there.
"""

import argparse
import concurrent.futures
import datetime
import json
import os
import pty
import pwd
import select
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402
from harness import CaseFailure, check  # noqa: E402
from velmora import APART_FDS, DNLOAD, AnotherUsersFolder, OUT, PREFIX, Simulator, exit_statuses, expected_update_lines, good_update_trace  # noqa: E402

# Bounds for every wait on the simulator and the binary, long enough for two loaded cores under ASan, where
# velmora-sim (which re-executes itself under umockdev's preload and builds its testbed before it starts COMMAND)
# was seen to take more than 30 s to start the binary. Each wait that runs out says what it waited for.
SIM_START = 120  # seconds until the binary runs under velmora-sim
CONTROL_ANSWER = 60  # seconds for velmora-sim to listen on its control socket and to answer a line
UPDATE_STEP = 120  # seconds for an update, or the station, to reach the next line a case waits for
CASE_LIMIT = 290  # seconds a case takes at most, inside CTest's 300
POLL = 0.1  # seconds between looks at a file or at the processes
# A person's replug, and how long a unit left on the bus after its run is watched: longer than the 1 s a station
# must see a place empty before a Velmora there counts as plugged in again.
REPLUG_PAUSE = 2.5

CONSTRUCTOR = "UpdateThread constructor\n"
DESTRUCTOR = "UpdateThread destructor\n"
FAILED = PREFIX + "Firmware update failed."
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


STATUS = exit_statuses()


class Run:
    """One run of the binary under velmora-sim; stdout, stderr and the status once it has ended."""

    def __init__(self, ctx, sim, *args, name="run", program=None, env_changes=None):
        self.name = name
        self.out_path = os.path.join(ctx.out_dir, f"{name}.stdout.txt")
        self.err_path = os.path.join(ctx.out_dir, f"{name}.stderr.txt")
        after = f'status=$?; dfu-util -l >"{sim.state_path}" 2>&1; exit $status'
        argv = [sim.path] + sim.options + ["--", "/bin/sh", "-c", '"$0" "$@"; ' + after, program or ctx.args.app, *args]
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")}
        env.update(XDG_STATE_HOME=os.path.join(ctx.out_dir, "state"),
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/velmora-test/system_bus_socket")
        env.update(env_changes or {})
        with open(os.path.join(ctx.out_dir, f"{name}.command.txt"), "w") as f:
            f.write(" ".join(argv) + "\n")
        self.began = time.time()
        self.proc = ctx.processes.start(argv, env=env, stdin=subprocess.DEVNULL,
                                        stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))

    def wait(self, timeout=120):
        try:
            self.status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise CaseFailure(f"timed out after {timeout} s waiting for the run {self.name!r} to end (its output is in "
                              f"{self.out_path} and {self.err_path})") from None
        self.ended = time.time()
        with open(self.out_path, "rb") as f:
            self.stdout = f.read().decode("utf-8", "replace")
        with open(self.err_path, "rb") as f:
            self.stderr = f.read().decode("utf-8", "replace")
        return self

    def expect(self, status, stdout, what):
        check(self.status == status, f"{what}: exit status {self.status}, not {status}; stderr:\n{self.stderr}")
        want = "".join(stdout)
        check(self.stdout == want, f"{what}: standard output differs.\n--- expected:\n{want}--- got:\n{self.stdout}---")
        check("X display" not in self.stderr, f"{what}: the command line wanted a display:\n{self.stderr}")


def final_versions(sim):
    """serial -> (mode, bcdDevice) of every Velmora dfu-util found once the command had ended."""
    check(os.path.exists(sim.state_path), f"no bus listing was made after the command ended ({sim.state_path})")
    with open(sim.state_path) as f:
        listing = f.read()
    found = re.findall(r'Found (Runtime|DFU): \[3a7d:0003\] ver=([0-9a-f]{4}).*serial="([^"]*)"', listing)
    return {serial: (kind, int(version, 16)) for kind, version, serial in found}


class CliSimulator(Simulator):
    """The e2e cases' Simulator, waiting on its control socket as long as two loaded cores need; with timed=True,
    velmora-sim keeps every Velmora's timed trace too: each request with the moment it reached the unit, on
    time.monotonic()'s clock (CLOCK_MONOTONIC)."""

    def __init__(self, launcher, out_dir, *options, timed=False, **named):
        super().__init__(launcher, out_dir, *options, **named)
        self.timed_dir = None
        if timed:
            self.timed_dir = os.path.join(out_dir, "sim-timed")
            self.options += ["--timed-trace-dir", self.timed_dir]

    def command(self, line, timeout=CONTROL_ANSWER):
        return super().command(line, timeout)

    def unit_timed_trace(self, serial):
        """[(moment, (bmRequestType, bRequest, wValue, wIndex, wLength, result))] of the Velmora with that serial."""
        check(self.timed_dir, "this Simulator was made without timed=True")
        path = os.path.join(self.timed_dir, f"{serial}.timed")
        check(os.path.exists(path), f"the simulator left no timed trace at {path}")
        records = []
        with open(path) as f:
            for line in f:
                fields = line.split()
                records.append((float(fields[0]), (int(fields[1], 16), int(fields[2], 16))
                                + tuple(int(x) for x in fields[3:7])))
        return records

    def unit_downloads(self, serial):
        """The moments of the DNLOADs the unit was sent, in order."""
        return [at for at, r in self.unit_timed_trace(serial) if r[0] == OUT and r[1] == DNLOAD]


def download_span(sim, serial):
    """(first, last) moment of the DNLOADs the unit was sent."""
    moments = sim.unit_downloads(serial)
    check(moments, f"{serial} was sent no DNLOAD")
    return moments[0], moments[-1]


def expect_downloads_at_once(sim, serials):
    """There was a moment when every unit's download was under way: the last to begin began before the first to
    end had ended. A station that updates one unit after another has each download over before the next begins."""
    spans = {serial: download_span(sim, serial) for serial in serials}
    latest_start = max(first for first, _ in spans.values())
    earliest_end = min(last for _, last in spans.values())
    shown = ", ".join(f"{serial} {first:.3f} to {last:.3f}" for serial, (first, last) in spans.items())
    check(latest_start < earliest_end, f"the downloads were not all under way at one moment: {shown}")


def expect_during_download(sim, serial, moment, what):
    """A moment taken once the unit's download line was seen came before its last DNLOAD: the download was still
    under way. (The line comes just before the first DNLOAD, so that one may come a moment after.)"""
    first, last = download_span(sim, serial)
    check(moment < last, f"{what} at {moment:.3f} came after {serial}'s download ({first:.3f} to {last:.3f})")


def in_parallel(*calls, at_most=5):
    """Runs the calls side by side, `at_most` at a time, and returns their results; the first failure fails the
    case."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(at_most, len(calls))) as pool:
        futures = [pool.submit(call) for call in calls]
        return [future.result() for future in futures]


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for_text(path, text, what, timeout=UPDATE_STEP):
    """Waits, at most `timeout` seconds, until the file at `path` holds `text`."""
    harness.wait_for(f"{what} ({text!r} in {path})", lambda: text in read_text(path), timeout, interval=POLL)


def shell_wait_until(condition, what, timeout=UPDATE_STEP):
    """Shell lines that wait, at most `timeout` seconds, until the shell condition holds; past that the script says
    on stderr what it waited for, and exits 124."""
    return (f'deadline=$(( $(/bin/date +%s) + {timeout} ))\n'
            f'until {condition}; do\n'
            f'  if [ "$(/bin/date +%s)" -ge "$deadline" ]; then\n'
            f'    echo "timed out after {timeout} s waiting for {what}" >&2; exit 124\n'
            f'  fi\n'
            f'  /bin/sleep {POLL}\n'
            f'done')


def shell_wait(path, text, what, timeout=UPDATE_STEP):
    """shell_wait_until the file at `path` holds `text`."""
    return shell_wait_until(f'grep -qF -- "{text}" "{path}" 2>/dev/null', what, timeout)


class Context:
    def __init__(self, args, processes, out_dir):
        self.args = args
        self.processes = processes
        self.out_dir = out_dir

    def simulator(self, *options, out_dir=None, **named):
        return CliSimulator(self.args.sim, out_dir or self.out_dir, *options, **named)


def good_stdout():
    return [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR]


def case_good_update(ctx):
    """--update with no display: exit 0, the window's stdout byte for byte, the image received whole."""
    sim = ctx.simulator()
    run = Run(ctx, sim, "--update").wait()
    run.expect(STATUS["Updated"], good_stdout(), "a good update")
    sim.expect_trace(good_update_trace())
    sim.expect_received_image(ctx.args.firmware)
    sim.expect_final_state(mode="application", version=0x0102)
    sim.expect_sleeps(["20", "2"])


def case_list(ctx):
    """--list: the window's listing of a bus with several Orvelle devices and a foreign one; nothing sent."""
    sim = ctx.simulator("--add", "dock@2", "--add", "charger@3", "--add", "foreign@4", "--add", "no-strings@5")
    run = Run(ctx, sim, "--list").wait()
    # libusb lists the highest port first; the foreign device is left out, as the window leaves it out.
    run.expect(0, [
        "Detected Orvelle devices:\n",
        "Device vId = 0x3a7d pId = 0x0004 Firmware Version = v00.01\n",
        'Device Product :"Velmora Charger", Manufacturer :"Orvelle", Serial "VCH-000311", '
        "vId = 0x3a7d pId = 0x0002 Firmware Version = v01.05\n",
        'Device Product :"Velmora Dock", Manufacturer :"Orvelle", Serial "VDK-000045", '
        "vId = 0x3a7d pId = 0x0001 Firmware Version = v02.10\n",
        'Device Product :"Velmora", Manufacturer :"Orvelle", Serial "VLM-000123", '
        "vId = 0x3a7d pId = 0x0003 Firmware Version = v01.00\n",
        "\n",
    ], "--list")
    sim.expect_no_class_requests()


def velmora_line(serial):
    return (f'Device Product :"Velmora", Manufacturer :"Orvelle", Serial "{serial}", '
            "vId = 0x3a7d pId = 0x0003 Firmware Version = v01.00\n")


def dfu_mode_line(place):
    return (f"The Velmora at {place} is in firmware-upgrade (DFU) mode, as an update that did not finish leaves it: "
            "Update Velmora (or --update) repairs it.")


def case_list_in_dfu_mode(ctx):
    """--list with Velmoras in DFU mode: standard output is the listing as ever; standard error names each one that
    was listed in DFU mode, in the listing's order, and nothing else (not the one in application mode, not one this
    user may not open). Nothing is sent but the string reads."""
    sim = ctx.simulator("--without-dac-override", "--start-in", "dfu", "--add", "velmora@2", "--add", "velmora-dfu@3",
                        "--add", "velmora-dfu@4,serial=VLM-000130,locked")
    run = Run(ctx, sim, "--list").wait()
    run.expect(0, ["Detected Orvelle devices:\n", velmora_line("VLM-000125"), velmora_line("VLM-000124"),
                   velmora_line("VLM-000123"), "\n"], "--list with Velmoras in DFU mode")
    said = [line for line in run.stderr.splitlines() if line.startswith("VelmoraUpdater: ")]
    expected = [
        "VelmoraUpdater: not listed: Device vId = 0x3a7d pId = 0x0003 Firmware Version = v01.00 at bus 1 port 4, "
        "this user may not open it (LIBUSB_ERROR_ACCESS)",
        "VelmoraUpdater: " + dfu_mode_line("bus 1 port 3"),
        "VelmoraUpdater: " + dfu_mode_line("bus 1 port 1"),
    ]
    check(said == expected, "--list's standard error with Velmoras in DFU mode:\n" + "\n".join(said))
    sim.expect_no_class_requests()


def lines_until(line):
    return expected_update_lines(until=line)


INTO_DFU = "Waiting for device to restart and enter DFU mode...\n"
DOWNLOADING = "... Downloading image to device\n"
RETURNING = "Returning device to application mode.\n"

# Each way an update can end: the simulated fault, the ending, and stdout as the window's run of the
# same fault writes it (the fault table's rows for the window's worker).
ENDINGS = [
    ("no-velmora", ["--start-in", "absent"], "NoVelmora", []),
    ("open-denied", ["--fault", "open-denied=app"], "NoVelmora", []),
    ("claim-refused-in-application-mode", ["--fault", "claim-fails-app=-6"], "ClaimRefused",
     [CONSTRUCTOR, PREFIX + "Starting device firmware update\n", PREFIX + "Error claiming interface 2 -6\n",
      FAILED + DESTRUCTOR]),
    ("never-back-in-dfu-mode", ["--fault", "no-dfu-return"], "NotBackInDfuMode",
     [CONSTRUCTOR] + lines_until(INTO_DFU) + [PREFIX + "Could not find/open device\n", DESTRUCTOR]),
    ("reset-into-dfu-ignored", ["--fault", "ignores-reset-into-dfu"], "NotBackInDfuMode",
     [CONSTRUCTOR] + lines_until(INTO_DFU) + [PREFIX + "The device did not restart in DFU mode.\n",
                                              FAILED + DESTRUCTOR]),
    ("claim-refused-in-dfu-mode", ["--fault", "claim-fails-dfu=-6"], "ClaimRefused",
     [CONSTRUCTOR] + lines_until("Device discovered. Attempting to claim interface ...\n")
     + [PREFIX + "Error claiming interface 0\n", PREFIX + "Another program or driver has claimed the interface.\n",
        FAILED + DESTRUCTOR]),
    ("download-fails", ["--fault", "error-at-block=500", "--fault", "error-status=3"], "DownloadFailed",
     [CONSTRUCTOR] + lines_until(DOWNLOADING)
     + [PREFIX + "Download failed at block 500: the device reports errWRITE in state dfuERROR\n",
        FAILED + DESTRUCTOR]),
    ("never-back-in-application-mode", ["--fault", "no-app-return"], "NotBackInAppMode",
     [CONSTRUCTOR] + lines_until(RETURNING)
     + [PREFIX + "Could not find/re-open device after firmware update.\n", DESTRUCTOR]),
    ("back-with-the-old-version", ["--fault", "loses-image"], "NotBackInAppMode",
     [CONSTRUCTOR] + lines_until(RETURNING)
     + [PREFIX + "New Firmware Version = v01.00\n", PREFIX + "The device did not take the new firmware.\n",
        FAILED + DESTRUCTOR]),
    ("stays-in-dfu-mode", ["--fault", "reset-from-dfu-stalls"], "NotBackInAppMode",
     [CONSTRUCTOR] + lines_until(RETURNING)
     + [PREFIX + "The device did not return to application mode.\n", FAILED + DESTRUCTOR]),
]


def case_endings(ctx):
    """Each ending of an update gives its documented status, with the window's stdout for that fault. The rows run
    side by side, each on a bus of its own."""

    def row(name, options, ending, stdout):
        os.makedirs(os.path.join(ctx.out_dir, name))
        sim = ctx.simulator(*options, out_dir=os.path.join(ctx.out_dir, name))
        try:
            Run(ctx, sim, "--update", name=name).wait().expect(STATUS[ending], stdout, name)
        except CaseFailure as failure:
            return str(failure)
        return None

    failures = [f for f in in_parallel(*(lambda r=r: row(*r) for r in ENDINGS)) if f]
    check(not failures, "\n\n".join(failures))
    help_text = Run(ctx, ctx.simulator(), "--help", name="help").wait()
    for ending, status in STATUS.items():
        check(re.search(rf"^  {status}  \S", help_text.stdout, re.M), f"--help does not document status {status}")


USAGE_ERRORS = [
    ["--bogus"],
    ["stray"],
    ["--update", "stray"],
    ["stray", "--update"],
    ["--update", "--serial"],
    ["--update", "--serial", "VLM-000123", "--serial", "VLM-000124"],
    ["--update", "--list"],
    ["--list", "--update"],
    ["--update=now"],
    ["--list", "--serial", "VLM-000123"],
    ["--help", "--update"],
    ["--version", "extra"],
    ["--force"],
    ["--count", "2"],
    ["--update", "--force"],
    ["--update", "--count", "1"],
    ["--station", "--serial", "VLM-000123"],
    ["--station", "--count"],
    ["--station", "--count", "0"],
    ["--station", "--count", "two"],
    ["--station", "--count=-1"],
    ["--station", "--count", "1", "--count", "2"],
    ["--station", "--force", "--force"],
    ["--station", "--update"],
    ["--station", "--list"],
    ["--json"],
    ["--help", "--json"],
    ["--list", "--json", "--json"],
]


def case_usage_errors(ctx):
    """An unknown option or a stray argument: status 2, a word on stderr, nothing sent to the device."""
    failures = []
    for i, args in enumerate(USAGE_ERRORS):
        sim = ctx.simulator()
        run = Run(ctx, sim, *args, name=f"usage-{i}").wait()
        if run.status != STATUS["Usage"] or run.stdout or "usage" not in run.stderr:
            failures.append(f"{args}: status {run.status}, stdout {run.stdout!r}, stderr {run.stderr!r}")
        elif sim.class_requests():
            failures.append(f"{args}: the device was sent {len(sim.class_requests())} class requests")
    check(not failures, "\n".join(failures))


def case_two_velmoras(ctx):
    """Two Velmoras: refused without --serial; with one's serial only that unit is touched, followed by its port."""
    # The traced Velmora sits at port 1 and libusb lists it second: "the first with these IDs" is the other.
    two = ["--serial", "VLM-000200", "--velmora-port", "1", "--add", "velmora@2"]

    sim = ctx.simulator(*two)
    run = Run(ctx, sim, "--update", name="no-serial").wait()
    run.expect(STATUS["SeveralVelmoras"], [], "two Velmoras, no --serial")
    check("VLM-000200" in run.stderr and "VLM-000124" in run.stderr, f"stderr does not name both:\n{run.stderr}")
    sim.expect_no_class_requests()
    check(final_versions(sim) == {"VLM-000200": ("Runtime", 0x0100), "VLM-000124": ("Runtime", 0x0100)},
          f"refused, yet a Velmora changed: {final_versions(sim)}")

    sim = ctx.simulator(*two)
    Run(ctx, sim, "--update", "--serial", "VLM-000200", name="second-listed").wait().expect(
        STATUS["Updated"], good_stdout(), "--serial of the Velmora libusb lists second")
    sim.expect_trace(good_update_trace())
    sim.expect_received_image(ctx.args.firmware)
    check(final_versions(sim) == {"VLM-000200": ("Runtime", 0x0102), "VLM-000124": ("Runtime", 0x0100)},
          f"after updating VLM-000200: {final_versions(sim)}")

    sim = ctx.simulator(*two)
    Run(ctx, sim, "--update", "--serial=VLM-000124", name="first-listed").wait().expect(
        STATUS["Updated"], good_stdout(), "--serial of the other Velmora")
    sim.expect_no_class_requests()
    check(final_versions(sim) == {"VLM-000200": ("Runtime", 0x0100), "VLM-000124": ("Runtime", 0x0102)},
          f"after updating VLM-000124: {final_versions(sim)}")

    sim = ctx.simulator(*two)
    run = Run(ctx, sim, "--update", "--serial", "VLM-999999", name="unknown-serial").wait()
    run.expect(STATUS["NoVelmora"], [], "a serial no Velmora has")
    sim.expect_no_class_requests()


def case_serial_swapped_during_the_wait(ctx):
    """--update --serial follows the unit it named, not its place: another Velmora plugged in where that one was while
    it restarts into DFU mode is sent nothing, the run ends as swapped with its status, and --json names the serial
    the unit found there really had."""
    sim = ctx.simulator("--serial", "VLM-000200", "--velmora-port", "1", "--add", "velmora@2", control=True,
                        per_unit=True)
    # The update is held in its wait for DFU mode, the unit back in DFU mode, while the unit is swapped.
    hold, waiting, release = held_sleep(ctx.out_dir)
    script = os.path.join(ctx.out_dir, "held-update")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nVELMORA_TEST_SLEEP=$(command -v sleep) PATH="{hold}:$PATH" exec "{ctx.args.app}" "$@"\n')
    os.chmod(script, 0o755)
    run = Run(ctx, sim, "--update", "--serial", "VLM-000200", "--json", program=script)
    harness.wait_for("the update's wait for DFU mode", lambda: os.path.exists(waiting), UPDATE_STEP, interval=POLL)
    sim.unplug(1)
    sim.plug("velmora-dfu", 1, serial="VLM-000250")
    open(release, "w").close()
    run.wait()
    check(run.status == STATUS["Swapped"], f"exit status {run.status}, not {STATUS['Swapped']}; stderr:\n{run.stderr}")
    check("another unit took its place" in run.stderr, f"stderr does not say the unit was swapped:\n{run.stderr}")
    result = json.loads(run.stdout)
    check((result["serial"], result["ending"]) == ("VLM-000250", "swapped"),
          f"--json reported serial {result['serial']!r}, ending {result['ending']!r}")
    check(sim.unit_class_requests("VLM-000250") == [], "the Velmora plugged in during the wait was sent requests")
    sim.expect_unit_trace("VLM-000200", good_update_trace()[:1])
    check(sim.unit_class_requests("VLM-000124") == [], "the other Velmora was sent requests")


# A download slowed to a few seconds (5 ms a block), for a case that must act while one is under way: long enough
# for the case to see it begin and act, on loaded cores too; the timed trace shows where the action fell.
SLOWED = "5"


def case_sigterm_during_download(ctx):
    """SIGTERM mid-download: the update runs to its end, and the status says how it ended."""
    sim = ctx.simulator("--poll-timeout-ms", SLOWED, timed=True)
    run = Run(ctx, sim, "--update")
    pid = find_binary(run, ctx.args.app)
    wait_for_text(run.out_path, DOWNLOADING, "the download to begin")
    sent = time.monotonic()
    os.kill(pid, signal.SIGTERM)
    run.wait()
    run.expect(STATUS["Updated"], good_stdout(), "SIGTERM mid-download")
    check("the update runs to its end first" in run.stderr, f"stderr does not acknowledge the signal:\n{run.stderr}")
    expect_during_download(sim, "VLM-000123", sent, "the SIGTERM")
    sim.expect_received_image(ctx.args.firmware)
    sim.expect_final_state(mode="application", version=0x0102)


def case_signal_before_the_update(ctx):
    """A SIGTERM that came before the update began ends the run at once: its own status, nothing sent."""
    sim = ctx.simulator()
    # The signal is sent to the process, held and pending, before it becomes the binary: a pending
    # signal survives exec, so the binary starts with it already there, before any update.
    start = ("import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM}); "
             "os.kill(os.getpid(), signal.SIGTERM); os.execv(sys.argv[1], sys.argv[1:])")
    run = Run(ctx, sim, "-c", start, ctx.args.app, "--update", name="pending", program=sys.executable).wait()
    run.expect(STATUS["Interrupted"], [], "a signal before the update")
    sim.expect_no_class_requests()
    sim.expect_final_state(mode="application", version=0x0100)


def session_processes(session):
    """(pid, name) of every process in that session, read from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:  # gone meanwhile
            continue
        name, rest = stat[stat.index("(") + 1 : stat.rindex(")")], stat[stat.rindex(")") + 2 :].split()
        if int(rest[3]) == session:  # state, ppid, pgrp, session
            found.append((int(entry), name))
    return found


def find_binary(run, app, timeout=SIM_START):
    """The binary's pid: the one process of the launcher's session running it, not the shell step."""
    name = os.path.basename(app)[:15]
    deadline = time.monotonic() + timeout
    while True:
        running = session_processes(run.proc.pid)
        for pid, comm in running:
            if comm == name:
                return pid
        if run.proc.poll() is not None:
            raise CaseFailure(f"velmora-sim ended with status {run.proc.returncode} before the binary ran; stderr:\n"
                              f"{read_text(run.err_path)}")
        if time.monotonic() > deadline:
            raise CaseFailure(f"timed out after {timeout} s waiting for velmora-sim to start the binary (its session "
                              f"held {running}); stderr:\n{read_text(run.err_path)}")
        time.sleep(POLL)


def guide_block(after):
    """The shell block the user guide (docs/INSTALL.md) shows right after the words `after`, as a reader would copy
    it."""
    with open(os.path.join(SOURCE, "docs", "INSTALL.md")) as f:
        text = f.read()
    found = re.search(re.escape(after) + r"\n\n```sh\n(.*?)```\n", text, re.DOTALL)
    check(found, f"docs/INSTALL.md shows no shell block after {after!r}")
    return found.group(1)


def guide_script():
    """The script the user guide shows for updating every Velmora plugged in."""
    return guide_block("To update every Velmora plugged in, one after another:")


def on_path(ctx):
    """The shell line that puts the binary first on PATH, as it is once installed, ahead of the PATH velmora-sim
    gave the command (its test `sleep` first, with --fast-sleep)."""
    return f'PATH="{os.path.dirname(os.path.abspath(ctx.args.app))}:$PATH"'


def case_guide_script(ctx):
    """The user guide's script updates every Velmora plugged in, one in DFU mode among them, and nothing else."""
    script = os.path.join(ctx.out_dir, "update-all.sh")
    with open(script, "w") as f:
        f.write(guide_script())
    sim = ctx.simulator("--add", "velmora@2", "--add", "velmora-dfu@3", "--add", "dock@4")
    run = Run(ctx, sim, "-c", f'{on_path(ctx)}; . "{script}"', name="script", program="/bin/sh").wait(timeout=240)
    check(run.status == 0 and "not updated" not in run.stderr, f"the script reported a failure:\n{run.stderr}")
    updated = {serial: ("Runtime", 0x0102) for serial in ("VLM-000123", "VLM-000124", "VLM-000125")}
    check(final_versions(sim) == updated, f"after the guide's script: {final_versions(sim)}")
    check(run.stdout.count(CONSTRUCTOR) == 3, f"the script ran {run.stdout.count(CONSTRUCTOR)} updates, not 3")


def beside_a_download(ctx, name, then):
    """A script, and where it keeps its first update's stdout: it starts `"$1" --update` in the background
    (its pid in $first, its stderr in first.stderr.txt) and runs the shell lines `then` once that update's
    download, a few seconds long on a slowed Velmora, has begun."""
    first_out = os.path.join(ctx.out_dir, "first.stdout.txt")
    first_err = os.path.join(ctx.out_dir, "first.stderr.txt")
    script = os.path.join(ctx.out_dir, name)
    with open(script, "w") as f:
        f.write(f"""#!/bin/sh
"$1" --update >"{first_out}" 2>"{first_err}" &
first=$!
{shell_wait(first_out, DOWNLOADING.strip(), "the first update's download")}{then}""")
    os.chmod(script, 0o755)
    return script, first_out


def case_busy_unit(ctx):
    """A second --update while the first is downloading to the same Velmora is refused with its own status,
    and sends nothing: the first runs to its end, and the unit saw one update."""
    sim = ctx.simulator("--poll-timeout-ms", SLOWED)
    second_status = os.path.join(ctx.out_dir, "second.status")
    script, first_out = beside_a_download(ctx, "two-updaters", f"""
"$1" --update
echo $? >"{second_status}"
wait $first
""")
    run = Run(ctx, sim, ctx.args.app, name="second", program=script).wait(timeout=180)
    check(run.status == STATUS["Updated"], f"the first update (or the script) ended with status {run.status}:\n"
                                           f"{run.stderr}")
    with open(second_status) as f:
        refused = int(f.read())
    check(refused == STATUS["Busy"], f"the second --update ended with status {refused}, not {STATUS['Busy']}")
    check("another updater is updating it" in run.stderr, f"the second run does not say why:\n{run.stderr}")
    check(run.stdout == "", f"the refused run printed on stdout:\n{run.stdout}")
    with open(first_out) as f:
        check(f.read() == "".join(good_stdout()), "the first run's stdout differs from a good update's")
    sim.expect_trace(good_update_trace())
    check(final_versions(sim) == {"VLM-000123": ("Runtime", 0x0102)}, f"after the run: {final_versions(sim)}")


def case_not_permitted(ctx):
    """A Velmora this user may not open: --update says so, with libusb's answer; --list keeps it off stdout and
    names it on stderr. Nothing is sent to it."""
    locked = ["--without-dac-override", "--start-in", "absent", "--add", "velmora@2,serial=VLM-000130,locked"]
    run = Run(ctx, ctx.simulator(*locked), "--update", name="update").wait()
    run.expect(STATUS["NoVelmora"], [], "a Velmora this user may not open")
    check("cannot be opened: this user may not open it (LIBUSB_ERROR_ACCESS)" in run.stderr,
          f"--update does not say why:\n{run.stderr}")
    # From a build tree, which holds no installed guide, the hint names the guide as it always has.
    check("VelmoraUpdater: the Velmora at bus 1 port 2 cannot be opened: this user may not open it "
          "(LIBUSB_ERROR_ACCESS); see the installation guide\n" in run.stderr,
          f"--update from a build tree does not point to the installation guide:\n{run.stderr}")
    run = Run(ctx, ctx.simulator(*locked), "--list", name="list").wait()
    run.expect(0, ["Detected Orvelle devices:\n", "\n"], "--list with only a Velmora this user may not open")
    check("not listed: Device vId = 0x3a7d pId = 0x0003" in run.stderr and "LIBUSB_ERROR_ACCESS" in run.stderr,
          f"--list does not name it on stderr:\n{run.stderr}")


# --- The station ------------------------------------------------------------------------------

STATION_FIELDS = ("serial", "place", "before", "after", "ending", "seconds")


def station_results(run):
    """The station's result lines, one dict per unit that ended, checked for their shape."""
    results = []
    for line in run.stdout.splitlines():
        fields = line.split("\t")
        check(len(fields) == len(STATION_FIELDS), f"a result line has {len(fields)} fields, not 6: {line!r}")
        result = dict(zip(STATION_FIELDS, fields))
        check(re.fullmatch(r"\d+-\d+(\.\d+)*", result["place"]), f"a result's place reads {result['place']!r}")
        check(re.fullmatch(r"\d+\.\d", result["seconds"]), f"a result's time reads {result['seconds']!r}")
        results.append(result)
    return results


def by_serial(results):
    return {r["serial"]: (r["place"], r["before"], r["after"], r["ending"]) for r in results}


def expect_each_unit_lines(run, serials):
    """Every stderr line but the station's own stands behind the serial of the unit it is about."""
    for line in run.stderr.splitlines():
        who = line.split(":", 1)[0]
        check(who in serials or who == "VelmoraUpdater", f"a stderr line stands behind no unit: {line!r}")
    for serial in serials:
        check(f"{serial}: Device firmware update complete." in run.stderr, f"no update lines for {serial}:\n{run.stderr}")


def case_station_at_start(ctx):
    """Four Velmoras on the bus at start, one in DFU mode: --station --count 4 updates all four at once, each
    by its own worker (their downloads under way together); a result line each, exit 0, and each unit's trace holds
    exactly its own good update."""
    sim = ctx.simulator("--add", "velmora@2,serial=VLM-000201", "--add", "velmora@3,serial=VLM-000202",
                        "--add", "velmora-dfu@4,serial=VLM-000203", per_unit=True, timed=True)
    run = Run(ctx, sim, "--station", "--count", "4").wait(timeout=240)
    check(run.status == 0, f"the station exited {run.status}; stderr:\n{run.stderr}")
    serials = ["VLM-000123", "VLM-000201", "VLM-000202", "VLM-000203"]
    got = by_serial(station_results(run))
    want = {"VLM-000123": ("1-1", "v01.00", "v01.02", "updated"), "VLM-000201": ("1-2", "v01.00", "v01.02", "updated"),
            "VLM-000202": ("1-3", "v01.00", "v01.02", "updated"), "VLM-000203": ("1-4", "-", "v01.02", "updated")}
    check(got == want, f"the result lines differ:\n{run.stdout}")
    expect_each_unit_lines(run, serials)
    for serial in serials:
        # The one found in DFU mode stalls the request to go there, and is then updated as the others are.
        if serial != "VLM-000203":
            sim.expect_unit_trace(serial, good_update_trace())
        sim.expect_unit_received_image(serial, ctx.args.firmware)
    expect_downloads_at_once(sim, serials)
    check(all(v == ("Runtime", 0x0102) for v in final_versions(sim).values()), f"after: {final_versions(sim)}")


STATION_STARTED = "VelmoraUpdater: station: updating every Velmora"


def result_line(serial):
    """The start of a unit's result line on the station's stdout."""
    return f"{serial}\t"


def plugged_in_turn(ctx, name, *station):
    """The station with two Velmoras plugged in one after the other: the second once the first's run has ended and
    the first has stayed on the bus, done, for longer than a replug takes; the second already up to date."""
    sim = ctx.simulator("--start-in", "absent", control=True, per_unit=True, out_dir=os.path.join(ctx.out_dir, name))
    os.makedirs(os.path.join(ctx.out_dir, name))
    run = Run(ctx, sim, "--station", *station, "--count", "2", name=name)
    wait_for_text(run.err_path, STATION_STARTED, f"{name}: the station's start", SIM_START)
    sim.plug("velmora", 2, serial="VLM-000211")
    wait_for_text(run.out_path, result_line("VLM-000211"), f"{name}: the first unit's result")
    time.sleep(REPLUG_PAUSE)
    sim.plug("velmora", 3, serial="VLM-000212", firmware_version=0x0102)
    return sim, run.wait(timeout=240)


def case_station_plugged_in_later(ctx):
    """Velmoras plugged in one after the other, one already up to date: each is taken as it arrives; the current one
    is left as it is, and flashed once with --force. Neither the units' own restarts nor their presence after
    their run make them count twice."""
    (sim, run), (forced_sim, forced) = in_parallel(lambda: plugged_in_turn(ctx, "plain"),
                                                   lambda: plugged_in_turn(ctx, "forced", "--force"))
    check(run.status == 0, f"the station exited {run.status}; stderr:\n{run.stderr}")
    got = by_serial(station_results(run))
    check(got == {"VLM-000211": ("1-2", "v01.00", "v01.02", "updated"),
                  "VLM-000212": ("1-3", "v01.02", "-", "up-to-date")}, f"the result lines differ:\n{run.stdout}")
    check("VLM-000212: already runs the image's version" in run.stderr, f"no word of the skip:\n{run.stderr}")
    sim.expect_unit_trace("VLM-000211", good_update_trace())
    check(not [r for r in sim.unit_class_requests("VLM-000212")], "the up-to-date unit was sent class requests")

    check(forced.status == 0, f"the forced station exited {forced.status}; stderr:\n{forced.stderr}")
    got = by_serial(station_results(forced))
    check(got["VLM-000212"] == ("1-3", "v01.02", "v01.02", "updated"), f"--force did not flash it:\n{forced.stdout}")
    forced_sim.expect_unit_trace("VLM-000212", good_update_trace())


def case_station_unplugged_mid_download(ctx):
    """Three good Velmoras and one pulled out mid-download, while another's download is under way too: that one
    fails and the others complete; plugged in again, it is a new plug-in, and the running station updates it; the
    exit status says not all succeeded."""
    # The pulled one and the main Velmora download for a few seconds; the pulled one goes as soon as both downloads
    # are seen, and comes back a replug's time after its result.
    pulled = "VLM-000223"
    sim = ctx.simulator("--add", "velmora@2,serial=VLM-000221", "--add", "velmora@3,serial=VLM-000222",
                        "--add", f"velmora@4,serial={pulled},fault=poll-timeout={SLOWED}", "--poll-timeout-ms", SLOWED,
                        control=True, per_unit=True, timed=True)
    run = Run(ctx, sim, "--station", "--count", "5")
    for serial in ("VLM-000123", pulled):
        wait_for_text(run.err_path, f"{serial}: {DOWNLOADING}", f"{serial}'s download")
    pulled_at = time.monotonic()
    sim.unplug(4)
    wait_for_text(run.out_path, result_line(pulled), f"{pulled}'s result once pulled out")
    time.sleep(REPLUG_PAUSE)
    sim.plug_back(4)
    run.wait(timeout=240)
    check(run.status == STATUS["NotAllUpdated"], f"the station exited {run.status}; stderr:\n{run.stderr}")
    results = station_results(run)
    endings = [r["ending"] for r in results if r["serial"] == pulled]
    others = sorted((r["serial"], r["ending"]) for r in results if r["serial"] != pulled)
    check(len(endings) == 2 and endings[0] != "updated" and endings[1] == "updated" and
          others == [("VLM-000123", "updated"), ("VLM-000221", "updated"), ("VLM-000222", "updated")],
          f"the result lines differ:\n{run.stdout}")
    for serial in ["VLM-000123", "VLM-000221", "VLM-000222"]:
        sim.expect_unit_trace(serial, good_update_trace())
    expect_during_download(sim, "VLM-000123", pulled_at, f"pulling {pulled} out")
    check(final_versions(sim).get(pulled) == ("Runtime", 0x0102), f"after: {final_versions(sim)}")


def case_station_sigint(ctx):
    """SIGINT while two updates run, their downloads under way together: both finish, a Velmora plugged in after
    it is left alone, and the station exits 0."""
    serials = ["VLM-000123", "VLM-000231"]
    sim = ctx.simulator("--add", f"velmora@2,serial={serials[1]},fault=poll-timeout={SLOWED}", "--poll-timeout-ms",
                        SLOWED, control=True, per_unit=True, timed=True)
    run = Run(ctx, sim, "--station")
    pid = find_binary(run, ctx.args.app)
    for serial in serials:
        wait_for_text(run.err_path, f"{serial}: {DOWNLOADING}", f"{serial}'s download")
    sent = time.monotonic()
    os.kill(pid, signal.SIGINT)
    wait_for_text(run.err_path, "no new one starts", "the station's word of the signal")
    sim.plug("velmora", 3, serial="VLM-000232")
    run.wait(timeout=240)
    check(run.status == 0, f"the station exited {run.status}; stderr:\n{run.stderr}")
    check(sorted(by_serial(station_results(run))) == serials, f"results:\n{run.stdout}")
    for serial in serials:
        sim.expect_unit_trace(serial, good_update_trace())
        expect_during_download(sim, serial, sent, "the SIGINT")
    expect_downloads_at_once(sim, serials)
    check(not sim.unit_class_requests("VLM-000232"), "a unit plugged in after the signal was updated")


def case_guide_station(ctx):
    """The user guide's station example, run as written: every Velmora plugged in is updated, and its record file holds
    one line for each; Ctrl-C (SIGINT) then ends it with status 0."""
    script = os.path.join(ctx.out_dir, "station.sh")
    with open(script, "w") as f:
        f.write(f'cd "{ctx.out_dir}"\n' + guide_block("a record of every unit in a file:"))
    sim = ctx.simulator("--add", "velmora@2,serial=VLM-000241", "--plug-at", "3000=velmora@3,serial=VLM-000242")
    run = Run(ctx, sim, "-c", f'{on_path(ctx)}; . "{script}"', name="station", program="/bin/sh")
    pid = find_binary(run, ctx.args.app)
    record = os.path.join(ctx.out_dir, "velmora-updates.tsv")

    def lines():
        return open(record).read().splitlines() if os.path.exists(record) else []

    harness.wait_for(f"three result lines in {record}", lambda: len(lines()) == 3, 180)
    # Still on the bus after their runs, and restarted during them: none of them is a new plug-in, however long
    # the station watches them.
    time.sleep(REPLUG_PAUSE)
    check(len(lines()) == 3, f"a unit was taken twice:\n{open(record).read()}")
    arrivals = read_text(run.err_path).count(": arrived at ")
    check(arrivals == 3, f"the station took {arrivals} arrivals, not 3:\n{read_text(run.err_path)}")
    os.kill(pid, signal.SIGINT)
    run.wait(timeout=60)
    check(run.status == 0, f"the example ended with {run.status}; stderr:\n{run.stderr}")
    updated = sorted(line.split("\t")[0] for line in lines() if line.split("\t")[4] == "updated")
    check(updated == ["VLM-000123", "VLM-000241", "VLM-000242"], f"the record file holds:\n{open(record).read()}")
    check(run.stdout == "", f"the example printed on the terminal's standard output:\n{run.stdout}")
    check("VLM-000242: Device firmware update complete." in run.stderr, f"the terminal did not see it:\n{run.stderr}")


# The fields --json writes, as --help and the user guide document them.
DEVICE_FIELDS = {"schema", "vendor_id", "product_id", "manufacturer", "product", "serial", "version", "place",
                 "mode", "can_open", "busy"}
RESULT_FIELDS = {"schema", "image_version", "started", "serial", "place", "mode_before", "version_before",
                 "version_after", "ending", "status", "seconds"}


# Not UTC, so that a time written in local time cannot pass for UTC.
PARIS = {"TZ": "Europe/Paris"}


def expect_paris_is_not_utc():
    """The zone's data is there: under TZ=Europe/Paris local time is not UTC, so that a time the binary wrote in
    local time would be off by an hour or two."""
    offset = subprocess.run(["date", "+%z"], env=dict(os.environ, **PARIS), capture_output=True, text=True).stdout
    check(offset.strip() not in ("", "+0000", "-0000"), f"TZ=Europe/Paris reads as UTC here ({offset.strip()!r})")


def expect_result(obj, what, run=None, **want):
    check(set(obj) == RESULT_FIELDS, f"{what}: the fields are {sorted(obj)}")
    check(obj["schema"] == 1 and obj["image_version"] == "01.02", f"{what}: {obj}")
    check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", obj["started"]), f"{what}: started {obj['started']!r}")
    if run:
        # Read as UTC, the moment lies within the run.
        started = datetime.datetime.fromisoformat(obj["started"].replace("Z", "+00:00")).timestamp()
        check(run.began - 1 <= started <= run.ended, f"{what}: started {obj['started']!r} is not within the run "
              f"({datetime.datetime.fromtimestamp(run.began, datetime.timezone.utc).isoformat()} on)")
    check(isinstance(obj["seconds"], (int, float)) and obj["seconds"] >= 0, f"{what}: seconds {obj['seconds']!r}")
    got = {k: obj[k] for k in want}
    check(got == want, f"{what}: {got}, not {want}")


def case_json(ctx):
    """--json: --list gives an array of every Orvelle device, --update one object on each exit, --station one
    line per unit; each parsed with Python's json module against the documented fields. Every run that writes a
    time runs in Paris's time zone, and each time, read as UTC, lies within its run."""
    expect_paris_is_not_utc()
    sim = ctx.simulator("--add", "dock@2", "--add", "no-strings@3")
    run = Run(ctx, sim, "--list", "--json", name="list").wait()
    check(run.status == 0, f"--list --json exited {run.status}: {run.stderr}")
    devices = json.loads(run.stdout)
    check(run.stdout.count("\n") == 1 and isinstance(devices, list) and len(devices) == 3, f"--list --json:\n{run.stdout}")
    for device in devices:
        check(set(device) == DEVICE_FIELDS, f"a device's fields are {sorted(device)}")
    by_product = {d["product_id"]: d for d in devices}
    check(by_product["0003"] == {"schema": 1, "vendor_id": "3a7d", "product_id": "0003", "manufacturer": "Orvelle",
                                 "product": "Velmora", "serial": "VLM-000123", "version": "01.00",
                                 "place": {"bus": 1, "ports": [1], "path": "1-1"}, "mode": "application",
                                 "can_open": True, "busy": False}, f"the Velmora reads {by_product['0003']}")
    check(by_product["0004"]["serial"] is None and by_product["0004"]["manufacturer"] is None,
          f"a device without strings reads {by_product['0004']}")

    sim = ctx.simulator()
    run = Run(ctx, sim, "--update", "--json", name="update", env_changes=PARIS).wait()
    check(run.status == 0 and run.stdout.count("\n") == 1, f"--update --json: {run.status}\n{run.stdout}")
    expect_result(json.loads(run.stdout), "--update --json", run, serial="VLM-000123", ending="updated", status=0,
                  version_before="01.00", version_after="01.02", mode_before="application",
                  place={"bus": 1, "ports": [1], "path": "1-1"})
    check("UpdateThread :Device firmware update complete." in run.stderr, f"the worker's lines:\n{run.stderr}")
    sim.expect_trace(good_update_trace())

    run = Run(ctx, ctx.simulator("--start-in", "absent"), "--update", "--json", name="none", env_changes=PARIS).wait()
    check(run.status == STATUS["NoVelmora"], f"--update --json with no Velmora exited {run.status}")
    expect_result(json.loads(run.stdout), "--update --json, no Velmora", run, serial=None, place=None,
                  ending="no-velmora", status=STATUS["NoVelmora"], version_before=None, version_after=None)

    sim = ctx.simulator("--add", "velmora-dfu@2,serial=VLM-000251")
    run = Run(ctx, sim, "--station", "--json", "--count", "2", name="station", env_changes=PARIS).wait(timeout=240)
    check(run.status == 0, f"--station --json exited {run.status}: {run.stderr}")
    lines = run.stdout.splitlines()
    check(len(lines) == 2, f"--station --json printed:\n{run.stdout}")
    results = {r["serial"]: r for r in map(json.loads, lines)}
    expect_result(results["VLM-000123"], "the station's Velmora", run, ending="updated", version_before="01.00",
                  version_after="01.02", mode_before="application")
    expect_result(results["VLM-000251"], "the station's Velmora in DFU mode", run, ending="updated",
                  version_before=None, version_after="01.02", mode_before="dfu",
                  place={"bus": 1, "ports": [2], "path": "1-2"})


def run_on_terminal(ctx, sim, name, term, *args):
    """The binary with its stderr on a pseudo-terminal (stdout to a file): its status, stdout and every byte the
    terminal got."""
    master, slave = pty.openpty()
    out_path = os.path.join(ctx.out_dir, f"{name}.stdout.txt")
    after = f'status=$?; dfu-util -l >"{sim.state_path}" 2>&1; exit $status'
    argv = [sim.path] + sim.options + ["--", "/bin/sh", "-c", '"$0" "$@"; ' + after, ctx.args.app, *args]
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")}
    env.update(TERM=term, XDG_STATE_HOME=os.path.join(ctx.out_dir, "state"),
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/velmora-test/system_bus_socket")
    proc = ctx.processes.start(argv, env=env, stdin=subprocess.DEVNULL, stdout=open(out_path, "wb"), stderr=slave)
    os.close(slave)
    seen = b""
    limit = 120
    deadline = time.monotonic() + limit
    while True:
        if time.monotonic() > deadline:
            os.close(master)
            raise CaseFailure(f"timed out after {limit} s waiting for the run {name!r} on a terminal to end; the "
                              f"terminal got:\n{seen.decode('utf-8', 'replace')}")
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's last writer has gone
                break
            if not chunk:
                break
            seen += chunk
        elif proc.poll() is not None:
            break
    os.close(master)
    try:
        status = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise CaseFailure(f"timed out after 30 s waiting for the run {name!r} to end once its terminal was "
                          f"done") from None
    with open(os.path.join(ctx.out_dir, f"{name}.terminal.txt"), "wb") as f:
        f.write(seen)
    with open(out_path) as f:
        return status, f.read(), seen.decode("utf-8", "replace")


PROGRESS_LINE = re.compile(r"VLM-000123 \[[#.]{20}\] \d{1,3}% (downloading|waiting for DFU mode)")


def case_terminal_progress(ctx):
    """On a terminal, --update keeps a progress line on stderr: the bar, its percentage and phase, redrawn in
    place; on a pipe, or with TERM=dumb, there is no bar and no control character. stdout never changes. The runs
    go side by side, each on a bus of its own, each download slowed to a few seconds."""
    slow = ("--poll-timeout-ms", "3")

    def on_terminal(name, term, *args, options=()):
        sim = ctx.simulator(*options, *slow, out_dir=os.path.join(ctx.out_dir, name))
        os.makedirs(os.path.join(ctx.out_dir, name))
        return run_on_terminal(ctx, sim, name, term, *args)

    def on_a_file():
        os.makedirs(os.path.join(ctx.out_dir, "pipe"))
        return Run(ctx, ctx.simulator(*slow, out_dir=os.path.join(ctx.out_dir, "pipe")), "--update", name="pipe").wait()

    terminal, dumb, station, run = in_parallel(
        lambda: on_terminal("terminal", "xterm", "--update"), lambda: on_terminal("dumb", "dumb", "--update"),
        lambda: on_terminal("station", "xterm", "--station", "--count", "2",
                            options=("--add", "velmora@2,serial=VLM-000261,fault=poll-timeout=3")), on_a_file)

    status, stdout, shown = terminal
    check(status == 0 and stdout == "".join(good_stdout()), f"on a terminal: status {status}, stdout:\n{stdout}")
    bars = PROGRESS_LINE.findall(shown)
    check(len(bars) >= 3 and "\x1b[1A\x1b[2K" in shown, f"no progress line redrawn on the terminal:\n{shown!r}")
    percents = [int(p) for p in re.findall(r"\] (\d{1,3})% ", shown)]
    check(percents == sorted(percents) and percents[-1] > percents[0], f"the percentage went {percents}")
    check("VelmoraUpdater: updated:" in shown, f"the terminal lost the last line:\n{shown!r}")

    status, stdout, shown = dumb
    check(status == 0 and stdout == "".join(good_stdout()), f"TERM=dumb: status {status}")
    check("\x1b" not in shown and not PROGRESS_LINE.search(shown), f"TERM=dumb got a bar:\n{shown!r}")

    status, stdout, shown = station
    check(status == 0 and len(stdout.splitlines()) == 2, f"the station on a terminal: {status}\n{stdout}")
    for serial in ("VLM-000123", "VLM-000261"):
        check(re.search(serial + r" \[[#.]{20}\] \d{1,3}% downloading", shown), f"no bar for {serial}:\n{shown!r}")

    run.expect(0, good_stdout(), "--update with stderr on a file")
    check("\x1b" not in run.stderr and "\r" not in run.stderr and "%" not in run.stderr,
          f"stderr on a file got control characters or a bar:\n{run.stderr!r}")


def case_station_leaves_busy_unit(ctx):
    """A Velmora another updater is updating is left alone by the station, which says so; its result is "busy"
    and the station exits 0. The unit sees the other updater's one update alone."""
    sim = ctx.simulator("--poll-timeout-ms", SLOWED)
    script, _ = beside_a_download(ctx, "update-then-station", """
"$1" --station --count 1
status=$?
wait $first || exit 100
exit $status
""")
    run = Run(ctx, sim, ctx.args.app, name="station", program=script).wait(timeout=180)
    check(run.status == 0, f"the station (or the update beside it) ended with {run.status}:\n{run.stderr}")
    # Met mid-download, in DFU mode, and never opened: its serial is not known, so its place names it.
    check(by_serial(station_results(run)) == {"-": ("1-1", "-", "-", "busy")}, f"results:\n{run.stdout}")
    check("bus 1 port 1: left alone: another updater is updating it" in run.stderr, f"no word of it:\n{run.stderr}")
    sim.expect_trace(good_update_trace())


# Two updaters of one Velmora, each as a row runs it: (uid or None for this one's, XDG_RUNTIME_DIR or None).
# Folders planted in /tmp first, by another uid, where an older version kept its locks for each uid. The uids
# are offsets into a block of uids this run holds (claim_uids); the planter is the block's first.
ACROSS_USERS = [
    ("runtime-folders", [(None, "run-first"), (None, "run-second")], []),
    ("two-users", [(1, "run-first"), (2, "run-second")], []),
    ("two-users-tmp-planted", [(3, None), (4, None)], [3, 4]),
    ("one-user-tmp-planted", [(5, None), (5, None)], [5]),
]
UIDS_FROM, UIDS_TO, UID_BLOCK = 61150, 65000, 10


def claim_uids():
    """The first uid of a block no other run of this case on the machine holds, and the folder that holds it: the
    planted /tmp folders are named by uid, so two runs side by side must not share one."""
    for first in range(UIDS_FROM, UIDS_TO, UID_BLOCK):
        claim = f"/tmp/velmora-cli-uids-{first}"
        try:
            os.mkdir(claim)
        except FileExistsError:
            continue
        return first, claim
    raise CaseFailure(f"every block of uids from {UIDS_FROM} to {UIDS_TO} is held")


def plant_old_lock_folder(uid, planter):
    """/tmp/velmora-updater-<uid> made first by `planter`, open to all, with a lock file in it."""
    folder = f"/tmp/velmora-updater-{uid}"
    if os.path.lexists(folder):
        subprocess.run(["rm", "-rf", "--", folder], check=True)
    os.mkdir(folder)
    open(os.path.join(folder, "bus-1-port-1.lock"), "w").close()
    for path in (folder, os.path.join(folder, "bus-1-port-1.lock")):
        os.chown(path, planter, planter)
        os.chmod(path, 0o777)
    return folder


def held_sleep(folder):
    """A folder in `folder` holding a `sleep` for the first updater's PATH: it runs the test sleep (the unit is then
    back, in DFU mode after "sleep 20"), and after "sleep 20" says so in a file and holds the updater there, in its
    wait, until the release file appears (150 s at most). Returns the folder and those two files."""
    hold = os.path.join(folder, "hold")
    os.makedirs(hold)
    os.chmod(hold, 0o777)  # the first updater may run as another user
    waiting, release = os.path.join(hold, "waiting"), os.path.join(hold, "release")
    sleep = os.path.join(hold, "sleep")
    with open(sleep, "w") as f:
        f.write(f"""#!/bin/sh
"$VELMORA_TEST_SLEEP" "$@" || exit
[ "$1" = 20 ] || exit 0
: >"{waiting}"
deadline=$(( $(/bin/date +%s) + 150 ))
until [ -e "{release}" ] || [ "$(/bin/date +%s)" -ge "$deadline" ]; do /bin/sleep {POLL}; done
""")
    os.chmod(sleep, 0o755)
    return hold, waiting, release


def two_updaters_script(ctx, other, name, runs):
    """A script that starts the first --update, and the second once the first is in its 20 s wait for DFU mode, held
    there until the second has ended (held_sleep), each as its row says; the second's status goes to a file. The
    second opens its descriptors above the first's, so that its uevent socket's name in umockdev is its own
    (APART_FDS). Both run the copy of the binary in `other`, an AnotherUsersFolder, from a folder of the row's
    there, which holds what they may reach: their state and runtime folders, and the held sleep."""
    row_dir = os.path.join(ctx.out_dir, name)
    theirs = other.folder(name, mode=0o755)
    hold, waiting, release = held_sleep(theirs)
    # The held sleep runs the test sleep velmora-sim put first on the script's PATH, copied where any user may.
    lines = ["#!/bin/sh", other.copy_test_sleep(), f'VELMORA_TEST_SLEEP="{other.bin}/sleep"; export VELMORA_TEST_SLEEP']
    for number, (uid, runtime) in enumerate(runs):
        who = "first" if number == 0 else "second"
        state = other.folder(os.path.join(name, f"{who}-state"), uid)
        env = f'XDG_STATE_HOME="{state}"'
        if runtime:
            folder = os.path.join(theirs, runtime)
            if not os.path.exists(folder):
                other.folder(os.path.join(name, runtime), uid)
            env += f' XDG_RUNTIME_DIR="{folder}"'
        if number == 0:
            env += f' PATH="{hold}:$PATH"'
        prefix = f'cd "{theirs}" && exec env -u XDG_RUNTIME_DIR {env}'
        if uid:
            prefix += f" setpriv --reuid {uid} --regid {uid} --clear-groups --"
        out, err = os.path.join(row_dir, f"{who}.stdout.txt"), os.path.join(row_dir, f"{who}.stderr.txt")
        if number == 0:
            lines += [f'({prefix} "{other.app}" --update) >"{out}" 2>"{err}" &', "first=$!",
                      shell_wait_until(f'[ -e "{waiting}" ]', "the first update's wait for DFU mode")]
        else:
            lines += [f'({prefix} {APART_FDS} "{other.app}" --update) >"{out}" 2>"{err}"',
                      f'echo $? >"{row_dir}/second.status"', f': >"{release}"', "wait $first"]
    script = os.path.join(row_dir, "two-updaters")
    with open(script, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(script, 0o755)
    return script


def case_one_updater_across_users(ctx):
    """Two --update runs of one Velmora, the second started while the first waits for DFU mode, with different
    runtime folders, as two users, and with the old lock folders in /tmp made first by another user: the second is
    refused (busy, exit 10) having sent nothing, the first updates the unit, and the trace holds that one good
    update. No lock folder is made. The second meets the first in its 20 s wait, as the fault was first seen: the
    first is held there, the unit back in DFU mode, until the second has ended. The rows run side by side, each on
    a bus (a machine) of its own."""
    planted = []
    rows = []
    first_uid, claim = claim_uids()
    try:
        with AnotherUsersFolder(ctx.args.app) as other:
            for name, offsets, plant in ACROSS_USERS:
                runs = [(None if offset is None else first_uid + offset, runtime) for offset, runtime in offsets]
                planted += [plant_old_lock_folder(first_uid + offset, first_uid) for offset in plant]
                row_dir = os.path.join(ctx.out_dir, name)
                os.makedirs(row_dir)
                sim = ctx.simulator(out_dir=row_dir)
                script = two_updaters_script(ctx, other, name, runs)
                rows.append((name, row_dir, sim, Run(ctx, sim, ctx.args.app, name=name, program=script)))
            failures = []
            for name, row_dir, sim, run in rows:
                try:
                    expect_one_updater(row_dir, os.path.join(other.root, name), sim, run.wait(timeout=180))
                except CaseFailure as failure:
                    failures.append(f"{name}: {failure}")
            check(not failures, "\n\n".join(failures))
        for folder in planted:
            check(sorted(os.listdir(folder)) == ["bus-1-port-1.lock"], f"{folder} was changed: {os.listdir(folder)}")
    finally:
        for folder in planted:
            subprocess.run(["rm", "-rf", "--", folder])
        os.rmdir(claim)


def expect_one_updater(row_dir, theirs, sim, run):
    def text(name):
        with open(os.path.join(row_dir, name)) as f:
            return f.read()

    check(run.status == STATUS["Updated"], f"the first update (or the script) ended with status {run.status}:\n"
                                           f"{run.stderr}{text('first.stderr.txt')}")
    check(text("first.stdout.txt") == "".join(good_stdout()), "the first run's stdout differs from a good update's")
    refused = int(text("second.status"))
    check(refused == STATUS["Busy"], f"the second run ended with {refused}, not {STATUS['Busy']}:\n"
                                     f"{text('second.stderr.txt')}")
    check("another updater is updating it" in text("second.stderr.txt"), "the second run does not say why")
    check(text("second.stdout.txt") == "", "the refused run printed on stdout")
    sim.expect_trace(good_update_trace())
    sim.expect_sleeps(["20", "2"])  # the first's alone, through the held sleep
    sim.expect_final_state(mode="application", version=0x0102)
    for runtime in ("run-first", "run-second"):
        folder = os.path.join(theirs, runtime)
        made = os.listdir(folder) if os.path.exists(folder) else []
        check(made == [], f"{folder} got {made}")


def case_no_lock_to_be_had(ctx):
    """With no lock to be had on any place (a sandbox with no unix datagram sockets): --update goes on as the
    window does, with a note on stderr and the window's stdout; --station, which nobody watches, leaves the unit
    alone, sends it nothing, gives it the ending no-lock and exits 13."""
    no_lock = "updating without a lock on the unit's place: could not make a socket to hold "
    sim = ctx.simulator()
    run = Run(ctx, sim, ctx.args.app, "--update", name="update", program=ctx.args.sandbox).wait()
    run.expect(STATUS["Updated"], good_stdout(), "--update with no lock to be had")
    check(no_lock + "@velmora-updater/bus-1-port-1" in run.stderr, f"no note of it on stderr:\n{run.stderr}")
    sim.expect_trace(good_update_trace())

    sim = ctx.simulator()
    run = Run(ctx, sim, ctx.args.app, "--station", "--count", "1", name="station", program=ctx.args.sandbox).wait()
    check(run.status == STATUS["NotAllUpdated"], f"the station exited {run.status}; stderr:\n{run.stderr}")
    check(by_serial(station_results(run)) == {"VLM-000123": ("1-1", "v01.00", "-", "no-lock")},
          f"results:\n{run.stdout}")
    check("VLM-000123: No lock on the place of the Velmora at bus 1 port 1 can be had" in run.stderr,
          f"no word of it:\n{run.stderr}")
    sim.expect_no_class_requests()
    sim.expect_final_state(mode="application", version=0x0100)


def case_holder_named(ctx):
    """Beside another --update's download: a second --update, --list, --list --json and --station --count 1 each name
    the process and the user that hold the Velmora, as the kernel tells them, where a person asks why: the refusal,
    the note on standard error, a holder field, the line that leaves the unit alone. --list's standard output is as
    ever, and the unit sees the first update alone."""
    sim = ctx.simulator("--poll-timeout-ms", SLOWED)
    holder = os.path.join(ctx.out_dir, "holder.pid")
    runs = {"update": "--update", "list": "--list", "json": "--list --json", "station": "--station --count 1"}
    path = {name: os.path.join(ctx.out_dir, f"beside-{name}") for name in runs}
    then = f'\necho $first >"{holder}"\n'
    then += "".join(f'"$1" {args} >"{path[name]}.out" 2>"{path[name]}.err"\n' for name, args in runs.items())
    then += "wait $first\n"
    script, first_out = beside_a_download(ctx, "beside-a-holder", then)
    run = Run(ctx, sim, ctx.args.app, name="beside", program=script).wait(timeout=180)
    check(run.status == STATUS["Updated"], f"the first update (or the script) ended with {run.status}:\n{run.stderr}")

    def text(name, part):
        with open(f"{path[name]}.{part}") as f:
            return f.read()

    with open(holder) as f:
        pid = int(f.read())
    uid = os.geteuid()
    named = f"; it is held by process {pid} (VelmoraUpdater) of user {pwd.getpwuid(uid).pw_name}, uid {uid}"
    said = {
        "update": "VelmoraUpdater: the Velmora at bus 1 port 1 is left alone: another updater is updating it" + named,
        "list": " at bus 1 port 1, another updater is updating it" + named + "\n",
        "station": "bus 1 port 1: left alone: another updater is updating it" + named + "\n",
    }
    for name, words in said.items():
        check(words in text(name, "err"), f"{runs[name]} does not say {words!r}:\n{text(name, 'err')}")
    check(text("list", "out") == "Detected Orvelle devices:\n\n", f"--list printed:\n{text('list', 'out')}")
    devices = json.loads(text("json", "out"))
    check(len(devices) == 1 and set(devices[0]) == DEVICE_FIELDS | {"holder"}, f"--list --json:\n{devices}")
    check(devices[0]["busy"] is True and devices[0]["holder"] == {"pid": pid, "uid": uid},
          f"--list --json gives the unit as {devices[0]}")
    with open(first_out) as f:
        check(f.read() == "".join(good_stdout()), "the first run's stdout differs from a good update's")
    sim.expect_trace(good_update_trace())


def case_lock_unchecked(ctx):
    """In a sandbox that refuses unix datagram sockets no probe can tell whether another updater holds the Velmora:
    --list lists it as ever and says on standard error that it cannot be checked, and why; --list --json gives it
    busy null, and can_open true; --update says so and goes on, as with no lock to be had; the station says so, and
    leaves it alone once no lock can be had (no-lock)."""
    unchecked = ("whether another updater is updating it cannot be checked (could not make a socket to probe "
                 "@velmora-updater/bus-1-port-1: Address family not supported by protocol)")
    sim = ctx.simulator()
    run = Run(ctx, sim, ctx.args.app, "--list", name="list", program=ctx.args.sandbox).wait()
    run.expect(0, ["Detected Orvelle devices:\n", velmora_line("VLM-000123"), "\n"], "--list in the sandbox")
    words = "VelmoraUpdater: the Velmora at bus 1 port 1 is listed, but " + unchecked + "\n"
    check(words in run.stderr, f"--list does not say {words!r}:\n{run.stderr}")

    sim = ctx.simulator()
    run = Run(ctx, sim, ctx.args.app, "--list", "--json", name="json", program=ctx.args.sandbox).wait()
    devices = json.loads(run.stdout)
    check(len(devices) == 1 and set(devices[0]) == DEVICE_FIELDS, f"--list --json:\n{run.stdout}")
    check(devices[0]["busy"] is None and devices[0]["can_open"] is True, f"--list --json gives {devices[0]}")

    sim = ctx.simulator()
    run = Run(ctx, sim, ctx.args.app, "--update", name="update", program=ctx.args.sandbox).wait()
    run.expect(STATUS["Updated"], good_stdout(), "--update in the sandbox")
    words = f"VelmoraUpdater: the Velmora at bus 1 port 1: {unchecked}; it is updated unless its lock is found held\n"
    check(words in run.stderr, f"--update does not say {words!r}:\n{run.stderr}")
    sim.expect_trace(good_update_trace())

    sim = ctx.simulator()
    run = Run(ctx, sim, ctx.args.app, "--station", "--count", "1", name="station", program=ctx.args.sandbox).wait()
    check(by_serial(station_results(run)) == {"VLM-000123": ("1-1", "v01.00", "-", "no-lock")},
          f"results:\n{run.stdout}")
    words = f"VLM-000123: {unchecked}; it is updated only once its place's lock is taken\n"
    check(words in run.stderr, f"the station does not say {words!r}:\n{run.stderr}")
    sim.expect_no_class_requests()


RESET_FROM_DFU = 0xF3
APP_WAIT = 2.0  # seconds: the app's wait for application mode, "sleep 2"
WAIT_SLACK = 0.001  # seconds: the timed trace's moments are rounded to the microsecond


def case_no_sleep_on_path(ctx):
    """With no `sleep` on PATH the shell says "not found" and the app waits the 20 s and the 2 s itself: a unit that
    takes 3 s to restart into DFU mode is updated, exit 0, stdout as ever. Real time: the app's own wait is what is
    tested."""
    sim = ctx.simulator("--fault", "dfu-return-late=3000", fast_sleep=False)
    empty = os.path.join(ctx.out_dir, "empty-path")
    os.makedirs(empty, exist_ok=True)
    script = os.path.join(ctx.out_dir, "update-without-sleep")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nPATH="{empty}" exec "$1" --update\n')
    os.chmod(script, 0o755)
    run = Run(ctx, sim, ctx.args.app, name="update", program=script).wait()
    run.expect(STATUS["Updated"], good_stdout(), "--update with no sleep on PATH")
    waited = run.ended - run.began
    check(waited >= 22, f"the update took {waited:.1f} s: the 20 s and 2 s waits were cut short")
    not_found = [line for line in run.stderr.splitlines() if "sleep" in line and "not found" in line]
    check(len(not_found) == 2, f"expected the shell's two \"not found\" lines, stderr:\n{run.stderr}")
    sim.expect_sleeps([])  # no test sleep answered: nothing on PATH could
    sim.expect_trace(good_update_trace())
    sim.expect_final_state(mode="application", version=0x0102)


def case_reader_goes_away(ctx):
    """A reader that stops reading stdout mid-update (a closed pipe) never stops the flash: the update runs to
    its end, and the status says its output was lost."""
    # A download of a few seconds: the update writes its later lines well after the reader has gone.
    sim = ctx.simulator("--poll-timeout-ms", "2")
    after = f'status=$?; dfu-util -l >"{sim.state_path}" 2>&1; exit $status'
    argv = [sim.path] + sim.options + ["--", "/bin/sh", "-c", '"$0" --update; ' + after, ctx.args.app]
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")}
    env.update(XDG_STATE_HOME=os.path.join(ctx.out_dir, "state"),
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/velmora-test/system_bus_socket")
    err_path = os.path.join(ctx.out_dir, "stderr.txt")
    proc = ctx.processes.start(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=open(err_path, "wb"))
    ready, _, _ = select.select([proc.stdout], [], [], SIM_START)
    check(ready, f"timed out after {SIM_START} s waiting for the update's first line:\n{read_text(err_path)}")
    check(proc.stdout.readline() == CONSTRUCTOR.encode(), "the first line is not the worker's")
    proc.stdout.close()  # the reader goes: every later write to stdout fails
    try:
        status = proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        raise CaseFailure(f"timed out after 120 s waiting for the update to end once its reader had gone:\n"
                          f"{read_text(err_path)}") from None
    check(status == STATUS["OutputLost"], f"the update ended with {status} once its reader had gone:\n"
                                          f"{open(err_path).read()}")
    sim.expect_trace(good_update_trace())
    sim.expect_final_state(mode="application", version=0x0102)


WRITE_ERROR = "VelmoraUpdater: write error: No space left on device\n"

# Each mode with one of its streams on a full disk, as `>/dev/full` (or `2>/dev/full`) puts it there: the row's name,
# the arguments, the redirection, whether the Velmora is updated, and, with stderr on the disk, what stdout holds.
FULL_DISK = [
    ("list", ["--list"], ">/dev/full", False, None),
    ("list-json", ["--list", "--json"], ">/dev/full", False, None),
    ("update", ["--update"], ">/dev/full", True, None),
    ("update-json", ["--update", "--json"], ">/dev/full", True, None),
    ("station", ["--station", "--count", "1"], ">/dev/full", True, None),
    ("help", ["--help"], ">/dev/full", False, None),
    ("update-stderr", ["--update"], "2>/dev/full", True, re.escape("".join(good_stdout()) + WRITE_ERROR)),
    ("station-stderr", ["--station", "--count", "1"], "2>/dev/full", True,
     r"VLM-000123\t1-1\tv01\.00\tv01\.02\tupdated\t\d+\.\d\n" + re.escape(WRITE_ERROR)),
]


def case_output_lost(ctx):
    """A stream the run cannot write to (/dev/full) is no success: each mode exits 15 and, once it has ended, says
    "write error: No space left on device" once, as its last line, on stderr, or on stdout where stderr is what
    failed; standard output otherwise carries what it always does. The updates still run to their end, each trace
    a good update's. The rows run side by side, each on a bus of its own."""

    def row(name, args, redirect, updates, stdout):
        out_dir = os.path.join(ctx.out_dir, name)
        os.makedirs(out_dir)
        sim = ctx.simulator(out_dir=out_dir)
        try:
            run = Run(ctx, sim, "-c", f'exec "$0" "$@" {redirect}', ctx.args.app, *args, name=name,
                      program="/bin/sh").wait()
            check(run.status == STATUS["OutputLost"], f"exit status {run.status}, not {STATUS['OutputLost']}; "
                                                      f"stderr:\n{run.stderr}")
            if stdout is None:
                check(run.stderr.endswith(WRITE_ERROR) and run.stderr.count(WRITE_ERROR) == 1,
                      f"stderr does not say the write error once, last:\n{run.stderr}")
            else:
                check(re.fullmatch(stdout, run.stdout), f"standard output differs:\n{run.stdout}")
            if updates:
                sim.expect_trace(good_update_trace())
                sim.expect_final_state(mode="application", version=0x0102)
            else:
                sim.expect_no_class_requests()
        except CaseFailure as failure:
            return f"{name}: {failure}"
        return None

    failures = [f for f in in_parallel(*(lambda r=r: row(*r) for r in FULL_DISK)) if f]
    check(not failures, "\n\n".join(failures))


# A download of about 20 s (20 ms a block): the other unit's whole update, and what the case does after it, fit in it.
SLOWER = "20"
RECORD_LOST = ("VelmoraUpdater: station: a result line could not be written (No space left on device): the updates "
               "under way finish, and no new one starts\n")


def case_station_record_lost(ctx):
    """The station's record on a full disk: once the first unit's result line is lost, the station says so in one
    line and takes no new Velmora; the update under way runs to its end; a Velmora plugged in meanwhile, during
    that download, is left alone and sent nothing; the station then ends, before its count, with status 15."""
    slow, later = "VLM-000251", "VLM-000252"
    sim = ctx.simulator("--add", f"velmora@2,serial={slow},fault=poll-timeout={SLOWER}", control=True, per_unit=True,
                        timed=True)
    run = Run(ctx, sim, "-c", 'exec "$0" "$@" >/dev/full', ctx.args.app, "--station", "--count", "3",
              program="/bin/sh")
    # The station says it stops on the thread that takes new units, right behind this line.
    wait_for_text(run.err_path, "VLM-000123: updated: ", "the first unit's end")
    sim.plug("velmora", 3, serial=later)
    plugged_at = time.monotonic()
    run.wait(timeout=240)
    check(run.status == STATUS["OutputLost"], f"the station exited {run.status}; stderr:\n{run.stderr}")
    check(run.stderr.count(RECORD_LOST) == 1 and run.stderr.endswith(WRITE_ERROR),
          f"stderr does not say it once, then the write error:\n{run.stderr}")
    check(f"{slow}: updated: " in run.stderr, f"the update under way did not finish:\n{run.stderr}")
    check(f"{later}:" not in run.stderr, f"the station took the Velmora plugged in after the lost line:\n{run.stderr}")
    expect_during_download(sim, slow, plugged_at, f"plugging {later} in")
    for serial in ("VLM-000123", slow):
        sim.expect_unit_trace(serial, good_update_trace())
    check(not sim.unit_class_requests(later), f"{later} was sent class requests")
    check(final_versions(sim) == {"VLM-000123": ("Runtime", 0x0102), slow: ("Runtime", 0x0102),
                                  later: ("Runtime", 0x0100)}, f"after: {final_versions(sim)}")


# Makes an AnotherUsersFolder for the binary in argv[1], says where, and waits to be killed.
HOLDS_A_FOLDER = f"""
import sys, time
sys.path.insert(0, {os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e")!r})
from velmora import AnotherUsersFolder
other = AnotherUsersFolder(sys.argv[1])
print(other.root, flush=True)
time.sleep(300)
"""
ANOTHER_USER = 61140  # below the blocks claim_uids() hands out


def case_another_users_folder(ctx):
    """The folder a case makes for another user holds a binary that user may run, wherever the tree lives, and is
    gone once the case has ended, however it ended: by itself, by a failure, or killed, its process group with it."""
    with AnotherUsersFolder(ctx.args.app) as other:
        version = subprocess.run(["setpriv", "--reuid", str(ANOTHER_USER), "--regid", str(ANOTHER_USER),
                                  "--clear-groups", "--", other.app, "--version"], capture_output=True, text=True,
                                 cwd=other.root, env={"PATH": "/usr/bin:/bin"}, timeout=60)
        check(version.returncode == 0 and version.stdout.startswith("VelmoraUpdater"),
              f"another user could not run its copy ({version.returncode}): {version.stderr}")
    check(not os.path.lexists(other.root), f"{other.root} outlived the case")

    try:
        with AnotherUsersFolder(ctx.args.app) as other:
            raise CaseFailure("a failure")
    except CaseFailure:
        pass
    check(not os.path.lexists(other.root), f"{other.root} outlived a failed case")

    holder = ctx.processes.start([sys.executable, "-c", HOLDS_A_FOLDER, ctx.args.app], stdout=subprocess.PIPE)
    ready, _, _ = select.select([holder.stdout], [], [], 60)
    check(ready, "the killed case never made its folder")
    root = holder.stdout.readline().decode().strip()
    check(os.path.isdir(root), f"the killed case's folder {root!r} is not there")
    os.killpg(holder.pid, signal.SIGKILL)
    holder.wait()
    harness.wait_for(f"{root} gone once the case that made it was killed", lambda: not os.path.lexists(root), 30)


CASES = {
    "good-update": case_good_update,
    "list": case_list,
    "list-in-dfu-mode": case_list_in_dfu_mode,
    "endings": case_endings,
    "usage-errors": case_usage_errors,
    "two-velmoras": case_two_velmoras,
    "serial-swapped-during-the-wait": case_serial_swapped_during_the_wait,
    "sigterm-during-download": case_sigterm_during_download,
    "guide-script": case_guide_script,
    "signal-before-the-update": case_signal_before_the_update,
    "busy-unit": case_busy_unit,
    "not-permitted": case_not_permitted,
    "station-at-start": case_station_at_start,
    "station-plugged-in-later": case_station_plugged_in_later,
    "station-unplugged-mid-download": case_station_unplugged_mid_download,
    "station-sigint": case_station_sigint,
    "guide-station": case_guide_station,
    "json": case_json,
    "terminal-progress": case_terminal_progress,
    "station-leaves-busy-unit": case_station_leaves_busy_unit,
    "reader-goes-away": case_reader_goes_away,
    "one-updater-across-users": case_one_updater_across_users,
    "no-lock-to-be-had": case_no_lock_to_be_had,
    "holder-named": case_holder_named,
    "lock-unchecked": case_lock_unchecked,
    "no-sleep-on-path": case_no_sleep_on_path,
    "another-users-folder": case_another_users_folder,
    "output-lost": case_output_lost,
    "station-record-lost": case_station_record_lost,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--app", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--sandbox", required=True, help="runs a command that can make no unix datagram socket")
    args = parser.parse_args()
    harness.fresh_dir(args.out)
    body = CASES[args.case]
    return harness.run_case(args.case, lambda processes, out: body(Context(args, processes, out)), args.out,
                            limit=CASE_LIMIT)


if __name__ == "__main__":
    sys.exit(main())
