"""First-owner setup through the window: the gate's texts, every refusal of
the form and of the daemon, and the shell after a successful setup."""

import companion_ui as ui


def run(name):
    with ui.Companion(name, tray=False) as app:
        window = app.find("frame", ui.WINDOW_TITLE)
        _, _, width, height = app.extents(window)
        assert (width, height) == (1100, 700), (width, height)

        # A data folder without an account: setup mode, three fields.
        app.find("push button", "设置管理员")
        app.find("label", "这台 Mac 还没有管理员。设好用户名和密码后，才能操作这里的服务。密码至少 8 位。")
        app.find("label", "设置后每 12 小时需重新登录 · 锁定不会停止服务")
        app.find("label", "这台 Mac 上的照片 · 安装与运维入口")
        app.find("label", "服务没有运行")
        user = app.find("text", "用户名")
        password = app.find("password text", "密码")
        confirm = app.find("password text", "确认密码")
        assert password.description == "至少 8 位", password.description
        assert confirm.description == "再次输入密码", confirm.description
        assert user.description == "admin", user.description
        assert not app.exists("progress bar", None)
        app.screenshot("setup")
        submit = app.find("push button", "设置管理员")

        def refusal(text):
            # Each refusal differs from the one before, so its label shows
            # only once this press has been handled.
            app.press(submit)
            app.find("label", text)

        # The checks in order: the name first, even without a password, and
        # then without moving the focus.
        refusal("请填写用户名")
        assert not app.focused(password)
        app.set_text(user, "  owner  ")
        refusal("请填写密码")
        app.wait_until(lambda: app.focused(password), "the focus in the password field")
        app.set_text(user, "   ")
        refusal("请填写用户名")
        app.set_text(user, "  owner  ")
        app.set_text(password, "correct horse")
        refusal("两次输入的密码不一致")
        # Names and passwords are the daemon's to judge: a control character
        # in the name, a password that is too short.
        app.set_text(user, "  ow\u0007ner  ")
        app.set_text(confirm, "correct horse")
        refusal("用户名不能为空，也不能有控制字符")
        app.set_text(user, "  owner  ")
        app.set_text(password, "short")
        app.set_text(confirm, "short")
        refusal("密码至少 8 位")
        assert app.text(user) == "  owner  "  # the field keeps what was typed

        app.set_text(password, "correct horse")
        app.set_text(confirm, "correct horse")
        app.press(submit)
        app.find("filler", "AppShellView")
        app.gone("push button", "设置管理员")
        app.screenshot("unlocked")


if __name__ == "__main__":
    ui.main(run)
