// The page's link to the program, the same in the desktop window and in the
// web UI:
//   orv.call(method, ...args) -> Promise of the method's result
//   orv.on(eventName, handler) -> function that removes the handler
//   orv.on('orv:reconnected', handler): the web UI's event stream came back
//     after a break, in which events may have been lost
// In the window the calls go through WebKit's script message handler and the
// program answers and sends events by running __orvResolve and __orvEmit. In
// the web UI the calls are POST /api/<method> with the token from the page
// address, and the events come from the Server-Sent Events stream.
(function () {
  'use strict';

  var handlers = Object.create(null); // event name -> array of handlers

  function deliver(name, payload) {
    var list = handlers[name];
    if (!list) return;
    list.slice().forEach(function (h) {
      try {
        h(payload);
      } catch (e) {
        console.error('orv: handler for "' + name + '" failed', e);
      }
    });
  }

  function addHandler(name, handler, onFirst) {
    if (typeof handler !== 'function') throw new TypeError('orv.on: handler must be a function');
    if (!handlers[name]) {
      handlers[name] = [];
      if (onFirst) onFirst(name);
    }
    handlers[name].push(handler);
    return function off() {
      var list = handlers[name];
      if (!list) return;
      var i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    };
  }

  var webkit = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orv;
  var api;

  if (webkit) {
    var pending = new Map();
    var nextId = 1;
    Object.defineProperty(window, '__orvResolve', {
      value: function (id, ok, value) {
        var p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        if (ok) p.resolve(value);
        else p.reject(new Error(String(value)));
      },
    });
    Object.defineProperty(window, '__orvEmit', { value: deliver });
    api = {
      transport: 'window',
      call: function (method) {
        var args = Array.prototype.slice.call(arguments, 1);
        return new Promise(function (resolve, reject) {
          var id = nextId++;
          pending.set(id, { resolve: resolve, reject: reject });
          try {
            webkit.postMessage(JSON.stringify({ id: id, method: String(method), args: args }));
          } catch (e) {
            pending.delete(id);
            reject(e);
          }
        });
      },
      on: function (name, handler) {
        return addHandler(String(name), handler, null);
      },
    };
  } else {
    // The token travels in the address's fragment, which is never sent to
    // the server; keep it for reloads within this tab.
    var token = (location.hash || '').replace(/^#/, '');
    try {
      if (/^[0-9a-f]{32}$/.test(token)) sessionStorage.setItem('orvToken', token);
      else token = sessionStorage.getItem('orvToken') || '';
    } catch (e) {
      /* storage may be unavailable; the hash alone then */
    }
    // A key put into the address of an open page (which does not reload it
    // by itself) is taken at once.
    window.addEventListener('hashchange', function () {
      var fresh = (location.hash || '').replace(/^#/, '');
      if (/^[0-9a-f]{32}$/.test(fresh) && fresh !== token) location.reload();
    });
    var source = null;
    var broken = false;
    function events() {
      if (!source) {
        source = new EventSource('/api/events?token=' + encodeURIComponent(token));
        // The stream comes back by itself after a break (the program drops a
        // page that falls far behind); what was sent meanwhile is gone, so
        // the page hears "orv:reconnected" and loads its lists again.
        source.addEventListener('error', function () { broken = true; });
        source.addEventListener('open', function () {
          if (!broken) return;
          broken = false;
          deliver('orv:reconnected', null);
        });
      }
      return source;
    }
    api = {
      transport: 'web',
      call: function (method) {
        var args = Array.prototype.slice.call(arguments, 1);
        return fetch('/api/' + encodeURIComponent(String(method)), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Orvane-Token': token },
          body: JSON.stringify(args),
          cache: 'no-store',
        }).then(function (res) {
          if (res.ok) return res.json();
          return res.text().then(function (text) {
            var err = new Error(text || 'HTTP ' + res.status);
            err.status = res.status;
            throw err;
          });
        });
      },
      on: function (name, handler) {
        return addHandler(String(name), handler, function (n) {
          events().addEventListener(n, function (ev) {
            var payload;
            try {
              payload = JSON.parse(ev.data);
            } catch (e) {
              console.error('orv: bad payload for "' + n + '"', e);
              return;
            }
            deliver(n, payload);
          });
        });
      },
    };
  }

  Object.defineProperty(window, 'orv', { value: Object.freeze(api), enumerable: true });
})();
