// The mini meter: the page at "#mini", in a small window of its own (the
// desktop window) or a popup (the web UI), and the link that opens it.
import { h, render } from '../dom.js';
import { ESTIMATE_AFTER_S, ESTIMATING, decimalFormat, fmtClock, fmtCount, list, num } from '../format.js';
import { S, call, quietly } from '../state.js';
import { meterRows, ownSide } from './combat.js';
import { partyMembers } from './party.js';

// The page at "#mini" shows the current encounter's top rows, its duration and
// DPS, small enough to sit over the game (readable at 320×240). It reads
// the meter once a second and keeps nothing else.
const MINI_ROWS = 8;
function openMiniMeter(ev) {
  if (window.orv && window.orv.transport === 'window') {
    if (ev) ev.preventDefault();
    quietly(call('OpenMiniMeter'));
    return;
  }
  const w = window.open('#mini', 'orvane-mini', 'popup,width=360,height=300');
  if (w && ev) ev.preventDefault();  // else the link opens it
}
export function miniLink() {
  const web = !(window.orv && window.orv.transport === 'window');
  return web
    ? h('a', { class: 'btn ghost', href: '#mini', target: 'orvane-mini', key: 'mini', onclick: openMiniMeter }, 'Mini meter')
    : h('button', { class: 'btn ghost', type: 'button', key: 'mini', onclick: openMiniMeter }, 'Mini meter');
}
function drawMini(root) {
  const encs = list(S.live.combat && S.live.combat.encounters);
  const enc = encs[0];
  if (!enc) {
    render(root, [h('div', { class: 'mini-empty', key: 'empty', text: 'No fight yet. The meter fills as soon as damage is dealt.' })]);
    return;
  }
  const local = partyMembers().find((m) => m.isLocal);
  const byDamage = list(enc.participants).filter((p) => num(p.damageDealt) > 0 && ownSide(p, local))
    .sort((a, b) => num(b.damageDealt) - num(a.damageDealt));
  const damage = byDamage.reduce((t, p) => t + num(p.damageDealt), 0);
  const dps = byDamage.reduce((t, p) => t + num(p.dps), 0);
  const estimating = !!enc.active && num(enc.durationSeconds) < ESTIMATE_AFTER_S;
  render(root, [
    h('div', { class: 'mini-head', key: 'head' },
      h('span', { class: 'mini-title', text: `Encounter ${fmtCount(enc.number)}${enc.active ? '' : ' (ended)'}` }),
      h('span', { class: 'mini-figure', title: 'Duration', text: fmtClock(num(enc.durationSeconds) * 1000) }),
      h('span', { class: 'mini-figure accent', title: 'DPS', text: estimating ? `DPS ${ESTIMATING}` : `${decimalFormat.format(dps)} DPS` })),
    byDamage.length === 0 ? h('div', { class: 'mini-empty', key: 'none', text: 'No damage by your party in this encounter.' })
      : h('div', { class: 'meter-block', key: 'damage' }, meterRows(byDamage.slice(0, MINI_ROWS), 'damageDealt', damage, false, estimating)),
  ]);
}
export function startMini() {
  document.documentElement.classList.add('mini');
  document.title = 'Orvane — Mini meter';
  const root = document.getElementById('app');
  root.classList.add('mini-root');
  const refresh = () => Promise.all([
    call('GetCombat').then((v) => { S.live.combat = v; }, () => {}),
    call('GetParty').then((v) => { S.live.party = v; }, () => {}),
  ]).then(() => {
    drawMini(root);
    document.documentElement.setAttribute('data-test-loaded', '');  // for the tests: the meter is drawn
  });
  refresh().then(() => setInterval(refresh, 1000));
}
