// The page as a user meets it: served by the program's web UI, with the real
// application behind it (orvane-testhost) fed with the sample session and
// talking to the fake web service.
import { describe, test, before, after } from 'node:test';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  launch, newPage, openHostPage, nav, content, finish, screenshotBoth, tableRows, itemText, feedText, BODY_ROWS, TABLE,
} from './lib/harness.mjs';
import { startHost, hostBinary } from './lib/host.mjs';
import { assert, eventually, textIs, visible, gone } from './lib/check.mjs';

// The sample's game server is 192.0.2.41; the other keys are there to be
// passed through by the settings view.
const CONFIG = {
  requirePow: true,
  startInTray: false,
  closeToTray: true,
  uploadTrades: true,
  uploadMails: true,
  uploadGathering: true,
  uploadCombat: true,
  uploadLoot: false,
  uploadParty: true,
  uploadSpecs: true,
  captureDevice: '',
  marketOrdersTopic: 'marketorders.ingest',
  marketHistoriesTopic: 'markethistories.ingest',
  goldPricesTopic: 'goldprices.ingest',
  idleMinutes: 33,
  idleCheckMinutes: 7,
  servers: [
    { id: 7, name: 'Test Realm', hostIps: ['192.0.2', '198.51.100'] },
    { id: 8, name: 'Other Realm', hostIps: ['203.0.113'] },
  ],
};

const LOAD_ORDER = ['GetSnapshot', 'GetStats', 'GetFeed', 'GetLogs', 'GetConfig', 'GetDevices',
  'AuthEnabled', 'GetUser', 'GetUserStats', 'GetSessions'];

let browser;
before(async () => {
  assert.ok(hostBinary, 'ORV_TESTHOST names the test host');
  browser = await launch();
});
after(async () => { await browser?.close(); });

// Opens the web UI's page; the API calls the page makes are kept in
// page.apiCalls. Avatar images never reach the network. `paused`: the
// page's one-second timer stays still unless moved; `clock`: the page's
// clock starts then and runs; else the browser's own clock.
function openPage(host, { paused, clock, ...opts } = {}) {
  return openHostPage(browser, host, {
    ...opts,
    clock: paused ? 'paused' : clock || 'real',
    prepare: async (page) => {
      page.apiCalls = [];
      page.on('request', (r) => {
        const u = new URL(r.url());
        if (u.origin === host.origin && u.pathname.startsWith('/api/') && u.pathname !== '/api/events') {
          page.apiCalls.push(u.pathname.slice(5));
        }
      });
      page.avatarRequests = [];
      await page.route('https://cdn.discordapp.com/**', (route) => {
        page.avatarRequests.push({ url: route.request().url(), referer: route.request().headers().referer });
        return route.abort('internetdisconnected');
      });
    },
  });
}
// The capture log of an activity session's view (below the view's own panels).
const captureLog = (page) => content(page).locator('[data-key="capture-log"]');


describe('after the sample session', () => {
  let host;
  let page;
  before(async () => {
    host = await startHost({ config: CONFIG });
    page = await openPage(host, { paused: true });
    await host.command('feed');
  });
  after(async () => {
    if (page) await finish(page);
    await host?.stop();
  });

  test('start sequence: the shell, then the bound calls in order', async () => {
    assert.deepEqual(page.apiCalls.slice(0, LOAD_ORDER.length), LOAD_ORDER);
    assert.equal(await page.title(), 'Orvane Market — Data Client');
    await textIs(page.locator('h1'), 'Dashboard');
    // The web UI's policy allows the page's own script and style only; the
    // page runs under it without a violation (checked in finish()).
    const csp = (await fetch(`${host.origin}/`)).headers.get('content-security-policy');
    assert.match(csp, /script-src 'self'/);
  });

  test('status card and dashboard counts', async () => {
    const snap = await eventually(async () => {
      const s = await host.api('GetSnapshot');
      assert.ok(s.locationName, 'the zone join has been seen');
      return s;
    });
    assert.equal(snap.serverName, 'Test Realm');
    const rows = () => page.locator('#status .status-row').allTextContents();
    await eventually(async () => {
      const r = await rows();
      assert.equal(r[0], 'Capture running');
      assert.equal(r[2], 'Server: Test Realm');
      assert.equal(r[3], `Location: ${snap.locationName}`);
      assert.equal(r[4], 'Data readable');
    });

    // Once the uploads are done, the cards show the program's counters.
    const fmt = (n) => n.toLocaleString('en-GB');
    const st = await eventually(async () => {
      const first = await host.api('GetStats');
      const cards = await page.locator('.card').evaluateAll((cs) => cs.map((c) => [
        c.querySelector('.card-label').textContent, c.querySelector('.card-value').textContent]));
      assert.deepEqual(await host.api('GetStats'), first);
      assert.ok(first.queued === 0 && first.marketOrders > 0 && first.marketHistory > 0 && first.goldPrices > 0,
        JSON.stringify(first));
      assert.deepEqual(cards.slice(0, 6), [
        ['Market Orders', fmt(first.marketOrders)], ['Item History', fmt(first.marketHistory)],
        ['Gold Prices', fmt(first.goldPrices)], ['Est. Values', fmt(first.emv)], ['Queued', '0'], ['Failed', fmt(first.failed)]]);
      assert.deepEqual(cards.slice(6).map((c) => c[0]), ['Trades', 'Mails', 'Gathering', 'Dungeon', 'Loot', 'Party', 'Specs']);
      return first;
    }, 90000);
    assert.equal(st.failed, 0);
    await textIs(page.locator('.section-heading'), 'Your data synced(sign in to sync)');
    await eventually(async () => {
      const feed = await host.api('GetFeed');
      const recent = await tableRows(page.locator('.panel', { hasText: 'Recent Captures' }));
      assert.deepEqual(recent.map((r) => r[2]), feed.slice(-12).reverse().map(feedText));
    });
  });

  test('live feed: every entry of the program, newest first', async () => {
    await nav(page, 'Live Feed');
    const feed = await eventually(async () => {
      const f = await host.api('GetFeed');
      assert.ok(f.length > 20, `the sample gives a feed (${f.length})`);
      const rows = await tableRows(content(page));
      assert.deepEqual(rows.map((r) => [r[1], r[2], r[3]]),
        f.slice().reverse().map((e) => [e.kind, feedText(e), e.count.toLocaleString('en-GB')]));
      return f;
    });
    const kinds = new Set(feed.map((e) => e.kind));
    for (const k of ['offers', 'requests', 'history', 'gold', 'mail', 'gather', 'loot']) assert.ok(kinds.has(k), `kind ${k} in ${[...kinds]}`);
  });

  test('trades and mails from the database', async () => {
    const trades = await eventually(async () => {
      const t = await host.api('GetTrades');
      assert.ok(t.length > 0, 'the sample records trades');
      return t;
    });
    const mails = await host.api('GetMails');
    assert.ok(mails.length >= 2, 'the sample lists mails');
    await nav(page, 'Trades');
    await eventually(async () => {
      const rows = await tableRows(content(page));
      // The catalog's name, the code beside it.
      assert.deepEqual(rows.map((r) => [r[1], r[2], r[3], r[4]]), trades.map((t) => [
        t.operation === 0 ? 'BUY' : 'SELL', t.type === 0 ? 'Instant' : 'Order', `${t.itemName}${t.itemId}`, t.amount.toLocaleString('en-GB')]));
      // A time of day for today's trades, the date too for another day's (the sample's mails are old).
      const today = new Date().toISOString().slice(0, 10);
      rows.forEach((r, i) => assert.match(r[0], new Date(trades[i].dateTime).toISOString().slice(0, 10) === today
        ? /^\d\d:\d\d:\d\d$/ : /^\d{1,2} [A-Z][a-z]{2,3} \d{4} \d\d:\d\d:\d\d$/));
      assert.ok(rows.some((r) => r[0].length > 8), 'the sample has trades of other days');
    });
    await nav(page, 'Mails');
    await eventually(async () => {
      const rows = await tableRows(content(page));
      assert.deepEqual(rows.map((r) => [r[1], r[2], r[3]]), mails.map((m) => [
        m.auctionType === 1 ? 'Sold' : 'Bought', m.itemName && m.itemName !== m.itemId ? `${m.itemName}${m.itemId}` : m.itemId || '—',
        m.isSet ? `${m.partialAmount}/${m.totalAmount}` : 'not read yet']));
    });
  });

  test('logs: the program\'s lines, time and text', async () => {
    await nav(page, 'Logs');
    // A line logged meanwhile reaches the page a moment after the program.
    await eventually(async () => {
      const logs = await host.api('GetLogs');
      const lines = await content(page).locator('.log-line').allTextContents();
      assert.ok(lines.some((l) => /^\d\d:\d\d:\d\d {2}Orvane Market Data Client started\.$/.test(l)), lines.join('\n'));
      assert.equal(lines.length, Math.min(300, logs.length));
    });
  });

  test('screenshots of every view with the sample\'s data', async () => {
    for (const v of ['Dashboard', 'Live Feed', 'Trades', 'Mails', 'Dungeon', 'Gathering', 'Loot', 'Verification', 'Logs', 'Settings']) {
      await nav(page, v);
      await textIs(page.locator('h1'), v);
      if (v === 'Trades' || v === 'Mails') await content(page).locator(TABLE).waitFor();
      await screenshotBoth(page, `app-${v.toLowerCase().replace(' ', '-')}`);
    }
  });
});

describe('live views: meter, gathering run, loot log and party against the program', () => {
  let host;
  let page;
  const fmt = (n) => Math.round(n).toLocaleString('en-GB');
  const dps = (n) => n.toLocaleString('en-GB', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const pct = (n) => n.toLocaleString('en-GB', { style: 'percent', minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const clock = (s) => new Date(s * 1000).toISOString().slice(11, 19);
  // The view again, so that it fetches the program's data at once (the
  // page's clock is paused: no suggestion card covers the screenshots).
  const reopen = async (view) => { await nav(page, view === 'Dashboard' ? 'Live Feed' : 'Dashboard'); await nav(page, view); };
  const miniCards = () => content(page).locator('.card.mini').evaluateAll((cs) => cs.map((c) => [
    c.querySelector('.card-label').textContent, c.querySelector('.card-value').textContent]));
  const meter = (loc) => loc.locator('.meter-row:not(.head)').evaluateAll((rs) => rs.map((r) => [
    r.querySelector('.who').textContent, r.querySelector('.amount').textContent,
    r.querySelector('.dps')?.textContent ?? '', r.querySelector('.share').textContent, r.classList.contains('party')]));
  // The rows a meter shows for one figure of the tracker's participants: most first.
  // `estimating`: a running fight under a minute has no DPS figure yet.
  const bars = (parts, field, estimating = false) => {
    const rows = parts.filter((p) => p[field] > 0).sort((a, b) => b[field] - a[field]);
    const total = rows.reduce((t, p) => t + p[field], 0);
    const rate = (p) => (estimating ? 'estimating…' : dps(p.dps));
    return rows.map((p) => [p.name, fmt(p[field]), field === 'damageDealt' ? rate(p) : '', pct(p[field] / total), p.isParty]);
  };

  before(async () => {
    host = await startHost({ config: CONFIG });
    page = await openPage(host, { paused: true });
    // Two fights: the sample twice, with more than the meter's idle gap
    // between them. The sample's last messages are its two catches.
    await host.command('feed');
    await eventually(async () => {
      const g = await host.api('GetGathering');
      assert.equal(g.items.find((i) => i.source === 'fishing')?.amount, 2, JSON.stringify(g));
    });
    await host.command('advance 8');
    await host.command('feed');
    await eventually(async () => assert.equal((await host.api('GetGathering')).totalAmount, 34));
  });
  after(async () => {
    if (page) await finish(page);
    await host?.stop();
  });

  test('combat meter: the tracker\'s rows, order and figures; the player\'s own row by name; the encounter selector', async () => {
    const snap = await host.api('GetCombat');
    assert.deepEqual(snap.encounters.map((e) => [e.number, e.active]), [[2, true], [1, false]]);
    // The game never announces the player as a character: the zone join names the row.
    const names = snap.encounters[0].participants.map((p) => p.name);
    assert.ok(names.includes('Veyra') && !names.some((n) => n.startsWith('entity:')), names.join(', '));
    await reopen('Dungeon');
    // The party's rows first; everyone (the mobs too) under "All".
    const estimating = (e) => e.active && e.durationSeconds < 60;
    const party = (e) => e.participants.filter((p) => p.isParty);
    await eventually(async () => assert.deepEqual(await meter(content(page).locator('.meter:not(.heal)')),
      bars(party(snap.encounters[0]), 'damageDealt', estimating(snap.encounters[0]))));
    assert.ok(snap.encounters[0].participants.some((p) => !p.isParty && p.damageDealt > 0), 'the sample has enemies');
    await content(page).getByRole('button', { name: 'All', exact: true }).click();
    const select = page.getByLabel('Encounter', { exact: true });
    const when = (e) => new Date(e.startedAt).toLocaleTimeString('en-GB', { timeZone: 'UTC' });
    const label = (e) => `Encounter ${e.number}${e.active ? ' (current)' : ''} · ${e.zone} · ${when(e)} · ${clock(e.durationSeconds)}`;
    for (const [pick, enc] of [[null, snap.encounters[0]], ['Encounter 1', snap.encounters[1]]]) {
      if (pick) await select.selectOption({ label: label(enc) });
      await eventually(async () => assert.deepEqual(await meter(content(page).locator('.meter:not(.heal)')),
        bars(enc.participants, 'damageDealt', estimating(enc))));
      const damage = bars(enc.participants, 'damageDealt');
      assert.equal(damage[0][0], 'Veyra');
      assert.ok(damage[0][4], 'the player\'s own row is marked as the party\'s');
      assert.deepEqual(await meter(content(page).locator('.meter.heal')), bars(enc.participants, 'healingDone'));
      const total = enc.participants.reduce((t, p) => t + p.damageDealt, 0);
      assert.deepEqual(await miniCards(), [['Duration', clock(enc.durationSeconds)], ['Damage', fmt(total)],
        ['DPS', estimating(enc) ? 'estimating…' : dps(enc.participants.reduce((t, p) => t + p.dps, 0))], ['Fame', fmt(enc.fame)], ['Silver', fmt(enc.silver)]]);
    }
    // Each encounter with its zone and start.
    assert.deepEqual(await select.locator('option').allTextContents(), snap.encounters.map(label));
    await select.selectOption({ index: 0 });
    await screenshotBoth(page, 'app-live-dungeon');
  });

  test('gathering run: the tracker\'s totals and items, largest value first', async () => {
    const g = await host.api('GetGathering');
    assert.ok(g.items.length >= 3 && g.items.every((i) => i.value > 0), JSON.stringify(g.items));
    await reopen('Gathering');
    await eventually(async () => assert.deepEqual(await tableRows(content(page).locator('[data-key="gather-items"]')),
      g.items.map((i) => [itemText(i.itemCode, i.name), i.source, fmt(i.amount), fmt(i.value)])));
    const cards = await miniCards();
    assert.deepEqual(cards.slice(1, 3), [['Gathered', fmt(g.totalAmount)], ['Value (silver)', fmt(g.totalValue)]]);
    // A run of less than a minute gives no rate yet.
    assert.ok(g.active && g.elapsedSeconds < 60, JSON.stringify(g));
    assert.deepEqual(cards[3], ['Silver / hour', 'estimating…']);
    await screenshotBoth(page, 'app-live-gathering');
  });

  test('loot log: newest first, the looter filter', async () => {
    const { records } = await host.api('GetLoot');
    assert.equal(records.length, 8);
    const row = (r) => [new Date(r.time).toISOString().slice(11, 19), r.player, itemText(r.itemCode, r.item),
      fmt(r.amount), fmt(r.value), r.source];
    await reopen('Loot');
    const table = content(page).locator('[data-key="loot-log"]');
    await eventually(async () => assert.deepEqual(await tableRows(table), records.map(row)));
    await screenshotBoth(page, 'app-live-loot');
    const filter = page.getByLabel('Looter', { exact: true });
    for (const [text, want] of [['vEy', records.filter((r) => r.player === 'Veyra')], ['  ', records], ['nobody', []]]) {
      await filter.fill(text);
      if (want.length) await eventually(async () => assert.deepEqual(await tableRows(table), want.map(row)));
      else await textIs(content(page).locator('.live-empty'), 'No loot by a matching looter.');
    }
    await filter.fill('');
  });

  test('party card on the dashboard: the roster, the local player first', async () => {
    const { members } = await host.api('GetParty');
    assert.deepEqual(members.slice(0, 1).map((m) => [m.name, m.isLocal]), [['Veyra', true]]);
    await reopen('Dashboard');
    const card = page.locator('.party-card');
    await eventually(async () => assert.deepEqual(await card.locator('.member').allTextContents(),
      members.map((m) => (m.isLocal ? `${m.name}you` : m.name))));
    await screenshotBoth(page, 'app-live-party');
  });

  test('each reset and clear empties the program\'s tracker and the panel', async () => {
    const cases = [
      ['Dungeon', 'Reset', 'GetCombat', (v) => v.encounters.length === 0, 'No combat recorded yet. Damage and healing of every fight appear here.'],
      ['Gathering', 'Reset', 'GetGathering', (v) => !v.active && v.items.length === 0, 'Nothing gathered in this run yet.'],
      ['Loot', 'Clear', 'GetLoot', (v) => v.records.length === 0, 'The loot log is empty.'],
    ];
    for (const [view, button, method, emptied, text] of cases) {
      // The view's own fetch is answered before the button is pressed.
      const fetched = page.waitForResponse((r) => r.url().endsWith(`/api/${method}`));
      await nav(page, view);
      await fetched;
      assert.ok(!emptied(await host.api(method)), `${method} has data before`);
      // Each asks before it erases.
      await content(page).getByRole('button', { name: button, exact: true }).click();
      await visible(content(page).locator('.confirm'));
      assert.ok(!emptied(await host.api(method)), `${method} kept until confirmed`);
      await content(page).getByRole('button', { name: button, exact: true }).click();
      await textIs(content(page).locator('.live-empty'), text);
      assert.ok(emptied(await host.api(method)), `${method} after ${button}`);
    }
    // The other trackers' data stays: the party is untouched.
    assert.equal((await host.api('GetParty')).members[0].name, 'Veyra');
  });
});

describe('markup in the data', () => {
  // The item catalog names the sample's loot and catch with markup.
  const CATALOG = [
    '418: T4_ORE: <b>Iron</b> Ore',
    '512: T4_WOOD: Pine Logs',
    '873: T4_FISH_RIVER_COMMON: <img src=x onerror="window.owned=1">Perch',
    '902: T4_MEAL_STEW: Goat Stew',
    '1203: T4_BAG: Adept\'s Bag',
    '1507: T5_CAPE: <script>window.owned=2</script>Cape',
    '1600: T4_HIDE: Medium Hide',
    '2204: T4_HEAD_LEATHER_SET1: Hood & "Co" </td></tr>',
    '2417: T5_MAIN_SWORD: Expert\'s Broadsword',
  ].join('\n');

  test('item names and feed details holding markup are shown as text', async () => {
    const items = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'orv-items-')), 'items.txt');
    fs.writeFileSync(items, `${CATALOG}\n`);
    const host = await startHost({ config: CONFIG, serviceArgs: ['--items', items] });
    try {
      const page = await openPage(host, { paused: true });
      await nav(page, 'Live Feed');
      await host.command('feed');
      const marked = (f) => f.filter((e) => /[<>&"]/.test(e.detail));
      const feed = await eventually(async () => {
        const f = await host.api('GetFeed');
        assert.ok(marked(f).length >= 3, 'the catalog\'s names reached the feed');
        const rows = await tableRows(content(page));
        assert.deepEqual(rows.map((r) => r[2]), f.slice().reverse().map(feedText));
        return f;
      });
      assert.ok(marked(feed).some((e) => e.detail.includes('<script>window.owned=2</script>Cape')), JSON.stringify(marked(feed)));
      await nav(page, 'Loot');
      const { records } = await host.api('GetLoot');
      assert.ok(records.some((r) => r.item.includes('<script>')), JSON.stringify(records));
      await eventually(async () => assert.deepEqual((await tableRows(content(page).locator('[data-key="loot-log"]'))).map((r) => r[2]),
        records.map((r) => itemText(r.itemCode, r.item))));
      await screenshotBoth(page, 'app-loot-markup');
      assert.equal(await page.locator('#content img, #content script, #content b').count(), 0);
      assert.equal(await page.evaluate(() => window.owned), undefined);
      await finish(page);
    } finally {
      await host.stop();
      fs.rmSync(path.dirname(items), { recursive: true, force: true });
    }
  });
});

describe('sign-in and verification', () => {
  let host;
  before(async () => {
    host = await startHost({ config: CONFIG });
    // Poll every second so that a sign-in completes in about two.
    await host.debug('/debug/auth', { interval: 1, polls: ['pending', 'complete'] });
  });
  after(async () => { await host?.stop(); });

  test('sign in from the card: pending, code, signed in, sign out', async () => {
    const page = await openPage(host);
    const card = page.locator('#signin');
    await card.getByRole('button', { name: 'Login with Discord' }).click();
    await textIs(card.locator('.pending-line'), 'Waiting for browser sign-in…');
    // The device code, and the browser was sent to the service's page.
    await eventually(async () => assert.match(await card.locator('.code').textContent(), /^[0-9A-F]{4}-[0-9A-F]{4}$/));
    const code = await card.locator('.code').textContent();
    assert.equal(await card.locator('a').textContent(), `${host.service}/device`);
    await eventually(() => assert.deepEqual(host.openedUrls(), [`${host.service}/device?user_code=${code}`]));
    await screenshotBoth(page, 'app-signin-pending');
    // The fake service approves on the second poll.
    await textIs(card.locator('.signin-name'), 'orvane-tester');
    // The avatar comes from the account provider, without a referrer; offline
    // it gives way to the generated one.
    await textIs(card.locator('.avatar-generated'), 'O');
    assert.deepEqual(page.avatarRequests.map((r) => r.url), ['https://cdn.discordapp.com/avatars/412345678901234567/a1b2c3d4.png?size=64']);
    assert.equal(page.avatarRequests[0].referer, undefined);
    await textIs(page.locator('.section-heading'), 'Your data synced');
    await nav(page, 'Settings');
    await textIs(content(page).locator('.account-row'), 'Signed in as orvane-testerSign out');
    await nav(page, 'Dashboard');
    await card.getByRole('button', { name: 'Sign out' }).click();
    await textIs(card.locator('button'), 'Login with Discord');
    await eventually(async () => {
      assert.deepEqual(await host.api('GetUser'), { id: '', username: '', avatar: '' });
      const seen = (await host.debug('/debug/received')).requests.some((r) => r.path === '/auth/logout');
      assert.ok(seen, 'the sign-out reached the service');
    });
    await finish(page);
  });

  test('a refused sign-in shows its error under the button', async () => {
    const page = await openPage(host);
    await host.debug('/debug/auth', { polls: ['denied'] });
    const card = page.locator('#signin');
    await card.getByRole('button', { name: 'Login with Discord' }).click();
    await textIs(card.locator('.error-text'), 'auth: login was denied');
    await screenshotBoth(page, 'app-signin-error');
    await host.debug('/debug/auth', { polls: ['pending', 'complete'] });
    await finish(page);
  });

  test('verification: the three tones, "Done." and markup as text', async () => {
    const page = await openPage(host);
    await nav(page, 'Verification');
    await textIs(content(page), 'Sign in with Discord (sidebar) to verify your character to your Orvane Market account.');
    await page.locator('#signin').getByRole('button', { name: 'Login with Discord' }).click();
    await textIs(page.locator('#signin .signin-name'), 'orvane-tester');
    // The character comes from the sample's zone join.
    await host.command('feed');
    const row = content(page).locator('tbody tr', { hasText: 'Veyra' });
    await eventually(async () => assert.deepEqual((await row.locator('td').allTextContents()).slice(0, 2), ['Veyra', 'Test Realm']));
    const message = content(page).locator('.message');
    const cases = [
      [null, 200, 'Character verified.', 'good'],
      [{ status: 'already_verified', message: '' }, 200, 'Done.', 'good'],
      [{ status: 'mismatch', message: 'Fame <b>too low</b> for this account.' }, 200, 'Fame <b>too low</b> for this account.', 'bad'],
      [{ status: 'error', message: 'Try again later.' }, 200, 'Try again later.', 'neutral'],
      [{}, 403, 'Verification failed (403).', 'neutral'],
    ];
    for (const [reply, status, text, tone] of cases) {
      await host.debug('/debug/auth', { verifyReply: reply, verifyStatus: status });
      await row.getByRole('button', { name: 'Verify' }).click();
      await textIs(message, text);
      assert.equal(await message.getAttribute('class'), `message tone-${tone}`, text);
      if (tone === 'bad') await screenshotBoth(page, 'app-verification-bad');
    }
    assert.equal(await content(page).locator('b').count(), 0);
    const verify = (await host.debug('/debug/received')).received.filter((r) => r.path === '/auth/verify');
    assert.equal(verify.length, cases.length);
    assert.equal(verify[0].body.ingameName, 'Veyra');
    await finish(page);
  });
});

describe('notices', () => {
  let host;
  before(async () => { host = await startHost({ config: CONFIG }); });
  after(async () => { await host?.stop(); });

  const UPDATE = {
    latest: '1.0.0', minSupported: '0.9.0', downloadUrl: '/download/orvane-1.0.0', available: true,
    notes: 'Faster uploads.', current: '0.9.1', upToDate: false, updateRequired: false,
  };

  test('update available: "Later" hides it for that version; a required one has no "Later"', async () => {
    const page = await openPage(host);
    await host.debug('/debug/version', { reply: UPDATE });
    await host.command('check-update');
    const m = page.locator('#update-notice');
    await textIs(m.locator('.modal-title'), 'Update available');
    await textIs(m.locator('p').first(), "A newer version (1.0.0) is available — you're on 0.9.1.");
    await textIs(m.locator('.notes'), 'Faster uploads.');
    await screenshotBoth(page, 'app-notice-update-available');
    await m.getByRole('button', { name: 'Download' }).click();
    await eventually(() => assert.deepEqual(host.openedUrls(), [`${host.service}/download/orvane-1.0.0`]));
    await m.getByRole('button', { name: 'Later' }).click();
    await gone(m);
    // The same version again: the program remembers "Later" and announces nothing.
    await page.evaluate(() => { window.updates = 0; window.orv.on('update', () => { window.updates++; }); });
    await eventually(async () => assert.equal(fs.readFileSync(path.join(host.dir, 'data', 'update-later'), 'utf8'), '1.0.0'));
    await host.command('check-update');
    assert.equal((await host.api('GetUpdateInfo')).latest, '1.0.0');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.evaluate(() => window.updates), 0);
    assert.equal(await m.count(), 0);
    await host.debug('/debug/version', { reply: { ...UPDATE, updateRequired: true } });
    await host.command('check-update');
    await textIs(m.locator('.modal-title'), 'Update required');
    assert.deepEqual(await m.locator('button').allTextContents(), ['Download']);
    await screenshotBoth(page, 'app-notice-update-required');
    await finish(page);
  });

  test('an address opens the page once: without one, or with a used one, the page says how to get in', async () => {
    const opened = async (url) => {
      const page = await newPage(browser);
      page.apiCalls = [];
      page.on('request', (r) => {
        const u = new URL(r.url());
        if (u.pathname.startsWith('/api/') && u.pathname !== '/api/events') page.apiCalls.push(u.pathname.slice(5));
      });
      // The page's timer moves only when the test moves the clock.
      const now = Date.now();
      await page.clock.install({ time: now });
      await page.clock.pauseAt(now + 60000);
      await page.goto(url);
      await page.waitForSelector('html[data-test-loaded]');
      return page;
    };
    // The refused exchanges and calls are the only failed requests.
    const done = (page) => {
      page.problems = page.problems.filter((p) => !/\b40[13]\b/.test(p));
      return finish(page);
    };
    const notice = [
      'Open a fresh address',
      'Start the program again to print a fresh "Web UI:" line, and open that address here. In the app window of Windows, close it and open it again with "Show Orvane Market" in the tray menu.',
    ];
    const bare = await opened(`${host.origin}/`);
    const m = bare.locator('#access-notice');
    await textIs(m.locator('.modal-title'), notice[0]);
    await textIs(m.locator('p.dimmed'), notice[1]);
    // Once refused, the page asks nothing more: neither its timer nor its views.
    await bare.clock.runFor(3000);
    assert.deepEqual(bare.apiCalls, ['GetSnapshot']);
    await screenshotBoth(bare, 'app-notice-access-key');
    await done(bare);

    const old = await opened(`${host.origin}/#${'0'.repeat(32)}`);
    await visible(old.locator('#access-notice'));
    // A fresh address put into that page: it loads, and the code leaves the
    // address at once (the browser's history keeps only a spent code).
    const address = await host.newPageUrl();
    const reloaded = old.waitForEvent('load');
    await old.goto(address);
    await reloaded;
    await old.waitForSelector('html[data-test-loaded]');
    await gone(old.locator('#access-notice'));
    assert.equal(old.url(), `${host.origin}/`);
    // The load ran to its end: it stops at the first failed call.
    assert.ok(old.apiCalls.includes('GetSessions'), old.apiCalls.join(' '));
    // A reload goes on with the key the tab keeps.
    await old.reload();
    await old.waitForSelector('html[data-test-loaded]');
    await gone(old.locator('#access-notice'));

    // The same address in another tab is refused, and the program says so.
    const second = await opened(address);
    await textIs(second.locator('#access-notice .modal-title'), notice[0]);
    await eventually(async () => {
      const logs = await host.api('GetLogs');
      assert.ok(logs.some((l) => /opened already/.test(l.text)), JSON.stringify(logs.slice(-3)));
    });
    await done(second);
    await done(old);
  });

  test('Npcap and capture-permission notices, and Retry', async () => {
    const page = await openPage(host);
    await host.command('capture-error wpcap.dll could not be loaded');
    const npcap = page.locator('#npcap-notice');
    await textIs(npcap.locator('.modal-title'), 'Npcap required');
    await screenshotBoth(page, 'app-notice-npcap');
    await npcap.getByRole('button', { name: 'Download Npcap' }).click();
    const before = host.openedUrls().length;
    await eventually(() => assert.equal(host.openedUrls().length, before + 1));
    assert.match(host.openedUrls().at(-1), /^https:\/\//);
    await host.command('capture-ok');
    // The page's RetryCapture must reach the program before the next failure
    // is set up, or it would start a capture that does not fail.
    const retried = page.waitForResponse((r) => r.url().endsWith('/api/RetryCapture'));
    await npcap.getByRole('button', { name: 'Retry' }).click();
    await retried;
    await gone(npcap);

    await host.command("capture-error You don't have permission to perform this capture on that device");
    const perm = page.locator('#permission-notice');
    await textIs(perm.locator('.modal-title'), 'Capture permission required');
    await textIs(perm.locator('.command'), `sudo setcap cap_net_raw+ep ${hostBinary}`);
    await textIs(perm.locator('p.dimmed'), "You don't have permission to perform this capture on that device");
    await screenshotBoth(page, 'app-notice-capture-permission');
    await host.command('capture-ok');
    await gone(perm);
    await textIs(page.locator('#status .status-row').first(), 'Capture running');
    await finish(page);
  });
});

describe('event stream', () => {
  test('after a break in the stream the page loads again what it missed', async () => {
    const host = await startHost({ config: CONFIG });
    try {
      const page = await newPage(browser);
      // The first stream ends at once, as when the program drops a page that
      // fell behind; the page's reconnection is held until the sample has
      // played, so that its events are all missed.
      let streams = 0;
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route('**/api/events*', async (route) => {
        streams += 1;
        if (streams === 1) {
          await route.fulfill({ status: 200, contentType: 'text/event-stream', body: 'retry: 50\n\n' });
          return;
        }
        await held;
        await route.continue();
      });
      await page.goto(await host.newPageUrl());
      await page.waitForSelector('html[data-test-loaded]');
      await host.command('feed');
      await eventually(async () => {
        const kinds = new Set((await host.api('GetFeed')).map((e) => e.kind));
        for (const k of ['offers', 'requests', 'history', 'gold', 'mail', 'gather', 'loot']) assert.ok(kinds.has(k), k);
      });
      await nav(page, 'Live Feed');
      assert.equal((await tableRows(content(page))).length, 0);  // all missed so far
      // A setting being changed meanwhile stays changed through the reload.
      await nav(page, 'Settings');
      const loot = page.getByRole('checkbox', { name: /^Loot/ });
      await loot.check();
      release();
      await page.waitForSelector('html[data-test-loads="2"]');
      assert.equal(await loot.isChecked(), true);
      await nav(page, 'Live Feed');
      await eventually(async () => {
        const f = await host.api('GetFeed');
        const rows = await tableRows(content(page));
        assert.deepEqual(rows.map((r) => [r[1], r[2], r[3]]),
          f.slice().reverse().map((e) => [e.kind, feedText(e), e.count.toLocaleString('en-GB')]));
      });
      assert.equal(streams, 2);
      await finish(page);
    } finally {
      await host.stop();
    }
  });
});

describe('settings', () => {
  test('saved with the other keys passed through unchanged', async () => {
    const host = await startHost({ config: CONFIG });
    try {
      const page = await openPage(host);
      const before = await host.api('GetConfig');
      await nav(page, 'Settings');
      await page.getByRole('checkbox', { name: /^Loot/ }).check();
      await page.getByRole('checkbox', { name: /^Party/ }).uncheck();
      // (No tray in the web UI: its keys pass through as they were.)
      const devices = await host.api('GetDevices');
      assert.deepEqual(await page.locator('select option').allTextContents(), ['All adapters', ...devices]);
      await page.locator('select').selectOption(devices[devices.length - 1]);
      await page.getByRole('button', { name: 'Save Settings' }).click();
      await textIs(content(page).locator('.save-msg'), 'Saved.');
      const want = {
        ...before, uploadLoot: true, uploadParty: false, captureDevice: devices[devices.length - 1],
      };
      assert.deepEqual(await host.api('GetConfig'), want);
      assert.deepEqual(host.readConfig(), want);
      await screenshotBoth(page, 'app-settings-saved');
      await finish(page);
    } finally {
      await host.stop();
    }
  });

  test('a device list that failed shows its error text as a choice', async () => {
    const host = await startHost({ config: CONFIG, args: ['--devices-error', 'socket: Operation not permitted'] });
    try {
      const page = await openPage(host);
      await nav(page, 'Settings');
      const devices = await host.api('GetDevices');
      assert.equal(devices.length, 1);
      assert.match(devices[0], /^\(error: .*socket: Operation not permitted\)$/);
      assert.deepEqual(await page.locator('select option').allTextContents(), ['All adapters', devices[0]]);
      await textIs(page.locator('#status .status-row').first(), 'Capture stopped');
      await screenshotBoth(page, 'app-settings-device-error');
      await finish(page);
    } finally {
      await host.stop();
    }
  });
});

describe('activity sessions', () => {
  let host;
  before(async () => { host = await startHost({ config: CONFIG }); });
  after(async () => { await host?.stop(); });

  test('started and stopped from its view, the clock running', async () => {
    const page = await openPage(host, { clock: Date.now() });
    await nav(page, 'Gathering');
    await page.locator('#view-actions').getByRole('button', { name: 'Start Session' }).click();
    await eventually(async () => assert.ok((await host.api('GetSessions')).gathering > 0));
    await textIs(page.locator('.session-card .running-mark'), 'running');
    await page.clock.runFor(65 * 1000);
    await eventually(async () => assert.match(await page.locator('.session-card .card-value').textContent(), /^00:01:0\d$/));
    await screenshotBoth(page, 'app-gathering-session');
    await page.locator('#view-actions').getByRole('button', { name: 'Stop Session' }).click();
    await textIs(page.locator('.session-card .card-value'), '00:00:00');
    // The page shows the stop at once and does not wait for the call.
    await eventually(async () => assert.equal((await host.api('GetSessions')).gathering, 0));
    await eventually(async () => {
      const logs = (await host.api('GetLogs')).map((l) => l.text);
      assert.ok(logs.includes('Started gathering session.') && logs.includes('Stopped gathering session.'), logs.join('\n'));
    });
    await finish(page);
  });

  test('five gather entries in 60 s raise a suggestion, gone after 5 minutes', async () => {
    const page = await openPage(host, { clock: Date.now() });
    await page.clock.pauseAt(Date.now() + 1000);
    await nav(page, 'Gathering');
    await host.command('feed');
    // Every gather entry of the sample reached the page, all within the same
    // paused second.
    const gathers = await eventually(async () => {
      const n = (await host.api('GetFeed')).filter((e) => e.kind === 'gather').length;
      assert.ok(n >= 5, `the sample has ${n} gather entries`);
      assert.equal(await captureLog(page).locator(BODY_ROWS).count(), n);
      return n;
    });
    await page.clock.runFor(1000);
    const card = page.locator('.suggestion', { hasText: 'Lots of gathering activity' });
    await visible(card);
    await textIs(card.locator('.suggestion-title'), 'Lots of gathering activity');
    await screenshotBoth(page, 'app-suggestion');
    await page.clock.runFor(5 * 60 * 1000 + 1000);
    await gone(card);
    await host.command('feed');
    await eventually(async () => assert.equal(await captureLog(page).locator(BODY_ROWS).count(), 2 * gathers));
    await page.clock.runFor(2000);
    assert.equal(await page.locator('.suggestion').count(), 0);
    await finish(page);
  });
});
