// The /manage page in a real headless Chromium against the built daemon on
// loopback over HTTPS: unlocking, the device facts, a first scan, the cloud
// link against a stand-in cloud on loopback, both languages and the lock.
// Screenshots of the main states go under the build directory.
//
// Environment: KORVALIND (the daemon binary), KORVALIN_CHROMIUM (the browser),
// KORVALIN_NODE_MODULES (where playwright-core is installed) and
// KORVALIN_BUILD_DIR (where screenshots go).

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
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
const SHOTS = path.join(process.env.KORVALIN_BUILD_DIR || os.tmpdir(), 'screenshots', 'manage');
const TOKEN = 'manage-page-token';
const DEVICE = 'test-device';
const WAIT = 30000;  // a safety net against a hung page, never a measure of speed

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvalin-manage-page-'));
// A folder whose name is markup: the page must show it as text.
const MARKUP = '<img src=x onerror=alert(1)>';
const photos = path.join(work, MARKUP);

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// ---- The stand-in cloud: records every claim and answers with `cloud.status`.

const cloud = { server: null, port: 0, status: 200, claims: [] };

async function startCloud() {
  cloud.server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      cloud.claims.push({ path: req.url, body: JSON.parse(Buffer.concat(chunks).toString('utf8')) });
      res.writeHead(cloud.status, { 'Content-Type': 'application/json' });
      res.end('{}');
    });
  });
  await new Promise((resolve) => cloud.server.listen(0, '127.0.0.1', resolve));
  cloud.port = cloud.server.address().port;
}

// ---- The daemons: one over HTTPS, one over plain HTTP.

class Daemon {
  constructor(name, tls) {
    this.name = name;
    this.tls = tls;
    this.data = path.join(work, `data-${name}`);
    this.output = '';
  }

  origin() { return `${this.tls ? 'https' : 'http'}://127.0.0.1:${this.port}`; }

  call(method, urlPath, body) {
    return new Promise((resolve, reject) => {
      const payload = body === undefined ? undefined : JSON.stringify(body);
      const req = (this.tls ? https : http).request({
        host: '127.0.0.1', port: this.port, method, path: urlPath, rejectUnauthorized: false,
        headers: Object.assign({ Authorization: `Bearer ${TOKEN}` },
          payload ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(payload) } : {}),
      }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json = null;
          try { json = JSON.parse(text); } catch (_) { /* not JSON */ }
          resolve({ status: res.statusCode, text, json });
        });
      });
      req.setTimeout(WAIT, () => req.destroy(new Error(`${method} ${urlPath} timed out`)));
      req.on('error', reject);
      if (payload) req.write(payload);
      req.end();
    });
  }

  async start() {
    this.port = await freePort();
    this.process = spawn(KORVALIND, [
      'serve', '--out', this.data, '--allow', photos, '--token', TOKEN, '--device-id', DEVICE,
      '--listen', `127.0.0.1:${this.port}`, '--mdns=false', `--tls=${this.tls}`,
    ], {
      env: {
        PATH: process.env.PATH, HOME: work, LANG: 'C.UTF-8', TZ: 'UTC',
        XDG_CONFIG_HOME: path.join(work, 'config'), XDG_DATA_HOME: path.join(work, 'share'),
        DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/korvalin-bus',
        KORVALIN_API_BASE: `http://127.0.0.1:${cloud.port}/`,
        ASAN_OPTIONS: process.env.ASAN_OPTIONS || '', UBSAN_OPTIONS: process.env.UBSAN_OPTIONS || '',
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.process.stdout.on('data', (c) => { this.output += c; });
    this.process.stderr.on('data', (c) => { this.output += c; });
    const deadline = Date.now() + 60000;
    for (;;) {
      assert.equal(this.process.exitCode, null, `the daemon ended early:\n${this.output}`);
      try {
        if ((await this.call('GET', '/v1/health')).status === 200) return;
      } catch (_) {
        // not listening yet
      }
      assert.ok(Date.now() < deadline, `the daemon never answered:\n${this.output}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  stop() {
    const child = this.process;
    if (!child || child.exitCode !== null) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
      child.once('exit', () => {
        clearTimeout(timer);
        resolve();
      });
      child.kill('SIGTERM');
    });
  }
}

const secure = new Daemon('tls', true);
const plain = new Daemon('plain', false);

// ---- The browser

let browser = null;
const dialogs = [];
const pageErrors = [];
const policyViolations = [];
const foreign = [];

async function newPage(daemon, locale = 'zh-CN') {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true, viewport: { width: 1000, height: 900 }, locale,
  });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT);
  page.on('dialog', async (dialog) => {
    dialogs.push(dialog.message());
    await dialog.dismiss();
  });
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  page.on('console', (message) => {
    if (message.text().includes('Content Security Policy')) policyViolations.push(message.text());
  });
  page.on('request', (req) => {
    if (!req.url().startsWith(daemon.origin() + '/')) foreign.push(req.url());
  });
  await page.goto(daemon.origin() + '/manage');
  return page;
}

async function waitText(page, selector, want) {
  const isRegExp = want instanceof RegExp;
  await page.waitForFunction(([sel, source, flags, regexp]) => {
    const node = document.querySelector(sel);
    if (!node) return false;
    return regexp ? new RegExp(source, flags).test(node.textContent) : node.textContent.includes(source);
  }, [selector, isRegExp ? want.source : want, isRegExp ? want.flags : '', isRegExp], { timeout: WAIT });
}

async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true });
}

async function unlock(page, token) {
  await page.locator('#token').fill(token);
  await page.locator('#unlock-button').click();
}

before(async () => {
  assert.ok(KORVALIND && fs.existsSync(KORVALIND), `no daemon binary at ${KORVALIND}`);
  fs.mkdirSync(photos, { recursive: true });
  ['#9a4f32', '#246b45', '#3a5f9a'].forEach((colour, i) => {
    execFileSync('convert', ['-size', `${64 + i * 8}x48`, `gradient:${colour}-white`,
      path.join(photos, `IMG_000${i + 1}.jpg`)]);
  });
  await startCloud();
  await secure.start();
  await plain.start();
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--headless=new'] });
});

after(async () => {
  if (browser) await browser.close();
  await secure.stop();
  await plain.stop();
  if (cloud.server) cloud.server.close();
  assert.deepEqual(dialogs, [], 'no text of the daemon ran as markup');
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(policyViolations, []);
  assert.deepEqual(foreign, [], 'every call stays at the page\'s own origin');
  fs.rmSync(work, { recursive: true, force: true });
});

test('a wrong token is refused and forgotten', async () => {
  const page = await newPage(secure);
  assert.equal(await page.locator('h1').innerText(), 'Korvalin');
  await unlock(page, 'not-the-token');
  await waitText(page, '#unlock-error', '令牌无效或没有权限');
  assert.equal(await page.locator('#dashboard').isHidden(), true);
  await shot(page, 'unlock-refused');
  await page.context().close();
});

test('plain HTTP is no place to unlock', async () => {
  const page = await newPage(plain, 'en-US');
  await unlock(page, TOKEN);
  await waitText(page, '#unlock-error', 'Open this page over HTTPS to unlock it.');
  assert.equal(await page.locator('#dashboard').isHidden(), true);
  await page.context().close();
});

test('unlocking shows the setup, a first scan names the roots, and lock forgets it all', async () => {
  const page = await newPage(secure);
  // The browser speaks Chinese: so does the page, until told otherwise.
  assert.equal(await page.locator('#lang').inputValue(), 'zh');
  assert.equal(await page.locator('#unlock-button').innerText(), '解锁');
  await unlock(page, TOKEN);
  await page.locator('#dashboard').waitFor({ state: 'visible' });
  const fingerprint = fs.readFileSync(path.join(secure.data, 'tls', 'fingerprint'), 'utf8').trim();
  assert.equal(await page.locator('#device-id').innerText(), DEVICE);
  assert.equal(await page.locator('#device-inbox').innerText(), '关闭');
  assert.equal(await page.locator('#device-fingerprint').innerText(), fingerprint);
  // The folder list holds the allowed root, its markup shown as text.
  assert.deepEqual(await page.locator('#folder option').allTextContents(), [photos]);
  assert.equal(await page.locator('#claim-host').inputValue(), '127.0.0.1');
  assert.equal(await page.locator('#claim-port').inputValue(), String(secure.port));
  assert.equal(await page.locator('#claim-name').inputValue(), 'Korvalin');
  assert.equal(await page.locator('#token').inputValue(), '', 'the field does not keep the token');
  await waitText(page, '#progress', '尚未扫描');
  await shot(page, 'dashboard-zh');

  await page.locator('#scan').click();
  await waitText(page, '#scan-message', '已开始扫描');
  await page.locator('#refresh').click();
  await waitText(page, '#progress', /整理完成 · 3 \/ 3/);
  const roots = await secure.call('GET', '/v1/roots');
  assert.deepEqual(roots.json.roots, [{ name: 'folder-1', path: photos }]);

  // English at once, messages included.
  await page.locator('#lang').selectOption('en');
  assert.equal(await page.locator('#scan').innerText(), 'Scan');
  await waitText(page, '#scan-message', 'Scan started.');
  await waitText(page, '#progress', /Scan complete · 3 \/ 3/);
  assert.equal(await page.locator('#device-inbox').innerText(), 'off');
  await shot(page, 'dashboard-en');

  await page.locator('#lock').click();
  await page.locator('#unlock').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#dashboard').isHidden(), true);
  assert.equal(await page.locator('#device-id').innerText(), '');
  // Nothing of the token was left in the browser's storage.
  const stored = await page.evaluate(() => [document.cookie, localStorage.length, sessionStorage.length,
    location.href]);
  assert.deepEqual(stored, ['', 0, 0, secure.origin() + '/manage']);
  await page.context().close();
});

test('the claim links the daemon and words each refusal', async () => {
  const page = await newPage(secure, 'en-US');
  assert.equal(await page.locator('#lang').inputValue(), 'en');
  await unlock(page, TOKEN);
  await page.locator('#dashboard').waitFor({ state: 'visible' });
  await page.locator('#claim-host').fill(' 192.168.1.20 ');
  await page.locator('#claim-port').fill('9443');
  await page.locator('#claim-name').fill('  Hall NAS ');
  await page.locator('#claim-code').fill('ab12cd');
  cloud.claims.length = 0;
  cloud.status = 200;
  await page.locator('#claim').click();
  await waitText(page, '#claim-message', 'Linked to your cloud account.');
  assert.equal(await page.locator('#claim-code').inputValue(), '');
  assert.equal(await page.locator('#claim-message.error').count(), 0);
  assert.equal(cloud.claims.length, 1);
  assert.equal(cloud.claims[0].path, '/companion/link-codes/claim');
  assert.deepEqual(
    [cloud.claims[0].body.code, cloud.claims[0].body.host, cloud.claims[0].body.port, cloud.claims[0].body.display_name],
    ['AB12CD', '192.168.1.20', 9443, 'Hall NAS']);
  await shot(page, 'claimed');

  const cases = [
    [410, 'The link code is invalid or has expired.'],
    [404, 'The link code is invalid or has expired.'],
    [409, 'The link code was already used.'],
    [500, 'That did not work; try again later.'],
  ];
  for (const [status, words] of cases) {
    cloud.status = status;
    await page.locator('#claim-code').fill('ZZ9999');
    await page.locator('#claim').click();
    await waitText(page, '#claim-message', words);
    assert.equal(await page.locator('#claim-code').inputValue(), 'ZZ9999', 'a refused code stays');
    assert.equal(await page.locator('#claim-message.error').count(), 1, 'shown as an error');
  }
  // The daemon refuses a public address before asking the cloud.
  const asked = cloud.claims.length;
  await page.locator('#claim-host').fill('8.8.8.8');
  await page.locator('#claim').click();
  await waitText(page, '#claim-message', 'Check the private IP, port and link code.');
  assert.equal(cloud.claims.length, asked);
  // And in Chinese, re-labelled at once.
  await page.locator('#lang').selectOption('zh');
  await waitText(page, '#claim-message', '请检查局域网 IP、端口和关联码。');
  await shot(page, 'claim-refused-zh');
  await page.context().close();
});
