"""What the app tells the desktop over the session bus, and the window manager's view of its window.

On the case's own session bus (scripts/x-session starts one): python3-dbusmock's notification daemon,
which keeps every call made to it, and dbus-monitor, recording the launcher-entry signals docks read.
"""

import json
import os
import re
import socket
import subprocess
import threading
import time

import dbus
import dbus.lowlevel

from harness import Timeout, check

NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
MOCK = "org.freedesktop.DBus.Mock"
DESKTOP_ENTRY = "com.orvelle.VelmoraUpdater"
ICON = "velmora-updater"
LAUNCHER_URI = f"application://{DESKTOP_ENTRY}.desktop"
LAUNCHER_MATCH = "type='signal',interface='com.canonical.Unity.LauncherEntry',member='Update'"
DEMANDS_ATTENTION = "_NET_WM_STATE_DEMANDS_ATTENTION"
URGENCY_HINT = 1 << 8  # XUrgencyHint in WM_HINTS' flags


def session_bus():
    return dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])


class MockNotifications:
    """The desktop's notification service, as dbusmock's template serves it."""

    # What the template's service says it can do when not told otherwise: body markup among it.
    RENDERS_MARKUP = None
    # A service that shows a body as plain text, as the template serves one when told so.
    PLAIN_TEXT = "body actions"

    def __init__(self, processes, out_dir, capabilities=RENDERS_MARKUP, name=""):
        self.processes = processes
        self.log_path = os.path.join(out_dir, f"{name}{'-' if name else ''}notification-daemon.log")
        self.capabilities = capabilities
        self.bus = None

    def start(self, timeout=60):
        log = open(self.log_path, "wb")
        mock = ["/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon"]
        if self.capabilities is not None:
            mock += ["--parameters", json.dumps({"capabilities": self.capabilities})]
        self.proc = self.processes.start(mock, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.bus = session_bus()
        self._wait_owned(True, "come up", timeout)
        return self

    def stop(self, timeout=30):
        """The service goes, and its name with it, so that another can take it."""
        self.proc.terminate()
        self.proc.wait(timeout=timeout)
        self._wait_owned(False, "give up its name", timeout)

    def _wait_owned(self, owned, what, timeout):
        deadline = time.monotonic() + timeout
        while self.bus.name_has_owner(NOTIFICATIONS) != owned:
            if time.monotonic() >= deadline:
                raise Timeout(f"the mock notification daemon did not {what} within {timeout} s")
            time.sleep(0.1)

    def _mock(self):
        return dbus.Interface(self.bus.get_object(NOTIFICATIONS, NOTIFICATIONS_PATH), MOCK)

    def calls(self):
        """Each Notify call as a dict of its arguments, in the order they came."""
        names = ["app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints", "expire_timeout"]
        return [dict(zip(names, args)) for _, args in self._mock().GetMethodCalls("Notify")]

    def wait_calls(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        while len(calls := self.calls()) < count and time.monotonic() < deadline:
            time.sleep(0.2)
        return calls

    def invoke_default(self, notification_id):
        """The person clicks the notification: the service says its default action was taken."""
        self._mock().EmitSignal(NOTIFICATIONS, "ActionInvoked", "us", [dbus.UInt32(notification_id), "default"])


def unique_name_of(pid):
    """The session bus's unique name of the connection process `pid` holds, or None."""
    bus = session_bus()
    daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")
    for name in daemon.ListNames():
        if name.startswith(":"):
            try:
                if daemon.GetConnectionUnixProcessID(name) == pid:
                    return str(name)
            except dbus.DBusException:
                pass  # a connection that went meanwhile
    return None


def impersonate_default(notification_id, destination=None):
    """Another connection on the bus sends the signal the service sends when the person clicks the
    notification, with the id the service gave it: to every listener, or to `destination` alone."""
    bus = session_bus()
    signal = dbus.lowlevel.SignalMessage(NOTIFICATIONS_PATH, NOTIFICATIONS, "ActionInvoked")
    signal.append(dbus.UInt32(notification_id), "default", signature="us")
    if destination:
        signal.set_destination(destination)
    bus.send_message(signal)
    bus.flush()
    bus.close()


class SilentBus:
    """A session bus that hangs: it takes every connection and reads what it is sent, and never answers a word,
    not even to the authentication a client opens with."""

    def __init__(self, out_dir):
        self.path = os.path.join(out_dir, "silent-bus")
        self.address = f"unix:path={self.path}"
        self.accepted = 0

    def start(self):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen()
        threading.Thread(target=self._serve, daemon=True).start()
        return self

    def _serve(self):
        while True:
            connection, _ = self.listener.accept()
            self.accepted += 1
            threading.Thread(target=self._drain, args=(connection,), daemon=True).start()

    @staticmethod
    def _drain(connection):
        while connection.recv(4096):
            pass


def expect_one_notification(service, summary, body):
    """Exactly one Notify call, saying this, naming the app's icon and desktop entry, with a default action.
    Returns the id the service gave it (the template counts from 1)."""
    calls = service.wait_calls(1)
    time.sleep(1)  # a second call, should one be sent, is not in flight any more
    calls = service.calls()
    check(len(calls) == 1, f"expected one Notify call, got {len(calls)}: {calls}")
    call = calls[0]
    check(str(call["summary"]) == summary, f"the notification's summary is {str(call['summary'])!r}, not {summary!r}")
    check(str(call["body"]) == body, f"the notification's body is {str(call['body'])!r}, not {body!r}")
    check(str(call["hints"].get("desktop-entry", "")) == DESKTOP_ENTRY,
          f"the desktop-entry hint is missing or wrong: {dict(call['hints'])}")
    check(str(call["app_icon"]) == ICON, f"the notification names icon {str(call['app_icon'])!r}, not {ICON!r}")
    actions = [str(a) for a in call["actions"]]
    check("default" in actions[0::2], f"the notification has no default action: {actions}")
    return 1


class LauncherMonitor:
    """dbus-monitor on the session bus, recording every launcher-entry Update signal."""

    def __init__(self, processes, out_dir):
        self.path = os.path.join(out_dir, "launcher-entry.txt")
        self.processes = processes

    def start(self):
        out = open(self.path, "wb")
        self.proc = self.processes.start(["dbus-monitor", "--session", LAUNCHER_MATCH], stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT)
        time.sleep(0.5)  # its match is in place before the app can send
        return self

    def signals(self):
        """(time, uri, progress, visible) of each signal seen, in order."""
        with open(self.path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        seen = []
        for block in re.split(r"\n(?=signal )", text):
            head = re.match(r"signal time=([\d.]+) .*member=Update", block)
            if not head:
                continue
            uri = re.search(r'^\s+string "([^"]*)"', block, re.M)
            progress = re.search(r'string "progress"\s+variant\s+double ([\d.e+-]+)', block)
            visible = re.search(r'string "progress-visible"\s+variant\s+boolean (\w+)', block)
            seen.append((float(head.group(1)), uri and uri.group(1), progress and float(progress.group(1)),
                         visible and visible.group(1) == "true"))
        return seen


def expect_launcher_progress(monitor):
    """The launcher's progress rose from 0 to 1 during the update, at most 4 signals in any second, with the
    app's desktop entry; the last signal took it off the launcher."""
    signals = monitor.signals()
    check(len(signals) >= 3, f"expected the launcher's progress in several signals, got {signals}")
    check(all(uri == LAUNCHER_URI for _, uri, _, _ in signals), f"a signal names another entry: {signals}")
    values = [progress for _, _, progress, _ in signals]
    check(values[0] == 0.0 and values[-1] == 1.0, f"the progress does not go from 0 to 1: {values}")
    check(values == sorted(values), f"the progress fell on the way: {values}")
    check(len(set(values)) == len(values), f"a value was sent twice: {values}")
    check(all(visible for _, _, _, visible in signals[:-1]) and signals[-1][3] is False,
          f"the progress is not shown until the end and taken off then: {signals}")
    times = [t for t, _, _, _ in signals]
    for i, start in enumerate(times):
        within = [t for t in times[i:] if t < start + 1.0]
        check(len(within) <= 4, f"{len(within)} signals within a second from {start}: {times}")


def wm_state(desktop, window):
    return desktop.run(["xprop", "-id", str(window), "_NET_WM_STATE"]).stdout


def urgency_flag(desktop, window):
    """Whether the window's WM_HINTS carry the ICCCM urgency flag."""
    raw = desktop.run(["xprop", "-id", str(window), "-notype", "32x", " $0\n", "WM_HINTS"]).stdout
    match = re.search(r"0x([0-9a-f]+)", raw)
    return bool(match) and bool(int(match.group(1), 16) & URGENCY_HINT)


def expect_attention(desktop, window, wanted, stage, timeout=5):
    """xprop shows the window asking for attention (both the window manager's state and the urgency hint), or
    neither."""
    deadline = time.monotonic() + timeout
    while True:
        state, urgent = wm_state(desktop, window), urgency_flag(desktop, window)
        if (DEMANDS_ATTENTION in state) == wanted and urgent == wanted:
            return
        if time.monotonic() > deadline:
            check(False, f"{stage}: the window should {'' if wanted else 'not '}ask for attention; xprop: "
                         f"{state.strip()}; urgency hint {urgent}")
        time.sleep(0.2)


def active_window(desktop):
    raw = desktop.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"]).stdout
    match = re.search(r"window id # (0x[0-9a-f]+)", raw)
    return int(match.group(1), 16) if match else None


class OtherWindow:
    """Another program's window, given the focus, so that the app's window is not the active one."""

    TITLE = "another-window"

    def __init__(self, desktop, processes):
        self.desktop = desktop
        self.processes = processes

    def start(self):
        self.processes.start(["xmessage", "-title", self.TITLE, "-geometry", "+0+0", "another program"],
                             env=self.desktop.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.window = self.desktop.wait_window(self.TITLE)
        return self

    def focus(self):
        self.desktop.run(["xdotool", "windowactivate", "--sync", str(self.window)])
        check(active_window(self.desktop) == self.window, "the other window did not take the focus")
