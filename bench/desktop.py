"""The desktop program's start-up and idle figures, taken on the X display of the session
(Xvfb under bench/run.sh): the time from starting the process until the X server maps its
window and until the page is drawn in it, the memory of the program and its web engine
processes while it sits idle in the tray, and the time a later start (as from the desktop's
menu) takes to show the running program's page.

Standard library only: the X events come from libX11 through ctypes, the memory from /proc.
"""

from __future__ import annotations

import ctypes
import os
import select
import signal
import subprocess
import time

TITLE = b"Orbitfolio Cloud Sync"
_MAP_NOTIFY = 19
_CLIENT_MESSAGE = 33
_SUBSTRUCTURE_NOTIFY_MASK = 1 << 19


class _XMapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    # XEvent is a union padded to 24 longs.
    _fields_ = [("type", ctypes.c_int), ("xmap", _XMapEvent), ("pad", ctypes.c_long * 24)]


class _XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, as far as they are read here.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


_Z_PIXMAP = 2
_ALL_PLANES = 0xFFFFFFFF
# The page is dark text on white. A window not drawn yet is black under Xvfb (no background),
# an empty web view white without text: the page is there when most of the window is light and
# a few hundred pixels are dark.
# Only the green channel is read (text and white differ there, and the blue of the buttons is
# neither dark nor light in it), through byte tables, so that a look costs about a millisecond.
_DARK_PIXELS_OF_A_DRAWN_PAGE = 400
_LIGHT_SHARE_OF_A_DRAWN_PAGE = 0.5
_DARK = bytes(1 if v < 96 else 0 for v in range(256))
_LIGHT = bytes(1 if v > 224 else 0 for v in range(256))


class MapWatcher:
    """Sees every top-level window the X server maps. Without a window manager (Xvfb) the
    program's windows are children of the root window, so one event mask on the root covers
    them; a MapNotify arrives when the server has made the window viewable."""

    def __init__(self) -> None:
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.x.XPending.argtypes = [ctypes.c_void_p]
        self.x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XEvent)]
        self.x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(_XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XSetErrorHandler.restype = ctypes.c_void_p
        # A window that goes away between two looks must not end the process (Xlib's default).
        self._on_error = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        self.x.XSetErrorHandler(self._on_error)
        # On the busy shared machine a connection is now and then refused for a moment (seen
        # between two rounds while the server was up): a few tries before giving up.
        self.display = None
        for _ in range(50):
            self.display = self.x.XOpenDisplay(None)
            if self.display:
                break
            time.sleep(0.1)
        if not self.display:
            raise RuntimeError("cannot open the X display " + os.environ.get("DISPLAY", "(DISPLAY unset)"))
        root = self.x.XDefaultRootWindow(self.display)
        self.x.XSelectInput(self.display, root, _SUBSTRUCTURE_NOTIFY_MASK)
        self.x.XFlush(self.display)
        self.fd = self.x.XConnectionNumber(self.display)

    def close(self) -> None:
        self.x.XCloseDisplay(self.display)

    def drain(self) -> None:
        event = _XEvent()
        while self.x.XPending(self.display):
            self.x.XNextEvent(self.display, ctypes.byref(event))

    def _name(self, window: int) -> bytes:
        name = ctypes.c_char_p()
        if not self.x.XFetchName(self.display, window, ctypes.byref(name)) or not name.value:
            return b""
        value = name.value
        self.x.XFree(name)
        return value

    def wait_for_window(self, title: bytes, deadline: float) -> tuple[float, int] | None:
        """The monotonic time at which a window with this title was mapped, and the window; or
        None."""
        event = _XEvent()
        while True:
            while self.x.XPending(self.display):
                self.x.XNextEvent(self.display, ctypes.byref(event))
                if event.type == _MAP_NOTIFY and not event.xmap.override_redirect:
                    seen = time.monotonic()
                    if self._name(event.xmap.window) == title:
                        return seen, event.xmap.window
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            select.select([self.fd], [], [], min(left, 0.5))


    def close_request(self, window: int) -> None:
        """WM_DELETE_WINDOW, as a window manager's close button sends it: the program hides."""
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                      ctypes.POINTER(_XClientMessageEvent)]
        event = _XClientMessageEvent()
        event.type = _CLIENT_MESSAGE
        event.window = window
        event.message_type = self.x.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = self.x.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        self.x.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        self.x.XSync(self.display, 0)

    def _page_drawn(self, window: int, width: int, height: int) -> bool:
        image = self.x.XGetImage(self.display, window, 0, 0, width, height, _ALL_PLANES, _Z_PIXMAP)
        if not image:
            return False
        try:
            img = image.contents
            if img.bits_per_pixel != 32:
                raise RuntimeError(f"only 32-bit pixels are read, not {img.bits_per_pixel}")
            data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
            green = data[1::4]
            dark = green.translate(_DARK).count(1)
            light = green.translate(_LIGHT).count(1)
            return dark >= _DARK_PIXELS_OF_A_DRAWN_PAGE and light >= _LIGHT_SHARE_OF_A_DRAWN_PAGE * len(green)
        finally:
            self.x.XDestroyImage(image)

    def wait_until_drawn(self, window: int, deadline: float, width: int = 600, height: int = 540) -> float | None:
        """The monotonic time at which the window first shows a drawn page, or None. Looks
        every 10 ms, so the figure may be late by that much."""
        while time.monotonic() < deadline:
            self.x.XSync(self.display, 0)
            seen = time.monotonic()
            if self._page_drawn(window, width, height):
                return seen
            time.sleep(0.01)
        return None


def session_processes(sid: int) -> list[int]:
    """Every process of the session the program leads: the program and its web engine."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                # The command name may hold blanks; the fields after its ")" are fixed.
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[3]) == sid:  # field 6 of stat: the session id
            pids.append(int(entry))
    return sorted(pids)


def memory_kib(pid: int) -> dict[str, int | str]:
    """RSS and PSS (shared pages split among their users) of one process, in KiB."""
    out: dict[str, int | str] = {}
    try:
        with open(f"/proc/{pid}/comm") as f:
            out["name"] = f.read().strip()
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    out[key] = int(value.split()[0])
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key == "Pss":
                    out["Pss"] = int(value.split()[0])
    except OSError:
        pass
    return out


def stop(proc: subprocess.Popen) -> None:
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    # The web engine's processes leave when their parent's connection closes.
    deadline = time.monotonic() + 5
    while session_processes(proc.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid in session_processes(proc.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def start_to_window(program: str, env: dict[str, str], log_path: str, timeout: float = 60) -> dict[str, float]:
    """Seconds from starting the program (signed out) until its window is mapped, and until the
    page is drawn in it."""
    watcher = MapWatcher()
    try:
        watcher.drain()
        with open(log_path, "wb") as log:
            start = time.monotonic()
            proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                    start_new_session=True)
            try:
                mapped = watcher.wait_for_window(TITLE, start + timeout)
                drawn = watcher.wait_until_drawn(mapped[1], start + timeout) if mapped else None
            finally:
                stop(proc)
        if mapped is None:
            raise RuntimeError(f"no window within {timeout:.0f} s")
        if drawn is None:
            raise RuntimeError(f"no page drawn within {timeout:.0f} s")
        return {"mapped": mapped[0] - start, "drawn": drawn - start}
    finally:
        watcher.close()


def show_running(program: str, env: dict[str, str], timeout: float = 60) -> tuple[float, int]:
    """Seconds from a later start of the program (as from the desktop's menu) until the running
    program's window shows its drawn page, and the window; the later start hands over and ends."""
    watcher = MapWatcher()
    try:
        watcher.drain()
        start = time.monotonic()
        later = subprocess.run([program], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        if later.returncode != 0:
            raise RuntimeError(f"the later start ended with {later.returncode}: {later.stderr.decode(errors='replace')}")
        mapped = watcher.wait_for_window(TITLE, start + timeout)
        if mapped is None:
            raise RuntimeError(f"the running program showed no window within {timeout:.0f} s")
        drawn = watcher.wait_until_drawn(mapped[1], start + timeout)
        if drawn is None:
            raise RuntimeError(f"no page drawn within {timeout:.0f} s")
        return drawn - start, mapped[1]
    finally:
        watcher.close()


def hide(window: int) -> None:
    watcher = MapWatcher()
    try:
        watcher.close_request(window)
    finally:
        watcher.close()


def tree_memory(pid: int) -> dict[str, object]:
    processes = [memory_kib(p) for p in session_processes(pid)]
    own = memory_kib(pid)
    return {
        "program_rss_kib": own.get("VmRSS", 0),
        "program_peak_rss_kib": own.get("VmHWM", 0),
        "program_pss_kib": own.get("Pss", 0),
        "all_rss_kib": sum(int(p.get("VmRSS", 0)) for p in processes),
        "all_pss_kib": sum(int(p.get("Pss", 0)) for p in processes),
        "processes": processes,
    }


def idle_memory(program: str, env: dict[str, str], log_path: str, seconds: float,
                after_use_seconds: float) -> dict[str, object]:
    """Memory of the program and its web engine after `seconds` idle, started as at login
    (signed in: tray only); then the time a start from the menu takes to show its page; then,
    the window hidden again, the memory `after_use_seconds` later."""
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([program, "--autostart"], env=env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=log, start_new_session=True)
        try:
            time.sleep(seconds)
            if proc.poll() is not None:
                raise RuntimeError(f"the program ended early with status {proc.returncode}")
            idle = tree_memory(proc.pid)
            first_show, window = show_running(program, env)
            hide(window)
            time.sleep(after_use_seconds)
            if proc.poll() is not None:
                raise RuntimeError(f"the program ended early with status {proc.returncode}")
            after_use = tree_memory(proc.pid)
        finally:
            stop(proc)
    return dict(idle, idle_seconds=seconds, first_show_s=first_show, after_use_seconds=after_use_seconds,
                after_use=after_use)
