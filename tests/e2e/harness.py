"""Drives the real VelmoraUpdater binary on a private X display, as a person would.

Every case runs on a private X display with openbox of its own (scripts/x-session),
starts the app (on the simulated Velmora when one is asked for), clicks with
xdotool, reads the screen with tesseract and keeps each screenshot under its
output directory, so a failure can be looked at afterwards. Every wait has a
deadline: a broken build fails, it does not hang.
"""

import argparse
import difflib
import os
import re
import shutil
import signal
import subprocess
import sys
import time

APP_TITLE = "VelmoraUpdater"
DIALOG_TITLE = "Firmware Update"
DIALOG_READS = 3  # drawn screenshots of a dialog read before its text counts as wrong
DIALOG_DRAW_LIMIT = 20  # seconds a mapped dialog may stay blank on a loaded machine
BUTTON_STRIP = 40  # the "Update Velmora" button fills the bottom 40 px of the window
WAIT_WINDOW_GRACE = 10  # seconds past its own deadline before a window wait counts as hung

X_SESSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "x-session")
ON_PRIVATE_DISPLAY = "--on-private-display"  # how a script run again by on_private_display knows it


class CaseFailure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailure(message)


def wait_for(what, probe, timeout, interval=0.2):
    """Calls probe() until it returns something truthy; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise CaseFailure(f"timed out after {timeout:.0f} s waiting for {what}")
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

    def __init__(self):
        self.display = None
        self.env = None
        self.tool_env = None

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

    def run(self, argv, check_rc=True, timeout=30):
        result = subprocess.run(argv, env=self.tool_env, capture_output=True, text=True, timeout=timeout)
        if check_rc and result.returncode != 0:
            raise CaseFailure(f"{' '.join(argv)} failed ({result.returncode}): {result.stderr.strip()}")
        return result

    # Windows.

    def find_windows(self, title):
        result = self.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$"], check_rc=False)
        return [int(w) for w in result.stdout.split()]

    def wait_window(self, title, timeout=60):
        """The id of the window with that title, once the same one has stayed put for half a second.

        JUCE maps a first window and replaces it about 0.1 s later (the native title bar gets its own
        peer), and a slow app is mapped before openbox has placed it: x-session's wait-window waits
        for both.
        """
        what = f"a window titled {title!r}"
        argv = [X_SESSION, "wait-window", "--timeout", str(timeout), f"^{re.escape(title)}$"]
        try:
            # The wait keeps its own deadline; this one is for a wait that hangs.
            result = self.run(argv, check_rc=False, timeout=timeout + WAIT_WINDOW_GRACE)
        except subprocess.TimeoutExpired:
            raise CaseFailure(f"the wait for {what} hung past {timeout:.0f} s") from None
        window = result.stdout.strip()
        check(result.returncode == 0 and window.isdigit(), f"timed out after {timeout:.0f} s waiting for {what}")
        return int(window)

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

    def move_to(self, x, y):
        self.run(["xdotool", "mousemove", "--sync", str(x), str(y)])

    def click(self):
        time.sleep(0.15)
        self.run(["xdotool", "click", "1"])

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

    def read_text(self, image):
        """Text tesseract reads off a screenshot (enlarged and inverted first: JUCE draws light on dark)."""
        prepared = image[:-4] + ".ocr.png"
        self.run(["convert", image, "-resize", "300%", "-colorspace", "Gray", "-negate", prepared])
        text = self.run(["tesseract", prepared, "-", "--psm", "6"], timeout=60).stdout
        with open(image[:-4] + ".txt", "w") as f:
            f.write(text)
        return text

    def find_word(self, image, word):
        """Centre (x, y), in the image's pixels, of the first OCR'd word that matches, or None."""
        prepared = image[:-4] + ".ocr.png"
        self.run(["convert", image, "-resize", "300%", "-colorspace", "Gray", "-negate", prepared])
        # A block of text reads most labels; sparse text finds the ones a frame around them hides.
        for mode in ("6", "11"):
            tsv = self.run(["tesseract", prepared, "-", "--psm", mode, "tsv"], timeout=60).stdout
            for row in tsv.splitlines()[1:]:
                cells = row.split("\t")
                if len(cells) < 12 or not cells[11].strip():
                    continue
                if normalise(cells[11]) == normalise(word):
                    left, top, width, height = (int(c) for c in cells[6:10])
                    return (left + width // 2) // 3, (top + height // 2) // 3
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


def record_backtraces(root_pid, program, path):
    """Every thread's stack in each `program` process below `root_pid`, for a case in which the app seems
    stuck. Nothing is recorded where gdb is not installed."""
    if not shutil.which("gdb"):
        return
    with open(path, "w") as out:
        for pid in descendants(root_pid):
            try:
                exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
            except OSError:
                continue
            if exe != program:
                continue
            out.write(f"== process {pid}\n")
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
            self.pid = wait_for("the app's process", self.app_process, 60, interval=0.02)
            self.processes.end_first(self.pid)
            return self
        try:
            self.window = self.desktop.wait_window(APP_TITLE, 90)
        except CaseFailure:
            self.desktop.record_screen(os.path.join(self.out_dir, "no-window"))
            record_backtraces(self.proc.pid, os.path.basename(self.app), os.path.join(self.out_dir, "backtraces.txt"))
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
        self.window = self.desktop.wait_window(APP_TITLE, 90)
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
        return self.shots.read(self.window, stage)

    def wait_log(self, stage, phrases, timeout=60, absent=()):
        """Screenshots the window until every phrase is in the log; returns the last OCR'd text."""
        last = {"text": ""}

        def probe():
            text = self.log_text(stage)
            last["text"] = text
            return all(contains(text, p) for p in phrases) and not any(contains(text, p) for p in absent)

        try:
            wait_for(f"the log to show {list(phrases)}", probe, timeout, interval=0.5)
        except CaseFailure as failure:
            raise CaseFailure(f"{failure}; the window last read:\n{last['text']}") from None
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
        text, reads = "", 0
        while reads < DIALOG_READS and time.monotonic() < start + DIALOG_DRAW_LIMIT:
            time.sleep(0.3 if reads == 0 else 1.0)
            windows = self.desktop.find_windows(DIALOG_TITLE)
            if len(windows) != 1:
                continue
            dialog = windows[0]
            image = self.shots.take(dialog, stage)
            if self.desktop.is_blank(image):
                continue
            reads += 1
            text = self.desktop.read_text(image)
            if contains(text, message):
                return dialog
        drawn = "" if reads else f" (still blank after {DIALOG_DRAW_LIMIT} s)"
        raise CaseFailure(f"the dialog does not say {message!r}{drawn}; it reads:\n{text}")

    def press_dialog_button(self, dialog, label):
        """Clicks the dialog's button where OCR finds its label."""
        image = self.shots.take(dialog, f"press-{label.lower()}")
        spot = self.desktop.find_word(image, label)
        check(spot, f"no {label!r} button found on the dialog")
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
            raise CaseFailure(f"the app did not exit within {timeout} s ({self.what_is_left(stem)}; "
                              "the screen then: still-running.png)") from None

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


def run_case(name, body, out_dir, limit=300):
    """Runs one case with fresh processes; leaves nothing running.

    The case gives up by itself after `limit` seconds, before CTest's own timeout could kill it
    unheard: it kills the app first (which may be mid-update), says why it gave up, and leaves its
    screenshots and output in out_dir.
    """
    processes = Processes()

    def give_up(*_):
        raise CaseFailure(f"the case took longer than {limit} s")

    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(limit)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(f"{name}: terminated"))
    try:
        body(processes, out_dir)
    except CaseFailure as failure:
        print(f"FAIL {name}: {failure}\n(screenshots and output in {out_dir})", file=sys.stderr)
        return 1
    finally:
        signal.alarm(0)
        processes.end_all()
    print(f"PASS {name}")
    return 0
