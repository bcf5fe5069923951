"""What the app asks of the X server, recorded on the wire.

xtrace stands between the app and the case's X server as a display of its own
and writes down every request the app sends. The cases read from it what the
screen cannot show: the sizes the app asked for each of its windows, in order.
"""

import atexit
import os
import re

from harness import check

PROXY_DISPLAY_OFFSET = 1000  # the proxy's display: the case's own, moved out of x-session's range

_REQUEST = re.compile(r"^\d+:<:[0-9a-f]+:\s*\d+: Request\(\d+\): (\w+) (?:window|drawable)=(0x[0-9a-f]+)(.*)$")
_SIZE = re.compile(r"\bwidth=(\d+) height=(\d+)\b")


class XRecord:
    def __init__(self, desktop, out_dir):
        display = desktop.env["DISPLAY"]
        number = int(display.lstrip(":").split(".")[0])
        self.display = display
        self.proxy = f":{number + PROXY_DISPLAY_OFFSET}"
        self.path = os.path.join(out_dir, "xtrace.txt")
        # xtrace leaves its display's socket behind.
        atexit.register(self._remove_socket, f"/tmp/.X11-unix/X{number + PROXY_DISPLAY_OFFSET}")

    @staticmethod
    def _remove_socket(path):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass

    def launcher(self):
        """The words that put the proxy before a command; it hands the command its display."""
        return ["xtrace", "--nocopyauthentication", "--display", self.display, "--fakedisplay", self.proxy,
                "--outfile", self.path, "--"]

    def sizes_of_mapped_windows(self):
        """{window: [(width, height), ...]}: every size asked for each window the app mapped, in order."""
        check(os.path.exists(self.path), f"xtrace left no record at {self.path}")
        asked, mapped = {}, set()
        with open(self.path, errors="replace") as f:
            for line in f:
                request = _REQUEST.match(line)
                if not request:
                    continue
                name, window, rest = request.groups()
                if name == "MapWindow":
                    mapped.add(window)
                # Every window is made 1 x 1 and then configured: the sizes that count are the configured ones.
                size = _SIZE.search(rest) if name == "ConfigureWindow" else None
                if size:
                    asked.setdefault(window, []).append((int(size.group(1)), int(size.group(2))))
        return {window: sizes for window, sizes in asked.items() if window in mapped}
