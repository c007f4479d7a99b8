// The page files in Debian's chromium, served from ui/ under the program's
// own content security policy, with a fake bridge in place of the shell's.
// Nothing goes to the network: every request is answered here or refused.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

const here = import.meta.dirname;
export const root = path.resolve(here, '../..');
const ui = path.join(root, 'ui');
export const ORIGIN = 'http://bramblet.localhost';

export function recordedSnapshot() {
  return JSON.parse(fs.readFileSync(path.join(here, 'snapshot.json'), 'utf8'));
}

// The policy as the program serves it: its constant with the digest of app.js
// among the script sources.
export function pagePolicy() {
  const header = fs.readFileSync(path.join(root, 'app/context.h'), 'utf8');
  const decl = header.match(/kContentSecurityPolicy\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/);
  assert.ok(decl, 'the policy constant in app/context.h');
  const policy = [...decl[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join('');
  const appJs = fs.readFileSync(path.join(ui, 'app.js'));
  const digest = `'sha256-${createHash('sha256').update(appJs).digest('base64')}'`;
  const directives = policy.split(';').map((d) => d.trim()).filter(Boolean);
  const i = directives.findIndex((d) => d.split(' ')[0] === 'script-src');
  if (i >= 0) directives[i] += ' ' + digest;
  else directives.push(`script-src 'self' ${digest}`);
  return directives.join('; ');
}

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain',
};

export async function launch() {
  const dataDir = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'bramblet-page-'));
  const browser = await chromium.launchPersistentContext(dataDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  // The persistent context's first tab is not used.
  for (const p of browser.pages()) await p.close();
  return {
    browser,
    async close() {
      await browser.close();
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// Runs in the page before its script: the bridge the shell would inject.
function installFakeBridge(config) {
  const listeners = new Map();
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const fake = {
    calls: [],
    snapshot: config.snapshot,
    // command -> {value} | {ok: false, value} | {hold: true} | a list of these
    // taken one per call (the last one stays)
    answers: config.answers || {},
    held: {},
    violations: [],
    emit(event, payload) {
      for (const cb of listeners.get(event) || []) cb({ event, id: 1, payload });
    },
    count(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd).length;
    },
  };
  document.addEventListener('securitypolicyviolation', (e) =>
    fake.violations.push(`${e.violatedDirective} ${e.blockedURI}`),
  );
  const invoke = (cmd, args) => {
    fake.calls.push({ cmd, args: args === undefined ? {} : copy(args) });
    let a = fake.answers[cmd];
    if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
    if (a === undefined && cmd === 'snapshot') a = { value: fake.snapshot };
    if (a && a.hold) {
      return new Promise((resolve, reject) => {
        fake.held[cmd] = { resolve, reject };
      });
    }
    if (a && a.ok === false) return Promise.reject(a.value);
    return Promise.resolve(copy(a ? a.value : null) ?? null);
  };
  const listen = (event, cb) => {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(cb);
    return Promise.resolve(() => {});
  };
  Object.defineProperty(window, 'bramblet', {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
  window.__fake = fake;
}

// Opens the page with a fake bridge; options: snapshot, answers, colorScheme,
// reducedMotion, viewport, clock (a start time for the fake clock), wait
// (whether to wait for the first snapshot to be drawn), script (false: serve
// an empty app.js).
export async function openPage(env, options = {}) {
  const page = await env.browser.newPage();
  // The machine may be busy: waits are generous, never a measure of speed.
  page.setDefaultTimeout(90000);
  await page.setViewportSize(options.viewport || { width: 940, height: 660 });
  await page.emulateMedia({
    colorScheme: options.colorScheme || 'light',
    reducedMotion: options.reducedMotion || 'no-preference',
  });
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  const policy = pagePolicy();
  await page.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    const file = path.join(ui, decodeURIComponent(url.pathname));
    if (!file.startsWith(ui + path.sep) || !fs.existsSync(file)) {
      return route.fulfill({ status: 404, body: 'not found' });
    }
    const type = TYPES[path.extname(file)] || 'application/octet-stream';
    // Without the script the markup shows as it stands.
    const body = options.script === false && url.pathname === '/app.js' ? '' : fs.readFileSync(file);
    return route.fulfill({
      status: 200,
      headers: { 'Content-Type': type, 'Content-Security-Policy': policy },
      body,
    });
  });
  if (options.clock !== undefined) await page.clock.install({ time: options.clock });
  await page.addInitScript(installFakeBridge, {
    snapshot: options.snapshot === undefined ? recordedSnapshot() : options.snapshot,
    answers: options.answers || {},
  });
  await page.goto(`${ORIGIN}/index.html`);
  if (options.wait !== false) {
    await page.waitForFunction(() => document.getElementById('version').textContent !== '');
  }
  return {
    page,
    // Every call the page made, or those of one command.
    calls: (cmd) =>
      page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd),
    emit: (event, payload) =>
      page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload ?? null]),
    answer: (cmd, a) => page.evaluate(([c, v]) => (window.__fake.answers[c] = v), [cmd, a]),
    text: (selector) => page.locator(selector).textContent(),
    toast: async () => {
      await page.locator('#toast').waitFor({ state: 'visible' });
      return page.evaluate(() => {
        const t = document.getElementById('toast');
        return { text: t.textContent, error: t.classList.contains('error') };
      });
    },
    // No console error, no uncaught error, no policy violation.
    async done() {
      const violations = await page.evaluate(() => window.__fake && window.__fake.violations);
      await page.close();
      assert.deepEqual(problems, []);
      assert.deepEqual(violations || [], []);
    },
  };
}

// Waits until the fake has seen n calls of cmd (n = 1 by default).
export async function waitCalls(p, cmd, n = 1) {
  await p.page.waitForFunction(
    ([c, k]) => window.__fake.calls.filter((x) => x.cmd === c).length >= k,
    [cmd, n],
  );
  return p.calls(cmd);
}
