// The page's link to the program, the same in the desktop window and in the
// web UI:
//   orv.call(method, ...args) -> Promise of the method's result
//   orv.on(eventName, handler) -> function that removes the handler
//   orv.on('orv:reconnected', handler): the web UI's event stream came back
//     after a break, in which events may have been lost
// In the window the calls go through WebKit's script message handler and the
// program answers and sends events by running __orvResolve and __orvEmit. In
// the web UI the page first exchanges the one-time code of its address for
// the program's key (POST /session); the calls are POST /api/<method> with
// that key, and the events come from the Server-Sent Events stream.
//
// A plain script, not a module: the program calls the two functions above on
// window, the page's modules find window.orv there, and a page of the
// shell's own (its tests') loads it before any script of its own runs.
(() => {
  'use strict';

  const TOKEN_RE = /^[0-9a-f]{32}$/;
  const handlers = new Map();  // event name -> array of handlers

  const deliver = (name, payload) => {
    for (const handler of [...(handlers.get(name) || [])]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(`orv: handler for "${name}" failed`, e);
      }
    }
  };

  // onFirst(name) runs when the event gets its first handler.
  const addHandler = (name, handler, onFirst) => {
    if (typeof handler !== 'function') throw new TypeError('orv.on: handler must be a function');
    let list = handlers.get(name);
    if (!list) {
      list = [];
      handlers.set(name, list);
      if (onFirst) onFirst(name);
    }
    list.push(handler);
    return () => {
      const i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    };
  };

  const windowBridge = (webkit) => {
    const pending = new Map();  // call id -> {resolve, reject}
    let nextId = 1;
    Object.defineProperty(window, '__orvResolve', {
      value: (id, ok, value) => {
        const p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        if (ok) p.resolve(value);
        else p.reject(new Error(String(value)));
      },
    });
    Object.defineProperty(window, '__orvEmit', { value: deliver });
    return {
      transport: 'window',
      call: (method, ...args) => new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          webkit.postMessage(JSON.stringify({ id, method: String(method), args }));
        } catch (e) {
          pending.delete(id);
          reject(e);
        }
      }),
      on: (name, handler) => addHandler(String(name), handler, null),
    };
  };

  const webBridge = () => {
    // The address carries a one-time code (its fragment, never sent to the
    // server), which the page exchanges once for the key of this run of the
    // program, then takes out of the address. The key stays with this tab
    // (sessionStorage), so that a reload goes on without a code.
    const KEY = 'orvKey';
    let token = '';
    try {
      token = sessionStorage.getItem(KEY) || '';
    } catch (e) {
      /* storage may be unavailable; the key then lives as long as the page */
    }
    const code = (location.hash || '').replace(/^#/, '');
    const exchange = async () => {
      const res = await fetch('/session', {
        method: 'POST',
        headers: { 'X-Orvane-Code': code },
        cache: 'no-store',
      });
      // A used or expired code leaves the key this tab had, if any: the
      // same address opened again in the tab goes on working.
      if (!res.ok) return;
      const got = await res.json();
      if (!got || !TOKEN_RE.test(got.token)) return;
      token = got.token;
      try {
        sessionStorage.setItem(KEY, token);
      } catch (e) {
        /* kept in memory only */
      }
    };
    let ready = Promise.resolve();
    if (TOKEN_RE.test(code)) {
      history.replaceState(history.state, '', location.pathname + location.search);
      ready = exchange().catch(() => {});
    }
    // An address with a code put into an open page (which does not reload
    // it by itself) is taken at once.
    window.addEventListener('hashchange', () => {
      const fresh = (location.hash || '').replace(/^#/, '');
      if (TOKEN_RE.test(fresh)) location.reload();
    });

    let source = null;
    let broken = false;
    const events = () => {
      if (!source) {
        source = new EventSource(`/api/events?token=${encodeURIComponent(token)}`);
        // The stream comes back by itself after a break (the program drops a
        // page that falls far behind); what was sent meanwhile is gone, so
        // the page hears "orv:reconnected" and loads its lists again.
        source.addEventListener('error', () => { broken = true; });
        source.addEventListener('open', () => {
          if (!broken) return;
          broken = false;
          deliver('orv:reconnected', null);
        });
      }
      return source;
    };
    const listen = (name) => {
      ready.then(() => events().addEventListener(name, (ev) => {
        let payload;
        try {
          payload = JSON.parse(ev.data);
        } catch (e) {
          console.error(`orv: bad payload for "${name}"`, e);
          return;
        }
        deliver(name, payload);
      }));
    };

    return {
      transport: 'web',
      call: async (method, ...args) => {
        await ready;
        const res = await fetch(`/api/${encodeURIComponent(String(method))}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Orvane-Token': token },
          body: JSON.stringify(args),
          cache: 'no-store',
        });
        if (res.ok) return res.json();
        const text = await res.text();
        const err = new Error(text || `HTTP ${res.status}`);
        err.status = res.status;
        throw err;
      },
      on: (name, handler) => addHandler(String(name), handler, listen),
    };
  };

  const webkit = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orv;
  const api = webkit ? windowBridge(webkit) : webBridge();
  Object.defineProperty(window, 'orv', { value: Object.freeze(api), enumerable: true });
})();
