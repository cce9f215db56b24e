// How figures, times and texts from the program are shown.

const numberFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
export const decimalFormat = new Intl.NumberFormat(undefined, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
export const percentFormat = new Intl.NumberFormat(undefined, { style: 'percent', minimumFractionDigits: 1, maximumFractionDigits: 1 });
const timeFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });

export function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}
// Rounds half away from zero.
export function round(v) {
  const n = num(v);
  return n < 0 ? -Math.round(-n) : Math.round(n);
}
export function fmtCount(v) { return numberFormat.format(round(v)); }

const TIME_RE = /^(\d{4,})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?([Zz]|[+-]\d{2}:\d{2})$/;
// Milliseconds since the epoch of an RFC 3339 time, or NaN. The zero time
// (year 1), which the program sends for "never", is not a time.
export function parseTime(text) {
  if (typeof text !== 'string') return NaN;
  const m = TIME_RE.exec(text);
  if (!m || Number(m[1]) <= 1) return NaN;
  const ms = ((m[7] || '') + '000').slice(0, 3);
  const zone = m[8] === 'z' ? 'Z' : m[8];
  return Date.parse(`${m[1]}-${m[2]}-${m[3]}T${m[4]}:${m[5]}:${m[6]}.${ms}${zone}`);
}
export function fmtTime(text) {
  const t = parseTime(text);
  return Number.isNaN(t) ? '' : timeFormat.format(new Date(t));
}
// A time of day for today, the date and the time for another day (so that
// a trade of yesterday does not read as one of this morning).
const dayFormat = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
export function fmtWhen(text) {
  const t = parseTime(text);
  if (Number.isNaN(t)) return '';
  const d = new Date(t);
  const now = new Date(Date.now());
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? timeFormat.format(d) : `${dayFormat.format(d)} ${timeFormat.format(d)}`;
}
// Rates from less than a minute of data swing wildly (silver per hour
// after a few seconds): they show this until a minute has passed.
export const ESTIMATE_AFTER_S = 60;
export const ESTIMATING = 'estimating…';

export function fmtClock(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const two = (n) => String(n).padStart(2, '0');
  return `${two(Math.floor(total / 3600))}:${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
}
export function str(v) { return v === null || v === undefined ? '' : String(v); }

// The text of a failed call's error.
export function errorText(e) {
  if (e == null) return '';
  if (typeof e === 'string') return e;
  return String(e.message || e);
}

// The value if it is an array, else an empty one.
export function list(v) { return Array.isArray(v) ? v : []; }

const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
export function fmtDate(text) {
  const ms = parseTime(text);
  if (Number.isNaN(ms)) return '';
  return dateFormat.format(new Date(ms));
}
