// Trades: the player's instant buys and sells and filled orders, sortable
// and searchable, with the totals of the rows shown.
import { h } from '../dom.js';
import { fmtCount, fmtWhen, num, parseTime, str } from '../format.js';
import { els, fetchThen, setView } from '../frame.js';
import { cell, empty, exportButton, exportMessage, itemCell, itemMatches, panel, row, searchBox, sortRows, sortedTable, tag, totalsBar } from './widgets.js';

export function buildTrades(gen) {
  if (!els.content.firstChild) setView([], [panel('Trades', empty('Loading…'), { key: 'trades' })]);
  fetchThen(gen, 'GetTrades', [], (got) => {
    const trades = Array.isArray(got) ? got.filter((t) => t && typeof t === 'object') : [];
    const shown = sortRows('trades', trades.filter((t) => itemMatches('trades', str(t.itemId), str(t.itemName))), {
      time: (t) => parseTime(t.dateTime),
      item: (t) => str(t.itemName) || str(t.itemId),
      amount: (t) => num(t.amount),
      silver: (t) => num(t.amount) * num(t.unitSilver),
    });
    const totals = { bought: 0, sold: 0, tax: 0 };
    for (const t of shown) {
      const value = num(t.amount) * num(t.unitSilver);
      if (num(t.operation) === 0) totals.bought += value;
      else {
        totals.sold += value;
        totals.tax += value * num(t.salesTaxesPercent) / 100;
      }
    }
    let body;
    if (trades.length === 0) body = empty('No trades captured yet. Instant buys/sells and filled market orders (from mail) appear here.');
    else if (shown.length === 0) body = empty('No trade matches the search.');
    else {
      body = [totalsBar('trade-totals', totals, shown.length), sortedTable('trades', 'trades', 'cols-trades', [
        { title: 'Time', cls: 'time', sort: 'time' }, { title: 'Op' }, { title: 'Type' },
        { title: 'Item', sort: 'item' }, { title: 'Qty', cls: 'num', sort: 'amount' },
        { title: 'Unit (silver)', cls: 'num' }, { title: 'Total (silver)', cls: 'num', sort: 'silver' },
      ], h('div', { class: 'row-group', role: 'rowgroup' }, shown.map((t, i) => row(i % 2, [
        cell('time', fmtWhen(t.dateTime)),
        cell(null, null, num(t.operation) === 0 ? tag('BUY', 'green') : tag('SELL', 'red')),
        cell(null, num(t.type) === 0 ? 'Instant' : 'Order'),
        itemCell(str(t.itemId), str(t.itemName)),
        cell('num', fmtCount(t.amount)),
        cell('num', fmtCount(t.unitSilver)),
        cell('num', fmtCount(num(t.amount) * num(t.unitSilver)))]))))];
    }
    setView([exportMessage(), trades.length ? searchBox('trades', 'Search trades') : null, exportButton('trades')],
      [panel('Trades', body, { flush: true, key: 'trades' })]);
  });
}
