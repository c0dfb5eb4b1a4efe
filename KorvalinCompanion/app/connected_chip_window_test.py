"""The toolbar's phone chip following phones that use the service: none at
first, then the phones counted (by platform while they share one) in the
palette's colours; as the companion's clock moves on, the phones just gone
and at last no chip."""

import re

import companion_ui as ui

PASSWORD = "correct horse"
POSITIVE_DARK = 0x8AAB8E
WARNING_DARK = 0xD08A82


def dot_center(app, chip_text):
    """The centre of the chip's dot: the chip's first child."""
    chip = app.find("filler", chip_text)
    x, y, w, h = app.extents(chip.getChildAtIndex(0))
    return x + w // 2, y + h // 2


def run(name):
    app = ui.Companion(name, scheme="dark", tray=False, clock_shift=True)
    app.prepare()
    assert app.admin("setup", "owner", PASSWORD)[0] == 0
    app.start(fresh=False)
    with app:
        app.log_in("owner", PASSWORD)
        # The service started from the shell, so the shell reads its status.
        app.press(app.find("push button", "启动服务"))
        app.wait_until(lambda: app.service_get("/v1/health") == 200,
                       "the companion's own daemon", timeout=60)
        assert not app.find_all(None, re.compile("^手机正在访问"))

        # The toolbar counts the service's phones, by platform when they
        # share one.
        assert app.phone_visit("客厅", "IOS", "phone-1") == 200
        app.find(None, "手机正在访问：1 台 · iOS", timeout=30)
        app.find("label", "1 台 · iOS")
        shot = app.screenshot("one_phone")
        dot = dot_center(app, "手机正在访问：1 台 · iOS")
        assert ui.near(shot.pixel(*dot), ui.hex_rgb(POSITIVE_DARK)), (shot.pixel(*dot), shot.path)
        assert app.phone_visit("卧室", "ios", "phone-2") == 200
        app.find(None, "手机正在访问：2 台 · iOS", timeout=30)
        assert app.phone_visit("<b>书房</b>", "Android", "phone-3") == 200
        app.find(None, "手机正在访问：3 台", timeout=30)
        app.screenshot("three_phones")

        # Three minutes without a visit: just gone, in the warning colour.
        app.shift_clock(200)
        app.find(None, "手机刚断开：3 台", timeout=30)
        shot = app.screenshot("phones_gone")
        dot = dot_center(app, "手机刚断开：3 台")
        assert ui.near(shot.pixel(*dot), ui.hex_rgb(WARNING_DARK)), (shot.pixel(*dot), shot.path)
        # Ten minutes: no chip at all.
        app.shift_clock(700)
        app.wait_until(lambda: not app.find_all(None, re.compile("^手机(正在访问|刚断开)：")), "the chip to go",
                       timeout=30)


if __name__ == "__main__":
    ui.main(run)
