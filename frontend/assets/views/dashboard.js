// Dashboard: the upload and sync counters, the party and the latest captures.
import { h } from '../dom.js';
import { fmtCount, num } from '../format.js';
import { setView } from '../frame.js';
import { RECENT_MAX, S, signedIn } from '../state.js';
import { partyCard } from './party.js';
import { captureControl, feedTable, newestFirst, panel } from './widgets.js';

function statCard(label, value, tone) {
  return h('div', { class: 'card' },
    h('div', { class: 'card-label', text: label }),
    h('div', { class: `card-value${tone ? ` ${tone}` : ''}`, text: fmtCount(value) }));
}

export function buildDashboard() {
  const st = S.stats;
  const us = S.userStats;
  setView(captureControl(), [
    h('div', { class: 'grid', key: 'upload-cards' },
      statCard('Market Orders', st.marketOrders, 'accent'),
      statCard('Item History', st.marketHistory),
      statCard('Gold Prices', st.goldPrices, 'good'),
      statCard('Est. Values', st.emv),
      statCard('Queued', st.queued),
      statCard('Failed', st.failed, num(st.failed) !== 0 ? 'bad' : '')),
    h('h2', { class: 'section-heading', key: 'synced-heading' }, 'Your data synced',
      signedIn() ? null : h('span', { class: 'muted', text: '(sign in to sync)' })),
    h('div', { class: 'grid', key: 'sync-cards' },
      statCard('Trades', us.trades),
      statCard('Mails', us.mails),
      statCard('Gathering', us.gathering),
      statCard('Dungeon', us.dungeon),
      statCard('Loot', us.loot),
      statCard('Party', us.party),
      statCard('Specs', us.specs)),
    partyCard(),
    panel('Recent Captures', feedTable(newestFirst(S.feed, RECENT_MAX)), { flush: true, key: 'recent' }),
  ]);
}
