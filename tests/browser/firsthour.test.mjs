// What a new player meets in the first hour, through the web UI with the real
// program behind it (orvane-testhost, fed with the sample session): what is
// lost while the server is of no region, one wording for capture and game
// traffic, the capture notice and its banner, adapters that can't carry game
// traffic, the first start's configuration, an update put off across a
// restart, item names, dates, sorting, search and totals, the meter's party
// and the loot log's looters.
import { describe, test, before, after } from 'node:test';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  launch, openHostPage, nav, content, finish, screenshotBoth, tableRows, itemText, feedText,
} from './lib/harness.mjs';
import { startHost, hostBinary } from './lib/host.mjs';
import { assert, eventually, textIs, visible, gone } from './lib/check.mjs';

// The sample's game server is 192.0.2.41.
const REALM = { id: 7, name: 'Test Realm', hostIps: ['192.0.2'] };
const OTHER = { id: 8, name: 'Other Realm', hostIps: ['203.0.113'] };
const DAY_MS = 24 * 3600 * 1000;

let browser;
before(async () => {
  assert.ok(hostBinary, 'ORV_TESTHOST names the test host');
  browser = await launch();
});
after(async () => { await browser?.close(); });

// The page with its clock paused; `ahead` moves it that far past the program's.
const openPage = (host, opts) => openHostPage(browser, host, opts);
const fmt = (n) => Math.round(n).toLocaleString('en-GB');
function configDir(config) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orv-firsthour-'));
  if (config) fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config, null, 2));
  return dir;
}

describe('saying what is wrong', () => {
  test('a server of no region: a banner on every view says what is lost, and "Add to a region…" ends it', async () => {
    const host = await startHost({ config: { servers: [OTHER] } });
    const page = await openPage(host);
    try {
      await host.command('feed');
      const banner = page.locator('#banners .banner.warn');
      await textIs(banner.locator('.banner-text'), "Game traffic from 192.0.2.x matches no region: market orders, item histories and mails are not recorded or uploaded, and characters can't be verified.");
      for (const v of ['Live Feed', 'Trades', 'Dungeon', 'Logs', 'Mails']) {
        await nav(page, v);
        await visible(banner);
      }
      assert.deepEqual(await host.api('GetMails'), []);
      await screenshotBoth(page, 'firsthour-unknown-region');

      await banner.getByRole('button', { name: 'Add to a region…' }).click();
      await textIs(page.locator('h1'), 'Settings');
      await textIs(page.locator('.region-offer label'), 'Add 192.0.2.x to');
      await page.locator('#region-add-confirm').click();
      await page.locator('#save-regions').click();
      await textIs(page.locator('.region-msg'), 'Saved. New regions apply to the next datagram.');
      await host.command('feed');
      await eventually(async () => assert.equal((await host.api('GetSnapshot')).serverName, 'Other Realm'));
      await gone(banner);
      await eventually(async () => assert.ok((await host.api('GetMails')).length > 0));
      await finish(page);
    } finally {
      await host.stop();
    }
  });

  test('status: one wording for capture, one for game traffic, labelled rows, in game for 60 s', async () => {
    const host = await startHost({ config: { servers: [REALM] } });
    const page = await openPage(host);
    try {
      await host.command('feed');
      const snap = await eventually(async () => {
        const s = await host.api('GetSnapshot');
        assert.ok(s.locationName && s.inGame);
        return s;
      });
      const rows = () => page.locator('#status .status-row').allTextContents();
      await eventually(async () => assert.deepEqual((await rows()).slice(0, 4),
        ['Capture running', 'Game traffic', 'Server: Test Realm', `Location: ${snap.locationName}`]));
      await textIs(page.locator('#view-actions .live'), 'Capture running');
      // A player standing still sends little: 30 s without a packet is still in game.
      await host.command('advance 30');
      await new Promise((r) => setTimeout(r, 1500));  // a status tick or more
      assert.equal((await rows())[1], 'Game traffic');
      await host.command('advance 31');
      await eventually(async () => assert.equal((await rows())[1], 'No game traffic'));
      await finish(page);
    } finally {
      await host.stop();
    }
  });

  test('the permission notice: Esc closes it to a banner, Retry says at once, working capture ends both', async () => {
    const host = await startHost({ config: { servers: [REALM] } });
    const page = await openPage(host);
    try {
      await host.command('capture-error You don\'t have permission to capture on that device');
      const notice = page.locator('#permission-notice');
      await visible(notice);
      await page.keyboard.press('Escape');
      await gone(notice);
      const banner = page.locator('#banners .banner.bad');
      await textIs(banner.locator('.banner-text'), "Capture can't start: the program lacks the right to read network traffic.");
      await nav(page, 'Trades');  // the page is usable meanwhile
      await textIs(page.locator('h1'), 'Trades');
      await visible(banner);
      await screenshotBoth(page, 'firsthour-permission-banner');

      await banner.getByRole('button', { name: 'Show how to fix' }).click();
      await visible(notice);
      await notice.getByRole('button', { name: 'Retry', exact: true }).click();
      await textIs(notice.locator('#retry-message'),
        "Capture still can't start: the right is still missing. Run the command above, then click Retry.");
      await screenshotBoth(page, 'firsthour-permission-retry');
      await notice.getByRole('button', { name: 'Close', exact: true }).click();
      await gone(notice);

      await host.command('capture-ok');
      await gone(banner);
      await eventually(async () => assert.equal((await page.locator('#status .status-row').first().textContent()), 'Capture running'));
      await finish(page);
    } finally {
      await host.stop();
    }
  });

  test('adapters that can never carry game traffic show only under "Show all adapters", never as errors', async () => {
    const host = await startHost({ config: { servers: [REALM] } });
    const page = await openPage(host);
    try {
      const diag = await eventually(async () => {
        const d = await host.api('GetCaptureDiagnostics');
        assert.ok(d.some((x) => x.device === 'bluetooth-monitor' && x.error !== ''), JSON.stringify(d));
        return d;
      });
      await nav(page, 'Settings');
      const panel = content(page).locator('[data-key="capture-diagnostics"]');
      const names = () => panel.locator('.diag-row').evaluateAll((rs) => rs.map((r) => r.getAttribute('data-key')));
      await eventually(async () => assert.deepEqual(await names(), ['diag-lo']));
      assert.equal(await panel.locator('.diag-state.bad').count(), 0);
      await screenshotBoth(page, 'firsthour-diagnostics');
      await panel.getByLabel(/^Show all adapters/).check();
      await eventually(async () => assert.deepEqual(await names(), diag.map((d) => `diag-${d.device}`)));
      const bt = panel.locator('[data-key="diag-bluetooth-monitor"]');
      await textIs(bt.locator('.diag-state'), "not used: can't carry game traffic");
      assert.equal(await panel.locator('.dot.red').count(), 0);
      await finish(page);
    } finally {
      await host.stop();
    }
  });

  test('first start: config.json holds the defaults, the folder opens, no tray in the web UI', async () => {
    const host = await startHost();  // no config.json
    const page = await openPage(host);
    try {
      const written = host.readConfig();
      assert.equal(written.packetFilter, 'udp port 5056');
      assert.equal(written.closeToTray, true);
      assert.ok(Array.isArray(written.servers) && written.servers.length === 3, JSON.stringify(written.servers));
      assert.equal(await page.getByRole('button', { name: '⤓ Tray' }).count(), 0);
      await nav(page, 'Settings');
      await visible(page.getByRole('button', { name: 'Open configuration folder' }));
      assert.equal(await page.getByText('Window & tray').count(), 0);
      assert.equal(await page.getByText('Start minimized in the system tray').count(), 0);
      await screenshotBoth(page, 'firsthour-settings');
      await page.getByRole('button', { name: 'Open configuration folder' }).click();
      await eventually(() => assert.deepEqual(host.openedUrls(), [`file://${fs.realpathSync(host.dir)}`]));
      // Saving in the web UI keeps the tray keys as they were.
      await page.locator('#save-settings').click();
      await textIs(page.locator('.save-msg'), 'Saved.');
      assert.equal(host.readConfig().closeToTray, true);
      await finish(page);
    } finally {
      await host.stop();
    }
  });

  test('"Later" on an update is remembered for that version across a restart', async () => {
    const dir = configDir({ servers: [REALM] });
    const update = { latest: '1.0.0', available: true, upToDate: false, updateRequired: false, downloadUrl: '/download/orvane-1.0.0', notes: '' };
    try {
      let host = await startHost({ args: ['--config-dir', dir] });
      let page = await openPage(host);
      await host.debug('/debug/version', { reply: update });
      await host.command('check-update');
      const notice = page.locator('#update-notice');
      await visible(notice);
      await notice.getByRole('button', { name: 'Later' }).click();
      await gone(notice);
      await finish(page);
      await host.stop();

      host = await startHost({ args: ['--config-dir', dir] });
      page = await openPage(host);
      const again = page.locator('#update-notice');
      await host.debug('/debug/version', { reply: update });
      await host.command('check-update');
      assert.equal((await host.api('GetUpdateInfo')).latest, '1.0.0');
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await again.count(), 0, 'the version put off is not announced again');
      // A newer version is.
      await host.debug('/debug/version', { reply: { ...update, latest: '1.0.1' } });
      await host.command('check-update');
      await visible(again);
      await textIs(again.locator('p').first(), "A newer version (1.0.1) is available — you're on 0.9.1.");
      await finish(page);
      await host.stop();
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('names, dates, money, the meter and the loot log', () => {
  let host;
  let page;
  before(async () => {
    host = await startHost({ config: { servers: [REALM], uploadLoot: true } });
    // The page lives two days after the program's records: every one of them is of another day.
    page = await openPage(host, { ahead: 2 * DAY_MS });
    await host.command('feed');
    await eventually(async () => {
      assert.ok((await host.api('GetTrades')).length > 0);
      assert.ok((await host.api('GetLoot')).records.length > 0);
    });
  });
  after(async () => {
    if (page) await finish(page);
    await host?.stop();
  });
  const reopen = async (view) => { await nav(page, 'Logs'); await nav(page, view); };
  const dated = /^\d{1,2} [A-Z][a-z]{2,3} \d{4} \d\d:\d\d:\d\d$/;

  test('trades: item names with their code, dates, sorting, search and totals', async () => {
    const trades = await host.api('GetTrades');
    assert.ok(trades.every((t) => t.itemName !== ''), JSON.stringify(trades.map((t) => [t.itemId, t.itemName])));
    await reopen('Trades');
    const table = content(page).locator('[data-key="trades"]');
    await eventually(async () => assert.equal((await tableRows(table)).length, trades.length));
    const rows = await tableRows(table);
    assert.ok(rows.every((r) => dated.test(r[0])), JSON.stringify(rows));
    assert.deepEqual(rows.map((r) => r[3]), trades.map((t) => itemText(t.itemId, t.itemName)));
    assert.deepEqual(await table.locator('.item').evaluateAll((cs) => cs.map((c) => c.title)), trades.map((t) => t.itemId));

    const value = (t) => t.amount * t.unitSilver;
    const sum = (list, f) => list.reduce((a, t) => a + f(t), 0);
    const totals = async () => content(page).locator('.totals .total').evaluateAll((ts) => ts.map((t) => t.textContent));
    const want = (list) => {
      const bought = sum(list.filter((t) => t.operation === 0), value);
      const sold = sum(list.filter((t) => t.operation !== 0), value);
      const tax = sum(list.filter((t) => t.operation !== 0), (t) => value(t) * t.salesTaxesPercent / 100);
      return [`Bought${fmt(bought)}`, `Sold${fmt(sold)}`, `Tax${fmt(tax)}`, `Net${fmt(sold - tax - bought)}`];
    };
    assert.deepEqual(await totals(), want(trades));

    // Qty sorts most first, a second click least first.
    const qty = table.getByRole('button', { name: 'Qty' });
    await qty.click();
    const byQty = trades.map((t, i) => [t, i]).sort((a, b) => b[0].amount - a[0].amount || a[1] - b[1]).map((x) => fmt(x[0].amount));
    await eventually(async () => assert.deepEqual((await tableRows(table)).map((r) => r[4]), byQty));
    await qty.click();
    await eventually(async () => assert.deepEqual((await tableRows(table)).map((r) => r[4]),
      trades.map((t, i) => [t, i]).sort((a, b) => a[0].amount - b[0].amount || a[1] - b[1]).map((x) => fmt(x[0].amount))));
    await screenshotBoth(page, 'firsthour-trades');

    // The search matches the name and the code, and the totals follow the rows shown.
    const first = trades[0];
    const search = page.getByLabel('Search trades');
    await search.fill(first.itemName.toUpperCase());
    const matching = trades.filter((t) => t.itemName === first.itemName || t.itemId.includes(first.itemName.toUpperCase()));
    await eventually(async () => assert.equal((await tableRows(table)).length, matching.length));
    assert.deepEqual(await totals(), want(matching));
    await search.fill('no such item');
    await textIs(content(page).locator('.empty'), 'No trade matches the search.');
    await search.fill('');
  });

  test('mails: names, "not read yet" for a mail never opened, totals of the read ones', async () => {
    const mails = await eventually(async () => {
      const m = await host.api('GetMails');
      assert.ok(m.length >= 2);
      return m;
    });
    await reopen('Mails');
    const table = content(page).locator('[data-key="mails"]');
    await eventually(async () => assert.equal((await tableRows(table)).length, mails.length));
    const rows = await tableRows(table);
    rows.forEach((r, i) => {
      const m = mails[i];
      assert.match(r[0], dated);
      if (!m.isSet) assert.equal(r[3], 'not read yet');
      else assert.equal(r[3], `${fmt(m.partialAmount)}/${fmt(m.totalAmount)}`);
      if (m.itemName) assert.ok(r[2].startsWith(m.itemName), r[2]);
    });
    const read = mails.filter((m) => m.isSet);
    const sold = read.filter((m) => m.auctionType === 1).reduce((a, m) => a + m.totalSilver, 0);
    const tax = read.filter((m) => m.auctionType === 1).reduce((a, m) => a + m.totalTaxes, 0);
    const bought = read.filter((m) => m.auctionType !== 1).reduce((a, m) => a + m.totalSilver, 0);
    assert.deepEqual(await content(page).locator('.totals .total').evaluateAll((ts) => ts.map((t) => t.textContent)),
      [`Bought${fmt(bought)}`, `Sold${fmt(sold)}`, `Tax${fmt(tax)}`, `Net${fmt(sold - tax - bought)}`]);
    await screenshotBoth(page, 'firsthour-mails');
  });

  test('the meter: the party by default, everyone under "All", zone and start in the selector, Reset asks first', async () => {
    const snap = await host.api('GetCombat');
    const enc = snap.encounters[0];
    const party = enc.participants.filter((p) => p.isParty && p.damageDealt > 0);
    const others = enc.participants.filter((p) => !p.isParty && p.damageDealt > 0);
    assert.ok(party.length > 0 && others.length > 0, JSON.stringify(enc.participants));
    assert.ok(enc.zone !== '' && !Number.isNaN(Date.parse(enc.startedAt)), JSON.stringify([enc.zone, enc.startedAt]));
    await reopen('Dungeon');
    const names = () => content(page).locator('[data-key="meter"] .meter:not(.heal) .meter-row .who').allTextContents();
    const byDamage = (list) => list.slice().sort((a, b) => b.damageDealt - a.damageDealt).map((p) => p.name);
    await eventually(async () => assert.deepEqual(await names(), byDamage(party)));
    // Shares are of the party's damage.
    const shares = await content(page).locator('[data-key="meter"] .meter:not(.heal) .share').allTextContents();
    const partyDamage = party.reduce((a, p) => a + p.damageDealt, 0);
    assert.deepEqual(shares, party.slice().sort((a, b) => b.damageDealt - a.damageDealt).map((p) => (p.damageDealt / partyDamage)
      .toLocaleString('en-GB', { style: 'percent', minimumFractionDigits: 1, maximumFractionDigits: 1 })));
    const option = await page.getByLabel('Encounter', { exact: true }).locator('option').first().textContent();
    assert.ok(option.includes(` · ${enc.zone} · `), option);
    await screenshotBoth(page, 'firsthour-meter-party');

    await content(page).getByRole('button', { name: 'All', exact: true }).click();
    await eventually(async () => assert.deepEqual(await names(),
      byDamage(enc.participants.filter((p) => p.damageDealt > 0)).map((n) => (n.startsWith('entity:') ? `Unknown #${n.slice(7)}` : n))));
    await content(page).getByRole('button', { name: 'Party', exact: true }).click();

    const reset = () => content(page).locator('[data-key="meter"]').getByRole('button', { name: 'Reset', exact: true });
    await reset().click();
    await textIs(content(page).locator('.confirm-text'), 'Erase every encounter of the meter?');
    await content(page).getByRole('button', { name: 'Cancel' }).click();
    assert.ok((await host.api('GetCombat')).encounters.length > 0, 'Cancel erases nothing');
    await reset().click();
    await reset().click();
    await eventually(async () => assert.equal((await host.api('GetCombat')).encounters.length, 0));
  });

  test('the feed: an item by its name, its code beside it', async () => {
    await reopen('Live Feed');
    const feed = await host.api('GetFeed');
    const items = feed.filter((e) => e.kind === 'loot' || e.kind === 'gather');
    assert.ok(items.length > 0 && items.every((e) => e.itemId && e.itemName && e.detail.endsWith(e.itemName)),
      JSON.stringify(items));
    const rows = content(page).locator('[role="rowgroup"] > [role="row"]');
    await eventually(async () => assert.equal(await rows.count(), feed.length));
    assert.deepEqual((await tableRows(content(page))).map((r) => r[2]), feed.slice().reverse().map(feedText));
    assert.deepEqual(await content(page).locator('.item-code').allTextContents(),
      items.slice().reverse().map((e) => e.itemId));
    assert.ok(!(await content(page).textContent()).includes('item:'));
  });

  test('the loot log: dated times in full, each pick-up once, totals per looter, Clear asks first', async () => {
    const { records } = await host.api('GetLoot');
    await reopen('Loot');
    const table = content(page).locator('[data-key="loot-log"]');
    await eventually(async () => assert.equal((await tableRows(table)).length, records.length));
    const rows = await tableRows(table);
    assert.deepEqual(rows.map((r) => [r[1], r[2], r[4]]),
      records.map((r) => [r.player, itemText(r.itemCode, r.item), r.value > 0 ? fmt(r.value) : 'no price']));
    assert.ok(records.every((r) => r.itemCode !== ''), JSON.stringify(records));
    // No time is cut short.
    const cut = await table.locator('[role="rowgroup"] .time').evaluateAll((cs) => cs.filter((c) => c.scrollWidth > c.clientWidth).length);
    assert.equal(cut, 0);
    assert.ok(rows.every((r) => dated.test(r[0])), JSON.stringify(rows.map((r) => r[0])));
    assert.equal(await content(page).locator('[data-key="capture-log"]').count(), 0, 'no second list of the same pick-ups');

    const per = new Map();
    for (const r of records) {
      const t = per.get(r.player) || [r.player, 0, 0, 0];
      t[1] += r.amount; t[2] += r.value; t[3] += r.value > 0 ? 0 : 1;
      per.set(r.player, t);
    }
    const want = [...per.values()].sort((a, b) => b[2] - a[2] || b[1] - a[1])
      .map(([who, n, v, u]) => [who, fmt(n), fmt(v), u ? fmt(u) : '—']);
    assert.deepEqual(await tableRows(content(page).locator('[data-key="looter-totals"]')), want);
    await screenshotBoth(page, 'firsthour-loot');

    await content(page).getByRole('button', { name: 'Clear', exact: true }).click();
    await textIs(content(page).locator('.confirm-text'), 'Erase the loot log?');
    assert.ok((await host.api('GetLoot')).records.length > 0, 'nothing erased before the confirmation');
    await content(page).getByRole('button', { name: 'Clear', exact: true }).click();
    await textIs(content(page).locator('.live-empty'), 'The loot log is empty.');
  });
});

test('a looted item without a known price: "no price" in the log, counted for its looter', async () => {
  // The sample session, but the hide that Veyra picks up has no estimated value.
  assert.ok(process.env.ORV_SAMPLEGEN, 'ORV_SAMPLEGEN names the sample generator');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orv-unpriced-'));
  const pcap = path.join(dir, 'session.pcap');
  execFileSync(process.env.ORV_SAMPLEGEN, ['--unpriced', 'T4_HIDE', pcap]);
  const host = await startHost({ config: { servers: [REALM] }, args: ['--pcap', pcap] });
  try {
    const page = await openPage(host);
    await host.command('feed');
    const records = await eventually(async () => {
      const r = (await host.api('GetLoot')).records;
      assert.ok(r.length === 4, JSON.stringify(r));
      return r;
    });
    assert.deepEqual(records.filter((r) => r.value === 0).map((r) => [r.player, r.itemCode]), [['Veyra', 'T4_HIDE']]);
    await nav(page, 'Loot');
    const table = content(page).locator('[data-key="loot-log"]');
    await eventually(async () => assert.deepEqual((await tableRows(table)).map((r) => r[4]),
      records.map((r) => (r.value > 0 ? fmt(r.value) : 'no price'))));
    const veyra = (await tableRows(content(page).locator('[data-key="looter-totals"]'))).find((r) => r[0] === 'Veyra');
    const own = records.filter((r) => r.player === 'Veyra');
    const sum = (f) => own.reduce((a, r) => a + f(r), 0);
    assert.deepEqual(veyra, ['Veyra', fmt(sum((r) => r.amount)), fmt(sum((r) => r.value)), '1']);
    await finish(page);
  } finally {
    await host.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
