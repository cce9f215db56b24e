// Mails: the marketplace mails (sold and bought results), sortable and
// searchable, with the totals of the rows shown.
import { h } from '../dom.js';
import { fmtCount, fmtWhen, num, parseTime, str } from '../format.js';
import { els, fetchThen, setView } from '../frame.js';
import { cell, empty, exportButton, exportMessage, itemCell, itemMatches, panel, row, searchBox, sortRows, sortedTable, tag, totalsBar } from './widgets.js';

export function buildMails(gen) {
  if (!els.content.firstChild) setView([], [panel('Marketplace Mails', empty('Loading…'), { key: 'mails' })]);
  fetchThen(gen, 'GetMails', [], (got) => {
    const mails = Array.isArray(got) ? got.filter((m) => m && typeof m === 'object') : [];
    const shown = sortRows('mails', mails.filter((m) => itemMatches('mails', str(m.itemId), str(m.itemName))), {
      time: (m) => parseTime(m.received),
      item: (m) => str(m.itemName) || str(m.itemId),
      amount: (m) => (m.isSet === false ? NaN : num(m.partialAmount)),
      silver: (m) => (m.isSet === false ? NaN : num(m.totalSilver)),
    });
    const totals = { bought: 0, sold: 0, tax: 0 };
    for (const m of shown) {
      if (m.isSet === false) continue;
      if (num(m.auctionType) === 1) {
        totals.sold += num(m.totalSilver);
        totals.tax += num(m.totalTaxes);
      } else totals.bought += num(m.totalSilver);
    }
    let body;
    if (mails.length === 0) body = empty('No mails captured yet. Open your in-game marketplace mailbox to collect sold/bought summaries.');
    else if (shown.length === 0) body = empty('No mail matches the search.');
    else {
      body = [totalsBar('mail-totals', totals, shown.length), sortedTable('mails', 'mails', 'cols-mails', [
        { title: 'Received', cls: 'time', sort: 'time' }, { title: 'Side' }, { title: 'Item', sort: 'item' },
        { title: 'Filled', cls: 'num', sort: 'amount' }, { title: 'Unit (silver)', cls: 'num' },
        { title: 'Total (silver)', cls: 'num', sort: 'silver' },
      ], h('div', { class: 'row-group', role: 'rowgroup' }, shown.map((m, i) => row(i % 2, [
        cell('time', fmtWhen(m.received)),
        cell(null, null, num(m.auctionType) === 1 ? tag('Sold', 'red') : tag('Bought', 'green')),
        itemCell(str(m.itemId), str(m.itemName)),
        // A mail whose contents the game has not sent yet (it was never opened).
        ...(m.isSet === false ? [h('div', { role: 'cell', class: 'unread', text: 'not read yet' })] : [
          cell('num', `${fmtCount(m.partialAmount)}/${fmtCount(m.totalAmount)}`),
          cell('num', fmtCount(m.unitSilver)),
          cell('num', fmtCount(m.totalSilver))])]))))];
    }
    setView([exportMessage(), mails.length ? searchBox('mails', 'Search mails') : null, exportButton('mails')],
      [panel('Marketplace Mails', body, { flush: true, key: 'mails' })]);
  });
}
