// Dungeon, Gathering and Loot: an activity's live panel (the combat meter
// with its history, the gathering run, the loot log), its session clock with
// the Start/Stop switch, and its capture log.
import { h } from '../dom.js';
import { fmtClock, fmtCount, fmtTime, num } from '../format.js';
import { drawView, setView } from '../frame.js';
import { drawSuggestions } from '../notices.js';
import { ACTIVITY_WINDOW_MS, KINDS, KIND_IDS, S, TABLE_MAX, call, quietly, sessionRunning } from '../state.js';
import { buildCombat } from './combat.js';
import { buildGathering } from './gathering.js';
import { historyPanel } from './history.js';
import { buildLoot } from './loot.js';
import { miniLink } from './mini.js';
import { cell, empty, exportButton, exportMessage, feedDetail, keyedRows, panel, row, rowTable } from './widgets.js';

// The live panel of each activity's view.
const LIVE_PANELS = { dungeon: buildCombat, gathering: buildGathering, loot: buildLoot };

export function startSession(kind) {
  const s = S.sessions[kind];
  quietly(call('StartSession', kind));
  s.start = Date.now();
  s.dismissed = true;
  s.raisedAt = 0;
  drawSuggestions();
  drawView();
}
function stopSession(kind) {
  quietly(call('StopSession', kind));
  S.sessions[kind].start = 0;
  drawSuggestions();
  drawView();
}

export function buildSession(kind) {
  const info = KINDS[kind];
  const running = sessionRunning(kind);
  const elapsed = running ? Date.now() - num(S.sessions[kind].start) : 0;
  const entries = [];
  for (let i = S.feed.length - 1; i >= 0 && entries.length < TABLE_MAX; i--) {
    if (S.feed[i].kind === info.feedKind) entries.push(S.feed[i]);
  }
  const log = entries.length === 0 ? empty(info.empty) : rowTable('capture-log', 'cols-capture', [
    { title: 'Time', cls: 'time' }, { title: 'Captured' }, { title: 'Qty', cls: 'num' },
  ], keyedRows(entries, (e) => row(e.__seq % 2, [
    cell('time', fmtTime(e.time)),
    feedDetail(e),
    cell('num', fmtCount(e.count))])));
  setView([
    exportMessage(),
    kind === 'dungeon' ? miniLink() : null,
    kind === 'gathering' ? null : exportButton(kind === 'dungeon' ? 'encounter' : kind, 0),
    h('button', {
      class: `btn${running ? ' danger' : ''}`, type: 'button', key: 'session',
      onclick: () => (running ? stopSession(kind) : startSession(kind)),
    }, running ? 'Stop Session' : 'Start Session'),
  ], [
    LIVE_PANELS[kind](),
    kind === 'dungeon' ? historyPanel() : null,
    h('div', { class: 'card session-card', key: 'session-card' },
      h('div', { class: 'card-label' }, `${info.label} session`,
        running ? h('span', { class: 'running-mark' },
          h('span', { class: 'dot green pulse', 'aria-hidden': 'true' }), 'running') : null),
      h('div', { class: 'card-value', 'aria-live': 'off', text: fmtClock(elapsed) })),
    // The loot log above lists every pick-up already.
    kind === 'loot' ? null : panel(`${info.label} capture log`, log, { flush: true, key: 'capture-log' }),
    h('p', { class: 'note', key: 'note' },
      'Detailed stats, totals and value are shown on the ',
      h('strong', null, 'Orvane Market'),
      ' website — this client captures the data and syncs it to your account.'),
  ]);
}

// Whether this second's work reads the sessions' start times: a session
// view shows its clock, and a kind with recent activity or a raised
// suggestion is checked against its running session. An idle dashboard
// needs none of that, so the timer skips the call there.
export function sessionsNeeded(now) {
  if (KIND_IDS.includes(S.view)) return true;
  return KIND_IDS.some((kind) => {
    const s = S.sessions[kind];
    return s.raisedAt !== 0 || s.activity.some((t) => now - t < ACTIVITY_WINDOW_MS);
  });
}
