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
import shutil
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
    app.set_up_owner("owner", "correct horse")
    app.find("filler", "LibraryWorkspaceView", timeout=30)


def title_button(app, name):
    """The header's title, which opens the rename field."""
    return app.wait_until(
        lambda: next((b for b in app.find_all("push button", name)
                      if b.description == "修改图库名称"), None),
        "the title %r" % name)


def dialog_button(app, name, *others):
    """The button `name` of an open dialog, not any of `others`."""
    return app.wait_until(
        lambda: next((b for b in app.find_all("push button", name) if b not in others), None),
        "the dialog's %r" % name)


def add_folder(app, path):
    """Chooses `path` in the folder chooser of "添加目录"."""
    app.press(app.find("push button", "添加目录"))
    app.find("dialog", "添加目录")
    app.set_text(app.find("text", "Directory:"), path)
    app.press(app.find("push button", "选择"))
    app.gone("dialog", "添加目录")


def choose_backup_target(app, path):
    app.press(app.find("push button", "选择…"))
    app.find("dialog", "选择手机备份的落位目录")
    app.set_text(app.find("text", "Directory:"), path)
    app.press(app.find("push button", "选择"))
    app.gone("dialog", "选择手机备份的落位目录")


def photos_library_at(path):
    """A directory-backed Photos library with one picture, access not yet
    decided."""
    os.makedirs(os.path.join(path, "r"))
    subprocess.run(["convert", "-size", "64x48", "xc:orange", os.path.join(path, "r", "1.jpg")],
                   check=True)
    with open(os.path.join(path, "assets.jsonl"), "w") as out:
        out.write(json.dumps({
            "localIdentifier": "A1B2-0001/L0/001", "mediaType": "image", "pixelWidth": 64,
            "pixelHeight": 48, "creationDate": 1700000000, "modificationDate": 1700000000,
            "isFavorite": False, "resources": [{"type": 1, "file": "r/1.jpg"}]}) + "\n")
    return path


def label(app, text, timeout=20):
    return app.find("label", text, timeout=timeout)


def run(name):
    lan_interface()
    photos_library = os.path.join(ui.build_dir(), "companion_ui", name + "-photos")
    shutil.rmtree(photos_library, ignore_errors=True)
    photos_library_at(photos_library)
    with ui.Companion(name, tray=False, env={"KORVALIN_PHOTOS_LIBRARY": photos_library}) as app:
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
        app.press(title_button(app, "家里"))
        field = app.find("text", "图库名称")
        app.set_text(field, "  老家  ")
        app.press(app.find("push button", "完成"))
        title_button(app, "老家")
        assert admin.library("老家")["id"] == library_id
        app.press(title_button(app, "老家"))
        app.set_text(app.find("text", "图库名称"), "x" * 200)
        app.press(app.find("push button", "完成"))
        label(app, "图库名称不能用")
        assert app.text(app.find("text", "图库名称")) == "x" * 200
        app.screenshot("rename-refused")
        # The unchanged name closes the field and sends nothing; the error
        # stays until the field opens again.
        app.set_text(app.find("text", "图库名称"), "老家")
        app.press(app.find("push button", "完成"))
        app.press(title_button(app, "老家"))
        app.gone("label", "图库名称不能用")
        app.press(app.find("push button", "完成"))
        title_button(app, "老家")

        # The pairing code: drawn, read back to the daemon's payload.
        code = app.find("push button", "图库绑定二维码，点击刷新", timeout=30)
        label(app, "%s:%d" % (LAN, app.port))
        label(app, "尚未绑定")
        # Drawn once the view has the daemon's current code, which the
        # library's reload may still be fetching.
        app.wait_until(lambda: scan_qr(app, app.screenshot("pairing"), code, "pairing")
                       == admin.current_payload(library_id), "the pairing code on the screen")
        first = admin.current_payload(library_id)
        app.press(app.find("push button", "刷新二维码"))
        app.wait_until(lambda: admin.current_payload(library_id) != first, "a new pairing code")
        second = admin.current_payload(library_id)
        app.wait_until(lambda: scan_qr(app, app.screenshot("refreshed"), code, "refreshed") == second,
                       "the new code on the screen")

        # A phone pairs; unbinding asks first, then the library is free again.
        status, answer = admin.pair_phone(library_id, second, "acct-a")
        assert status == 200, answer
        label(app, "已绑定 acct-a", timeout=30)
        card_button = app.find("push button", "解绑")
        app.press(card_button)
        label(app, "不会删除本机照片。将解除与「acct-a」的绑定，已连接的手机会立刻失去访问，需要重新扫码才能再接入。")
        app.screenshot("unbind-dialog")
        app.press(dialog_button(app, "解绑", card_button))
        label(app, "尚未绑定", timeout=30)
        assert admin.library("老家").get("boundAccountId") in (None, "")
        app.find("push button", "绑定")

        # Folders: one added through the folder chooser.
        trips = os.path.join(app.root, "photos-home", "trips")
        os.makedirs(os.path.join(trips, "2024"))
        app.press(app.find("page tab", "照片目录"))
        label(app, "还没有普通文件夹。可点上方添加，或在下方接入系统「照片」。")
        add_folder(app, trips)
        label(app, "trips")
        label(app, "待整理")
        library = admin.library("老家")
        assert [d["path"] for d in library["directories"]] == [trips], library
        assert trips in config(app)["authorizedRoots"]
        assert trips in admin.allowed()

        # A folder inside a listed one is refused; nothing is saved.
        add_folder(app, os.path.join(trips, "2024"))
        label(app, "不能添加已在其它目录里的文件夹，否则搬家后容易整库看不到照片")
        assert [d["path"] for d in admin.library("老家")["directories"]] == [trips]
        assert os.path.join(trips, "2024") not in config(app)["authorizedRoots"]

        # Organised, with live progress, to its finish time.
        app.press(app.find("push button", "全部整理"))
        label(app, re.compile(r"^(整理中 \d+/\d+|\d+-\d+ \d\d:\d\d)$"), timeout=40)
        label(app, re.compile(r"^\d+-\d+ \d\d:\d\d$"), timeout=40)
        app.screenshot("organised")

        # Without the shell secret the new folder is not handed over: taken
        # out of the configuration again, daemon and record unchanged.
        pets = os.path.join(app.root, "photos-home", "pets")
        os.makedirs(pets)
        secret = os.path.join(app.data_dir(), "admin-shell")
        os.rename(secret, secret + ".away")
        try:
            add_folder(app, pets)
            label(app, "新目录还没交给本地服务")
            assert pets not in config(app)["authorizedRoots"]
        finally:
            os.rename(secret + ".away", secret)
        assert pets not in admin.allowed()
        assert [d["path"] for d in admin.library("老家")["directories"]] == [trips]
        app.screenshot("handover-failed")

        # Removal asks first; the record and the configuration lose it.
        remove = app.wait_until(
            lambda: next(b for b in app.find_all("push button", "移除目录")
                         if b.description == trips),
            "the remove button of the trips folder")
        app.press(remove)
        label(app, "不会删除磁盘上的照片。这个图库的手机将不能再访问它。已经整理的数据会保留，以后加回来不用重新整理。如果现在有手机连着，它们会马上看不到这里的照片。")
        app.press(dialog_button(app, "移除"))
        label(app, "还没有普通文件夹。可点上方添加，或在下方接入系统「照片」。")
        assert admin.library("老家").get("directories") in (None, [])
        assert trips not in config(app)["authorizedRoots"]

        # A daemon whose roots are fixed while it runs: the restart question.
        app.press(app.find("push button", "停止服务"))
        app.find("push button", "启动服务", timeout=30)
        app.start_daemon()
        app.press(app.find("push button", "启动服务"))
        app.find("push button", "停止服务", timeout=30)
        roots_before = config(app)["authorizedRoots"]
        add_folder(app, pets)
        label(app, "需要重启服务，已连接的手机会短暂断开。")
        assert pets in config(app)["authorizedRoots"]
        app.screenshot("restart-question")
        app.press(dialog_button(app, "取消"))
        app.gone("label", "需要重启服务，已连接的手机会短暂断开。")
        assert config(app)["authorizedRoots"] == roots_before
        assert admin.library("老家").get("directories") in (None, [])
        add_folder(app, pets)
        label(app, "需要重启服务，已连接的手机会短暂断开。")
        app.press(dialog_button(app, "重启并保存"))
        label(app, "pets", timeout=60)
        app.wait_until(lambda: [d["path"] for d in admin.library("老家")["directories"]] == [pets],
                       "the folder saved after the restart", timeout=60)
        assert pets in admin.allowed()
        assert pets in config(app)["authorizedRoots"]


        # The Photos source: refused in our prompt, then allowed, imported
        # and detached.
        app.press(app.find("push button", "接入系统照片"))
        app.press(app.find("push button", "不允许"))
        label(app, "需要「照片」权限才能接入。可在系统设置里允许后重试。")
        assert not admin.library("老家").get("systemPhotosEnabled", False)
        with open(os.path.join(photos_library, "authorization")) as f:
            assert f.read().strip() == "2"
        app.screenshot("photos-denied")
        with open(os.path.join(photos_library, "authorization"), "w") as f:
            f.write("3\n")
        app.press(app.find("push button", "接入系统照片"))
        label(app, "已整理 1 张（可在手机设备图库查看）", timeout=60)
        label(app, "已接入。点「整理」入库；原图按需取回，删除进系统「最近删除」。")
        assert admin.library("老家").get("systemPhotosEnabled", False)
        app.gone("label", "需要「照片」权限才能接入。可在系统设置里允许后重试。")
        app.screenshot("photos-synced")
        # Access taken away in the settings: the card says so when shown
        # again and offers the settings.
        with open(os.path.join(photos_library, "authorization"), "w") as f:
            f.write("2\n")
        app.press(app.find("page tab", "备份设置"))
        app.press(app.find("page tab", "照片目录"))
        label(app, "已登记接入，但还没有照片权限。请到「系统设置 → 隐私与安全性 → 照片」允许 Korvalin相册伴侣。")
        app.find("push button", "打开设置")
        assert any(not app.enabled(b) for b in app.find_all("push button", "整理"))
        app.screenshot("photos-access-refused")
        card_remove = app.find("push button", "移除")
        app.press(card_remove)
        label(app, "不会删除「照片」App 里的内容。这个图库将停止接入系统照片；已整理的数据会保留。")
        app.press(dialog_button(app, "移除", card_remove))
        label(app, "未接入。授权后可整理进本图库；不会把照片库包当普通文件夹扫描。")
        assert not admin.library("老家").get("systemPhotosEnabled", False)

        # Backup: every refusal, then the success line.
        app.press(app.find("page tab", "备份设置"))
        save = app.find("push button", "保存设置")
        user = app.find("text", "用户段")
        app.set_text(user, "阿明")
        app.press(save)
        label(app, "用户段格式不对：只能用字母、数字和 . _ -，不能用中文")
        app.set_text(user, "")
        app.press(save)
        label(app, "请先选择备份目标目录")
        inbox = os.path.join(app.root, "backup-inbox")
        os.makedirs(inbox)
        choose_backup_target(app, inbox)
        label(app, "当前备份目标还不在「照片目录」列表里。请打开「启用手机备份」后再次点「保存设置」，会自动加进去。")
        os.rmdir(inbox)
        app.press(save)
        label(app, "备份目标目录不存在，请重新选择")
        os.makedirs(inbox)
        app.press(app.find("push button", "停止服务"))
        app.find("push button", "启动服务", timeout=30)
        app.press(save)
        label(app, "请先点左下角「启动服务」，再保存备份设置")
        app.press(app.find("push button", "启动服务"))
        app.find("push button", "停止服务", timeout=30)
        roots_before = config(app)["authorizedRoots"]
        library_before = admin.library("老家")
        assert not library_before.get("backupEnabled", False)

        # A target that holds a library folder: refused by the daemon.
        holder = os.path.join(app.root, "photos-home")
        choose_backup_target(app, holder)
        app.press(app.find("check box", "启用手机备份"))
        app.wait_until(lambda: app.text(user) == "korvalin-inbox", "the default user segment")
        app.press(save)
        label(app, "备份目录必须放在这个图库自己的目录里")
        assert config(app)["authorizedRoots"] == roots_before

        # Without the shell secret a new folder is not handed over.
        choose_backup_target(app, inbox)
        os.rename(secret, secret + ".away")
        try:
            app.press(save)
            label(app, "新目录还没交给本地服务")
            assert inbox not in config(app)["authorizedRoots"]
        finally:
            os.rename(secret + ".away", secret)
        assert admin.library("老家") == library_before
        app.screenshot("backup-refused")

        # Saved: the target joins the library's folders and the roots.
        app.press(save)
        label(app, "已保存并启用手机备份 → %s；已加入「照片目录」，可切换到该页查看" % inbox,
              timeout=30)
        library = admin.library("老家")
        assert library.get("backupEnabled") and library["backupInbox"] == inbox, library
        assert library["backupUser"] == "korvalin-inbox", library
        assert inbox in [d["path"] for d in library["directories"]], library
        assert inbox in config(app)["authorizedRoots"]
        assert inbox in admin.allowed()
        app.screenshot("backup-saved")


if __name__ == "__main__":
    ui.main(run)
