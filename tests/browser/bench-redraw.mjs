// Measures the page's redraws with full lists (500 feed entries, 1000 log
// lines) in headless Chromium: the time from an event's arrival to the end of
// the style and layout it causes, for the dashboard on "stats", "state" and
// "userstats", for the Live Feed view on a new entry and when opened, and
// for the Dungeon view's combat meter with 50 encounters of 100 participants.
//   <build>/bench/bench_page_redraw          (make bench runs it)
//   node tests/browser/bench-redraw.mjs      (ORV_NODE_MODULES: playwright-core's folder)
import { launch, newPage, openWithStub } from './lib/harness.mjs';
import * as fx from './lib/fixtures.mjs';

const ROUNDS = Number(process.env.ORV_BENCH_ROUNDS || 300);

function summary(name, samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  const mean = s.reduce((a, b) => a + b, 0) / s.length;
  return `${name.padEnd(44)} median ${at(0.5).toFixed(2)} ms   p95 ${at(0.95).toFixed(2)} ms   mean ${mean.toFixed(2)} ms   (${s.length} runs)`;
}

const browser = await launch();
try {
  const page = await newPage(browser);
  await openWithStub(page, `window.orvStub = { replies: ${JSON.stringify(fx.replies({ GetFeed: fx.feed(500), GetLogs: fx.logs(1000) }))} };`);

  // Runs `fn(i)` (which emits one event) `rounds` times in the page, timing
  // each from before the event to after the layout it causes.
  const measure = (body, rounds = ROUNDS) => page.evaluate(([src, n]) => {
    const fn = new Function('i', 'stub', 'fx', src);  // eslint-disable-line no-new-func
    const out = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      fn(i, window.orvStub, window.benchFx);
      void document.body.offsetHeight;  // style and layout now
      out.push(performance.now() - t0);
    }
    return out;
  }, [body, rounds]);
  await page.evaluate((f) => { window.benchFx = f; }, { stats: fx.stats, snapshot: fx.snapshot, userStats: fx.userStats, T0: fx.T0 });

  const lines = [];
  const navTo = (label) => page.locator('nav').getByRole('button', { name: label, exact: true }).click();

  await navTo('Dashboard');
  lines.push(summary('Dashboard, "stats" event', await measure("stub.emit('stats', { ...fx.stats, marketOrders: fx.stats.marketOrders + i });")));
  lines.push(summary('Dashboard, "state" event', await measure("stub.emit('state', { ...fx.snapshot, listening: i % 2 === 0 });")));
  lines.push(summary('Dashboard, "userstats" event', await measure("stub.emit('userstats', { ...fx.userStats, trades: i });")));
  lines.push(summary('Dashboard, "feed" event (feed full)', await measure(
    "stub.emit('feed', { time: new Date(fx.T0 + i * 1000).toISOString(), kind: 'offers', detail: 'bench ' + i, count: i });")));

  await navTo('Live Feed');
  lines.push(summary('Live Feed, "feed" event (500 rows)', await measure(
    "stub.emit('feed', { time: new Date(fx.T0 + i * 1000).toISOString(), kind: 'gold', detail: 'live ' + i, count: i });")));
  lines.push(summary('Live Feed, "state" event (500 rows)', await measure("stub.emit('state', { ...fx.snapshot, listening: true });")));
  lines.push(summary('Live Feed opened from the dashboard (500 rows)', await measure(`
    document.querySelector('nav [data-view="dashboard"]').click();
    document.querySelector('nav [data-view="feed"]').click();`, 60)));

  // The combat meter with 50 encounters of 100 participants: a redraw that
  // changes every row (another encounter picked), and the view opened.
  await page.evaluate((c) => { window.orvStub.replies.GetCombat = c; }, fx.bigCombat(50, 100));
  await page.evaluate((p) => { window.orvStub.replies.GetParty = p; }, fx.party);
  await navTo('Dungeon');
  await page.waitForSelector('#encounter option:nth-child(50)', { state: 'attached' });
  lines.push(summary('Dungeon, meter redrawn (50 enc. × 100 rows)', await measure(`
    const sel = document.getElementById('encounter');
    sel.value = sel.options[1 + (i % 49)].value;
    sel.dispatchEvent(new Event('change'));`)));
  lines.push(summary('Dungeon opened from the dashboard (same data)', await measure(`
    document.querySelector('nav [data-view="dashboard"]').click();
    document.querySelector('nav [data-view="dungeon"]').click();`, 60)));

  await navTo('Logs');
  lines.push(summary('Logs, "log" event (300 of 1000 lines)', await measure(
    "stub.emit('log', { time: new Date(fx.T0 + i * 1000).toISOString(), text: 'bench line ' + i });")));

  // For scale: the same browser laying out a bare 500-row, 4-column table.
  const bare = await browser.newPage();
  await bare.setContent('<div id="x"></div>');
  lines.push(summary('Baseline: a bare 500 × 4 table, built', await bare.evaluate((n) => {
    const out = [];
    for (let k = 0; k < n; k++) {
      const host = document.getElementById('x');
      host.textContent = '';
      const t0 = performance.now();
      const t = document.createElement('table');
      for (let i = 0; i < 500; i++) {
        const tr = t.insertRow();
        for (let j = 0; j < 4; j++) tr.insertCell().textContent = `cell ${i} ${j}`;
      }
      host.append(t);
      void document.body.offsetHeight;
      out.push(performance.now() - t0);
    }
    return out;
  }, 60)));
  await bare.close();

  const ua = await page.evaluate(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0] || navigator.userAgent);
  console.log(`Page redraw times, headless ${ua}, style and layout included:`);
  for (const l of lines) console.log(`  ${l}`);
  if (page.problems.length) console.log('page problems:', page.problems);
} finally {
  await browser.close();
}
