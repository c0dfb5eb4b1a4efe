// The administrator page in a real headless Chromium against the built daemon
// on loopback over HTTPS, with real photo folders, a real catalog and real
// pairing. Screenshots of the main states go under the build directory.
//
// Environment: KORVALIND (the daemon binary), KORVALIN_CHROMIUM (the browser),
// KORVALIN_NODE_MODULES (where playwright-core is installed) and
// KORVALIN_BUILD_DIR (where screenshots go).

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

const require = createRequire(path.join(process.env.KORVALIN_NODE_MODULES, 'x.js'));
const { chromium } = require('playwright-core');

const KORVALIND = process.env.KORVALIND;
const CHROMIUM = process.env.KORVALIN_CHROMIUM || '/usr/bin/chromium';
const SHOTS = path.join(process.env.KORVALIN_BUILD_DIR || os.tmpdir(), 'screenshots', 'admin');
const TOKEN = 'browser-test-token';
const DEVICE = 'test-device';
// A LAN-looking name that the browser resolves to loopback, so the page is
// "not on the server" and pairing has a usable host without touching the LAN.
const LAN_NAME = 'korvalin-nas.lan';
const OWNER = 'owner';
const PASSWORD = 'correct horse';
const WAIT = 30000;  // a safety net against a hung page, never a measure of speed

// The error texts the page must show, both languages.
const ERROR_TEXTS = {
  already_initialized: ['管理员已经设置过了', 'An administrator is already set'],
  bad_credentials: ['用户名或密码不对', 'Username or password is wrong'],
  rate_limited: ['尝试太多次，请稍后再试', 'Too many attempts. Wait and try again'],
  weak_password: ['密码长度须为 8 到 72 字节', 'Use a password between 8 and 72 bytes'],
  bad_username: ['用户名需要 1 到 64 个字符', 'Username must be 1 to 64 characters'],
  forbidden: ['请求被拒绝', 'Request refused'],
  unauthorized: ['请先登录', 'Log in first'],
  scan_busy: ['已经有一轮扫描在进行', 'A scan is already running'],
  scan_no_roots: ['还没有可扫描的目录', 'There is no folder to scan'],
  scan_failed: ['扫描没有启动', 'The scan did not start'],
  bad_request: ['填写不完整', 'The form is incomplete'],
  unavailable: ['暂时读不到服务状态', 'Service status is unavailable'],
  bad_code: ['短码需要是 8 位，且不含 I、O、0、1', 'Use 8 characters, without I, O, 0, or 1'],
  bad_path: ['目录要填这台机器上的绝对路径', 'Enter an absolute path on this machine'],
  bad_name: ['名称需要 1 到 40 个字符', 'Use 1 to 40 characters'],
  bad_backup: ['启用备份时要同时填写绝对收件目录和用户段', 'Backup needs an absolute inbox and a user segment'],
  not_found: ['没有这个用户', 'That user is not here'],
  too_many: ['用户数量已经到上限', 'The user list is full'],
  no_lan: ['没有可用的局域网地址', 'No LAN address is available'],
  dir_outside: ['这个目录不在服务允许访问的范围内', 'This folder is outside the folders the service allows'],
  backup_outside: ['备份目录必须放在这个图库自己的目录里', 'The backup folder must sit inside this library\u2019s own folders'],
  noBearer: ['这台服务没有给出访问令牌，暂时不能整理', 'This service did not provide an access token, so organizing is unavailable'],
};

// ---- The daemon

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvalin-admin-page-'));
const photos = path.join(work, 'photos');
const data = path.join(work, 'data');
const family = path.join(photos, 'family');
const trips = path.join(photos, 'trips');
let port = 0;
let daemon = null;
let daemonOutput = '';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port: p } = server.address();
      server.close(() => resolve(p));
    });
  });
}

function makePhotos() {
  fs.mkdirSync(family, { recursive: true });
  fs.mkdirSync(trips, { recursive: true });
  const colours = ['#9a4f32', '#246b45', '#3a5f9a'];
  colours.forEach((colour, i) => {
    execFileSync('convert', ['-size', `${64 + i * 8}x48`, `gradient:${colour}-white`,
      path.join(family, `IMG_000${i + 1}.jpg`)]);
  });
  execFileSync('convert', ['-size', '48x64', 'plasma:fractal', '-seed', '7', path.join(trips, 'IMG_0100.jpg')]);
}

// One HTTPS request to the daemon, as a phone or a script makes it.
function call(method, urlPath, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : JSON.stringify(body);
    const req = https.request({
      host: '127.0.0.1', port, method, path: urlPath, rejectUnauthorized: false,
      headers: Object.assign(payload ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(payload) } : {}, headers),
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try { json = JSON.parse(text); } catch (_) { /* not JSON */ }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.setTimeout(WAIT, () => req.destroy(new Error(`${method} ${urlPath} timed out`)));
    req.on('error', reject);
    if (payload) req.write(payload);
    req.end();
  });
}

async function startDaemon() {
  port = await freePort();
  daemon = spawn(KORVALIND, [
    'serve', '--out', data, '--allow', photos, '--token', TOKEN, '--device-id', DEVICE,
    '--listen', `127.0.0.1:${port}`, '--mdns=false',
  ], {
    env: {
      PATH: process.env.PATH, HOME: work, LANG: 'C.UTF-8', TZ: 'UTC',
      XDG_CONFIG_HOME: path.join(work, 'config'), XDG_DATA_HOME: path.join(work, 'share'),
      DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/korvalin-bus',
      ASAN_OPTIONS: process.env.ASAN_OPTIONS || '', UBSAN_OPTIONS: process.env.UBSAN_OPTIONS || '',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  daemon.stdout.on('data', (c) => { daemonOutput += c; });
  daemon.stderr.on('data', (c) => { daemonOutput += c; });
  const deadline = Date.now() + 60000;
  for (;;) {
    assert.equal(daemon.exitCode, null, `the daemon ended early:\n${daemonOutput}`);
    try {
      const answer = await call('GET', '/admin/api/session');
      if (answer.status === 200) return;
    } catch (_) {
      // not listening yet
    }
    assert.ok(Date.now() < deadline, `the daemon never answered:\n${daemonOutput}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function stopDaemon() {
  if (!daemon || daemon.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => daemon.kill('SIGKILL'), 20000);
    daemon.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal });
    });
    daemon.kill('SIGTERM');
  });
}

function readLibraries() {
  return JSON.parse(fs.readFileSync(path.join(data, 'libraries.json'), 'utf8')).users;
}

// ---- The browser

let browser = null;
const pageOrigin = () => `https://127.0.0.1:${port}`;
const lanOrigin = () => `https://${LAN_NAME}:${port}`;
const dialogs = [];       // every dialog any page opened: [type, message]
const foreign = [];       // requests that left the page's own origin
const pageErrors = [];    // uncaught errors of the page's script

async function newPage({ origin = pageOrigin(), width = 1280, height = 860 } = {}) {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true, viewport: { width, height }, timezoneId: 'Asia/Shanghai', locale: 'zh-CN',
  });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT);
  page.on('dialog', async (dialog) => {
    dialogs.push([dialog.type(), dialog.message()]);
    await dialog.accept();
  });
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  page.on('request', (req) => {
    const url = req.url();
    if (!url.startsWith(pageOrigin() + '/') && !url.startsWith(lanOrigin() + '/') && !url.startsWith('data:')) {
      foreign.push(url);
    }
  });
  if (origin !== 'about:blank') await page.goto(origin + '/admin');
  return page;
}

function text(page, selector) {
  return page.locator(selector).innerText();
}

// Waits until the element's text contains `want` (a string or a RegExp).
async function waitText(page, selector, want) {
  const isRegExp = want instanceof RegExp;
  await page.waitForFunction(([sel, source, flags, regexp]) => {
    const node = document.querySelector(sel);
    if (!node) return false;
    const got = node.textContent;
    return regexp ? new RegExp(source, flags).test(got) : got.includes(source);
  }, [selector, isRegExp ? want.source : want, isRegExp ? want.flags : '', isRegExp], { timeout: WAIT });
}

async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true });
}

async function login(page, username = OWNER, password = PASSWORD) {
  await page.getByLabel('用户名').fill(username);
  await page.getByLabel('密码').fill(password);
  await page.locator('#login-submit').click();
}

async function selectTab(page, name) {
  await page.getByRole('tab', { name }).click();
}

// Every text field and checkbox on show has a label that names it.
async function assertLabelled(page) {
  const unlabelled = await page.evaluate(() => [...document.querySelectorAll('input')]
    .filter((i) => i.offsetParent !== null)
    .filter((i) => !(i.labels && i.labels.length) && !i.getAttribute('aria-label'))
    .map((i) => i.id || i.outerHTML));
  assert.deepEqual(unlabelled, []);
}

// Passes the daemon's overview answers through `edit`.
function rewriteOverview(page, edit) {
  return rewrite(page, '**/admin/api/overview', edit);
}

// Passes the daemon's answers to `pattern` through `edit`.
function rewrite(page, pattern, edit) {
  return page.route(pattern, async (route) => {
    try {
      const answer = await route.fetch();
      const body = await answer.json();
      edit(body);
      await route.fulfill({ response: answer, json: body });
    } catch (_) {
      // the page went away meanwhile
    }
  });
}

before(async () => {
  assert.ok(KORVALIND && fs.existsSync(KORVALIND), `no daemon binary at ${KORVALIND}`);
  makePhotos();
  await startDaemon();
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--headless=new', `--host-resolver-rules=MAP ${LAN_NAME} 127.0.0.1`],
  });
});

after(async () => {
  if (browser) await browser.close();
  const stopped = await stopDaemon();
  if (stopped) assert.deepEqual(stopped, { code: 0, signal: null }, daemonOutput);
  fs.rmSync(work, { recursive: true, force: true });
});

// Shared across the steps below, which build on each other.
let owner = null;     // the owner's desktop page on 127.0.0.1
let libraryId = '';

test('the page is one self-contained document with both text tables', async () => {
  const page = await newPage();
  assert.equal(await page.title(), 'Korvalin相册伴侣');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-Hans');
  const tables = await page.evaluate(() => ERRORS);
  for (const [code, [zh, en]] of Object.entries(ERROR_TEXTS)) {
    assert.equal(tables.zh[code], zh, code);
    assert.equal(tables.en[code], en, code);
  }
  assert.deepEqual(Object.keys(tables.zh).sort(), Object.keys(ERROR_TEXTS).sort());
  assert.deepEqual(Object.keys(tables.en).sort(), Object.keys(ERROR_TEXTS).sort());
  // The page's own headers come from the console.
  for (const where of ['/admin', '/admin/']) {
    const answer = await call('GET', where);
    assert.equal(answer.status, 200);
    assert.equal(answer.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(answer.headers['cache-control'], 'no-store');
    assert.equal(answer.headers['x-content-type-options'], 'nosniff');
    assert.equal(answer.headers['referrer-policy'], 'no-referrer');
  }
  const answer = await call('GET', '/admin');
  assert.ok(!/<(link|script)[^>]+(src|href)=/i.test(answer.text), 'the page loads another resource');
  await page.context().close();
});

test('first-owner setup shows every refusal, then opens the application', async () => {
  owner = await newPage();
  const late = await newPage();  // opened before the account exists
  for (const page of [owner, late]) {
    await waitText(page, '#login-title', '设置管理员');
    assert.equal(await page.locator('#setup-code-field').isVisible(), false);
    assert.equal(await page.getAttribute('#login-password', 'autocomplete'), 'new-password');
  }
  await shot(owner, 'desktop-setup');

  const cases = [
    { username: '   ', password: PASSWORD, want: '用户名需要 1 到 64 个字符' },
    { username: 'x'.repeat(65), password: PASSWORD, want: '用户名需要 1 到 64 个字符' },
    { username: OWNER, password: 'short', want: '密码长度须为 8 到 72 字节' },
    { username: OWNER, password: 'p'.repeat(73), want: '密码长度须为 8 到 72 字节' },
  ];
  for (const c of cases) {
    await login(owner, c.username, c.password);
    await waitText(owner, '#login-error', c.want);
  }

  // A request that fails the daemon's mutation gate (as a cross-site form
  // post would) is refused by the daemon itself.
  await owner.route('**/admin/api/setup', (route) => route.continue({
    headers: Object.assign({}, route.request().headers(), { 'x-korvalin-admin': '0' }),
  }));
  await login(owner);
  await waitText(owner, '#login-error', '请求被拒绝');
  await owner.unroute('**/admin/api/setup');

  // Typed with blanks around it: sent as typed, stored trimmed.
  const sent = owner.waitForRequest('**/admin/api/setup');
  await login(owner, `  ${OWNER} `);
  const request = await sent;
  assert.deepEqual(request.postDataJSON(), { username: `  ${OWNER} `, password: PASSWORD });
  assert.equal(request.headers()['x-korvalin-admin'], '1');
  await owner.locator('#app-view').waitFor();
  assert.equal(await owner.inputValue('#login-password'), '');
  await waitText(owner, '#header-line', `${DEVICE} · `);
  await waitText(owner, '#header-line', '手机接口走 HTTPS');
  assert.equal(JSON.parse(fs.readFileSync(path.join(data, 'admin.json'), 'utf8')).username, OWNER);

  // The page opened earlier still offers setup; the daemon refuses it and
  // the card turns into the login card.
  await login(late);
  await waitText(late, '#login-error', '管理员已经设置过了');
  await waitText(late, '#login-title', '登录');
  assert.equal(await text(late, '#login-submit'), '登录');
  assert.equal(await late.getAttribute('#login-password', 'autocomplete'), 'current-password');
  await late.context().close();
});

test('a page opened through a LAN name asks for the setup code and sends it', async () => {
  // The account exists by now, so the daemon would only say so: its answers
  // are stood in for, to see what the page shows and sends.
  const page = await newPage({ origin: 'about:blank' });
  await page.route('**/admin/api/session', (route) => route.fulfill({ json: { authenticated: false, needsSetup: true } }));
  await page.goto(lanOrigin() + '/admin');
  await waitText(page, '#login-title', '设置管理员');
  assert.equal(await page.locator('#setup-code-field').isVisible(), true);
  assert.equal(await page.getByLabel('设置码').count(), 1);
  let body = null;
  await page.route('**/admin/api/setup', (route) => {
    body = route.request().postDataJSON();
    return route.fulfill({ status: 403, contentType: 'application/json', body: '{"error":"forbidden"}\n' });
  });
  await page.getByLabel('设置码').fill(' ABCD2345 ');
  await login(page);
  await waitText(page, '#login-error', '请求被拒绝');
  assert.deepEqual(body, { username: OWNER, password: PASSWORD, setupCode: 'ABCD2345' });
  await page.context().close();
});

test('libraries are created and renamed; names the catalog refuses are refused', async () => {
  await owner.getByLabel('新图库名称').fill('家庭相册');
  await owner.getByRole('button', { name: '新建' }).click();
  await waitText(owner, '#library-title', '家庭相册');
  await waitText(owner, '#rail', '还没有目录');
  libraryId = readLibraries()[0].id;
  assert.match(libraryId, /^lib_[0-9a-f]{16}$/);

  // Too long (41 characters), refused on creation: the message in the headline.
  await owner.getByLabel('新图库名称').fill('长'.repeat(41));
  await owner.getByLabel('新图库名称').press('Enter');
  await waitText(owner, '#headline-error', '名称需要 1 到 40 个字符');
  assert.equal(readLibraries().length, 1);
  await owner.getByLabel('新图库名称').fill('旅行');
  await owner.getByLabel('新图库名称').press('Enter');
  await waitText(owner, '#library-title', '旅行');
  await owner.locator(`#lib-${libraryId}`).click();
  await waitText(owner, '#library-title', '家庭相册');

  // Rename: with the keyboard, Enter saves the trimmed name.
  await owner.locator('#library-title').click();
  await owner.locator('#rename-input').fill('  家人照片 ');
  await owner.locator('#rename-input').press('Enter');
  await waitText(owner, '#library-title', '家人照片');
  assert.equal(readLibraries()[0].name, '家人照片');
  await owner.locator('#library-title').click();
  await owner.locator('#rename-input').fill('名'.repeat(41));
  await owner.getByRole('button', { name: '完成' }).click();
  await waitText(owner, '#name-error', '名称需要 1 到 40 个字符');
  assert.equal(readLibraries()[0].name, '家人照片');
  await owner.locator('#rename-input').fill('家人照片');
  await owner.locator('#rename-input').press('Enter');  // unchanged: just closes
  await owner.locator('#library-title').waitFor();
});

test('folders are added once, refused when outside, and removed after asking', async () => {
  // By keyboard: the library in the rail, then the arrow keys along the tabs.
  await owner.locator(`#lib-${libraryId}`).focus();
  await owner.keyboard.press('Enter');
  await owner.locator('#tab-phone').focus();
  await owner.keyboard.press('ArrowRight');
  assert.equal(await owner.getAttribute('#tab-dirs', 'aria-selected'), 'true');
  assert.equal(await owner.evaluate(() => document.activeElement.id), 'tab-dirs');
  await assertLabelled(owner);
  const saves = [];
  owner.on('request', (req) => { if (req.url().endsWith('/admin/api/libraries/save')) saves.push(req.postDataJSON()); });

  const field = owner.getByLabel('新目录的绝对路径');
  await field.fill('photos/family');
  await owner.getByRole('button', { name: '添加目录' }).click();
  await waitText(owner, '#dir-error', '目录要填这台机器上的绝对路径');
  assert.equal(await field.inputValue(), 'photos/family');

  await field.fill('/etc');
  await field.press('Enter');
  await waitText(owner, '#dir-error', '这个目录不在服务允许访问的范围内');
  assert.equal(await field.inputValue(), '/etc');

  await field.fill(`${family}/`);
  await field.press('Enter');
  await owner.locator(`li.dir[data-path="${family}"]`).waitFor();
  assert.equal(await owner.locator('#dir-error').innerText(), '');
  // The same folder without the trailing slash: nothing is sent.
  const before = saves.length;
  await field.fill(family);
  await field.press('Enter');
  await owner.waitForFunction(() => document.getElementById('new-dir').value === '');
  assert.equal(saves.length, before);

  await field.fill(trips);
  await field.press('Enter');
  await owner.locator(`li.dir[data-path="${trips}"]`).waitFor();
  const saved = saves.at(-1);
  assert.deepEqual(Object.keys(saved).sort(), ['backupEnabled', 'backupInbox', 'backupUser', 'directories', 'id', 'name']);
  assert.deepEqual(saved.directories, [{ path: family }, { path: trips }]);
  assert.deepEqual(readLibraries()[0].directories, [{ path: family }, { path: trips }]);

  await owner.locator(`li.dir[data-path="${trips}"]`).getByRole('button', { name: '移除' }).click();
  await owner.locator(`li.dir[data-path="${trips}"]`).waitFor({ state: 'detached' });
  assert.deepEqual(dialogs.at(-1), ['confirm',
    '不会删除磁盘上的照片。这个图库的手机将不能再访问它。已经整理的数据会保留，以后加回来不用重新整理。如果现在有手机连着，它们会马上看不到这里的照片。']);
  assert.deepEqual(readLibraries()[0].directories, [{ path: family }]);
  await waitText(owner, `#lib-${libraryId}`, '1个目录');
});

test('organising sends the scan request and shows progress until done', async () => {
  const row = owner.locator(`li.dir[data-path="${family}"]`);
  await waitText(owner, `li.dir[data-path="${family}"] .state`, '还没整理');

  // Without a credential from the overview nothing is sent.
  await rewriteOverview(owner, (body) => { delete body.bearer; });
  await owner.evaluate(() => refresh());
  const scans = [];
  owner.on('request', (req) => { if (new URL(req.url()).pathname === '/v1/scan') scans.push(req); });
  await row.getByRole('button', { name: '整理' }).click();
  await waitText(owner, '#dir-error', '这台服务没有给出访问令牌，暂时不能整理');
  assert.equal(scans.length, 0);
  await owner.unroute('**/admin/api/overview');
  await owner.evaluate(() => refresh());

  // A busy answer of the phone API.
  await owner.route('**/v1/scan', (route) => route.fulfill({ status: 409, contentType: 'application/json', body: '{"status":"busy"}' }));
  await row.getByRole('button', { name: '整理' }).click();
  await waitText(owner, '#dir-error', '已经有一轮扫描在进行');
  await owner.unroute('**/v1/scan');

  scans.length = 0;
  const sent = owner.waitForRequest('**/v1/scan');
  await owner.getByRole('button', { name: '全部整理' }).click();
  await sent;
  await owner.waitForFunction(() => document.getElementById('dir-error').textContent === '');
  assert.equal(scans.length, 1);
  assert.deepEqual(scans[0].postDataJSON(), { paths: [family] });
  assert.equal(scans[0].headers().authorization, `Bearer ${TOKEN}`);
  assert.equal(scans[0].headers()['content-type'], 'application/json');
  await waitText(owner, '#scan-line', '扫描 · 这轮已经整理完');
  await waitText(owner, `li.dir[data-path="${family}"] .state`, /^✓ \d{1,2}-\d{1,2} \d\d:\d\d$/);
  assert.equal(await owner.locator('#organize-all').count(), 0);
  await shot(owner, 'desktop-folders');
  await owner.setViewportSize({ width: 390, height: 844 });
  await shot(owner, 'phone-folders');
  await owner.setViewportSize({ width: 1280, height: 860 });
});

test('binding shows a QR code holding the pairing payload; a phone shows literally; unbinding', async () => {
  const page = await newPage({ origin: lanOrigin() });
  await login(page);
  await page.locator('#app-view').waitFor();
  await page.locator(`#lib-${libraryId}`).click();
  await selectTab(page, '接入手机');
  const answered = page.waitForResponse('**/admin/api/libraries/pair-code');
  const asked = page.waitForRequest('**/admin/api/libraries/pair-code');
  await page.getByRole('button', { name: '绑定', exact: true }).click();
  assert.deepEqual((await asked).postDataJSON(), { id: libraryId, host: LAN_NAME, rotate: true });
  const answer = await (await answered).json();
  await page.locator('#qr-image').waitFor();
  assert.equal(await text(page, '#qr-note'), '手机扫这张码。码大约 10 分钟有效，过期后点绑定会换一张。');

  const src = await page.getAttribute('#qr-image', 'src');
  assert.ok(src.startsWith('data:image/png;base64,'));
  const png = path.join(work, 'qr.png');
  fs.writeFileSync(png, Buffer.from(src.slice('data:image/png;base64,'.length), 'base64'));
  const decoded = execFileSync('zbarimg', ['--raw', '-q', png], { encoding: 'utf8' }).replace(/\n$/, '');
  const code = JSON.parse(decoded).pairingCode;
  assert.match(code, /^[0-9a-f]{32}$/);
  const fingerprint = fs.readFileSync(path.join(data, 'tls', 'fingerprint'), 'utf8').trim();
  assert.equal(decoded, JSON.stringify({
    host: LAN_NAME, port, libraryId, pairingCode: code, tlsFingerprint: fingerprint, deviceName: DEVICE,
  }));
  assert.equal(answer.payload, decoded);
  await shot(page, 'desktop-qr');

  // A phone pairs with that code, then reads as the library's phone.
  const markup = '<img src=x onerror=alert(1)>';
  const phone = { 'X-Korvalin-Client-Id': 'phone-1', 'X-Korvalin-Client-Name': markup, 'X-Korvalin-Client-Platform': 'ios' };
  const paired = await call('POST', '/v1/pair', {
    headers: phone, body: { libraryId, pairingCode: code, accountId: 'acct-1', accountName: '<b>Mallory</b>' },
  });
  assert.equal(paired.status, 200, paired.text);
  const phoneToken = paired.json.token;
  assert.ok(phoneToken);
  const seen = await call('GET', '/v1/manifest', { headers: Object.assign({ Authorization: `Bearer ${phoneToken}` }, phone) });
  assert.equal(seen.status, 200, seen.text);

  await waitText(page, '#phone-list', `${markup} · iOS`);
  await waitText(page, '#bound-name', '<b>Mallory</b>');
  await waitText(page, `#lib-${libraryId}`, '已绑定 <b>Mallory</b>');
  const chip = page.locator('.chip.live');
  assert.equal(await chip.innerText(), `${markup} · iOS`);
  assert.equal(await chip.getAttribute('title'), '手机正在访问');
  assert.equal(await page.locator('#app-view img').count(), 1);  // the QR code only
  assert.equal(await page.locator('#app-view b').count(), 0);
  assert.ok(!dialogs.some(([type]) => type === 'alert'), JSON.stringify(dialogs));
  await shot(page, 'desktop-phone');
  await page.setViewportSize({ width: 390, height: 844 });
  await shot(page, 'phone-phone');
  await page.setViewportSize({ width: 1280, height: 860 });

  // A reload forgets the QR code; for a bound library the page asks for the
  // current one without replacing it. The code the phone paired with is spent,
  // so the current one is a new code.
  const again = page.waitForRequest('**/admin/api/libraries/pair-code');
  await page.reload();
  await page.locator(`#lib-${libraryId}`).click();
  await selectTab(page, '接入手机');
  assert.deepEqual((await again).postDataJSON(), { id: libraryId, host: LAN_NAME, rotate: false });
  await page.locator('#qr-image').waitFor();
  const kept = await page.getAttribute('#qr-image', 'src');
  fs.writeFileSync(png, Buffer.from(kept.slice('data:image/png;base64,'.length), 'base64'));
  assert.notEqual(JSON.parse(execFileSync('zbarimg', ['--raw', '-q', png], { encoding: 'utf8' })).pairingCode, code);

  await page.getByRole('button', { name: '解绑', exact: true }).click();
  await page.getByRole('button', { name: '绑定', exact: true }).waitFor();
  assert.equal(await page.locator('#qr-image').count(), 0);
  assert.equal(readLibraries()[0].boundAccountId, undefined);
  const refused = await call('GET', '/v1/manifest', { headers: { Authorization: `Bearer ${phoneToken}` } });
  assert.equal(refused.status, 401);
  await page.context().close();
});

test('backup settings are saved and refused with their messages', async () => {
  await owner.locator(`#lib-${libraryId}`).click();
  await selectTab(owner, '备份设置');
  await assertLabelled(owner);
  const inbox = path.join(family, 'inbox');
  const cases = [
    { inbox, user: '', want: '启用备份时要同时填写绝对收件目录和用户段' },
    { inbox, user: 'mom dad', want: '启用备份时要同时填写绝对收件目录和用户段' },
    { inbox: path.join(trips, 'inbox'), user: 'mom', want: '备份目录必须放在这个图库自己的目录里' },
  ];
  await owner.getByLabel('允许这个图库的手机备份照片').check();
  for (const c of cases) {
    await owner.locator('#backup-inbox').fill(c.inbox);
    await owner.locator('#backup-user').fill(c.user);
    await owner.getByRole('button', { name: '保存' }).click();
    await waitText(owner, '#backup-error', c.want);
    assert.equal(readLibraries()[0].backupEnabled, false);
  }
  await owner.locator('#backup-inbox').fill(inbox);
  await owner.locator('#backup-user').fill('mom');
  await owner.getByRole('button', { name: '保存' }).click();
  await waitText(owner, '#backup-note', '已保存');
  const saved = readLibraries()[0];
  assert.equal(saved.backupEnabled, true);
  assert.equal(saved.backupInbox, inbox);
  assert.equal(saved.backupUser, 'mom');
  assert.deepEqual(saved.directories, [{ path: family }]);
  await waitText(owner, '#service-backup', '手机备份没有启用。');
  await waitText(owner, '#received', '本进程已接收 0 个文件');
  await shot(owner, 'desktop-backup');
});

test('the status and clean-up panels show the service', async () => {
  await selectTab(owner, '运行与诊断');
  assert.equal(await text(owner, '#fact-phone'), `127.0.0.1:${port}`);
  assert.equal(await text(owner, '#fact-admin'), '/admin');
  assert.notEqual(await text(owner, '#fact-version'), '');

  await selectTab(owner, '清理');
  await waitText(owner, '#cleanup-state', '现在没有清理在跑。');
  await waitText(owner, '#cleanup-empty', '最近没有清理记录。');

  // The listing, with jobs as the daemon describes them.
  const created = Date.UTC(2026, 2, 5, 1, 7) / 1000;  // 09:07 in Shanghai
  const jobs = [
    { id: 'abcdef0123456789', status: 'running', owner: 'phone', libraryID: libraryId, createdAt: created,
      targets: 5, deleted: 1, failed: 0, progress: { targets: 5, processed: 4, deleted: 3, failed: 1 } },
    { id: '99887766554433', status: 'completed', owner: 'web', createdAt: created, finishedAt: created + 3600,
      targets: 2, deleted: 2, failed: 0 },
    { id: 'x', status: 'odd', createdAt: created, targets: 0, deleted: 0, failed: 0 },
  ];
  await owner.route('**/admin/api/delete-jobs', (route) => route.fulfill({ json: { jobs } }));
  await owner.evaluate(() => refresh());
  await waitText(owner, '#cleanup-state', '正在清理');
  const items = await owner.locator('#job-list > li').allInnerTexts();
  assert.equal(items.length, 3);
  assert.deepEqual(items[0].split('\n'), ['执行中 abcdef01', `手机发起 · ${libraryId}`, '计划 5 份 · 已删 3 份 · 失败 1 份', '开始于 2026-03-05 09:07']);
  assert.deepEqual(items[1].split('\n'), ['已完成 99887766', '网页发起 · 未归属图库', '计划 2 份 · 已删 2 份', '开始于 2026-03-05 09:07 · 结束于 2026-03-05 10:07']);
  assert.deepEqual(items[2].split('\n').slice(0, 2), ['状态未知 x', '来源未记录 · 未归属图库']);
  await shot(owner, 'desktop-cleanup');
  await owner.unroute('**/admin/api/delete-jobs');
});

test('the English version is kept after a reload', async () => {
  await owner.getByRole('button', { name: 'English' }).click();
  assert.equal(await owner.getAttribute('html', 'lang'), 'en');
  await owner.reload();
  await owner.locator('#app-view').waitFor();
  assert.equal(await owner.getAttribute('html', 'lang'), 'en');
  assert.equal(await text(owner, '#lang-button'), '中文');
  assert.deepEqual(await owner.getByRole('tab').allInnerTexts(), ['Phone', 'Folders', 'Backup', 'Status', 'Cleanup']);
  await waitText(owner, '#header-line', 'The phone API uses HTTPS');
  await owner.getByLabel('New library name').fill('L'.repeat(41));
  await owner.getByLabel('New library name').press('Enter');
  await waitText(owner, '#headline-error', 'Use 1 to 40 characters');
  await selectTab(owner, 'Folders');
  await waitText(owner, '#scan-line', 'Scan · this round is finished');
  await shot(owner, 'desktop-english');
  await owner.setViewportSize({ width: 390, height: 844 });
  await shot(owner, 'phone-english');
  await owner.setViewportSize({ width: 1280, height: 860 });
  await owner.getByRole('button', { name: '中文' }).click();
  assert.equal(await owner.getAttribute('html', 'lang'), 'zh-Hans');
  await waitText(owner, '#headline-error', '名称需要 1 到 40 个字符');
});

test('the connection chip tells live, recent and gone phones apart', async () => {
  const page = await newPage();
  let clients = [];
  await rewriteOverview(page, (body) => { body.clients = clients; });
  await login(page);
  await page.locator('#library-title').waitFor();
  const now = Math.floor(Date.now() / 1000);
  const phone = (name, platform, age, lib = libraryId) => ({ name, platform, lastSeenAt: now - age, libraryId: lib });
  const cases = [
    { clients: [phone('  Anna  ', 'iOS', 5)], want: ['live', 'Anna · iOS', '手机正在访问'] },
    { clients: [phone('', 'Android', 90)], want: ['stale', '手机 · Android', '手机刚断开'] },
    { clients: [phone('Anna', 'web', 200)], want: null },
    { clients: [phone('Anna', 'ios', 10), phone('Ben', 'android', 30), phone('Old', 'ios', 100)], want: ['live', '2 台手机', '手机正在访问'] },
    { clients: [phone('Elsewhere', 'ios', 5, 'lib_0000000000000000')], want: null },
    { clients: [phone('Ben', 'ios', 150), phone('Anna', 'android', 20)], want: ['live', 'Anna · Android', '手机正在访问'] },
  ];
  for (const c of cases) {
    clients = c.clients;
    await page.evaluate(() => refresh());
    const chip = page.locator('.chip');
    if (c.want === null) {
      assert.equal(await chip.count(), 0, JSON.stringify(c.clients));
      continue;
    }
    const [kind, label, title] = c.want;
    assert.equal(await chip.getAttribute('class'), `chip ${kind}`);
    assert.equal(await chip.innerText(), label);
    assert.equal(await chip.getAttribute('title'), title);
  }
  await page.context().close();
});

test('folder states, scan lines and sizes follow the daemon\'s answers', async () => {
  const page = await newPage();
  let scan = null;
  let extra = {};
  let organize = null;
  await rewriteOverview(page, (body) => {
    if (scan) {
      body.scan = scan;
      body.scanKnown = true;
    }
    Object.assign(body, extra);
  });
  await rewrite(page, '**/admin/api/libraries', (body) => {
    const lib = body.users.find((u) => u.id === libraryId);
    if (organize) {
      lib.directories = organize.map((o) => ({ path: o.path }));
      lib.organize = organize;
    }
  });
  await login(page);
  await page.locator(`#lib-${libraryId}`).click();
  await selectTab(page, '照片目录');

  const note = '索引阶段按文件计，缩略图阶段按照片计；切换阶段会从 0 重新计数，不是进度回退。';
  const scans = [
    [{ phase: 'indexing', processed: 3, total: 10, done: false }, '扫描 · 正在建立索引 · 3/10 个文件', true],
    [{ phase: 'thumbnails', processed: 0, total: 4, done: false }, '扫描 · 正在生成缩略图 · 0/4 张照片', true],
    [{ phase: 'walking', processed: 7, total: 0, done: false }, '扫描 · 正在遍历目录', false],
    [{ phase: 'verify', processed: 1, total: 9, done: false }, '扫描 · 正在核对文件', true],
    [{ phase: 'mystery', processed: 1, total: 2, done: false }, '扫描 · mystery', true],
    [{ phase: 'thumbnails', processed: 1, total: 2, done: true, error: 'cancelled' }, '扫描 · 已按请求停止', false],
    [{ phase: 'faces', processed: 1, total: 2, done: true, error: 'disk full' }, '扫描 · 正在分析人脸 · disk full', false],
    [{ phase: 'indexing', processed: 1, total: 2, done: true }, '上次扫描没有正常结束 · 正在建立索引', false],
    [{ phase: 'done', processed: 2, total: 2, done: true }, '扫描 · 这轮已经整理完', false],
  ];
  for (const [value, line, noted] of scans) {
    scan = value;
    await page.evaluate(() => refresh());
    assert.equal(await text(page, '#scan-line'), line);
    assert.equal(await page.getByText(note).count(), noted ? 1 : 0, line);
  }

  const p = (name) => path.join(photos, name);
  organize = [
    { path: p('a'), state: 'running', processed: 2, total: 5 },
    { path: p('b'), state: 'interrupted' },
    { path: p('c'), state: 'unavailable', reason: '卷没有挂载' },
    { path: p('d'), state: 'unavailable' },
    { path: p('e'), state: 'done', timeUnknown: true, files: 4 },
    { path: p('f'), state: 'done', finishedAt: Date.UTC(2026, 0, 2, 22, 5) / 1000, files: 4 },  // 06:05 in Shanghai
    { path: p('g'), state: 'never' },
  ];
  await page.evaluate(() => refresh());
  const rows = await page.locator('#dir-list > li').evaluateAll((items) => items.map((li) => [
    li.querySelector('.state').textContent,
    [...li.querySelectorAll('button')].map((b) => b.textContent).join('/'),
  ]));
  assert.deepEqual(rows, [
    ['整理中 2/5', '停止/移除'],
    ['上次中断', '整理/移除'],
    ['卷没有挂载', '移除'],
    ['目录现在不在这台机器上', '移除'],
    ['已整理', '移除'],
    ['✓ 1-3 06:05', '移除'],
    ['还没整理', '整理/移除'],
  ]);
  // Organise all starts one scan of the folders never organised or cut off.
  await page.route('**/v1/scan', (route) => route.fulfill({ status: 202, json: { status: 'started' } }));
  const all = page.waitForRequest('**/v1/scan');
  await page.getByRole('button', { name: '全部整理' }).click();
  assert.deepEqual((await all).postDataJSON(), { paths: [p('b'), p('g')] });
  const cancel = page.waitForRequest('**/v1/scan-cancel');
  await page.route('**/v1/scan-cancel', (route) => route.fulfill({ status: 403, body: 'forbidden\n' }));
  await page.getByRole('button', { name: '停止' }).click();
  assert.deepEqual((await cancel).postDataJSON(), { path: p('a') });
  await waitText(page, '#dir-error', '这个目录不在服务允许访问的范围内');

  extra = {
    inboxEnabled: true, inboxPath: '/srv/inbox', inboxUser: 'family', inboxWritableKnown: true, inboxWritable: false,
    storageKnown: true, freeBytes: 1536, totalBytes: 5 * 1024 ** 3, uploadReceived: 12,
  };
  await selectTab(page, '备份设置');
  await page.evaluate(() => refresh());
  assert.equal(await text(page, '#service-backup'), '手机备份已启用 · /srv/inbox · family · 文件系统只读');
  assert.equal(await text(page, '#free-space'), '剩余空间 1.5 KB / 5.0 GB');
  assert.equal(await text(page, '#received'), '本进程已接收 12 个文件');
  extra = { inboxEnabled: true, inboxPath: '/srv/inbox', inboxWritableKnown: false, storageKnown: true, freeBytes: 1000, totalBytes: 1024 ** 4 * 3 };
  await page.evaluate(() => refresh());
  assert.equal(await text(page, '#service-backup'), '手机备份已启用 · /srv/inbox · 未能判断能否写入');
  assert.equal(await text(page, '#free-space'), '剩余空间 1000 B / 3.0 TB');
  await page.context().close();
});

test('the page refreshes every 4000 ms when idle and every 800 ms while an upload runs', async () => {
  const page = await newPage({ origin: 'about:blank' });
  await page.clock.install();
  let uploading = false;
  await rewriteOverview(page, (body) => { body.uploadActive = uploading; });
  await page.goto(pageOrigin() + '/admin');
  // Time stands still from here on but for the steps below.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await login(page);
  await page.locator('#app-view').waitFor();
  // Polling starts once the first refresh has succeeded; each tick is one
  // more refresh started.
  const settled = () => page.waitForFunction(() => state.polling > 0 && state.overview !== null, null, { polling: 20 });
  const started = () => page.evaluate(() => state.refreshSeq);
  await settled();
  let seq = await started();
  await page.clock.runFor(3999);
  assert.equal(await started(), seq);
  uploading = true;
  await page.clock.runFor(1);
  assert.equal(await started(), seq + 1);
  await page.waitForFunction(() => state.overview.uploadActive === true, null, { polling: 20 });
  seq = await started();
  await page.clock.runFor(799);
  assert.equal(await started(), seq);
  await page.clock.runFor(1);
  assert.equal(await started(), seq + 1);
  await page.context().close();
});

test('logout, login, and the lockout after eight failures', async () => {
  await owner.getByRole('button', { name: '退出登录' }).click();
  // The title may still read so from before: the login view showing is what
  // tells that the logout went through.
  await owner.locator('#login-view').waitFor();
  await waitText(owner, '#login-title', '登录');
  assert.equal(await owner.locator('#app-view').isVisible(), false);
  const overview = await owner.evaluate(() => fetch('/admin/api/overview').then((r) => r.status));
  assert.equal(overview, 401);

  // Keyboard only: the fields are reached by their labels and Enter submits.
  await owner.getByLabel('用户名').focus();
  await owner.keyboard.type(OWNER);
  await owner.keyboard.press('Tab');
  await owner.keyboard.type(PASSWORD);
  await owner.keyboard.press('Enter');
  await owner.locator('#app-view').waitFor();
  await owner.getByRole('button', { name: '退出登录' }).click();
  await owner.locator('#login-view').waitFor();
  await waitText(owner, '#login-title', '登录');

  for (let i = 0; i < 8; i++) {
    await owner.evaluate(() => { document.getElementById('login-error').textContent = ''; });
    await login(owner, OWNER, `wrong password ${i}`);
    await waitText(owner, '#login-error', '用户名或密码不对');
  }
  await owner.evaluate(() => { document.getElementById('login-error').textContent = ''; });
  await login(owner);
  await waitText(owner, '#login-error', '尝试太多次，请稍后再试');
  assert.equal(await owner.locator('#app-view').isVisible(), false);
  await shot(owner, 'desktop-locked');
});

test('no page reached anything but its own daemon, and no script failed', () => {
  assert.deepEqual(foreign, []);
  assert.deepEqual(pageErrors, []);
});
