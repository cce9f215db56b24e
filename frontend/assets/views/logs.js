// Logs: the program's last log lines, kept scrolled to the end.
import { h, keyedList } from '../dom.js';
import { fmtTime, str } from '../format.js';
import { els, setView } from '../frame.js';
import { S, TABLE_MAX } from '../state.js';
import { empty, panel } from './widgets.js';

export function buildLogs() {
  const host = els.content;
  const before = host.querySelector('.panel-body');
  const atEnd = !before || before.scrollHeight - before.scrollTop - before.clientHeight < 24;
  const lines = S.logs.length > TABLE_MAX ? S.logs.slice(S.logs.length - TABLE_MAX) : S.logs;
  const body = lines.length === 0 ? empty('No log output yet.')
    : keyedList('div', { class: 'log', role: 'log' }, lines, (l) => l.__seq,
      (l) => h('div', { class: 'log-line', text: `${fmtTime(l.time)}  ${str(l.text)}` }));
  setView([], [panel('Logs', body, { grow: true, flush: true, key: 'logs' })]);
  const after = host.querySelector('.panel-body');
  if (after && atEnd) after.scrollTop = after.scrollHeight;
}
