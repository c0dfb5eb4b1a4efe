"""The shell through the window, against the daemon the companion starts:
the first state after the owner's setup, a start that fails because another
program holds the port, start and stop with their states and log lines, a
new library created and selected, the service settings with the daemon
running and stopped, the switches written to the defaults file, the event
log, and a fresh log after locking and logging in again."""

import socket

import companion_ui as ui
import shell_ui as su

ACCENT, GREEN, WARNING, SECONDARY = 0xA0522D, 0x6B9872, 0xC65C4B, 0x777267


def run(name):
    with ui.Companion(name, tray=False) as app:
        port = app.port
        su.set_up_owner(app)

        # The first shell state: stopped, no library, the getting-started chip.
        start = app.find("push button", "启动服务")
        plus = app.find("push button", "新建照片库")
        assert not app.enabled(plus)
        chip = app.find(None, "开始，上手步骤")
        assert su.checked(chip)
        app.find("label", "Korvalin相册伴侣")
        app.find("label", "这台 Mac 上的照片")
        app.find("label", "独立图库")
        app.find("label", "启动服务后，可用 + 新建图库。")
        app.find("label", "未启动")
        app.find("push button", "锁定")
        app.find("label", "owner，管理员")
        app.find("push button", "服务配置")
        shot = app.screenshot("first-shell")
        x, y, w, h = app.extents(start)
        assert ui.near(shot.pixel(x + 12, y + h // 2), ui.hex_rgb(ACCENT), 6), \
            shot.pixel(x + 12, y + h // 2)

        # Another program holds the port: the daemon cannot listen and ends.
        holder = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        holder.bind(("::", port))
        holder.listen(8)
        app.press(start)
        app.find("label", "启动失败", timeout=40)
        failure = "本地服务启动后立即退出，请查看事件日志"
        app.find("label", failure)
        assert app.enabled(app.find("push button", "启动服务"))
        shot = app.screenshot("start-failed")
        holder.close()

        # A start that works: running, the stop button, "+" enabled.
        app.press(app.find("push button", "启动服务"))
        app.find("label", "运行中", timeout=40)
        stop = app.find("push button", "停止服务")
        app.find("label", "还没有图库。点右上角 + 新建。")
        app.wait_until(lambda: app.enabled(app.find("push button", "新建照片库")),
                       "the + button enabled")
        shot = app.screenshot("running")
        x, y, w, h = app.extents(stop)
        assert ui.near(shot.pixel(x + 12, y + h // 2), ui.hex_rgb(WARNING), 6), \
            shot.pixel(x + 12, y + h // 2)

        # A new library: created by the daemon, selected and highlighted.
        app.press(app.find("push button", "新建照片库"))
        sheet = app.find("dialog", "新建照片库")
        create = app.find("push button", "创建")
        assert not app.enabled(create)
        field = app.find("text", "照片库名称")
        app.set_text(field, "  家庭相册 ")
        app.wait_until(lambda: app.enabled(create), "创建 enabled")
        app.screenshot("new-library-form")
        app.press(create)
        app.gone("dialog", "新建照片库")
        row = app.find(None, "家庭相册，还没有目录")
        app.wait_until(lambda: su.checked(row), "the new library highlighted")
        assert not su.checked(app.find(None, "开始，上手步骤"))
        app.screenshot("library-created")

        # The settings with the daemon running.
        sheet = su.open_settings(app)
        app.find("label", "服务状态")
        app.find("label", "运行中")
        app.find("label", "设备")
        app.find("label", ":%d" % port)
        app.find("label", "手机接口是 HTTPS")
        app.find("label", "/admin")
        app.find("label", "当前没有扫描根。在图库的「照片目录」里可以开始整理。")
        tls = su.find_in(app, sheet, "check box", "启用 TLS")
        assert not app.enabled(tls), "TLS changes only while stopped"
        entries = su.log_lines(app)
        assert [m for _, m in entries] == [
            "本地服务已启动，端口 %d" % port,
            "启动失败：" + failure,
        ], entries
        assert entries[1][0].endswith(" · error · 服务"), entries
        assert entries[0][0].endswith(" · info · 服务"), entries
        app.screenshot("settings-running")

        # Stopped from the sheet.
        app.press(su.find_in(app, sheet, "push button", "停止服务"))
        app.find("label", "未启动")
        app.gone("label", "手机接口是 HTTPS")
        app.find("label", "启动服务后可查看目录库中的扫描根。")
        app.wait_until(lambda: app.enabled(su.find_in(app, sheet, "check box", "启用 TLS")), "TLS switch enabled")
        su.wait_newest_log(app, "已从服务配置页停止")
        app.screenshot("settings-stopped")

        # The switches apply at once: the defaults file changes with no save.
        app.press(su.find_in(app, sheet, "check box", "启用 TLS"))
        app.wait_until(lambda: su.defaults(app)["tlsEnabled"] is False, "tlsEnabled stored")
        app.press(su.find_in(app, sheet, "check box", "退出后继续运行"))
        app.wait_until(lambda: su.defaults(app)["keepRunningAfterQuit"] is True,
                       "keepRunningAfterQuit stored")
        su.wait_newest_log(app, "已开启退出后常驻（LaunchAgent）")
        app.press(su.find_in(app, sheet, "check box", "退出后继续运行"))
        su.wait_newest_log(app, "已关闭常驻，改回随 App 启停")
        assert su.defaults(app)["keepRunningAfterQuit"] is False
        app.press(su.find_in(app, sheet, "check box", "启用 TLS"))
        app.wait_until(lambda: su.defaults(app)["tlsEnabled"] is True, "tlsEnabled back on")
        app.screenshot("settings-switches")
        su.close_settings(app)

        # Start and stop from the sidebar; the stop shows the library file's list.
        app.press(app.find("push button", "启动服务"))
        app.find("label", "运行中", timeout=40)
        app.press(app.find("push button", "停止服务"))
        app.find("label", "未启动")
        app.find(None, "家庭相册，还没有目录")
        sheet = su.open_settings(app)
        messages = [m for _, m in su.log_lines(app)]
        assert messages[:2] == ["已停止本地服务", "本地服务已启动，端口 %d" % port], messages
        su.scroll_down(app, sheet)
        app.screenshot("event-log")
        app.press(app.find("push button", "清空视图"))
        app.find("label", "暂无事件。")
        su.close_settings(app)

        # A new period after the lock: an empty log.
        su.open_settings(app)
        app.find("label", "暂无事件。")
        su.close_settings(app)
        app.press(app.find("push button", "启动服务"))
        app.find("label", "运行中", timeout=40)
        app.press(app.find("push button", "锁定"))
        app.gone("filler", "AppShellView")
        su.log_in(app)
        su.open_settings(app)
        app.find("label", "暂无事件。")
        app.find("label", "运行中")  # the lock left the service running
        su.close_settings(app)


if __name__ == "__main__":
    ui.main(run)
