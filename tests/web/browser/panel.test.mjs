// The control panel page in a real browser (Debian's chromium, driven by
// playwright-core) against a real `qova serve` that drives a real stack
// (nginx, Apache, php-fpm) on free loopback ports. The steps run in order on
// one daemon and one page, as an operator would use them.
//
// Environment: QOVA_EXE (the qova program), QOVA_BUILD_DIR (the screenshot
// goes there). Outside CI the file skips when it lacks root, chromium,
// nginx, Apache, php-fpm, oathtool or playwright-core; in CI it fails.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const kChromium = '/usr/bin/chromium';
const kSlow = 90_000;  // a stack start, restart or stop, components checked
const kQuick = 10_000;
const kHostile = '<img src=x onerror=alert(1)>';
const kHostileURI = '/<script>alert(1)</script>';

const exe = process.env.QOVA_EXE || '';
const buildDir = process.env.QOVA_BUILD_DIR || process.cwd();
const inCI = process.env.CI === 'true';

function missing() {
  if (process.getuid && process.getuid() !== 0) return 'this test needs root';
  if (!exe || !fs.existsSync(exe)) return 'QOVA_EXE does not name the qova program';
  for (const prog of [kChromium, '/usr/sbin/nginx', '/usr/sbin/apache2', '/usr/sbin/php-fpm8.2', '/usr/bin/oathtool']) {
    if (!fs.existsSync(prog)) return prog + ' is not installed';
  }
  try {
    createRequire(import.meta.url).resolve('playwright-core');
  } catch (e) {
    return 'playwright-core is not installed (scripts/bootstrap installs it)';
  }
  return '';
}

const why = missing();
if (why && inCI) throw new Error(why);

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One plain request to nginx with the site's host name, on a connection of
// its own (a kept-alive one may be closed by an nginx worker that a reload
// retires).
function siteGet(port, host, target) {
  return new Promise((resolve, reject) => {
    const options = { host: '127.0.0.1', port, path: target, agent: false, headers: { Host: host, Connection: 'close' } };
    const req = http.request(options, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.setTimeout(kQuick, () => req.destroy(new Error('timed out')));
    req.end();
  });
}

// A request line exactly as written (clients would percent-encode the markup).
function rawGet(port, host, target) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1', () => {
      sock.write(`GET ${target} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
    });
    let reply = '';
    sock.on('data', (c) => { reply += c; });
    sock.on('end', () => resolve(reply));
    sock.on('error', reject);
    sock.setTimeout(kQuick, () => sock.destroy(new Error('timed out')));
  });
}

function totpCode(secret) {
  return execFileSync('/usr/bin/oathtool', ['--totp', '-b', secret]).toString().trim();
}

describe('control panel page', { skip: why || false }, () => {
  let home;
  let daemon;
  let daemonLog = '';
  let base;
  let httpPort;
  let browser;
  let page;
  const requests = [];  // "METHOD path" of every request the page sent
  const posted = [];    // bodies of POST /api/sites
  const dialogs = [];   // every dialog the page opened, as "type: message"
  const policyErrors = [];
  let confirmAnswer = false;

  const countRequests = (prefix) => requests.filter((r) => r.startsWith(prefix)).length;
  const text = (selector) => page.locator(selector).innerText();

  async function waitFor(what, check, timeout = kQuick) {
    const end = Date.now() + timeout;
    for (;;) {
      if (await check()) return;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await sleep(100);
    }
  }

  async function toast(want, timeout = kQuick) {
    await page.waitForFunction(
      (t) => {
        const el = document.getElementById('toast');
        return !el.hidden && el.textContent === t;
      },
      want,
      { timeout },
    );
  }

  before(async () => {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'qova-panel-'));
    fs.chmodSync(home, 0o755);
    const ports = {};
    for (const name of ['http', 'https', 'apache', 'php', 'postgres', 'tools', 'panel']) ports[name] = await freePort();
    httpPort = ports.http;
    base = `http://127.0.0.1:${ports.panel}`;
    fs.mkdirSync(path.join(home, 'config'), { recursive: true, mode: 0o755 });
    fs.writeFileSync(
      path.join(home, 'config', 'qova.yaml'),
      [
        'schema_version: 1',
        'profile: dev',
        'server:',
        `  listen: "127.0.0.1:${ports.http}"`,
        `  https_listen: "127.0.0.1:${ports.https}"`,
        `  apache_loopback_port: ${ports.apache}`,
        `  phpfpm_loopback_port: ${ports.php}`,
        `  postgres_port: ${ports.postgres}`,
        '  default_php_version: latest',
        `  tools_listen: "127.0.0.1:${ports.tools}"`,
        'panel:',
        `  listen: "127.0.0.1:${ports.panel}"`,
        'backup:',
        '  schedule: "off"',
        '  retention: 7',
        'security:',
        '  waf: "off"',
        '',
      ].join('\n'),
    );
    // The add-on tool's offline copy: a one-line PHP page of our own.
    const sources = path.join(home, 'sources');
    fs.mkdirSync(sources, { mode: 0o755 });
    fs.writeFileSync(path.join(sources, 'adminer-5.4.2.php'), '<?php echo "tool stand-in";\n');

    daemon = spawn(exe, ['serve', '--home', home], {
      env: { ...process.env, QOVA_SOURCES: sources },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    daemon.stdout.on('data', (c) => { daemonLog += c; });
    daemon.stderr.on('data', (c) => { daemonLog += c; });
    await waitFor('the daemon', async () => {
      try {
        return (await fetch(base + '/api/health')).ok;
      } catch (e) {
        return false;
      }
    }, 30_000);

    const { chromium } = createRequire(import.meta.url)('playwright-core');
    browser = await chromium.launch({ executablePath: kChromium, args: ['--no-sandbox'], headless: true });
    page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.on('request', (r) => {
      const u = new URL(r.url());
      requests.push(r.method() + ' ' + u.pathname);
      if (r.method() === 'POST' && u.pathname === '/api/sites') posted.push(r.postDataJSON());
    });
    page.on('dialog', async (d) => {
      dialogs.push(d.type() + ': ' + d.message());
      if (d.type() === 'confirm' && confirmAnswer) await d.accept();
      else await d.dismiss();
    });
    page.on('console', (m) => {
      if (/Content Security Policy/i.test(m.text())) policyErrors.push(m.text());
    });
    page.on('pageerror', (e) => policyErrors.push('page error: ' + e.message));
  });

  after(async () => {
    if (browser) await browser.close();
    if (daemon && daemon.exitCode === null) {
      // The daemon stops the stack on its way down.
      const exited = new Promise((r) => daemon.once('exit', r));
      daemon.kill('SIGTERM');
      let timer;
      await Promise.race([exited, new Promise((r) => { timer = setTimeout(r, 30_000); })]);
      clearTimeout(timer);
      if (daemon.exitCode === null) daemon.kill('SIGKILL');
    }
    fs.writeFileSync(path.join(buildDir, 'panel-daemon.log'), daemonLog);
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  it('serves the page with its security headers', async () => {
    const res = await fetch(base + '/');
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.match(res.headers.get('content-security-policy'), /^default-src 'none'; script-src 'sha256-/);
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(res.headers.get('referrer-policy'), 'no-referrer');
    assert.equal(res.headers.get('x-frame-options'), 'DENY');
    const moved = await fetch(base + '/index.html', { redirect: 'manual' });
    assert.equal(moved.status, 301);
    assert.equal(moved.headers.get('location'), '/');
    assert.equal((await fetch(base + '/nothing-here')).status, 404);
  });

  it('creates the first admin with the setup code, then asks to sign in', async () => {
    await page.goto(base + '/');
    assert.equal(await page.title(), 'QOVA Dezuv — Control Panel');
    await page.locator('#setup-form').waitFor();
    await page.fill('#setup-user', ' admin ');
    await page.fill('#setup-pass', 'correct horse battery');
    await page.fill('#setup-code', 'not-the-code');
    await page.click('#setup-form button');
    // The API's own refusal, as sent.
    await waitFor('the setup refusal', async () => (await text('#setup-err')).startsWith('first-run setup needs'));
    const code = fs.readFileSync(path.join(home, 'data', 'setup-code'), 'utf8').trim();
    await page.fill('#setup-code', code);
    await page.click('#setup-form button');
    await toast('Admin created — sign in');
    await page.locator('#login-form').waitFor();
    assert.ok(await page.locator('#setup-form').isHidden());
  });

  it('refuses a wrong password with the API text and signs in with the right one', async () => {
    await page.fill('#login-user', 'admin');
    await page.fill('#login-pass', 'wrong password');
    await page.click('#login-form button');
    await waitFor('the refusal', async () => (await text('#login-err')) === 'invalid username or password');
    assert.ok(await page.locator('#login-totp').isHidden());
    await page.fill('#login-pass', 'correct horse battery');
    await page.click('#login-form button');
    await page.locator('#overlay').waitFor({ state: 'hidden' });
    await waitFor('the components', async () => (await page.locator('#components .comp').count()) > 0);
    assert.match(await text('#version'), /^v.+ · linux\/amd64$/);
    assert.equal(await text('#state'), 'stopped');
    assert.equal(await text('#profile'), 'profile: dev');
    assert.equal(await text('#sites'), 'No sites yet. Add one below.');
    assert.match(await text('#tools'), /Adminer/);
  });

  it('adds a site: the name is required, domains are cleaned, refusals show as text', async () => {
    await page.click('#btn-add');
    await toast('name required');
    assert.equal(posted.length, 0);

    await page.fill('#site-name', kHostile);
    await page.click('#btn-add');
    // The refusal names the site: its markup shows as text and builds nothing.
    await waitFor('the refusal', async () => (await text('#toast')).includes(kHostile));
    assert.equal(await page.locator('#toast').getAttribute('class'), 'bad');
    assert.equal(await page.locator('img').count(), 0);

    await page.fill('#site-name', ' blog ');
    await page.fill('#site-domains', ' blog.test , , www.blog.test ');
    await page.selectOption('#site-engine', 'hybrid');
    await page.click('#btn-add');
    await toast('Site added', kSlow);
    assert.deepEqual(posted.at(-1), { name: 'blog', domains: ['blog.test', 'www.blog.test'], engine: 'hybrid', tls: 'off' });
    assert.equal(await page.inputValue('#site-name'), '');
    assert.equal(await page.inputValue('#site-domains'), '');
    await waitFor('the site row', async () => (await text('#sites')).includes('blog.test, www.blog.test'));
    assert.ok((await text('#sites')).includes('hybrid'));
  });

  it('starts the stack, which then serves the site through nginx', async () => {
    await page.click('#btn-reload');
    await toast('dezuv is not running');

    const start = page.locator('#btn-up');
    await start.click();
    assert.equal(await start.innerText(), 'working…');
    assert.ok(await start.isDisabled());
    await toast('Dezuv started', kSlow);
    assert.equal(await start.innerText(), 'Start stack');
    await waitFor('the running badge', async () => (await text('#state')) === 'running');
    await waitFor('running components', async () => (await page.locator('#components .dot.running').count()) >= 3);
    const site = await siteGet(httpPort, 'blog.test', '/');
    assert.equal(site.status, 200);
    assert.match(site.body, /info\.php/);

    await page.click('#btn-reload');
    await toast('Reloaded', kSlow);
  });

  it('searches the logs and traces one request through nginx and Apache', async () => {
    await siteGet(httpPort, 'blog.test', '/panel-trace-me');
    await rawGet(httpPort, 'blog.test', kHostileURI);
    await page.fill('#log-q', 'panel-trace-me');
    await waitFor('the indexed request', async () => {
      await page.click('#btn-search');
      await sleep(400);
      return (await page.locator('#logs a').count()) > 0;
    }, 30_000);
    const link = page.locator('#logs a').first();
    const shown = await link.innerText();
    assert.equal(shown.length, 10);
    await link.click();
    await waitFor('the trace line', async () => (await text('#trace')).startsWith('tracing ' + shown));
    await waitFor('both servers in the timeline', async () => {
      const comps = await page.locator('#logs tbody tr td:nth-child(2)').allInnerTexts();
      return comps.includes('nginx') && comps.includes('apache');
    }, 20_000);
    // The automatic search pauses while a trace is shown.
    await sleep(4500);
    assert.ok((await text('#trace')).startsWith('tracing '));
    await page.click('#trace a');
    await waitFor('the trace to end', async () => (await text('#trace')) === '');

    await page.fill('#log-q', '<script>');
    await waitFor('the marked-up URI', async () => {
      await page.click('#btn-search');
      await sleep(400);
      return (await text('#logs')).includes(kHostileURI);
    }, 30_000);
    assert.equal(await page.evaluate(() => document.scripts.length), 1);
  });

  it('switches a tool on and off', async () => {
    const row = page.locator('#tools tr', { hasText: 'Adminer' });
    await row.locator('button', { hasText: 'enable' }).click();
    await toast('Enabled adminer', kSlow);
    await waitFor('the enabled tool', async () => (await row.innerText()).includes('enabled · installed'));
    await row.locator('button', { hasText: 'disable' }).click();
    await toast('Disabled adminer', kSlow);
    await waitFor('the disabled tool', async () => (await row.innerText()).includes('disabled · installed'));
    const external = page.locator('#tools tr', { hasText: 'pgAdmin' });
    assert.equal(await external.locator('button').count(), 0);
  });

  it('lists the audit trail', async () => {
    await waitFor('the audit entries', async () => {
      const audit = await text('#audit');
      return audit.includes('site.add') && audit.includes('tool.set') && audit.includes('adminer=true');
    }, 15_000);
    // The signed-in dashboard with the stack running, a site, log lines and
    // the audit trail, for anyone to look at.
    await waitFor('the toast to go', async () => page.locator('#toast').isHidden());
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(buildDir, 'panel-dashboard.png'), fullPage: true });
  });

  it('removes a site only after the operator agrees', async () => {
    const row = page.locator('#sites tr', { hasText: 'blog.test' });
    confirmAnswer = false;
    await row.locator('button').click();
    await sleep(500);
    assert.equal(dialogs.at(-1), 'confirm: Remove site blog?');
    assert.equal(countRequests('DELETE '), 0);
    confirmAnswer = true;
    await row.locator('button').click();
    await toast('Removed blog', kSlow);
    assert.ok(requests.includes('DELETE /api/sites/blog'));
    await waitFor('the empty site list', async () => (await text('#sites')) === 'No sites yet. Add one below.');
  });

  it('stops the stack', async () => {
    await page.click('#btn-down');
    await toast('Dezuv stopped', kSlow);
    await waitFor('the stopped badge', async () => (await text('#state')) === 'stopped');
  });

  it('refreshes on its own when something else changes the stack', async () => {
    const token = fs.readFileSync(path.join(home, 'data', 'api-token'), 'utf8').trim();
    const res = await fetch(base + '/api/profile', {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ profile: 'prod' }),
    });
    assert.equal(res.status, 200);
    await waitFor('the new profile', async () => (await text('#profile')) === 'profile: prod', 7_000);
  });

  it('signs out, then in again with a TOTP code, with one set of timers', async () => {
    // Enrol a second factor through the API, as the command line would.
    const login = await fetch(base + '/api/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: 'admin', password: 'correct horse battery' }),
    });
    assert.equal(login.status, 200);
    const cookie = login.headers.get('set-cookie').split(';')[0];
    const json = { 'Content-Type': 'application/json', Cookie: cookie };
    const enrolled = await (await fetch(base + '/api/auth/totp/enroll', { method: 'POST', headers: json })).json();
    const verified = await fetch(base + '/api/auth/totp/verify', {
      method: 'POST',
      headers: json,
      body: JSON.stringify({ secret: enrolled.secret, code: totpCode(enrolled.secret) }),
    });
    assert.equal(verified.status, 200);

    await page.click('#btn-logout');
    await page.locator('#login-form').waitFor();
    await page.fill('#login-user', 'admin');
    await page.fill('#login-pass', 'correct horse battery');
    await page.click('#login-form button');
    await page.locator('#login-totp').waitFor();
    await waitFor('the code prompt', async () => (await text('#login-err')) === 'Enter your 2FA code');
    await page.fill('#login-totp', totpCode(enrolled.secret));
    await page.click('#login-form button');
    await page.locator('#overlay').waitFor({ state: 'hidden' });

    await sleep(1000);
    requests.length = 0;
    await sleep(10_000);
    // One set of timers: status every 5 s, log search every 4 s, audit every 10 s.
    assert.ok(countRequests('GET /api/status') <= 3, requests.join('\n'));
    assert.ok(countRequests('GET /api/status') >= 1, requests.join('\n'));
    assert.ok(countRequests('GET /api/logs/search') <= 3, requests.join('\n'));
    assert.ok(countRequests('GET /api/audit') <= 1, requests.join('\n'));

    await page.uncheck('#log-auto');
    requests.length = 0;
    await sleep(4500);
    assert.equal(countRequests('GET /api/logs/search'), 0);
    await page.click('#btn-search');
    await waitFor('the manual search', async () => countRequests('GET /api/logs/search') === 1);
  });

  it('keeps the dashboard and says so when its session ends elsewhere', async () => {
    const session = (await page.context().cookies()).find((c) => c.name === 'qova_session');
    assert.ok(session);
    const out = await fetch(base + '/api/auth/logout', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Cookie: 'qova_session=' + session.value },
    });
    assert.equal(out.status, 200);
    await toast('API error: authentication required', 7_000);
    await waitFor('the audit area', async () => (await text('#audit')) === 'authentication required', 12_000);
    assert.ok(await page.locator('#overlay').isHidden());
  });

  it('ran without a refused script, style or alert', () => {
    assert.deepEqual(policyErrors, []);
    assert.deepEqual(dialogs.filter((d) => !d.startsWith('confirm: ')), []);
  });
});
