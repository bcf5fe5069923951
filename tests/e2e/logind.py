"""A private system bus with python3-dbusmock's logind on it, for the cases about the sleep inhibitor.

The app reaches it as it reaches any system bus: through DBUS_SYSTEM_BUS_ADDRESS. The mock keeps a list
of the inhibitors it handed out and drops one once every copy of its descriptor is closed, as logind does.
"""

import os
import subprocess
import time

import dbus

from harness import Timeout, check

LOGIND = "org.freedesktop.login1"
LOGIND_PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
WHO = "VelmoraUpdater"

# An address no bus listens on: the app's "no system bus" path, whatever the machine runs.
NO_BUS = "unix:path=/nonexistent/velmora-test/system_bus_socket"


class MockLogind:
    def __init__(self, processes, out_dir):
        self.processes = processes
        self.out_dir = out_dir
        self.address = f"unix:path={os.path.join(out_dir, 'system_bus_socket')}"
        self.bus = None

    def start(self, timeout=60):
        log = open(os.path.join(self.out_dir, "system-bus.log"), "wb")
        # A bus of the session kind on a socket of its own: no policy file to install, and no
        # machine-wide system bus is touched.
        daemon = ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address={self.address}"]
        self.processes.start(daemon, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.bus = self._connect(timeout)
        mock = ["/usr/bin/python3", "-m", "dbusmock", "--template", "logind"]
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.processes.start(mock, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + timeout
        while not self.bus.name_has_owner(LOGIND):
            if time.monotonic() >= deadline:
                raise Timeout(f"the mock logind did not come up within {timeout} s")
            time.sleep(0.1)
        return self

    def _connect(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                return dbus.bus.BusConnection(self.address)
            except dbus.exceptions.DBusException:
                if time.monotonic() > deadline:
                    raise Timeout(f"no private system bus at {self.address} within {timeout} s") from None
                time.sleep(0.1)

    def env(self):
        return {"DBUS_SYSTEM_BUS_ADDRESS": self.address}

    def inhibitors(self):
        """(what, who, why, mode, uid, pid) of every inhibitor logind holds now."""
        manager = dbus.Interface(self.bus.get_object(LOGIND, LOGIND_PATH), MANAGER)
        return [tuple(str(f) if isinstance(f, dbus.String) else int(f) for f in i) for i in manager.ListInhibitors()]

    def expect_held(self, stage):
        """Exactly one inhibitor, the app's, blocking sleep."""
        held = self.inhibitors()
        ours = [i for i in held if i[1] == WHO]
        check(len(held) == 1 and len(ours) == 1, f"{stage}: expected one inhibitor from {WHO}, logind holds {held}")
        what, _, why, mode = ours[0][:4]
        check("sleep" in what.split(":"), f"{stage}: the inhibitor blocks {what!r}, not sleep")
        check(mode == "block" and why, f"{stage}: the inhibitor is {ours[0]}, not a blocking one with a reason")

    def expect_released(self, stage, timeout=5):
        """No inhibitor left; the mock notices a closed descriptor on its next turn, so allow it a moment."""
        deadline = time.monotonic() + timeout
        while (held := self.inhibitors()) and time.monotonic() < deadline:
            time.sleep(0.1)
        check(not held, f"{stage}: logind still holds {held}")
