// The parts the views are built of: panels, tables of rows, tags, item
// cells, sortable headers, totals, live panels, erase and export buttons.
import { h, keyedList } from '../dom.js';
import { ESTIMATING, errorText, fmtCount, fmtTime, str } from '../format.js';
import { drawView, drawViewIf } from '../frame.js';
import { S, call, quietly } from '../state.js';

// The colour of a feed entry's kind.
const TAG_TONES = {
  offers: 'red', sell: 'red', dungeon: 'red',
  requests: 'green', buy: 'green', gather: 'green',
  gold: 'amber', mail: 'amber',
  history: 'accent', session: 'accent', trade: 'accent', party: 'accent',
  emv: 'violet', loot: 'violet',
};

export function panel(title, body, opts) {
  const o = opts || {};
  return h('section', { class: `panel${o.grow ? ' grow' : ''}`, key: o.key },
    h('h2', { class: 'panel-title', text: title }),
    h('div', { class: `panel-body${o.flush ? ' flush' : ''}` }, body));
}
export function empty(text) { return h('p', { class: 'empty', text }); }
export function tag(text, tone) { return h('span', { class: `tag${tone ? ` ${tone}` : ''}`, text }); }

// A small table (the detected characters).
export function table(key, columns, rows) {
  return h('table', { class: 'table', key },
    h('thead', null, h('tr', null, columns.map((c) => h('th', { class: c.cls, scope: 'col', text: c.title })))),
    rows);
}

// A long list as a table of rows (with the roles of a table), each row a
// grid of the list's columns (the `layout` class), so that the browser
// skips the rows that are out of view. `columns`: {title, cls}.
export function rowTable(key, layout, columns, body) {
  return h('div', { class: `rows ${layout}`, role: 'table', key },
    h('div', { class: 'row head', role: 'row' },
      columns.map((c) => h('div', { class: c.cls, role: 'columnheader', text: c.title }))),
    body);
}
export function row(odd, cells) {
  return h('div', { class: odd ? 'row odd' : 'row', role: 'row' }, cells);
}
export function cell(cls, text, kid) {
  return h('div', { class: cls, role: 'cell', text }, kid);
}
// Rows that never change once built (feed entries, log lines) are kept
// and matched by key on redraw.
export function keyedRows(items, build) {
  return keyedList('div', { class: 'row-group', role: 'rowgroup' }, items, (e) => e.__seq, build);
}

// Feed rows, newest first.
export function feedTable(entries, emptyText) {
  if (entries.length === 0) return empty(emptyText || 'No captures yet. Start Orvane Online (with capture running) to see market data flow in.');
  return rowTable('feed', 'cols-feed', [
    { title: 'Time', cls: 'time' }, { title: 'Kind' }, { title: 'Detail' }, { title: 'Count', cls: 'num' },
  ], keyedRows(entries, (e) => row(e.__seq % 2, [
    cell('time', fmtTime(e.time)),
    cell(null, null, tag(str(e.kind), TAG_TONES[e.kind])),
    feedDetail(e),
    cell('num', fmtCount(e.count))])));
}
// A feed entry's detail. An entry about one item ("itemId", its code) names
// the item last: by the catalog's name ("itemName"), also where the detail
// was written before the catalog knew it, with the code small beside it.
export function feedDetail(e) {
  const detail = str(e.detail);
  const code = str(e.itemId);
  if (!code) return h('div', { role: 'cell', text: detail, title: detail });
  const name = str(e.itemName);
  const shown = name && detail.endsWith(code) ? detail.slice(0, detail.length - code.length) + name : detail;
  return h('div', { role: 'cell', class: 'item', title: `${shown} (${code})` },
    h('span', { class: 'item-name', text: shown }),
    shown.endsWith(code) ? null : h('span', { class: 'item-code', text: code }));
}
// The last `max` entries of a list, newest first.
export function newestFirst(list, max) {
  const out = [];
  for (let i = list.length - 1; i >= 0 && out.length < max; i--) out.push(list[i]);
  return out;
}

// The top bar's capture switch.
export function captureControl() {
  const listening = !!S.snapshot.listening;
  return [
    listening ? h('span', { class: 'live', key: 'live' },
      h('span', { class: 'dot green pulse', 'aria-hidden': 'true' }), 'Capture running') : null,
    h('button', {
      class: `btn${listening ? ' danger' : ''}`, type: 'button', key: 'capture',
      onclick: () => quietly(call('ToggleCapture', !listening)),
    }, listening ? 'Stop Capture' : 'Start Capture'),
  ];
}

// ---- trades, mails and loot: sorting, search, totals

// A column header that sorts its table: a click sorts by it (time and
// figures highest first, item names A to Z), a second click reverses.
function sortHeader(view, c) {
  if (!c.sort) return h('div', { class: c.cls, role: 'columnheader', text: c.title });
  const cur = S.sort[view];
  const on = cur.key === c.sort;
  return h('div', { class: c.cls, role: 'columnheader', 'aria-sort': on ? (cur.dir > 0 ? 'ascending' : 'descending') : 'none' },
    h('button', {
      class: `sort${on ? ' on' : ''}`, type: 'button', 'data-sort': c.sort,
      onclick: () => {
        S.sort[view] = on ? { key: c.sort, dir: -cur.dir } : { key: c.sort, dir: c.sort === 'item' ? 1 : -1 };
        drawView();
      },
    }, c.title, on ? (cur.dir > 0 ? ' ▲' : ' ▼') : ''));
}
export function sortedTable(view, key, layout, columns, body) {
  return h('div', { class: `rows ${layout}`, role: 'table', key },
    h('div', { class: 'row head', role: 'row' }, columns.map((c) => sortHeader(view, c))),
    body);
}
// Sorts rows by the view's column; `keys` gives each sortable value of a row.
export function sortRows(view, rows, keys) {
  const { key, dir } = S.sort[view];
  const get = keys[key] || keys.time;
  return rows.map((r, i) => ({ r, i, v: get(r) })).sort((a, b) => {
    let d;
    if (typeof a.v === 'string' || typeof b.v === 'string') d = str(a.v).localeCompare(str(b.v));
    else d = (Number.isNaN(a.v) ? -Infinity : a.v) - (Number.isNaN(b.v) ? -Infinity : b.v);
    return d !== 0 ? d * dir : a.i - b.i;
  }).map((x) => x.r);
}
export function searchBox(view, label) {
  return h('input', {
    id: `${view}-search`, type: 'search', placeholder: 'Search items', value: S.search[view], autocomplete: 'off',
    'aria-label': label,
    oninput: (ev) => { S.search[view] = ev.target.value; drawView(); },
  });
}
export function itemMatches(view, code, name) {
  const needle = S.search[view].trim().toLowerCase();
  return needle === '' || code.toLowerCase().includes(needle) || name.toLowerCase().includes(needle);
}
// An item by its catalog name, with its code small beside it (and on hover).
export function itemCell(code, name) {
  const shown = name || code;
  return h('div', { role: 'cell', class: 'item', title: code || shown },
    h('span', { class: 'item-name', text: shown || '—' }),
    name && code && name !== code ? h('span', { class: 'item-code', text: code }) : null);
}
// Bought, sold, tax and net of the rows shown.
export function totalsBar(key, t, count) {
  return h('div', { class: 'totals', key, role: 'group', 'aria-label': 'Totals of the rows shown' },
    h('span', { class: 'totals-label', text: `Totals of ${fmtCount(count)} shown` }),
    miniTotal('Bought', t.bought, 'good'),
    miniTotal('Sold', t.sold, 'bad'),
    miniTotal('Tax', t.tax),
    miniTotal('Net', t.sold - t.tax - t.bought, t.sold - t.tax - t.bought < 0 ? 'bad' : 'good'));
}
function miniTotal(label, value, tone) {
  return h('span', { class: 'total' },
    h('span', { class: 'total-label', text: label }),
    h('span', { class: `total-value${tone ? ` ${tone}` : ''}`, text: fmtCount(value) }));
}

// ---- live views

export function liveEmpty(text) { return h('p', { class: 'live-empty', text }); }

export function livePanel(key, title, tools, body) {
  return h('section', { class: 'panel', key },
    h('div', { class: 'panel-head' }, h('h2', { class: 'live-title', text: title }), h('div', { class: 'panel-tools' }, tools)),
    h('div', { class: 'panel-body flush' }, body));
}
// A figure still being estimated is a word, set smaller so that it fits a
// narrow card whole.
export function miniCard(label, value, tone) {
  const cls = value === ESTIMATING ? 'estimate' : tone;
  return h('div', { class: 'card mini' },
    h('div', { class: 'card-label', text: label }),
    h('div', { class: `card-value${cls ? ` ${cls}` : ''}`, text: value }));
}

// An erasing button asks first: a click turns it into "Erase …?" with
// the confirming button and "Cancel".
export function eraseButton(key, label, question, onYes) {
  if (S.confirming !== key) {
    return h('button', {
      class: 'btn small ghost', type: 'button', key,
      onclick: () => { S.confirming = key; drawView(); },
    }, label);
  }
  return h('span', { class: 'confirm', key: `${key}-confirm`, role: 'group', 'aria-label': question },
    h('span', { class: 'confirm-text', text: question }),
    h('button', {
      class: 'btn small danger', type: 'button',
      onclick: () => { S.confirming = ''; onYes(); },
    }, label),
    h('button', {
      class: 'btn small ghost', type: 'button',
      onclick: () => { S.confirming = ''; drawView(); },
    }, 'Cancel'));
}

// "Export CSV": the program writes the file into the download folder and
// says where; the message stays on the view that asked.
export function exportCsv(kind, id) {
  const view = S.view;
  call('ExportCsv', kind, id || 0).then((r) => {
    S.exported = { view, text: `Saved to ${str(r && r.path)}`, tone: 'good' };
  }, (e) => {
    S.exported = { view, text: `Error: ${errorText(e)}`, tone: 'bad' };
  }).then(() => drawViewIf(view));
}
export function exportButton(kind, id) {
  return h('button', { class: 'btn ghost', type: 'button', key: `export-${kind}`, onclick: () => exportCsv(kind, id) }, 'Export CSV');
}
export function exportMessage() {
  const m = S.exported;
  if (m.view !== S.view || m.text === '') return null;
  return h('span', { class: `export-msg ${m.tone}`, key: 'export-msg', role: 'status', text: m.text, title: m.text });
}
