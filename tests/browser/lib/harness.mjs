// Shared pieces of the browser tests: Chromium through playwright-core, the
// page served from frontend/ (with a stand-in bridge or from the real web UI),
// screenshots into the build folder.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '..', '..', '..');
export const frontendDir = process.env.ORV_FRONTEND_DIR || path.join(sourceDir, 'frontend');
export const screenshotDir = process.env.ORV_SCREENSHOT_DIR || path.join(process.cwd(), 'screenshots');

// playwright-core lives in the build folder (installed by the tests' setup
// step from package-lock.json), not in the source tree.
const modules = process.env.ORV_NODE_MODULES || path.join(here, '..', 'node_modules');
const { chromium } = createRequire(path.join(modules, 'noop.js'))('playwright-core');

export const SIZES = { large: { width: 1200, height: 800 }, small: { width: 960, height: 620 } };

// The content security policy the program's web UI sends with the page.
export const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' https:; "
  + "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

export async function launch() {
  return chromium.launch({
    executablePath: process.env.ORV_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A fresh context and page; page errors and console errors (CSP violations
// among them) are collected in page.problems.
export async function newPage(browser, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || SIZES.large,
    locale: opts.locale || 'en-GB',
    timezoneId: opts.timezoneId || 'UTC',
    permissions: opts.permissions || [],
  });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push(`console: ${m.text()}`); });
  return page;
}

// A loopback origin, like the web UI's, so that the page is a secure context.
const STUB_ORIGIN = 'http://127.0.0.1:7357';
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png' };

// Serves frontend/ at STUB_ORIGIN with the stand-in bridge in place of
// bridge.js; `setup` (script text run in the page before its scripts)
// configures the stand-in. Image requests elsewhere fail, as they do
// on a machine without the network.
export async function openWithStub(page, setup, { waitLoaded = true } = {}) {
  const stub = fs.readFileSync(path.join(here, 'stub-bridge.js'), 'utf8');
  await page.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== STUB_ORIGIN) return route.abort('internetdisconnected');
    let rel = decodeURIComponent(url.pathname);
    if (rel === '/') rel = '/index.html';
    if (rel === '/assets/bridge.js') {
      return route.fulfill({ status: 200, contentType: TYPES['.js'], body: stub });
    }
    const file = path.join(frontendDir, path.normalize(rel));
    if (!file.startsWith(frontendDir) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
    return route.fulfill({
      status: 200,
      headers: { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'content-security-policy': CSP },
      body: fs.readFileSync(file),
    });
  });
  if (setup) await page.addInitScript({ content: setup });
  await page.goto(`${STUB_ORIGIN}/`);
  if (waitLoaded) await page.waitForSelector('html[data-test-loaded]');
}

export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const vp = page.viewportSize();
  const file = path.join(screenshotDir, `${name}-${vp.width}x${vp.height}.png`);
  await page.mouse.move(1, 1);  // no hover left on what was clicked last
  await page.screenshot({ path: file });
  return file;
}

// What is wrong with the layout of the program's page at the current size:
// the sidebar and the main area side by side within the window, the title
// and the content drawn, nothing that makes the window scroll sideways.
// Pages without the program's shell (test pages) have nothing to check.
export async function layoutProblems(page) {
  return page.evaluate(() => {
    const side = document.querySelector('.sidebar');
    const main = document.querySelector('.main');
    if (!side && !main) return [];
    if (!side || !main) return ['the sidebar or the main area is missing'];
    const out = [];
    const vw = window.innerWidth;
    const s = side.getBoundingClientRect();
    const m = main.getBoundingClientRect();
    if (s.width < 100 || s.height < 100) out.push(`the sidebar is ${s.width}x${s.height}`);
    if (m.width < 300 || m.height < 100) out.push(`the main area is ${m.width}x${m.height}`);
    if (s.right > m.left + 0.5) out.push('the sidebar overlaps the main area');
    if (m.right > vw + 0.5) out.push(`the main area ends at ${m.right}, past the window's ${vw}`);
    const scroller = document.scrollingElement;
    if (scroller.scrollWidth > vw + 0.5) out.push(`the window scrolls sideways (${scroller.scrollWidth} > ${vw})`);
    const title = document.getElementById('view-title');
    if (title && !title.textContent.trim()) out.push('the view has no title');
    const content = document.getElementById('content');
    if (content && content.getBoundingClientRect().height < 20) out.push('the view shows nothing');
    return out;
  });
}

// Shoots the current page at both window sizes, back at the first after,
// and fails when its layout is broken at either size.
export async function screenshotBoth(page, name) {
  const first = page.viewportSize();
  for (const size of [SIZES.large, SIZES.small]) {
    await page.setViewportSize(size);
    await screenshot(page, name);
    assert.deepEqual(await layoutProblems(page), [], `${name} at ${size.width}x${size.height}`);
  }
  await page.setViewportSize(first);
}

// The body rows of the tables (<table> or rows with table roles) within
// `locator`, and the texts of their cells.
export const BODY_ROWS = 'tbody tr, [role="rowgroup"] > [role="row"]';
export const HEADERS = 'th, [role="columnheader"]';
export const TABLE = 'table, [role="table"]';
export async function tableRows(locator) {
  return locator.locator(BODY_ROWS).evaluateAll((rows) => rows.map((r) => Array.from(r.children, (c) => c.textContent)));
}

// Opens the view of that navigation label; the shown view's content.
export const nav = (page, label) => page.locator('nav').getByRole('button', { name: label, exact: true }).click();
export const content = (page) => page.locator('#content');

// Fails on errors the page met (but the network it never reaches), then closes it.
export async function finish(page) {
  assert.deepEqual(page.problems.filter((p) => !p.includes('ERR_INTERNET_DISCONNECTED')), []);
  await page.context().close();
}

// What an item cell shows: the catalog's name with the code beside it (the
// code alone while the catalog has no name), "—" for no item.
export const itemText = (code, name) => (name ? `${name}${code && code !== name ? code : ''}` : code || '—');
// What the feed shows of an entry: one about an item (whose detail names it
// last, by the catalog's name) has the item's code beside it.
export const feedText = (e) => (e.itemId && !e.detail.endsWith(e.itemId) ? `${e.detail}${e.itemId}` : e.detail);

// ---- the page with the program behind it (orvane-testhost, lib/host.mjs)

// Opens `host`'s page in a fresh page of `browser` and waits until it has
// loaded. `clock`: 'paused' (the default: the page's clock stands still a
// minute on, so no suggestion card covers the screenshots), a time to start
// the page's clock at and let it run, or 'real' (the browser's own clock);
// `ahead` moves an installed clock that far past the program's. `prepare`
// runs on the page before it is opened; other options go to newPage.
export async function openHostPage(browser, host, { clock = 'paused', ahead = 0, prepare, ...opts } = {}) {
  const page = await newPage(browser, opts);
  if (prepare) await prepare(page);
  if (clock !== 'real') {
    const now = (clock === 'paused' ? Date.now() : clock) + ahead;
    await page.clock.install({ time: now });
    if (clock === 'paused') await page.clock.pauseAt(now + 60000);
  }
  await page.goto(await host.newPageUrl());
  await page.waitForSelector('html[data-test-loaded]');
  return page;
}
