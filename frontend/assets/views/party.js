// The party as the program last sent it: the dashboard's card, and the
// player's own entry, which the meter needs to name the player.
import { h } from '../dom.js';
import { list, str } from '../format.js';
import { S } from '../state.js';
import { tag } from './widgets.js';

export function partyMembers() {
  const members = list(S.live.party && S.live.party.members).slice();
  members.sort((a, b) => (b.isLocal ? 1 : 0) - (a.isLocal ? 1 : 0));
  return members;
}
export function partyCard() {
  const members = partyMembers();
  return h('section', { class: 'panel party-card', key: 'party' },
    h('h2', { class: 'live-title', text: 'Party' }),
    h('div', { class: 'panel-body' }, members.length === 0
      ? h('p', { class: 'live-empty', text: 'No party yet. Your party appears here once you enter a zone.' })
      : h('ul', { class: 'roster' }, members.map((m) => h('li', { class: m.isLocal ? 'member local' : 'member' },
        h('span', { class: 'dot green', 'aria-hidden': 'true' }),
        h('span', { class: 'member-name', text: str(m.name) }),
        m.isLocal ? tag('you', 'accent') : null)))));
}
