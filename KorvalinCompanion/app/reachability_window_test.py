"""The gate's service pill following a daemon started and killed by hand,
and the window's colours, sampled on the screen, being the palette's roles
in the light and in the dark scheme."""

import signal

import companion_ui as ui

# The roles sampled, (light, dark).
GROUND = (0xF7F5F0, 0x1C1916)
SECONDARY = (0x777267, 0xA8A196)
POSITIVE = (0x6B9872, 0x8AAB8E)
ACCENT = (0xA0522D, 0xC4784A)


def role(pair, scheme):
    return ui.hex_rgb(pair[0] if scheme == "light" else pair[1])


def dot_center(app, pill_text):
    label = app.find("label", pill_text)
    dot = label.parent.getChildAtIndex(0)
    x, y, w, h = app.extents(dot)
    return x + w // 2, y + h // 2


def expect_pixel(shot, point, expected, what):
    actual = shot.pixel(*point)
    assert ui.near(actual, expected), "%s at %s is %s, not %s (%s)" % (
        what, point, actual, expected, shot.path)


def run_scheme(name, scheme):
    with ui.Companion("%s_%s" % (name, scheme), scheme=scheme, tray=False) as app:
        button = app.find("push button", "设置管理员")
        stopped = dot_center(app, "服务没有运行")
        wx, wy, ww, wh = app.extents(app.find("frame", ui.WINDOW_TITLE))
        bx, by, bw, bh = app.extents(button)
        stopped_shot = shot = app.screenshot("stopped")
        # Half-way along the background's wash, far from the corner glow,
        # below the card and its shadow: the ground itself.
        ground_point = (wx + ww // 2 - int(0.7 * 300), wy + wh // 2 + int(1.1 * 300))
        expect_pixel(shot, ground_point, role(GROUND, scheme), "the window ground")
        expect_pixel(shot, stopped, role(SECONDARY, scheme), "the stopped service's dot")
        expect_pixel(shot, (bx + 4, by + bh // 2), role(ACCENT, scheme), "the main button")

        # A daemon started by hand shows within a pass of the heartbeat.
        daemon = app.start_daemon()
        app.find("label", "服务正在运行", timeout=30)
        running = dot_center(app, "服务正在运行")
        shot = app.screenshot("running")
        expect_pixel(shot, running, role(POSITIVE, scheme), "the running service's dot")
        # The ring around the running dot, absent while stopped.
        assert running == stopped, (running, stopped)
        ring = (running[0] + 6, running[1])
        assert not ui.near(shot.pixel(*ring), stopped_shot.pixel(*ring), 6), \
            "no ring around the running service's dot (%s)" % shot.path

        # Killed, it is gone at the next pass.
        daemon.process.send_signal(signal.SIGKILL)
        daemon.process.wait()
        app.find("label", "服务没有运行", timeout=30)


def run(name):
    for scheme in ("light", "dark"):
        run_scheme(name, scheme)


if __name__ == "__main__":
    ui.main(run)
