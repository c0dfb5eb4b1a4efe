"""An administrator session whose twelve hours pass while the shell shows is
closed by the window's heartbeat, and the gate comes back."""


import companion_ui as ui

PASSWORD = "correct horse"


def run(name):
    app = ui.Companion(name, tray=False, clock_shift=True)
    app.prepare()
    assert app.admin("setup", "owner", PASSWORD)[0] == 0
    app.start(fresh=False)
    with app:
        app.log_in("owner", PASSWORD)
        # Past the twelve hours: closed at the heartbeat's next pass, with
        # the name of the last login kept in the form.
        app.shift_clock(12 * 3600 + 60)
        app.find("push button", "解锁", timeout=30)
        assert app.text(app.find("text", "用户名")) == "owner"


if __name__ == "__main__":
    ui.main(run)
