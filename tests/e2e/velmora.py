"""The simulated Velmora as the end-to-end cases use it, and what a good update looks like from both ends."""

import os
import re

from harness import CaseFailure, check

PREFIX = "UpdateThread :"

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


class Simulator:
    """Options for velmora-sim, and the records it leaves behind once the app has ended.

    The app runs under a small shell step that, once the app is gone, lists the bus with dfu-util: an
    independent client's view of the mode and version the Velmora was left in. The step exits with
    the app's own status, which the launcher passes on.
    """

    def __init__(self, launcher, out_dir, *options, start_in=None, fast_sleep=True):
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
        if fast_sleep:
            self.options += ["--fast-sleep"]

    def launcher(self):
        after = f'status=$?; dfu-util -l >"{self.state_path}" 2>&1; exit $status'
        return [self.path] + self.options + ["--", "/bin/sh", "-c", '"$0"; ' + after]

    # The record of what the host sent.

    def trace(self):
        check(os.path.exists(self.trace_path), f"the simulator left no trace at {self.trace_path}")
        records = []
        with open(self.trace_path) as f:
            for line in f:
                fields = line.split()
                if len(fields) < 6:
                    continue
                kind, request = int(fields[0], 16), int(fields[1], 16)
                records.append((kind, request) + tuple(int(x) for x in fields[2:6]))
        return records

    def class_requests(self):
        return [r for r in self.trace() if r[0] & 0x60 == 0x20]

    def expect_trace(self, expected):
        got = self.class_requests()
        for i, (want, have) in enumerate(zip(expected, got)):
            if want != have:
                raise CaseFailure(
                    f"class request {i} differs: expected {describe(want)}, got {describe(have)} "
                    f"(trace in {self.trace_path})"
                )
        check(
            len(got) == len(expected),
            f"expected {len(expected)} class requests, the device saw {len(got)} (trace in {self.trace_path})",
        )

    def expect_no_class_requests(self):
        got = self.class_requests()
        check(not got, f"the device saw class requests: {[describe(r) for r in got[:5]]}")

    def expect_received_image(self, firmware):
        check(os.path.exists(self.received_path), f"the simulator left no received image at {self.received_path}")
        with open(self.received_path, "rb") as got, open(firmware, "rb") as want:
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
