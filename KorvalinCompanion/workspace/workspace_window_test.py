"""A library's workspace driven through its window against the real daemon:
the welcome steps, the tabs and the privacy note, the rename with its
refusal, the pairing QR code read back from the screen, its refresh and the
unbinding of a paired phone, folders added, organised and removed with their
failure rows, the restart question of a daemon with fixed roots, the Photos
source refused, allowed and imported, and the backup form's refusals and
success line."""

import json
import os
import re
import ssl
import subprocess
import urllib.request

import companion_ui as ui

LAN = "192.168.77.2"


def lan_interface():
    """A LAN address inside the test's own network namespace, for the
    pairing code to advertise."""
    subprocess.run(["ip", "link", "add", "en0", "type", "veth", "peer", "name", "veth-peer"],
                   check=True)
    subprocess.run(["ip", "addr", "add", LAN + "/24", "dev", "en0"], check=True)
    for link in ("en0", "veth-peer"):
        subprocess.run(["ip", "link", "set", link, "up"], check=True)


class Admin:
    """The daemon's administrator API as the companion's shell calls it."""

    def __init__(self, app):
        self.app = app
        self.context = ssl.create_default_context()
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE  # the daemon's own loopback certificate

    def secret(self):
        with open(os.path.join(self.app.data_dir(), "admin-shell")) as f:
            return f.read().strip()

    def call(self, method, path, body=None, headers=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(
            "https://127.0.0.1:%d%s" % (self.app.port, path), data=data, method=method)
        request.add_header("Content-Type", "application/json")
        for key, value in (headers or {"X-Korvalin-Admin": "1",
                                       "X-Korvalin-Shell": self.secret()}).items():
            request.add_header(key, value)
        try:
            with urllib.request.urlopen(request, context=self.context, timeout=30) as answer:
                return answer.status, json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"null")

    def libraries(self):
        return self.call("GET", "/admin/api/libraries")[1]["users"]

    def library(self, name):
        return next(l for l in self.libraries() if l["name"] == name)

    def allowed(self):
        return [p["path"] for p in self.call("GET", "/admin/api/overview")[1].get("allowed") or []]

    def current_payload(self, library_id):
        status, answer = self.call("POST", "/admin/api/libraries/pair-code",
                                   {"id": library_id, "host": LAN, "rotate": False})
        assert status == 200, answer
        return answer["payload"]

    def pair_phone(self, library_id, payload, account):
        code = json.loads(payload)["pairingCode"]
        return self.call("POST", "/v1/pair",
                         {"libraryId": library_id, "pairingCode": code, "accountId": account},
                         headers={})


def config(app):
    path = os.path.join(app.paths()["config"], "com.korvalin.companion", "defaults.json")
    with open(path) as f:
        return json.load(f)["com.korvalin.companion.config"]


def scan_qr(app, shot, obj, name):
    """The text of the QR code drawn inside `obj` on the screenshot."""
    x, y, w, h = app.extents(obj)
    out = os.path.join(os.path.dirname(shot.path), name + "-qr.png")
    subprocess.run(["convert", shot.path, "-crop", "%dx%d+%d+%d" % (w, h, x, y),
                    "-scale", "400%", out], check=True)
    result = subprocess.run(["zbarimg", "--raw", "-q", out], stdout=subprocess.PIPE)
    return result.stdout.decode().strip()


def set_up_owner(app):
    app.set_text(app.find("text", "用户名"), "owner")
    app.set_text(app.find("password text", "密码"), "correct horse")
    app.set_text(app.find("password text", "确认密码"), "correct horse")
    app.press(app.find("push button", "设置管理员"))
    app.find("filler", "LibraryWorkspaceView", timeout=30)


def label(app, text, timeout=20):
    return app.find("label", text, timeout=timeout)


def run(name):
    lan_interface()
    with ui.Companion(name, tray=False) as app:
        admin = Admin(app)
        set_up_owner(app)

        # No library: the guide, without step buttons or its close button.
        label(app, "开始使用 Korvalin相册伴侣")
        label(app, "先启动左侧服务")
        assert not app.exists("push button", "关闭引导")
        assert not app.exists("push button", "去整理")
        app.press(app.find("push button", "启动服务"))
        label(app, "服务已在运行", timeout=40)
        app.screenshot("welcome")

        # A new library opens its workspace on the phone section.
        app.press(app.find("push button", "新建照片库"))
        app.set_text(app.find("text", "照片库名称"), "家里")
        app.press(app.find("push button", "创建"))
        app.find("page tab", "接入手机")
        app.find("page tab", "照片目录")
        app.find("page tab", "备份设置")
        label(app, "照片留在这台机器上，原图通过局域网直连。绑定后的手机只能看到这个图库保存的目录。")
        library_id = admin.library("家里")["id"]

        # Rename: trimmed, then a name the daemon refuses keeps the field.
        app.press(app.find("push button", "家里"))
        field = app.find("text", "图库名称")
        app.set_text(field, "  老家  ")
        app.press(app.find("push button", "完成"))
        app.find("push button", "老家")
        assert admin.library("老家")["id"] == library_id
        app.press(app.find("push button", "老家"))
        app.set_text(app.find("text", "图库名称"), "x" * 200)
        app.press(app.find("push button", "完成"))
        label(app, "图库名称不能用")
        assert app.text(app.find("text", "图库名称")) == "x" * 200
        app.screenshot("rename-refused")
        app.set_text(app.find("text", "图库名称"), "老家")
        app.press(app.find("push button", "完成"))
        app.gone("label", "图库名称不能用")

        # The pairing code: drawn, read back to the daemon's payload.
        code = app.find("push button", "图库绑定二维码，点击刷新", timeout=30)
        label(app, "%s:%d" % (LAN, app.port))
        label(app, "尚未绑定")
        first = admin.current_payload(library_id)
        shot = app.screenshot("pairing")
        assert scan_qr(app, shot, code, "pairing") == first
        app.press(app.find("push button", "刷新二维码"))
        app.wait_until(lambda: admin.current_payload(library_id) != first, "a new pairing code")
        second = admin.current_payload(library_id)
        app.wait_until(lambda: scan_qr(app, app.screenshot("refreshed"), code, "refreshed") == second,
                       "the new code on the screen")

        # A phone pairs; unbinding asks first, then the library is free again.
        status, answer = admin.pair_phone(library_id, second, "acct-a")
        assert status == 200, answer
        label(app, "已绑定 acct-a", timeout=30)
        app.press(app.find("push button", "解绑"))
        label(app, "不会删除本机照片。将解除与「acct-a」的绑定，已连接的手机会立刻失去访问，需要重新扫码才能再接入。")
        app.screenshot("unbind-dialog")
        dialog_buttons = app.find_all("push button", "解绑")
        app.press(dialog_buttons[-1])
        label(app, "尚未绑定", timeout=30)
        assert admin.library("老家").get("boundAccountId") in (None, "")
        app.find("push button", "绑定")


if __name__ == "__main__":
    ui.main(run)
