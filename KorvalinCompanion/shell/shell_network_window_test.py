"""The service settings' network card through the window, inside the test's
own network namespace with two dummy interfaces: the preferred address and
the access address, the interface picker, both copies read back from the
clipboard, the confirmation that goes after 1.5 s, and the warning once no
address is left."""

import subprocess

import companion_ui as ui
import shell_ui as su

DARK_ACCENT = 0xC4784A
ADDRESSES = [("en0", "192.0.2.7/24"), ("eth7", "10.77.0.5/24")]


def ip(*args):
    subprocess.run(["ip", *args], check=True)


def add_link(name):
    """A dummy interface; a tap device where the kernel has no dummy driver
    (both are addressable links that lead nowhere)."""
    made = subprocess.run(["ip", "link", "add", name, "type", "dummy"],
                          stderr=subprocess.DEVNULL)
    if made.returncode != 0:
        ip("tuntap", "add", name, "mode", "tap")


def clipboard():
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], check=True,
                          stdout=subprocess.PIPE, text=True, timeout=10).stdout


def run(name):
    # run_window_test gave this test a namespace of its own: the dummy
    # interfaces exist only here.
    for link, address in ADDRESSES:
        add_link(link)
        ip("addr", "add", address, "dev", link)
        ip("link", "set", link, "up")
    with ui.Companion(name, scheme="dark", tray=False) as app:
        access = "192.0.2.7:%d" % app.port
        su.set_up_owner(app)
        start = app.find("push button", "启动服务")
        x, y, w, h = app.extents(start)
        shot = app.screenshot("dark-shell")
        assert ui.near(shot.pixel(x + 12, y + h // 2), ui.hex_rgb(DARK_ACCENT), 6), \
            shot.pixel(x + 12, y + h // 2)
        sheet = su.open_settings(app)
        su.scroll_down(app, sheet)
        su.find_in(app, sheet, "label", "网络信息")
        # en0 first, its address and the address phones dial.
        su.find_in(app, sheet, "label", "en0")
        su.find_in(app, sheet, "label", "192.0.2.7")
        su.find_in(app, sheet, "label", access)
        picker = su.find_in(app, sheet, "combo box", None)
        assert picker.description == "选用网卡", picker.description
        assert picker.name == "en0 · 192.0.2.7", picker.name
        options = [picker.getChildAtIndex(0).getChildAtIndex(i).name
                   for i in range(picker.getChildAtIndex(0).childCount)]
        assert options == ["en0 · 192.0.2.7", "eth7 · 10.77.0.5"], options
        su.find_in(app, sheet, "label", "优先 en0，并排除 lo / utun / awdl 等接口；不把 127.0.0.1 当成手机可访问地址。")

        app.press(su.find_in(app, sheet, "push button", "复制 IP"))
        app.wait_until(lambda: clipboard() == "192.0.2.7", "the IP on the clipboard")
        su.find_in(app, sheet, "label", "已复制IP")
        app.screenshot("network-copied")
        app.gone("label", "已复制IP", timeout=10)

        app.press(su.find_in(app, sheet, "push button", "复制访问地址"))
        app.wait_until(lambda: clipboard() == access, "the access address on the clipboard")
        su.find_in(app, sheet, "label", "已复制地址")
        app.gone("label", "已复制地址", timeout=10)

        # Every address gone: "刷新" reads the list again.
        for link, _ in ADDRESSES:
            ip("link", "del", link)
        app.press(su.find_in(app, sheet, "push button", "刷新"))
        su.find_in(app, sheet, "label", "没有可用的局域网 IPv4（已跳过回环 / VPN / 虚拟网卡）。")
        app.gone("push button", "复制 IP")
        app.screenshot("network-none")
        su.close_settings(app)


if __name__ == "__main__":
    ui.main(run)
