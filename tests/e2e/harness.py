"""Drives the real VelmoraUpdater binary on a private X display, as a person would.

Every case runs on a private X display with openbox of its own (scripts/x-session),
starts the app (on the simulated Velmora when one is asked for), clicks with
xdotool, reads the screen with tesseract and keeps each screenshot under its
output directory, so a failure can be looked at afterwards. Every wait has a
deadline: a broken build fails, it does not hang.
"""

import argparse
import difflib
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

APP_TITLE = "VelmoraUpdater"
DIALOG_TITLE = "Firmware Update"
DIALOG_READS = 3  # drawn screenshots of a dialog read before its text counts as wrong
DIALOG_DRAW_LIMIT = 20  # seconds a mapped dialog may stay blank on a loaded machine
DIALOG_BLANK_AGAIN = 0.3  # seconds before a dialog that was blank (or not found alone) is shot again
DIALOG_READ_AGAIN = 1.0  # seconds before a drawn dialog that did not read right is read again
BUTTON_STRIP = 40  # the "Update Velmora" button fills the bottom 40 px of the window
LOG_FRAME = 2  # pixels of the log view's frame, inside the window's edge, that no text is drawn on
LOG_TEXT_MARGIN = 6  # pixels kept below the log view's last line of text: its descenders
WINDOW_LOOK_INTERVAL = 0.1  # seconds between looks at a window that is up, until it has stayed put
WINDOW_STEADY_LOOKS = 5  # looks in a row that see it in the same place and size: half a second
WINDOW_SEARCH_INTERVAL = 0.25  # seconds between looks while no such window is up, after the first few seconds
WINDOW_SEARCH_EARLY = 3  # seconds of a wait in which it is looked for as often as it is watched once up
WINDOW_LOOK_LIMIT = 30  # seconds one look may take on loaded cores
OCR_SCALE = 3  # screenshots are enlarged this many times for tesseract
# Bounds that hold on two loaded cores, a sanitized build included: a hang fails, a slow machine does not.
START_LIMIT = 90  # seconds from the launcher's start to the app's process (the simulator's bus is made first)
WINDOW_LIMIT = 120  # seconds from the launcher's start to the app's window, steady
OCR_FORMATS = ("txt", "tsv")  # the files a reading may be written to, besides stdout
OCR_LIMIT = 60  # seconds one tool of a reading may take on loaded cores
TOOL_LIMIT = 30  # seconds any other tool on the display (xdotool, import, xwininfo) may take

X_SESSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "x-session")
ON_PRIVATE_DISPLAY = "--on-private-display"  # how a script run again by on_private_display knows it


class CaseFailure(AssertionError):
    pass


class Timeout(CaseFailure):
    """A wait that ran out. run_case then keeps the screen (timed-out.png, timed-out.txt) and every thread's stack
    of the programs it watches (timed-out-backtraces.txt) as they were, unless the wait kept them itself."""

    def __init__(self, message, screen_kept=False, stacks_kept=False):
        super().__init__(message)
        self.screen_kept = screen_kept
        self.stacks_kept = stacks_kept


def check(condition, message):
    if not condition:
        raise CaseFailure(message)


def wait_for(what, probe, timeout, interval=0.2):
    """Calls probe() until it returns something truthy; fails after timeout seconds, saying what it waited for."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


# --- Reading text off the screen -------------------------------------------------------------

# OCR mixes up a handful of shapes in JUCE's default font; both sides of a
# comparison are folded onto one representative of each group.
_CONFUSABLE = str.maketrans({"0": "o", "1": "l", "i": "l", "|": "l", "!": "l", "5": "s", "8": "b"})


def normalise(text):
    text = text.lower().replace("rn", "m").replace("vv", "w")
    text = text.translate(_CONFUSABLE)
    return re.sub(r"[^a-z0-9]", "", text)


def contains(text, phrase, ratio=0.85):
    """True when phrase appears in OCR'd text, allowing for a few misread characters."""
    hay, needle = normalise(text), normalise(phrase)
    if not needle:
        raise ValueError("empty phrase")
    if needle in hay:
        return True
    n = len(needle)
    if len(hay) < n:
        return difflib.SequenceMatcher(None, hay, needle).ratio() >= ratio
    # Slide a window the size of the phrase; a quick filter keeps this cheap.
    for start in range(0, len(hay) - n + 1):
        window = hay[start : start + n]
        matcher = difflib.SequenceMatcher(None, window, needle)
        if matcher.real_quick_ratio() >= ratio and matcher.quick_ratio() >= ratio and matcher.ratio() >= ratio:
            return True
    return False


def word_centre(tsv, word):
    """Centre (x, y), in the screenshot's pixels, of the first word of a tesseract tsv that matches, or None."""
    for row in tsv.splitlines()[1:]:
        cells = row.split("\t")
        if len(cells) < 12 or not cells[11].strip():
            continue
        if normalise(cells[11]) == normalise(word):
            left, top, width, height = (int(c) for c in cells[6:10])
            return (left + width // 2) // OCR_SCALE, (top + height // 2) // OCR_SCALE
    return None


def count_occurrences(text, phrase):
    """How many lines of OCR'd text hold the phrase (one occurrence per line at most)."""
    return sum(1 for line in text.splitlines() if line.strip() and contains(line, phrase))


# --- Processes ----------------------------------------------------------------------------------


class Processes:
    """Every process a case starts, each in its own process group, ended on exit."""

    def __init__(self):
        self.started = []
        self.first = []  # pids to end before anything else: the app, which may be mid-update

    def start(self, argv, **kwargs):
        proc = subprocess.Popen(argv, start_new_session=True, **kwargs)
        self.started.append(proc)
        return proc

    def end_first(self, pid):
        self.first.append(pid)

    def end_all(self):
        # A case that failed may leave the app in the middle of an update, which a polite quit would
        # wait for; killing it lets the launcher see its command end and remove its testbed.
        for pid in self.first:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for proc in reversed(self.started):
            if proc.poll() is None:
                proc.terminate()
        for proc in reversed(self.started):
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            # Whatever is left of the group (an app under a launcher, a shell step).
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            proc.wait(timeout=10)


class Desktop:
    """The private X display with openbox this script runs on (see on_private_display)."""

    def __init__(self, ocr_cache=None):
        self.display = None
        self.env = None
        self.tool_env = None
        # Readings kept by what tesseract was handed: the same dialog drawn to the same pixels in case after
        # case is read once a run (each case's files stay its own). None: every picture is read.
        self.ocr_cache = ocr_cache
        self.ocr_reader = None  # tesseract's version and its libraries', part of what a reading is kept by

    def start(self):
        check(os.environ.get("DISPLAY"), f"no DISPLAY: run the case under {X_SESSION}")
        self.display = os.environ["DISPLAY"]
        self.env = dict(os.environ)
        # A desktop's UTF-8 character set, whatever the test runner was started with: the title the
        # app shows during an update carries an en dash.
        self.env.pop("LC_ALL", None)
        self.env["LC_CTYPE"] = "C.UTF-8"
        # One thread each for ImageMagick and tesseract: on a shared machine their thread pools only
        # fight each other and the app. The app itself gets the plain environment.
        self.tool_env = dict(self.env, OMP_THREAD_LIMIT="1", MAGICK_THREAD_LIMIT="1")
        return self

    def run(self, argv, check_rc=True, timeout=TOOL_LIMIT, text=True, input=None):
        """One tool on the display; a tool that hangs past `timeout` seconds is a Timeout."""
        try:
            result = subprocess.run(argv, env=self.tool_env, capture_output=True, text=text, input=input,
                                    timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Timeout(f"{os.path.basename(argv[0])} did not finish within {timeout} s: {' '.join(argv)}") from None
        if check_rc and result.returncode != 0:
            said = result.stderr if text else result.stderr.decode("utf-8", "replace")
            raise CaseFailure(f"{' '.join(argv)} failed ({result.returncode}): {said.strip()}")
        return result

    # Windows.

    def find_windows(self, title):
        result = self.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$"], check_rc=False)
        return [int(w) for w in result.stdout.split()]

    def window_and_place(self, title):
        """(id, x, y, width, height) of the first visible window with that title, or None: one xdotool a look."""
        argv = ["xdotool", "search", "--onlyvisible", "--limit", "1", "--name", f"^{re.escape(title)}$",
                "getwindowgeometry", "--shell", "%1"]
        try:
            out = self.run(argv, check_rc=False, timeout=WINDOW_LOOK_LIMIT).stdout
        except Timeout:
            return None
        fields = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        try:
            return tuple(int(fields[name]) for name in ("WINDOW", "X", "Y", "WIDTH", "HEIGHT"))
        except (KeyError, ValueError):
            return None

    def wait_window(self, title, timeout=60):
        """The id of the window with that title, once the same one has stayed put for half a second.

        JUCE maps a first window and replaces it about 0.1 s later (the native title bar gets its own
        peer), and a slow app is mapped before openbox has placed it: the same window in the same
        place and size, look after look, is waited for (as x-session's wait-window does). Until one
        is up it is looked for less often, which leaves the cores to the app on a long wait.
        """
        start = time.monotonic()
        last, steady = None, 0
        while time.monotonic() < start + timeout:
            seen = self.window_and_place(title)
            steady = steady + 1 if seen and seen == last else 0
            if steady >= WINDOW_STEADY_LOOKS:
                return seen[0]
            last = seen
            early = time.monotonic() < start + WINDOW_SEARCH_EARLY
            time.sleep(WINDOW_LOOK_INTERVAL if seen or early else WINDOW_SEARCH_INTERVAL)
        raise Timeout(f"timed out after {timeout:.0f} s waiting for a window titled {title!r}"
                      + (" to stay put" if last else ""))

    def wait_no_window(self, title, timeout=30):
        wait_for(f"no window titled {title!r}", lambda: not self.find_windows(title), timeout)

    def geometry(self, window):
        """(x, y, width, height) of a window, in root coordinates.

        xwininfo rather than `xdotool getwindowgeometry`, which counts the frame's offset twice under openbox.
        """
        out = self.run(["xwininfo", "-id", str(window)]).stdout
        field = lambda name: int(re.search(rf"{name}:\s+(-?\d+)", out).group(1))
        return field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")

    def window_pid(self, window):
        return int(self.run(["xdotool", "getwindowpid", str(window)]).stdout.strip())

    # Input.

    def pointer(self):
        """Where the pointer is, in root coordinates."""
        out = self.run(["xdotool", "getmouselocation", "--shell"]).stdout
        return int(re.search(r"^X=(\d+)", out, re.M).group(1)), int(re.search(r"^Y=(\d+)", out, re.M).group(1))

    def move_to(self, x, y):
        # xdotool's --sync waits for the pointer to move, and gives up only after 15 s when it is there already
        # (a second click on the same button).
        if self.pointer() != (x, y):
            self.run(["xdotool", "mousemove", "--sync", str(x), str(y)])

    def click(self):
        time.sleep(0.15)
        # No --delay: xdotool would wait its 100 ms between clicks after the only one too.
        self.run(["xdotool", "click", "--delay", "0", "1"])

    def click_at(self, x, y):
        """A left click at root coordinates, with the pointer moved there first as a hand would."""
        self.move_to(x, y)
        self.click()

    def click_in(self, window, x, y):
        wx, wy, _, _ = self.geometry(window)
        self.click_at(wx + x, wy + y)

    def close_by_title_bar(self, window):
        """Clicks the close button openbox draws at the right end of the title bar."""
        self.point_at_close_button(window)
        self.click()

    def point_at_close_button(self, window):
        """Moves the pointer onto the close button openbox draws at the right end of the title bar."""
        frame = self.frame_of(window)
        fx, fy, fw, _ = self.geometry(frame)
        cx, cy, _, _ = self.geometry(window)
        title_bar = cy - fy
        check(title_bar > 8, f"the window has no title bar (client at {cy}, frame at {fy})")
        # openbox's default theme: the close button is the last of the title bar, square, as tall as the
        # title bar less its margins, and about that far from the frame's right edge.
        x, y = fx + fw - title_bar // 2, fy + title_bar // 2 - 1
        self.move_to(x, y)
        under = re.search(r"WINDOW=(\d+)", self.run(["xdotool", "getmouselocation", "--shell"]).stdout)
        check(under and self.frame_of(int(under.group(1))) == frame,
              f"the pointer at {x},{y} is not over the window's frame {frame}")

    def frame_of(self, window):
        """openbox's frame window: the ancestor just below the root."""
        current = window
        for _ in range(8):
            out = self.run(["xwininfo", "-children", "-id", str(current)]).stdout
            match = re.search(r"Parent window id: (0x[0-9a-f]+)(.*)", out)
            check(match, f"no parent for window {current}")
            parent = int(match.group(1), 16)
            if "(the root window)" in match.group(2):
                return current
            current = parent
        raise CaseFailure(f"window {window} is nested too deep")

    # Screenshots and OCR.

    def screenshot(self, window, path):
        self.run(["import", "-window", str(window), path])
        return path

    def record_screen(self, stem):
        """The whole screen, where the pointer is and which windows are up, for a case that went wrong."""
        self.run(["import", "-window", "root", stem + ".png"], check_rc=False)
        pointer = self.run(["xdotool", "getmouselocation"], check_rc=False).stdout
        stack = self.run(["wmctrl", "-l", "-G"], check_rc=False).stdout
        with open(stem + ".txt", "w") as f:
            f.write(f"pointer: {pointer}\nwindows (id desktop x y w h host title):\n{stack}")

    def is_blank(self, image):
        """True for a screenshot of one flat colour: a window mapped but not yet drawn."""
        colours = self.run(["identify", "-format", "%k", image]).stdout.strip()
        return colours.isdigit() and int(colours) <= 2

    def prepared_for_ocr(self, image, parts=()):
        """The screenshot as tesseract reads JUCE's text best: enlarged, grey and inverted (JUCE draws light on
        dark). An 8-bit PGM handed over in memory: writing the enlarged picture as a PNG took longer than
        reading it. With `parts` ((width, height, x, y), ...), only those rectangles, one below the other."""
        argv = ["convert", image]
        if parts:
            for width, height, x, y in parts:
                argv += ["(", "-clone", "0", "-crop", f"{width}x{height}+{x}+{y}", "+repage", ")"]
            argv += ["-delete", "0", "-append"]
        argv += ["-resize", f"{OCR_SCALE * 100}%", "-colorspace", "Gray", "-negate", "-depth", "8", "pgm:-"]
        return self.run(argv, timeout=OCR_LIMIT, text=False).stdout

    def tesseract(self, prepared, out, *args):
        """tesseract on a prepared picture, writing to `out` ("-": stdout) and the formats the args name; its
        stdout. A picture read before with the same args gives the same reading (it is a function of the
        bytes alone), taken from the cache."""
        formats = [a for a in args if a in OCR_FORMATS] if out != "-" else []
        key = None
        if self.ocr_cache:
            reader = self.ocr_reader or self.run(["tesseract", "--version"]).stdout
            self.ocr_reader = reader
            given = (reader, "-" if out == "-" else "files") + args
            key = hashlib.sha256(prepared + "\0".join(given).encode()).hexdigest()
            stored = os.path.join(self.ocr_cache, key)
            if os.path.isdir(stored):
                for fmt in formats:
                    shutil.copyfile(os.path.join(stored, f"out.{fmt}"), f"{out}.{fmt}")
                with open(os.path.join(stored, "stdout"), "rb") as f:
                    return f.read().decode("utf-8", "replace")
        argv = ["tesseract", "stdin", out] + list(args)
        said = self.run(argv, timeout=OCR_LIMIT, text=False, input=prepared).stdout
        if key:
            self.keep_reading(key, said, [(fmt, f"{out}.{fmt}") for fmt in formats])
        return said.decode("utf-8", "replace")

    def keep_reading(self, key, said, files):
        """Into the cache, whole or not at all: cases running side by side share it."""
        os.makedirs(self.ocr_cache, exist_ok=True)
        scratch = tempfile.mkdtemp(dir=self.ocr_cache, prefix=".new-")
        with open(os.path.join(scratch, "stdout"), "wb") as f:
            f.write(said)
        for fmt, path in files:
            shutil.copyfile(path, os.path.join(scratch, f"out.{fmt}"))
        try:
            os.rename(scratch, os.path.join(self.ocr_cache, key))
        except OSError:  # another case kept the same reading first
            shutil.rmtree(scratch, ignore_errors=True)

    def read_text(self, image):
        """Text tesseract reads off a screenshot; kept beside it as NN-stage.txt."""
        text = self.tesseract(self.prepared_for_ocr(image), "-", "--psm", "6")
        with open(image[:-4] + ".txt", "w") as f:
            f.write(text)
        return text

    def read_log_view(self, image):
        """As read_text, for a screenshot of the main window: its rows from the top down to the log view's last
        line of text, and the button strip, go to tesseract, not the empty rows between them (a log of a few
        lines leaves most of the window empty, which costs tesseract as much as text)."""
        # The window's size, and the bounding box of what is drawn inside the log view's frame.
        argv = ["convert", image, "-print", "%w %h ", "-gravity", "South", "-chop", f"0x{BUTTON_STRIP}",
                "-shave", f"{LOG_FRAME}x{LOG_FRAME}", "-print", "%@", "null:"]
        out = self.run(argv, check_rc=False).stdout
        found = re.match(r"(\d+) (\d+) \d+x(\d+)\+\d+\+(\d+)", out)
        if not found:
            return self.read_text(image)
        width, height, text_height, text_top = (int(n) for n in found.groups())
        log_bottom = height - BUTTON_STRIP
        rows = min(log_bottom, LOG_FRAME + text_top + text_height + LOG_TEXT_MARGIN) if text_height else 0
        parts = ([(width, rows, 0, 0)] if rows else []) + [(width, BUTTON_STRIP, 0, log_bottom)]
        text = self.tesseract(self.prepared_for_ocr(image, parts), "-", "--psm", "6")
        with open(image[:-4] + ".txt", "w") as f:
            f.write(text)
        return text

    def read_text_and_words(self, image):
        """As read_text, with the words' boxes from the same reading (NN-stage.tsv), for find_word."""
        stem = image[:-4]
        self.tesseract(self.prepared_for_ocr(image), stem, "--psm", "6", "txt", "tsv")
        with open(stem + ".txt", encoding="utf-8", errors="replace") as f:
            text = f.read()
        with open(stem + ".tsv", encoding="utf-8", errors="replace") as f:
            return text, f.read()

    def find_word(self, image, word, read=None):
        """Centre (x, y), in the image's pixels, of the first OCR'd word that matches, or None. `read` is the
        tsv of a block-of-text reading of this image already made."""
        # A block of text reads most labels; sparse text finds the ones a frame around them hides.
        prepared = None
        for mode in ("6", "11"):
            if mode == "6" and read is not None:
                tsv = read
            else:
                prepared = prepared or self.prepared_for_ocr(image)
                tsv = self.tesseract(prepared, "-", "--psm", mode, "tsv")
            spot = word_centre(tsv, word)
            if spot:
                return spot
        return None


def children(pid):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def descendants(pid):
    """The processes below `pid`, children first."""
    found, todo = [], [pid]
    while todo:
        below = children(todo.pop(0))
        found += below
        todo += below
    return found


def program_of(pid):
    """The file name of the program process `pid` runs, or None once it has gone."""
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None


def record_backtraces(root_pid, programs, path):
    """Every thread's stack in each process below `root_pid` that runs one of `programs` (file names), for a case
    in which the app seems stuck. Nothing is recorded where gdb is not installed."""
    if not shutil.which("gdb"):
        return
    with open(path, "w") as out:
        for pid in descendants(root_pid):
            exe = program_of(pid)
            if exe not in programs:
                continue
            out.write(f"== process {pid} ({exe})\n")
            out.flush()
            subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"], stdout=out,
                           stderr=subprocess.STDOUT, timeout=120, check=False)


class Shots:
    """Numbered screenshots of one case: NN-stage.png."""

    def __init__(self, desktop, out_dir):
        self.desktop = desktop
        self.out_dir = out_dir
        self.number = 0

    def take(self, window, stage):
        self.number += 1
        path = os.path.join(self.out_dir, f"{self.number:02d}-{stage}.png")
        return self.desktop.screenshot(window, path)

    def read(self, window, stage):
        return self.desktop.read_text(self.take(window, stage))


class Updater:
    """The app as a person sees it: its window, its button, its dialogs; and what it printed."""

    def __init__(self, desktop, processes, out_dir, app, launcher=None, env=None):
        self.desktop = desktop
        self.env = dict(desktop.env, **(env or {}))
        self.processes = processes
        self.out_dir = out_dir
        self.app = app
        self.launcher = launcher or []
        self.shots = Shots(desktop, out_dir)
        self.proc = None
        self.window = None
        self.pid = None
        self.dialog_read = {}  # dialog window -> (its screenshot, the words' boxes) of the reading that found its text

    def start(self, window=True, name=""):
        """Starts the app and waits for its window; with window=False only for its process, whose pid is then
        taken from the processes the launcher started. `name` sets its output's files apart from other runs'."""
        self.stdout_path = os.path.join(self.out_dir, f"{name}stdout.txt")
        self.stderr_path = os.path.join(self.out_dir, f"{name}stderr.txt")
        argv = self.launcher + [self.app]
        with open(os.path.join(self.out_dir, f"{name}command.txt"), "w") as f:
            f.write(" ".join(argv) + "\n")
        self.proc = self.processes.start(
            argv,
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=open(self.stdout_path, "wb"),
            stderr=open(self.stderr_path, "wb"),
        )
        if not window:
            self.pid = wait_for("the app's process", self.app_process, START_LIMIT, interval=0.02)
            self.processes.end_first(self.pid)
            return self
        try:
            self.window = self.desktop.wait_window(APP_TITLE, WINDOW_LIMIT)
        except Timeout as failure:
            self.desktop.record_screen(os.path.join(self.out_dir, "no-window"))
            record_backtraces(self.proc.pid, {os.path.basename(self.app)}, os.path.join(self.out_dir, "backtraces.txt"))
            failure.screen_kept = failure.stacks_kept = True
            raise
        self.pid = self.desktop.window_pid(self.window)
        self.processes.end_first(self.pid)
        return self

    def app_process(self):
        """The pid of the app among the processes its launcher started, or None while there is none."""
        program = os.path.basename(self.app)
        for pid in descendants(self.proc.pid) if self.launcher else [self.proc.pid]:
            if program_of(pid) == program:
                return pid
        return None

    def attach(self, stdout_path, stderr_path, beside):
        """An instance that what `beside` runs started itself: its window is the one titled as an idle app's
        while `beside` updates, and its output is in these files."""
        self.stdout_path, self.stderr_path = stdout_path, stderr_path
        self.window = self.desktop.wait_window(APP_TITLE, WINDOW_LIMIT)
        self.pid = self.desktop.window_pid(self.window)
        check(self.pid != beside.pid, "the first instance's window was taken for the second's")
        self.processes.end_first(self.pid)
        return self

    def bring_to_front(self):
        """Raises and focuses the window, for a case with two windows: a screenshot or a click of one
        the other covers would be the other's."""
        self.desktop.run(["xdotool", "windowactivate", "--sync", str(self.window)])

    # What the window shows.

    def log_text(self, stage):
        return self.desktop.read_log_view(self.shots.take(self.window, stage))

    def wait_log(self, stage, phrases, timeout=60, absent=()):
        """Screenshots the window until every phrase is in the log; returns the last OCR'd text."""
        last = {"text": ""}

        def probe():
            text = self.log_text(stage)
            last["text"] = text
            return all(contains(text, p) for p in phrases) and not any(contains(text, p) for p in absent)

        try:
            wait_for(f"the log to show {list(phrases)}" + (f" and not {list(absent)}" if absent else ""), probe, timeout,
                     interval=0.5)
        except Timeout as failure:
            raise Timeout(f"{failure}; the window last read:\n{last['text']}") from None
        return last["text"]

    def assert_log(self, text, present=(), absent=()):
        for phrase in present:
            check(contains(text, phrase), f"the log does not show {phrase!r}; it reads:\n{text}")
        for phrase in absent:
            check(not contains(text, phrase), f"the log shows {phrase!r}, which it must not; it reads:\n{text}")

    # Acting on it.

    def click_update(self):
        _, _, width, height = self.desktop.geometry(self.window)
        self.desktop.click_in(self.window, width // 2, height - BUTTON_STRIP // 2)

    def wait_dialog(self, stage, message, timeout=60):
        """The dialog's window once it shows `message`.

        On a loaded machine (or under a sanitizer) a dialog can be mapped before it has drawn, and
        JUCE may replace its first window: look the window up again for every screenshot, skip the
        blank ones, and read a drawn one up to DIALOG_READS times. Nothing is done to the screen
        meanwhile: the dialog must draw itself.
        """
        dialog = self.desktop.wait_window(DIALOG_TITLE, timeout)
        start = time.monotonic()
        text, reads, looks = "", 0, 0
        while reads < DIALOG_READS and time.monotonic() < start + DIALOG_DRAW_LIMIT:
            # It has stayed put for half a second: shot at once, and again after a pause if need be.
            if looks:
                time.sleep(DIALOG_BLANK_AGAIN if reads == 0 else DIALOG_READ_AGAIN)
            looks += 1
            windows = self.desktop.find_windows(DIALOG_TITLE)
            if len(windows) != 1:
                continue
            dialog = windows[0]
            image = self.shots.take(dialog, stage)
            if self.desktop.is_blank(image):
                continue
            reads += 1
            text, words = self.desktop.read_text_and_words(image)
            if contains(text, message):
                self.dialog_read[dialog] = (image, words)
                return dialog
        if not reads:
            raise Timeout(f"the dialog was still blank {DIALOG_DRAW_LIMIT} s after it was mapped (waiting for "
                          f"it to say {message!r})")
        raise CaseFailure(f"the dialog does not say {message!r}; it reads:\n{text}")

    def press_dialog_button(self, dialog, label):
        """Clicks the dialog's button where OCR finds its label: on the screenshot wait_dialog read it from, or
        on one taken now."""
        image, words = self.dialog_read.pop(dialog, (None, None))
        if image is None:
            image = self.shots.take(dialog, f"press-{label.lower()}")
        spot = self.desktop.find_word(image, label, words)
        check(spot, f"no {label!r} button found on the dialog ({image})")
        self.desktop.click_in(dialog, *spot)
        self.desktop.wait_no_window(DIALOG_TITLE, 30)

    def no_dialog(self):
        return not self.desktop.find_windows(DIALOG_TITLE)

    def close(self):
        """The title bar's close button, clicked once, as a person clicks it."""
        self.desktop.close_by_title_bar(self.window)

    def close_by_window_manager(self):
        self.desktop.run(["wmctrl", "-i", "-c", str(self.window)])

    def signal(self, number):
        os.kill(self.pid, number)

    # Ending.

    def wait_exit(self, timeout=60):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            stem = os.path.join(self.out_dir, "still-running")
            self.desktop.record_screen(stem)
            raise Timeout(f"the app did not exit within {timeout} s ({self.what_is_left(stem)}; "
                          "the screen then: still-running.png)", screen_kept=True) from None

    def what_is_left(self, stem):
        """Which of the app and what runs it is still there, with their stacks, for a run that did not end."""
        tree = subprocess.run(["ps", "-o", "pid,ppid,stat,wchan:24,etime,args", "--forest", "-s", str(self.proc.pid)],
                              capture_output=True, text=True).stdout
        with open(stem + "-processes.txt", "w") as f:
            f.write(tree)
            for pid in [self.pid] if self.pid else []:
                try:
                    for task in sorted(os.listdir(f"/proc/{pid}/task")):
                        with open(f"/proc/{pid}/task/{task}/comm") as comm, open(f"/proc/{pid}/task/{task}/wchan") as wchan:
                            f.write(f"thread {task} {comm.read().strip()}: waits in {wchan.read().strip() or '-'}\n")
                except OSError:
                    pass
        if self.pid and os.path.exists(f"/proc/{self.pid}"):
            return f"the app, pid {self.pid}, is still running: still-running-processes.txt"
        return "the app has ended, what started it has not: still-running-processes.txt"

    def is_running(self):
        return self.proc.poll() is None

    def stdout_lines(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines(keepends=True)

    def stderr_text(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


def fresh_dir(out_dir):
    """An empty out_dir, so that nothing an earlier run left there passes for this run's."""
    if os.path.isdir(out_dir):
        shutil.rmtree(out_dir)
    os.makedirs(out_dir)


def add_private_display_option(parser):
    parser.add_argument(ON_PRIVATE_DISPLAY, action="store_true", help=argparse.SUPPRESS)


def on_private_display(out_dir):
    """Runs this script again, with the same arguments, on a private X display with openbox.

    x-session starts Xvfb and openbox, keeps their logs in out_dir (xvfb.log, openbox.log), and ends
    both once the script has ended; the script, run with ON_PRIVATE_DISPLAY, then runs its case. It
    takes the place of this process, so CTest's timeout and signals reach the session.
    """
    argv = [sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:] + [ON_PRIVATE_DISPLAY]
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(X_SESSION, [X_SESSION, "--logs", out_dir, "--"] + argv)


def keep_the_scene(out_dir, failure, watched):
    """For a wait that ran out: the screen, and the stacks of the watched programs below this process."""
    stem = os.path.join(out_dir, "timed-out")
    try:
        if not failure.screen_kept and os.environ.get("DISPLAY"):
            Desktop().start().record_screen(stem)
        if not failure.stacks_kept:
            record_backtraces(os.getpid(), set(watched), stem + "-backtraces.txt")
    except (CaseFailure, OSError, subprocess.SubprocessError) as why:
        print(f"(what the case waited on could not all be kept: {why})", file=sys.stderr)


def run_case(name, body, out_dir, limit=300, watched=()):
    """Runs one case with fresh processes; leaves nothing running.

    The case gives up by itself after `limit` seconds, before CTest's own timeout could kill it
    unheard: it kills the app first (which may be mid-update), says why it gave up, and leaves its
    screenshots and output in out_dir. A case whose wait ran out (Timeout), or that gave up, also
    leaves the screen and the stacks of the `watched` programs (file names) as they were then.
    """
    processes = Processes()

    def give_up(*_):
        raise Timeout(f"the case took longer than {limit} s")

    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(limit)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(f"{name}: terminated"))
    try:
        body(processes, out_dir)
    except CaseFailure as failure:
        signal.alarm(0)
        if isinstance(failure, Timeout) and watched:
            keep_the_scene(out_dir, failure, watched)
        print(f"FAIL {name}: {failure}\n(screenshots and output in {out_dir})", file=sys.stderr)
        return 1
    finally:
        signal.alarm(0)
        processes.end_all()
    print(f"PASS {name}")
    return 0
