// The page's elements: built with h() and its helpers, drawn with render(),
// which patches the live tree to match a freshly built one.
//
// Redrawing builds a fresh element tree for the view and then patches the
// live tree to match it (patch()), so that elements that did not change stay
// in place: a button under the pointer keeps its click, focus and scroll
// positions survive the several redraws a second that the status events
// cause, and long immutable lists (feed, log) only touch the rows that came
// or went. Long lists whose figures change (the combat meter) keep their row
// elements and update them in place (rowList()).
//
// Every text that comes from data is set with textContent; nothing is ever
// parsed as markup.

// h('tag', {class, text, key, onclick, checked, value, ...attributes}, ...children)
// Children are nodes, strings (as text), arrays of them, or null.
export function h(tag, props, ...kids) {
  const el = document.createElement(tag);
  let value, checked;
  if (props) {
    for (const name of Object.keys(props)) {
      const v = props[name];
      if (v === undefined || v === null || v === false) continue;
      if (name === 'class') el.className = v;
      else if (name === 'text') el.textContent = String(v);
      else if (name === 'key') el.setAttribute('data-key', String(v));
      else if (name === 'value') value = v;
      else if (name === 'checked') checked = v;
      else if (name.startsWith('on')) on(el, name.slice(2), v);
      else el.setAttribute(name, v === true ? '' : String(v));
    }
  }
  append(el, kids);
  if (value !== undefined) el.value = value;
  if (checked !== undefined) el.checked = checked;
  return el;
}
function append(el, kids) {
  for (const k of kids) {
    if (k === null || k === undefined || k === false) continue;
    if (Array.isArray(k)) append(el, k);
    else if (typeof k === 'string' || typeof k === 'number') el.appendChild(document.createTextNode(String(k)));
    else el.appendChild(k);
  }
}

// Event handlers live in el.__on so that a patch can swap them for the
// handlers of the freshly built element.
function dispatchHandler(ev) {
  const fn = this.__on && this.__on[ev.type];
  if (fn) fn.call(this, ev);
}
function on(el, type, fn) {
  if (!el.__on) el.__on = Object.create(null);
  if (!(type in el.__on)) el.addEventListener(type, dispatchHandler);
  el.__on[type] = fn;
}

// A list whose rows never change once built (feed entries, log lines):
// rows are matched by key and only missing ones are built.
export function keyedList(tag, props, items, keyOf, build) {
  const el = h(tag, props);
  el.__keyed = { items, keyOf, build };
  return el;
}
// A list whose rows are built once and then updated in place (the combat
// meter, where another encounter changes every figure of every row, and
// its encounter selector): build() makes an empty row, update(row, item, i)
// changes only what differs, so a redraw writes a few text nodes and
// attributes per row instead of building and comparing the row's
// elements. A select's `value` is applied once its options are there.
export function rowList(tag, props, items, build, update) {
  const el = h(tag, props);
  const value = props && props.value !== undefined ? String(props.value) : undefined;
  el.__rows = { items, build, update, value };
  return el;
}
function patchRows(cur, spec) {
  const { items, build, update } = spec;
  let row = cur.firstChild;
  for (let i = 0; i < items.length; i++) {
    if (!row || row.__build !== build) {
      const fresh = build();
      fresh.__build = build;
      if (row) cur.replaceChild(fresh, row);
      else cur.appendChild(fresh);
      row = fresh;
    }
    update(row, items[i], i);
    row = row.nextSibling;
  }
  while (row) {
    const nextRow = row.nextSibling;
    cur.removeChild(row);
    row = nextRow;
  }
  if (spec.value !== undefined && cur.value !== spec.value) cur.value = spec.value;
}
// Sets the text of an element that holds one text node or none.
export function setText(el, text) {
  const t = el.firstChild;
  if (t) {
    if (t.data !== text) t.data = text;
  } else if (text !== '') {
    el.appendChild(document.createTextNode(text));
  }
}

function materialize(root) {
  if (root.nodeType !== 1) return;
  if (root.__rows) {
    const spec = root.__rows;
    root.__rows = null;
    patchRows(root, spec);
    return;
  }
  if (root.__keyed) {
    const { items, keyOf, build } = root.__keyed;
    for (const item of items) {
      const row = build(item);
      row.setAttribute('data-key', String(keyOf(item)));
      materialize(row);
      root.appendChild(row);
    }
    return;
  }
  for (let c = root.firstElementChild; c; c = c.nextElementSibling) materialize(c);
}

function sameKind(a, b) {
  if (a.nodeType !== b.nodeType) return false;
  if (a.nodeType !== 1) return true;
  return a.nodeName === b.nodeName && a.getAttribute('data-key') === b.getAttribute('data-key');
}

// Makes the live element `cur` look like the new element `next` (same
// tag), keeping `cur` and every child that can be kept.
export function patch(cur, next) {
  if (cur.nodeType === 3 || cur.nodeType === 8) {
    if (cur.data !== next.data) cur.data = next.data;
    return;
  }
  const na = next.attributes;
  let styled = false;
  for (let i = cur.attributes.length - 1; i >= 0; i--) {
    const name = cur.attributes[i].name;
    if (name === 'style') styled = true;
    else if (name === 'src' && next.getAttribute('data-src') === cur.getAttribute('src')) continue;
    else if (!next.hasAttribute(name)) cur.removeAttribute(name);
  }
  for (let i = 0; i < na.length; i++) {
    const a = na[i];
    if (a.name === 'style') styled = true;
    else if (cur.getAttribute(a.name) !== a.value) cur.setAttribute(a.name, a.value);
  }
  // Inline style goes through the CSSOM: the content security policy
  // blocks a style attribute set with setAttribute.
  if (styled && cur.style.cssText !== next.style.cssText) cur.style.cssText = next.style.cssText;
  if (next.__on) for (const t of Object.keys(next.__on)) on(cur, t, next.__on[t]);
  if (cur.__on) for (const t of Object.keys(cur.__on)) if (!next.__on || !(t in next.__on)) cur.__on[t] = null;

  if (next.__keyed) {
    patchKeyed(cur, next.__keyed);
  } else if (next.__rows) {
    patchRows(cur, next.__rows);
  } else {
    let c = cur.firstChild;
    let n = next.firstChild;
    while (n) {
      const nextN = n.nextSibling;
      if (c && sameKind(c, n)) {
        patch(c, n);
        c = c.nextSibling;
      } else {
        materialize(n);
        cur.insertBefore(n, c);
      }
      n = nextN;
    }
    while (c) {
      const nextC = c.nextSibling;
      cur.removeChild(c);
      c = nextC;
    }
  }
  if (cur.nodeName === 'INPUT') {
    if (cur.checked !== next.checked) cur.checked = next.checked;
    if (cur.type !== 'checkbox' && cur.value !== next.value) cur.value = next.value;
  } else if (cur.nodeName === 'SELECT' && !next.__rows) {
    if (cur.value !== next.value) cur.value = next.value;
  }
}
function patchKeyed(cur, spec) {
  const old = new Map();
  for (let c = cur.firstElementChild; c; c = c.nextElementSibling) old.set(c.getAttribute('data-key'), c);
  let at = cur.firstChild;
  for (const item of spec.items) {
    const key = String(spec.keyOf(item));
    let row = old.get(key);
    if (row) {
      old.delete(key);
    } else {
      row = spec.build(item);
      row.setAttribute('data-key', key);
      materialize(row);
    }
    if (row === at) at = at.nextSibling;
    else cur.insertBefore(row, at);
  }
  while (at) {
    const nextAt = at.nextSibling;
    cur.removeChild(at);
    at = nextAt;
  }
  cur.__keyed = spec;
}
// Replaces the children of `host` with `kids`, patching what is there.
export function render(host, kids) {
  const next = host.cloneNode(false);
  if (host.__on) next.__on = host.__on;
  append(next, [kids]);
  patch(host, next);
}
