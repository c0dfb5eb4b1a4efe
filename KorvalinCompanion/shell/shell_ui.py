"""What the shell's window tests share: a companion that cannot reach the
machine's system bus (so a daemon it starts never asks the system's
responder to advertise it), the first owner set up through the gate, and
the event log as the settings sheet shows it."""

import json
import os
import re

import pyatspi

import companion_ui as ui

OWNER, PASSWORD = "owner", "correct horse"


def set_up_owner(app):
    app.set_up_owner(OWNER, PASSWORD)


def log_in(app):
    app.log_in(OWNER, PASSWORD)


def checked(obj):
    return obj.getState().contains(pyatspi.STATE_CHECKED)


def defaults(app):
    """The companion's stored configuration."""
    path = os.path.join(app.paths()["config"], "com.korvalin.companion", "defaults.json")
    with open(path) as source:
        return json.load(source)["com.korvalin.companion.config"]


def center(app, obj):
    x, y, w, h = app.extents(obj)
    return x + w // 2, y + h // 2


LOG_HEADER = re.compile(r"^\d{1,2}:\d{2}:\d{2}( [AP]M)? · (info|warning|error) · 服务$")


def log_lines(app):
    """The event-log card's entries, newest first: (header, message)."""
    card = app.find(None, "本机事件日志")
    labels = [app.text(label) for label in app.find_all("label", root=card)]
    entries = []
    for i, text in enumerate(labels):
        if LOG_HEADER.match(text) and i + 1 < len(labels):
            entries.append((text, labels[i + 1]))
    return entries


def open_settings(app):
    app.press(app.find("push button", "服务配置"))
    return app.find("dialog", "服务配置")


def close_settings(app):
    app.press(app.find("push button", "完成"))
    app.gone("dialog", "服务配置")


def wait_newest_log(app, message, timeout=20):
    """Waits until the event log's newest entry says `message`."""
    seen = []

    def newest():
        seen[:] = log_lines(app)
        return bool(seen) and seen[0][1] == message
    try:
        app.wait_until(newest, "the log line %r" % message, timeout=timeout)
    except TimeoutError:
        raise TimeoutError("waited for the log line %r; the log shows %r" % (message, seen))


def find_in(app, root, role, name, timeout=20):
    """The first showing object under `root` with `role` and `name`."""
    def first():
        found = app.find_all(role, name, root=root)
        return found[0] if found else None
    return app.wait_until(first, "%s %r" % (role, name), timeout=timeout)


def scroll_down(app, sheet, clicks=15):
    """Turns the mouse wheel over the middle of `sheet` until the event log's
    title is in view."""
    x, y, w, h = app.extents(sheet)
    for _ in range(clicks):
        app.click(x + w // 2, y + h // 2, button=5)
    title = find_in(app, sheet, "label", "本机事件日志")
    app.wait_until(lambda: y < app.extents(title)[1] < y + h - 80, "the event log in view")
