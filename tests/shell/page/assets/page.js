// Reports what the shell delivers back to the test program through the
// "Record" method, so that the test can watch the page from outside.
// Records go one after another, so that the test sees them in the order the
// page made them (calls themselves may be answered in any order).
(function () {
  'use strict';
  var chain = Promise.resolve();
  function record(what, value) {
    chain = chain.then(function () {
      return orv.call('Record', what, value === undefined ? null : value);
    });
    return chain;
  }
  orv.on('ping', function (payload) {
    record('event', payload);
  });
  orv.on('ping', function (payload) {
    if (payload && payload.last) record('second-handler', payload);
  });
  orv.on('notice', function (payload) {
    record('notice', payload);
  });
  document.addEventListener('visibilitychange', function () {
    record('visibility', document.visibilityState);
  });
  document.getElementById('status').textContent = 'transport ' + orv.transport;
  orv
    .call('Hello', 'page')
    .then(function (r) {
      return record('hello-result', r);
    })
    .then(function () {
      return orv.call('Add', 'x', 1).then(
        function () {
          return record('add-error', 'none');
        },
        function (e) {
          return record('add-error', e.message);
        }
      );
    })
    .then(function () {
      return record('inline-script', window.inlineScriptRan === true);
    })
    .then(function () {
      return record('ready', document.visibilityState);
    });
})();
