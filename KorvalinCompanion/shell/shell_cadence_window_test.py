"""The shell's refresh cadence as the daemon sees it. The daemon keeps no log
of the requests it serves, so the test keeps one: in its own network
namespace it reads the loopback traffic to the daemon's port (plain HTTP
for this test) and notes the time of every request line. Seen there: a
status refresh and library reload every 4 s while the daemon is idle, the
settings sheet's own status refresh every 2 s while it shows, 0.8 s while
a scan is unfinished, 4 s again once it is done, and no polling of the
shell at all once the session is locked."""

import json
import os
import socket
import struct
import subprocess
import threading
import time
import urllib.error
import urllib.request

import companion_ui as ui
import shell_ui as su

LIBRARIES = "GET /admin/api/libraries"
CLIENTS = "GET /v1/clients"


class RequestLog:
    """Request lines sent to `port` on loopback, with their arrival times."""

    def __init__(self, port):
        self.port = port
        self.lines = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()

    def _read(self):
        while self.running:
            try:
                data, address = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            if address[2] == socket.PACKET_OUTGOING:
                continue  # each loopback packet also passes as incoming
            line = self._request_line(data)
            if line is not None:
                with self.lock:
                    self.lines.append((time.monotonic(), line))

    def _request_line(self, frame):
        kind = struct.unpack("!H", frame[12:14])[0]
        if kind == 0x0800:
            header = (frame[14] & 0x0F) * 4
            if frame[23] != 6:
                return None
            tcp = 14 + header
        elif kind == 0x86DD:
            if frame[20] != 6:
                return None
            tcp = 14 + 40
        else:
            return None
        if struct.unpack("!H", frame[tcp + 2:tcp + 4])[0] != self.port:
            return None
        payload = frame[tcp + (frame[tcp + 12] >> 4) * 4:]
        first = payload.split(b"\r\n", 1)[0]
        if not (first.startswith(b"GET ") or first.startswith(b"POST ")):
            return None
        method, path = first.decode("latin-1").split(" ")[:2]
        return "%s %s" % (method, path.split("?")[0])

    def times(self, line, since=0.0):
        with self.lock:
            return [t for t, l in self.lines if l == line and t >= since]

    def since(self, since):
        with self.lock:
            return [(t, l) for t, l in self.lines if t >= since]


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


def settings_passes(log, since):
    """Status refreshes that no library reload follows: the sheet's own."""
    seen = log.since(since)
    passes = []
    for i, (t, line) in enumerate(seen):
        if line != CLIENTS:
            continue
        reload_follows = any(l == LIBRARIES and 0 <= u - t < 1.0 for u, l in seen[i + 1:])
        if not reload_follows:
            passes.append(t)
    return passes


def wait_for_count(app, log, line, count, since, what, timeout=30):
    app.wait_until(lambda: len(log.times(line, since)) >= count, what, timeout=timeout)
    return log.times(line, since)


def run(name):
    root = os.path.join(ui.build_dir(), "companion_ui", name)
    photos = os.path.join(root, "photos")
    stall = os.path.join(root, "stall")
    env = {
        # The scan holds at this one photo until the test lets it go.
        "LD_PRELOAD": os.path.join(ui.build_dir(), "testing", "stall_preload.so"),
        "KORVALIN_STALL_NAME": "hold.jpg",
        "KORVALIN_STALL_DIR": stall,
        "ASAN_OPTIONS": "verify_asan_link_order=0",
    }
    app = ui.Companion(name, tray=False, env=env)
    port = app.port
    log = RequestLog(port)
    try:
        app.start()
        os.makedirs(photos, exist_ok=True)
        os.makedirs(stall, exist_ok=True)
        for photo in ("a.jpg", "hold.jpg"):
            subprocess.run(["convert", "-size", "16x16", "xc:#a0522d", os.path.join(photos, photo)],
                           check=True)
        app.stop()
        app.write_config(tlsEnabled=False, authorizedRoots=[photos],
                         directoryGroups=[{"id": "ungrouped", "name": "未分组",
                                           "rootPaths": [photos]}])
        app.start(fresh=False)
        su.set_up_owner(app)

        # Stopped: the shell asks the daemon nothing.
        quiet = time.monotonic()
        app.press(app.find("push button", "启动服务"))
        app.find("label", "运行中", timeout=40)
        started = time.monotonic()
        assert not log.times(LIBRARIES, 0) or log.times(LIBRARIES, 0)[0] >= quiet

        # Idle: one refresh and reload every 4 s.
        idle = wait_for_count(app, log, LIBRARIES, 3, started, "three idle passes")
        print("idle reloads, seconds apart:", ["%.2f" % g for g in gaps(idle)])
        for gap in gaps(idle):
            assert 3.9 <= gap <= 8.0, ("idle pace", gaps(idle))

        # The settings sheet adds its own refresh every 2 s.
        su.open_settings(app)
        opened = time.monotonic()
        app.wait_until(lambda: len(settings_passes(log, opened)) >= 3, "the sheet's refreshes",
                       timeout=30)
        sheet_passes = settings_passes(log, opened)
        print("settings refreshes, seconds apart:", ["%.2f" % g for g in gaps(sheet_passes)])
        for gap in gaps(sheet_passes):
            assert 1.9 <= gap <= 4.5, ("settings pace", gaps(sheet_passes))
        su.close_settings(app)
        closed = time.monotonic()

        # A scan that cannot finish: 0.8 s.
        with open(os.path.join(root, "config", "KorvalinCompanion", "token")) as source:
            token = source.read().strip()
        # As the folders editor asks for one folder's scan.
        request = urllib.request.Request("http://127.0.0.1:%d/v1/scan" % port,
                                         data=json.dumps({"path": photos}).encode(),
                                         method="POST",
                                         headers={"Authorization": "Bearer " + token,
                                                  "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                assert answer.status == 202, answer.status
        except urllib.error.HTTPError as refused:
            raise AssertionError("scan refused: %s" % refused.read().decode())
        app.wait_until(lambda: os.path.exists(os.path.join(stall, "reached")), "the scan held")
        held = time.monotonic()
        busy = wait_for_count(app, log, LIBRARIES, 5, held, "the busy passes")
        assert not settings_passes(log, closed + 0.5), "the sheet's refresh outlived the sheet"
        print("reloads during the scan, seconds apart:", ["%.2f" % g for g in gaps(busy)])
        for gap in gaps(busy[1:]):
            assert 0.75 <= gap <= 2.5, ("busy pace", gaps(busy))
        app.screenshot("scan-held")

        # Done: back to 4 s.
        with open(os.path.join(stall, "release"), "w"):
            pass
        released = time.monotonic()
        after = wait_for_count(app, log, LIBRARIES, 3, released, "the passes after the scan")
        print("reloads after the scan, seconds apart:", ["%.2f" % g for g in gaps(after)])
        assert gaps(after[-2:])[0] >= 3.9, ("after the scan", gaps(after))

        # Locked: the shell is gone and with it its polling; only the
        # window's reachability probe of /v1/health remains.
        app.press(app.find("push button", "锁定"))
        app.gone("filler", "AppShellView")
        locked = time.monotonic()
        # Longer than the shell's slowest pace, and at least one probe.
        app.wait_until(lambda: time.monotonic() - locked >= 4.5 and
                       log.times("GET /v1/health", locked), "a quiet pace after the lock",
                       timeout=30)
        lines = {line for _, line in log.since(locked + 0.5)}
        assert lines <= {"GET /v1/health"}, lines
    finally:
        log.close()
        app.stop()


if __name__ == "__main__":
    ui.main(run)
