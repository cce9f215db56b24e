// The Gathering view's live panel: the current run's items and value.
import { h } from '../dom.js';
import { ESTIMATE_AFTER_S, ESTIMATING, fmtClock, fmtCount, list, num, str } from '../format.js';
import { afterCall } from '../frame.js';
import { S } from '../state.js';
import { cell, eraseButton, itemCell, liveEmpty, livePanel, miniCard, row, rowTable, tag } from './widgets.js';

export function buildGathering() {
  const g = S.live.gathering || {};
  const items = list(g.items).slice().sort((a, b) => num(b.value) - num(a.value) || num(b.amount) - num(a.amount));
  const reset = eraseButton('reset-gathering', 'Reset', 'Erase this gathering run?', () => afterCall('ResetGathering'));
  return livePanel('run', 'Gathering run', reset, [
    h('div', { class: 'mini-grid' },
      miniCard('Run time', fmtClock(num(g.elapsedSeconds) * 1000)),
      miniCard('Gathered', fmtCount(g.totalAmount)),
      miniCard('Value (silver)', fmtCount(g.totalValue), 'accent'),
      miniCard('Silver / hour', g.active && num(g.elapsedSeconds) < ESTIMATE_AFTER_S ? ESTIMATING : fmtCount(g.silverPerHour), 'good')),
    items.length === 0 ? liveEmpty('Nothing gathered in this run yet.') : rowTable('gather-items', 'cols-gather', [
      { title: 'Item' }, { title: 'Source' }, { title: 'Amount', cls: 'num' }, { title: 'Value (silver)', cls: 'num' },
    ], h('div', { class: 'row-group', role: 'rowgroup' }, items.map((it, i) => row(i % 2, [
      itemCell(str(it.itemCode), str(it.name)),
      cell(null, null, tag(str(it.source), it.source === 'fishing' ? 'accent' : 'green')),
      cell('num', fmtCount(it.amount)),
      cell('num', fmtCount(it.value))])))),
  ]);
}
