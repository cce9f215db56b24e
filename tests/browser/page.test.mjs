// The page against a stand-in bridge: every rule of the page that needs
// events or replies on demand (texts, tones, notices, timers, formatting,
// markup in data), with screenshots of every view and notice.
import { describe, test, before, after } from 'node:test';
import {
  launch, newPage, openWithStub, nav, content, finish, screenshot, screenshotBoth, tableRows, SIZES, HEADERS, TABLE,
} from './lib/harness.mjs';
import { assert, eventually, textIs, visible, gone } from './lib/check.mjs';
import * as fx from './lib/fixtures.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// Opens the page with the fixture replies (`over` replaces some of them);
// `setup` runs in the page before its scripts, after the replies are set.
async function open(over = {}, opts = {}) {
  const page = await newPage(browser, opts);
  // The page's time stands still from the start and moves only when a test
  // moves it.
  if (opts.clock) {
    await page.clock.install({ time: opts.clock - 60000 });
    await page.clock.pauseAt(opts.clock);
  }
  await openWithStub(page, `window.orvStub = { replies: ${JSON.stringify(fx.replies(over))} };\n${opts.setup || ''}`);
  return page;
}
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.orvStub.emit(n, p), [name, payload]);
const callsOf = (page, method) => page.evaluate((m) => window.orvStub.callsOf(m), method);
const methods = (page) => page.evaluate(() => window.orvStub.calls.map((c) => c.method));
const statusTexts = (page) => page.locator('#status .status-row').evaluateAll((rows) => rows.map((r) => [
  r.querySelector('.dot').className.replace(/\b(dot|pulse)\b/g, '').trim(), r.textContent]));

const MARKUP = '<img src=x onerror="window.__owned=1"><b>bold</b> & "quoted"';

describe('start', () => {
  test('loads in order, draws the shell and the dashboard', async () => {
    const page = await open({}, { clock: fx.T0 });
    const loaded = await methods(page);
    assert.deepEqual(loaded, ['GetSnapshot', 'GetStats', 'GetFeed', 'GetLogs', 'GetConfig', 'GetDevices',
      'AuthEnabled', 'GetUser', 'GetUserStats', 'GetSessions']);
    assert.equal(await page.title(), 'Orvane Market — Data Client');
    assert.deepEqual(await page.locator('nav button').allTextContents(), ['Dashboard', 'Live Feed', 'Trades', 'Mails',
      'Dungeon', 'Gathering', 'Loot', 'Verification', 'Logs', 'Settings']);
    await textIs(page.locator('h1'), 'Dashboard');
    assert.equal(await page.locator('nav button[aria-current="page"]').textContent(), 'Dashboard');
    assert.equal(await page.locator('.brand-name').textContent(), 'Orvane Market');
    assert.equal(await page.locator('.brand-sub').textContent(), 'Data Client');
    const tray = page.getByRole('button', { name: '⤓ Tray' });
    assert.equal(await tray.getAttribute('title'), 'Hide to system tray (keeps running in the background)');
    await tray.click();
    await eventually(async () => assert.equal((await callsOf(page, 'HideToTray')).length, 1));
    await finish(page);
  });

  test('the shell, the dashboard and the events come before the first reply', async () => {
    const page = await newPage(browser);
    await page.clock.install({ time: fx.T0 - 60000 });
    await page.clock.pauseAt(fx.T0);  // no one-second timer in the way
    await openWithStub(page, `window.orvStub = { replies: ${JSON.stringify(fx.replies())} };
      window.orvStub.replies.GetSnapshot = () => new Promise((resolve) => { window.answerSnapshot = resolve; });`,
    { waitLoaded: false });
    await textIs(page.locator('h1'), 'Dashboard');
    await textIs(page.locator('.card-value').first(), '0');
    assert.deepEqual(await methods(page), ['GetSnapshot']);
    await emit(page, 'state', fx.snapshot);
    await textIs(page.locator('#status .status-row').first(), 'Capture running');
    await page.evaluate((snap) => window.answerSnapshot(snap), fx.snapshot);
    await page.waitForSelector('html[data-test-loaded]');
    await textIs(page.locator('.card-value').first(), '1,234');
    await finish(page);
  });

  test('a failing call stops loading and keeps what was loaded', async () => {
    const page = await open({}, { clock: fx.T0, setup: "window.orvStub.replies.GetConfig = () => { throw new Error('gone'); };" });
    assert.deepEqual(await methods(page), ['GetSnapshot', 'GetStats', 'GetFeed', 'GetLogs', 'GetConfig']);
    // What came before the failure is shown; what came after is not.
    await textIs(page.locator('.card-value').first(), '1,234');
    assert.equal(await page.locator('#signin').isHidden(), true);
    await nav(page, 'Settings');
    await textIs(content(page), 'Loading settings…');
    await page.context().close();
  });

  test('absent lists and user are taken as empty', async () => {
    const page = await open({ GetFeed: null, GetLogs: null, GetDevices: null, GetUser: null, GetSessions: null });
    await textIs(page.locator('.panel', { hasText: 'Recent Captures' }).locator('.empty'),
      'No captures yet. Start Orvane Online (with capture running) to see market data flow in.');
    await textIs(page.locator('#signin button'), 'Login with Discord');
    await nav(page, 'Logs');
    await textIs(content(page).locator('.empty'), 'No log output yet.');
    await nav(page, 'Settings');
    assert.deepEqual(await page.locator('select option').allTextContents(), ['All adapters']);
    await finish(page);
  });

  test('entries that arrive while the feed loads are neither lost nor doubled', async () => {
    const loaded = fx.feed(3);
    const late = { time: fx.iso(fx.T0 + 5000), kind: 'gold', detail: 'arrived during load', count: 1 };
    const page = await open({ GetFeed: null }, {
      setup: `const list = ${JSON.stringify(loaded)}; const late = ${JSON.stringify(late)};
        window.orvStub.replies.GetFeed = () => {
          window.orvStub.emit('feed', list[2]);   // already in the list
          window.orvStub.emit('feed', late);      // not yet in it
          return list;
        };`,
    });
    await nav(page, 'Live Feed');
    const rows = await tableRows(content(page));
    assert.deepEqual(rows.map((r) => r[2]), ['arrived during load', loaded[2].detail, loaded[1].detail, loaded[0].detail]);
    await finish(page);
  });
});

describe('status card', () => {
  const base = fx.snapshot;
  const cases = [
    ['all good', base, [['green', 'Capture running'], ['green', 'Game traffic'], ['green', 'Server: Europe'],
      ['green', 'Location: Caerleon Market'], ['green', 'Data readable']]],
    ['nothing known', { serverId: 0, serverName: '', locationId: '', locationName: '', inGame: false, listening: false, hasEncryptedData: true },
      [['amber', 'Capture stopped'], ['red', 'No game traffic'], ['amber', 'Server unknown'],
        ['amber', 'Location unknown'], ['red', 'Encrypted (no orders)']]],
    ['location id without a name', { ...base, locationName: '', locationId: '0301' }, null, ['green', 'Location: 0301']],
  ];
  for (const [name, snap, rows, location] of cases) {
    test(name, async () => {
      const page = await open();
      await emit(page, 'state', snap);
      const got = await statusTexts(page);
      if (rows) assert.deepEqual(got, rows);
      if (location) assert.deepEqual(got[3], location);
      await finish(page);
    });
  }

  test('the capture control follows the snapshot and toggles the opposite', async () => {
    const page = await open();
    const button = page.locator('#view-actions button');
    await textIs(button, 'Stop Capture');
    assert.equal(await page.locator('#view-actions .live').textContent(), 'Capture running');
    await button.click();
    await emit(page, 'state', { ...fx.snapshot, listening: false });
    await textIs(button, 'Start Capture');
    assert.equal(await page.locator('#view-actions .live').count(), 0);
    await nav(page, 'Live Feed');
    await button.click();
    assert.deepEqual(await callsOf(page, 'ToggleCapture'), [[false], [true]]);
    await finish(page);
  });
});

describe('dashboard', () => {
  test('cards, synced counters and the 12 newest captures', async () => {
    const page = await open({ GetFeed: fx.feed(20) });
    const cards = () => page.locator('.card').evaluateAll((cs) => cs.map((c) => [
      c.querySelector('.card-label').textContent, c.querySelector('.card-value').textContent,
      c.querySelector('.card-value').className.replace('card-value', '').trim()]));
    assert.deepEqual(await cards(), [
      ['Market Orders', '1,234', 'accent'], ['Item History', '56', ''], ['Gold Prices', '7', 'good'],
      ['Est. Values', '8,901', ''], ['Queued', '2', ''], ['Failed', '0', ''],
      ['Trades', '12', ''], ['Mails', '30', ''], ['Gathering', '4', ''], ['Dungeon', '2', ''],
      ['Loot', '9', ''], ['Party', '1', ''], ['Specs', '1', ''],
    ]);
    await textIs(page.locator('.section-heading'), 'Your data synced');
    await emit(page, 'stats', { ...fx.stats, failed: 3, marketOrders: 1234567 });
    await emit(page, 'userstats', { ...fx.userStats, trades: 13 });
    await eventually(async () => {
      const c = await cards();
      assert.deepEqual(c[0], ['Market Orders', '1,234,567', 'accent']);
      assert.deepEqual(c[5], ['Failed', '3', 'bad']);
      assert.deepEqual(c[6], ['Trades', '13', '']);
    });
    const recent = await tableRows(page.locator('.panel', { hasText: 'Recent Captures' }));
    assert.equal(recent.length, 12);
    assert.deepEqual(recent[0], ['18:30:04', 'session', 'Joined Caerleon Market #20', '1']);
    assert.equal(recent[11][2], fx.feed(20)[8].detail);
    await emit(page, 'auth', null);
    await textIs(page.locator('.section-heading'), 'Your data synced(sign in to sync)');
    await finish(page);
  });

  test('digit grouping follows the locale', async () => {
    const page = await open({}, { locale: 'de-DE' });
    await textIs(page.locator('.card-value').first(), '1.234');
    await nav(page, 'Verification');
    await eventually(async () => assert.equal((await tableRows(content(page)))[0][2], '1.234.568 fame'));
    await finish(page);
  });
});

describe('feed', () => {
  test('keeps the last 500, newest first, and kind tags carry their tone', async () => {
    const page = await open({ GetFeed: fx.feed(498) });
    await nav(page, 'Live Feed');
    await textIs(page.locator('.panel-title'), 'Live Capture Feed');
    // Rows already drawn stay the same elements when entries arrive.
    await page.evaluate(() => { document.querySelector('[role="rowgroup"] > [role="row"]').kept = true; });
    for (const e of fx.feed(4, fx.T0 + 10000)) await emit(page, 'feed', e);
    assert.equal(await page.evaluate(() => document.querySelectorAll('[role="rowgroup"] > [role="row"]')[4].kept), true);
    const rows = await tableRows(content(page));
    assert.equal(rows.length, 500);
    assert.deepEqual(rows[0], ['18:30:18', 'gold', 'Gold prices #4', '24']);
    // The two oldest loaded entries fell off the end.
    assert.equal(rows[499][2], fx.feed(498)[2].detail);
    const tones = await content(page).locator('.tag').evaluateAll((ts) => Object.fromEntries(ts.map((t) => [t.textContent, t.className])));
    assert.deepEqual(tones, {
      offers: 'tag red', requests: 'tag green', history: 'tag accent', gold: 'tag amber', emv: 'tag violet',
      mail: 'tag amber', trade: 'tag accent', session: 'tag accent', party: 'tag accent', gather: 'tag green',
      dungeon: 'tag red', loot: 'tag violet',
    });
    await finish(page);
  });

  test('markup in a detail and a kind is shown as text', async () => {
    const page = await open({ GetFeed: [] });
    await emit(page, 'feed', { time: fx.iso(fx.T0), kind: '<i>x</i>', detail: MARKUP, count: 1 });
    await nav(page, 'Live Feed');
    const row = (await tableRows(content(page)))[0];
    assert.deepEqual(row.slice(1, 3), ['<i>x</i>', MARKUP]);
    assert.equal(await content(page).locator('img, b, i').count(), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    await finish(page);
  });

  test('an entry about an item: the catalog\'s name, the code small beside it', async () => {
    const at = fx.iso(fx.T0);
    const page = await open({
      GetFeed: [
        {
          time: at, kind: 'loot', detail: 'Aldric: Healing Potion', count: 1, itemId: 'T6_POTION_HEAL', itemName: 'Healing Potion',
        },
        // Gathered before the catalog had loaded: the detail holds the code.
        { time: at, kind: 'gather', detail: 'T5_WOOD', count: 3, itemId: 'T5_WOOD', itemName: 'Cedar Logs' },
        // The catalog has no name for it.
        { time: at, kind: 'loot', detail: 'Brann: T4_HIDE', count: 2, itemId: 'T4_HIDE', itemName: '' },
      ],
    });
    await nav(page, 'Live Feed');
    assert.deepEqual((await tableRows(content(page))).map((r) => r[2]),
      ['Brann: T4_HIDE', 'Cedar LogsT5_WOOD', 'Aldric: Healing PotionT6_POTION_HEAL']);
    assert.deepEqual(await content(page).locator('.item-code').allTextContents(), ['T5_WOOD', 'T6_POTION_HEAL']);
    await finish(page);
  });

  test('times: local time of day, nothing for the zero time or bad text', async () => {
    const entries = [
      { time: '2025-06-14T20:30:05.123456789+02:00', kind: 'gold', detail: 'nanoseconds and an offset', count: 1 },
      { time: '0001-01-01T00:00:00Z', kind: 'gold', detail: 'zero time', count: 1 },
      { time: 'yesterday', kind: 'gold', detail: 'not a time', count: 1 },
    ];
    const page = await open({ GetFeed: entries }, { timezoneId: 'America/New_York' });
    await nav(page, 'Live Feed');
    assert.deepEqual((await tableRows(content(page))).map((r) => [r[0], r[2]]), [
      ['', 'not a time'], ['', 'zero time'], ['14:30:05', 'nanoseconds and an offset']]);
    await finish(page);
  });
});

describe('trades and mails', () => {
  test('trades table: names with their code, the date of another day, sorting, search, totals', async () => {
    const older = { ...fx.trades[1], id: 'x3', dateTime: fx.iso(fx.T0 - 2 * 86400000), itemId: 'T6_ORE', itemName: '', amount: 1, unitSilver: 100, salesTaxesPercent: 4 };
    const page = await open({ GetTrades: [...fx.trades, older] }, { clock: fx.T0 });
    await nav(page, 'Trades');
    const rows = [
      ['18:29:05', 'BUY', 'Instant', "Journeyman's PlanksT5_PLANKS", '5', '250', '1,248'],
      ['18:28:05', 'SELL', 'Order', "Adept's BagT4_BAG", '10', '12,346', '123,457'],
      ['12 Jun 2025 18:30:05', 'SELL', 'Order', 'T6_ORE', '1', '100', '100'],
    ];
    const table = content(page).locator('[data-key="trades"]');
    await eventually(async () => assert.deepEqual(await tableRows(table), rows));
    assert.deepEqual(await table.locator(HEADERS).allTextContents(),
      ['Time ▼', 'Op', 'Type', 'Item', 'Qty', 'Unit (silver)', 'Total (silver)']);
    assert.equal(await table.locator('.item').first().getAttribute('title'), 'T5_PLANKS');
    // Bought, sold, the tax on the sale of 4 %, and what is left.
    assert.deepEqual(await content(page).locator('.totals .total').allTextContents(),
      ['Bought1,248', 'Sold123,557', 'Tax4', 'Net122,305']);
    await table.getByRole('button', { name: 'Item' }).click();
    await eventually(async () => assert.deepEqual((await tableRows(table)).map((r) => r[4]), ['10', '5', '1']));
    await table.getByRole('button', { name: /^Item/ }).click();
    await eventually(async () => assert.deepEqual((await tableRows(table)).map((r) => r[4]), ['1', '5', '10']));
    await table.getByRole('button', { name: /^Total/ }).click();
    await eventually(async () => assert.deepEqual((await tableRows(table)).map((r) => r[4]), ['10', '5', '1']));
    const search = page.getByLabel('Search trades');
    await search.fill('t6_');
    await eventually(async () => assert.deepEqual((await tableRows(table)).map((r) => r[3]), ['T6_ORE']));
    assert.deepEqual(await content(page).locator('.totals .total').allTextContents(), ['Bought0', 'Sold100', 'Tax4', 'Net96']);
    assert.equal(await search.evaluate((el) => el === document.activeElement), true);
    await search.fill('planks');
    await eventually(async () => assert.deepEqual((await tableRows(table)).map((r) => r[4]), ['5']));
    await finish(page);
  });

  test('mails table: names, "not read yet", totals of the read ones', async () => {
    const page = await open({}, { clock: fx.T0 });
    await nav(page, 'Mails');
    await textIs(page.locator('.panel-title'), 'Marketplace Mails');
    await eventually(async () => assert.deepEqual(await tableRows(content(page).locator('[data-key="mails"]')), [
      ['18:27:05', 'Sold', "Adept's BagT4_BAG", '10/10', '12,346', '123,456'],
      ['18:26:05', 'Bought', '—', 'not read yet'],
    ]));
    assert.deepEqual(await content(page).locator('[data-key="mails"]').locator(HEADERS).allTextContents(),
      ['Received ▼', 'Side', 'Item', 'Filled', 'Unit (silver)', 'Total (silver)']);
    assert.deepEqual(await content(page).locator('.totals .total').allTextContents(),
      ['Bought0', 'Sold123,456', 'Tax0', 'Net123,456']);
    await finish(page);
  });

  test('fetched each time the view is drawn; empty texts; item names as text', async () => {
    const page = await open({ GetTrades: [], GetMails: null });
    await nav(page, 'Trades');
    await textIs(content(page).locator('.empty'), 'No trades captured yet. Instant buys/sells and filled market orders (from mail) appear here.');
    await nav(page, 'Mails');
    await textIs(content(page).locator('.empty'), 'No mails captured yet. Open your in-game marketplace mailbox to collect sold/bought summaries.');
    await page.evaluate((m) => { window.orvStub.replies.GetTrades = [{ ...m, itemId: '<b>T4_BAG</b>', itemName: '' }]; }, fx.trades[0]);
    await nav(page, 'Trades');
    await eventually(async () => assert.equal((await tableRows(content(page)))[0][3], '<b>T4_BAG</b>'));
    assert.equal(await content(page).locator('b').count(), 0);
    assert.equal((await callsOf(page, 'GetTrades')).length, 2);
    await finish(page);
  });
});

describe('sign-in card', () => {
  test('login, pending with code, signed in, sign out', async () => {
    const page = await open({ GetUser: { id: '', username: '', avatar: '' } });
    const card = page.locator('#signin');
    await textIs(card.locator('.hint'), 'Attribute your uploads (optional)');
    await card.getByRole('button', { name: 'Login with Discord' }).click();
    await textIs(card.locator('.pending-line'), 'Waiting for browser sign-in…');
    assert.equal(await card.locator('.dot.amber.pulse').count(), 1);
    assert.equal((await callsOf(page, 'Login')).length, 1);
    await emit(page, 'authPending', { userCode: 'WXYZ-1234', url: 'https://example.org/device' });
    await textIs(card.locator('.code-line'), "If the browser didn't open, go to https://example.org/devicecode WXYZ-1234");
    assert.equal(await card.locator('.code').textContent(), 'WXYZ-1234');
    assert.equal(await card.locator('a').getAttribute('href'), 'https://example.org/device');
    await emit(page, 'auth', { id: '123456789012345678', username: 'aldric', avatar: '' });
    await textIs(card.locator('.signin-name'), 'aldric');
    await textIs(card.locator('.avatar-generated'), 'A');
    await card.getByRole('button', { name: 'Sign out' }).click();
    await textIs(card.locator('button'), 'Login with Discord');
    assert.equal((await callsOf(page, 'Logout')).length, 1);
    await finish(page);
  });

  test('errors: the event text, "Login failed" when empty, a refusal from Login', async () => {
    const page = await open({ GetUser: null, Login: 'auth not configured' });
    const card = page.locator('#signin');
    await card.getByRole('button', { name: 'Login with Discord' }).click();
    await textIs(card.locator('.error-text'), 'auth not configured');
    await page.evaluate(() => { window.orvStub.replies.Login = ''; });
    await card.getByRole('button', { name: 'Login with Discord' }).click();
    assert.equal(await card.locator('.error-text').count(), 0);  // cleared by the button
    await emit(page, 'authError', 'auth: login was denied <b>!</b>');
    await textIs(card.locator('.error-text'), 'auth: login was denied <b>!</b>');
    await card.getByRole('button', { name: 'Login with Discord' }).click();
    await emit(page, 'authError', '');
    await textIs(card.locator('.error-text'), 'Login failed');
    await finish(page);
  });

  test('cancel returns to the form; a later sign-in still arrives', async () => {
    const page = await open({ GetUser: null });
    const card = page.locator('#signin');
    await card.getByRole('button', { name: 'Login with Discord' }).click();
    await card.getByRole('button', { name: 'Cancel' }).click();
    await textIs(card.locator('button'), 'Login with Discord');
    await emit(page, 'authPending', { userCode: 'LATE-CODE', url: 'https://example.org/device' });
    assert.equal(await card.locator('.code-line').count(), 0);
    await emit(page, 'auth', { id: '42', username: '', avatar: '' });
    await textIs(card.locator('.signin-name'), 'Signed in');
    await textIs(card.locator('.avatar-generated'), '?');
    await finish(page);
  });

  test('hidden without sign-in; verification shows only its hint', async () => {
    const page = await open({ AuthEnabled: false });
    assert.equal(await page.locator('#signin').isHidden(), true);
    await nav(page, 'Verification');
    await textIs(content(page), 'Sign in with Discord (sidebar) to verify your character to your Orvane Market account.');
    await finish(page);
  });

  const avatars = [
    ['hash, long id', { id: '123456789012345678', avatar: ' 0123abcd ' }, 'https://cdn.discordapp.com/avatars/123456789012345678/0123abcd.png?size=64'],
    ['animated hash', { id: '1234567890123456', avatar: 'a_77ff' }, 'https://cdn.discordapp.com/avatars/1234567890123456/a_77ff.gif?size=64'],
    ['full address', { id: 'x', avatar: 'https://images.example.org/me.png' }, 'https://images.example.org/me.png'],
    ['short id', { id: '123456789012345', avatar: '0123abcd' }, null],
    ['id with letters', { id: '12345678901234567a', avatar: '0123abcd' }, null],
    ['21 digits', { id: '123456789012345678901', avatar: '0123abcd' }, null],
    ['no avatar', { id: '123456789012345678', avatar: '  ' }, null],
  ];
  // Every event that redraws the sidebar redraws the card. An image element
  // loads as soon as it has an address, even one built only to be compared
  // with the card on screen: were each redraw to build one, the avatar would
  // be fetched again whenever a fetch had failed but the card not yet heard.
  test('the avatar is asked for once however often the card is drawn; the image shows once it arrives', async () => {
    const page = await open({}, {
      setup: `window.imageAddresses = 0;
        const set = Element.prototype.setAttribute;
        Element.prototype.setAttribute = function (n, v) {
          if (this.nodeName === 'IMG' && n === 'src' && String(v).includes('/0123abcd.')) window.imageAddresses++;
          return set.call(this, n, v);
        };`,
    });
    const held = [];
    await page.route('https://cdn.discordapp.com/**/0123abcd.*', (route) => { held.push(route); });
    const user = { id: '123456789012345678', username: 'émile', avatar: '0123abcd' };
    await emit(page, 'auth', user);
    for (let i = 0; i < 3; i++) {
      await emit(page, 'state', { listening: true });
      await emit(page, 'auth', user);
    }
    await eventually(() => assert.equal(held.length, 1));
    assert.equal(await page.evaluate(() => window.imageAddresses), 1);
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');
    await held[0].fulfill({ status: 200, contentType: 'image/png', body: png });
    const img = page.locator('#signin img.avatar');
    await eventually(async () => assert.equal(await img.evaluate((i) => i.complete && i.naturalWidth > 0), true));
    await emit(page, 'state', { listening: true });
    assert.equal(await img.count(), 1);
    assert.equal(await page.evaluate(() => window.imageAddresses), 1);
    assert.equal(held.length, 1);
    await finish(page);
  });

  test('avatar address rules, no referrer, generated on failure', async () => {
    const page = await open();
    // Record the image requests: none may reach the network here.
    const requested = [];
    page.on('request', (r) => { if (r.resourceType() === 'image') requested.push(r); });
    for (const [name, user, src] of avatars) {
      await emit(page, 'auth', { username: 'émile', ...user });
      const card = page.locator('#signin');
      if (src) {
        // The image fails offline and gives way to the generated avatar.
        await textIs(card.locator('.avatar-generated'), 'É');
        await eventually(() => assert.equal(requested.at(-1)?.url(), src, name));
        assert.equal(requested.at(-1).headers().referer, undefined, name);
      } else {
        await textIs(card.locator('.avatar-generated'), 'É');
        assert.equal(await card.locator('img').count(), 0, name);
      }
    }
    await finish(page);
  });
});

describe('verification', () => {
  const results = [
    ['verified', { status: 'verified', message: 'Aldric is now verified.' }, 'Aldric is now verified.', 'good'],
    ['already', { status: 'already_verified', message: '' }, 'Done.', 'good'],
    ['refused', { status: 'mismatch', message: 'Fame does not match <b>your</b> account.' }, 'Fame does not match <b>your</b> account.', 'bad'],
    ['unauthorized', { status: 'unauthorized', message: 'Sign in with Discord first.' }, 'Sign in with Discord first.', 'bad'],
    ['error', { status: 'error', message: 'Verification failed (503).' }, 'Verification failed (503).', 'neutral'],
    ['no status', {}, 'Done.', 'neutral'],
  ];
  test('the three tones, "Done." and the busy button', async () => {
    const page = await open();
    await nav(page, 'Verification');
    await textIs(page.locator('.panel-title'), 'Verify a character');
    await eventually(async () => assert.deepEqual(await tableRows(content(page)), [
      ['Aldric', 'Europe', '1,234,568 fame', 'Verify'], ['Mirelle', '—', '890 fame', 'Server unknown']]));
    // A character of an unknown server region is not offered for verification.
    assert.equal(await content(page).locator('tbody tr').nth(1).getByRole('button').count(), 0);
    const message = content(page).locator('.message');
    for (const [name, result, text, tone] of results) {
      await page.evaluate(() => {
        window.orvStub.replies.SubmitVerification = () => new Promise((resolve) => { window.finishVerify = resolve; });
      });
      const button = content(page).locator('tbody tr').first().getByRole('button');
      await button.click();
      await textIs(button, 'Verifying…');
      assert.equal(await button.isDisabled(), true);
      await textIs(message, 'Verifying…');
      assert.equal(await message.getAttribute('class'), 'message tone-neutral');
      // The one-second redraw keeps the button busy.
      await page.evaluate(() => window.orvStub.emit('state', window.orvStub.replies.GetSnapshot));
      await page.evaluate((r) => window.finishVerify(r), result);
      await textIs(message, text);
      assert.equal(await message.getAttribute('class'), `message tone-${tone}`, name);
      await textIs(button, 'Verify');
      assert.equal(await button.isDisabled(), false);
    }
    assert.deepEqual((await callsOf(page, 'SubmitVerification'))[0], [3, 'Aldric', 1234568]);
    assert.equal(await content(page).locator('b').count(), 0);
    await finish(page);
  });

  test('no character yet; names as text', async () => {
    const page = await open({ GetDetectedCharacters: [] });
    await nav(page, 'Verification');
    await textIs(content(page).locator('.empty'), 'No character detected yet — log into Orvane (or travel between zones) and your character appears here.');
    await page.evaluate(() => {
      window.orvStub.replies.GetDetectedCharacters = [{ name: '<b>Evil</b>', fame: 1, serverId: 1, serverName: '<i>x</i>' }];
    });
    // The view fetches the characters again on its one-second redraw.
    await eventually(async () => assert.deepEqual((await tableRows(content(page)))[0].slice(0, 2), ['<b>Evil</b>', '<i>x</i>']));
    assert.equal(await content(page).locator('b, i').count(), 0);
    await finish(page);
  });
});

describe('activity sessions', () => {
  test('start and stop from the view, the clock runs', async () => {
    const page = await open({}, { clock: fx.T0 });
    await nav(page, 'Gathering');
    await textIs(page.locator('.session-card .card-label'), 'Gathering session');
    await textIs(page.locator('.session-card .card-value'), '00:00:00');
    await page.locator('#view-actions').getByRole('button', { name: 'Start Session' }).click();
    assert.deepEqual(await callsOf(page, 'StartSession'), [['gathering']]);
    await page.evaluate(() => { window.orvStub.replies.GetSessions = { gathering: Date.now(), dungeon: 0, loot: 0 }; });
    await textIs(page.locator('#view-actions button'), 'Stop Session');
    await textIs(page.locator('.session-card .running-mark'), 'running');
    await page.clock.runFor(3723 * 1000);
    await textIs(page.locator('.session-card .card-value'), '01:02:03');
    await page.evaluate(() => { window.orvStub.replies.GetSessions = { gathering: 0, dungeon: 0, loot: 0 }; });
    await page.locator('#view-actions').getByRole('button', { name: 'Stop Session' }).click();
    assert.deepEqual(await callsOf(page, 'StopSession'), [['gathering']]);
    await textIs(page.locator('.session-card .card-value'), '00:00:00');
    assert.equal(await page.locator('.running-mark').count(), 0);
    await finish(page);
  });

  // (The Loot view lists the pick-ups once, in its loot log.)
  const views = [
    ['Dungeon', 'dungeon', 'Dungeon capture log', 'No dungeon activity captured yet. Fame and silver from dungeon runs appear here.'],
    ['Gathering', 'gather', 'Gathering capture log', 'No gathering captured yet. Harvest or fish in-game and it appears here.'],
  ];
  test('capture logs: entries of the feed kind, newest first, last 300; empty texts; the note', async () => {
    const page = await open({ GetFeed: [] });
    for (const [label, , title, emptyText] of views) {
      await nav(page, label);
      await textIs(content(page).locator('[data-key="capture-log"] .panel-title'), title);
      await textIs(content(page).locator('.empty'), emptyText);
      await textIs(content(page).locator('.note'), 'Detailed stats, totals and value are shown on the Orvane Market website — this client captures the data and syncs it to your account.');
      assert.equal(await content(page).locator('.note strong').textContent(), 'Orvane Market');
    }
    for (let i = 0; i < 320; i++) {
      await emit(page, 'feed', { time: fx.iso(fx.T0 + i * 1000), kind: i % 2 ? 'dungeon' : 'gather', detail: `${MARKUP} ${i}`, count: i });
    }
    await nav(page, 'Dungeon');
    const log = content(page).locator('[data-key="capture-log"]');
    const rows = await tableRows(log);
    assert.equal(rows.length, 160);
    assert.deepEqual(rows[0].slice(1), [`${MARKUP} 319`, '319']);
    assert.equal(await content(page).locator('img, b').count(), 0);
    await nav(page, 'Gathering');
    assert.equal((await tableRows(log)).length, 160);
    await nav(page, 'Loot');
    assert.equal(await log.count(), 0);
    await finish(page);
  });
});

describe('session suggestions', () => {
  const gather = (i) => ({ time: fx.iso(fx.T0 + i), kind: 'gather', detail: `Harvested T4_FIBER ${i}`, count: 1 });
  const card = (page) => page.locator('.suggestion');

  test('five gather entries in 60 s raise one; gone after 5 minutes, never again', async () => {
    const page = await open({ GetFeed: [] }, { clock: fx.T0 });
    for (let i = 0; i < 4; i++) await emit(page, 'feed', gather(i));
    await page.clock.runFor(2000);
    assert.equal(await card(page).count(), 0);
    await emit(page, 'feed', gather(5));
    await page.clock.runFor(1000);
    await visible(card(page));
    await textIs(card(page).locator('.suggestion-title'), 'Lots of gathering activity');
    await textIs(card(page).locator('p'), 'Start a gathering session to sync it to your account?');
    assert.equal(await card(page).count(), 1);
    await page.clock.runFor(5 * 60 * 1000 + 1000);
    await gone(card(page));
    for (let i = 0; i < 6; i++) await emit(page, 'feed', gather(100 + i));
    await page.clock.runFor(2000);
    assert.equal(await card(page).count(), 0);
    await finish(page);
  });

  test('a session started elsewhere after the load is read once activity comes: no suggestion', async () => {
    const page = await open({ GetFeed: [] }, { clock: fx.T0 });
    await page.evaluate(() => { window.orvStub.replies.GetSessions = { gathering: Date.now(), dungeon: 0, loot: 0 }; });
    for (let i = 0; i < 6; i++) await emit(page, 'feed', gather(i));
    await page.clock.runFor(3000);
    assert.ok((await callsOf(page, 'GetSessions')).length >= 2);
    assert.equal(await card(page).count(), 0);
    await finish(page);
  });

  test('entries spread over more than 60 s raise nothing', async () => {
    const page = await open({ GetFeed: [] }, { clock: fx.T0 });
    for (let i = 0; i < 8; i++) {
      await emit(page, 'feed', gather(i));
      await page.clock.runFor(16 * 1000);
    }
    assert.equal(await card(page).count(), 0);
    await finish(page);
  });

  test('"Start session" starts it, "Not now" dismisses, a running session raises none', async () => {
    const page = await open({ GetFeed: [], GetSessions: { gathering: 0, dungeon: fx.T0, loot: 0 } }, { clock: fx.T0 });
    for (let i = 0; i < 5; i++) {
      await emit(page, 'feed', { ...gather(i), kind: 'loot' });
      await emit(page, 'feed', { ...gather(i), kind: 'gather' });
      await emit(page, 'feed', { ...gather(i), kind: 'dungeon' });
    }
    await page.clock.runFor(1000);
    await eventually(async () => assert.deepEqual(await card(page).locator('.suggestion-title').allTextContents(),
      ['Lots of gathering activity', 'Lots of loot activity']));
    await card(page).filter({ hasText: 'gathering' }).getByRole('button', { name: 'Start session' }).click();
    assert.deepEqual(await callsOf(page, 'StartSession'), [['gathering']]);
    await card(page).getByRole('button', { name: 'Not now' }).click();
    await gone(card(page));
    await page.clock.runFor(3000);
    assert.equal(await card(page).count(), 0);
    await screenshotBoth(page, 'page-after-suggestions');
    await finish(page);
  });
});

describe('update notice', () => {
  const available = { latest: '1.0.0', current: '0.9.1', available: true, upToDate: false, updateRequired: false, notes: 'Faster uploads.\n<b>Fixes</b>', downloadUrl: '' };
  const modal = (page) => page.locator('#update-notice');

  test('"Later" hides it until another version comes', async () => {
    const page = await open();
    await emit(page, 'update', available);
    await textIs(modal(page).locator('.modal-title'), 'Update available');
    await textIs(modal(page).locator('p').first(), "A newer version (1.0.0) is available — you're on 0.9.1.");
    await textIs(modal(page).locator('.notes'), 'Faster uploads.\n<b>Fixes</b>');
    assert.deepEqual(await modal(page).locator('button').allTextContents(), ['Later', 'Download']);
    await modal(page).getByRole('button', { name: 'Download' }).click();
    assert.equal((await callsOf(page, 'OpenUpdateDownload')).length, 1);
    await visible(modal(page));
    await modal(page).getByRole('button', { name: 'Later' }).click();
    await gone(modal(page));
    await emit(page, 'update', available);
    assert.equal(await modal(page).count(), 0);
    await emit(page, 'update', { ...available, latest: '1.0.1', notes: '' });
    await textIs(modal(page).locator('p').first(), "A newer version (1.0.1) is available — you're on 0.9.1.");
    assert.equal(await modal(page).locator('.notes').count(), 0);
    await finish(page);
  });

  test('a required update has no "Later", also for a version put off', async () => {
    const page = await open();
    await emit(page, 'update', available);
    await modal(page).getByRole('button', { name: 'Later' }).click();
    await emit(page, 'update', { ...available, updateRequired: true });
    await textIs(modal(page).locator('.modal-title'), 'Update required');
    await textIs(modal(page).locator('p').first(), 'Your version (0.9.1) is no longer supported. Please update to keep using the client.');
    assert.deepEqual(await modal(page).locator('button').allTextContents(), ['Download']);
    await screenshotBoth(page, 'page-notice-update-required');
    await finish(page);
  });

  const ignored = [
    ['absent', null],
    ['up to date', { ...available, upToDate: true }],
    ['nothing new', { ...available, available: false }],
  ];
  for (const [name, payload] of ignored) {
    test(`ignored: ${name}`, async () => {
      const page = await open();
      await emit(page, 'update', payload);
      await emit(page, 'state', fx.snapshot);
      assert.equal(await page.locator('.modal').count(), 0);
      await finish(page);
    });
  }
});

describe('capture notices', () => {
  test('Npcap: texts, "Download Npcap" keeps it, "Retry" hides it and retries', async () => {
    const page = await open();
    await emit(page, 'npcapMissing', 'wpcap.dll not found');
    const m = page.locator('#npcap-notice');
    await textIs(m.locator('.modal-title'), 'Npcap required');
    assert.deepEqual(await m.locator('p').allTextContents(), [
      "Packet capture couldn't start because Npcap isn't installed. The client needs it to read Orvane's network traffic.",
      'Install Npcap (keep the default "WinPcap API-compatible Mode" checked), then click Retry.']);
    assert.equal(await m.locator('p.dimmed').count(), 1);
    // The page behind the notice cannot be reached.
    assert.equal(await page.locator('.shell').getAttribute('inert'), '');
    await screenshotBoth(page, 'page-notice-npcap');
    await m.getByRole('button', { name: 'Download Npcap' }).click();
    assert.equal((await callsOf(page, 'OpenNpcapDownload')).length, 1);
    await page.keyboard.press('Escape');
    await visible(m);
    await m.getByRole('button', { name: 'Retry' }).click();
    await gone(m);
    assert.equal((await callsOf(page, 'RetryCapture')).length, 1);
    assert.equal(await page.locator('.shell').getAttribute('inert'), null);
    await finish(page);
  });

  test('capture permission: the setcap command for the program, selectable and copied', async () => {
    const page = await open({}, { permissions: ['clipboard-read', 'clipboard-write'] });
    await emit(page, 'capturePermission', {
      error: "You don't have permission to perform this capture on that device", program: '/opt/orvane/lib/orvane-capture',
    });
    const m = page.locator('#permission-notice');
    await textIs(m.locator('.modal-title'), 'Capture permission required');
    await textIs(m.locator('.command'), 'sudo setcap cap_net_raw+ep /opt/orvane/lib/orvane-capture');
    assert.match(await m.locator('p').first().textContent(), /rights to read network traffic/);
    // Only the command is selectable.
    const select = await page.evaluate(() => [
      getComputedStyle(document.querySelector('.command')).userSelect,
      getComputedStyle(document.querySelector('.modal-title')).userSelect,
      getComputedStyle(document.body).userSelect]);
    assert.deepEqual(select, ['all', 'none', 'none']);
    await screenshotBoth(page, 'page-notice-capture-permission');
    await m.getByRole('button', { name: 'Copy command' }).click();
    await textIs(m.locator('.feedback'), 'Command copied.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
      'sudo setcap cap_net_raw+ep /opt/orvane/lib/orvane-capture');
    // Retry keeps the notice and says at once that capture still can't start.
    await m.getByRole('button', { name: 'Retry' }).click();
    await textIs(m.locator('#retry-message'), "Capture still can't start: the right is still missing. Run the command above, then click Retry.");
    assert.equal((await callsOf(page, 'RetryCapture')).length, 1);
    assert.equal((await callsOf(page, 'IsCapturing')).length, 1);
    // Escape closes it to a banner over every view, until capture runs.
    await page.keyboard.press('Escape');
    await gone(m);
    const banner = page.locator('#banners .banner.bad');
    await visible(banner);
    await nav(page, 'Logs');
    await visible(banner);
    await emit(page, 'capturePermission', { error: 'again', program: '/opt/orvane/lib/orvane-capture' });
    assert.equal(await m.count(), 0, 'a notice closed stays closed');
    await page.evaluate(() => { window.orvStub.replies.IsCapturing = true; });
    await banner.getByRole('button', { name: 'Show how to fix' }).click();
    await m.getByRole('button', { name: 'Retry' }).click();
    await gone(m);
    await gone(banner);
    await finish(page);
  });

  test('capture permission with the installed helper: the group and the command that joins it', async () => {
    const page = await open();
    await emit(page, 'capturePermission', {
      error: "You don't have permission to perform this capture on that device",
      program: '/usr/lib/orvane-dataclient/orvane-capture',
    });
    const m = page.locator('#permission-notice');
    await textIs(m.locator('.command'), 'sudo usermod -aG orvane-capture $USER');
    assert.match(await m.locator('p').first().textContent(), /members of the group orvane-capture/);
    assert.match(await m.locator('p').first().textContent(), /next login/);
    await finish(page);
  });

  test('a program path with spaces or quotes is quoted for the shell; markup stays text', async () => {
    const page = await open();
    await emit(page, 'capturePermission', { error: '<b>permission</b> denied', program: "/home/o'neil/My Apps/orvane" });
    const m = page.locator('#permission-notice');
    await textIs(m.locator('.command'), "sudo setcap cap_net_raw+ep '/home/o'\\''neil/My Apps/orvane'");
    await textIs(m.locator('p.dimmed'), '<b>permission</b> denied');
    assert.equal(await m.locator('b').count(), 0);
    await finish(page);
  });

  test('the later of a capture and an update notice replaces the other, which shows again after', async () => {
    const page = await open();
    await emit(page, 'update', { latest: '1.0.0', current: '0.9.1', available: true });
    await emit(page, 'npcapMissing', 'wpcap');
    await visible(page.locator('#npcap-notice'));
    assert.equal(await page.locator('.modal').count(), 1);
    await page.locator('#npcap-notice').getByRole('button', { name: 'Retry' }).click();
    await visible(page.locator('#update-notice'));
    await page.locator('#update-notice').getByRole('button', { name: 'Later' }).click();
    await gone(page.locator('#update-notice'));

    await emit(page, 'capturePermission', { error: 'denied', program: '/opt/orvane' });
    await emit(page, 'update', { latest: '2.0.0', current: '0.9.1', updateRequired: true });
    await visible(page.locator('#update-notice'));
    assert.equal(await page.locator('.modal').count(), 1);
    await emit(page, 'update', { latest: '2.1.0', current: '0.9.1', available: true });
    await page.locator('#update-notice').getByRole('button', { name: 'Later' }).click();
    await visible(page.locator('#permission-notice'));
    await finish(page);
  });
});

describe('settings', () => {
  test('save sends the ten keys edited and every other key unchanged', async () => {
    const page = await open({ GetConfig: { ...fx.config, futureKey: { nested: [1, 2] } } });
    await nav(page, 'Settings');
    assert.deepEqual(await content(page).locator('.panel-title').allTextContents(),
      ['Your data sync', 'Server regions', 'Network adapter', 'Capture diagnostics', 'Window & tray', 'Configuration file']);
    await page.getByRole('checkbox', { name: /^Trades/ }).uncheck();
    await page.getByRole('checkbox', { name: /^Dungeon/ }).check();
    await page.getByRole('checkbox', { name: 'Start minimized in the system tray' }).check();
    await page.getByLabel("Leave on All unless capture isn't working — then pick the adapter you play on.").selectOption('lo');
    // A redraw of the view (a sign-in event) keeps the edits.
    await emit(page, 'auth', { id: '123456789012345678', username: 'aldric', avatar: '' });
    assert.equal(await page.getByRole('checkbox', { name: /^Trades/ }).isChecked(), false);
    await page.getByRole('button', { name: 'Save Settings' }).click();
    await textIs(content(page).locator('.save-msg'), 'Saved.');
    const [[sent]] = await callsOf(page, 'SaveConfig');
    assert.deepEqual(sent, {
      ...fx.config, futureKey: { nested: [1, 2] },
      uploadTrades: false, uploadCombat: true, startInTray: true, captureDevice: 'lo',
    });
    // The sent configuration is the one held from now on.
    await nav(page, 'Dashboard');
    await nav(page, 'Settings');
    assert.equal(await page.getByRole('checkbox', { name: /^Trades/ }).isChecked(), false);
    assert.equal(await page.locator('select').inputValue(), 'lo');
    await page.evaluate(() => { window.orvStub.replies.SaveConfig = 'open config.json: permission denied'; });
    await page.getByRole('button', { name: 'Save Settings' }).click();
    await textIs(content(page).locator('.save-msg'), 'Error: open config.json: permission denied');
    await finish(page);
  });

  test('device list with an error text; an unlisted configured adapter stays', async () => {
    const page = await open({ GetDevices: ['(error: no permission to list devices <b>!</b>)'], GetConfig: { ...fx.config, captureDevice: 'eth7' } });
    await nav(page, 'Settings');
    assert.deepEqual(await page.locator('select option').allTextContents(),
      ['All adapters', '(error: no permission to list devices <b>!</b>)', 'eth7']);
    assert.equal(await page.locator('select').inputValue(), 'eth7');
    await page.getByRole('button', { name: 'Save Settings' }).click();
    await textIs(content(page).locator('.save-msg'), 'Saved.');
    assert.equal((await callsOf(page, 'SaveConfig'))[0][0].captureDevice, 'eth7');
    await finish(page);
  });

  test('capture diagnostics: a row per adapter, the active one marked, refreshed each second while shown', async () => {
    const page = await open({}, { clock: fx.T0 });
    await nav(page, 'Settings');
    const rows = content(page).locator('.diag-row');
    const rowTexts = () => rows.evaluateAll((rs) => rs.map((r) => [
      r.className, r.querySelector('.diag-name').textContent, r.querySelector('.diag-device')?.textContent ?? '',
      r.querySelector('.tag')?.textContent ?? '', r.querySelector('.diag-state').className,
      r.querySelector('.diag-state').textContent, [...r.querySelectorAll('.diag-value')].map((v) => v.textContent)]));
    await eventually(async () => assert.deepEqual(await rowTexts(), [
      ['diag-row active', 'wlan0', '', 'active', 'diag-state good', 'open', ['48,210', '48,102', '18:30:03']],
      ['diag-row', 'Wired', 'eth0', '', 'diag-state good', 'open', ['1,523', '0', '—']],
      ['diag-row', 'WireGuard <b>tunnel</b>', 'tun0', '', 'diag-state bad',
        "tun0: You don't have permission to capture on that device", ['0', '0', '—']],
    ]));
    assert.equal(await content(page).locator('.diag-row b').count(), 0);
    assert.deepEqual(await content(page).locator('.diag-count .diag-label').evaluateAll((ls) => ls.slice(0, 3).map((l) => l.textContent)),
      ['Frames', 'Game datagrams', 'Last game at']);
    await screenshotBoth(page, 'page-settings-diagnostics');

    // Each second brings the counts of now.
    await page.evaluate((t) => {
      window.orvStub.replies.GetCaptureDiagnostics = [{ device: 'wlan0', description: '', open: false, error: '',
        frames: 50000, gameDatagrams: 49000, lastGameAt: t, active: false }];
    }, fx.iso(fx.T0 + 1000));
    await page.clock.runFor(1000);
    await eventually(async () => assert.deepEqual(await rowTexts(), [
      ['diag-row', 'wlan0', '', '', 'diag-state', 'closed', ['50,000', '49,000', '18:30:06']],
    ]));
    await page.evaluate(() => { window.orvStub.replies.GetCaptureDiagnostics = []; });
    await page.clock.runFor(1000);
    await textIs(content(page).locator('[data-key="capture-diagnostics"] .panel-body'),
      'No adapter captured yet: start capture to see what each one receives.');

    // Elsewhere nothing is asked; coming back asks at once.
    await nav(page, 'Dashboard');
    const asked = (await callsOf(page, 'GetCaptureDiagnostics')).length;
    await page.clock.runFor(3000);
    assert.equal((await callsOf(page, 'GetCaptureDiagnostics')).length, asked);
    await nav(page, 'Settings');
    await eventually(async () => assert.equal((await callsOf(page, 'GetCaptureDiagnostics')).length, asked + 1));
    await finish(page);
  });

  test('account row: signed in, pending, signed out', async () => {
    const page = await open();
    await nav(page, 'Settings');
    const row = content(page).locator('.account-row');
    await textIs(row, 'Signed in as aldricSign out');
    await row.getByRole('button', { name: 'Sign out' }).click();
    await textIs(row, 'Login with Discord');
    await row.getByRole('button', { name: 'Login with Discord' }).click();
    await textIs(row, 'Waiting for browser sign-in…');
    await emit(page, 'authError', 'auth: login timed out');
    await textIs(row, 'Login with Discord');
    await finish(page);
  });

  test('keyboard: views, check boxes and the save button are reachable', async () => {
    const page = await open();
    await page.locator('nav button').first().focus();
    for (let i = 0; i < 9; i++) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Settings');
    await page.keyboard.press('Enter');
    await textIs(page.locator('h1'), 'Settings');
    const trades = page.getByRole('checkbox', { name: /^Trades/ });
    await trades.focus();
    await page.keyboard.press('Space');
    assert.equal(await trades.isChecked(), false);
    // Focus stays on the control through the status redraws.
    await emit(page, 'state', fx.snapshot);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'set-uploadTrades');
    await finish(page);
  });
});

describe('logs', () => {
  test('the last 300 lines, time and text, scrolled to the end', async () => {
    const page = await open({ GetLogs: fx.logs(998) });
    await nav(page, 'Logs');
    for (const l of fx.logs(4, fx.T0 + 60000)) await emit(page, 'log', { ...l, text: `${l.text} <b>x</b>` });
    const lines = await content(page).locator('.log-line').allTextContents();
    assert.equal(lines.length, 300);
    assert.equal(lines.at(-1), '18:31:08  Synced 2 trade(s) to your account. (4) <b>x</b>');
    assert.equal(await content(page).locator('b').count(), 0);
    const atEnd = await content(page).locator('.panel-body').evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    assert.ok(atEnd < 2, `scrolled ${atEnd}px short of the end`);
    await finish(page);
  });
});

describe('live views', () => {
  const LIVE = { GetCombat: fx.combat, GetParty: fx.party, GetGathering: fx.gathering, GetLoot: fx.loot };
  const meterRows = (loc) => loc.locator('.meter-row:not(.head)').evaluateAll((rs) => rs.map((r) => [
    ...r.querySelectorAll('.who, .amount, .dps, .share')].map((c) => c.textContent)));
  // Each bar: its meter's name, value and maximum (what assistive technology
  // reads), the share of the track its fill covers, in %, and the fill's colour.
  const meterBars = (loc) => loc.locator('.meter-row:not(.head)').evaluateAll((rs) => rs.map((r) => {
    const bar = r.querySelector('[role="meter"]');
    const fill = bar.querySelector('.fill');
    const track = bar.getBoundingClientRect();
    const shown = Math.min(fill.getBoundingClientRect().right, track.right) - track.left;
    return [bar.getAttribute('aria-label'), Number(bar.getAttribute('aria-valuenow')), Number(bar.getAttribute('aria-valuemax')),
      Math.round((100 * shown) / track.width), getComputedStyle(fill).backgroundColor];
  }));
  const GREEN = 'rgb(67, 181, 129)';
  const ACCENT = 'rgb(88, 101, 242)';
  const VIOLET = 'rgb(181, 123, 238)';
  const miniCards = (page) => content(page).locator('.card.mini').evaluateAll((cs) => cs.map((c) => [
    c.querySelector('.card-label').textContent, c.querySelector('.card-value').textContent]));
  // Makes a bound call replace the reply of another method (what the program
  // would answer after a reset or clear).
  const afterCall = (page, method, target, value) => page.evaluate(([m, t, v]) => {
    window.orvStub.replies[m] = () => { window.orvStub.replies[t] = v; return null; };
  }, [method, target, value]);

  test('history: a stored encounter without a readable start time lists and opens with no date', async () => {
    const stored = { id: 4, zone: 'Cave of Echoes', startedAt: 'not a time', durationSeconds: 9, damage: 900, fame: 0, silver: 0, top: 'Brann' };
    const page = await open({
      ...LIVE,
      GetEncounterHistory: { total: 1, items: [stored] },
      GetStoredEncounter: { ...fx.combat.encounters[1], ...stored },
    }, { clock: fx.T0 });
    await nav(page, 'Dungeon');
    const row = content(page).locator('[data-key="history"] [role="row"].clickable');
    await eventually(async () => assert.deepEqual(await tableRows(content(page).locator('[data-key="history"]')),
      [['', 'Cave of Echoes', '00:00:09', '900', '0', '0', 'Brann']]));
    await row.click();
    await textIs(content(page).locator('.stored-title'), 'Cave of Echoes ·');
    await finish(page);
  });

  test('combat meter: rows by damage, figures, own name, party and healing bars; selector; reset', async () => {
    const page = await open(LIVE, { clock: fx.T0 });
    await nav(page, 'Dungeon');
    const damage = content(page).locator('.meter').first();
    // The party (and the player) by default, shares of the party's damage.
    await eventually(async () => assert.deepEqual(await meterRows(damage), [
      ['Aldric', '24,000', '571.4', '57.1%'],
      ['Brann', '18,000', '428.6', '42.9%'],
    ]));
    assert.deepEqual((await miniCards(page)).slice(1, 3), [['Damage', '42,000'], ['DPS', '1,000.0']]);
    await content(page).getByRole('button', { name: 'All', exact: true }).click();
    await eventually(async () => assert.deepEqual(await meterRows(damage), [
      ['Aldric', '24,000', '571.4', '50.0%'],
      ['Brann', '18,000', '428.6', '37.5%'],
      ['Cave Troll', '6,000', '142.9', '12.5%'],
    ]));
    assert.deepEqual(await meterBars(damage), [
      ['Aldric', 24000, 24000, 100, GREEN], ['Brann', 18000, 24000, 75, GREEN], ['Cave Troll', 6000, 24000, 25, ACCENT]]);
    assert.equal(await damage.getByRole('meter', { name: 'Brann' }).getAttribute('aria-valuenow'), '18000');
    assert.deepEqual(await meterRows(content(page).locator('.meter.heal')), [['Mirelle', '4,500', '75.0%'], ['Aldric', '1,500', '25.0%']]);
    assert.deepEqual(await meterBars(content(page).locator('.meter.heal')), [
      ['Mirelle', 4500, 4500, 100, VIOLET], ['Aldric', 1500, 4500, 33, VIOLET]]);
    assert.deepEqual(await miniCards(page), [['Duration', '00:01:24'], ['Damage', '48,000'], ['DPS', '1,142.9'],
      ['Fame', '12,840'], ['Silver', '3,210']]);
    // The meter sits above the session card, which stays as it was.
    await textIs(page.locator('.session-card .card-label'), 'Dungeon session');
    assert.equal(await content(page).locator('section, .card').first().evaluate((el) => el.getAttribute('data-key')), 'meter');

    // The selector: newest first; a picked older encounter stays picked while new ones arrive.
    const select = page.getByLabel('Encounter', { exact: true });
    // Each with its zone and start.
    assert.deepEqual(await select.locator('option').allTextContents(), [
      'Encounter 2 (current) · Cave of Echoes · 18:28:41 · 00:01:24', 'Encounter 1 · Cave of Echoes · 18:20:05 · 00:00:09']);
    await select.selectOption({ label: 'Encounter 1 · Cave of Echoes · 18:20:05 · 00:00:09' });
    await eventually(async () => assert.deepEqual(await meterRows(damage), [['Brann', '900', '100.0', '100.0%']]));
    assert.deepEqual(await meterBars(damage), [['Brann', 900, 900, 100, GREEN]]);
    assert.equal(await content(page).locator('.meter.heal').count(), 0);
    await page.evaluate((c) => {
      // A fight that ended after 1.6 s: its rates are final, not estimates.
      const next = { number: 3, durationSeconds: 1, active: false, fame: 0, silver: 0, participants: [
        // 1.6 s long: whole seconds in durationSeconds, the exact duration in dps.
        { name: 'Brann', damageDealt: 10, healingDone: 0, dps: 6.25, isParty: true },
        { name: 'Cave Troll', damageDealt: 30, healingDone: 0, dps: 18.75, isParty: false }] };
      window.orvStub.replies.GetCombat = { encounters: [next, ...c.encounters.map((e) => ({ ...e, active: false }))] };
    }, fx.combat);
    await page.clock.runFor(1000);
    await eventually(async () => assert.equal(await select.locator('option').count(), 3));
    assert.deepEqual(await meterRows(damage), [['Brann', '900', '100.0', '100.0%']]);
    // Back to the longer encounter: its rows and bars again.
    await select.selectOption({ label: 'Encounter 2 · Cave of Echoes · 18:28:41 · 00:01:24' });
    await eventually(async () => assert.deepEqual((await meterRows(damage)).map((r) => r[0]), ['Aldric', 'Brann', 'Cave Troll']));
    assert.deepEqual(await meterBars(damage), [
      ['Aldric', 24000, 24000, 100, GREEN], ['Brann', 18000, 24000, 75, GREEN], ['Cave Troll', 6000, 24000, 25, ACCENT]]);
    assert.equal(await content(page).locator('.meter.heal .meter-row').count(), 2);
    // The newest, whose rows take other names, bars and marks.
    await select.selectOption({ label: 'Encounter 3 · 00:00:01' });
    await eventually(async () => assert.deepEqual(await meterRows(damage), [
      ['Cave Troll', '30', '18.8', '75.0%'], ['Brann', '10', '6.3', '25.0%']]));
    assert.deepEqual(await meterBars(damage), [['Cave Troll', 30, 30, 100, ACCENT], ['Brann', 10, 30, 33, GREEN]]);
    // The total DPS is the rows' sum, not the damage over whole seconds (40.0).
    assert.deepEqual((await miniCards(page))[2], ['DPS', '25.0']);
    assert.equal(await content(page).locator('.meter.heal').count(), 0);

    await afterCall(page, 'ResetCombat', 'GetCombat', { encounters: [] });
    // Reset asks first.
    await content(page).getByRole('button', { name: 'Reset' }).click();
    await textIs(content(page).locator('.confirm-text'), 'Erase every encounter of the meter?');
    assert.equal((await callsOf(page, 'ResetCombat')).length, 0);
    await content(page).getByRole('button', { name: 'Reset' }).click();
    await textIs(content(page).locator('.live-empty'), 'No combat recorded yet. Damage and healing of every fight appear here.');
    assert.equal((await callsOf(page, 'ResetCombat')).length, 1);
    await finish(page);
  });

  test('a running fight under a minute shows "estimating…" for its rates', async () => {
    const enc = { ...fx.combat.encounters[0], durationSeconds: 12 };
    const page = await open({ ...LIVE, GetCombat: { encounters: [enc] } }, { clock: fx.T0 });
    await nav(page, 'Dungeon');
    const damage = content(page).locator('.meter').first();
    await eventually(async () => assert.deepEqual((await meterRows(damage)).map((r) => r[2]), ['estimating…', 'estimating…']));
    assert.deepEqual((await miniCards(page))[2], ['DPS', 'estimating…']);
    // Whole, not cut to "estimati…", in the smallest window.
    await page.setViewportSize(SIZES.small);
    const cut = await content(page).locator('.card.mini .card-value').evaluateAll((vs) => vs
      .filter((v) => v.scrollWidth > v.clientWidth).map((v) => v.textContent));
    assert.deepEqual(cut, []);
    await finish(page);
  });

  test('an unnamed entity is "Unknown #<id>" without a local party member; names are text', async () => {
    const combat = { encounters: [{ ...fx.combat.encounters[0], participants: [
      { name: 'entity:4201', damageDealt: 10, healingDone: 0, dps: 1, isParty: true },
      { name: MARKUP, damageDealt: 5, healingDone: 0, dps: 0.5, isParty: false }] }] };
    const page = await open({ GetCombat: combat, GetParty: { members: [{ objectId: 4310, name: 'Brann', isLocal: false }] } });
    await nav(page, 'Dungeon');
    await eventually(async () => assert.deepEqual((await meterRows(content(page).locator('.meter'))).map((r) => r[0]), ['Unknown #4201']));
    await content(page).getByRole('button', { name: 'All', exact: true }).click();
    await eventually(async () => assert.deepEqual((await meterRows(content(page).locator('.meter'))).map((r) => r[0]), ['Unknown #4201', MARKUP]));
    assert.equal(await content(page).locator('img, b').count(), 0);
    await finish(page);
  });

  test('gathering run: totals, items by value, reset; refreshed only while shown', async () => {
    const page = await open(LIVE, { clock: fx.T0 });
    await nav(page, 'Gathering');
    await eventually(async () => assert.deepEqual(await tableRows(content(page).locator('[data-key="gather-items"]')), [
      ['Greenriver Eel', 'fishing', '3', '660'],
      ['Pine Log', 'gathering', '120', '240'],
      ['Birch Log', 'gathering', '40', '100'],
    ]));
    assert.deepEqual(await miniCards(page), [['Run time', '00:30:00'], ['Gathered', '163'], ['Value (silver)', '1,000'], ['Silver / hour', '2,000']]);
    assert.deepEqual(await content(page).locator('[data-key="gather-items"] .tag').evaluateAll((ts) => ts.map((t) => t.className)),
      ['tag accent', 'tag green', 'tag green']);

    const count = async () => (await callsOf(page, 'GetGathering')).length;
    const shown = await count();
    await page.clock.runFor(2000);
    await eventually(async () => assert.equal(await count(), shown + 2));
    await nav(page, 'Dashboard');
    const party = (await callsOf(page, 'GetParty')).length;
    const sessions = (await callsOf(page, 'GetSessions')).length;
    await page.clock.runFor(3000);
    await eventually(async () => assert.ok((await callsOf(page, 'GetParty')).length >= party + 3));
    assert.equal(await count(), shown + 2);
    // With no activity and no suggestion the dashboard's timer leaves the sessions unread.
    assert.equal((await callsOf(page, 'GetSessions')).length, sessions);
    assert.equal((await callsOf(page, 'GetCombat')).length + (await callsOf(page, 'GetLoot')).length, 0);

    await nav(page, 'Gathering');
    await afterCall(page, 'ResetGathering', 'GetGathering', { active: false, elapsedSeconds: 0, totalAmount: 0, totalValue: 0, silverPerHour: 0, items: [] });
    await content(page).getByRole('button', { name: 'Reset' }).click();
    await textIs(content(page).locator('.confirm-text'), 'Erase this gathering run?');
    await content(page).getByRole('button', { name: 'Reset' }).click();
    await textIs(content(page).locator('.live-empty'), 'Nothing gathered in this run yet.');
    assert.equal((await callsOf(page, 'ResetGathering')).length, 1);
    assert.deepEqual((await miniCards(page)).map((c) => c[1]), ['00:00:00', '0', '0', '0']);
    await finish(page);
  });

  test('loot log: newest first, filter on the looter keeps focus, clear; markup as text', async () => {
    const loot = { records: [...fx.loot.records, { time: fx.iso(fx.T0 - 90000), player: MARKUP, item: MARKUP, amount: 1, value: 1, source: MARKUP }] };
    const page = await open({ GetLoot: loot }, { clock: fx.T0 });
    await nav(page, 'Loot');
    const table = content(page).locator('[data-key="loot-log"]');
    // An item without a known price says so rather than 0.
    await eventually(async () => assert.deepEqual((await tableRows(table)).slice(0, 3), [
      ['18:30:00', 'Brann', 'Healing Potion', '2', '1,540', 'Cave Troll'],
      ['18:29:45', 'Aldric', 'Adept\'s Bag', '1', '12,345', 'party chest'],
      ['18:29:05', 'Bramble', 'Rugged Hide', '7', 'no price', ''],
    ]));
    // Per looter, for splitting the loot: most value first.
    assert.deepEqual(await tableRows(content(page).locator('[data-key="looter-totals"]')), [
      ['Aldric', '1', '12,345', '—'], ['Brann', '2', '1,540', '—'], [MARKUP, '1', '1', '—'], ['Bramble', '7', '0', '1']]);
    assert.equal(await content(page).locator('img, b').count(), 0);
    const filter = page.getByLabel('Looter');
    const cases = [['BRA', ['Brann', 'Bramble']], ['ald', ['Aldric']], ['<b>', [MARKUP]], ['', ['Brann', 'Aldric', 'Bramble', MARKUP]]];
    for (const [text, who] of cases) {
      await filter.fill('');
      await filter.pressSequentially(text);
      await eventually(async () => assert.deepEqual((await tableRows(table)).map((r) => r[1]), who));
      assert.equal(await filter.evaluate((el) => el === document.activeElement), true);
    }
    await filter.fill('nobody');
    await textIs(content(page).locator('.live-empty'), 'No loot by a matching looter.');
    await filter.fill('');
    await afterCall(page, 'ClearLoot', 'GetLoot', { records: [] });
    await content(page).getByRole('button', { name: 'Clear' }).click();
    await textIs(content(page).locator('.confirm-text'), 'Erase the loot log?');
    await content(page).getByRole('button', { name: 'Clear' }).click();
    await textIs(content(page).locator('.live-empty'), 'The loot log is empty.');
    assert.equal((await callsOf(page, 'ClearLoot')).length, 1);
    await finish(page);
  });

  test('party card on the dashboard: the player first, refreshed by the timer', async () => {
    const members = [...fx.party.members].reverse();
    const page = await open({ GetParty: null }, { clock: fx.T0 });
    const card = content(page).locator('.party-card');
    await textIs(card.locator('.live-empty'), 'No party yet. Your party appears here once you enter a zone.');
    await page.evaluate((m) => { window.orvStub.replies.GetParty = { members: m }; }, members);
    await page.clock.runFor(1000);
    await eventually(async () => assert.deepEqual(await card.locator('.member-name').allTextContents(), ['Aldric', 'Mirelle', 'Brann']));
    assert.deepEqual(await card.locator('.member').evaluateAll((ms) => ms.map((m) => m.querySelector('.tag')?.textContent || '')), ['you', '', '']);
    await page.evaluate(() => { window.orvStub.replies.GetParty = { members: [] }; });
    await page.clock.runFor(1000);
    await visible(card.locator('.live-empty'));
    // While the game is quiet the party cannot change: after one more read
    // the timer leaves it unread, and reads it again once the game sends.
    const reads = async () => (await callsOf(page, 'GetParty')).length;
    await page.evaluate(() => window.orvStub.emit('state', { ...window.orvStub.replies.GetSnapshot, inGame: false }));
    await page.clock.runFor(1000);
    const quiet = await reads();
    await page.clock.runFor(3000);
    assert.equal(await reads(), quiet);
    await page.evaluate(() => window.orvStub.emit('state', { ...window.orvStub.replies.GetSnapshot, inGame: true }));
    await page.clock.runFor(2000);
    await eventually(async () => assert.ok(await reads() >= quiet + 2));
    await finish(page);
  });

  test('screenshots of the three views with data', async () => {
    const page = await open({ ...LIVE, GetFeed: fx.feed(120), GetSessions: { gathering: fx.T0 - 754000, dungeon: 0, loot: 0 } }, { clock: fx.T0 });
    for (const v of ['Dungeon', 'Gathering', 'Loot']) {
      await nav(page, v);
      await content(page).locator('.mini-grid, [data-key="loot-log"]').first().waitFor();
      await screenshotBoth(page, `page-data-${v.toLowerCase()}`);
    }
    await nav(page, 'Dashboard');
    await page.clock.runFor(1000);
    await content(page).locator('.roster').waitFor();
    await screenshotBoth(page, 'page-data-dashboard');
    await finish(page);
  });
});

describe('screenshots', () => {
  const views = ['Dashboard', 'Live Feed', 'Trades', 'Mails', 'Dungeon', 'Gathering', 'Loot', 'Verification', 'Logs', 'Settings'];
  test('every view at 1200×800 and 960×620', async () => {
    for (const size of [SIZES.large, SIZES.small]) {
      const page = await open({
        GetFeed: fx.feed(120),
        GetSessions: { gathering: fx.T0 - 754000, dungeon: 0, loot: 0 },
      }, { viewport: size, clock: fx.T0 });
      await page.clock.runFor(1000);
      for (const v of views) {
        await nav(page, v);
        await textIs(page.locator('h1'), v);
        if (v === 'Trades' || v === 'Mails' || v === 'Verification') await content(page).locator(TABLE).waitFor();
        await screenshot(page, `page-${v.toLowerCase().replace(' ', '-')}`);
      }
      await page.evaluate(() => window.orvStub.emit('auth', null));
      await nav(page, 'Dashboard');
      await page.locator('#signin').getByRole('button', { name: 'Login with Discord' }).click();
      await emit(page, 'authPending', { userCode: 'WXYZ-1234', url: 'https://discord.example/activate' });
      await screenshot(page, 'page-signin-pending');
      await emit(page, 'authError', 'auth: login was denied');
      await screenshot(page, 'page-signin-error');
      await finish(page);
    }
  });
});
