// The Dungeon view's history: the finished encounters the program keeps, a
// page at a time, filtered by zone or name; one opens as a stored meter.
import { h } from '../dom.js';
import { errorText, fmtClock, fmtCount, fmtDate, list, num, str } from '../format.js';
import { drawView, drawViewIf } from '../frame.js';
import { S, call, quietly } from '../state.js';
import { meterBody, partySwitch } from './combat.js';
import { cell, exportCsv, livePanel, rowTable } from './widgets.js';

const HISTORY_PAGE = 20;

// Loads the shown page of the history; `seen` is the live meter's newest
// encounter number, so that the list is read again once a fight has ended.
function loadHistory() {
  const hs = S.history;
  const encs = list(S.live.combat && S.live.combat.encounters);
  hs.seen = encs.length ? num(encs[0].number) : 0;
  const asked = { filter: hs.filter, offset: hs.offset };
  return call('GetEncounterHistory', hs.offset, HISTORY_PAGE, hs.filter).then((page) => {
    if (asked.filter !== hs.filter || asked.offset !== hs.offset) return;
    hs.page = page && typeof page === 'object' ? page : { total: 0, items: [] };
    hs.error = '';
  }, (e) => { hs.error = errorText(e); hs.page = hs.page || { total: 0, items: [] }; })
    .then(() => drawViewIf('dungeon'));
}
function openStored(id) {
  call('GetStoredEncounter', id).then((enc) => {
    S.history.open = enc && typeof enc === 'object' ? enc : null;
    drawViewIf('dungeon');
  }, (e) => { S.history.error = errorText(e); drawViewIf('dungeon'); });
}
function deleteStored(id) {
  call('DeleteStoredEncounter', id).then(() => {
    if (S.history.open && num(S.history.open.id) === id) S.history.open = null;
    return loadHistory();
  }, (e) => { S.history.error = errorText(e); drawViewIf('dungeon'); });
}

// The meter of one stored encounter, drawn as the live one.
function storedMeter(enc) {
  const id = num(enc.id);
  return h('div', { class: 'stored-meter', key: `stored-${id}` },
    h('div', { class: 'stored-head' },
      h('span', { class: 'stored-title', text: `${str(enc.zone) || 'Unknown zone'} · ${fmtDate(enc.startedAt)}` }),
      partySwitch(),
      h('button', { class: 'btn small ghost', type: 'button', onclick: () => exportCsv('encounter', id) }, 'Export CSV'),
      h('button', { class: 'btn small danger', type: 'button', onclick: () => deleteStored(id) }, 'Delete'),
      h('button', { class: 'btn small ghost', type: 'button', onclick: () => { S.history.open = null; drawView(); } }, 'Close')),
    ...meterBody(enc));
}

export function historyPanel() {
  const hs = S.history;
  const encs = list(S.live.combat && S.live.combat.encounters);
  const newest = encs.length ? num(encs[0].number) : 0;
  if (hs.page === null || hs.seen !== newest) {
    hs.seen = newest;
    quietly(loadHistory());
  }
  const page = hs.page || { total: 0, items: [] };
  const items = list(page.items);
  const total = num(page.total);
  const tools = [
    h('input', {
      id: 'history-filter', type: 'search', placeholder: 'Filter by zone or name', value: hs.filter, autocomplete: 'off',
      'aria-label': 'Filter the history',
      oninput: (ev) => { hs.filter = ev.target.value; hs.offset = 0; quietly(loadHistory()); },
    }),
  ];
  let body;
  const none = (text) => h('p', { class: 'history-empty', text });
  if (hs.page === null) body = none('Loading…');
  else if (items.length === 0) {
    body = none(hs.filter.trim() !== '' ? 'No stored encounter matches.'
      : 'No finished encounters yet. Every fight is kept here once it ends.');
  } else {
    body = rowTable('history', 'cols-history', [
      { title: 'Started', cls: 'time' }, { title: 'Zone' }, { title: 'Duration', cls: 'num' },
      { title: 'Damage', cls: 'num' }, { title: 'Fame', cls: 'num' }, { title: 'Silver', cls: 'num' }, { title: 'Top' },
    ], h('div', { class: 'row-group', role: 'rowgroup' }, items.map((it, i) => h('div', {
      class: `row${i % 2 ? ' odd' : ''}${hs.open && num(hs.open.id) === num(it.id) ? ' selected' : ''} clickable`,
      role: 'row', tabindex: '0', key: `h${num(it.id)}`,
      onclick: () => openStored(num(it.id)),
      onkeydown: (ev) => { if (ev.key === 'Enter') openStored(num(it.id)); },
    }, [
      cell('time', fmtDate(it.startedAt)),
      h('div', { role: 'cell', text: str(it.zone) || '—', title: str(it.zone) }),
      cell('num', fmtClock(num(it.durationSeconds) * 1000)),
      cell('num', fmtCount(it.damage)),
      cell('num', fmtCount(it.fame)),
      cell('num', fmtCount(it.silver)),
      h('div', { role: 'cell', text: str(it.top) || '—', title: str(it.top) })]))));
  }
  const pager = total > HISTORY_PAGE ? h('div', { class: 'pager' },
    h('button', {
      class: 'btn small ghost', type: 'button', disabled: hs.offset === 0,
      onclick: () => { hs.offset = Math.max(0, hs.offset - HISTORY_PAGE); quietly(loadHistory()); },
    }, 'Newer'),
    h('span', { class: 'dim', text: `${fmtCount(hs.offset + 1)}–${fmtCount(Math.min(total, hs.offset + HISTORY_PAGE))} of ${fmtCount(total)}` }),
    h('button', {
      class: 'btn small ghost', type: 'button', disabled: hs.offset + HISTORY_PAGE >= total,
      onclick: () => { hs.offset += HISTORY_PAGE; quietly(loadHistory()); },
    }, 'Older')) : null;
  return livePanel('history', 'History', tools, [
    hs.error ? h('p', { class: 'error-text', text: hs.error }) : null,
    hs.open ? storedMeter(hs.open) : null,
    body,
    pager,
  ]);
}
