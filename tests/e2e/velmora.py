"""The simulated Velmora as the end-to-end cases use it, and what a good update looks like from both ends."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from harness import CaseFailure, Timeout, check

PREFIX = "UpdateThread :"

# umockdev names a process's uevent socket after the number of its descriptor, so of two processes on one bus
# whose sockets get the same number, the later one takes the socket over, and the earlier one's libusb hears of
# no change from then on (the kernel's own uevent sockets have no such limit). A command run through this shell
# prefix opens every descriptor above 99, past any a window or an updater opens of itself: holding a few low ones
# open moves its numbers by only as many, which the other process, having opened a few more by then, can undo.
APART_FDS = "bash -c 'for fd in $(seq 3 99); do eval \"exec $fd</dev/null\"; done; exec \"$@\"' apart-fds"

# Removes the folder named by its argument once its standard input ends, that is once every process holding the other
# end has ended, however it ended. It leaves its parent at once (which waits for that), and so lives on outside the
# case's process tree and session: neither a kill of the case's group nor a kill of its descendants reaches it.
FOLDER_REMOVER = """
import os, shutil, sys, time
if os.fork():
    os._exit(0)
sys.stdin.buffer.read()
deadline = time.monotonic() + 30
while os.path.lexists(sys.argv[1]) and time.monotonic() < deadline:
    shutil.rmtree(sys.argv[1], ignore_errors=True)
    time.sleep(0.1)
"""


class AnotherUsersFolder:
    """What a program run as another user needs, in a place that user can reach.

    The tree, the build in it and a case's out folder may lie under a folder that only this user may enter (Debian
    gives each home mode 0700, root's included), and are never opened up for another user. That user gets a folder
    of its own under the system's temporary folder instead, open to enter and read: a copy of the binary (`app`),
    a folder for a copy of the test `sleep` (`bin`, filled by the line copy_test_sleep() gives a script that runs
    under velmora-sim), and the folders the case makes there with folder(). Used with `with`, it is removed when
    the case ends, however it ends: by the case, or by a remover of its own should the case's process be killed.
    """

    def __init__(self, app):
        self.root = tempfile.mkdtemp(prefix="velmora-another-user-")
        self._remover = subprocess.Popen([sys.executable, "-c", FOLDER_REMOVER, self.root], stdin=subprocess.PIPE,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         start_new_session=True)
        self._remover.wait()  # its child, which does the removing, goes on
        os.chmod(self.root, 0o755)
        self.bin = os.path.join(self.root, "bin")
        os.mkdir(self.bin)
        self.app = os.path.join(self.bin, os.path.basename(app))
        shutil.copy2(app, self.app)

    def folder(self, name, owner=None, mode=0o700):
        """A folder of the case's in this one, owned by uid `owner` (this user when None) and its group."""
        path = os.path.join(self.root, name)
        os.makedirs(path)
        if owner is not None:
            os.chown(path, owner, owner)
        os.chmod(path, mode)
        return path

    def copy_test_sleep(self):
        """The shell line that copies the `sleep` first on a script's PATH (the simulator's test sleep, under
        velmora-sim) into `bin`, so that `PATH="{bin}:$PATH"` gives the other user the same sleep. Scripts side by
        side may each copy it while another's copy runs: each writes a file of its own, then renames it."""
        return f'cp "$(command -v sleep)" "{self.bin}/.sleep.$$" && mv -f "{self.bin}/.sleep.$$" "{self.bin}/sleep"'

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)
        self._remover.stdin.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.remove()


# Every line a good update prints, in order.
UPDATE_LINES = [
    "Starting device firmware update\n",
    "Detaching device from application mode.\n",
    "Reset into dfu state command sent.\n",
    "Waiting for device to restart and enter DFU mode...\n",
    "Device discovered. Attempting to claim interface ...\n",
    "Device interface claimed.\n",
    "... Downloading image to device\n",
    "... Download complete\n",
    "Reset from dfu state command sent.\n",
    "Returning device to application mode.\n",
    "New Firmware Version = v01.02\n",
    "Device firmware update complete.\n",
]


def exit_statuses():
    """UpdateEnding name -> exit status, read from the table the product is built from."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "UpdateEnding.h")) as f:
        rows = re.findall(r"\{UpdateEnding::(\w+), (\d+),", f.read())
    check(len(rows) >= 9, f"src/UpdateEnding.h: found only {rows}")
    return {name: int(status) for name, status in rows}


def expected_update_lines(until=None, after=None):
    """The stdout lines of a good update; `until` keeps them up to that line, `after` from the next one."""
    lines = UPDATE_LINES
    if until is not None:
        lines = lines[: lines.index(until) + 1]
    if after is not None:
        lines = lines[lines.index(after) + 1 :]
    return [PREFIX + line for line in lines]


FIRMWARE_SIZE = 62740
BLOCK = 64
APP_DFU_INTERFACE = 2  # the Velmora's DFU run-time interface sits after its HID and vendor ones
DFU_MODE_INTERFACE = 0
STATUS_LENGTH = 6

OUT, IN = 0x21, 0xA1
RESET_INTO_DFU, RESET_FROM_DFU, DNLOAD, GETSTATUS = 0xF2, 0xF3, 0x01, 0x03


def good_update_trace(failing_block=None):
    """The class requests of one update: (bmRequestType, bRequest, wValue, wIndex, wLength, result).

    With failing_block, the device rejects that block: its status read is the last request of the
    download, and the host still sends the device back to application mode.
    """
    trace = [(OUT, RESET_INTO_DFU, 0, APP_DFU_INTERFACE, 0, 0)]
    blocks = (FIRMWARE_SIZE + BLOCK - 1) // BLOCK
    for block in range(blocks):
        length = min(BLOCK, FIRMWARE_SIZE - block * BLOCK)
        trace.append((OUT, DNLOAD, block, DFU_MODE_INTERFACE, length, length))
        trace.append((IN, GETSTATUS, 0, DFU_MODE_INTERFACE, STATUS_LENGTH, STATUS_LENGTH))
        if block == failing_block:
            break
    else:
        # The empty DNLOAD that ends the download, numbered 0.
        trace.append((OUT, DNLOAD, 0, DFU_MODE_INTERFACE, 0, 0))
        trace.append((IN, GETSTATUS, 0, DFU_MODE_INTERFACE, STATUS_LENGTH, STATUS_LENGTH))
    trace.append((OUT, RESET_FROM_DFU, 0, DFU_MODE_INTERFACE, 0, 0))
    return trace


def describe(record):
    names = {RESET_INTO_DFU: "ResetIntoDfu", RESET_FROM_DFU: "ResetFromDfu", DNLOAD: "DNLOAD", GETSTATUS: "GETSTATUS"}
    kind, request, value, index, length, result = record
    name = names.get(request, f"request {request:#04x}") if kind & 0x60 == 0x20 else f"standard {request:#04x}"
    return f"{kind:02x} {name} wValue={value} wIndex={index} wLength={length} -> {result}"


def read_trace(path):
    """The records of a velmora-sim trace file: (bmRequestType, bRequest, wValue, wIndex, wLength, result)."""
    check(os.path.exists(path), f"the simulator left no trace at {path}")
    records = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 6:
                continue
            kind, request = int(fields[0], 16), int(fields[1], 16)
            records.append((kind, request) + tuple(int(x) for x in fields[2:6]))
    return records


def is_class_request(record):
    return record[0] & 0x60 == 0x20


SOCKET_PATH_ROOM = 100  # a unix socket's path must fit in 108 bytes
CONNECT_RETRY = 0.05  # seconds between tries while velmora-sim is not listening yet
# Seconds for velmora-sim to listen (it does before the app starts) and to answer a line, on two loaded cores.
CONTROL_LIMIT = 60


class Simulator:
    """Options for velmora-sim, and the records it leaves behind once the app has ended.

    The app runs under a small shell step that, once the app is gone, lists the bus with dfu-util: an
    independent client's view of the mode and version the Velmora was left in. The step exits with
    the app's own status, which the launcher passes on.

    With control=True, velmora-sim listens on a control socket while the app runs, and plug(),
    plug_back(), plug_main() and unplug() change the bus under the app. With per_unit=True it keeps
    a trace and a received image for every Velmora, named by serial (unit_trace(), expect_unit_trace(),
    expect_unit_received_image()): add more Velmoras with "--add", "velmora@2,serial=VLM-000130".
    """

    def __init__(self, launcher, out_dir, *options, start_in=None, fast_sleep=True, real_sleeps=(), control=False,
                 per_unit=False):
        self.path = launcher
        self.trace_path = os.path.join(out_dir, "sim-trace.txt")
        self.received_path = os.path.join(out_dir, "sim-received.bin")
        self.sleep_log_path = os.path.join(out_dir, "sim-sleeps.txt")
        self.state_path = os.path.join(out_dir, "dfu-util-list.txt")
        self.options = ["--trace", self.trace_path, "--received", self.received_path]
        self.options += ["--sleep-log", self.sleep_log_path]
        self.options += list(options)
        if start_in:
            self.options += ["--start-in", start_in]
        self.fast_sleep = fast_sleep
        if fast_sleep:
            self.options += ["--fast-sleep"]
        self.real_sleeps_dir = None
        if real_sleeps:
            check(fast_sleep, "real_sleeps picks waits out of the fast sleep")
            self.real_sleeps_dir = self._real_sleeps(out_dir, real_sleeps)
        self.control_path = None
        if control:
            self.control_path = os.path.join(out_dir, "sim-control.sock")
            if len(self.control_path) > SOCKET_PATH_ROOM:
                self.control_path = os.path.join(tempfile.mkdtemp(prefix="velmora-sim-"), "control.sock")
            self.options += ["--control", self.control_path]
        self.units_dir = None
        if per_unit:
            self.units_dir = os.path.join(out_dir, "sim-units")
            self.options += ["--trace-dir", self.units_dir, "--received-dir", self.units_dir]

    @staticmethod
    def _real_sleeps(out_dir, seconds):
        """A folder with a `sleep` that runs the real one for these arguments (the waits a case is about) and
        hands every other to the `sleep` next on PATH, the simulator's fast one."""
        folder = os.path.join(out_dir, "real-sleeps")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "sleep")
        with open(path, "w") as f:
            f.write(f"""#!/bin/sh
case "$*" in
  {"|".join(seconds)}) exec /bin/sleep "$@" ;;
esac
rest="${{PATH#{folder}:}}"
[ "$rest" != "$PATH" ] || exec /bin/sleep "$@"
PATH=$rest
export PATH
exec sleep "$@"
""")
        os.chmod(path, 0o755)
        return folder

    def launcher(self):
        after = f'status=$?; dfu-util -l >"{self.state_path}" 2>&1; exit $status'
        app = f'PATH="{self.real_sleeps_dir}:$PATH" "$0"; ' if self.real_sleeps_dir else '"$0"; '
        return [self.path] + self.options + ["--", "/bin/sh", "-c", app + after]

    # Changing the bus while the app runs (control=True).

    def command(self, line, timeout=CONTROL_LIMIT):
        """Sends one control line ("plug WHAT", "unplug PORT") to the running velmora-sim; returns its "ok ..." answer.

        Waits up to timeout seconds for velmora-sim to listen (it does before the app starts) and for
        the answer, which comes once the change is done. An "error ..." answer, or none, fails the case.
        """
        check(self.control_path, "this Simulator was made without control=True")
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(max(0.1, deadline - time.monotonic()))
                    s.connect(self.control_path)
                    s.sendall((line + "\n").encode())
                    answer = s.makefile("r").readline().strip()
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() >= deadline:
                    raise Timeout(f"velmora-sim did not listen on {self.control_path} within {timeout} s") from None
                time.sleep(CONNECT_RETRY)
            except socket.timeout:
                raise Timeout(f"velmora-sim did not answer '{line}' within {timeout} s") from None
        said = answer or "nothing (had the app ended?)"
        check(answer.startswith("ok"), f"velmora-sim answered '{line}' with '{said}'")
        return answer

    @staticmethod
    def _devnum(answer):
        return int(re.search(r"devnum=(\d+)", answer).group(1))

    def plug(self, kind, port=None, *, serial=None, faults=(), locked=False, firmware_version=None):
        """Plugs a new device in; returns its device number.

        kind is what --add takes ("velmora", "velmora-dfu", "dock", ...); port None takes the lowest free
        one. A Velmora kind takes serial (e.g. "VLM-000130"), faults (e.g. ["error-at-block=5"]) and
        firmware_version; locked=True makes its node one that libusb_open answers ACCESS for, when the
        Simulator was given "--without-dac-override". The device is in sysfs when this returns; the app's
        hot-plug callback sees it a few ms later.
        """
        what = kind + ("" if port is None else f"@{port}")
        if serial is not None:
            what += f",serial={serial}"
        what += "".join(f",fault={fault}" for fault in faults)
        if firmware_version is not None:
            what += f",firmware-version={firmware_version:#06x}"
        if locked:
            what += ",locked"
        return self._devnum(self.command(f"plug {what}"))

    def plug_back(self, port):
        """Plugs the device last on port in there again; returns its new device number.

        It powers up afresh: a Velmora comes back in application mode, running the firmware it ran.
        """
        return self._devnum(self.command(f"plug {port}"))

    def plug_main(self):
        """Plugs in the main Velmora, held back by start_in="absent"; returns its device number."""
        return self._devnum(self.command("plug main"))

    def set_poll_timeout(self, ms):
        """The bwPollTimeout the main Velmora's status replies ask for from now on, in the download under way
        too: a case that must act mid-download keeps the flash slow until it has acted, then lets the rest go
        fast with set_poll_timeout(0)."""
        self.command(f"poll-timeout {ms}")

    def hold_sleeps(self):
        """Every test sleep from now on waits until release_sleeps(): the app's wait lasts as long as a case
        needs to look at it (needs the fast sleep)."""
        check(self.fast_sleep, "a sleep can only be held with the fast sleep")
        self.command("hold-sleeps")

    def release_sleeps(self):
        self.command("release-sleeps")

    def unplug(self, port):
        """Pulls the device on port out; returns once it is out of sysfs.

        The app's open handles to it answer NO_DEVICE from then on, and its hot-plug callback sees the
        departure a few ms later (about 100 ms at worst, under load).
        """
        self.command(f"unplug {port}")

    # The record of what the host sent.

    def trace(self):
        return read_trace(self.trace_path)

    def class_requests(self):
        return [r for r in self.trace() if is_class_request(r)]

    @staticmethod
    def _expect_class_requests(got, expected, where):
        for i, (want, have) in enumerate(zip(expected, got)):
            if want != have:
                raise CaseFailure(
                    f"class request {i} differs: expected {describe(want)}, got {describe(have)} (trace in {where})"
                )
        check(
            len(got) == len(expected),
            f"expected {len(expected)} class requests, the device saw {len(got)} (trace in {where})",
        )

    def expect_trace(self, expected):
        self._expect_class_requests(self.class_requests(), expected, self.trace_path)

    # Every Velmora's own records (per_unit=True), by serial.

    def unit_trace_path(self, serial):
        check(self.units_dir, "this Simulator was made without per_unit=True")
        return os.path.join(self.units_dir, f"{serial}.trace")

    def unit_trace(self, serial):
        return read_trace(self.unit_trace_path(serial))

    def unit_class_requests(self, serial):
        return [r for r in self.unit_trace(serial) if is_class_request(r)]

    def expect_unit_trace(self, serial, expected):
        """The class requests the Velmora with that serial saw, e.g. good_update_trace(): nothing else."""
        self._expect_class_requests(self.unit_class_requests(serial), expected, self.unit_trace_path(serial))

    def expect_unit_received_image(self, serial, firmware):
        check(self.units_dir, "this Simulator was made without per_unit=True")
        self._expect_image(os.path.join(self.units_dir, f"{serial}.bin"), firmware)

    def expect_no_class_requests(self):
        got = self.class_requests()
        check(not got, f"the device saw class requests: {[describe(r) for r in got[:5]]}")

    def expect_received_image(self, firmware):
        self._expect_image(self.received_path, firmware)

    @staticmethod
    def _expect_image(path, firmware):
        check(os.path.exists(path), f"the simulator left no received image at {path}")
        with open(path, "rb") as got, open(firmware, "rb") as want:
            received, image = got.read(), want.read()
        if received != image:
            first = next((i for i, (a, b) in enumerate(zip(received, image)) if a != b), min(len(received), len(image)))
            raise CaseFailure(
                f"the device received {len(received)} bytes, not the {len(image)}-byte image; "
                f"they first differ at byte {first}"
            )

    def expect_final_state(self, mode, version):
        """The mode and bcdDevice dfu-util finds the Velmora in after the app has ended."""
        check(os.path.exists(self.state_path), f"no bus listing was made after the app ended ({self.state_path})")
        with open(self.state_path) as f:
            listing = f.read()
        kind = {"application": "Runtime", "dfu": "DFU"}[mode]
        found = re.findall(r"Found (Runtime|DFU): \[3a7d:0003\] ver=([0-9a-f]{4})", listing)
        check(found, f"dfu-util found no Velmora after the app ended:\n{listing}")
        check(
            all(k == kind and int(v, 16) == version for k, v in found),
            f"the Velmora should be left in {mode} mode at version {version:#06x}; dfu-util says:\n{listing}",
        )

    def expect_sleeps(self, expected):
        """The arguments the app's `sleep` calls were given, in order."""
        check(os.path.exists(self.sleep_log_path), f"no sleep was run (no {self.sleep_log_path})")
        with open(self.sleep_log_path) as f:
            got = [line.strip() for line in f if line.strip()]
        check(got == list(expected), f"the app ran sleep with {got}, expected {list(expected)}")
