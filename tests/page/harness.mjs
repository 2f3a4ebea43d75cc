// Shared setup of the page tests: a static server that serves the page as the shell does,
// headless Chromium, and a fake window.appShell whose answers and events the tests script.

import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
const pageRoot = path.join(repoRoot, 'installer-gui', 'page');
const payloadRoot = path.join(repoRoot, 'tests', 'fixtures', 'payloads');
const screenshotRoot = path.join(repoRoot, 'build', 'page-screenshots');

export const SCRIPT_PATH = '/assets/index-fcp4l0-t.js';
export const STYLE_PATH = '/assets/index-DN05XShr.css';
const DOCUMENT_PATH = '/index.html';
const PAGE_CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'";

const CONTENT_TYPES = {
  [DOCUMENT_PATH]: 'text/html; charset=utf-8',
  [SCRIPT_PATH]: 'text/javascript; charset=utf-8',
  [STYLE_PATH]: 'text/css; charset=utf-8',
};

// The shared JSON examples of the command layer, so both sides of the bridge read the same data.
export function payload(name) {
  return JSON.parse(readFileSync(path.join(payloadRoot, `${name}.json`), 'utf8'));
}

export function scriptHash() {
  const digest = createHash('sha256').update(readFileSync(path.join(pageRoot, SCRIPT_PATH))).digest('base64');
  return `'sha256-${digest}'`;
}

// Serves the three page files as the shell does: "/" and unknown paths get the document, and only
// the document carries the policy, with script-src allowing the page's own script by its hash.
export async function startServer() {
  const csp = `${PAGE_CSP}; script-src 'self' ${scriptHash()}`;
  const server = createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const known = url.pathname in CONTENT_TYPES ? url.pathname : DOCUMENT_PATH;
    const headers = { 'Content-Type': CONTENT_TYPES[known], 'Cache-Control': 'no-store' };
    if (known === DOCUMENT_PATH) headers['Content-Security-Policy'] = csp;
    response.writeHead(200, headers);
    response.end(readFileSync(path.join(pageRoot, known)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export function launchBrowser() {
  // launch() gives every browser a fresh temporary profile directory of its own.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Runs in the page before its own script. Commands named in `answers` are answered at once;
// every other call waits until the test answers it. listen() registers on a microtask unless
// `holdListen` is set, in which case the test releases it.
function installFakeShell({ answers, holdListen, slowStop }) {
  const fake = {
    calls: [],
    pending: [],
    listeners: new Map(),
    heldListens: [],
    stopped: 0,
    closed: 0,
    nextId: 1,
    errors: [],
  };
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const toError = (value) => (value && value.__error ? new Error(value.__error) : copy(value));

  fake.answer = (name, outcome, value) => {
    const index = fake.pending.findIndex((call) => call.name === name);
    if (index < 0) return false;
    const [call] = fake.pending.splice(index, 1);
    if (outcome === 'resolve') call.resolve(copy(value));
    else call.reject(toError(value));
    return true;
  };
  fake.emit = (event, payload) => {
    for (const [id, listener] of fake.listeners) {
      if (listener.event === event) listener.handler({ event, id, payload: copy(payload) });
    }
  };
  fake.releaseListen = () => {
    const register = fake.heldListens.shift();
    if (register) register();
    return Boolean(register);
  };

  window.__fake = fake;
  window.addEventListener('error', (event) => fake.errors.push(String(event.message)));
  window.addEventListener('unhandledrejection', (event) => fake.errors.push(String(event.reason)));
  document.addEventListener('securitypolicyviolation', (event) =>
    fake.errors.push(`policy blocked ${event.blockedURI} (${event.violatedDirective})`),
  );
  window.close = () => {
    fake.closed += 1;
  };
  window.appShell = {
    invoke(name, args) {
      fake.calls.push({ name, args: copy(args) });
      return new Promise((resolve, reject) => {
        const preset = answers[name];
        if (preset === undefined) {
          fake.pending.push({ name, resolve, reject });
        } else if ('reject' in preset) {
          reject(toError(preset.reject));
        } else {
          resolve(copy(preset.resolve));
        }
      });
    },
    listen(event, handler) {
      fake.calls.push({ name: 'listen', args: { event } });
      return new Promise((resolve) => {
        const register = () => {
          const id = fake.nextId++;
          fake.listeners.set(id, { event, handler });
          resolve(() => {
            // As the real bridge: the handler is gone at once, the shell answers later.
            // A slow bridge keeps delivering for a while.
            if (!slowStop) fake.listeners.delete(id);
            fake.stopped += 1;
            return Promise.resolve();
          });
        };
        if (holdListen) fake.heldListens.push(register);
        else Promise.resolve().then(register);
      });
    },
  };
}

// The window's size when it opens, and the smallest it can be made.
export const WINDOW = { width: 720, height: 560 };
export const SMALLEST_WINDOW = { width: 640, height: 480 };

// Opens the page with the fake bridge. `status` is the StatusReply (or { reject: value });
// `answers` presets further commands; `clock` installs a fake clock at that time.
export async function openPage(
  browser,
  server,
  { status, answers = {}, holdListen = false, slowStop = false, clock, viewport = WINDOW } = {},
) {
  const context = await browser.newContext({ viewport });
  if (clock !== undefined) {
    // Paused, so that time moves only when a test runs the clock.
    await context.clock.install({ time: clock - 1000 });
    await context.clock.pauseAt(clock);
  }
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  const preset = { ...answers };
  if (status !== undefined) preset.status = 'reject' in Object(status) ? status : { resolve: status };
  await page.addInitScript(installFakeShell, { answers: preset, holdListen, slowStop });
  await page.goto(server.url);
  return new PageDriver(page, context, pageErrors, clock !== undefined);
}

export class PageDriver {
  constructor(page, context, pageErrors, fakeClock) {
    this.page = page;
    this.context = context;
    this.pageErrors = pageErrors;
    this.fakeClock = fakeClock;
  }

  // Fails the test when the page threw, or broke its content security policy.
  async close() {
    const seen = [...this.pageErrors, ...(await this.fakeState().catch(() => ({ errors: [] }))).errors];
    await this.context.close();
    if (seen.length) throw new Error(`page errors: ${seen.join('; ')}`);
  }

  runClock(ms) {
    return this.context.clock.runFor(ms);
  }

  // Polls from Node: a fake page clock must not be what the wait depends on.
  async until(predicate, arg, what = 'condition') {
    const deadline = Date.now() + 5000;
    for (;;) {
      if (await this.page.evaluate(predicate, arg)) return;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }

  async answer(name, outcome, value) {
    await this.until((n) => window.__fake.pending.some((call) => call.name === n), name, `call ${name}`);
    await this.page.evaluate(([n, o, v]) => window.__fake.answer(n, o, v), [name, outcome, value]);
  }

  resolve(name, value = null) {
    return this.answer(name, 'resolve', value);
  }

  reject(name, value) {
    return this.answer(name, 'reject', value);
  }

  // One event, then the frame that puts it on screen.
  async emit(payloadValue) {
    await this.page.evaluate((p) => window.__fake.emit('install-progress', p), payloadValue);
    await this.nextFrame();
  }

  // Waits until the page has drawn a frame; a paused fake clock is moved on by one frame.
  async nextFrame() {
    if (this.fakeClock) await this.runClock(20);
    else await this.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  }

  calls(name) {
    return this.page.evaluate((n) => window.__fake.calls.filter((c) => !n || c.name === n), name);
  }

  fakeState() {
    return this.page.evaluate(() => ({
      listeners: window.__fake.listeners.size,
      stopped: window.__fake.stopped,
      closed: window.__fake.closed,
      pending: window.__fake.pending.map((call) => call.name),
      errors: window.__fake.errors,
    }));
  }

  // Starts an install from the start screen and waits until its listener is in place.
  async startInstall({ baseUrl } = {}) {
    await this.page.waitForSelector('#install-btn');
    if (baseUrl !== undefined) {
      await this.page.click('details.advanced summary');
      await this.page.fill('#base-url', baseUrl);
    }
    await this.page.click('#install-btn');
    await this.until(() => window.__fake.pending.some((call) => call.name === 'install'), null, 'install');
  }

  // The step list as the user sees it: class, label and detail of each row.
  rows() {
    return this.page.$$eval('#content ol.steps > li', (items) =>
      items.map((li) => ({
        cls: li.className,
        name: li.querySelector('.name')?.textContent,
        detail: li.querySelector('.detail')?.textContent ?? null,
      })),
    );
  }

  // The content area's direct children, each as tag.class and its text.
  blocks() {
    return this.page.$$eval('#content > *', (nodes) =>
      nodes.map((node) => ({
        tag: node.tagName.toLowerCase() + (node.className ? `.${node.className.replace(/ /g, '.')}` : ''),
        text: node.textContent,
      })),
    );
  }

  clickButton(text) {
    return this.page.getByRole('button', { name: text, exact: true }).click();
  }

  buttons() {
    return this.page.$$eval('#content button', (nodes) =>
      nodes.map((node) => ({ text: node.textContent, secondary: node.classList.contains('secondary'), disabled: node.disabled })),
    );
  }

  // At the window's real size: what the shot shows is what the user sees.
  async screenshot(name) {
    mkdirSync(screenshotRoot, { recursive: true });
    await this.page.screenshot({ path: path.join(screenshotRoot, `${name}.png`) });
  }
}

// An install that got the events and then was rejected with the value, on its result screen.
export async function failedInstall(open, t, options, events, rejection) {
  const ui = await open(t, options);
  await ui.startInstall();
  for (const event of events) await ui.emit(event);
  await ui.reject('install', rejection);
  await ui.page.waitForSelector('.error-panel, .reboot-panel');
  return ui;
}

// Row classes in order, "" for a plain row: compact to compare in one assertion.
export function classes(rows) {
  return rows.map((row) => row.cls);
}

// One server and one browser per test file; each test opens its own context and closes it.
export function pageSuite() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return async (t, options) => {
    const driver = await openPage(env.browser, env.server, options);
    t.after(() => driver.close());
    return driver;
  };
}
