// Placeholder page: loads the snapshot and follows the activity events.
'use strict';

const bridge = window.bramblet;
const $ = (id) => document.getElementById(id);

function showError(text) {
  const box = $('error');
  box.textContent = String(text);
  box.hidden = false;
}

function showActivity(entry) {
  $('activity').textContent = entry ? entry.text : 'Nothing yet';
}

function refresh() {
  return bridge.invoke('snapshot').then((snap) => {
    $('version').textContent = snap.version;
    $('device').textContent = snap.options.device_name;
    const online = snap.peers.filter((p) => p.online).length;
    $('peers').textContent = snap.peers.length + ' paired, ' + online + ' online';
    showActivity(snap.history[0]);
    document.body.dataset.ready = 'true';
  }, showError);
}

if (!bridge) {
  showError('The program bridge is missing.');
} else {
  bridge.listen('history', (event) => showActivity(event.payload));
  bridge.listen('peers', () => refresh());
  window.addEventListener('focus', () => refresh());
  refresh();
}
