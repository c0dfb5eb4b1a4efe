"""Window tests of the KorvalinCompanion program, seen through AT-SPI.

A window test is a python script run by `run_window_test` (see
CMakeLists.txt): inside a private network namespace with only loopback up,
under Xvfb, in a private D-Bus session with the accessibility bus. The
script starts the real companion from the built bundle and reads and drives
it as assistive technology does.

    import companion_ui as ui

    with ui.Companion("login_setup", scheme="light") as app:   # started
        window = app.find("frame", ui.WINDOW_TITLE)
        field = app.find("text", "用户名")                      # role, name
        app.set_text(field, "owner")
        app.press(app.find("push button", "设置管理员"))
        app.wait_until(lambda: app.exists("label", "请填写密码"),
                       what="the password refusal")
        print(app.text(field))
        shot = app.screenshot("setup")                          # a Screenshot
        r, g, b = shot.pixel(x, y)                              # screen pixels
        x, y, w, h = app.extents(field)                         # on the screen
        daemon = app.start_daemon()                             # korvalind serve
        daemon.stop()

A test script ends with `ui.main(run)` (run(name) gets the script's name)
and is registered in CMake with `korvalin_window_test(<name> <script>)`.

Names match exactly, or by `re.search` when a compiled pattern is given;
roles are AT-SPI role names ("frame", "push button", "label", "text",
"password text", "menu item", "progress bar", "heading"...). Only showing
objects are found unless `showing=False`. Every wait is bounded (`timeout`
seconds) and raises `TimeoutError` naming what it waited for.

- `Companion(test, scheme="light"|"dark", tray=True, port=None, env=None)`:
  a private HOME and XDG folders under the build directory
  (`$KORVALIN_BUILD_DIR/companion_ui/<test>`), the configuration on `port`
  (claimed with `claim_free_port()` when None), and with `tray` a tray host
  (trayer) at the screen's bottom-right corner, below the window. `start()` / `stop()`, or use it
  as a context manager. `prepare(**config)` then `start(fresh=False)` to
  set the stage (an account made by hand, other settings) before launch.
- `find(role, name, timeout=PATIENCE, showing=True)`, `find_all(role, name=None)`,
  `exists(role, name)`: objects of the companion.
- `press(obj)`, `set_text(obj, text)`, `text(obj)`, `focused(obj)`,
  `enabled(obj)`, `extents(obj)`, `click(x, y, button=1)`, `key(name)`.
- `wait_until(predicate, what, timeout=PATIENCE)`; `saw_name(name, action)`: runs
  `action` and waits for an object to take that name, however briefly.
- `screenshot(name)`: the whole screen as
  `$KORVALIN_BUILD_DIR/screenshots/<test>/<name>.png`, returned as a
  `Screenshot` with `pixel(x, y)` -> (r, g, b) and `path`.
- `start_daemon()`: the bundle's `korvalind serve` on the port, data in the
  companion's default data folder; `Daemon.stop()`. `listening()`: whether
  anything accepts on the port. `admin(action, username, password)`: the
  daemon's account store changed by hand (`korvalind admin setup ...`).
- `close_window(title)`: the window asked to close as a window manager
  asks; returns once it has gone.
- `Companion(..., feed_url=URL)`: runs from a private copy of the bundle
  whose Info.plist names that update feed.
- `Companion(..., clock_shift=True)` and `shift_clock(seconds)`: the
  companion's wall clock moved ahead (a preloaded library), the daemon's
  left true: a phone's last visit ages without waiting.
- `run_second_instance()`: starts the program again; its exit code.
- `tray_menu()`: clicks the tray icon and returns the menu it opens;
  `menu_items(menu)` -> [(name, enabled)] with separators as ("-", False),
  `choose(menu, name)`, `close_menu(menu)`.
- `service_get(path)`: a GET of the running daemon with the companion's
  service token; the HTTP status, 0 when nothing answers.
- `phone_visit(name, platform, client_id)`: one request of a phone to the
  running daemon (its /v1/health with the companion's service token and the
  phone's headers), so the daemon lists it among its connected phones.
- `claim_free_port()`: a loopback port held for this process's life by an
  abstract unix socket "korvalin-test-port-<port>", the same claim as the
  C++ tests' FreeLoopbackPort, so no two tests share a port.
"""

import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time

import pyatspi
from gi.repository import Atspi, GLib

WINDOW_TITLE = "Korvalin相册伴侣"
APP_NAME = "KorvalinCompanion"

_claims = []


# How long a wait may take before it fails: generous, since a loaded CI
# machine with two cores is slow, and a wait ends as soon as its condition holds.
PATIENCE = 60


def claim_free_port():
    """A loopback port no other test process holds, claimed until exit."""
    first, count = 20000, 12000
    start = (os.getpid() * 7919) % count
    for i in range(count):
        port = first + (start + i) % count
        claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            claim.bind(b"\0korvalin-test-port-%d" % port)
        except OSError:
            claim.close()
            continue
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            claim.close()
            continue
        finally:
            probe.close()
        _claims.append(claim)
        return port
    raise RuntimeError("no free loopback port")


def build_dir():
    return os.environ.get("KORVALIN_BUILD_DIR", os.getcwd())


def bundle_dir():
    return os.path.join(build_dir(), "KorvalinCompanion.app")


def pump_events():
    """Delivers the accessibility events that have arrived."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


class TestFailure(Exception):
    """Raised inside a wait to end it at once."""


def wait_until(predicate, what, timeout=PATIENCE, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except TestFailure:
            raise
        except Exception:  # a tree in flux: ask again
            value = None
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError("waited %ss for %s" % (timeout, what))
        time.sleep(interval)


class Screenshot:
    """A PNG of the whole screen and its pixels."""

    def __init__(self, path):
        self.path = path
        convert = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"
        data = subprocess.run([convert, path, "ppm:-"], check=True,
                              stdout=subprocess.PIPE).stdout
        # P6 <width> <height> <max>\n<rgb bytes>
        fields, rest = [], data
        while len(fields) < 4:
            rest = rest.lstrip()
            if rest.startswith(b"#"):
                rest = rest.split(b"\n", 1)[1]
                continue
            token, rest = re.match(rb"(\S+)(.*)", rest, re.S).groups()
            fields.append(token)
        self.width, self.height = int(fields[1]), int(fields[2])
        self._rgb = rest[1:]

    def pixel(self, x, y):
        i = (int(y) * self.width + int(x)) * 3
        return tuple(self._rgb[i:i + 3])


def near(actual, expected, tolerance=3):
    return all(abs(a - e) <= tolerance for a, e in zip(actual, expected))


def hex_rgb(value):
    return ((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF)


class Daemon:
    """A `korvalind serve` started by the test, as if by hand."""

    def __init__(self, process, log):
        self.process, self.log = process, log

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Companion:
    def __init__(self, test, scheme="light", tray=True, port=None, env=None, feed_url=None,
                 clock_shift=False):
        self.test, self.scheme, self.tray, self.extra_env = test, scheme, tray, env or {}
        self.feed_url = feed_url
        self.clock_shift = clock_shift
        self.port = port or claim_free_port()
        self.root = os.path.join(build_dir(), "companion_ui", test)
        self.shots = os.path.join(build_dir(), "screenshots", test)
        self.process = None
        self.trayer = None
        self.daemons = []
        self._app = None
        self._tray_menu = None

    # ---- lifecycle ----

    def __enter__(self):
        if self.process is None:
            self.start()
        return self

    def __exit__(self, exc_type, *exc):
        if exc_type is not None:
            try:  # the screen as the failure left it
                self.screenshot("failure")
                print("screen at the failure:", os.path.join(self.shots, "failure.png"))
            except Exception:
                pass
        self.stop()

    def paths(self):
        return {name: os.path.join(self.root, name)
                for name in ("home", "config", "data", "cache", "runtime")}

    def data_dir(self):
        """The daemon data folder the companion uses by default."""
        return os.path.join(self.paths()["config"], "korvalin")

    def write_config(self, **fields):
        config = {"authorizedRoots": [], "directoryGroups": [], "dataDir": "",
                  "deviceID": "", "instanceName": "", "port": self.port,
                  "keepRunningAfterQuit": False, "tlsEnabled": True,
                  "resumeServiceAfterUpdate": False}
        config.update(fields)
        folder = os.path.join(self.paths()["config"], "com.korvalin.companion")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        path = os.path.join(folder, "defaults.json")
        with open(path, "w") as out:
            json.dump({"com.korvalin.companion.config": config}, out)
        os.chmod(path, 0o600)

    def environment(self):
        paths = self.paths()
        env = dict(os.environ)
        env.update({
            "HOME": paths["home"],
            "XDG_CONFIG_HOME": paths["config"],
            "XDG_DATA_HOME": paths["data"],
            "XDG_CACHE_HOME": paths["cache"],
            "XDG_RUNTIME_DIR": paths["runtime"],
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "QT_QPA_PLATFORM": "xcb",
            "KORVALIN_COLOR_SCHEME": self.scheme,
            "LANG": "C.UTF-8",
            # No daemon started here may publish through the machine's own
            # mDNS responder: the system bus is one that does not exist.
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/korvalin-bus",
        })
        env.pop("QT_QPA_PLATFORMTHEME", None)
        if self.clock_shift:
            env["LD_PRELOAD"] = os.path.join(build_dir(), "testing", "companion_ui",
                                             "clock_shift_preload.so")
            env["KORVALIN_CLOCK_SHIFT_FILE"] = os.path.join(self.root, "clock-shift")
            # An instrumented program wants its sanitizer runtime first.
            options = env.get("ASAN_OPTIONS", "")
            env["ASAN_OPTIONS"] = (options + ":" if options else "") + \
                "verify_asan_link_order=0"
        env.update(self.extra_env)
        return env

    def shift_clock(self, seconds):
        """Moves the companion's wall clock `seconds` ahead of the real one
        (needs `clock_shift=True`); the daemon's clock stays true."""
        path = os.path.join(self.root, "clock-shift")
        with open(path + ".new", "w") as out:
            out.write("%d\n" % seconds)
        os.replace(path + ".new", path)

    def prepare(self, **config):
        """Empty private folders and a configuration on the port (plus
        `config`'s fields); `start(fresh=False)` then keeps what the test
        added meanwhile."""
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.shots, ignore_errors=True)
        for path in self.paths().values():
            os.makedirs(path, mode=0o700, exist_ok=True)
        os.makedirs(self.shots, exist_ok=True)
        self.write_config(**config)

    def start(self, fresh=True):
        if fresh:
            self.prepare()
        if self.tray and self.trayer is None:
            self.trayer = subprocess.Popen(
                ["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                 "--height", "24", "--SetDockType", "false", "--SetPartialStrut", "false",
                 "--transparent", "false", "--tint", "0x808080"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The accessibility bus and its registry up before the program looks
        # for them.
        pyatspi.Registry.getDesktop(0).childCount
        program = os.path.join(self.bundle(), "Contents", "MacOS", APP_NAME)
        self.log = open(os.path.join(self.root, "companion.log"), "a")
        self.process = subprocess.Popen([program], env=self.environment(), cwd=self.root,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self._app = None
        try:
            self.find("frame", WINDOW_TITLE, timeout=60)
        except TimeoutError:
            self.log.flush()
            with open(self.log.name) as log:
                print("companion.log:\n" + log.read())
            raise
        return self

    def bundle(self):
        """The bundle the companion runs from: the build's own, or with a feed
        address a private copy (hard links) whose Info.plist names it."""
        if self.feed_url is None:
            return bundle_dir()
        private = os.path.join(self.root, "bundle", "KorvalinCompanion.app")
        if not os.path.isdir(private):
            os.makedirs(os.path.dirname(private), exist_ok=True)
            subprocess.run(["cp", "-al", bundle_dir(), private], check=True)
            plist = os.path.join(private, "Contents", "Info.plist")
            with open(plist) as original:
                text = original.read()
            os.unlink(plist)  # a hard link to the build's own file
            entry = "  <key>CompanionFeedURL</key>\n  <string>%s</string>\n</dict>" % self.feed_url
            with open(plist, "w") as out:
                out.write(text.replace("</dict>", entry, 1))
        return private

    def run_second_instance(self, timeout=PATIENCE):
        """Starts the program again as the same user; returns its exit code."""
        program = os.path.join(self.bundle(), "Contents", "MacOS", APP_NAME)
        return subprocess.run([program], env=self.environment(), cwd=self.root,
                              stdout=self.log, stderr=subprocess.STDOUT,
                              timeout=timeout).returncode

    def stop(self):
        for daemon in self.daemons:
            daemon.stop()
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.trayer is not None:
            self.trayer.terminate()
            self.trayer.wait()
            self.trayer = None

    # ---- the accessible tree ----

    def app(self):
        if self._app is not None:
            try:
                if self._app.childCount >= 0 and self._app.name == APP_NAME:
                    return self._app
            except Exception:
                pass
        pid = self.process.pid

        def lookup():
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                candidate = desktop.getChildAtIndex(i)
                try:
                    if candidate is not None and candidate.get_process_id() == pid:
                        return candidate
                except Exception:
                    continue
            return None

        self._app = wait_until(lookup, "the companion on the accessibility bus", timeout=30)
        # Every read asks the program: a cached state or name could be one
        # the program has since changed without saying so.
        self._app.set_cache_mask(Atspi.Cache.NONE)
        self._app.clear_cache()
        return self._app

    @staticmethod
    def _matches(value, wanted):
        if wanted is None:
            return True
        if isinstance(wanted, re.Pattern):
            return value is not None and wanted.search(value) is not None
        return value == wanted

    @staticmethod
    def _showing(obj):
        return obj.getState().contains(pyatspi.STATE_SHOWING)

    def find_all(self, role=None, name=None, showing=True, root=None):
        """Matching objects below `root` (the application by default), in
        breadth-first order."""
        found, queue = [], [root if root is not None else self.app()]
        seen = 0
        while queue and seen < 20000:
            node = queue.pop(0)
            seen += 1
            try:
                count = node.childCount
                children = [node.getChildAtIndex(i) for i in range(count)]
            except Exception:
                continue
            for child in children:
                if child is None:
                    continue
                try:
                    if showing and not self._showing(child):
                        continue
                    if self._matches(child.getRoleName(), role) and \
                            self._matches(child.name, name):
                        found.append(child)
                except Exception:
                    continue
                queue.append(child)
        return found

    def exists(self, role, name, showing=True):
        return bool(self.find_all(role, name, showing))

    def find(self, role, name, timeout=PATIENCE, showing=True):
        def first():
            hits = self.find_all(role, name, showing)
            return hits[0] if hits else None
        return wait_until(first, "%s %r" % (role, name), timeout=timeout)

    def gone(self, role, name, timeout=PATIENCE):
        wait_until(lambda: not self.exists(role, name), "%s %r to go" % (role, name),
                   timeout=timeout)

    # ---- acting and reading ----

    def press(self, obj):
        action = obj.queryAction()
        for i in range(action.nActions):
            if action.getName(i) in ("press", "Press", "click", "activate", "Toggle", "toggle"):
                action.doAction(i)
                return
        action.doAction(0)

    def set_text(self, obj, text):
        obj.queryEditableText().setTextContents(text)

    def text(self, obj):
        try:
            t = obj.queryText()
            return t.getText(0, t.characterCount)
        except NotImplementedError:
            return obj.name

    def focused(self, obj):
        return obj.getState().contains(pyatspi.STATE_FOCUSED)

    def enabled(self, obj):
        return obj.getState().contains(pyatspi.STATE_ENABLED)

    def extents(self, obj):
        box = obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return box.x, box.y, box.width, box.height

    def click(self, x, y, button=1):
        pyatspi.Registry.generateMouseEvent(int(x), int(y), "b%dc" % button)

    def key(self, name):
        """Presses and releases one key by its X keysym name ("Return", "Tab")."""
        keyval = {"Return": 0xFF0D, "Tab": 0xFF09, "Escape": 0xFF1B}[name]
        pyatspi.Registry.generateKeyboardEvent(keyval, None, pyatspi.KEY_SYM)

    def wait_until(self, predicate, what, timeout=PATIENCE):
        return wait_until(predicate, what, timeout=timeout)

    def saw_name(self, name, action, timeout=PATIENCE):
        """Runs `action` and waits until an object of the companion took the
        name `name`, however briefly (a state that may pass faster than a
        poll, such as a button's text while a submission runs)."""
        seen = []

        def on_name(event):
            try:
                if event.source.name == name or event.any_data == name:
                    seen.append(event)
            except Exception:
                pass

        kind = "object:property-change:accessible-name"
        pyatspi.Registry.registerEventListener(on_name, kind)
        try:
            action()
            wait_until(lambda: pump_events() or seen, "something named %r" % name,
                       timeout=timeout)
        finally:
            pyatspi.Registry.deregisterEventListener(on_name, kind)

    def screenshot(self, name):
        os.makedirs(self.shots, exist_ok=True)
        path = os.path.join(self.shots, name + ".png")
        subprocess.run(["import", "-window", "root", path], check=True)
        return Screenshot(path)

    def close_window(self, title=WINDOW_TITLE, timeout=PATIENCE):
        """Asks the companion's window `title` to close, as a window manager
        does when its close button is clicked (WM_DELETE_WINDOW), and waits
        until it has gone from the accessible tree. The request is repeated
        while the window stays: one that arrives while a pop-up menu is
        still closing can be dropped."""
        from Xlib import X, display, protocol

        def send():
            screen = display.Display()
            try:
                delete = screen.intern_atom("WM_DELETE_WINDOW")
                protocols = screen.intern_atom("WM_PROTOCOLS")
                pid_atom = screen.intern_atom("_NET_WM_PID")
                name_atom = screen.intern_atom("_NET_WM_NAME")
                for window in screen.screen().root.query_tree().children:
                    pid = window.get_full_property(pid_atom, X.AnyPropertyType)
                    name = window.get_full_property(name_atom, 0)
                    if pid is None or pid.value[0] != self.process.pid or name is None:
                        continue
                    if name.value.decode("utf-8", "replace") != title:
                        continue
                    event = protocol.event.ClientMessage(
                        window=window, client_type=protocols,
                        data=(32, [delete, X.CurrentTime, 0, 0, 0]))
                    window.send_event(event)
                screen.flush()
            finally:
                screen.close()

        sent = [0.0]

        def closed():
            if not self.exists("frame", title):
                return True
            if time.monotonic() - sent[0] > 1:
                sent[0] = time.monotonic()
                send()
            return False
        wait_until(closed, "the window %r to close" % title, timeout=timeout)

    # ---- tray ----

    def tray_icon_center(self, timeout=PATIENCE):
        """Where the companion's icon sits in the tray host, on the screen."""
        pattern = re.compile(r'"%s": \("%s" "%s"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)'
                             % ((APP_NAME,) * 3))

        def embedded():
            tree = subprocess.run(["xwininfo", "-root", "-tree"], stdout=subprocess.PIPE,
                                  text=True).stdout
            in_panel = False
            for line in tree.splitlines():
                if '"panel": ("panel" "trayer")' in line:
                    in_panel = True
                    continue
                match = pattern.search(line)
                if in_panel and match:
                    w, h, x, y = map(int, match.groups())
                    return x + w // 2, y + h // 2
            return None
        return wait_until(embedded, "the companion's icon in the tray", timeout=timeout)

    def tray_menu(self, timeout=PATIENCE):
        """Clicks the companion's tray icon and returns the menu it opens.

        Qt leaves pop-up menus out of the application's children, so the
        menu is taken from the event that announces it."""
        x, y = self.tray_icon_center(timeout)
        shown = []

        def on_showing(event):
            try:
                if event.detail1 and event.source.getRoleName() == "popup menu":
                    shown.append(event.source)
            except Exception:
                pass

        pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")
        clicked = [0.0]

        def opened():
            pump_events()
            for menu in shown + ([self._tray_menu] if self._tray_menu else []):
                try:
                    if self._showing(menu):
                        self._tray_menu = menu
                        return menu
                except Exception:
                    continue
            if time.monotonic() - clicked[0] > 2:  # a click the menu missed
                clicked[0] = time.monotonic()
                self.click(x, y, button=1)
            return None
        try:
            return wait_until(opened, "the tray menu", timeout=timeout)
        finally:
            pyatspi.Registry.deregisterEventListener(on_showing, "object:state-changed:showing")

    def menu_items(self, menu):
        """The showing items of `menu`: (name, enabled) in order, separators as
        ("-", False)."""
        items = []
        for i in range(menu.childCount):
            item = menu.getChildAtIndex(i)
            if not self._showing(item):
                continue
            if item.getRoleName() == "separator":
                items.append(("-", False))
            else:
                items.append((item.name, self.enabled(item)))
        return items

    def close_menu(self, menu):
        self.key("Escape")
        self.wait_until(lambda: not self._showing(menu), "the menu to close")

    def choose(self, menu, name):
        """Activates the menu's item `name`."""
        for i in range(menu.childCount):
            item = menu.getChildAtIndex(i)
            if item.name == name and self._showing(item):
                self.press(item)
                return
        raise TestFailure("no item %r in the menu" % name)

    # ---- the administrator gate ----

    def set_up_owner(self, username, password):
        """Creates the first administrator through the gate; waits for the shell."""
        self.set_text(self.find("text", "用户名"), username)
        self.set_text(self.find("password text", "密码"), password)
        self.set_text(self.find("password text", "确认密码"), password)
        self.press(self.find("push button", "设置管理员"))
        self.find("filler", "AppShellView", timeout=30)

    def log_in(self, username, password):
        """Logs in through the gate; waits for the shell."""
        self.set_text(self.find("text", "用户名"), username)
        self.set_text(self.find("password text", "密码"), password)
        self.press(self.find("push button", "解锁"))
        self.find("filler", "AppShellView", timeout=30)

    # ---- the daemon, by hand ----

    def admin(self, action, username="", password=""):
        """Runs the bundle's `korvalind admin <action>` on the companion's data
        folder, as a second program would; returns (exit code, stdout, stderr)."""
        program = os.path.join(bundle_dir(), "Contents", "MacOS", "korvalind")
        os.makedirs(self.data_dir(), mode=0o700, exist_ok=True)
        done = subprocess.run([program, "admin", action, "--out", self.data_dir()],
                              input=json.dumps({"username": username, "password": password}),
                              capture_output=True, text=True, env=self.environment(),
                              timeout=60)
        return done.returncode, done.stdout, done.stderr

    def companion_token(self):
        """The service token the companion hands its daemon."""
        path = os.path.join(self.paths()["config"], "KorvalinCompanion", "token")
        with open(path) as source:
            return source.read().strip()

    def service_get(self, path, headers=None):
        """A GET of the running daemon with the companion's service token;
        returns the HTTP status (0 when nothing answers)."""
        import http.client
        import ssl
        # The daemon's own self-signed certificate: trusted here as the
        # companion's pinned loopback session trusts it.
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=context,
                                                 timeout=10)
        try:
            connection.request("GET", path, headers=dict(
                {"Authorization": "Bearer " + self.companion_token()}, **(headers or {})))
            response = connection.getresponse()
            response.read()
            return response.status
        except (OSError, http.client.HTTPException):
            return 0
        finally:
            connection.close()

    def phone_visit(self, name, platform="iOS", client_id="test-phone-1"):
        """One request of a phone to the daemon; returns the HTTP status.
        The headers carry UTF-8, as phones send them."""
        return self.service_get("/v1/health", {
            "X-Korvalin-Client-Id": client_id.encode("utf-8"),
            "X-Korvalin-Client-Name": name.encode("utf-8"),
            "X-Korvalin-Client-Platform": platform.encode("utf-8"),
        })

    def listening(self):
        with socket.socket() as probe:
            probe.settimeout(0.5)
            return probe.connect_ex(("127.0.0.1", self.port)) == 0

    def start_daemon(self):
        token = os.path.join(self.root, "daemon-token")
        with open(token, "w") as out:
            out.write(secrets.token_hex(24))
        os.chmod(token, 0o600)
        photos = os.path.join(self.root, "photos")
        os.makedirs(photos, exist_ok=True)
        program = os.path.join(bundle_dir(), "Contents", "MacOS", "korvalind")
        log = open(os.path.join(self.root, "daemon.log"), "a")
        process = subprocess.Popen(
            [program, "serve", "--token-file", token, "--allow", photos, "--out",
             self.data_dir(), "--listen", "127.0.0.1:%d" % self.port, "--mdns=false",
             "--tls=true"],
            env=self.environment(), stdout=log, stderr=subprocess.STDOUT)
        daemon = Daemon(process, log)
        self.daemons.append(daemon)

        def listening():
            if process.poll() is not None:
                raise TestFailure("korvalind ended: see %s" % log.name)
            with socket.socket() as probe:
                probe.settimeout(0.5)
                return probe.connect_ex(("127.0.0.1", self.port)) == 0
        wait_until(listening, "korvalind on port %d" % self.port, timeout=30)
        return daemon


def main(test):
    """Runs `test(name)` and reports like a test program: exit 0 on success."""
    name = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    try:
        test(name)
    except Exception:
        import traceback
        traceback.print_exc()
        sys.exit(1)
    print("PASS", name)
