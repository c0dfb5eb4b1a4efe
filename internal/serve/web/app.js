// The /manage page: unlock with the service token, show the daemon's setup,
// start and stop scans, follow their progress, and link the daemon to the
// owner's cloud account. The token lives in this script's memory only.
'use strict';

const TEXT = {
  zh: {
    language: '语言',
    unlockTitle: '解锁管理页',
    token: '管理令牌',
    unlock: '解锁',
    needHttps: '请通过 HTTPS 打开本页后再解锁。',
    needToken: '请输入管理令牌。',
    deviceTitle: '设备',
    deviceId: '设备 ID',
    version: '版本',
    inbox: '备份目录',
    off: '关闭',
    fingerprint: '证书指纹',
    none: '无',
    lock: '锁定',
    scanTitle: '整理',
    folder: '目录',
    noFolders: '没有可用目录',
    scan: '扫描',
    stop: '停止',
    refresh: '刷新',
    chooseFolder: '请先选择目录。',
    keepRoot: '现有索引使用未命名的根目录 {path}：在索引迁移前请继续扫描该目录（根目录名称是已存资源标识的一部分）。',
    scanStarted: '已开始扫描。',
    scanStopped: '已请求停止。',
    statusFailed: '扫描失败',
    statusUnknown: '尚未扫描',
    statusDone: '整理完成',
    statusRunning: '正在整理照片',
    facesOn: '人脸识别：可用',
    facesOff: '人脸识别：不可用',
    claimTitle: '关联云端账号',
    claimHint: '在手机 App 中生成关联码，然后填写本机的局域网地址。',
    host: '局域网 IP',
    port: '端口',
    deviceName: '设备名称',
    code: '关联码',
    claim: '关联',
    claimed: '已关联到云端账号。',
    badPort: '端口须在 1 到 65535 之间。',
    errAuth: '令牌无效或没有权限。',
    errCode: '关联码无效或已过期。',
    errUsed: '关联码已被使用。',
    errClaimInput: '请检查局域网 IP、端口和关联码。',
    errScanRunning: '已有扫描在进行。',
    errRetry: '操作失败，请稍后重试。',
    footerToken: '令牌只保存在本页内存中，不写入 Cookie、存储或地址；刷新或关闭页面即需重新解锁。',
    footerPort: '请勿把本端口暴露到互联网。',
  },
  en: {
    language: 'Language',
    unlockTitle: 'Unlock the management page',
    token: 'Management token',
    unlock: 'Unlock',
    needHttps: 'Open this page over HTTPS to unlock it.',
    needToken: 'Enter the management token.',
    deviceTitle: 'Device',
    deviceId: 'Device ID',
    version: 'Version',
    inbox: 'Backup folder',
    off: 'off',
    fingerprint: 'Certificate fingerprint',
    none: 'none',
    lock: 'Lock',
    scanTitle: 'Organise',
    folder: 'Folder',
    noFolders: 'No folders available',
    scan: 'Scan',
    stop: 'Stop',
    refresh: 'Refresh',
    chooseFolder: 'Choose a folder first.',
    keepRoot: 'The existing index uses the unnamed root {path}: keep scanning that folder until the index is migrated (root names are part of stored asset identity).',
    scanStarted: 'Scan started.',
    scanStopped: 'Stop requested.',
    statusFailed: 'Scan failed',
    statusUnknown: 'Nothing scanned yet',
    statusDone: 'Scan complete',
    statusRunning: 'Organising photos',
    facesOn: 'Face recognition: available',
    facesOff: 'Face recognition: unavailable',
    claimTitle: 'Link to your cloud account',
    claimHint: 'Create a link code in the phone app, then enter this machine\'s LAN address.',
    host: 'LAN IP',
    port: 'Port',
    deviceName: 'Device name',
    code: 'Link code',
    claim: 'Link',
    claimed: 'Linked to your cloud account.',
    badPort: 'The port must be between 1 and 65535.',
    errAuth: 'The token is invalid or lacks permission.',
    errCode: 'The link code is invalid or has expired.',
    errUsed: 'The link code was already used.',
    errClaimInput: 'Check the private IP, port and link code.',
    errScanRunning: 'A scan is already running.',
    errRetry: 'That did not work; try again later.',
    footerToken: 'The token lives only in this page\'s memory (no cookies, storage or URL); reloading or closing the page forgets it.',
    footerPort: 'Do not expose this port to the internet.',
  },
};

const PRODUCT_NAME = 'Korvalin';
const REFRESH_MS = 5000;
const CALL_TIMEOUT_MS = 15000;

const state = {
  lang: (navigator.language || '').toLowerCase().startsWith('zh') ? 'zh' : 'en',
  token: '',
  setup: null,
  timer: 0,
  refreshing: false,
  // What each message line shows, as a text key or a key with values, so
  // that a change of language re-labels it too.
  messages: {},
};

const $ = (id) => document.getElementById(id);

function t(key, values) {
  let text = TEXT[state.lang][key] || key;
  for (const [name, value] of Object.entries(values || {})) text = text.split('{' + name + '}').join(value);
  return text;
}

// Shows a message held as {key, values} or a raw text from the daemon.
function setMessage(id, message) {
  state.messages[id] = message;
  renderMessage(id);
}

function renderMessage(id) {
  const message = state.messages[id];
  let text = '';
  if (message && message.key) text = t(message.key, message.values);
  else if (message && message.raw) text = message.raw;
  $(id).textContent = text;
  $(id).classList.toggle('error', Boolean(message && message.error));
}

function applyLanguage() {
  document.documentElement.lang = state.lang === 'zh' ? 'zh-CN' : 'en';
  $('lang').value = state.lang;
  for (const node of document.querySelectorAll('[data-t]')) node.textContent = t(node.dataset.t);
  for (const id of Object.keys(state.messages)) renderMessage(id);
  if (state.setup) renderSetup();
}

class CallError extends Error {
  constructor(status) {
    super('status ' + status);
    this.status = status;
  }
}

// One call to the daemon at the page's own origin.
async function call(method, path, body) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), CALL_TIMEOUT_MS);
  try {
    const response = await fetch(path, {
      method,
      headers: { Authorization: 'Bearer ' + state.token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: 'omit',
      cache: 'no-store',
      redirect: 'error',
      signal: abort.signal,
    });
    if (!response.ok) throw new CallError(response.status);
    const text = await response.text();
    return text ? JSON.parse(text) : null;
  } catch (err) {
    if (err instanceof CallError) throw err;
    throw new CallError(0);
  } finally {
    clearTimeout(timer);
  }
}

function errorKey(err, kind) {
  const status = err instanceof CallError ? err.status : 0;
  if (status === 401 || status === 403) return 'errAuth';
  if (kind === 'claim') {
    if (status === 404 || status === 410) return 'errCode';
    if (status === 409) return 'errUsed';
    if (status === 400) return 'errClaimInput';
  }
  if (kind === 'scan' && status === 409) return 'errScanRunning';
  return 'errRetry';
}

function pageHost() {
  const host = location.hostname;
  return host.startsWith('[') && host.endsWith(']') ? host.slice(1, -1) : host;
}

function renderSetup() {
  const setup = state.setup;
  $('device-id').textContent = setup.deviceID || '';
  $('device-version').textContent = setup.version || '';
  $('device-inbox').textContent = setup.inbox ? setup.inbox : t('off');
  $('device-fingerprint').textContent = setup.fingerprint ? setup.fingerprint : t('none');
  const folder = $('folder');
  const chosen = folder.value;
  folder.replaceChildren();
  const roots = Array.isArray(setup.allowedRoots) ? setup.allowedRoots : [];
  if (roots.length === 0) {
    const option = document.createElement('option');
    option.value = '';
    option.textContent = t('noFolders');
    folder.append(option);
  }
  for (const root of roots) {
    const option = document.createElement('option');
    option.value = root;
    option.textContent = root;
    folder.append(option);
  }
  if (roots.includes(chosen)) folder.value = chosen;
}

async function unlock(event) {
  event.preventDefault();
  setMessage('unlock-error', null);
  if (location.protocol !== 'https:') {
    setMessage('unlock-error', { key: 'needHttps', error: true });
    return;
  }
  const token = $('token').value;
  if (!token) {
    setMessage('unlock-error', { key: 'needToken', error: true });
    return;
  }
  state.token = token;
  try {
    const setup = await call('GET', '/v1/setup');
    state.setup = setup || {};
  } catch (err) {
    state.token = '';
    setMessage('unlock-error', { key: errorKey(err), error: true });
    return;
  }
  $('token').value = '';
  renderSetup();
  $('claim-host').value = pageHost();
  $('claim-port').value = location.port || '443';
  $('claim-name').value = PRODUCT_NAME;
  $('unlock').hidden = true;
  $('dashboard').hidden = false;
  refresh();
  schedule();
}

function lock() {
  state.token = '';
  state.setup = null;
  state.progress = null;
  clearTimeout(state.timer);
  state.timer = 0;
  for (const id of ['scan-message', 'claim-message', 'status-error', 'unlock-error']) setMessage(id, null);
  for (const id of ['progress', 'faces', 'device-id', 'device-version', 'device-inbox', 'device-fingerprint']) {
    $(id).textContent = '';
  }
  $('folder').replaceChildren();
  $('claim-code').value = '';
  $('dashboard').hidden = true;
  $('unlock').hidden = false;
  $('token').focus();
}

function schedule() {
  clearTimeout(state.timer);
  state.timer = setTimeout(async () => {
    if (state.token && document.visibilityState === 'visible') await refresh();
    if (state.token) schedule();
  }, REFRESH_MS);
}

async function refresh() {
  if (!state.token || state.refreshing) return;
  state.refreshing = true;
  try {
    const [health, scan, faces] = await Promise.allSettled([
      call('GET', '/v1/health'),
      call('GET', '/v1/scan-status'),
      call('GET', '/v1/face-status'),
    ]);
    if (!state.token) return;
    if (health.status === 'rejected' && health.reason.status !== 0 &&
        (health.reason.status === 401 || health.reason.status === 403)) {
      setMessage('status-error', { key: 'errAuth', error: true });
    }
    if (scan.status === 'fulfilled' && scan.value) {
      renderProgress(scan.value);
    } else {
      $('progress').textContent = '';
      setMessage('status-error', { key: errorKey(scan.reason), error: true });
    }
    const available = faces.status === 'fulfilled' && faces.value && faces.value.available === true;
    state.facesAvailable = available;
    $('faces').textContent = t(available ? 'facesOn' : 'facesOff');
  } finally {
    state.refreshing = false;
  }
}

function renderProgress(status) {
  let label = 'statusRunning';
  if (status.error) label = 'statusFailed';
  else if (status.phase === 'unknown') label = 'statusUnknown';
  else if (status.done) label = 'statusDone';
  let processed = Number(status.processed) || 0;
  let total = Number(status.total) || 0;
  if (Array.isArray(status.roots) && status.roots.length > 0) {
    processed = 0;
    total = 0;
    for (const root of status.roots) {
      processed += Number(root.processed) || 0;
      total += Number(root.total) || 0;
    }
  }
  state.progress = { label, processed, total };
  $('progress').textContent = t(label) + ' · ' + processed + ' / ' + total;
  setMessage('status-error', status.error ? { raw: String(status.error), error: true } : null);
}

async function scan() {
  const path = $('folder').value;
  if (!path) {
    setMessage('scan-message', { key: 'chooseFolder', error: true });
    return;
  }
  try {
    const answer = await call('GET', '/v1/roots');
    const roots = answer && Array.isArray(answer.roots) ? answer.roots : [];
    // Root names are part of every stored asset's identity: a catalog made
    // under the unnamed root must keep scanning that folder.
    const unnamed = roots.find((root) => root.name === '' && root.path !== path);
    if (unnamed) {
      setMessage('scan-message', { key: 'keepRoot', values: { path: unnamed.path }, error: true });
      return;
    }
    const body = { path };
    if (roots.length === 0) {
      const named = {};
      const allowed = state.setup && Array.isArray(state.setup.allowedRoots) ? state.setup.allowedRoots : [];
      allowed.forEach((root, i) => { named['folder-' + (i + 1)] = root; });
      body.roots = named;
    }
    await call('POST', '/v1/scan', body);
    setMessage('scan-message', { key: 'scanStarted' });
  } catch (err) {
    setMessage('scan-message', { key: errorKey(err, 'scan'), error: true });
    return;
  }
  refresh();
}

async function stop() {
  try {
    await call('POST', '/v1/scan-cancel', {});
    setMessage('scan-message', { key: 'scanStopped' });
  } catch (err) {
    setMessage('scan-message', { key: errorKey(err), error: true });
    return;
  }
  refresh();
}

async function claim(event) {
  event.preventDefault();
  const port = Number($('claim-port').value);
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    setMessage('claim-message', { key: 'badPort', error: true });
    return;
  }
  const body = {
    code: $('claim-code').value,
    host: $('claim-host').value.trim(),
    port,
    name: $('claim-name').value.trim(),
  };
  try {
    await call('POST', '/v1/setup/claim', body);
  } catch (err) {
    setMessage('claim-message', { key: errorKey(err, 'claim'), error: true });
    return;
  }
  $('claim-code').value = '';
  setMessage('claim-message', { key: 'claimed' });
}

function start() {
  $('lang').addEventListener('change', () => {
    state.lang = $('lang').value === 'zh' ? 'zh' : 'en';
    applyLanguage();
    if (state.progress) {
      const p = state.progress;
      $('progress').textContent = t(p.label) + ' · ' + p.processed + ' / ' + p.total;
    }
    if (state.setup) $('faces').textContent = $('faces').textContent ? t(state.facesAvailable ? 'facesOn' : 'facesOff') : '';
  });
  $('unlock-form').addEventListener('submit', unlock);
  $('lock').addEventListener('click', lock);
  $('scan').addEventListener('click', scan);
  $('stop').addEventListener('click', stop);
  $('refresh').addEventListener('click', refresh);
  $('claim-form').addEventListener('submit', claim);
  document.addEventListener('visibilitychange', () => {
    if (state.token && document.visibilityState === 'visible') refresh();
  });
  applyLanguage();
}

start();
