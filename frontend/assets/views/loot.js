// The Loot view's live panel: the loot log, filtered by looter and sortable,
// with the totals per looter.
import { h } from '../dom.js';
import { fmtCount, fmtWhen, list, num, parseTime, str } from '../format.js';
import { afterCall, drawView } from '../frame.js';
import { S } from '../state.js';
import { cell, eraseButton, itemCell, liveEmpty, livePanel, row, rowTable, sortRows, sortedTable } from './widgets.js';

// A value of 0 means the item's price is not known (no estimate seen yet).
function lootValue(v) { return num(v) > 0 ? fmtCount(v) : 'no price'; }

export function buildLoot() {
  const records = list(S.live.loot && S.live.loot.records).filter((r) => r && typeof r === 'object');
  const needle = S.lootFilter.trim().toLowerCase();
  const filtered = needle === '' ? records : records.filter((r) => str(r.player).toLowerCase().includes(needle));
  const shown = sortRows('loot', filtered, {
    time: (r) => parseTime(r.time),
    item: (r) => str(r.item),
    amount: (r) => num(r.amount),
    silver: (r) => num(r.value),
  });
  const tools = [
    h('label', { class: 'inline-label', for: 'loot-filter', text: 'Looter' }),
    h('input', {
      id: 'loot-filter', type: 'search', placeholder: 'Filter by name', value: S.lootFilter, autocomplete: 'off',
      oninput: (ev) => { S.lootFilter = ev.target.value; drawView(); },
    }),
    eraseButton('clear-loot', 'Clear', 'Erase the loot log?', () => afterCall('ClearLoot')),
  ];
  let body;
  if (records.length === 0) body = liveEmpty('The loot log is empty.');
  else if (shown.length === 0) body = liveEmpty('No loot by a matching looter.');
  else {
    body = [looterTotals(shown), sortedTable('loot', 'loot-log', 'cols-loot', [
      { title: 'Time', cls: 'time', sort: 'time' }, { title: 'Who' }, { title: 'Item', sort: 'item' },
      { title: 'Amount', cls: 'num', sort: 'amount' }, { title: 'Value (silver)', cls: 'num', sort: 'silver' }, { title: 'From' },
    ], h('div', { class: 'row-group', role: 'rowgroup' }, shown.map((r, i) => row(i % 2, [
      cell('time', fmtWhen(r.time)),
      h('div', { role: 'cell', text: str(r.player), title: str(r.player) }),
      itemCell(str(r.itemCode), str(r.item)),
      cell('num', fmtCount(r.amount)),
      cell(num(r.value) > 0 ? 'num' : 'num dim', lootValue(r.value)),
      h('div', { role: 'cell', class: 'dim', text: str(r.source), title: str(r.source) })]))))];
  }
  return livePanel('loot-table', 'Loot log', tools, body);
}

// Per looter: items picked up, their value and how many had no price, for
// splitting the loot.
function looterTotals(records) {
  const by = new Map();
  for (const r of records) {
    const who = str(r.player) || '—';
    const t = by.get(who) || { who, amount: 0, value: 0, unpriced: 0 };
    t.amount += num(r.amount);
    t.value += num(r.value);
    if (num(r.value) <= 0) t.unpriced += 1;
    by.set(who, t);
  }
  const rows = Array.from(by.values()).sort((a, b) => b.value - a.value || b.amount - a.amount);
  return h('div', { class: 'looters', key: 'looters' },
    h('h3', { class: 'looters-title', text: 'Per looter' }),
    rowTable('looter-totals', 'cols-looters', [
      { title: 'Looter' }, { title: 'Items', cls: 'num' }, { title: 'Value (silver)', cls: 'num' }, { title: 'No price', cls: 'num' },
    ], h('div', { class: 'row-group', role: 'rowgroup' }, rows.map((t, i) => row(i % 2, [
      h('div', { role: 'cell', text: t.who, title: t.who }),
      cell('num', fmtCount(t.amount)),
      cell('num', fmtCount(t.value)),
      cell('num', t.unpriced ? fmtCount(t.unpriced) : '—')])))));
}
