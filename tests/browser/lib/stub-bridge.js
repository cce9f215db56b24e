// A stand-in for the program's bridge, for page tests that need events and
// replies on demand. window.orvStub.replies maps a method to a value or a
// function of the arguments (a thrown error or a rejected promise fails the
// call); every call is recorded in window.orvStub.calls; emit() delivers an
// event to the page's handlers synchronously.
(function () {
  'use strict';
  const handlers = {};
  const stub = window.orvStub || (window.orvStub = {});
  stub.replies = stub.replies || {};
  stub.calls = [];
  stub.emit = function (name, payload) {
    for (const fn of handlers[name] || []) fn(payload);
  };
  stub.callsOf = function (method) {
    return stub.calls.filter((c) => c.method === method).map((c) => c.args);
  };
  window.orv = {
    call(method, ...args) {
      stub.calls.push({ method, args: JSON.parse(JSON.stringify(args)) });
      try {
        const r = stub.replies[method];
        const v = typeof r === 'function' ? r(...args) : r;
        const copy = (x) => (x === undefined ? null : JSON.parse(JSON.stringify(x)));
        return v && typeof v.then === 'function' ? v.then(copy) : Promise.resolve(copy(v));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    on(name, fn) {
      (handlers[name] || (handlers[name] = [])).push(fn);
    },
  };
}());
