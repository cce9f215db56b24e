// The combat meter of the Dungeon view: an encounter's figures and its
// damage and healing rows, live or stored; the mini meter draws its rows too.
import { h, rowList, setText } from '../dom.js';
import { ESTIMATE_AFTER_S, ESTIMATING, decimalFormat, fmtClock, fmtCount, fmtWhen, list, num, parseTime, percentFormat, str } from '../format.js';
import { afterCall, drawView, redrawPanel } from '../frame.js';
import { S } from '../state.js';
import { partyMembers } from './party.js';
import { eraseButton, liveEmpty, livePanel, miniCard } from './widgets.js';

// The meter names the player's own entity "entity:<object id>"; the party
// roster (`local`: its local member) knows that object id with the
// player's name.
// Another entity the meter could not name is "Unknown #<id>".
function playerLabel(name, local) {
  const n = str(name);
  if (!n.startsWith('entity:')) return n;
  const own = local && str(local.name) !== '' && n === `entity:${str(local.objectId)}`;
  if (own) return str(local.name);
  return `Unknown #${n.slice('entity:'.length)}`;
}
// The party's rows and the player's own: what the meter shows unless "All".
export function ownSide(p, local) {
  if (p.isParty) return true;
  if (!local || str(local.name) === '') return false;
  const n = str(p.name);
  return n === str(local.name) || n === `entity:${str(local.objectId)}`;
}

// A meter row: rank and name, the bar (a role="meter" track with a fill
// moved left by the part it leaves out, set through the CSSOM: the
// content security policy refuses style attributes), amount, DPS and
// share. An update compares with the row's last item and writes only what
// changed.
function meterRow() {
  const q = {
    rank: h('span', { class: 'rank' }),
    who: h('span', { class: 'who' }),
    bar: h('div', { class: 'bar', role: 'meter', 'aria-valuemin': '0' }),
    fill: h('div', { class: 'fill' }),
    amount: h('div', { class: 'num amount', role: 'cell' }),
    dps: h('div', { role: 'cell' }),
    share: h('div', { class: 'num share', role: 'cell' }),
    last: {},
  };
  q.name = h('div', { class: 'meter-name', role: 'cell' }, q.rank, q.who);
  q.bar.appendChild(q.fill);
  const row = h('div', { class: 'meter-row', role: 'row' },
    q.name, h('div', { class: 'meter-bar', role: 'cell' }, q.bar), q.amount, q.dps, q.share);
  row.__parts = q;
  return row;
}
function updateMeterRow(row, it) {
  const q = row.__parts;
  const was = q.last;
  q.last = it;
  if (was.party !== it.party) row.classList.toggle('party', it.party);
  if (was.rank !== it.rank) setText(q.rank, it.rank);
  if (was.name !== it.name) {
    setText(q.who, it.name);
    q.name.title = it.name;
    q.bar.setAttribute('aria-label', it.name);
  }
  if (was.value !== it.value) q.bar.setAttribute('aria-valuenow', it.value);
  if (was.top !== it.top) q.bar.setAttribute('aria-valuemax', it.top);
  if (was.filled !== it.filled) q.fill.style.translate = `${(it.filled - 1) * 100}%`;
  if (was.amount !== it.amount) setText(q.amount, it.amount);
  if (was.dps !== it.dps) {
    if (it.dps === null) q.dps.removeAttribute('class');
    else if (typeof was.dps !== 'string') q.dps.className = 'num dps';
    setText(q.dps, it.dps === null ? '' : it.dps);
  }
  if (was.share !== it.share) setText(q.share, it.share);
}
export function meterRows(rows, field, total, heal, estimating) {
  const top = rows.length ? Math.max(1, num(rows[0][field])) : 1;
  const local = partyMembers().find((m) => m.isLocal);
  return rowList('div', { class: `meter${heal ? ' heal' : ''}`, role: 'table' }, rows.map((p, i) => {
    const v = num(p[field]);
    return {
      rank: `${i + 1}`,
      name: playerLabel(p.name, local),
      party: !!p.isParty,
      value: String(v),
      top: String(top),
      filled: Math.min(1, Math.max(0, v / top)),
      amount: fmtCount(v),
      dps: heal ? null : (estimating ? ESTIMATING : decimalFormat.format(num(p.dps))),
      share: percentFormat.format(total > 0 ? v / total : 0),
    };
  }), meterRow, updateMeterRow);
}
function meterHead(first, heal) {
  return h('div', { class: `meter-row head${heal ? ' heal' : ''}`, role: 'row' },
    h('div', { role: 'columnheader', text: first }), h('div', { role: 'columnheader' }),
    h('div', { class: 'num', role: 'columnheader', text: heal ? 'Healing' : 'Damage' }),
    h('div', { class: 'num', role: 'columnheader', text: heal ? '' : 'DPS' }),
    h('div', { class: 'num', role: 'columnheader', text: 'Share' }));
}

function encounterOption() { return h('option'); }
function updateEncounterOption(o, it) {
  if (o.value !== it.value) o.value = it.value;
  setText(o, it.text);
}

function encounterText(e, i) {
  const zone = str(e.zone);
  const started = parseTime(e.startedAt);
  return [`Encounter ${fmtCount(e.number)}${e.active ? ' (current)' : ''}`,
    zone, Number.isNaN(started) ? '' : fmtWhen(e.startedAt),
    fmtClock(num(e.durationSeconds) * 1000)].filter((x) => x !== '').join(' · ');
}

export function buildCombat() {
  const encs = list(S.live.combat && S.live.combat.encounters);
  const reset = eraseButton('reset-combat', 'Reset', 'Erase every encounter of the meter?',
    () => { S.encounter = 0; afterCall('ResetCombat'); });
  if (encs.length === 0) {
    return livePanel('meter', 'Combat meter', reset,
      liveEmpty('No combat recorded yet. Damage and healing of every fight appear here.'));
  }
  const enc = encs.find((e) => num(e.number) === S.encounter) || encs[0];
  const select = rowList('select', {
    id: 'encounter', value: String(enc === encs[0] ? 0 : num(enc.number)),
    onchange: (ev) => { S.encounter = Number(ev.target.value); redrawPanel('meter', buildCombat); },
  }, encs.map((e, i) => ({
    value: String(i === 0 ? 0 : num(e.number)),
    text: encounterText(e, i),
  })), encounterOption, updateEncounterOption);
  return livePanel('meter', 'Combat meter', [
    partySwitch(),
    h('label', { class: 'inline-label', for: 'encounter', text: 'Encounter' }), select, reset,
  ], meterBody(enc));
}

// "Party" (the party and the player) or "All" (enemies and strangers too).
export function partySwitch() {
  const choice = (all, label) => h('button', {
    class: `seg${S.meterAll === all ? ' on' : ''}`, type: 'button', 'aria-pressed': S.meterAll === all ? 'true' : 'false',
    onclick: () => { S.meterAll = all; drawView(); },
  }, label);
  return h('span', { class: 'segmented', role: 'group', 'aria-label': 'Whose rows' }, choice(false, 'Party'), choice(true, 'All'));
}

// An encounter's cards and its damage and healing rows, live or stored.
export function meterBody(enc) {
  const local = partyMembers().find((m) => m.isLocal);
  const everyone = list(enc.participants);
  const parts = S.meterAll ? everyone : everyone.filter((p) => ownSide(p, local));
  // The rates of a running fight shorter than a minute are not yet worth a figure.
  const estimating = !!enc.active && num(enc.durationSeconds) < ESTIMATE_AFTER_S;
  const byDamage = parts.filter((p) => num(p.damageDealt) > 0).sort((a, b) => num(b.damageDealt) - num(a.damageDealt));
  const byHealing = parts.filter((p) => num(p.healingDone) > 0).sort((a, b) => num(b.healingDone) - num(a.healingDone));
  const damage = byDamage.reduce((t, p) => t + num(p.damageDealt), 0);
  const healing = byHealing.reduce((t, p) => t + num(p.healingDone), 0);
  // The rows' DPS use the encounter's exact duration; the total is their sum.
  const dps = byDamage.reduce((t, p) => t + num(p.dps), 0);
  return [
    h('div', { class: 'mini-grid' },
      miniCard('Duration', fmtClock(num(enc.durationSeconds) * 1000)),
      miniCard('Damage', fmtCount(damage), 'accent'),
      miniCard('DPS', estimating ? ESTIMATING : decimalFormat.format(dps)),
      miniCard('Fame', fmtCount(enc.fame), 'good'),
      miniCard('Silver', fmtCount(enc.silver))),
    byDamage.length === 0 ? liveEmpty(!S.meterAll && everyone.some((p) => num(p.damageDealt) > 0)
      ? 'No damage by your party in this encounter. "All" shows everyone.' : 'No damage in this encounter.')
      : h('div', { class: 'meter-block', key: 'damage' }, meterHead('Damage dealt'), meterRows(byDamage, 'damageDealt', damage, false, estimating)),
    byHealing.length === 0 ? null
      : h('div', { class: 'meter-block', key: 'healing' }, meterHead('Healing done', true), meterRows(byHealing, 'healingDone', healing, true)),
  ];
}
