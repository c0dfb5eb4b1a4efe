"""Logging in through the gate: the login form, the switches between setup
and login when the account store changed behind the gate's back, the lockout
after eight failures, and a status read that fails."""

import os

import companion_ui as ui

PASSWORD = "correct horse"


def submit_and_wait(app, button_text, message, button_after=None, runs_command=True):
    """Presses the main button and waits for the submission's outcome: the
    message, and the button back from "请稍候…" (shown while the daemon's
    command runs; a refusal of the throttle comes without one)."""
    button = app.find("push button", button_text)
    if runs_command:
        app.saw_name("请稍候…", lambda: app.press(button))
    else:
        app.press(button)
    app.find("label", message)
    app.find("push button", button_after or button_text)


def login_form(app):
    app.find("label", "登录")
    app.find("label", "登录后才能操作这台 Mac 上的服务。12 小时后需要重新登录。")
    app.find("label", "解锁后服务继续运行 · 每 12 小时需重新登录")
    app.find("push button", "解锁")
    app.gone("password text", "确认密码")
    assert app.find("password text", "密码").description == "密码"


def setup_form(app):
    app.find("label", "这台 Mac 还没有管理员。设好用户名和密码后，才能操作这里的服务。密码至少 8 位。")
    app.find("push button", "设置管理员")
    app.find("password text", "确认密码")
    assert app.find("password text", "密码").description == "至少 8 位"


def run(name):
    app = ui.Companion(name, tray=False)
    app.prepare()
    assert app.admin("setup", "owner", PASSWORD)[0] == 0
    app.start(fresh=False)
    with app:
        login_form(app)
        password = app.find("password text", "密码")
        # The focus waits in the password field, with the name still empty.
        app.wait_until(lambda: app.focused(password), "the focus in the password field")
        assert app.text(app.find("text", "用户名")) == ""
        app.screenshot("login")

        # The account went away: the refusal turns the form into setup.
        os.unlink(os.path.join(app.data_dir(), "admin.json"))
        app.set_text(app.find("text", "用户名"), "owner")
        app.set_text(password, "anything at all")
        submit_and_wait(app, "解锁", "还没有管理员，请先设置", "设置管理员")
        setup_form(app)

        # And one made meanwhile turns setup back into login.
        assert app.admin("setup", "owner", PASSWORD)[0] == 0
        app.set_text(app.find("password text", "密码"), PASSWORD)
        app.set_text(app.find("password text", "确认密码"), PASSWORD)
        submit_and_wait(app, "设置管理员", "管理员已经设置过", "解锁")
        login_form(app)

        # Two failures so far; four wrong passwords make six.
        for attempt in range(4):
            app.set_text(app.find("password text", "密码"), "wrong %d" % attempt)
            submit_and_wait(app, "解锁", "用户名或密码不对")
        # Return twice in the password field: the second Return comes while
        # the first submission runs and does nothing, so this is the 7th.
        password = app.find("password text", "密码")
        app.set_text(password, "wrong twice")
        app.wait_until(lambda: app.focused(password), "the focus in the password field")
        app.saw_name("请稍候…", lambda: (app.key("Return"), app.key("Return")))
        app.find("label", "用户名或密码不对")
        app.find("push button", "解锁")
        # The 8th failure is still the daemon's answer, not the lockout.
        app.set_text(app.find("password text", "密码"), "wrong again")
        submit_and_wait(app, "解锁", "用户名或密码不对")
        # The ninth attempt is refused at once, the right password too.
        app.set_text(app.find("password text", "密码"), PASSWORD)
        submit_and_wait(app, "解锁", "试错太多，请五分钟后再试", runs_command=False)
        assert not app.exists("filler", "AppShellView")
        app.screenshot("locked_out")

    # A data folder that cannot be used: the status read fails, with retry.
    broken = ui.Companion(name + "_unusable", tray=False)
    broken.prepare()
    blocker = os.path.join(broken.root, "not-a-folder")
    with open(blocker, "w") as out:
        out.write("x")
    broken.write_config(dataDir=blocker + "/korvalin")
    broken.start(fresh=False)
    with broken:
        message = "本机数据目录不可用，暂时不能设置或登录"
        broken.find("label", message)
        retry = broken.find("push button", "重试")
        assert not broken.exists("push button", "设置管理员")
        broken.screenshot("unusable")
        broken.press(retry)
        broken.find("label", message)
        broken.find("push button", "重试")


if __name__ == "__main__":
    ui.main(run)
