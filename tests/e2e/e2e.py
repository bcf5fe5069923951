#!/usr/bin/python3
"""End-to-end cases: the shipped VelmoraUpdater binary, on a private X display, on the simulated Velmora.

    e2e.py CASE --app PATH --out DIR [--sim PATH] [--firmware PATH]

Each case is one function below; CTest runs one process per case.
"""

import argparse
import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import desktop  # noqa: E402
import harness  # noqa: E402
import stored  # noqa: E402
from harness import CaseFailure, check, contains, count_occurrences  # noqa: E402
from logind import NO_BUS, MockLogind  # noqa: E402
from velmora import APART_FDS, PREFIX, AnotherUsersFolder, UPDATE_LINES, Simulator, exit_statuses, expected_update_lines, good_update_trace  # noqa: E402
from xrecord import XRecord  # noqa: E402

WARNING = "About to start firmware update, do not disconnect usb devices"
COMPLETED = "Firmware update completed"

STARTUP = ["Orvelle Velmora firmware updater started", "Detected Orvelle devices"]
LISTED_VELMORA = ['Product :"Velmora"', 'Manufacturer :"Orvelle"', "VLM-000123", "vId = 0x3a7d pId = 0x0003"]
NO_VELMORA = "Could not find/open Velmora device"
REFUSAL = "Update already in progress"

# What the log shows of a good update, as OCR can be trusted to read it.
GOOD_UPDATE_SHOWN = [
    "Starting device firmware update",
    "Detaching device from application mode",
    "Reset into dfu state command sent",
    "Waiting for device to restart and enter DFU mode",
    "Device discovered. Attempting to claim interface",
    "Device interface claimed",
    "Downloading image to device",
    "Download complete",
    "Reset from dfu state command sent",
    "Returning device to application mode",
    "New Firmware Version = v01.02",
    "Device firmware update complete",
]

CONSTRUCTOR = "UpdateThread constructor\n"
DESTRUCTOR = "UpdateThread destructor\n"


class Context:
    def __init__(self, args, processes, out_dir):
        self.args = args
        self.processes = processes
        self.out_dir = out_dir
        self.desktop = harness.Desktop(ocr_cache=os.path.join(os.path.dirname(os.path.abspath(args.out)),
                                                              "ocr-cache")).start()
        self.sim = None

    def simulator(self, *options, **named):
        check(self.args.sim, "this case needs the simulated Velmora (velmora-sim was not built)")
        self.sim = Simulator(self.args.sim, self.out_dir, *options, **named)
        return self.sim

    def updater(self, env=None, record=None, program=None, window=True, name=""):
        launcher = (record.launcher() if record else []) + (self.sim.launcher() if self.sim else [])
        # Each case's support logs and font links stay with its screenshots, and no case sees another's.
        # No case reaches a system bus it did not start itself.
        env = dict({"XDG_STATE_HOME": self.state_home(), "XDG_CACHE_HOME": os.path.join(self.out_dir, "cache"),
                    "DBUS_SYSTEM_BUS_ADDRESS": NO_BUS}, **(env or {}))
        return harness.Updater(self.desktop, self.processes, self.out_dir, program or self.args.app, launcher,
                               env).start(window, name)

    def state_home(self):
        return os.path.join(self.out_dir, "state")

    def watched(self):
        """The programs whose stacks a wait that runs out keeps: the app's and the simulator's."""
        return [os.path.basename(path) for path in (self.args.app, self.args.sim) if path]


def expect_stdout(app, expected):
    got = "".join(app.stdout_lines())
    want = "".join(expected)
    check(got == want, f"standard output differs.\n--- expected:\n{want}--- got:\n{got}---")


def expect_clean_exit(app, timeout=60):
    status = app.wait_exit(timeout)
    check(status == 0, f"the app exited with {status}, not 0; its stderr:\n{app.stderr_text()}")


def expect_no_warning(app):
    """No start-of-update warning is up (the completion dialog may be, if the update has just ended)."""
    for dialog in app.desktop.find_windows(harness.DIALOG_TITLE):
        text = app.shots.read(dialog, "dialog-after-click")
        check(not contains(text, WARNING), "the click opened the warning while an update was running")


def begin_update(app):
    """Clicks "Update Velmora", reads the warning and dismisses it with "Begin"."""
    app.click_update()
    dialog = app.wait_dialog("warning", WARNING, timeout=30)
    app.press_dialog_button(dialog, "Begin")


def finish_update(app, stage="completed"):
    """Waits for the completion dialog and dismisses it with "OK"; returns the log read behind it."""
    dialog = app.wait_dialog(stage, COMPLETED, timeout=120)
    app.press_dialog_button(dialog, "OK")
    return app.wait_log(f"{stage}-log", ["Device firmware update complete"], timeout=30)


# --- Acting mid-download ---------------------------------------------------------------------------

# A slow flash (45 ms asked for after every block) keeps the download going for about 45 s: long enough to
# read the screen and act mid-download on loaded cores. Only until the case has acted and checked what it
# acts on: then the rest goes fast.
SLOW_FLASH = ("--poll-timeout-ms", "45")


def slow_download(ctx, *options, **named):
    """The simulated Velmora with a slow flash, which fast_rest() speeds up."""
    return ctx.simulator(*SLOW_FLASH, *options, control=True, **named)


def fast_rest(sim):
    """The case has done and checked what it does mid-download: the Velmora asks for no poll timeout from its
    next status reply on, and the rest of the download takes about a second."""
    sim.set_poll_timeout(0)


# --- Progress, as the strip and the title show it -------------------------------------------------

STRIP_ROW = 565  # in the 800 x 600 content: inside the 40-pixel strip, above the button's text
# An en dash where the desktop's character set has one (the app's run here is UTF-8).
TITLE_PERCENT = re.compile("^VelmoraUpdater \u2013 (\\d+)%$")


def pixels(desktop, image, x, y, width, height):
    """The (r, g, b) of every pixel of a rectangle of a screenshot, row by row."""
    argv = ["convert", image, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-depth", "8", "rgb:-"]
    raw = desktop.run(argv, text=False).stdout
    return [tuple(raw[i : i + 3]) for i in range(0, len(raw) - 2, 3)]


def close_to(a, b, tolerance=12):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


class Strip:
    """What the button strip shows in a screenshot: how far the fill reaches, and in what colour."""

    def __init__(self, desktop, image, empty):
        self.image = image
        row = pixels(desktop, image, 0, STRIP_ROW, 800, 1)
        # The fill grows from the left; the strip's own colour is what lies beyond it.
        filled = [p for p in row[8:792] if not close_to(p, empty)]
        self.share = len(filled) / 784
        self.colour = tuple(sum(c) / len(filled) for c in zip(*filled)) if filled else empty


def strip_background(desktop, image):
    """The strip's colour where no fill can be yet: its right end."""
    return pixels(desktop, image, 790, STRIP_ROW, 1, 1)[0]


def title_percent(app):
    title = app.desktop.run(["xdotool", "getwindowname", str(app.window)]).stdout.strip()
    match = TITLE_PERCENT.match(title)
    check(match, f"the title {title!r} carries no percentage while the update runs")
    return int(match.group(1))


CLOSING_TITLE = re.compile("^VelmoraUpdater \u2013 (\\d+)% \u2013 closes when the update has finished$")


def expect_closing_title(app):
    title = app.desktop.run(["xdotool", "getwindowname", str(app.window)]).stdout.strip()
    check(CLOSING_TITLE.match(title), f"the title {title!r} does not say the app closes when the update has finished")
    return int(CLOSING_TITLE.match(title).group(1))


def expect_live_while_closing(app, stage):
    """Asked to quit mid-download, the window keeps moving: two screenshots 3 s apart differ in the strip's
    fill, and the title says the app will close."""
    time.sleep(0.5)
    check(app.is_running(), f"{stage}: the app ended mid-download")
    empty = strip_background(app.desktop, app.shots.take(app.window, f"{stage}-strip"))
    expect_progress_rises(app, stage, empty, seconds=3, percent_in_title=expect_closing_title)


def expect_progress_rises(app, stage, empty, seconds=4, percent_in_title=title_percent):
    """Two screenshots `seconds` apart: the fill is wider and the title's percentage higher in the second."""
    first_title = percent_in_title(app)
    first = Strip(app.desktop, app.shots.take(app.window, f"{stage}-first"), empty)
    time.sleep(seconds)
    second_title = percent_in_title(app)
    second = Strip(app.desktop, app.shots.take(app.window, f"{stage}-second"), empty)
    check(second.share > first.share, f"{stage}: the fill did not grow ({first.share:.3f} then {second.share:.3f})")
    check(second_title > first_title, f"{stage}: the title's percentage did not rise ({first_title} then {second_title})")
    return first, second


def reddish(pixel):
    r, g, b = pixel
    return r > g + 40 and r > b + 40


def dialog_area(app, dialog):
    """The dialog's rectangle in the main window's content, as (x, y, width, height)."""
    wx, wy, ww, wh = app.desktop.geometry(app.window)
    dx, dy, dw, dh = app.desktop.geometry(dialog)
    left, top = max(dx - wx, 0), max(dy - wy, 0)
    return left, top, min(dx + dw - wx, ww) - left, min(dy + dh - wy, wh) - top


def expect_no_dialog_left(app, image, area):
    """Nothing of the warning (its red sign, above all) stays drawn where it stood."""
    seen = [p for p in pixels(app.desktop, image, *area) if reddish(p)]
    check(len(seen) < 20, f"{len(seen)} pixels of the warning's red sign are still drawn where it stood ({image})")


# --- Cases -------------------------------------------------------------------------------------


def case_no_velmora(ctx):
    """No Velmora plugged in: the log says so, the button does nothing, stdout stays empty."""
    if ctx.args.sim:
        ctx.simulator(start_in="absent")
    app = ctx.updater()
    text = app.wait_log("started", STARTUP + [NO_VELMORA])
    app.assert_log(text, absent=["vId = 0x3a7d"])
    check(app.no_dialog(), "a dialog is up before anything was clicked")

    app.click_update()
    time.sleep(2)  # long enough for a warning to appear if the click were taken
    check(app.no_dialog(), "clicking the disabled button opened a dialog")
    after = app.log_text("after-click")
    app.assert_log(after, present=[NO_VELMORA], absent=[REFUSAL, "Starting device firmware update"])

    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [])
    if ctx.sim:
        ctx.sim.expect_no_class_requests()


def case_full_update(ctx):
    """One good update, clicked through as a person would, then the window closed by its close button."""
    sim = ctx.simulator()
    app = ctx.updater()
    text = app.wait_log("listing", STARTUP + LISTED_VELMORA + ["Firmware Version = v01.00"])
    app.assert_log(text, absent=[NO_VELMORA])

    begin_update(app)
    text = finish_update(app)
    app.assert_log(text, present=GOOD_UPDATE_SHOWN, absent=["failed"])

    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
    sim.expect_trace(good_update_trace())
    sim.expect_received_image(ctx.args.firmware)
    sim.expect_final_state(mode="application", version=0x0102)
    sim.expect_sleeps(["20", "2"])


# The support logs kept in the state folder: the run's own and the newest of the others.
RUNS_KEPT = 20


def case_logs_named_in_the_future(ctx):
    """Twenty earlier runs' logs named in 2099, as a clock set back behind them leaves them: the run keeps its
    own file, of the others only the oldest goes, and the update runs, prints and is kept as ever."""
    folder = os.path.join(ctx.state_home(), "velmora-updater")
    os.makedirs(folder, mode=0o700)
    earlier = [f"velmora-updater-20990101-0000{second:02d}-000Z.log" for second in range(RUNS_KEPT)]
    for name in earlier:
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write("old\n")
    sim = ctx.simulator()
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA + ["Firmware Version = v01.00"])
    begin_update(app)
    text = finish_update(app)
    app.assert_log(text, present=GOOD_UPDATE_SHOWN, absent=["failed"])
    app.close()
    expect_clean_exit(app)

    left = sorted(os.listdir(folder))
    own = [name for name in left if name not in earlier]
    check(len(own) == 1, f"the run's own support log is not there: the folder holds {left}")
    check(left == sorted(earlier[1:] + own), f"expected the 19 newest earlier logs beside the run's own, found {left}")
    # With the earlier runs' logs set aside, the run's own is the one the usual checks read.
    for name in earlier[1:]:
        os.rename(os.path.join(folder, name), os.path.join(ctx.out_dir, name))
    expect_whole_update(ctx, app, sim)
    sim.expect_sleeps(["20", "2"])


def case_windows_sized_once(ctx):
    """The window and both dialogs are only ever asked for the size they are shown at.

    A native window asked for one size after another can end at any of them when the window manager
    lags: a dialog left at a half-built size, its button cut off. Whether that happens depends on the
    load; what the app asks for does not, so the record of its X requests is checked.
    """
    record = XRecord(ctx.desktop, ctx.out_dir)
    sim = ctx.simulator()
    app = ctx.updater(record=record)
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    shown = {app.window: app.desktop.geometry(app.window)[2:]}

    app.click_update()
    warning = app.wait_dialog("warning", WARNING, timeout=30)
    shown[warning] = app.desktop.geometry(warning)[2:]
    app.press_dialog_button(warning, "Begin")
    completion = app.wait_dialog("completed", COMPLETED, timeout=120)
    shown[completion] = app.desktop.geometry(completion)[2:]
    app.press_dialog_button(completion, "OK")
    app.wait_log("completed-log", ["Device firmware update complete"], timeout=30)

    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
    sim.expect_trace(good_update_trace())

    asked = {int(window, 16): sizes for window, sizes in record.sizes_of_mapped_windows().items()}
    for window, size in shown.items():
        check(asked.get(window), f"the record holds no size asked for window {window:#x}")
        check(set(asked[window]) == {size},
              f"window {window:#x} shows at {size[0]} x {size[1]}, but was asked for {asked[window]}")
    for window, sizes in asked.items():
        check(len(set(sizes)) == 1, f"the app mapped window {window:#x} after asking it for {sizes}")


# The committed pictures of the window as it should look: tests/e2e/references/STAGE.png.
REFERENCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "references")
# The button strip at the foot of the 800 x 600 content: during the download its fill, and so what
# the comparison takes in, follows how far the download has come.
STRIP_AREA = (0, 560, 800, 40)
STRIP_FILL_AT = 10  # a column the fill has reached once any block has gone, clear of the strip's rounded end
STRIP_END_AT = 790  # a column the fill has not reached before the end, as strip_background reads it


def draw_for_comparison(ctx):
    """Screenshots of the window with its listing, the warning, the download, the completion dialog.

    The Velmora is as it was plugged in, and the pointer is kept off every window while it is shot,
    so that nothing but the app's drawing decides the pictures. The title is read as the download's
    picture is taken.
    """
    sim = slow_download(ctx)
    desktop = ctx.desktop
    desktop.move_to(0, 0)
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA + ["Firmware Version = v01.00"])
    shots = {"listing": app.shots.take(app.window, "listing-as-drawn")}

    # The pointer leaves each button it clicked at once: the next dialog's button comes up where the last
    # one was, and one drawn under the pointer, then left, may be shot before it has drawn itself again.
    app.click_update()
    desktop.move_to(0, 0)
    warning = app.wait_dialog("warning", WARNING, timeout=30)
    shots["warning"] = app.shots.take(warning, "warning-as-drawn")
    app.press_dialog_button(warning, "Begin")
    desktop.move_to(0, 0)
    app.wait_log("downloading", [DOWNLOADING], absent=["Download complete"], timeout=60)
    shots["downloading"] = app.shots.take(app.window, "downloading-as-drawn")
    title = desktop.run(["xdotool", "getwindowname", str(app.window)]).stdout.strip()
    fast_rest(sim)
    completion = app.wait_dialog("completed", COMPLETED, timeout=120)
    shots["completion"] = app.shots.take(completion, "completion-as-drawn")
    app.press_dialog_button(completion, "OK")
    app.wait_log("completed-log", ["Device firmware update complete"], timeout=30)
    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
    sim.expect_trace(good_update_trace())
    return shots, title


# Two colours this close are the same pixel drawn in two paints: on a loaded desktop JUCE sometimes
# leaves the anti-aliased edge of a dialog's button from an earlier paint, one level of 255 off in each
# channel. A glyph of another face, weight or size differs by tens of levels.
SAME_COLOUR_FUZZ = "0.5%"


def differing_pixels(desktop, first, second):
    """How many pixels two screenshots differ in; None when their sizes differ."""
    result = desktop.run(["compare", "-metric", "AE", "-fuzz", SAME_COLOUR_FUZZ, first, second, "null:"],
                         check_rc=False)
    return None if result.returncode > 1 else int(float(result.stderr.split()[0]))


def masked(desktop, image, area, path):
    """A copy of a screenshot with one rectangle painted over, for a comparison that leaves it out."""
    x, y, width, height = area
    desktop.run(["convert", image, "-fill", "black", "-draw",
                 f"rectangle {x},{y} {x + width - 1},{y + height - 1}", path])
    return path


def case_pixels(ctx):
    """The window with its listing, the warning, the download and the completion dialog are drawn as
    the committed references show them, pixel for pixel; during the download the strip's extent and
    the title's percentage follow the download, so there the strip's colours and the title's form are
    checked instead."""
    shots, title = draw_for_comparison(ctx)
    if ctx.args.write_references:
        os.makedirs(REFERENCES, exist_ok=True)
        for stage, shot in shots.items():
            shutil.copyfile(shot, os.path.join(REFERENCES, f"{stage}.png"))
        return
    desktop = ctx.desktop
    for stage, shot in shots.items():
        reference = os.path.join(REFERENCES, f"{stage}.png")
        check(os.path.exists(reference), f"there is no reference for the {stage}: {reference}")
        this, that = shot, reference
        if stage == "downloading":
            this = masked(desktop, shot, STRIP_AREA, os.path.join(ctx.out_dir, "downloading-masked.png"))
            that = masked(desktop, reference, STRIP_AREA, os.path.join(ctx.out_dir, "reference-masked.png"))
        differ = differing_pixels(desktop, that, this)
        check(differ == 0, f"the {stage} differs from its reference in "
              f"{'size' if differ is None else f'{differ} pixels'}: {shot} against {reference}")

    # The strip under way: the fill's colour at its left end and the strip's own beyond it. Near each, not
    # to the level: the button may still be drawn as hovered from its click, a few levels lighter, when a
    # loaded desktop has not yet told it the pointer left.
    for x in (STRIP_FILL_AT, STRIP_END_AT):
        drawn = pixels(desktop, shots["downloading"], x, STRIP_ROW, 1, 1)[0]
        expected = pixels(desktop, os.path.join(REFERENCES, "downloading.png"), x, STRIP_ROW, 1, 1)[0]
        check(close_to(drawn, expected), f"the strip at column {x} is {drawn} during the download, not {expected}")
    percent = TITLE_PERCENT.match(title)
    check(percent and 0 < int(percent.group(1)) < 100, f"during the download the title reads {title!r}")


def case_click_during_update(ctx):
    """A click while the download runs is refused in the window only, and the update goes on."""
    sim = slow_download(ctx)
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    begin_update(app)
    app.wait_log("downloading", ["Downloading image to device"], absent=["Download complete"], timeout=60)

    app.click_update()
    time.sleep(1)  # a warning would be up by now
    expect_no_warning(app)
    text = app.wait_log("refused", [REFUSAL], timeout=30)
    check(count_occurrences(text, REFUSAL) == 1, f"the refusal should show once; the log reads:\n{text}")
    fast_rest(sim)

    text = finish_update(app)
    app.assert_log(text, present=GOOD_UPDATE_SHOWN + [REFUSAL], absent=["failed"])
    app.close_by_window_manager()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
    sim.expect_trace(good_update_trace())
    sim.expect_received_image(ctx.args.firmware)


def case_second_update(ctx):
    """After one update has ended, the button runs another, from the start."""
    sim = ctx.simulator()
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    begin_update(app)
    finish_update(app, "first-completed")

    begin_update(app)
    text = finish_update(app, "second-completed")
    for phrase in ["Starting device firmware update", "Download complete", "New Firmware Version = v01.02"]:
        seen = count_occurrences(text, phrase)
        check(seen == 2, f"{phrase!r} should show twice after two updates, shows {seen} times:\n{text}")
    app.assert_log(text, absent=[REFUSAL, "failed"])

    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() * 2 + [DESTRUCTOR])
    sim.expect_trace(good_update_trace() * 2)
    sim.expect_final_state(mode="application", version=0x0102)


def case_injected_failure(ctx):
    """The device rejects a block mid-download: the failure shows, no completion, old firmware kept."""
    failing_block = 500
    sim = ctx.simulator("--fault", f"error-at-block={failing_block}", "--fault", "error-status=3")
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    begin_update(app)
    failure = f"Download failed at block {failing_block}: the device reports errWRITE in state dfuERROR"
    text = app.wait_log("failed", [failure, "Firmware update failed."], timeout=90)
    app.assert_log(text, absent=["Download complete", "New Firmware Version", "Device firmware update complete"])

    # The worker has nothing left to do but release the device; give a wrong dialog time to show anyway.
    time.sleep(3)
    check(app.no_dialog(), "a dialog appeared after a failed update")
    image = app.shots.take(app.window, "no-dialog")
    stopped = Strip(app.desktop, image, strip_background(app.desktop, image))
    check(0.3 < stopped.share < 0.97, f"the strip should show where the update stopped, not {stopped.share:.3f}")
    check(reddish(stopped.colour), f"the strip's fill {stopped.colour} does not read as failure")
    title = app.desktop.run(["xdotool", "getwindowname", str(app.window)]).stdout.strip()
    check(title == "VelmoraUpdater", f"after the failure the title reads {title!r}")

    app.close()
    expect_clean_exit(app)
    expect_stdout(
        app,
        [CONSTRUCTOR]
        + expected_update_lines(until="... Downloading image to device\n")
        + [PREFIX + failure + "\n", PREFIX + "Firmware update failed." + DESTRUCTOR],
    )
    sim.expect_trace(good_update_trace(failing_block=failing_block))
    sim.expect_final_state(mode="application", version=0x0100)


def case_close_during_wait(ctx):
    """Closing the window while the device restarts: the window stays, says it will close, and goes once the
    update has finished, with every line in the support log."""
    # The real `sleep 20`: the app must outlive a wait that takes its full 20 s. The 2 s one is not looked at.
    sim = ctx.simulator(real_sleeps=("20",))
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    begin_update(app)
    app.wait_log("waiting", ["Waiting for device to restart and enter DFU mode"], timeout=30)

    app.close()
    time.sleep(3)
    check(app.is_running(), "the app ended while the update was still waiting for the device")
    expect_closing_title(app)
    expect_ended_after_the_update(ctx, app, sim, timeout=120)


def case_close_during_download(ctx):
    """Closing the window mid-download, with a dock plugged in and out all the while: the window stays live and
    says it will close; a second close changes nothing; the app exits 0 within 1 s of the update's end, with no
    dialog, nothing from the dock, and every line in the support log."""
    sim = slow_download(ctx)
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    begin_update(app)
    app.wait_log("downloading", ["Downloading image to device"], absent=["Download complete"], timeout=60)
    churn = Churn(sim).start()

    app.close()
    expect_live_while_closing(app, "after-close")
    app.close()
    time.sleep(0.5)
    check(app.is_running(), "the second close ended the app mid-download")
    fast_rest(sim)
    ended = wait_ended(app, timeout=120)
    churn.stop()
    expect_clean_exit(app)
    check(app.no_dialog(), "a dialog is still up after the app ended")
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
    expect_support_log_holds_stdout(ctx, app)
    late = ended - last_support_log_time(ctx)
    limit = time_limit(ctx, QUIT_AFTER_SEQUENCE_LIMIT)
    check(late <= limit, f"the app ended {late:.2f} s after the update's last line, not within {limit} s")
    sim.expect_trace(good_update_trace())
    sim.expect_final_state(mode="application", version=0x0102)


def case_quit_at_completion(ctx):
    """Closing the window while the completion dialog is up ends the dialog and the app."""
    sim = ctx.simulator()
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    begin_update(app)
    app.wait_dialog("completed", COMPLETED, timeout=120)

    app.close()
    expect_clean_exit(app, timeout=60)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
    sim.expect_trace(good_update_trace())


def case_quit_at_warning(ctx):
    """Closing the window while the warning is up quits without starting the update."""
    sim = ctx.simulator()
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    app.click_update()
    app.wait_dialog("warning", WARNING, timeout=30)

    app.close()
    expect_clean_exit(app, timeout=60)
    expect_stdout(app, [CONSTRUCTOR, DESTRUCTOR])
    sim.expect_no_class_requests()
    sim.expect_final_state(mode="application", version=0x0100)


def case_sigterm_during_download(ctx):
    """A SIGTERM mid-download does not cut the download short: the window stays live and says it will close,
    and the app ends after the sequence, with every line in the support log."""
    sim = slow_download(ctx)
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    begin_update(app)
    app.wait_log("downloading", ["Downloading image to device"], absent=["Download complete"], timeout=60)

    app.signal(signal.SIGTERM)
    expect_live_while_closing(app, "after-sigterm")
    fast_rest(sim)
    expect_ended_after_the_update(ctx, app, sim, timeout=120)


# --- Signals on the running app -----------------------------------------------------------------


def running_sleep(ancestor, seconds):
    """Whether a `sleep SECONDS` runs among the descendants of process `ancestor`."""
    parents, sleeping = {}, []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                # The parent's pid follows the command name, which may itself hold spaces.
                parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except (OSError, IndexError, ValueError):
            continue
        if len(argv) == 2 and os.path.basename(argv[0]) == b"sleep" and argv[1] == str(seconds).encode():
            sleeping.append(int(entry))
    for pid in sleeping:
        while pid in parents and pid > 1:
            pid = parents[pid]
            if pid == ancestor:
                return True
    return False


# Where in the update a signal lands: the simulator options that make the phase last, the waits that run the
# real `sleep` (the one the signal lands in), and the last line the app prints before the signal comes.
SIGNAL_PHASES = {
    "dfu-wait": ([], ("20",), "Waiting for device to restart and enter DFU mode...\n"),
    # A slow flash, until the signal has landed and the app outlived it.
    "download": (list(SLOW_FLASH), (), "... Downloading image to device\n"),
    "app-wait": ([], ("2",), "Returning device to application mode.\n"),
}


def wait_in_sleep(app, seconds):
    """Returns once the app's `sleep SECONDS` runs. Polled often: a 2 s wait must still have most of its time
    left when the case acts in it."""
    harness.wait_for(f"the app's `sleep {seconds}`", lambda: running_sleep(app.pid, seconds), 90, interval=0.05)


def wait_for_phase(app, phase):
    if phase == "download":
        app.wait_log("downloading", ["Downloading image to device"], absent=["Download complete"], timeout=60)
    else:
        wait_in_sleep(app, 20 if phase == "dfu-wait" else 2)


def signal_during(number, phase):
    """A signal during one phase of an update ends the app as its close button does: after the sequence."""

    def case(ctx):
        options, real_sleeps, last_before = SIGNAL_PHASES[phase]
        sim = ctx.simulator(*options, real_sleeps=real_sleeps, control=phase == "download")
        app = ctx.updater()
        app.wait_log("listing", STARTUP + LISTED_VELMORA)
        begin_update(app)
        wait_for_phase(app, phase)

        app.signal(number)
        time.sleep(0.5)
        check(app.is_running(), f"the app ended during the {phase} on {signal.Signals(number).name}")
        if phase == "download":
            fast_rest(sim)
        expect_ended_after_the_update(ctx, app, sim, timeout=90)

    case.__doc__ = f"{signal.Signals(number).name} during the {phase}: the update runs to its end, then the app exits 0."
    return case


def case_ignored_signals_stay_ignored(ctx):
    """Started with SIGTERM, SIGHUP and SIGINT ignored (as nohup and background jobs start it), the app keeps
    ignoring them; the close button still ends it."""
    sim = ctx.simulator()
    ignoring = os.path.join(ctx.out_dir, "start-ignoring")
    with open(ignoring, "w") as f:
        f.write(f"#!/bin/sh\ntrap '' TERM HUP INT\nexec '{ctx.args.app}'\n")
    os.chmod(ignoring, 0o755)
    app = harness.Updater(ctx.desktop, ctx.processes, ctx.out_dir, ignoring, sim.launcher()).start()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)

    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        app.signal(number)
        time.sleep(2)
        check(app.is_running(), f"the app ended on {number.name}, which it was started with ignored")

    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR, DESTRUCTOR])
    sim.expect_no_class_requests()


# --- Signals before the window is up -----------------------------------------------------------

SIGNAL_AFTER_START = 1.5  # seconds from the app's start to the signal
STOPPED_LIMIT = 1.0  # seconds from the signal to the app's end


def seconds_to_end(app, since, timeout=30):
    """Seconds from `since` (time.monotonic()) until the app's process was seen to have ended, or `timeout`."""
    while not exited(app.pid) and time.monotonic() < since + timeout:
        time.sleep(0.01)
    return time.monotonic() - since


def case_signals_before_window(ctx):
    """With the person's own JUCE_FONT_PATH=/, JUCE's font scan walks the whole file system and the message loop
    never starts; SIGTERM, SIGHUP and SIGINT 1.5 s after the start each end the app within 1 s, by the signal's
    own action, with nothing sent to the device."""
    sim = ctx.simulator()
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        name = signal.Signals(number).name
        app = ctx.updater(env={"JUCE_FONT_PATH": "/"}, window=False, name=f"{name.lower()}-")
        time.sleep(SIGNAL_AFTER_START)
        check(app.is_running() and not exited(app.pid), f"{name}: the app ended before the signal")
        check(not app.desktop.find_windows(harness.APP_TITLE), f"{name}: the window came up despite the font scan")

        app.signal(number)
        took = seconds_to_end(app, time.monotonic())
        limit = time_limit(ctx, STOPPED_LIMIT)
        check(took <= limit, f"{name}: the app ended {took:.2f} s after the signal, not within {limit} s")
        # The launcher's shell reports the app's end by a signal as 128 + its number.
        status = app.wait_exit(60)
        check(status == 128 + number, f"{name}: the app's run ended with {status}, not {128 + number}")
        check(app.stdout_lines() == [], f"{name}: the app printed {app.stdout_lines()}")
        sim.expect_no_class_requests()


# A cache folder whose path JUCE would split, as each row gives it: (its name, whether a runtime folder of the
# user's own is there to keep the links in instead).
SPLIT_CACHES = [("cache;semicolon", True), ("cache,comma", False)]


def case_cache_path_juce_would_split(ctx):
    """JUCE splits JUCE_FONT_PATH at ';' and ','. A window whose XDG_CACHE_HOME holds a ';' still draws its listing,
    from a link folder the app keeps in the runtime folder, and one whose XDG_CACHE_HOME holds a ',' with no runtime
    folder draws it too, from the fonts' own folder; neither keeps anything in the cache folder. Exact stdout."""
    sim = ctx.simulator()
    for number, (cache_name, has_runtime) in enumerate(SPLIT_CACHES):
        cache = os.path.join(ctx.out_dir, cache_name)
        runtime = os.path.join(ctx.out_dir, f"runtime-{number}")
        # Set behind the simulator, which gives what it runs a runtime folder of the bus's.
        script = os.path.join(ctx.out_dir, f"with-runtime-{number}")
        with open(script, "w") as f:
            if has_runtime:
                os.makedirs(runtime, mode=0o700)
                f.write(f'#!/bin/sh\nXDG_RUNTIME_DIR="{runtime}" exec "{ctx.args.app}"\n')
            else:
                f.write(f'#!/bin/sh\nexec env -u XDG_RUNTIME_DIR "{ctx.args.app}"\n')
        os.chmod(script, 0o755)
        app = ctx.updater(env={"XDG_CACHE_HOME": cache}, program=script, name=f"{number}-")
        app.wait_log(f"{number}-listing", STARTUP + LISTED_VELMORA)
        app.close()
        expect_clean_exit(app)
        expect_stdout(app, [CONSTRUCTOR, DESTRUCTOR])
        # The desktop's libraries may keep something there (dconf does, with no runtime folder); the app does not.
        check(not os.path.lexists(os.path.join(cache, "velmora-updater")),
              f"{cache_name}: the app made its folder in the cache folder JUCE would split")
        links = os.path.join(runtime, "velmora-updater")
        made = sorted(os.listdir(links)) if os.path.isdir(links) else []
        if has_runtime:
            check(len(made) == 2 and "fonts.stamp" in made and made[0].startswith("fonts-"),
                  f"{cache_name}: the runtime folder's velmora-updater holds {made}")
        else:
            check(not os.path.lexists(runtime), f"{cache_name}: a runtime folder was made where there was none")
    sim.expect_no_class_requests()


# --- The display going away ---------------------------------------------------------------------


def kill_x_server():
    """Kills the display's X server as a crash ends it: every client's connection is cut at once. Nothing
    can be looked at or clicked on this display afterwards."""
    # The server x-session started for this case, which x-session runs beside it.
    servers = [pid for pid in harness.children(os.getppid()) if harness.program_of(pid) == "Xvfb"]
    check(len(servers) == 1, f"expected the one Xvfb of this case's session, found {servers}")
    (pid,) = servers
    os.kill(pid, signal.SIGKILL)
    harness.wait_for("the X server to end", lambda: exited(pid), 10, interval=0.01)
    return time.monotonic()


# Where in an update the X server goes: the simulator's options, the waits that run the real `sleep` (the one
# the server goes in), and the last line the app has printed by then.
DISPLAY_LOSS_PHASES = {
    # A slow flash, until the server has gone and the app outlived it.
    "download": (list(SLOW_FLASH), (), "... Downloading image to device\n"),
    "dfu-wait": ([], ("20",), "Waiting for device to restart and enter DFU mode...\n"),
    # The update has ended and its worker waits for the dialog to be dismissed.
    "completion-dialog": ([], (), "Device firmware update complete.\n"),
}
DISPLAY_LOSS_ENDED_LIMIT = 1.0  # seconds from the server's end to the app's, when nothing is left to finish


def reach(app, phase):
    if phase == "completion-dialog":
        app.wait_dialog("completed", COMPLETED, timeout=120)
    else:
        wait_for_phase(app, phase)


def display_lost_during(phase):
    """The X server killed during one phase of an update: the app goes on without its window and ends with
    the update."""

    def case(ctx):
        options, real_sleeps, last_before = DISPLAY_LOSS_PHASES[phase]
        sim = ctx.simulator(*options, real_sleeps=real_sleeps, control=phase == "download")
        app = ctx.updater()
        app.wait_log("listing", STARTUP + LISTED_VELMORA)
        begin_update(app)
        reach(app, phase)

        killed, killed_at = kill_x_server(), time.time()
        if phase == "completion-dialog":
            # Nobody can dismiss the dialog now: it is not waited for.
            took = seconds_to_end(app, killed)
            limit = time_limit(ctx, DISPLAY_LOSS_ENDED_LIMIT)
            check(took <= limit, f"the app ended {took:.2f} s after the server, not within {limit} s")
        else:
            time.sleep(0.5)
            check(app.is_running(), f"the app ended with its display during the {phase}")
        if phase == "download":
            fast_rest(sim)
        status = app.wait_exit(120)
        check(status == 0, f"the app exited with {status}, not 0; its stderr:\n{app.stderr_text()}")
        expect_whole_update(ctx, app, sim)
        # The phase had not ended when the server went: the line after it came later.
        stamped = support_log_stamped(ctx)
        texts = [text for _, text in stamped]
        after = texts.index(last_before.rstrip("\n")) + 1
        if after < len(texts):
            check(stamped[after][0] > killed_at, f"the server went after {texts[after]!r}, not during the {phase}")

    case.__doc__ = f"The X server killed during the {phase}: the update runs to its end, then the app exits 0."
    return case


def case_display_lost_while_idle(ctx):
    """With no update running, the app ends within 1 s of its X server, as it always has."""
    sim = ctx.simulator()
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)

    killed = kill_x_server()
    took = seconds_to_end(app, killed)
    limit = time_limit(ctx, DISPLAY_LOSS_ENDED_LIMIT)
    check(took <= limit, f"the app ended {took:.2f} s after the server, not within {limit} s")
    status = app.wait_exit(60)
    check(status == 1, f"the app exited with {status}, not 1 as Xlib ends it")
    expect_stdout(app, [CONSTRUCTOR])
    sim.expect_no_class_requests()


def exit_probed(ctx):
    """The environment that preloads the exit probe into what the case starts, and the file it records in."""
    check(ctx.args.exit_probe, "this case needs --exit-probe")
    record = os.path.join(ctx.out_dir, "exit-probe.txt")
    return {"LD_PRELOAD": ctx.args.exit_probe, "EXIT_PROBE_RECORD": record}, record


def case_display_lost_after_update(ctx):
    """With no update running but the desktop's bus thread and the bus watcher's threads running since one
    ended, the app ends within 1 s of its X server, with status 1, its output and its support log whole, and
    without running a static destructor under those threads."""
    env, record = exit_probed(ctx)
    sim = ctx.simulator()
    app = ctx.updater(env=env)
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    begin_update(app)
    finish_update(app)
    with open(f"/proc/{app.pid}/maps") as maps:
        check(ctx.args.exit_probe in maps.read(), "the exit probe is not loaded in the app")
    threads = len(os.listdir(f"/proc/{app.pid}/task"))

    killed = kill_x_server()
    took = seconds_to_end(app, killed)
    limit = time_limit(ctx, DISPLAY_LOSS_ENDED_LIMIT)
    check(took <= limit, f"the app ended {took:.2f} s after the server, not within {limit} s")
    status = app.wait_exit(60)
    check(status == 1, f"the app exited with {status}, not 1 as Xlib ends it")
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines())
    expect_support_log_holds(ctx, UPDATE_LINES)
    ends = []
    if os.path.exists(record):
        with open(record) as f:
            ends = [line.split() for line in f]
    ran = [threads_then for pid, threads_then in ends if int(pid) == app.pid]
    check(not ran, f"the app's end ran the static destructors with {ran[0] if ran else 0} threads still running "
                   f"(it had {threads} before the server went)")


def case_progress(ctx):
    """The strip fills and the title counts up through the whole update, during the waits too."""
    # The 20 s wait held until it has been watched, and a slow flash until the download has been watched.
    sim = slow_download(ctx)
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    empty = strip_background(app.desktop, app.shots.take(app.window, "before"))
    sim.hold_sleeps()
    app.click_update()
    dialog = app.wait_dialog("warning", WARNING, timeout=30)
    area = dialog_area(app, dialog)
    app.press_dialog_button(dialog, "Begin")

    app.wait_log("waiting", ["Waiting for device to restart and enter DFU mode"], timeout=30)
    wait_in_sleep(app, 20)
    first, second = expect_progress_rises(app, "waiting", empty)
    expect_no_dialog_left(app, first.image, area)
    expect_no_dialog_left(app, second.image, area)
    check(not reddish(first.colour), f"the fill reads as failure while the update runs: {first.colour}")
    sim.release_sleeps()

    app.wait_log("downloading", ["Downloading image to device"], absent=["Download complete"], timeout=60)
    expect_progress_rises(app, "downloading", empty)
    fast_rest(sim)

    dialog = app.wait_dialog("completed", COMPLETED, timeout=120)
    title = app.desktop.run(["xdotool", "getwindowname", str(app.window)]).stdout.strip()
    check(title == "VelmoraUpdater", f"after the update the title reads {title!r}")
    done = Strip(app.desktop, app.shots.take(app.window, "complete"), empty)
    check(done.share > 0.97, f"after the update the strip is filled to {done.share:.3f} only")
    app.press_dialog_button(dialog, "OK")

    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
    sim.expect_trace(good_update_trace())
    sim.expect_final_state(mode="application", version=0x0102)


# --- Keeping the machine awake, and the support log ------------------------------------------------

DOWNLOADING = "Downloading image to device"


LOG_NOT_SAVED = "This run's log cannot be saved: "


def expect_in_order(text, phrases):
    """Each phrase is on a line of OCR'd text of its own, one below the other."""
    lines = [line for line in text.splitlines() if line.strip()]
    at = [next((i for i, line in enumerate(lines) if contains(line, p)), None) for p in phrases]
    check(None not in at and at == sorted(set(at)), f"expected {phrases} in this order; the window read:\n{text}")


def app_warnings(app):
    """The lines the app itself wrote to stderr (the framework's own chatter left out)."""
    return [line for line in app.stderr_text().splitlines() if line.startswith("VelmoraUpdater: ")]


def case_sleep_inhibited(ctx):
    """logind holds the app's sleep inhibitor through the 20 s wait and the download, and none after."""
    logind = MockLogind(ctx.processes, ctx.out_dir).start()
    # The 20 s wait held until logind has been asked, and a slow flash until it has been asked again.
    sim = slow_download(ctx)
    app = ctx.updater(env=logind.env())
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    logind.expect_released("before the update")

    sim.hold_sleeps()
    begin_update(app)
    app.wait_log("waiting", ["Waiting for device to restart and enter DFU mode"], absent=[DOWNLOADING], timeout=30)
    wait_in_sleep(app, 20)
    logind.expect_held("during the 20 s wait")
    sim.release_sleeps()
    app.wait_log("downloading", [DOWNLOADING], absent=["Download complete"], timeout=60)
    logind.expect_held("during the download")
    fast_rest(sim)
    dialog = app.wait_dialog("completed", COMPLETED, timeout=120)
    logind.expect_released("with the completion dialog up")
    app.press_dialog_button(dialog, "OK")

    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
    check(not app_warnings(app), f"the app warned on stderr: {app_warnings(app)}")
    sim.expect_received_image(ctx.args.firmware)


def case_sleep_inhibited_until_failure(ctx):
    """A download that fails lets the machine sleep again as soon as the update has ended.

    The support log cannot be written here (its directory would lie below a plain file): that costs
    one line on stderr and one in the window, right below its first, saying where and why; stdout is as
    ever.
    """
    logind = MockLogind(ctx.processes, ctx.out_dir).start()
    failing_block = 700
    sim = slow_download(ctx, "--fault", f"error-at-block={failing_block}", "--fault", "error-status=3")
    not_a_directory = os.path.join(ctx.out_dir, "not-a-directory")
    with open(not_a_directory, "w") as f:
        f.write("a plain file\n")
    app = ctx.updater(env=dict(logind.env(), XDG_STATE_HOME=os.path.join(not_a_directory, "state")))
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    lost = f"{LOG_NOT_SAVED}{os.path.join(not_a_directory, 'state', 'velmora-updater')}: Not a directory"
    shown = app.wait_log("log-not-saved", [lost])
    expect_in_order(shown, [STARTUP[0], LOG_NOT_SAVED, STARTUP[1]])
    begin_update(app)
    app.wait_log("downloading", [DOWNLOADING], absent=["Firmware update failed"], timeout=60)
    logind.expect_held("during the download")
    fast_rest(sim)
    failure = f"Download failed at block {failing_block}: the device reports errWRITE in state dfuERROR"
    app.wait_log("failed", [failure, "Firmware update failed."], timeout=90)
    logind.expect_released("after the failure")

    app.close()
    expect_clean_exit(app)
    expect_stdout(
        app,
        [CONSTRUCTOR]
        + expected_update_lines(until="... Downloading image to device\n")
        + [PREFIX + failure + "\n", PREFIX + "Firmware update failed." + DESTRUCTOR],
    )
    warnings = app_warnings(app)
    check(len(warnings) == 1 and "support log" in warnings[0], f"expected one line about the support log, got {warnings}")
    sim.expect_final_state(mode="application", version=0x0100)


def case_sleep_inhibited_after_close(ctx):
    """Closed mid-download, the app keeps the machine awake until the update it finishes has ended."""
    logind = MockLogind(ctx.processes, ctx.out_dir).start()
    sim = slow_download(ctx)
    app = ctx.updater(env=logind.env())
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    begin_update(app)
    app.wait_log("downloading", [DOWNLOADING], absent=["Download complete"], timeout=60)

    app.close()
    time.sleep(1)
    check(app.is_running(), "the app ended in the middle of the download")
    logind.expect_held("after the close, while the download goes on")
    fast_rest(sim)
    expect_clean_exit(app, timeout=120)
    logind.expect_released("after the app ended")
    sim.expect_received_image(ctx.args.firmware)
    sim.expect_final_state(mode="application", version=0x0102)


def support_log_lines(ctx):
    """What the run's support log says the log view showed, without the time stamps."""
    folder = os.path.join(ctx.state_home(), "velmora-updater")
    logs = sorted(os.listdir(folder))
    check(len(logs) == 1, f"expected one support log for one run, found {logs}")
    with open(os.path.join(folder, logs[0]), encoding="utf-8") as f:
        lines = f.read().splitlines()
    stamped = [re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\S* (.*)$", line) for line in lines[3:]]
    check(all(stamped), f"a support log line has no timestamp:\n" + "\n".join(lines))
    return [m.group(1) for m in stamped]


def support_log_stamped(ctx):
    """The run's support log lines after its header, each as (its wall-clock time stamp, its text)."""
    folder = os.path.join(ctx.state_home(), "velmora-updater")
    (log,) = os.listdir(folder)
    with open(os.path.join(folder, log), encoding="utf-8") as f:
        lines = f.read().splitlines()[3:]
    return [(datetime.datetime.fromisoformat(stamp).timestamp(), text)
            for stamp, text in (line.split(" ", 1) for line in lines)]


def last_support_log_time(ctx):
    """The wall-clock time stamped on the run's last support log line."""
    folder = os.path.join(ctx.state_home(), "velmora-updater")
    (log,) = os.listdir(folder)
    with open(os.path.join(folder, log), encoding="utf-8") as f:
        stamp = f.read().splitlines()[-1].split(" ", 1)[0]
    return datetime.datetime.fromisoformat(stamp).timestamp()


def expect_support_log_holds(ctx, update_lines):
    """From its first update line to its end, the support log holds exactly these lines, in order."""
    shown = support_log_lines(ctx)
    update = [line.rstrip("\n") for line in update_lines]
    check(update[0] in shown and shown[shown.index(update[0]):] == update,
          f"the support log's update lines differ from the log's:\n" + "\n".join(shown))


def expect_whole_update(ctx, app, sim):
    """The app printed and kept one good update, and the Velmora took the image and runs it."""
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
    expect_support_log_holds_stdout(ctx, app)
    sim.expect_trace(good_update_trace())
    sim.expect_received_image(ctx.args.firmware)
    sim.expect_final_state(mode="application", version=0x0102)


def expect_ended_after_the_update(ctx, app, sim, timeout):
    """A close or a signal during an update: the app ended cleanly once the whole update had run, no dialog
    left behind."""
    expect_clean_exit(app, timeout=timeout)
    check(app.no_dialog(), "a dialog is still up after the app ended")
    expect_whole_update(ctx, app, sim)


def expect_support_log_holds_stdout(ctx, app):
    """Every update line the app wrote on stdout is in the support log too, in the same order."""
    printed = [line[len(PREFIX):] for line in app.stdout_lines() if line.startswith(PREFIX)]
    expect_support_log_holds(ctx, printed)


def case_no_system_bus(ctx):
    """With no system bus the update runs as ever; one line on stderr says the machine may sleep."""
    sim = ctx.simulator()
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    begin_update(app)
    finish_update(app)
    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
    warnings = app_warnings(app)
    check(len(warnings) == 1 and "sleep" in warnings[0], f"expected one line about sleep on stderr, got {warnings}")
    sim.expect_received_image(ctx.args.firmware)

    # The run's support log holds the update's lines as the log view showed them, each behind its time.
    expect_support_log_holds(ctx, UPDATE_LINES)


# --- A reader of the app's output that goes away -------------------------------------------------------

# Starts the app (argv[3]) with one of its streams (argv[1]: 1 or 2) into a pipe whose reader takes the first argv[2]
# bytes, keeps them in the file argv[4], and goes: every later write there fails. The app runs in this process's
# place, with SIGPIPE at its default, as a shell starts it (Python itself starts with it ignored).
READER_GOES = """
import os, signal, sys
stream, taken, app, kept = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
read, write = os.pipe()
if os.fork() == 0:
    os.close(write)
    got = b""
    while len(got) < taken:
        chunk = os.read(read, taken - len(got))
        if not chunk:
            break
        got += chunk
    with open(kept, "wb") as f:
        f.write(got)
    os._exit(0)
os.close(read)
os.dup2(write, stream)
os.close(write)
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
os.execv(app, [app])
"""
BROKEN_PIPE = "VelmoraUpdater: write error: Broken pipe\n"
READER_TAKES = {1: 20, 2: 0}  # standard output's reader reads part of the first line; standard error's, nothing


def reader_goes_away(stream):
    """The window started with standard output (1) or standard error (2) into a pipe whose reader has gone, as
    `VelmoraUpdater | tee run.log` leaves it once tee is ended: the app is not killed by its next write there, and
    a whole update runs to its completion dialog. Once the window has closed, the write error is said on the other
    stream, and the app exits with output-lost's status. With standard error gone, standard output is a good
    update's, then that line."""

    def case(ctx):
        sim = ctx.simulator()
        kept = os.path.join(ctx.out_dir, "reader-took.txt")
        reader, script = os.path.join(ctx.out_dir, "reader-goes.py"), os.path.join(ctx.out_dir, "reader-goes")
        with open(reader, "w") as f:
            f.write(READER_GOES)
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nexec "{sys.executable}" "{reader}" {stream} {READER_TAKES[stream]} "{ctx.args.app}" '
                    f'"{kept}"\n')
        os.chmod(script, 0o755)
        app = ctx.updater(program=script)
        app.wait_log("listing", STARTUP + LISTED_VELMORA)
        begin_update(app)
        text = finish_update(app)
        app.assert_log(text, present=GOOD_UPDATE_SHOWN, absent=["failed"])
        app.close()
        status = app.wait_exit()
        check(status == exit_statuses()["OutputLost"], f"the app exited with {status}; its stderr:\n"
                                                       f"{app.stderr_text()}")
        with open(kept, "rb") as f:
            check(f.read() == CONSTRUCTOR[:READER_TAKES[stream]].encode(), "the reader did not take the first bytes")
        if stream == 1:
            said = app.stderr_text()
            check(said.endswith(BROKEN_PIPE) and said.count(BROKEN_PIPE) == 1,
                  f"stderr does not end with the write error, once:\n{said}")
        else:
            expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR, BROKEN_PIPE])
        sim.expect_trace(good_update_trace())
        sim.expect_received_image(ctx.args.firmware)
        sim.expect_final_state(mode="application", version=0x0102)

    return case


# --- What the desktop is told -------------------------------------------------------------------------

LOST_IMAGE = "The device did not take the new firmware."


def update_away_from_window(ctx, app, sim, other):
    """Begins the update, then gives another window the focus while the 20 s wait is held, so that the run
    ends with the app's window not the active one."""
    sim.hold_sleeps()
    begin_update(app)
    wait_in_sleep(app, 20)
    other.focus()
    sim.release_sleeps()


def case_notified_when_away(ctx):
    """An update that ends while another window is active: one notification saying it completed, the launcher's
    progress from 0 to 1 and then off, and the window asking for attention until it is activated."""
    service = desktop.MockNotifications(ctx.processes, ctx.out_dir).start()
    monitor = desktop.LauncherMonitor(ctx.processes, ctx.out_dir).start()
    other = desktop.OtherWindow(ctx.desktop, ctx.processes).start()
    sim = ctx.simulator(control=True)
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    update_away_from_window(ctx, app, sim, other)
    dialog = app.wait_dialog("completed", COMPLETED, timeout=120)
    desktop.expect_one_notification(service, "Firmware Update", COMPLETED)
    desktop.expect_attention(ctx.desktop, app.window, True, "ended while another window was active")
    app.press_dialog_button(dialog, "OK")
    app.bring_to_front()
    desktop.expect_attention(ctx.desktop, app.window, False, "once the window was activated")

    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
    desktop.expect_launcher_progress(monitor)
    told = [line for line in app_warnings(app) if "desktop" in line]
    check(not told, f"the app says on stderr that the desktop is not told: {told}")


IMPERSONATION_HEARD = 2  # seconds in which a window raised by a signal would have come to the front


def case_notified_failure_raises(ctx):
    """A failure (a row of the fault table) that ends while another window is active: the notification says
    the failure's own line, and its default action raises the window, which then asks for attention no more.
    The same signal from any other connection on the bus, to every listener or to the app alone, raises
    nothing."""
    service = desktop.MockNotifications(ctx.processes, ctx.out_dir).start()
    other = desktop.OtherWindow(ctx.desktop, ctx.processes).start()
    sim = ctx.simulator("--fault", "loses-image", control=True)
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    update_away_from_window(ctx, app, sim, other)
    app.wait_log("failed", [LOST_IMAGE, "Firmware update failed."], timeout=90)
    notification = desktop.expect_one_notification(service, "Firmware Update", LOST_IMAGE)
    desktop.expect_attention(ctx.desktop, app.window, True, "failed while another window was active")
    check(desktop.active_window(ctx.desktop) == other.window, "the other window lost the focus by itself")

    app_on_bus = desktop.unique_name_of(app.pid)
    check(app_on_bus, f"the app (pid {app.pid}) has no connection on the session bus")
    for label, destination in [("to every listener", None), ("to the app alone", app_on_bus)]:
        desktop.impersonate_default(notification, destination)
        time.sleep(IMPERSONATION_HEARD)
        check(desktop.active_window(ctx.desktop) == other.window,
              f"another connection's ActionInvoked {label} raised the app's window")
    desktop.expect_attention(ctx.desktop, app.window, True, "after another connection's ActionInvoked", timeout=0)

    service.invoke_default(notification)
    harness.wait_for("the app's window to be the active one",
                     lambda: desktop.active_window(ctx.desktop) == app.window, 10)
    desktop.expect_attention(ctx.desktop, app.window, False, "once the notification raised the window")
    app.shots.take(app.window, "raised")

    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines(until="New Firmware Version = v01.02\n")[:-1]
                  + [PREFIX + "New Firmware Version = v01.00\n", PREFIX + LOST_IMAGE + "\n",
                     PREFIX + "Firmware update failed." + DESTRUCTOR])


def case_not_notified_when_active(ctx):
    """An update that ends with the app's own window active: no notification, no call for attention."""
    service = desktop.MockNotifications(ctx.processes, ctx.out_dir).start()
    sim = ctx.simulator(control=True)
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    sim.hold_sleeps()
    begin_update(app)
    wait_in_sleep(app, 20)
    app.bring_to_front()
    sim.release_sleeps()
    dialog = app.wait_dialog("completed", COMPLETED, timeout=120)
    time.sleep(1)  # a notification, were one sent, would be in by now
    check(service.calls() == [], f"a notification was sent with the window active: {service.calls()}")
    desktop.expect_attention(ctx.desktop, app.window, False, "ended with the window active", timeout=0)
    app.press_dialog_button(dialog, "OK")

    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])


def desktop_not_told(kind):
    """With no session bus at all, or a bus with no notification service on it and the run ending away from the
    window, the update's stdout and log are as ever; one line on stderr says the desktop is not told, beside the
    one about sleep."""

    def case(ctx):
        sim = ctx.simulator(control=True)
        other = desktop.OtherWindow(ctx.desktop, ctx.processes).start() if kind == "no-service" else None
        app = ctx.updater(env={"DBUS_SESSION_BUS_ADDRESS": NO_BUS} if kind == "no-bus" else None)
        app.wait_log("listing", STARTUP + LISTED_VELMORA)
        if other:
            update_away_from_window(ctx, app, sim, other)
        else:
            begin_update(app)
        finish_update(app)
        app.close()
        expect_clean_exit(app)
        expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
        warnings = app_warnings(app)
        check(len(warnings) == 2 and sum("sleep" in w for w in warnings) == 1
              and sum("desktop" in w for w in warnings) == 1,
              f"expected one line about sleep and one about the desktop on stderr, got {warnings}")
        sim.expect_received_image(ctx.args.firmware)
        expect_support_log_holds(ctx, UPDATE_LINES)

    return case


# A serial is whatever text the unit reports: this one holds every character body markup reads as its own.
MARKUP_SERIAL = "VLM-<7>&\"'8"
BLOCK_FAILED = "Download failed at block 5: the device reports errWRITE in state dfuERROR"
MARKUP_ENTITIES = {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"}
# Each kind of notification service, and whether a body is written in markup for it.
SERIAL_SERVICES = [
    ("renders-markup", desktop.MockNotifications.RENDERS_MARKUP, True),
    ("plain-text", desktop.MockNotifications.PLAIN_TEXT, False),
]


def case_notified_serial_as_shown(ctx):
    """Two Velmoras, one with a serial full of markup's own characters that fails at block 5, the run ending
    away from the window, once for each kind of notification service: the notification names that serial
    written as entities to a service that renders body markup, as it is to one that shows plain text, so that
    each shows it as the log does."""
    other = desktop.OtherWindow(ctx.desktop, ctx.processes).start()
    shown = f"{MARKUP_SERIAL}: {BLOCK_FAILED}"
    for label, capabilities, escaped in SERIAL_SERVICES:
        service = desktop.MockNotifications(ctx.processes, ctx.out_dir, capabilities, name=label).start()
        sim = ctx.simulator("--add", f"velmora@2,serial={MARKUP_SERIAL},fault=error-at-block=5", control=True,
                            per_unit=True)
        app = ctx.updater(name=f"{label}-")
        app.wait_log(f"{label}-listing", STARTUP)
        update_away_from_window(ctx, app, sim, other)
        sent = "".join(MARKUP_ENTITIES.get(c, c) for c in shown) if escaped else shown
        desktop.expect_one_notification(service, "Firmware Update", sent)
        app.close()
        expect_clean_exit(app)
        printed = "".join(app.stdout_lines())
        check(f': serial "{MARKUP_SERIAL}" at bus 1 port 2' in printed, f"{label}: stdout names no {MARKUP_SERIAL!r}")
        service.stop()


# Seconds from the click on the close button to the app's end with a session bus that never answers: the app
# waits 1 s at most for its bus thread; the rest is room for two loaded cores. Before, the bus's own timeouts
# held the quit for 25 s and more.
SILENT_BUS_CLOSE_LIMIT = 5.0


def case_quit_with_silent_session_bus(ctx):
    """A session bus that takes the connection and never answers does not hold the quit: after an update whose
    progress went to that bus, the app ends within a few seconds of the click on its close button."""
    silent = desktop.SilentBus(ctx.out_dir).start()
    sim = ctx.simulator()
    app = ctx.updater(env={"DBUS_SESSION_BUS_ADDRESS": silent.address})
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    begin_update(app)
    finish_update(app)
    check(silent.accepted >= 1, "the app never connected to the session bus")

    app.desktop.point_at_close_button(app.window)
    clicked = click_after(app.desktop, CLICK_DELAY)
    took = seconds_to_end(app, clicked, timeout=60)
    limit = time_limit(ctx, SILENT_BUS_CLOSE_LIMIT)
    check(took <= limit, f"the app ended {took:.2f} s after the click, not within {limit} s")
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
    sim.expect_trace(good_update_trace())


# --- The bus while the app runs ------------------------------------------------------------------

ARRIVED = "Connected: Device"
LEFT = "Disconnected: Device"
IDLE_CLOSE_LIMIT = 0.5  # seconds from the click to the app's end, with devices coming and going
QUIT_AFTER_SEQUENCE_LIMIT = 1.0  # seconds from an update's last line to the end of an app asked to quit meanwhile
# A sanitized build runs our code several times slower and checks its heap as it exits: a bound on the
# shipped build's time is widened by this much for it, so that it still catches a close that hangs.
SANITIZER_SLOWDOWN = 4


def time_limit(ctx, seconds):
    return seconds * (SANITIZER_SLOWDOWN if ctx.args.sanitized else 1)


def expect_button_offered(app, stage):
    """The button takes a click: the warning comes up. Left up for the caller to press."""
    app.click_update()
    return app.wait_dialog(stage, WARNING, timeout=30)


def expect_button_refused(app, stage):
    app.click_update()
    time.sleep(2)  # long enough for a warning to appear if the click were taken
    app.shots.take(app.window, stage)
    check(app.no_dialog(), f"{stage}: the button took a click with no Velmora on the bus")


def case_late_plug_in(ctx):
    """No Velmora at start, one plugged in 3 s later: its arrival line shows, the button is offered, and the
    update completes."""
    sim = ctx.simulator(start_in="absent", control=True)
    app = ctx.updater()
    app.wait_log("started", STARTUP + [NO_VELMORA])
    time.sleep(3)
    sim.plug_main()
    app.wait_log("arrived", [NO_VELMORA, ARRIVED] + LISTED_VELMORA, timeout=30)
    app.press_dialog_button(expect_button_offered(app, "warning"), "Begin")
    finish_update(app)
    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
    sim.expect_trace(good_update_trace())
    sim.expect_final_state(mode="application", version=0x0102)


def case_unplug_and_replug(ctx):
    """Unplugged while idle: its departure line shows and the button is refused; plugged in again, its arrival
    line shows and the button is offered once more."""
    sim = ctx.simulator(control=True)
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    sim.unplug(1)
    app.wait_log("left", [LEFT], timeout=30)
    expect_button_refused(app, "refused-while-unplugged")
    sim.plug_back(1)
    app.wait_log("back", [LEFT, ARRIVED], timeout=30)
    app.press_dialog_button(expect_button_offered(app, "warning"), "Begin")
    finish_update(app)
    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
    sim.expect_final_state(mode="application", version=0x0102)


CHURN_PAUSE = 0.1  # seconds between one plug-in and unplug of the dock and the next


class Churn:
    """A dock plugged in at port 5 and pulled out again, over and over, until stopped or the simulator has
    gone with the app."""

    def __init__(self, sim):
        self.sim = sim
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def run(self):
        while not self.stopping.is_set():
            try:
                self.sim.plug("dock", 5)
                self.sim.unplug(5)
            except CaseFailure:
                return
            # Each change is a uevent to every listener. umockdev's sender gives up (and aborts the
            # simulator) when a listener's socket is full, which a host slowed by a long update under
            # load lets happen: ten changes a second are still far more than any person makes.
            time.sleep(CHURN_PAUSE)

    def stop(self):
        self.stopping.set()


def wait_ended(app, timeout):
    """The wall-clock time at which the app's process was seen to have ended."""
    deadline = time.monotonic() + timeout
    while not exited(app.pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    if not exited(app.pid):
        raise harness.Timeout(f"the app was still running {timeout} s on")
    return time.time()


def case_close_while_devices_come_and_go(ctx):
    """A close while idle, with a device arriving and leaving all the while, ends the app within 0.5 s."""
    sim = ctx.simulator(control=True)
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    churn = Churn(sim).start()
    time.sleep(2)
    app.shots.take(app.window, "churning")
    app.desktop.point_at_close_button(app.window)
    clicked = click_after(app.desktop, CLICK_DELAY)
    while not exited(app.pid) and time.monotonic() < clicked + 10:
        time.sleep(0.01)
    took = time.monotonic() - clicked
    churn.stop()
    limit = time_limit(ctx, IDLE_CLOSE_LIMIT)
    check(took <= limit, f"the app ended {took:.2f} s after the click, not within {limit} s")
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR, DESTRUCTOR])


FLAP_EVERY = 0.04  # seconds between one change of the bus and the next, as a bad cable makes them
FLAP_FOR = 1  # seconds of coming and going: several times the three a place is named after
FLAPPING = "Keeps connecting and disconnecting at bus 1 port 1 (the cable or the hub may be at fault): Device"
COUNTED = re.compile(r"^Since then the device at bus 1 port 1 came (once|\d+ times) and went (once|\d+ times); "
                     r"it has stayed as it is for 10 s now\.$")
QUIET_WAIT = 30  # seconds for the count line: the 10 s quiet, on two loaded cores


def flap_main(sim, seconds):
    """The main Velmora pulled out and plugged in again every FLAP_EVERY s; ends pulled out. Returns the number
    of changes made."""
    changes = 0
    ends = time.monotonic() + seconds
    while True:
        sim.unplug(1)
        changes += 1
        if time.monotonic() >= ends:
            return changes
        time.sleep(FLAP_EVERY)
        sim.plug_back(1)
        changes += 1
        time.sleep(FLAP_EVERY)


def times(said):
    return 1 if said == "once" else int(said.split()[0])


def case_flapping(ctx):
    """The Velmora pulled out and plugged in again every 40 ms while the window is idle: one line names it as one
    that keeps connecting and disconnecting, nothing more is said of it until it has stayed pulled out for 10 s,
    then one line counts its comings and goings and its departure line says where it stands; the button is
    refused."""
    sim = ctx.simulator(control=True)
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    changes = flap_main(sim, FLAP_FOR)
    app.shots.take(app.window, "flapped")
    deadline = time.monotonic() + QUIET_WAIT
    while not any(COUNTED.match(line) for line in support_log_lines(ctx)) and time.monotonic() < deadline:
        time.sleep(0.1)
    app.wait_log("settled", [FLAPPING[:40], "Since then the device", LEFT], timeout=30)
    expect_button_refused(app, "refused-once-settled")
    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR, DESTRUCTOR])

    lines = support_log_lines(ctx)
    flapped = [i for i, line in enumerate(lines) if line.startswith(FLAPPING)]
    check(len(flapped) == 1, f"expected the flapping line once, found {len(flapped)}:\n" + "\n".join(lines))
    counted = [i for i, line in enumerate(lines) if COUNTED.match(line)]
    check(len(counted) == 1, "expected one count line once the Velmora stayed out:\n" + "\n".join(lines))
    first, count = flapped[0], counted[0]
    before = [line for line in lines[:first] if line.startswith(("Connected:", "Disconnected:"))]
    check(len(before) == 5 and before[0].startswith("Disconnected:"),
          "expected the five changes before the flapping line told one by one:\n" + "\n".join(lines))
    check(lines[first + 1:count] == [], "lines between the flapping line and the count:\n" + "\n".join(lines))
    after = lines[count + 1:]
    check(len(after) == 1 and after[0].startswith(LEFT + ' Product :"Velmora"'),
          "expected the departure line alone after the count:\n" + "\n".join(lines))
    # It was named at its third arrival and ends pulled out: one departure more than arrivals since.
    came, went = (times(said) for said in COUNTED.match(lines[count]).groups())
    check(went == came + 1, f"counted {came} arrivals and {went} departures, ending pulled out")
    check(6 + came + went <= changes, f"counted more changes than the {changes} made")


BUSY = "busy: another updater is updating it"


def case_second_instance(ctx):
    """A second window started while the first updates the Velmora lists that unit as busy and refuses the
    button, so the unit sees one update alone; once the first has let it go, the second offers it."""
    # A slow flash until the second window has been looked at.
    sim = slow_download(ctx)
    second_dir = os.path.join(ctx.out_dir, "second")
    os.makedirs(second_dir)
    trigger = os.path.join(second_dir, "start")
    second_out, second_err = os.path.join(second_dir, "stdout.txt"), os.path.join(second_dir, "stderr.txt")
    # Its uevent socket a name of its own in umockdev (see APART_FDS).
    script = os.path.join(ctx.out_dir, "two-windows")
    with open(script, "w") as f:
        f.write(f"""#!/bin/sh
"{ctx.args.app}" &
until [ -e "{trigger}" ]; do /bin/sleep 0.1; done
XDG_STATE_HOME="{second_dir}/state" {APART_FDS} "{ctx.args.app}" >"{second_out}" 2>"{second_err}" &
wait
""")
    os.chmod(script, 0o755)
    first = ctx.updater(program=script)
    first.wait_log("listing", STARTUP + LISTED_VELMORA)
    begin_update(first)
    first.wait_log("downloading", [DOWNLOADING], absent=["Download complete"], timeout=60)

    open(trigger, "w").close()
    second = harness.Updater(ctx.desktop, ctx.processes, second_dir, ctx.args.app).attach(second_out, second_err, first)
    second.wait_log("listing", STARTUP + [BUSY, NO_VELMORA], absent=["VLM-000123"])
    expect_button_refused(second, "refused-while-busy")
    check("... Download complete" not in support_log_lines(ctx),
          "the first window's download ended before the second was looked at: the case proves nothing")
    fast_rest(sim)

    first.bring_to_front()
    finish_update(first)
    time.sleep(2)  # the second window looks at the lock of a busy unit twice a second
    second.bring_to_front()
    expect_button_offered(second, "offered-once-let-go")
    second.close()
    wait_ended(second, timeout=60)
    check(first.no_dialog(), "the second window's warning outlived it")
    first.close()
    expect_clean_exit(first)
    expect_stdout(first, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
    expect_stdout(second, [CONSTRUCTOR, DESTRUCTOR])
    sim.expect_trace(good_update_trace())
    sim.expect_final_state(mode="application", version=0x0102)


OTHER_USER = 61160


def case_busy_for_another_user(ctx):
    """A window started beside another user's --update of the Velmora lists that unit as busy and refuses the
    button, so the unit sees that one update alone; once the other user's updater has let it go, it is offered."""
    with AnotherUsersFolder(ctx.args.app) as other:
        busy_beside_another_user(ctx, other)


def case_holder_named(ctx):
    """As busy-for-another-user; the window also names, in a line of its own below the unit's busy line, the
    process and the user that hold it, as the kernel tells them: the other user's --update, by its pid and uid."""
    with AnotherUsersFolder(ctx.args.app) as other:
        holder = busy_beside_another_user(ctx, other, phrases=["is held by process"])
    lines = support_log_lines(ctx)
    # The listing's, and the unit's as it comes back from a restart while still held; not its departures.
    busy = [i for i, line in enumerate(lines) if line.endswith(BUSY) and not line.startswith("Disconnected:")]
    named = f"The Velmora at bus 1 port 1 is held by process {holder} (VelmoraUpdater) of uid {OTHER_USER}."
    check(busy and all(lines[i + 1:i + 2] == [named] for i in busy),
          f"expected below each busy line: {named}\n" + "\n".join(lines))


def busy_beside_another_user(ctx, other, phrases=()):
    """Returns the pid of the other user's --update."""
    # A slow flash until the window has been looked at.
    sim = slow_download(ctx)
    state = other.folder("state", OTHER_USER)
    other_dir = os.path.join(ctx.out_dir, "other-user")
    os.makedirs(other_dir)
    other_out, other_err = os.path.join(other_dir, "stdout.txt"), os.path.join(other_dir, "stderr.txt")
    other_pid = os.path.join(other_dir, "pid")
    # The other user's run has no runtime folder of this one's, and its uevent socket a name of its own in
    # umockdev (see APART_FDS). It runs copies of the binary and of the test sleep that it may reach, from a
    # folder of its own; this user's shell writes its output here.
    script = os.path.join(ctx.out_dir, "beside-another-user")
    with open(script, "w") as f:
        f.write(f"""#!/bin/sh
{other.copy_test_sleep()}
(cd "{other.root}" && exec env -u XDG_RUNTIME_DIR -u DISPLAY XDG_STATE_HOME="{state}" PATH="{other.bin}:$PATH" \\
  setpriv --reuid {OTHER_USER} --regid {OTHER_USER} --clear-groups -- \\
  {APART_FDS} "{other.app}" --update) >"{other_out}" 2>"{other_err}" &
echo $! >"{other_pid}"
until grep -q "updating the Velmora with" "{other_err}" 2>/dev/null; do /bin/sleep 0.1; done
/bin/sleep 1
"{ctx.args.app}"
wait
""")
    os.chmod(script, 0o755)
    app = ctx.updater(program=script)
    app.wait_log("listing", STARTUP + [BUSY, NO_VELMORA] + list(phrases), absent=["VLM-000123"])
    expect_button_refused(app, "refused-while-busy")
    with open(other_out) as f:
        check(DESTRUCTOR not in f.read(), "the other user's update ended before the window was looked at")
    fast_rest(sim)

    deadline = time.monotonic() + 120
    while DESTRUCTOR not in open(other_out).read():
        if time.monotonic() >= deadline:
            raise harness.Timeout("the other user's update did not end within 120 s")
        time.sleep(0.5)
    time.sleep(2)  # the window looks at the lock of a busy unit twice a second
    expect_button_offered(app, "offered-once-let-go")
    app.close()
    wait_ended(app, timeout=60)
    expect_stdout(app, [CONSTRUCTOR, DESTRUCTOR])
    with open(other_out) as f:
        check(f.read() == "".join([CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR]),
              "the other user's --update did not write a good update's lines")
    # The simulator writes its records once what it ran has ended: the script, after both updaters.
    app.wait_exit(60)
    sim.expect_trace(good_update_trace())
    sim.expect_final_state(mode="application", version=0x0102)
    with open(other_pid) as f:
        return int(f.read())


NO_LOCK_LINE = ("Updating the Velmora at bus 1 port 1 without a lock on its place (could not make a socket to hold "
                "@velmora-updater/bus-1-port-1: Address family not supported by protocol): another updater would "
                "not see this update.\n")


def case_no_lock_to_be_had(ctx):
    """With no lock to be had (a sandbox with no unix datagram sockets), the window still offers the Velmora and
    updates it, and its log says, behind the update's first line, that it goes on without a lock."""
    check(ctx.args.sandbox, "this case needs --sandbox")
    sim = ctx.simulator()
    script = os.path.join(ctx.out_dir, "sandboxed")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nexec "{ctx.args.sandbox}" "{ctx.args.app}"\n')
    os.chmod(script, 0o755)
    app = ctx.updater(program=script)
    app.wait_log("listing", STARTUP + LISTED_VELMORA, absent=[BUSY, NO_VELMORA])
    begin_update(app)
    text = finish_update(app)
    app.assert_log(text, present=["without a lock on its place"] + GOOD_UPDATE_SHOWN, absent=["failed"])
    app.close()
    expect_clean_exit(app)
    lines = expected_update_lines()
    first = lines.index(PREFIX + "Starting device firmware update\n") + 1
    expect_stdout(app, [CONSTRUCTOR] + lines[:first] + [PREFIX + NO_LOCK_LINE] + lines[first:] + [DESTRUCTOR])
    sim.expect_trace(good_update_trace())
    sim.expect_final_state(mode="application", version=0x0102)


UNCHECKED_LINE = ("Whether another updater is updating the Velmora at bus 1 port 1 cannot be checked (could not make a "
                  "socket to probe @velmora-updater/bus-1-port-1: Address family not supported by protocol): it is "
                  "offered all the same, and an update leaves it alone if another updater holds its place.")


def case_lock_unchecked(ctx):
    """In a sandbox that refuses unix datagram sockets no probe can tell whether another updater holds the Velmora:
    the window lists it as ever, says in a line of its own below it that it cannot be checked and why, and offers
    it."""
    check(ctx.args.sandbox, "this case needs --sandbox")
    sim = ctx.simulator()
    script = os.path.join(ctx.out_dir, "sandboxed")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nexec "{ctx.args.sandbox}" "{ctx.args.app}"\n')
    os.chmod(script, 0o755)
    app = ctx.updater(program=script)
    app.wait_log("listing", STARTUP + LISTED_VELMORA + ["cannot be checked"], absent=[BUSY, NO_VELMORA])
    expect_button_offered(app, "offered")
    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR, DESTRUCTOR])
    lines = support_log_lines(ctx)
    listed = [i for i, line in enumerate(lines) if line.startswith('Device Product :"Velmora"')]
    check(len(listed) == 1 and lines[listed[0] + 1:listed[0] + 2] == [UNCHECKED_LINE],
          f"expected below the Velmora's line: {UNCHECKED_LINE}\n" + "\n".join(lines))
    sim.expect_no_class_requests()


NOT_PERMITTED = "is connected, but this user may not open it"


def case_permission_hint(ctx):
    """A Velmora this user may not open: after "Could not find/open Velmora device" the log says it is there
    and how to fix it, and says so again for one plugged in later; the button is refused, nothing is sent."""
    sim = ctx.simulator("--without-dac-override", "--add", "velmora@2,serial=VLM-000130,locked", start_in="absent",
                        control=True)
    app = ctx.updater()
    text = app.wait_log("hint", STARTUP + [NO_VELMORA, "Velmora at bus 1 port 2 " + NOT_PERMITTED, "INSTALL.md"])
    app.assert_log(text, absent=["VLM-000130"])
    sim.plug("velmora", 3, serial="VLM-000131", locked=True)
    app.wait_log("hint-on-arrival", ["Velmora at bus 1 port 3 " + NOT_PERMITTED], timeout=30)
    expect_button_refused(app, "refused")
    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [])


# What the log says below the line of a Velmora found in firmware-upgrade mode, as OCR can be trusted to read it.
DFU_MODE = "is in firmware-upgrade (DFU) mode, as an update that did not finish leaves it"
REPAIRS = "Update Velmora (or --update) repairs it."


def velmora_line(serial, version="01.00"):
    return (f'Device Product :"Velmora", Manufacturer :"Orvelle", Serial "{serial}", '
            f"vId = 0x3a7d pId = 0x0003 Firmware Version = v{version}")


def dfu_mode_line(place):
    return f"The Velmora at {place} {DFU_MODE}: {REPAIRS}"


def case_dfu_mode_at_start(ctx):
    """A Velmora found in DFU mode at start: below its listing line, one line says so and that Update Velmora
    repairs it. A press repairs it; pulled out and plugged in again, it is listed in application mode with no
    such line."""
    sim = ctx.simulator(start_in="dfu", control=True)
    app = ctx.updater()
    app.wait_log("dfu-mode-at-start", STARTUP + LISTED_VELMORA + ["Velmora at bus 1 port 1 " + DFU_MODE, REPAIRS])
    begin_update(app)
    finish_update(app)
    sim.unplug(1)
    app.wait_log("left", [LEFT], timeout=30)
    sim.plug_back(1)
    app.wait_log("back-in-application-mode", [LEFT, ARRIVED, "Firmware Version = v01.02"], timeout=30)
    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
    sim.expect_final_state(mode="application", version=0x0102)
    # The log view's exact text, as the support log keeps it.
    shown = support_log_lines(ctx)
    listed = ["Orvelle Velmora firmware updater started", "Detected Orvelle devices:", velmora_line("VLM-000123"),
              dfu_mode_line("bus 1 port 1"), ""]
    check(shown[:len(listed)] == listed and shown[-1] == "Connected: " + velmora_line("VLM-000123", "01.02")
          and shown.count(dfu_mode_line("bus 1 port 1")) == 1,
          "the log of a Velmora found in DFU mode, repaired, then replugged:\n" + "\n".join(shown))


def case_dfu_mode_arrival(ctx):
    """A Velmora plugged in in DFU mode: below its "Connected:" line, the line that says so; nothing such for the
    Velmora listed in application mode."""
    sim = ctx.simulator(control=True)
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    sim.plug("velmora-dfu", 2, serial="VLM-000200")
    app.wait_log("arrived-in-dfu-mode", [ARRIVED, "VLM-000200", "Velmora at bus 1 port 2 " + DFU_MODE, REPAIRS],
                 timeout=30)
    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR, DESTRUCTOR])
    shown = support_log_lines(ctx)
    expected = ["Orvelle Velmora firmware updater started", "Detected Orvelle devices:", velmora_line("VLM-000123"),
                "", "Connected: " + velmora_line("VLM-000200"), dfu_mode_line("bus 1 port 2")]
    check(shown == expected, "the log of a Velmora arriving in DFU mode:\n" + "\n".join(shown))
    sim.expect_no_class_requests()


# Velmoras beside the main one: each on its own port with its own serial. libusb lists the highest
# port first, and that is the order they are updated in.
SEVERAL_SERIALS = ["VLM-000131", "VLM-000130", "VLM-000123"]


# A program that holds the place lock of the unit at bus 1 port 3, as another updater would, until it is killed;
# the file named by its argument says it holds it.
HOLDS_PORT_3 = ("import socket, sys, time\n"
                "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                "s.bind(b'\\0velmora-updater/bus-1-port-3')\n"
                "open(sys.argv[1], 'w').close()\n"
                "time.sleep(3600)\n")

# How the listed Velmora at port 2 changes while the warning is up: pulled out, or pulled out and another Velmora
# plugged in at its place; the support log line that shows the window saw it, and whether a Velmora is then offered.
WHILE_THE_WARNING_IS_UP = [
    ("pulled out", lambda sim: sim.unplug(2), LEFT, False),
    ("replaced at its place", lambda sim: (sim.unplug(2), sim.plug("velmora", 2, serial="VLM-000302")),
     'Connected: Device Product :"Velmora", Manufacturer :"Orvelle", Serial "VLM-000302"', True),
]


def case_press_covers_the_units_listed(ctx):
    """A press covers the Velmoras listed when it was pressed and no other: the one listed leaves while the warning
    is up, beside a unit another updater holds; once Begin is pressed, the log says it left and nothing is sent to
    any unit, neither the held one nor one plugged in at the listed one's place."""
    for how, change, seen, offered in WHILE_THE_WARNING_IS_UP:
        row = Context(ctx.args, ctx.processes, os.path.join(ctx.out_dir, how.replace(" ", "-")))
        os.makedirs(row.out_dir)
        try:
            units_listed_at_the_press(row, change, seen, offered)
        except CaseFailure as failure:
            raise CaseFailure(f"the Velmora {how} while the warning was up: {failure}") from None


def units_listed_at_the_press(ctx, change, seen, offered):
    sim = ctx.simulator("--velmora-port", "2", "--add", "velmora@3,serial=VLM-000301", control=True, per_unit=True)
    held = os.path.join(ctx.out_dir, "port-3-held")
    script = os.path.join(ctx.out_dir, "beside-a-held-unit")
    with open(script, "w") as f:
        f.write(f"""#!/bin/sh
/usr/bin/python3 -c "{HOLDS_PORT_3}" "{held}" &
holder=$!
until [ -e "{held}" ]; do /bin/sleep 0.1; done
"{ctx.args.app}"
status=$?
kill $holder
exit $status
""")
    os.chmod(script, 0o755)
    app = ctx.updater(program=script)
    app.wait_log("listing", STARTUP + [BUSY, "VLM-000123"])
    dialog = expect_button_offered(app, "warning")
    change(sim)
    harness.wait_for("the window's log to show the change", lambda: any(
        line.startswith(seen) for line in support_log_lines(ctx)), 30)
    app.press_dialog_button(dialog, "Begin")
    app.wait_log("left", ['serial "VLM-000123" at bus 1 port 2 left before the update began'])
    if offered:
        dialog = expect_button_offered(app, "offered-again")
        app.press_dialog_button(dialog, "Begin")
        finish_update(app)
    else:
        expect_button_refused(app, "refused")
    app.close()
    expect_clean_exit(app)
    lines = support_log_lines(ctx)
    check("The Velmora with serial \"VLM-000123\" at bus 1 port 2 left before the update began: nothing was sent "
          "to it." in lines, "the log does not say the listed Velmora left:\n" + "\n".join(lines))
    check(sim.unit_class_requests("VLM-000123") == [], "the Velmora that left was sent requests")
    check(sim.unit_class_requests("VLM-000301") == [], "the unit another updater holds was sent requests")
    if offered:
        # Only its own press, once it was listed, updates the Velmora plugged in at that place.
        expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() + [DESTRUCTOR])
        sim.expect_unit_trace("VLM-000302", good_update_trace())
    else:
        expect_stdout(app, [CONSTRUCTOR, DESTRUCTOR])


def several_velmoras(count, fault_on_second=None):
    """One press with `count` Velmoras on the bus updates each in turn, by its place."""

    def case(ctx):
        serials = SEVERAL_SERIALS[-count:]
        adds = []
        for port, serial in zip(range(count, 1, -1), serials):
            spec = f"velmora@{port},serial={serial}"
            if fault_on_second and serial == serials[1]:
                spec += f",fault={fault_on_second}"
            adds += ["--add", spec]
        sim = ctx.simulator(*adds, per_unit=True)
        app = ctx.updater()
        app.wait_log("listing", STARTUP + serials)
        begin_update(app)
        summary = f"Updated {count - (1 if fault_on_second else 0)} of {count} Velmoras."
        if fault_on_second:
            app.wait_log("ended", [summary], timeout=240)
            time.sleep(3)  # long enough for a completion dialog to come up, were one shown
            check(app.no_dialog(), "a completion dialog came up although a unit was not updated")
        else:
            finish_update(app)
            app.wait_log("ended", [summary], timeout=30)
        app.close()
        expect_clean_exit(app)

        printed = "".join(app.stdout_lines())
        for number, serial in enumerate(serials, start=1):
            check(f'Velmora {number} of {count}: serial "{serial}"' in printed, f"no line names unit {number}, {serial}")
        check(PREFIX + summary in printed or summary in printed, f"stdout does not end the run with {summary!r}")
        for serial in serials:
            if fault_on_second and serial == serials[1]:
                check(sim.unit_class_requests(serial) != good_update_trace(), f"{serial}'s download was not cut short")
                continue
            sim.expect_unit_trace(serial, good_update_trace())
            sim.expect_unit_received_image(serial, ctx.args.firmware)

    case.__doc__ = (f"{count} Velmoras, one press: each is updated in turn, followed by its place"
                    + (f"; {fault_on_second} on the second fails it, the third is still updated, and no "
                       "completion dialog is shown." if fault_on_second else "."))
    return case


# --- Under load: every dialog drawn and every close taken ------------------------------------------

STRESS_DRAW_LIMIT = 1.0  # seconds after a dialog is mapped by which it must show its own text
STRESS_KEY_LIMIT = 15  # seconds a dialog may take to go once its key was pressed, seen by starved tools
STRESS_CLOSE_LIMIT = 1.0  # seconds from a title-bar click to the app's exit while it is idle
BUSY_LOOPS_PER_CORE = 2


def load_cores(ctx):
    """Busy loops on the cores this case runs on, which are the app's too."""
    cores = len(os.sched_getaffinity(0))
    for _ in range(BUSY_LOOPS_PER_CORE * cores):
        ctx.processes.start(["/bin/sh", "-c", "while :; do :; done"])
    return cores


def stress_report(ctx, line):
    print(line, flush=True)
    with open(os.path.join(ctx.out_dir, "stress-report.txt"), "a") as f:
        f.write(line + "\n")


def wait_mapped(desktop, title, timeout, other_than=None, interval=0.05):
    """The first visible window with that title (but `other_than`), and the moment it was first seen mapped."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        windows = [w for w in desktop.find_windows(title) if w != other_than]
        if windows:
            return windows[0], time.monotonic()
        time.sleep(interval)
    raise harness.Timeout(f"timed out after {timeout} s waiting for a window titled {title!r}")


def wait_gone(desktop, window, timeout):
    """True once that window is no longer viewable; False if it still is after `timeout` seconds.

    By its id, not its title: the next dialog, titled the same, can be up before a starved tool
    would have seen the screen without one."""
    deadline = time.monotonic() + timeout
    while True:
        result = desktop.run(["xwininfo", "-id", str(window)], check_rc=False)
        if result.returncode != 0 or "IsViewable" not in result.stdout:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)


def drawn_later(app, dialog, stage, message, mapped, seconds=6):
    """For a dialog that missed its time: whether it shows its text later, with nothing done to it."""
    while time.monotonic() < mapped + seconds:
        time.sleep(1)
        image = app.shots.take(dialog, f"{stage}-later")
        if contains(app.desktop.read_text(image), message):
            return f"it showed its text {time.monotonic() - mapped:.1f} s after it was mapped ({image})"
    return f"it still did not show its text {seconds} s after it was mapped"


def dialog_drawn_and_keyed(app, stage, message, timeout, after=None):
    """A dialog (another than `after`) shows its own text 1 s after it was mapped, and goes when Return
    is pressed. Returns its window."""
    _, mapped = wait_mapped(app.desktop, harness.DIALOG_TITLE, timeout, other_than=after)
    time.sleep(max(0.0, mapped + STRESS_DRAW_LIMIT - time.monotonic()))
    windows = app.desktop.find_windows(harness.DIALOG_TITLE)
    check(len(windows) == 1, f"{stage}: {len(windows)} dialogs are up 1 s after one was mapped")
    image = app.shots.take(windows[0], stage)
    text = app.desktop.read_text(image)
    if not contains(text, message):
        raise CaseFailure(f"{stage}: 1 s after it was mapped the dialog does not say {message!r}; it shows "
                          f"({image}):\n{text}\n{drawn_later(app, windows[0], stage, message, mapped)}")
    app.desktop.run(["xdotool", "key", "Return"])
    if not wait_gone(app.desktop, windows[0], STRESS_KEY_LIMIT):
        app.desktop.record_screen(image[:-4] + "-key-not-taken")
        raise CaseFailure(f"{stage}: the dialog took no Return within {STRESS_KEY_LIMIT} s")
    return windows[0]


def case_stress_dialogs(ctx):
    """Update after update in one window on loaded cores: each dialog draws its own text and takes its key."""
    cores = load_cores(ctx)
    sim = ctx.simulator()
    app = ctx.updater()
    app.wait_log("listing", STARTUP + LISTED_VELMORA)
    for n in range(1, ctx.args.rounds + 1):
        started = time.monotonic()
        app.click_update()
        warning = dialog_drawn_and_keyed(app, f"{n:02d}-warning", WARNING, timeout=30)
        dialog_drawn_and_keyed(app, f"{n:02d}-completed", COMPLETED, timeout=120, after=warning)
        stress_report(ctx, f"update {n}: both dialogs drawn and keyed, {time.monotonic() - started:.1f} s "
                           f"({cores} cores, {BUSY_LOOPS_PER_CORE * cores} busy loops)")
    app.close()
    expect_clean_exit(app)
    expect_stdout(app, [CONSTRUCTOR] + expected_update_lines() * ctx.args.rounds + [DESTRUCTOR])
    sim.expect_trace(good_update_trace() * ctx.args.rounds)


def exited(pid):
    """True once the process has ended (a zombie not yet reaped counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


CLICK_DELAY = 0.3  # seconds from xdotool's first word to its click


def click_after(desktop, delay):
    """A left click `delay` seconds after xdotool has started and said where the pointer is; returns
    when the click is due. On starved cores xdotool itself can take long to start: that is the
    tool's time, not the app's, and is left out of what the close is timed from."""
    argv = ["stdbuf", "-oL", "xdotool", "getmouselocation", "sleep", str(delay), "click", "1"]
    tool = subprocess.Popen(argv, env=desktop.tool_env, stdout=subprocess.PIPE, text=True)
    check(tool.stdout.readline(), "xdotool said nothing before its click")
    due = time.monotonic() + delay
    try:
        clicked = tool.wait(timeout=harness.TOOL_LIMIT) == 0
    except subprocess.TimeoutExpired:
        raise harness.Timeout(f"xdotool had not clicked {harness.TOOL_LIMIT} s on") from None
    check(clicked, "xdotool could not click")
    return due


def case_stress_closes(ctx):
    """On loaded cores, an idle app ends within 1 s of its title bar's close button, start after start."""
    cores = load_cores(ctx)
    for n in range(1, ctx.args.rounds + 1):
        ctx.simulator()
        # The window shows only once the start-up lines are in its log: no reading them here, where
        # OCR of the whole window would take longer than the rest of the round on these cores.
        app = ctx.updater()
        # The hand comes from the button, which redraws as the pointer leaves it.
        wx, wy, width, height = app.desktop.geometry(app.window)
        app.desktop.move_to(wx + width // 2, wy + height - harness.BUTTON_STRIP // 2)
        time.sleep(0.3)
        app.desktop.point_at_close_button(app.window)
        clicked = click_after(app.desktop, CLICK_DELAY)
        while not exited(app.pid) and time.monotonic() < clicked + STRESS_CLOSE_LIMIT:
            time.sleep(0.01)
        took = time.monotonic() - clicked
        if not exited(app.pid):
            app.desktop.record_screen(os.path.join(ctx.out_dir, f"{n:02d}-close-not-taken"))
            raise CaseFailure(f"close {n}: the app was still running {STRESS_CLOSE_LIMIT} s after the click")
        expect_clean_exit(app)
        expect_stdout(app, [CONSTRUCTOR, DESTRUCTOR])
        stress_report(ctx, f"close {n}: exited {took:.2f} s after the click ({cores} cores, "
                           f"{BUSY_LOOPS_PER_CORE * cores} busy loops)")


# --- What the app keeps on disk, spoiled ----------------------------------------------------------

START_FACTOR = 2  # a start with something spoiled may take this many times a good one's to map its window
GOOD_STARTS = 2  # good starts timed for the reference: their mean
START_TRIES = 3  # times a spoiled start that came up too slowly is timed, each beside a good start of its own
STORED_PARTS = 3  # the table's rounds are shared among this many cases, which CTest runs side by side
WATCH_INTERVAL = 0.02  # seconds between looks for the window while a start is timed


def timed_start(ctx, out_dir, home):
    """The app on the simulated Velmora with a home's folders, file modes binding it as they bind any user (the
    simulator drops root's override), and the seconds from its start to its window being mapped."""
    sim = Simulator(ctx.args.sim, out_dir, "--without-dac-override")
    seen = {}

    def watch():
        while "mapped" not in seen and time.monotonic() < started + 120:
            if ctx.desktop.find_windows(harness.APP_TITLE):
                seen["mapped"] = time.monotonic()
            time.sleep(WATCH_INTERVAL)

    # The simulator gives each bus a runtime folder of its own; the home's is handed to the app past it.
    program = os.path.join(out_dir, "with-home-runtime")
    with open(program, "w") as f:
        f.write(f"#!/bin/sh\nXDG_RUNTIME_DIR='{home.runtime}' exec '{ctx.args.app}'\n")
    os.chmod(program, 0o755)
    env = dict(home.env(), DBUS_SYSTEM_BUS_ADDRESS=NO_BUS)
    started = time.monotonic()
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    app = harness.Updater(ctx.desktop, ctx.processes, out_dir, program, sim.launcher(), env).start()
    watcher.join(timeout=10)
    check("mapped" in seen, "the window was found, but never seen mapped while it was looked for")
    return sim, app, seen["mapped"] - started


def update_through_dialogs(app):
    """Update Velmora, Begin, and OK on the completion dialog, each dialog read first."""
    app.click_update()
    app.press_dialog_button(app.wait_dialog("warning", WARNING, timeout=30), "Begin")
    app.press_dialog_button(app.wait_dialog("completed", COMPLETED, timeout=120), "OK")


def expect_update_printed(app):
    """Every line of a good update on stdout, in order (what else a spoiled start prints is left open)."""
    printed = app.stdout_lines()
    at = 0
    for line in expected_update_lines():
        check(line in printed[at:], f"stdout lacks {line!r} (in order); it reads:\n{''.join(printed)}")
        at = printed.index(line, at) + 1


def expect_ended(ctx, app):
    """The app exited 0. Its pid and its launcher's are no longer ones to kill when the case ends: on a busy
    machine another process may have taken them by then."""
    expect_clean_exit(app)
    ctx.processes.first.remove(app.pid)
    ctx.processes.started.remove(app.proc)


def good_start(ctx, home, out_dir, update):
    os.makedirs(out_dir)
    sim, app, took = timed_start(ctx, out_dir, home)
    app.wait_log("listing", STARTUP + LISTED_VELMORA + ["Update Velmora"])
    if update:
        update_through_dialogs(app)
    app.close()
    expect_ended(ctx, app)
    if update:
        sim.expect_trace(good_update_trace())
    return took


def stored_round(ctx, home, good, n, spoils, limit):
    """One start with one spoil in each column: the window comes up in time, draws its text, offers the Velmora and
    updates it; nothing outside the app's folders changes, and each spoiled thing is as its row expects."""
    out_dir = os.path.join(ctx.out_dir, f"round-{n:02d}")
    os.makedirs(out_dir)
    home.restore(good)
    for spoil in spoils:
        spoil.apply(home)
    with open(os.path.join(out_dir, "spoiled.txt"), "w") as f:
        f.write("\n".join(map(str, spoils)) + "\n\n" + stored.listing(home.path))
    befores = [stored.snapshot(spoil.thing(home)) for spoil in spoils]
    outside = home.outside_snapshot()
    system = stored.system_names()
    failures = []
    try:
        sim, app, took = timed_start(ctx, out_dir, home)
        app.wait_log("listing", STARTUP + LISTED_VELMORA + ["Update Velmora"])
        update_through_dialogs(app)
        app.close()
        expect_ended(ctx, app)
        expect_update_printed(app)
        sim.expect_trace(good_update_trace())
        sim.expect_received_image(ctx.args.firmware)
    except CaseFailure as failure:
        failures.append(str(failure))
    with open(os.path.join(out_dir, "home-after.txt"), "w") as f:
        f.write(stored.listing(home.path))
    if any(spoil.system for spoil in spoils):
        try:
            stored.check_system_untouched(system)
        except CaseFailure as failure:
            failures.append(str(failure))
    check(not failures, "; and ".join(failures))
    changed = stored.differences(outside, home.outside_snapshot())
    check(not changed, "outside the app's folders: " + "; ".join(changed))
    for spoil, before in zip(spoils, befores):
        stored.expect_after(home, spoil, before)
    tries = 1
    while took > limit:
        # The load of the cases beside this one may have changed since the reference was taken: a good start
        # now, on the same cores, is the reference for this row. A start slowed by a moment's load beside it is
        # timed again, the same spoils made afresh; a spoil that slows every start fails each try.
        home.restore(good)
        now = good_start(ctx, home, os.path.join(out_dir, f"good-start-now-{tries}"), update=False)
        if took <= START_FACTOR * now:
            break
        check(tries < START_TRIES, f"the window took {took:.2f} s to come up, more than {START_FACTOR} times "
              f"a good start's, {limit / START_FACTOR:.2f} s at first and {now:.2f} s now, in each of {tries} tries")
        home.restore(good)
        for spoil in spoils:
            spoil.apply(home)
        took = good_start(ctx, home, os.path.join(out_dir, f"spoiled-again-{tries}"), update=False)
        limit = START_FACTOR * now
        tries += 1
    return took


def spoiled_stored(part):
    """A share of the table of what the app keeps on disk (the font record and its link folder, the place locks,
    the support logs), each in its spoiled forms, one of each column per start."""

    def case(ctx):
        home = stored.Home(os.path.join(ctx.out_dir, "home"))
        good = os.path.join(ctx.out_dir, "good-home")
        report = os.path.join(ctx.out_dir, "rounds.txt")
        try:
            home.make()
            good_start(ctx, home, os.path.join(ctx.out_dir, "first-start"), update=True)
            home.keep_as_good(good)
            times = []
            for k in range(GOOD_STARTS):
                home.restore(good)
                times.append(good_start(ctx, home, os.path.join(ctx.out_dir, f"good-start-{k + 1}"), update=False))
            limit = START_FACTOR * sum(times) / len(times)
            with open(report, "w") as f:
                f.write(f"good starts: {', '.join(f'{t:.2f} s' for t in times)}; limit {limit:.2f} s\n")
            failures = []
            for n, spoils in stored.rounds_of_part(part, STORED_PARTS):
                what = "; ".join(map(str, spoils))
                try:
                    took = stored_round(ctx, home, good, n, spoils, limit)
                    line = f"round {n:02d} passed, window in {took:.2f} s: {what}"
                except CaseFailure as failure:
                    if isinstance(failure, harness.Timeout):
                        harness.keep_the_scene(os.path.join(ctx.out_dir, f"round-{n:02d}"), failure, ctx.watched())
                    ctx.processes.end_all()
                    ctx.processes.first.clear()
                    ctx.processes.started.clear()
                    line = f"round {n:02d} FAILED ({what}): {failure}"
                    failures.append(line)
                with open(report, "a") as f:
                    f.write(line + "\n")
            check(not failures, "\n".join(failures))
        finally:
            home.unmount()

    return case


CASES = {
    "no-velmora": case_no_velmora,
    "full-update": case_full_update,
    "logs-named-in-the-future": case_logs_named_in_the_future,
    "click-during-update": case_click_during_update,
    "second-update": case_second_update,
    "injected-failure": case_injected_failure,
    "windows-sized-once": case_windows_sized_once,
    "pixels": case_pixels,
    "close-during-wait": case_close_during_wait,
    "close-during-download": case_close_during_download,
    "late-plug-in": case_late_plug_in,
    "unplug-and-replug": case_unplug_and_replug,
    "close-while-devices-come-and-go": case_close_while_devices_come_and_go,
    "flapping": case_flapping,
    "cache-path-juce-would-split": case_cache_path_juce_would_split,
    "second-instance": case_second_instance,
    "busy-for-another-user": case_busy_for_another_user,
    "holder-named": case_holder_named,
    "lock-unchecked": case_lock_unchecked,
    "no-lock-to-be-had": case_no_lock_to_be_had,
    "permission-hint": case_permission_hint,
    "dfu-mode-at-start": case_dfu_mode_at_start,
    "dfu-mode-arrival": case_dfu_mode_arrival,
    "two-velmoras": several_velmoras(2),
    "press-covers-the-units-listed": case_press_covers_the_units_listed,
    "three-velmoras": several_velmoras(3),
    "fault-on-second-of-three": several_velmoras(3, fault_on_second="error-at-block=5"),
    "quit-at-completion": case_quit_at_completion,
    "quit-at-warning": case_quit_at_warning,
    "sigterm-during-download": case_sigterm_during_download,
    "progress": case_progress,
    "sighup-during-download": signal_during(signal.SIGHUP, "download"),
    "sigint-during-dfu-wait": signal_during(signal.SIGINT, "dfu-wait"),
    "sigint-during-download": signal_during(signal.SIGINT, "download"),
    "sigint-during-app-wait": signal_during(signal.SIGINT, "app-wait"),
    "ignored-signals-stay-ignored": case_ignored_signals_stay_ignored,
    "signals-before-window": case_signals_before_window,
    "display-lost-during-download": display_lost_during("download"),
    "display-lost-during-dfu-wait": display_lost_during("dfu-wait"),
    "display-lost-at-completion": display_lost_during("completion-dialog"),
    "display-lost-while-idle": case_display_lost_while_idle,
    "display-lost-after-update": case_display_lost_after_update,
    "sleep-inhibited": case_sleep_inhibited,
    "sleep-inhibited-until-failure": case_sleep_inhibited_until_failure,
    "sleep-inhibited-after-close": case_sleep_inhibited_after_close,
    "no-system-bus": case_no_system_bus,
    "stdout-reader-goes-away": reader_goes_away(1),
    "stderr-reader-goes-away": reader_goes_away(2),
    "notified-when-away": case_notified_when_away,
    "notified-failure-raises": case_notified_failure_raises,
    "not-notified-when-active": case_not_notified_when_active,
    "no-session-bus": desktop_not_told("no-bus"),
    "no-notification-service": desktop_not_told("no-service"),
    "quit-with-silent-session-bus": case_quit_with_silent_session_bus,
    "notified-serial-as-shown": case_notified_serial_as_shown,
    "stress-dialogs": case_stress_dialogs,
    "stress-closes": case_stress_closes,
}
for _part in range(STORED_PARTS):
    CASES[f"spoiled-stored-{_part + 1}"] = spoiled_stored(_part)


# --- Without any display ------------------------------------------------------------------------


def unused_display():
    """A display number no X server answers on."""
    for number in range(99, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(f"/tmp/.X{number}-lock"):
            return f":{number}"
    raise CaseFailure("every display number from 99 to 199 is taken")


def case_no_display(args, out_dir):
    """Where no X display can be opened, the app says so on stderr and exits non-zero, without crashing."""
    for label, display in [("unset", None), ("nowhere", unused_display())]:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")}
        if display:
            env["DISPLAY"] = display
        try:
            result = subprocess.run([args.app], env=env, capture_output=True, timeout=60, start_new_session=True)
        except subprocess.TimeoutExpired:
            raise CaseFailure(f"DISPLAY {label}: the app did not exit within 60 s") from None
        stderr = result.stderr.decode("utf-8", "replace")
        with open(os.path.join(out_dir, f"display-{label}.stderr.txt"), "w") as f:
            f.write(stderr)
        check(result.returncode >= 0, f"DISPLAY {label}: the app died of signal {-result.returncode}")
        check(result.returncode != 0, f"DISPLAY {label}: the app exited with 0")
        lines = [line for line in stderr.splitlines() if line.strip()]
        check(len(lines) == 1, f"DISPLAY {label}: expected one line on stderr, got {len(lines)}:\n{stderr}")
        check("display" in lines[0].lower(), f"DISPLAY {label}: the stderr line does not mention the display")
        check(result.stdout == b"", f"DISPLAY {label}: unexpected standard output {result.stdout!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case", choices=sorted(CASES) + ["no-display"])
    parser.add_argument("--app", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--sim")
    parser.add_argument("--firmware")
    parser.add_argument("--write-references", action="store_true",
                        help="the pixels case writes what it drew as the new references")
    parser.add_argument("--sandbox", help="runs a command that can make no unix datagram socket")
    parser.add_argument("--exit-probe", help="a library that, preloaded, records each end that ran the destructors")
    parser.add_argument("--sanitized", action="store_true", help="the app is built with a sanitizer")
    parser.add_argument("--rounds", type=int, default=3, help="updates or closes in a stress case")
    parser.add_argument("--cores", type=int, default=2, help="how many of this machine's cores a stress case runs on")
    harness.add_private_display_option(parser)
    args = parser.parse_args()

    if args.case == "no-display":
        harness.fresh_dir(args.out)
        return harness.run_case(args.case, lambda _processes, out: case_no_display(args, out), args.out)
    if args.case.startswith("stress-") and not args.on_private_display:
        # The case, its X server, openbox, the app and the load all share the same few cores.
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: args.cores])
    if not args.on_private_display:
        # Each case on a display of its own; the server's and openbox's logs go with the case's files.
        harness.fresh_dir(args.out)
        harness.on_private_display(args.out)
    body = CASES[args.case]
    limit = 120 + 60 * args.rounds if args.case.startswith("stress-") else 600 if args.case.startswith("spoiled-") else 300
    watched = [os.path.basename(path) for path in (args.app, args.sim) if path]
    return harness.run_case(args.case, lambda processes, out: body(Context(args, processes, out)), args.out, limit,
                            watched)


if __name__ == "__main__":
    sys.exit(main())
