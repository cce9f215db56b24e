// The settings' region editor: which game servers (by the first three
// numbers of their address) belong to which region, and the servers of no
// region that the capture has seen.
import { h } from '../dom.js';
import { errorText, fmtCount, fmtTime, list, num, str } from '../format.js';
import { drawView, drawViewIf } from '../frame.js';
import { S, call, refreshLive } from '../state.js';

// An address prefix: the first three numbers of an IPv4 address.
export const PREFIX_RE = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$/;

function regionsDraft() {
  if (!S.regions) {
    S.regions = list(S.config && S.config.servers).map((r) => ({
      id: num(r.id), name: str(r.name), hostIps: list(r.hostIps).map(str), adding: '',
    }));
  }
  return S.regions;
}
function nextRegionId() {
  return regionsDraft().reduce((m, r) => Math.max(m, num(r.id)), 0) + 1;
}
function addPrefix(region, text) {
  const p = str(text).trim();
  if (p === '') return;
  if (!region.hostIps.includes(p)) region.hostIps.push(p);
  region.adding = '';
  S.regionMessage = '';
}
// Offered by the diagnostics: the editor opens with the prefix filled in.
export function offerPrefix(prefix) {
  S.regionAdd = prefix;
  const regions = regionsDraft();
  S.regionAddTo = regions.length ? num(regions[0].id) : 0;
  drawViewIf('settings');
  const el = document.getElementById('region-add-to');
  if (el) {
    el.scrollIntoView({ block: 'center' });
    el.focus();
  }
}
function saveRegions() {
  const regions = regionsDraft();
  const bad = [];
  for (const r of regions) for (const p of r.hostIps) if (!PREFIX_RE.test(p)) bad.push(p);
  if (bad.length) {
    S.regionMessage = `Error: ${bad.join(', ')} is not an address prefix (three numbers 0-255 with dots, like 100.64.9)`;
    S.regionTone = 'bad';
    drawViewIf('settings');
    return;
  }
  const servers = regions.map((r) => ({ id: num(r.id), name: str(r.name).trim(), hostIps: r.hostIps.slice() }));
  const sent = Object.assign({}, S.config, { servers });
  call('SaveConfig', sent).then((text) => {
    const err = str(text);
    if (err === '') S.config = Object.assign({}, S.config, { servers });
    S.regionMessage = err !== '' ? `Error: ${err}` : 'Saved. New regions apply to the next datagram.';
    S.regionTone = err !== '' ? 'bad' : 'good';
    drawViewIf('settings');
    // A prefix that has a region now is no longer offered.
    if (err === '') refreshLive().then((same) => { if (same) drawViewIf('settings'); });
  }, (e) => {
    S.regionMessage = `Error: ${errorText(e)}`;
    S.regionTone = 'bad';
    drawViewIf('settings');
  });
}

function regionRow(r, i) {
  const regions = regionsDraft();
  return h('li', { class: 'region', key: `region-${i}` },
    h('div', { class: 'region-head' },
      h('input', {
        class: 'region-id', type: 'number', min: '1', step: '1', value: String(r.id), 'aria-label': 'Region number',
        oninput: (ev) => { r.id = Number(ev.target.value) || 0; },
      }),
      h('input', {
        class: 'region-name', type: 'text', value: r.name, placeholder: 'Region name', 'aria-label': 'Region name',
        oninput: (ev) => { r.name = ev.target.value; },
      }),
      h('button', {
        class: 'btn small danger', type: 'button', title: 'Remove this region',
        onclick: () => { regions.splice(i, 1); drawView(); },
      }, 'Remove')),
    h('div', { class: 'prefixes' },
      r.hostIps.length === 0 ? h('span', { class: 'hint', text: 'No prefix yet.' }) : null,
      r.hostIps.map((p, j) => h('span', { class: `prefix${PREFIX_RE.test(p) ? '' : ' bad'}`, key: `p-${p}` },
        h('span', { text: `${p}.x` }),
        h('button', {
          class: 'chip-x', type: 'button', 'aria-label': `Remove ${p}`, title: 'Remove',
          onclick: () => { r.hostIps.splice(j, 1); drawView(); },
        }, '×'))),
      h('input', {
        class: 'prefix-input', type: 'text', value: r.adding, placeholder: '100.64.9', 'aria-label': 'New prefix',
        oninput: (ev) => { r.adding = ev.target.value; },
        onkeydown: (ev) => { if (ev.key === 'Enter') { addPrefix(r, r.adding); drawView(); } },
      }),
      h('button', { class: 'btn small ghost', type: 'button', onclick: () => { addPrefix(r, r.adding); drawView(); } }, 'Add prefix')));
}

export function regionsPanel() {
  const regions = regionsDraft();
  const offer = S.regionAdd !== '' ? h('div', { class: 'region-offer', key: 'region-offer' },
    h('label', { for: 'region-add-to', text: `Add ${S.regionAdd}.x to` }),
    h('select', {
      id: 'region-add-to', value: String(S.regionAddTo),
      onchange: (ev) => { S.regionAddTo = Number(ev.target.value); },
    }, regions.map((r) => h('option', { value: String(num(r.id)), key: `o-${num(r.id)}` }, str(r.name) || `Region ${num(r.id)}`)),
    h('option', { value: '0', key: 'o-new' }, 'A new region')),
    h('button', {
      class: 'btn small', type: 'button', id: 'region-add-confirm',
      onclick: () => {
        let r = regions.find((x) => num(x.id) === S.regionAddTo);
        if (!r) {
          r = { id: nextRegionId(), name: 'New region', hostIps: [], adding: '' };
          regions.push(r);
        }
        addPrefix(r, S.regionAdd);
        S.regionAdd = '';
        drawView();
      },
    }, 'Add'),
    h('button', { class: 'btn small ghost', type: 'button', onclick: () => { S.regionAdd = ''; drawView(); } }, 'Cancel')) : null;
  return h('section', { class: 'panel', key: 'regions', id: 'regions' },
    h('h2', { class: 'panel-title', text: 'Server regions' }),
    h('div', { class: 'panel-body' },
      h('p', { class: 'hint', text: 'The game region is known from the address of its servers: the first three numbers of it.' }),
      offer,
      h('ul', { class: 'region-list' }, regions.map(regionRow)),
      h('div', { class: 'save-row' },
        h('button', {
          class: 'btn small ghost', type: 'button',
          onclick: () => { regions.push({ id: nextRegionId(), name: '', hostIps: [], adding: '' }); drawView(); },
        }, 'Add region'),
        h('button', { class: 'btn', type: 'button', id: 'save-regions', onclick: saveRegions }, 'Save regions'),
        h('span', { class: `region-msg ${S.regionTone}`, role: 'status', text: S.regionMessage }))));
}

// Game servers of no region, as the diagnostics show them.
export function unknownServers() {
  const items = list(S.live.unknown).filter((u) => u && typeof u === 'object' && PREFIX_RE.test(str(u.prefix)));
  if (items.length === 0) return null;
  return h('ul', { class: 'unknown-list', key: 'unknown' }, items.map((u) => h('li', { class: 'unknown', key: `u-${str(u.prefix)}` },
    h('span', { class: 'dot amber', 'aria-hidden': 'true' }),
    h('span', { class: 'unknown-body' },
      h('span', { class: 'unknown-text', text: `Game traffic from ${str(u.prefix)}.x matches no region` }),
      h('span', { class: 'unknown-count', text: `${fmtCount(u.datagrams)} datagrams, last at ${fmtTime(u.lastAt) || '—'}` })),
    h('button', { class: 'btn small', type: 'button', onclick: () => offerPrefix(str(u.prefix)) }, 'Add to a region…'))));
}
