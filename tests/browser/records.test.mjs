// The player's kept records through the web UI with the real program behind
// it: the encounter history (kept across a restart), "Export CSV", the region
// editor fed by the game servers of no region, and the mini meter.
import { describe, test, before, after } from 'node:test';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  launch, openHostPage, nav, content, finish, screenshot, screenshotBoth, tableRows,
} from './lib/harness.mjs';
import { startHost, hostBinary } from './lib/host.mjs';
import { assert, eventually, textIs, visible } from './lib/check.mjs';

// The sample's game server is 192.0.2.41.
const REALM = { id: 7, name: 'Test Realm', hostIps: ['192.0.2'] };
const OTHER = { id: 8, name: 'Other Realm', hostIps: ['203.0.113'] };

let browser;
before(async () => {
  assert.ok(hostBinary, 'ORV_TESTHOST names the test host');
  browser = await launch();
});
after(async () => { await browser?.close(); });

// The page with its clock paused.
const openPage = (host, opts) => openHostPage(browser, host, opts);
const history = (page) => content(page).locator('[data-key="history"]');
const actions = (page) => page.locator('#view-actions');

// A folder of the program's own that outlives one start: the restart reads it again.
function configDir(servers) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orv-records-'));
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ uploadLoot: true, servers }, null, 2));
  return dir;
}

// RFC 4180: quoted fields with doubled quotes, CRLF between records.
function parseCsv(text) {
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i++; } else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(field); field = ''; } else if (c === '\r' && text[i + 1] === '\n') {
      row.push(field); rows.push(row); row = []; field = ''; i++;
    } else field += c;
  }
  assert.equal(field, '', 'the file ends with CRLF');
  return rows;
}

describe('encounter history and export', () => {
  const dir = configDir([REALM, OTHER]);
  let host;
  let page;
  before(async () => {
    host = await startHost({ args: ['--config-dir', dir] });
    page = await openPage(host);
    // Two fights with more than the meter's idle gap between them: the first one ends.
    await host.command('feed');
    await eventually(async () => assert.ok((await host.api('GetCombat')).encounters.length === 1));
    await host.command('advance 8');
    await host.command('feed');
    await eventually(async () => assert.equal((await host.api('GetEncounterHistory', 0, 20, '')).total, 1));
  });
  after(async () => {
    if (page) await finish(page);
    await host?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('a finished fight is listed, filtered and opened with its meter', async () => {
    const stored = (await host.api('GetEncounterHistory', 0, 20, '')).items[0];
    const snap = await host.api('GetSnapshot');
    assert.equal(stored.zone, snap.locationName);
    assert.equal(stored.top, 'Veyra');
    await nav(page, 'Dungeon');
    await eventually(async () => {
      const rows = await tableRows(history(page));
      assert.equal(rows.length, 1);
      assert.equal(rows[0][1], stored.zone);
      assert.equal(rows[0][3], stored.damage.toLocaleString('en-GB'));
      assert.equal(rows[0][6], 'Veyra');
    });
    const filter = page.getByLabel('Filter the history');
    await filter.fill('no such zone');
    await textIs(history(page).locator('.history-empty'), 'No stored encounter matches.');
    await filter.fill('VEYRA');
    await eventually(async () => assert.equal((await tableRows(history(page))).length, 1));
    await history(page).locator('[role="rowgroup"] > [role="row"]').first().click();
    const enc = await host.api('GetStoredEncounter', stored.id);
    const meter = history(page).locator('.stored-meter .meter:not(.heal) .meter-row');
    await eventually(async () => {
      const rows = await meter.evaluateAll((rs) => rs.map((r) => [r.querySelector('.who').textContent, r.querySelector('.amount').textContent]));
      // The party's rows (the meter's default), as kept.
      assert.deepEqual(rows, enc.participants.filter((p) => p.damageDealt > 0 && p.isParty).map((p) => [p.name, p.damageDealt.toLocaleString('en-GB')]));
    });
    await screenshotBoth(page, 'records-history');
  });

  test('"Export CSV" writes new files into the download folder and the page says where', async () => {
    const downloads = path.join(dir, 'Downloads');
    // Trades: a header and one row per stored trade, opened by a CSV reader.
    await nav(page, 'Trades');
    await actions(page).getByRole('button', { name: 'Export CSV' }).click();
    const msg = actions(page).locator('.export-msg');
    await eventually(async () => assert.match(await msg.textContent(), /^Saved to \//));
    const file = (await msg.textContent()).slice('Saved to '.length);
    assert.equal(path.dirname(file), downloads);
    const rows = parseCsv(fs.readFileSync(file, 'utf8'));
    const trades = await host.api('GetTrades');
    assert.deepEqual(rows[0], ['Time', 'Operation', 'Type', 'Item', 'Quality', 'Quantity', 'Unit silver', 'Location', 'Player', 'Server']);
    assert.equal(rows.length, trades.length + 1);
    assert.deepEqual(rows.slice(1).map((r) => r[3]).sort(), trades.map((t) => t.itemId).sort());
    await screenshot(page, 'records-export-trades');
    // Again: a second file, the first one kept.
    await actions(page).getByRole('button', { name: 'Export CSV' }).click();
    await eventually(async () => assert.notEqual((await msg.textContent()).slice('Saved to '.length), file));
    assert.equal(fs.readdirSync(downloads).filter((f) => f.startsWith('orvane-trades-')).length, 2);

    // The live encounter from the Dungeon view.
    await nav(page, 'Dungeon');
    await actions(page).getByRole('button', { name: 'Export CSV' }).click();
    await eventually(async () => assert.match(await msg.textContent(), /orvane-encounter-.*\.csv$/));
    const meterRows = parseCsv(fs.readFileSync((await msg.textContent()).slice('Saved to '.length), 'utf8'));
    const live = (await host.api('GetCombat')).encounters[0];
    assert.deepEqual(meterRows[0], ['Name', 'Damage', 'Healing', 'DPS', 'Party']);
    assert.deepEqual(meterRows.slice(1).map((r) => [r[0], Number(r[1])]), live.participants.map((p) => [p.name, p.damageDealt]));
  });

  test('the fight under way at exit is kept; after a restart both are there and one is deleted', async () => {
    await finish(page);
    page = null;
    await host.stop();
    host = await startHost({ args: ['--config-dir', dir] });
    page = await openPage(host);
    const list = await host.api('GetEncounterHistory', 0, 20, '');
    assert.equal(list.total, 2);
    await nav(page, 'Dungeon');
    await eventually(async () => assert.equal((await tableRows(history(page))).length, 2));
    await history(page).locator('[role="rowgroup"] > [role="row"]').first().click();
    await visible(history(page).locator('.stored-meter'));
    await history(page).getByRole('button', { name: 'Delete' }).click();
    await eventually(async () => assert.equal((await tableRows(history(page))).length, 1));
    assert.deepEqual((await host.api('GetEncounterHistory', 0, 20, '')).items.map((i) => i.id), [list.items[1].id]);
  });
});

describe('server regions', () => {
  test('game traffic of no region is offered to the editor; the region saved takes the next datagram', async () => {
    const dir = configDir([OTHER]);
    const host = await startHost({ args: ['--config-dir', dir] });
    try {
      const page = await openPage(host);
      await host.command('feed');
      const unknown = await eventually(async () => {
        const u = await host.api('GetUnknownServers');
        assert.equal(u[0]?.prefix, '192.0.2');
        return u;
      });
      assert.ok(unknown[0].datagrams > 0);
      assert.equal((await host.api('GetSnapshot')).serverId, 0);
      await nav(page, 'Settings');
      const notice = content(page).locator('.unknown', { hasText: 'Game traffic from 192.0.2.x matches no region' });
      await visible(notice);
      await screenshotBoth(page, 'records-unknown-server');

      // A bad prefix refuses the save and loses nothing.
      const before = fs.readFileSync(path.join(dir, 'config.json'), 'utf8');
      const region = content(page).locator('.region').first();
      await region.getByLabel('New prefix').fill('300.1.1');
      await region.getByRole('button', { name: 'Add prefix' }).click();
      await content(page).getByRole('button', { name: 'Save regions' }).click();
      const msg = content(page).locator('[data-key="regions"] .region-msg');
      await textIs(msg, 'Error: 300.1.1 is not an address prefix (three numbers 0-255 with dots, like 100.64.9)');
      assert.equal(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'), before);
      await region.getByRole('button', { name: 'Remove 300.1.1' }).click();

      // "Add to a region…" opens the editor with the prefix filled in.
      await notice.getByRole('button', { name: 'Add to a region…' }).click();
      const offer = content(page).locator('.region-offer');
      await textIs(offer.locator('label'), 'Add 192.0.2.x to');
      await offer.locator('select').selectOption({ label: 'A new region' });
      await offer.getByRole('button', { name: 'Add' }).click();
      const added = content(page).locator('.region').nth(1);
      await added.getByLabel('Region name').fill('Sample Realm');
      await screenshotBoth(page, 'records-region-editor');
      await content(page).getByRole('button', { name: 'Save regions' }).click();
      await textIs(msg, 'Saved. New regions apply to the next datagram.');
      assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8')).servers, [OTHER, { id: 9, name: 'Sample Realm', hostIps: ['192.0.2'] }]);

      await host.command('feed');
      await eventually(async () => assert.equal((await host.api('GetSnapshot')).serverName, 'Sample Realm'));
      await eventually(async () => assert.equal(await notice.count(), 0));
      await finish(page);
    } finally {
      await host.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('mini meter', () => {
  test('"Mini meter" opens #mini in a window of its own, readable at 320×240', async () => {
    const dir = configDir([REALM]);
    const host = await startHost({ args: ['--config-dir', dir] });
    try {
      const page = await openPage(host);
      await host.command('feed');
      // The sample's fight is over once its gathering begins: the meter's ranks stand.
      const enc = await eventually(async () => {
        assert.ok((await host.api('GetGathering')).items.length > 0);
        const e = (await host.api('GetCombat')).encounters[0];
        assert.ok(e && e.participants.length > 0);
        return e;
      });
      await nav(page, 'Dungeon');
      const [mini] = await Promise.all([
        page.waitForEvent('popup'),
        actions(page).getByRole('link', { name: 'Mini meter' }).click(),
      ]);
      mini.problems = [];
      mini.on('pageerror', (e) => mini.problems.push(`pageerror: ${e.message}`));
      await mini.setViewportSize({ width: 320, height: 240 });
      await mini.waitForSelector('html[data-test-loaded]');
      assert.equal(new URL(mini.url()).hash, '#mini');
      const rows = mini.locator('.meter-row');
      // The party's rows: enemies do not rank among them.
      assert.ok(enc.participants.some((p) => !p.isParty && p.damageDealt > 0));
      const want = enc.participants.filter((p) => p.damageDealt > 0 && p.isParty).slice(0, 8);
      await eventually(async () => assert.deepEqual(
        await rows.evaluateAll((rs) => rs.map((r) => r.querySelector('.who').textContent)),
        want.map((p) => p.name)));
      const title = await mini.locator('.mini-title').textContent();
      assert.match(title, /^Encounter \d+/);
      // A fight still running under a minute gives no DPS figure yet.
      assert.equal(await mini.locator('.mini-figure.accent').textContent(),
        enc.active && enc.durationSeconds < 60 ? 'DPS estimating…' : `${enc.participants.filter((p) => p.isParty).reduce((t, p) => t + p.dps, 0).toLocaleString('en-GB', { minimumFractionDigits: 1, maximumFractionDigits: 1 })} DPS`);
      // Every row fits in 320×240 without scrolling.
      const box = await rows.last().boundingBox();
      assert.ok(box && box.y + box.height <= 240, JSON.stringify(box));
      await screenshot(mini, 'records-mini');
      assert.deepEqual(mini.problems, []);
      await finish(page);
    } finally {
      await host.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
