#!/usr/bin/python3
"""Runs one whole firmware update by itself on a private X display and keeps a screenshot of each stage.

    demo.py --app PATH --sim PATH --out DIR

The waits are the app's real ones (20 s for the device to restart, 2 s after), and the simulated
Velmora takes about 10 ms to write each block, as a real flash might: the run takes about 45 s.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import check  # noqa: E402

STAGES = [
    # (file name, what the log must show before the picture is taken)
    ("01-listing", ["Detected Orvelle devices", "Firmware Version = v01.00"]),
    ("03-waiting-for-dfu-mode", ["Waiting for device to restart and enter DFU mode"]),
    ("04-downloading", ["Downloading image to device"]),
]


def frame_shot(desktop, window, path):
    """The window with its title bar, and whatever dialog sits on it."""
    x, y, w, h = desktop.geometry(desktop.frame_of(window))
    desktop.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", path])
    print(f"demo: {path}")


def run(args, processes, work):
    for old in os.listdir(args.out):
        if old.endswith(".png"):
            os.remove(os.path.join(args.out, old))
    desktop = harness.Desktop().start()
    launcher = [args.sim, "--poll-timeout-ms", "10", "--"]
    app = harness.Updater(desktop, processes, work, args.app, launcher).start()
    shot = lambda name: frame_shot(desktop, app.window, os.path.join(args.out, name + ".png"))

    name, phrases = STAGES[0]
    app.wait_log(name, phrases)
    shot(name)

    app.click_update()
    dialog = app.wait_dialog("warning", "About to start firmware update")
    shot("02-warning")
    app.press_dialog_button(dialog, "Begin")

    for name, phrases in STAGES[1:]:
        app.wait_log(name, phrases, timeout=90)
        shot(name)

    dialog = app.wait_dialog("completed", "Firmware update completed", timeout=120)
    shot("05-completed")
    app.press_dialog_button(dialog, "OK")
    app.wait_log("final", ["Device firmware update complete"])
    shot("06-final-log")

    app.close()
    status = app.wait_exit(60)
    check(status == 0, f"the app exited with {status}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--app", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--out", required=True)
    harness.add_private_display_option(parser)
    args = parser.parse_args()
    # The harness's working files (OCR copies, logs) go to a subdirectory; the stages stay on top.
    work = os.path.join(args.out, "work")
    if not args.on_private_display:
        os.makedirs(args.out, exist_ok=True)
        harness.fresh_dir(work)
        harness.on_private_display(work)
    return harness.run_case("demo", lambda processes, work: run(args, processes, work), work)


if __name__ == "__main__":
    sys.exit(main())
