"""What the app keeps on disk, for the table of spoiled forms: a person's XDG folders, the spoils, and how what is
there is compared before and after a start.

The app keeps two things: the font record (fonts.stamp) and its folder of links in the cache folder, and the support
logs in the state folder. Its place locks are names in the abstract socket namespace, but older versions kept them as
files in the runtime folder, and those may still be there, in any state: the app must leave them alone. A Home holds a person's three folders at one
fixed path (the record names its folder by its path), beside a folder `outside` that stands for everything that is
not the app's: the files links lead to and another user's folders.
"""

import os
import random
import shutil
import stat
import subprocess

from harness import check

ANOTHER_UID = 12345  # a user that is not the one running the app
APP_FOLDER = "velmora-updater"
RECORD = "fonts.stamp"
FULL_DISK_SIZE = "256k"
FULL_DISK_INODES = 64  # for a disk with no inode left either
FILL_BLOCK = 4096
OLD_LOG = "velmora-updater-20250101-0000{:02d}-000.log"  # a support log of an earlier run, by its file name
OLD_RUNS = 24  # more than the app keeps, so that it removes the oldest
# The machine's own folders a record, a link or a folder may name: what they hold is looked at, never changed.
SYSTEM_FOLDERS = ["/", "/usr/share"]


def remove(path):
    """Whatever is at path, gone, links not followed."""
    if os.path.islink(path) or (os.path.lexists(path) and not os.path.isdir(path)):
        os.unlink(path)
    elif os.path.isdir(path):
        for root, dirs, _ in os.walk(path):
            for name in dirs:
                if not os.path.islink(os.path.join(root, name)):
                    os.chmod(os.path.join(root, name), 0o700)
        shutil.rmtree(path)


def write(path, data):
    remove(path)
    with open(path, "wb") as f:
        f.write(data)


def link(path, target):
    remove(path)
    os.symlink(target, path)


def fifo(path):
    remove(path)
    os.mkfifo(path)


def snapshot(top, leave_out=(), holders=()):
    """Every entry at and below top, links not followed: kind and mode, owner, size, time, target. The folders in
    leave_out (and what they hold) are not looked at; of those in holders, which hold them, only the kind, mode and
    owner count (making or removing a folder inside changes a folder's size and time)."""
    seen = {}
    if not os.path.lexists(top):
        return seen
    pending = [top]
    while pending:
        path = pending.pop()
        if path in leave_out:
            continue
        info = os.lstat(path)
        entry = (info.st_mode, info.st_uid) + (() if path in holders else (info.st_size, info.st_mtime_ns))
        if stat.S_ISLNK(info.st_mode):
            entry += (os.readlink(path),)
        seen[path] = entry
        if stat.S_ISDIR(info.st_mode):
            pending += [os.path.join(path, name) for name in os.listdir(path)]
    return seen


def differences(before, after):
    """What changed between two snapshots, in words."""
    said = [f"made: {p}" for p in sorted(after.keys() - before.keys())]
    said += [f"gone: {p}" for p in sorted(before.keys() - after.keys())]
    said += [f"changed: {p} {before[p]} -> {after[p]}" for p in sorted(before.keys() & after.keys()) if before[p] != after[p]]
    return said


def is_own_private_folder(path):
    """A real folder (not a link) of this user's that no other user may write to."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return False
    return stat.S_ISDIR(info.st_mode) and info.st_uid == os.geteuid() and info.st_mode & 0o022 == 0


class Home:
    def __init__(self, path):
        self.path = path
        self.cache, self.state, self.runtime, self.outside = (os.path.join(path, n) for n in
                                                              ("cache", "state", "runtime", "outside"))
        self.fonts = os.path.join(self.cache, APP_FOLDER)
        self.record = os.path.join(self.fonts, RECORD)
        self.locks = os.path.join(self.runtime, APP_FOLDER)
        self.logs = os.path.join(self.state, APP_FOLDER)
        self.other_user = os.path.join(self.outside, "another-user")
        self.mounts = []
        self.good_record = b""
        self.good_links = []

    def env(self):
        return {"XDG_CACHE_HOME": self.cache, "XDG_STATE_HOME": self.state, "XDG_RUNTIME_DIR": self.runtime}

    def own_folders(self):
        """The app's own folders, and what the desktop's libraries keep in the runtime folder (dconf's)."""
        return (self.fonts, self.locks, self.logs, os.path.join(self.runtime, "dconf"))

    def outside_snapshot(self):
        """Everything of the home but the app's own folders."""
        return snapshot(self.path, leave_out=self.own_folders(), holders=(self.cache, self.state, self.runtime))

    def make(self):
        """The folders before a first start, and what lies outside the app's."""
        for folder in (self.cache, self.state, self.runtime, self.outside):
            os.makedirs(folder, mode=0o700)
        os.makedirs(os.path.join(self.outside, "fonts"))
        shutil.copy("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", os.path.join(self.outside, "fonts", "a.ttf"))
        write(os.path.join(self.outside, "a-file"), b"not the app's\n")
        os.mkfifo(os.path.join(self.outside, "a-fifo"))
        os.makedirs(self.other_user, mode=0o700)

    def keep_as_good(self, good):
        """Once a first start has made everything, a copy of it all that each row starts from."""
        with open(self.record, "rb") as f:
            self.good_record = f.read()
        self.good_links = self.links(self.link_folder())
        check(self.good_links, f"the first start made no links in {self.link_folder()}")
        check(not os.path.lexists(self.locks), f"the first start made a lock folder, {self.locks}")
        self.plant_old_locks()
        # Another user's folders, one like each of the app's, with what the app would keep there.
        for name, mine in (("fonts", self.link_folder()), ("locks", self.locks), ("logs", self.logs)):
            theirs = os.path.join(self.other_user, name)
            subprocess.run(["cp", "-a", mine, theirs], check=True)
            subprocess.run(["chown", "-hR", f"{ANOTHER_UID}:{ANOTHER_UID}", theirs], check=True)
        os.chown(self.other_user, ANOTHER_UID, ANOTHER_UID)
        remove(good)
        subprocess.run(["cp", "-a", self.path, good], check=True)

    def restore(self, good):
        self.clear()
        subprocess.run(["cp", "-a", good, self.path], check=True)

    def unmount(self):
        while self.mounts:
            subprocess.run(["umount", "-l", self.mounts.pop()], check=False)

    def clear(self):
        self.unmount()
        remove(self.path)

    def link_folder(self):
        """The link folder the good record names."""
        if not self.good_record:
            with open(self.record, "rb") as f:
                self.good_record = f.read()
        return self.good_record.split(b"\n", 1)[0].decode()

    def links(self, folder):
        """Each link of a link folder and where it leads."""
        return sorted((n, os.readlink(os.path.join(folder, n))) for n in os.listdir(folder))

    def record_naming(self, folder):
        """The good record with its first line naming another folder."""
        return folder.encode() + b"\n" + self.good_record.split(b"\n", 1)[1]

    def plant_old_locks(self):
        """The lock folder and file an older version left in the runtime folder, as it made them."""
        os.makedirs(self.locks, mode=0o700)
        old = os.path.join(self.locks, "bus-1-port-1.lock")
        write(old, b"")
        os.chmod(old, 0o600)

    def lock_files(self):
        return sorted(os.path.join(self.locks, n) for n in os.listdir(self.locks)) if os.path.isdir(self.locks) else []

    def full_disk(self, folder, no_inodes=False):
        """A small tmpfs on folder (emptied first), filled until nothing more fits."""
        remove(folder)
        os.makedirs(folder, mode=0o700)
        options = f"size={FULL_DISK_SIZE},mode=0700" + (f",nr_inodes={FULL_DISK_INODES}" if no_inodes else "")
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder], check=True)
        self.mounts.append(folder)
        try:
            with open(os.path.join(folder, "filler"), "wb") as f:
                while True:
                    f.write(b"x" * FILL_BLOCK)
                    f.flush()
        except OSError:
            pass
        for n in range(FULL_DISK_INODES if no_inodes else 0):
            try:
                open(os.path.join(folder, f"filler-{n}"), "wb").close()
            except OSError:
                break


def system_names():
    """The names in the machine's own folders, which no row may add to."""
    return {folder: set(os.listdir(folder)) for folder in SYSTEM_FOLDERS}


def check_system_untouched(before):
    """Nothing of the app's was made in the machine's own folders; what was is removed again, and the row fails."""
    made = {folder: set(os.listdir(folder)) - names for folder, names in before.items()}
    apps = [os.path.join(folder, n) for folder, names in made.items() for n in names
            if n.endswith(".lock") or n.startswith(("velmora", "fonts"))]
    for path in apps:
        remove(path)
    check(not apps, f"the app made {apps} in the machine's own folders (removed again)")


# --- The spoils -------------------------------------------------------------------------------------------

# What a row expects of the thing it spoiled once the app has run.
REPAIRED = "repaired"  # the font record and link folder are as a good first start makes them
LEFT_ALONE = "left alone"  # exactly as it was spoiled
FULL = "full disk"  # nothing half-made: no temporary names, the record whole or absent
REPAIRED_OR_LEFT = "repaired or left alone"  # as it was, or now a private folder of this user's


class Spoil:
    """One row of one column: what it does to which thing, and what the thing must be once the app has run."""

    def __init__(self, what, thing, apply, expect=REPAIRED, system=False):
        self.what = what
        self.thing = thing  # Home -> the path of the spoiled thing
        self.apply = apply
        self.expect = expect
        self.system = system  # it names one of the machine's own folders, which an app that follows it may write in

    def __str__(self):
        return self.what


def random_bytes(size):
    """The same bytes at every run."""
    return random.Random(29).randbytes(size)


def nul_bytes(h):
    good = h.good_record
    return good[:5] + b"\0" + good[5:]


def link_folder(h):
    return h.link_folder()


def in_link_folder(name):
    return lambda h: os.path.join(h.link_folder(), name)


def empty_folder(path):
    for name in os.listdir(path):
        remove(os.path.join(path, name))


def leftovers(h):
    """What failed and killed starts leave: a temporary record and link folder of long ago, and a link folder no
    record names."""
    write(os.path.join(h.fonts, "fonts.stamp.99999"), h.good_record[:10])
    os.makedirs(os.path.join(h.fonts, ".fonts-Ab12Cd"))
    os.symlink(os.path.join(h.outside, "fonts", "a.ttf"), os.path.join(h.fonts, ".fonts-Ab12Cd", "regular.ttf"))
    subprocess.run(["cp", "-a", h.link_folder(), os.path.join(h.fonts, "fonts-0123456789abcdef")], check=True)
    past = (1_700_000_000, 1_700_000_000)
    for name in ("fonts.stamp.99999", ".fonts-Ab12Cd"):
        os.utime(os.path.join(h.fonts, name), past, follow_symlinks=False)


def spoil_record(h, data):
    write(h.record, data)


def old_runs(h, spoiled):
    """OLD_RUNS support logs of earlier runs, the oldest ones spoiled: the app removes those beyond what it keeps."""
    for n in range(OLD_RUNS):
        path = os.path.join(h.logs, OLD_LOG.format(n))
        if n < len(spoiled):
            spoiled[n](h, path)
        else:
            write(path, b"an earlier run\n")


def full_disk_for(folder, no_inodes):
    return lambda h: h.full_disk(folder(h), no_inodes)


FONT_SPOILS = [
    Spoil("a full disk, nothing kept yet", lambda h: h.fonts, full_disk_for(lambda h: h.cache, False), FULL),
    Spoil("a full disk, no inode left either", lambda h: h.fonts, full_disk_for(lambda h: h.cache, True), FULL),
    Spoil("record missing", lambda h: h.record, lambda h: remove(h.record)),
    Spoil("record empty", lambda h: h.record, lambda h: spoil_record(h, b"")),
    Spoil("record of random bytes", lambda h: h.record, lambda h: spoil_record(h, random_bytes(300))),
    Spoil("record with NUL bytes", lambda h: h.record, lambda h: spoil_record(h, nul_bytes(h))),
    Spoil("record cut short", lambda h: h.record, lambda h: spoil_record(h, h.good_record[: len(h.good_record) // 2])),
    Spoil("record naming /", lambda h: h.record, lambda h: spoil_record(h, h.record_naming("/")), system=True),
    Spoil("record naming /usr/share", lambda h: h.record, lambda h: spoil_record(h, h.record_naming("/usr/share")), system=True),
    Spoil("record naming another user's link folder", lambda h: h.record,
          lambda h: spoil_record(h, h.record_naming(os.path.join(h.other_user, "fonts")))),
    Spoil("record a link to a folder", lambda h: h.record, lambda h: link(h.record, "/usr/share"), system=True),
    Spoil("record a dangling link", lambda h: h.record, lambda h: link(h.record, os.path.join(h.outside, "gone"))),
    Spoil("record a FIFO", lambda h: h.record, lambda h: fifo(h.record)),
    Spoil("record owned by another uid", lambda h: h.record, lambda h: os.chown(h.record, ANOTHER_UID, ANOTHER_UID)),
    Spoil("record unreadable", lambda h: h.record, lambda h: os.chmod(h.record, 0)),
    Spoil("link folder missing, leftovers of failed and killed starts beside it", link_folder,
          lambda h: (leftovers(h), remove(h.link_folder()))),
    Spoil("link folder's links gone, the record intact", link_folder, lambda h: empty_folder(h.link_folder())),
    Spoil("link folder holding a link to a folder", link_folder,
          lambda h: link(os.path.join(h.link_folder(), "regular.ttf"), "/"), system=True),
    Spoil("link folder holding a dangling link", link_folder,
          lambda h: link(os.path.join(h.link_folder(), "bold.ttf"), os.path.join(h.outside, "gone.ttf"))),
    Spoil("link folder a FIFO", link_folder, lambda h: fifo(h.link_folder())),
    Spoil("link folder a link to another user's", link_folder,
          lambda h: link(h.link_folder(), os.path.join(h.other_user, "fonts"))),
    # This user may not empty another's folder: it stays, and JUCE scans as usual.
    Spoil("link folder owned by another uid", link_folder,
          lambda h: os.chown(h.link_folder(), ANOTHER_UID, ANOTHER_UID), LEFT_ALONE),
    Spoil("link folder of mode 0777", link_folder, lambda h: os.chmod(h.link_folder(), 0o777)),
    Spoil("link folder unreadable", link_folder, lambda h: os.chmod(h.link_folder(), 0)),
    Spoil("app's cache folder a link to /usr/share", lambda h: h.fonts, lambda h: link(h.fonts, "/usr/share"), system=True),
    Spoil("app's cache folder owned by another uid", lambda h: h.fonts,
          lambda h: os.chown(h.fonts, ANOTHER_UID, ANOTHER_UID), LEFT_ALONE),
    Spoil("app's cache folder unwritable, its record good", lambda h: h.fonts, lambda h: os.chmod(h.fonts, 0o500),
          LEFT_ALONE),
    Spoil("cache folder of mode 0777", lambda h: h.cache, lambda h: os.chmod(h.cache, 0o777), LEFT_ALONE),
    Spoil("cache folder owned by another uid", lambda h: h.cache,
          lambda h: os.chown(h.cache, ANOTHER_UID, ANOTHER_UID), LEFT_ALONE),
]


def lock_file(h):
    files = h.lock_files()
    return files[0] if files else os.path.join(h.locks, "bus-1-port-1.lock")


def lock(what, apply, thing=lambda h: h.locks, system=False):
    """The app no longer reads or makes lock files: whatever an older version left there stays as it is."""
    return Spoil(what, thing, apply, LEFT_ALONE, system)


LOCK_SPOILS = [
    lock("lock folder on a full disk", full_disk_for(lambda h: h.runtime, False)),
    lock("lock folder on a full disk, no inode left", full_disk_for(lambda h: h.runtime, True)),
    lock("lock folder missing", lambda h: remove(h.locks)),
    lock("lock folder empty", lambda h: empty_folder(h.locks)),
    lock("lock folder a file of random bytes", lambda h: write(h.locks, random_bytes(300))),
    lock("lock folder a file of NUL bytes", lambda h: write(h.locks, b"\0" * 300)),
    lock("lock folder a link to /", lambda h: link(h.locks, "/"), system=True),
    lock("lock folder a link to /usr/share", lambda h: link(h.locks, "/usr/share"), system=True),
    lock("lock folder a link to another user's", lambda h: link(h.locks, os.path.join(h.other_user, "locks"))),
    lock("lock folder a dangling link", lambda h: link(h.locks, os.path.join(h.outside, "gone"))),
    lock("lock folder a FIFO", lambda h: fifo(h.locks)),
    lock("lock folder owned by another uid", lambda h: os.chown(h.locks, ANOTHER_UID, ANOTHER_UID)),
    lock("lock folder of mode 0777", lambda h: os.chmod(h.locks, 0o777)),
    lock("lock folder unreadable", lambda h: os.chmod(h.locks, 0)),
    lock("lock folder unwritable", lambda h: os.chmod(h.locks, 0o500)),
    lock("lock file empty", lambda h: write(lock_file(h), b""), lock_file),
    lock("lock file of random bytes", lambda h: write(lock_file(h), random_bytes(300)), lock_file),
    lock("lock file of NUL bytes", lambda h: write(lock_file(h), b"\0" * 300), lock_file),
    lock("lock file a link to a folder", lambda h: link(lock_file(h), "/usr/share"), lock_file, system=True),
    lock("lock file a dangling link", lambda h: link(lock_file(h), os.path.join(h.outside, "gone")), lock_file),
    lock("lock file a FIFO", lambda h: fifo(lock_file(h)), lock_file),
    lock("lock file owned by another uid", lambda h: os.chown(lock_file(h), ANOTHER_UID, ANOTHER_UID), lock_file),
    lock("lock file of mode 0777", lambda h: os.chmod(lock_file(h), 0o777), lock_file),
    lock("lock file unreadable", lambda h: os.chmod(lock_file(h), 0), lock_file),
    lock("lock file unwritable", lambda h: os.chmod(lock_file(h), 0o400), lock_file),
]


def log(what, apply, thing=lambda h: h.logs, system=False):
    return Spoil(what, thing, apply, REPAIRED_OR_LEFT, system)


LOG_SPOILS = [
    log("support log folder on a full disk", full_disk_for(lambda h: h.state, False)),
    log("support log folder on a full disk, no inode left", full_disk_for(lambda h: h.state, True)),
    log("support log folder missing", lambda h: remove(h.logs)),
    log("support log folder empty", lambda h: empty_folder(h.logs)),
    log("support log folder a file of random bytes", lambda h: write(h.logs, random_bytes(300))),
    log("support log folder a file of NUL bytes", lambda h: write(h.logs, b"\0" * 300)),
    log("support log folder a link to /", lambda h: link(h.logs, "/"), system=True),
    log("support log folder a link to /usr/share", lambda h: link(h.logs, "/usr/share"), system=True),
    log("support log folder a link to another user's", lambda h: link(h.logs, os.path.join(h.other_user, "logs"))),
    log("support log folder a dangling link", lambda h: link(h.logs, os.path.join(h.outside, "gone"))),
    log("support log folder a FIFO", lambda h: fifo(h.logs)),
    log("support log folder owned by another uid", lambda h: os.chown(h.logs, ANOTHER_UID, ANOTHER_UID)),
    log("support log folder of mode 0777", lambda h: os.chmod(h.logs, 0o777)),
    log("support log folder unreadable", lambda h: os.chmod(h.logs, 0)),
    log("support log folder unwritable", lambda h: os.chmod(h.logs, 0o500)),
    log("old support logs: a FIFO, links to a file outside and to a folder, one unreadable",
        lambda h: old_runs(h, [lambda h, p: fifo(p), lambda h, p: link(p, os.path.join(h.outside, "a-file")),
                               lambda h, p: link(p, "/usr/share"), lambda h, p: (write(p, b"x"), os.chmod(p, 0))]),
        system=True),
    log("old support logs: empty, random bytes, NUL bytes, cut short",
        lambda h: old_runs(h, [lambda h, p: write(p, b""), lambda h, p: write(p, random_bytes(300)),
                               lambda h, p: write(p, b"\0" * 300), lambda h, p: write(p, b"Orvelle Vel")])),
]


def zipped(columns):
    """One round per row index: that row of each column that has one."""
    return [[column[n] for column in columns if n < len(column)] for n in range(max(len(c) for c in columns))]


def rounds():
    """The table, one app start per round: the round's spoil of each column. The columns keep to folders of their
    own, so that no spoil changes what another does. The rounds whose spoils name the machine's own folders come
    first."""
    columns = (FONT_SPOILS, LOCK_SPOILS, LOG_SPOILS)
    return (zipped([[s for s in c if s.system] for c in columns]) +
            zipped([[s for s in c if not s.system] for c in columns]))


def rounds_of_part(part, parts):
    """The rounds (numbered) one of `parts` cases runs, about as many for each. Those that name the machine's own
    folders all go to the first, so that what appears there during its run can only be its own app's doing."""
    shares = [[] for _ in range(parts)]
    for n, spoils in enumerate(rounds()):
        if any(spoil.system for spoil in spoils):
            shares[0].append((n, spoils))
        else:
            min(shares, key=len).append((n, spoils))
    return shares[part]


def expect_after(h, spoil, before):
    """What the spoiled thing is once the app has run, against `before`, its snapshot as spoiled."""
    path = spoil.thing(h)
    now = snapshot(path)
    if spoil.expect == LEFT_ALONE:
        check(now == before, f"{spoil}: {path} was changed: " + "; ".join(differences(before, now)))
    elif spoil.expect == REPAIRED_OR_LEFT:
        check(now == before or is_own_private_folder(path),
              f"{spoil}: {path} is neither left as it was nor a private folder of this user's: "
              + "; ".join(differences(before, now)))
    elif spoil.expect == REPAIRED:
        expect_fonts_as_made(h, spoil)
    elif spoil.expect == FULL:
        expect_nothing_half_made(h, spoil)


def expect_fonts_as_made(h, spoil):
    """The app's cache folder as a good first start leaves it: a private folder holding the record and the one
    link folder it names, with the good links."""
    check(is_own_private_folder(h.fonts), f"{spoil}: {h.fonts} is not a private folder of this user's")
    folder = h.link_folder()
    names = sorted(os.listdir(h.fonts))
    check(names == sorted([RECORD, os.path.basename(folder)]), f"{spoil}: the app's cache folder holds {names}")
    with open(h.record, "rb") as f:
        record = f.read()
    check(record == h.good_record, f"{spoil}: the record is not made again as it was:\n{record[:300]!r}")
    check(is_own_private_folder(folder), f"{spoil}: {folder} is not a private folder of this user's")
    links = h.links(folder)
    check(links == h.good_links, f"{spoil}: the link folder holds {links}, not {h.good_links}")


def expect_nothing_half_made(h, spoil):
    """On a full disk: no temporary name is left, the record is whole or absent, and a link folder whole."""
    names = os.listdir(h.fonts) if os.path.isdir(h.fonts) else []
    temporary = [n for n in names if n.startswith((".fonts-", RECORD + "."))]
    check(not temporary, f"{spoil}: temporary names left: {temporary}")
    if RECORD in names:
        with open(h.record, "rb") as f:
            check(f.read() == h.good_record, f"{spoil}: a half record is left")
    for name in names:
        if name.startswith("fonts-"):
            links = os.listdir(os.path.join(h.fonts, name))
            check(1 <= len(links) <= 2, f"{spoil}: a half link folder is left: {name} holds {links}")


def listing(top):
    """ls -lR of a folder, for the row's own files."""
    return subprocess.run(["ls", "-laR", top], capture_output=True, text=True).stdout
