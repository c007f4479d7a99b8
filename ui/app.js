// The page's script: keeps the program's state as the shell reports it, draws
// the four views from it, and turns clicks, forms, drops and events into
// commands. Anything that comes from the shell (device names, file names,
// paths, history texts) is set as text only, never parsed as markup.
'use strict';

const bridge = window.bramblet;
const $ = (id) => document.getElementById(id);

const PLATFORMS = {
  windows: 'Windows',
  macos: 'Mac',
  linux: 'Linux',
  android: 'Android',
  ios: 'iPhone',
};
const HISTORY_LIMIT = 200;
const VIEWS = ['devices', 'send', 'activity', 'settings'];

let state = null; // the last snapshot
let staged = []; // paths to send, in order, without duplicates
let view = 'devices';
let toastTimer = null;
let keyTyped = false; // the Settings key field holds text the user typed and has not saved
let nameTyped = false; // the same for the device-name field

// Busy controls: the number of calls under way per control key (a drawn
// control's key, or a fixed button's id). A control stays disabled while its
// count is above zero, whichever element draws it by then.
const busy = new Map();
const keys = new WeakMap(); // drawn control -> its key
const idleDisabled = new WeakSet(); // controls disabled for reasons of their own
// The keys of busy controls that had the focus when their call started, or
// lost it to a redraw: the focus goes back to them when the call ends.
const refocus = new Set();

// ------------------------------------------------------------ helpers

// One element: props may carry class, text, title, data (dataset), attrs,
// disabled, type, on (a click handler) and key; children are nodes or texts.
// A key names a control drawn from the state (its action and its device or
// entry), so that a redraw can give the new control the old one's busy state
// and focus.
function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  if (props.class) e.className = props.class;
  if (props.text !== undefined) e.textContent = String(props.text);
  if (props.title !== undefined) e.title = String(props.title);
  if (props.type) e.type = props.type;
  if (props.key !== undefined) {
    keys.set(e, props.key);
    if (props.disabled) idleDisabled.add(e);
    e.disabled = !!props.disabled || busy.has(props.key);
  } else if (props.disabled) e.disabled = true;
  for (const [k, v] of Object.entries(props.data || {})) e.dataset[k] = v;
  for (const [k, v] of Object.entries(props.attrs || {})) e.setAttribute(k, v);
  if (props.on) e.addEventListener('click', props.on);
  e.append(...children);
  return e;
}

// The shell rejects with its sentence; anything else is shown as text too.
function errorText(e) {
  if (e && typeof e === 'object' && e.message !== undefined) return String(e.message);
  return String(e);
}

function plural(n, word) {
  return n + ' ' + word + (n === 1 ? '' : 's');
}

function toast(text, error = false) {
  const box = $('toast');
  box.textContent = String(text);
  box.className = error ? 'toast error' : 'toast';
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(
    () => {
      box.hidden = true;
      toastTimer = null;
    },
    error ? 7000 : 3000,
  );
}

function keyOf(control) {
  return keys.get(control) ?? (control.id || null);
}

// Puts the focus on a control without scrolling: the view stays where the
// user left it, whatever the control's place in it.
function focusOn(control) {
  control.focus({ preventScroll: true });
}

// Whether the control can take the focus: on the page, enabled and not in a
// hidden or inert part of it.
function usable(control) {
  return (
    !!control &&
    control.isConnected &&
    !control.disabled &&
    !control.closest('[hidden]') &&
    !control.closest('[inert]')
  );
}

// Whether the focus is nowhere the user chose: on the body, on nothing, on
// an element no longer on the page, or on the given stale control.
function focusLost(...stale) {
  const a = document.activeElement;
  return !a || a === document.body || !a.isConnected || stale.includes(a);
}

// The controls on the page now that stand for key.
function controlsFor(key) {
  const found = [];
  for (const c of document.querySelectorAll('button, input')) if (keyOf(c) === key) found.push(c);
  return found;
}

// Marks the control busy (disabled) until the returned function is called;
// holds nest. A control without a key is only disabled and enabled again.
// The browser takes the focus off a disabled control; a control that had it
// when its call started gets it back when the call ends (the one drawn for
// its key by then), unless the user has put the focus somewhere else since.
function hold(control) {
  if (!control) return () => {};
  const key = keyOf(control);
  const focused = document.activeElement === control;
  control.disabled = true;
  if (key === null) {
    return () => {
      control.disabled = false;
      if (focused && usable(control) && focusLost(control)) focusOn(control);
    };
  }
  busy.set(key, (busy.get(key) || 0) + 1);
  if (focused) refocus.add(key);
  return () => {
    const n = busy.get(key) - 1;
    if (n > 0) {
      busy.set(key, n);
      return;
    }
    busy.delete(key);
    control.disabled = idleDisabled.has(control);
    const drawn = controlsFor(key);
    for (const c of drawn) c.disabled = idleDisabled.has(c);
    if (!refocus.delete(key)) return;
    const again = [control, ...drawn].find(usable);
    if (again && document.activeElement !== again && focusLost(control, ...drawn)) focusOn(again);
  };
}

function isBusy(key) {
  return busy.has(key);
}

// Calls a command with its button disabled meanwhile; a failure becomes an
// error toast, a success the optional text done (or done(result)).
async function run(button, cmd, args, done) {
  const release = hold(button);
  try {
    const result = await bridge.invoke(cmd, args);
    if (done !== undefined) toast(typeof done === 'function' ? done(result) : done);
    return { ok: true, result };
  } catch (e) {
    toast(errorText(e), true);
    return { ok: false };
  } finally {
    release();
  }
}

// Redraws a list, then puts the focus back on the control that had it: the
// one with the same key, when it is still there. A busy one cannot take the
// focus yet; it gets it back when its call ends.
function redraw(container, children) {
  const focused = document.activeElement;
  const key = focused && container.contains(focused) ? keys.get(focused) : undefined;
  container.replaceChildren(...children);
  if (key === undefined) return;
  const again = controlsFor(key).find((c) => container.contains(c));
  if (!again) return;
  if (again.disabled) {
    if (busy.has(key)) refocus.add(key);
  } else focusOn(again);
}

// A call whose failure the user is not told about.
function quiet(cmd, args) {
  return bridge.invoke(cmd, args).then(
    (result) => ({ ok: true, result }),
    () => ({ ok: false }),
  );
}

function keyIsSet() {
  return !!(state && state.options && state.options.sync_key);
}

function onlinePeers() {
  return state ? state.peers.filter((p) => p.online) : [];
}

// ------------------------------------------------------------ views

function show(next) {
  if (!VIEWS.includes(next)) return;
  if (next !== view) track('track_screen', { screen: next });
  view = next;
  for (const s of document.querySelectorAll('main > section')) s.hidden = s.id !== 'view-' + next;
  for (const b of document.querySelectorAll('nav [data-view]')) {
    if (b.dataset.view === next) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  }
  document.querySelector('main').scrollTop = 0;
}

// ------------------------------------------------------------ devices

function renderPeers() {
  const peers = state.peers
    .slice()
    .sort((a, b) => Number(b.online) - Number(a.online) || String(a.name).localeCompare(b.name));
  const keySet = keyIsSet();
  $('setup').hidden = keySet;
  $('add-form').hidden = !keySet;
  $('no-peers').hidden = !(keySet && peers.length === 0);
  // Nobody online: the button stays off, also when a call of its own ends.
  const clipAll = $('clip-all');
  const anyOnline = peers.some((p) => p.online);
  if (anyOnline) idleDisabled.delete(clipAll);
  else idleDisabled.add(clipAll);
  clipAll.disabled = !anyOnline || isBusy('clip-all');
  redraw($('peers'), peers.map(peerCard));
  renderTargets();
}

function peerCard(p) {
  const online = !!p.online;
  const platform = Object.hasOwn(PLATFORMS, p.platform) ? PLATFORMS[p.platform] : p.platform;
  return el(
    'li',
    { class: online ? 'card peer' : 'card peer offline' },
    el(
      'div',
      { class: 'top' },
      el('span', { class: online ? 'dot on' : 'dot' }),
      el('h2', { text: p.name, title: p.name }),
    ),
    el('p', {
      class: 'hint',
      text: platform + ' · ' + (online ? 'Online' : 'Offline') + ' · ' + (p.ip ?? ''),
    }),
    el(
      'div',
      { class: 'row wrap' },
      el('button', {
        class: 'btn small',
        text: 'Send clipboard',
        disabled: !online,
        key: 'peer_send_clipboard ' + p.id,
        data: { track: 'peer_send_clipboard' },
        on: (e) => run(e.currentTarget, 'send_clip', { peer: p.id }, 'Clipboard sent to ' + p.name),
      }),
      el('button', {
        class: 'btn small',
        text: 'Send files',
        disabled: !online,
        key: 'peer_send_files ' + p.id,
        data: { track: 'peer_send_files' },
        on: (e) => sendFilesTo(e.currentTarget, p),
      }),
      el('button', {
        class: 'btn ghost small',
        text: 'Forget',
        attrs: { 'aria-label': 'Forget ' + p.name },
        key: 'peer_forget ' + p.id,
        data: { track: 'peer_forget' },
        on: (e) => run(e.currentTarget, 'forget', { id: p.id }),
      }),
    ),
  );
}

// Picked files go straight to the device; nothing is staged. The button
// stays busy from the pick to the end of the send.
async function sendFilesTo(button, p) {
  const release = hold(button);
  try {
    const picked = await run(button, 'pick', { folder: false });
    if (!picked.ok || !Array.isArray(picked.result) || picked.result.length === 0) return;
    await run(button, 'send_files', { peer: p.id, paths: picked.result }, (n) =>
      sentText(n, p.name),
    );
  } finally {
    release();
  }
}

function sentText(n, name) {
  return 'Sent ' + plural(n, 'file') + ' to ' + name;
}

async function sendClipToAll(button) {
  await run(button, 'send_clip', { peer: null }, (n) => 'Clipboard sent to ' + plural(n, 'device'));
}

// ------------------------------------------------------------ send

function renderTargets() {
  $('targets').hidden = staged.length === 0;
  const online = onlinePeers();
  const row = $('target-buttons');
  if (online.length === 0) {
    redraw(row, [el('span', { class: 'hint', text: 'No devices online right now.' })]);
    return;
  }
  redraw(
    row,
    online.map((p) =>
      el('button', {
        class: 'btn primary',
        text: p.name,
        title: p.name,
        key: 'send_staged ' + p.id,
        data: { track: 'send_staged' },
        on: (e) => sendStaged(e.currentTarget, p),
      }),
    ),
  );
}

async function sendStaged(button, p) {
  const r = await run(button, 'send_files', { peer: p.id, paths: staged.slice() }, (n) =>
    sentText(n, p.name),
  );
  if (r.ok) await clearStaged();
}

function renderStaged() {
  $('staged').replaceChildren(
    ...staged.map((path) => el('li', {}, el('span', { class: 'text', text: path }))),
  );
  renderTargets();
}

function addStaged(paths, draw = true) {
  for (const p of paths) {
    const path = String(p);
    if (!staged.includes(path)) staged.push(path);
  }
  if (draw) renderStaged();
}

// The list is drawn empty even when the shell could not clear its own: the
// page no longer holds those paths, and a later snapshot brings back any the
// shell still has.
async function clearStaged() {
  staged = [];
  await quiet('clear_staged');
  renderStaged();
}

function applyDrop(payload) {
  $('drop').classList.remove('over');
  const paths = payload && Array.isArray(payload.paths) ? payload.paths : [];
  if (paths.length === 0) return;
  addStaged(paths);
  show('send');
}

// ------------------------------------------------------------ activity

function sameDay(a, b) {
  return (
    a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()
  );
}

function historyRow(entry) {
  const li = el('li', { class: String(entry.kind ?? '') }, el('span', { class: 'text', text: entry.text ?? '' }));
  if (entry.path) {
    li.append(
      el('button', {
        class: 'btn ghost small',
        text: 'Show',
        key: 'reveal ' + JSON.stringify([entry.ts, entry.kind, entry.text, entry.path]),
        on: (e) => run(e.currentTarget, 'reveal', { path: entry.path }),
      }),
    );
  }
  const at = new Date(Number(entry.ts));
  if (!Number.isNaN(at.getTime())) {
    const text = sameDay(at, new Date())
      ? at.toLocaleTimeString([], { timeStyle: 'short' })
      : at.toLocaleDateString([], { day: 'numeric', month: 'short' });
    li.append(el('time', { text, title: at.toLocaleString() }));
  }
  return li;
}

function renderHistory() {
  redraw($('history'), state.history.map(historyRow));
  $('no-history').hidden = state.history.length > 0;
}

// ------------------------------------------------------------ banner

function renderBanner(heldFrom) {
  if (!heldFrom) {
    $('banner').hidden = true;
    return;
  }
  $('banner-text').textContent = 'Clipboard from ' + heldFrom + ' is waiting.';
  $('banner-action').textContent = 'Copy it';
  $('banner').hidden = false;
}

async function copyHeld(button) {
  await run(button, 'copy_held');
  if (state) state.held_from = null;
  $('banner').hidden = true;
}

// ------------------------------------------------------------ settings

function renderSettings() {
  const o = state.options;
  const name = $('device-name');
  const key = $('sync-key');
  if (document.activeElement !== name && !nameTyped) name.value = o.device_name ?? '';
  if (document.activeElement !== key && !keyTyped) key.value = o.sync_key ?? '';
  $('download-folder').value = o.download_folder ?? '';
  for (const box of document.querySelectorAll('input[data-option]')) box.checked = !!o[box.dataset.option];
  $('menu-option').hidden = state.file_menu !== true;
  $('firewall-row').hidden = state.platform !== 'windows';
  $('version').textContent = state.version ?? '';
  $('remote-text').textContent = state.long_key
    ? 'This sync key is long enough for Bramblet Remote.'
    : 'Remote needs a longer sync key than this one.';
  $('long-key').hidden = !!state.long_key;
  renderRemote(state.relay_status);
}

function renderRemote(status) {
  let text = String(status ?? '');
  if (text === 'connected') text = 'Connected.';
  else if (text === 'connecting') text = 'Connecting…';
  $('remote-status').textContent = text;
}

// before: what the Settings key field held when the save was asked for.
async function saveKey(button, key, before = $('sync-key').value) {
  const r = await run(button, 'set_key', { key }, 'Sync key saved');
  if (r.ok) {
    // Saved: the field shows the stored key again from now on, unless the
    // user typed another key while the save was out.
    if ($('sync-key').value === before) keyTyped = false;
    await refresh().catch(() => {});
  }
  return r.ok;
}

// The button stays busy from the click until the key is saved or refused:
// one click, one key.
async function makeLongKey(button) {
  const release = hold(button);
  const before = $('sync-key').value;
  try {
    const made = await quiet('new_long_key');
    if (!made.ok) return false;
    return await saveKey(button, made.result, before);
  } finally {
    release();
  }
}

// Where the focus goes in the Remote card after its key buttons: "Make a
// long key" while it shows, else (the key is long now, and the button hidden)
// the card's first control that can take it.
function remoteFocusTarget() {
  const button = $('long-key');
  if (usable(button)) return button;
  const card = button.closest('.card');
  return [...card.querySelectorAll('button, input')].find(usable) || null;
}

// After "Make a long key" without a confirmation: the button may have hidden
// itself, taking the focus with it.
function afterLongKey(button) {
  if (!focusLost(button)) return;
  const target = remoteFocusTarget();
  if (target) focusOn(target);
}

// The focus goes back to the button that opened the block, rather than to
// the body with the block's buttons.
function hideLongKeyConfirm() {
  const block = $('long-key-confirm');
  const hadFocus = block.contains(document.activeElement) || focusLost();
  block.hidden = true;
  if (!hadFocus) return;
  const target = remoteFocusTarget();
  if (target) focusOn(target);
}

async function changeOption(box) {
  const name = box.dataset.option;
  const value = box.checked;
  const r = await run(box, 'change', { option: { name, value } });
  if (r.ok) {
    if (state) state.options[name] = value;
  } else {
    box.checked = !value;
  }
}

// What is typed stays in the field until it is saved or emptied, as in the
// key field; a save that ends after more typing leaves that typing alone.
async function changeName(field) {
  const value = field.value;
  const r = await run(null, 'change', { option: { name: 'device_name', value } }, 'Name saved');
  if (!r.ok) return;
  if (state) state.options.device_name = value;
  if (field.value === value) nameTyped = false;
}

function toggleKeyShown() {
  const key = $('sync-key');
  const shown = key.type === 'password';
  key.type = shown ? 'text' : 'password';
  const button = $('show-key');
  button.textContent = shown ? 'Hide' : 'Show';
  button.setAttribute('aria-pressed', String(shown));
}

// ------------------------------------------------------------ state

async function refresh() {
  const snap = await bridge.invoke('snapshot');
  state = snap;
  addStaged(Array.isArray(snap.staged) ? snap.staged : [], false);
  renderPeers();
  renderStaged();
  renderHistory();
  renderSettings();
  renderBanner(snap.held_from);
  renderUsage();
  for (const e of document.querySelectorAll('.remote-only')) e.hidden = snap.remote_ui !== true;
  await updateGate();
}

function subscribe() {
  const on = (event, handler) => bridge.listen(event, (e) => handler(e.payload)).catch(() => {});
  on('peers', (peers) => {
    if (!state || !Array.isArray(peers)) return;
    state.peers = peers;
    renderPeers();
  });
  on('relay', (status) => {
    if (state) state.relay_status = status;
    renderRemote(status);
  });
  on('history', (entry) => {
    if (!state || !entry) return;
    state.history.unshift(entry);
    if (state.history.length > HISTORY_LIMIT) state.history.length = HISTORY_LIMIT;
    renderHistory();
  });
  on('progress', (p) => {
    if (!p) return;
    $('progress').hidden = p.finished === true;
    $('progress-label').textContent = String(p.label ?? '');
    const total = Number(p.total) || 0;
    $('progress-bar').value = total > 0 ? Number(p.done) / total : 0;
  });
  on('held', (name) => {
    if (state) state.held_from = name;
    renderBanner(name);
  });
  on('staged', () =>
    refresh().then(
      () => show('send'),
      (e) => toast(errorText(e), true),
    ),
  );
  on('drag-enter', () => $('drop').classList.add('over'));
  on('drag-leave', () => $('drop').classList.remove('over'));
  on('drag-drop', applyDrop);
}

function wire() {
  const click = (id, handler) => $(id).addEventListener('click', (e) => handler(e.currentTarget));
  const submit = (id, handler) =>
    $(id).addEventListener('submit', (e) => {
      e.preventDefault();
      handler(e.submitter || e.currentTarget.querySelector('[type=submit]'));
    });

  for (const b of document.querySelectorAll('nav [data-view]')) {
    b.addEventListener('click', () => show(b.dataset.view));
  }
  click('banner-action', copyHeld);

  // Devices
  click('clip-all', sendClipToAll);
  click('setup-new', async () => {
    const made = await quiet('new_key');
    if (made.ok) $('setup-key').value = made.result;
  });
  submit('setup-form', (button) => saveKey(button, $('setup-key').value));
  submit('add-form', async (button) => {
    const field = $('add-ip');
    const r = await run(button, 'add_address', { address: field.value }, 'Device added');
    if (r.ok) field.value = '';
  });

  // Send
  const pick = async (button, folder) => {
    const r = await run(button, 'pick', { folder });
    if (r.ok && Array.isArray(r.result)) addStaged(r.result);
  };
  click('pick-files', (b) => pick(b, false));
  click('pick-folder', (b) => pick(b, true));
  click('clear-staged', clearStaged);

  // Activity
  click('open-downloads', () => quiet('open_downloads'));
  click('clear-history', async () => {
    const r = await quiet('clear_history');
    if (!r.ok || !state) return;
    state.history = [];
    renderHistory();
  });

  // Settings
  $('device-name').addEventListener('input', (e) => {
    nameTyped = e.currentTarget.value !== '';
  });
  $('device-name').addEventListener('change', (e) => changeName(e.currentTarget));
  for (const box of document.querySelectorAll('input[data-option]')) {
    box.addEventListener('change', () => changeOption(box));
  }
  // What is typed into the key field stays until it is saved or emptied; a
  // refresh fills the field only while it holds no such text.
  $('sync-key').addEventListener('input', (e) => {
    keyTyped = e.currentTarget.value !== '';
  });
  click('show-key', toggleKeyShown);
  click('save-key', (b) => saveKey(b, $('sync-key').value));
  click('long-key', async (b) => {
    if (keyIsSet()) {
      $('long-key-confirm').hidden = false;
      return;
    }
    await makeLongKey(b);
    afterLongKey(b);
  });
  click('long-key-yes', async (b) => {
    await makeLongKey(b);
    hideLongKeyConfirm();
  });
  click('long-key-no', hideLongKeyConfirm);
  click('choose-folder', async (b) => {
    const r = await run(b, 'choose_download_folder');
    if (!r.ok || r.result === null || r.result === undefined || !state) return;
    state.options.download_folder = r.result;
    renderSettings();
  });
  click('firewall', (b) => run(b, 'fix_firewall', {}, 'Firewall rule requested'));
  click('privacy', () => quiet('open_page', { page: 'privacy' }));

  window.addEventListener('focus', () => refresh().catch(() => {}));
}

// ============================================================ first run
// The first-run overlay (#gate) and the page's usage reports. The hooks the
// rest of the script calls: track, gateShowing, renderUsage, updateGate and
// wireGate.

const QUESTIONS = ['use_case', 'devices', 'network'];
const SCREENS = {
  consent: 'onboarding_consent',
  use_case: 'onboarding_use',
  devices: 'onboarding_devices',
  network: 'onboarding_network',
};

let step = null; // the overlay's step, or null while it is closed

// Usage reports never wait and never show their failures. The shell keeps
// them only while the user agrees.
function track(cmd, args) {
  try {
    bridge.invoke(cmd, args).catch(() => {});
  } catch (e) {
    // A bridge that throws instead of rejecting is no different.
  }
}

function gateShowing() {
  return step !== null;
}

function currentScreen() {
  return step !== null ? SCREENS[step] : view;
}

// The consent checkbox of the Settings view: checked only for a yes.
function renderUsage() {
  const on = !!(state && state.analytics_consent === true);
  for (const box of document.querySelectorAll('input.usage')) box.checked = on;
}

function goto(next) {
  const changed = next !== step;
  const closing = changed && step !== null && next === null;
  step = next;
  const gate = $('gate');
  gate.hidden = step === null;
  // Behind the overlay nothing takes focus, clicks or keys.
  for (const part of document.querySelectorAll('body > aside, body > main')) {
    part.inert = step !== null;
  }
  for (const s of gate.querySelectorAll('section[data-step]')) s.hidden = s.dataset.step !== step;
  if (!changed) return;
  track('track_screen', { screen: currentScreen() });
  if (step !== null) {
    const heading = gate.querySelector(`section[data-step="${step}"] h1`);
    if (heading) heading.focus();
  } else if (closing) {
    // The overlay took the focus with it: it goes to the current view's
    // entry in the navigation.
    const current = document.querySelector('nav [aria-current="page"]');
    if (current) focusOn(current);
  }
}

function consentAnswered() {
  return !!state && (state.analytics_consent === true || state.analytics_consent === false);
}

// Brings the overlay up to date after a snapshot and after consent or
// onboarding changes, keeping the user's place. A failed finish_onboarding
// reaches the caller.
async function updateGate() {
  if (!state) return;
  if (!state.onboarded) {
    if (step !== null) goto(step);
    else if (!consentAnswered()) goto('consent');
    // Consent answered in an earlier run: the questions are skipped.
    else await finish();
    return;
  }
  goto(consentAnswered() ? null : 'consent');
}

async function finish() {
  await bridge.invoke('finish_onboarding');
  state.onboarded = true;
  await updateGate();
}

async function choose(control, on, source) {
  const r = await run(control, 'set_analytics', { on, source });
  if (r.ok && state) state.analytics_consent = on;
  // A failed change springs back.
  renderUsage();
  return r.ok;
}

async function answerConsent(button, on) {
  if (!(await choose(button, on, 'onboarding'))) return;
  if (state && state.onboarded) await updateGate().catch(() => {});
  else goto(QUESTIONS[0]);
}

function pressAnswer(button) {
  const grid = button.closest('[data-question]');
  const was = button.getAttribute('aria-pressed') === 'true';
  if (grid && !grid.hasAttribute('data-multi')) {
    for (const b of grid.querySelectorAll('[data-answer]')) b.setAttribute('aria-pressed', 'false');
  }
  button.setAttribute('aria-pressed', String(!was));
}

function nextQuestion() {
  const section = $('gate').querySelector(`section[data-step="${step}"]`);
  const grid = section && section.querySelector('[data-question]');
  if (grid) {
    const answers = [...grid.querySelectorAll('[data-answer][aria-pressed="true"]')].map(
      (b) => b.dataset.answer,
    );
    if (answers.length > 0) track('track_answer', { question: step, answer: answers });
  }
  const i = QUESTIONS.indexOf(step);
  if (i >= 0 && i + 1 < QUESTIONS.length) goto(QUESTIONS[i + 1]);
  // On failure the step stays and Continue can be pressed again.
  else finish().catch(() => {});
}

// The name a click is reported under: only ids and attributes of the page's
// own markup and script, never what a control says or what was typed.
function clickName(control) {
  const d = control.dataset;
  let name = null;
  if (d.track) name = d.track;
  else if (control.id) name = control.id;
  else if (d.view) name = 'nav_' + d.view;
  else if (d.answer) name = 'answer_' + d.answer;
  else if (d.option) name = 'toggle_' + d.option;
  else if (control.classList.contains('next')) name = 'continue';
  else if (control.classList.contains('privacy-link')) name = 'privacy';
  return name === null ? null : name.replaceAll('-', '_');
}

function wireGate() {
  const gate = $('gate');
  $('consent-yes').addEventListener('click', (e) => answerConsent(e.currentTarget, true));
  $('consent-no').addEventListener('click', (e) => answerConsent(e.currentTarget, false));
  for (const b of gate.querySelectorAll('[data-question] [data-answer]')) {
    b.addEventListener('click', () => pressAnswer(b));
  }
  for (const b of gate.querySelectorAll('button.next')) b.addEventListener('click', nextQuestion);
  for (const b of document.querySelectorAll('.privacy-link')) {
    b.addEventListener('click', () => quiet('open_page', { page: 'privacy' }));
  }
  for (const box of document.querySelectorAll('input.usage')) {
    box.addEventListener('change', () =>
      choose(box, box.checked, state && state.onboarded ? 'settings' : 'onboarding'),
    );
  }
  // In the capture phase, so the screen is the one the click happened on,
  // before the control's own handler moves anything.
  document.addEventListener(
    'click',
    (e) => {
      if (!(e.target instanceof Element)) return;
      const control = e.target.closest('button, input[type=checkbox]');
      if (!control) return;
      const name = clickName(control);
      if (name) track('track_click', { element: name, screen: currentScreen() });
    },
    true,
  );
}

// ============================================================ end of first run

function start() {
  if (!bridge) {
    toast('The program bridge is missing.', true);
    return;
  }
  wire();
  wireGate();
  subscribe();
  refresh().then(
    () => {
      if (staged.length > 0) show('send');
      else if (!gateShowing()) track('track_screen', { screen: view });
    },
    (e) => toast(errorText(e), true),
  );
}

start();
