"""The tray menu: its items and their states, the update check it starts,
the main window opened again from it and by a second start, the lock of the
session, and quit stopping the daemon the companion started."""

import socket
import threading

import companion_ui as ui

VERSION = "0.1.0（1）"


class HeldFeed:
    """A loopback feed address that never answers its first request (until
    released) and drops every later one, so a check stays busy as long as
    the test wants and then fails."""

    def __init__(self):
        self.port = ui.claim_free_port()
        self.listener = socket.create_server(("127.0.0.1", self.port))
        self.held = []
        self.released = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def url(self):
        return "https://127.0.0.1:%d/feed.json" % self.port

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            if self.released.is_set():
                connection.close()
            else:
                self.held.append(connection)

    def release(self):
        self.released.set()
        for connection in self.held:
            connection.close()


def menu_is(app, menu, expected):
    app.wait_until(lambda: app.menu_items(menu) == expected,
                   "the menu %r (it is %r)" % (expected, app.menu_items(menu)))


def run(name):
    feed = HeldFeed()
    with ui.Companion(name, feed_url=feed.url()) as app:
        app.find("push button", "设置管理员")

        # The launch's own check holds the feed: the item waits for it.
        app.wait_until(lambda: feed.held, "the launch's update check")
        menu = app.tray_menu()
        menu_is(app, menu, [("daemon 未运行", False), (VERSION, False), ("检查更新", False),
                            ("打开主窗口", True), ("-", False),
                            ("退出 Korvalin相册伴侣", True)])
        app.screenshot("menu")
        feed.release()
        menu_is(app, menu, [("daemon 未运行", False), (VERSION, False), ("检查更新", True),
                            ("打开主窗口", True), ("-", False),
                            ("退出 Korvalin相册伴侣", True)])
        # Asked for by the owner, the failed check says so.
        app.choose(menu, "检查更新")
        app.find("label", "检查失败，请稍后重试")
        app.press(app.find("push button", "好"))
        app.gone("label", "检查失败，请稍后重试")

        # A daemon that the companion did not start counts as running.
        app.start_daemon()
        menu = app.tray_menu()
        menu_is(app, menu, [("daemon 运行中", False), (VERSION, False), ("检查更新", True),
                            ("打开主窗口", True), ("-", False),
                            ("退出 Korvalin相册伴侣", True)])
        app.close_menu(menu)

        # Closed, the window comes back from the menu, and from a second
        # start, which ends at once.
        app.close_window()
        app.gone("frame", ui.WINDOW_TITLE)
        app.choose(app.tray_menu(), "打开主窗口")
        app.find("frame", ui.WINDOW_TITLE)
        app.find("push button", "设置管理员")
        app.close_window()
        app.gone("frame", ui.WINDOW_TITLE)
        assert app.run_second_instance() == 0
        app.find("frame", ui.WINDOW_TITLE)
        assert app.process.poll() is None

        # "锁定" is there only while a session is open.
        app.set_text(app.find("text", "用户名"), "owner")
        app.set_text(app.find("password text", "密码"), "correct horse")
        app.set_text(app.find("password text", "确认密码"), "correct horse")
        app.press(app.find("push button", "设置管理员"))
        app.find("filler", "AppShellView")
        menu = app.tray_menu()
        app.wait_until(lambda: ("锁定", True) in app.menu_items(menu), "锁定 in the menu")
        assert app.menu_items(menu)[4:] == [("-", False), ("锁定", True), ("-", False),
                                           ("退出 Korvalin相册伴侣", True)], app.menu_items(menu)
        app.choose(menu, "锁定")
        app.find("push button", "解锁")
        assert app.text(app.find("text", "用户名")) == "owner"
        menu = app.tray_menu()
        assert ("锁定", True) not in app.menu_items(menu)
        app.close_menu(menu)

        # The setup restarted the daemon as the companion's own child: quit
        # stops it before the companion ends.
        app.set_text(app.find("password text", "密码"), "correct horse")
        app.press(app.find("push button", "解锁"))
        app.find("filler", "AppShellView")
        app.wait_until(app.listening, "the companion's daemon")
        app.choose(app.tray_menu(), "退出 Korvalin相册伴侣")
        assert app.process.wait(timeout=30) == 0
        app.wait_until(lambda: not app.listening(), "the daemon to stop")


if __name__ == "__main__":
    ui.main(run)
