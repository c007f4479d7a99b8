// The page in a real browser: drawing from a recorded snapshot, commands and
// their answers, the shell's events, staging and drops, toasts, layout and the
// two colour schemes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, openPage, recordedSnapshot, waitCalls } from './harness.mjs';

let env;
before(async () => {
  env = await launch();
});
after(async () => {
  await env?.close();
});

const visible = (p, selector) => p.page.locator(selector).isVisible();
const texts = (p, selector) => p.page.locator(selector).allTextContents();

describe('markup', () => {
  test('before the script runs only the sidebar, the devices header and the address form show', async () => {
    const p = await openPage(env, { wait: false, script: false });
    const shown = await p.page.evaluate(() => {
      const out = {};
      for (const el of document.querySelectorAll('[id]')) out[el.id] = el.checkVisibility();
      return out;
    });
    for (const id of ['clip-all', 'add-form', 'add-ip', 'view-devices']) assert.equal(shown[id], true, id);
    for (const id of ['banner', 'setup', 'no-peers', 'progress', 'toast', 'gate', 'view-send',
      'view-activity', 'view-settings', 'no-history']) {
      assert.equal(shown[id], false, id);
    }
    const head = await p.page.evaluate(() => ({
      lang: document.documentElement.lang,
      children: [...document.head.children].map((e) => e.outerHTML),
      inline: document.querySelectorAll('script:not([src]), [style]').length,
      scripts: [...document.scripts].map((s) => [s.getAttribute('src'), s.type, s.defer, s.parentNode === document.body && !s.nextElementSibling]),
      ids: [...document.querySelectorAll('[id]')].map((e) => e.id),
      body: [...document.body.children].map((e) => e.id || e.tagName.toLowerCase()),
      remoteHidden: [...document.querySelectorAll('.remote-only')].every((e) => e.hidden),
      noHistoryHidden: document.getElementById('no-history').hidden,
    }));
    assert.equal(head.lang, 'en');
    assert.deepEqual(head.children, [
      '<meta charset="utf-8">',
      '<meta name="viewport" content="width=device-width, initial-scale=1">',
      '<title>Bramblet</title>',
      '<link rel="stylesheet" href="tokens.css">',
      '<link rel="stylesheet" href="style.css">',
    ]);
    assert.equal(head.inline, 0);
    assert.deepEqual(head.scripts, [['app.js', '', false, true]]);
    assert.equal(new Set(head.ids).size, head.ids.length, 'ids are unique');
    assert.deepEqual(head.body, ['aside', 'main', 'toast', 'gate', 'script']);
    assert.equal(head.remoteHidden, true);
    assert.equal(head.noHistoryHidden, false);
    await p.done();
  });

  test('Enter submits the set-up form through Connect and the address form through Add', async () => {
    const snap = recordedSnapshot();
    snap.options.sync_key = '';
    const p = await openPage(env, { snapshot: snap });
    await p.page.fill('#setup-key', 'ABCD-EFGH-JKLM');
    await p.page.press('#setup-key', 'Enter');
    assert.deepEqual((await waitCalls(p, 'set_key'))[0].args, { key: 'ABCD-EFGH-JKLM' });
    assert.equal(await p.page.locator('#device-name').getAttribute('maxlength'), '60');
    assert.equal(await p.page.locator('#setup-new').getAttribute('type'), 'button');
    await p.done();
  });
});

describe('drawing from the snapshot', () => {
  test('devices: online ones first by name, then offline; their actions', async () => {
    const p = await openPage(env);
    assert.deepEqual(await texts(p, '#peers h2'), ['Pixel 8', 'Studio Mac', 'Work laptop']);
    assert.deepEqual(await texts(p, '#peers .hint'), [
      'Android · Online · 100.101.7.12',
      'Mac · Online · 192.168.1.31',
      'Windows · Offline · ',
    ]);
    const cards = await p.page.evaluate(() =>
      [...document.querySelectorAll('#peers > li')].map((li) => ({
        cls: li.className,
        dot: li.querySelector('.dot').className,
        title: li.querySelector('h2').title,
        buttons: [...li.querySelectorAll('button')].map((b) => [b.textContent, b.disabled, b.dataset.track]),
        forget: li.querySelector('[data-track=peer_forget]').getAttribute('aria-label'),
      })),
    );
    assert.equal(cards[0].cls, 'card peer');
    assert.equal(cards[0].dot, 'dot on');
    assert.equal(cards[2].cls, 'card peer offline');
    assert.equal(cards[2].dot, 'dot');
    assert.equal(cards[2].title, 'Work laptop');
    assert.equal(cards[2].forget, 'Forget Work laptop');
    assert.deepEqual(cards[2].buttons, [
      ['Send clipboard', true, 'peer_send_clipboard'],
      ['Send files', true, 'peer_send_files'],
      ['Forget', false, 'peer_forget'],
    ]);
    assert.equal(cards[0].buttons[0][1], false);
    assert.equal(await p.page.locator('#clip-all').isEnabled(), true);
    assert.equal(await visible(p, '#setup'), false);
    assert.equal(await visible(p, '#no-peers'), false);
    assert.equal(await visible(p, '#add-form'), true);
    await p.done();
  });

  test('views: switching, activity rows, settings fields', async () => {
    const snap = recordedSnapshot();
    const now = Date.now();
    snap.history[0].ts = now;
    const p = await openPage(env, { snapshot: snap });
    assert.deepEqual((await p.calls('track_screen')).map((c) => c.args), [{ screen: 'devices' }]);

    await p.page.click('nav [data-view=activity]');
    assert.equal(await visible(p, '#view-activity'), true);
    assert.equal(await visible(p, '#view-devices'), false);
    assert.deepEqual(
      await p.page.evaluate(() =>
        [...document.querySelectorAll('nav [data-view]')].map((b) => b.getAttribute('aria-current')),
      ),
      [null, null, 'page', null],
    );
    const rows = await p.page.evaluate(() =>
      [...document.querySelectorAll('#history > li')].map((li) => ({
        cls: li.className,
        text: li.querySelector('.text').textContent,
        show: !!li.querySelector('button'),
        time: li.querySelector('time').textContent,
        title: li.querySelector('time').title,
      })),
    );
    assert.deepEqual(rows.map((r) => [r.cls, r.show]), [
      ['received', true],
      ['clip', false],
      ['error', false],
      ['info', false],
    ]);
    const expectTimes = await p.page.evaluate(
      ([today, old]) => [
        new Date(today).toLocaleTimeString([], { timeStyle: 'short' }),
        new Date(old).toLocaleDateString([], { day: 'numeric', month: 'short' }),
        new Date(old).toLocaleString(),
      ],
      [now, snap.history[3].ts],
    );
    assert.equal(rows[0].time, expectTimes[0]);
    assert.equal(rows[3].time, expectTimes[1]);
    assert.equal(rows[3].title, expectTimes[2]);
    assert.equal(await visible(p, '#no-history'), false);
    assert.equal(
      await p.page.evaluate(() => getComputedStyle(document.querySelector('#history li.error .text')).color),
      'rgb(192, 36, 52)',
    );
    await p.page.click('#history button');
    assert.deepEqual((await waitCalls(p, 'reveal'))[0].args, { path: '/home/robin/Downloads/holiday.jpg' });

    await p.page.click('nav [data-view=settings]');
    const settings = await p.page.evaluate(() => ({
      name: document.getElementById('device-name').value,
      key: document.getElementById('sync-key').value,
      keyType: document.getElementById('sync-key').type,
      folder: document.getElementById('download-folder').value,
      boxes: Object.fromEntries(
        [...document.querySelectorAll('input[data-option]')].map((b) => [b.dataset.option, b.checked]),
      ),
      usage: document.querySelector('input.usage').checked,
      version: document.getElementById('version').textContent,
    }));
    assert.deepEqual(settings, {
      name: 'Desk tower',
      key: 'K7QM-2XPD-RW4T',
      keyType: 'password',
      folder: '/home/robin/Downloads',
      boxes: {
        use_remote: true,
        auto_send_clipboard: true,
        auto_receive_clipboard: true,
        sync_images: false,
        paused: false,
        autostart: false,
        explorer_menu: true,
      },
      usage: false,
      version: '1.0.0',
    });
    assert.equal(await visible(p, '#menu-option'), true);
    assert.equal(await visible(p, '#firewall-row'), false);
    assert.equal(await visible(p, '.remote-only'), false);
    await p.page.click('#show-key');
    assert.equal(await p.page.locator('#sync-key').getAttribute('type'), 'text');
    assert.equal(await p.text('#show-key'), 'Hide');
    assert.equal(await p.page.locator('#show-key').getAttribute('aria-pressed'), 'true');
    await p.page.click('#show-key');
    assert.equal(await p.text('#show-key'), 'Show');
    assert.deepEqual((await p.calls('track_screen')).map((c) => c.args.screen), ['devices', 'activity', 'settings']);
    await p.done();
  });

  test('what the snapshot switches: no key, no devices, staged paths, held clip, Remote, Windows', async () => {
    const cases = [
      {
        name: 'no key',
        patch: (s) => { s.options.sync_key = ''; s.peers = []; },
        expect: { '#setup': true, '#add-form': false, '#no-peers': false, '#view-devices': true },
      },
      {
        name: 'a key and no devices',
        patch: (s) => { s.peers = []; },
        expect: { '#setup': false, '#add-form': true, '#no-peers': true },
      },
      {
        name: 'staged paths open the Send view',
        patch: (s) => { s.staged = ['/home/robin/a.txt', '/home/robin/b.txt']; },
        expect: { '#view-send': true, '#targets': true, '#view-devices': false },
      },
      {
        name: 'a held clip',
        patch: (s) => { s.held_from = 'Pixel 8'; },
        expect: { '#banner': true },
      },
      {
        name: 'Remote and Windows',
        patch: (s) => { s.remote_ui = true; s.platform = 'windows'; s.file_menu = false; },
        expect: { '.remote-only': true, '#firewall-row': true, '#menu-option': false },
        view: 'settings',
      },
    ];
    for (const c of cases) {
      const snap = recordedSnapshot();
      c.patch(snap);
      const p = await openPage(env, { snapshot: snap });
      if (c.view) await p.page.click(`nav [data-view=${c.view}]`);
      for (const [sel, want] of Object.entries(c.expect)) {
        assert.equal(await visible(p, sel), want, `${c.name}: ${sel}`);
      }
      if (c.name === 'no key') assert.equal(await p.page.locator('#clip-all').isDisabled(), true);
      if (c.name.startsWith('staged')) {
        assert.deepEqual(await texts(p, '#staged .text'), snap.staged);
        assert.deepEqual((await p.calls('track_screen')).map((x) => x.args.screen), ['send']);
      }
      if (c.name === 'a held clip') {
        assert.equal(await p.text('#banner-text'), 'Clipboard from Pixel 8 is waiting.');
        assert.equal(await p.text('#banner-action'), 'Copy it');
      }
      if (c.view === 'settings') {
        assert.equal(await p.text('#remote-text'), 'Remote needs a longer sync key than this one.');
        assert.equal(await visible(p, '#long-key'), true);
      }
      await p.done();
    }
  });

  test('a failed first snapshot shows the error and leaves the markup', async () => {
    const p = await openPage(env, { wait: false, answers: { snapshot: { ok: false, value: 'The program is busy.' } } });
    assert.deepEqual(await p.toast(), { text: 'The program is busy.', error: true });
    assert.equal(await p.text('#version'), '');
    assert.equal(await visible(p, '#view-devices'), true);
    await p.done();
  });
});

describe('events', () => {
  test('peers, relay, history, progress, held and staged update the page', async () => {
    const snap = recordedSnapshot();
    snap.remote_ui = true;
    snap.history = Array.from({ length: 200 }, (_, i) => ({ ts: 1765000000000 - i, kind: 'info', text: `entry ${i}` }));
    const p = await openPage(env, { snapshot: snap });

    const peers = snap.peers.map((x) => ({ ...x, online: false }));
    await p.emit('peers', peers);
    assert.equal(await p.page.locator('#peers .dot.on').count(), 0);
    assert.equal(await p.page.locator('#clip-all').isDisabled(), true);

    for (const [status, shown] of [['connecting', 'Connecting…'], ['connected', 'Connected.'], ['Signed out of Bramblet Remote.', 'Signed out of Bramblet Remote.'], ['', '']]) {
      await p.emit('relay', status);
      assert.equal(await p.text('#remote-status'), shown);
    }

    await p.emit('history', { ts: 1766000000000, kind: 'sent', text: 'Sent notes.txt to Pixel 8', path: '/tmp/notes.txt' });
    assert.equal(await p.page.locator('#history > li').count(), 200);
    assert.equal(await p.text('#history > li:first-child .text'), 'Sent notes.txt to Pixel 8');
    assert.equal(await p.text('#history > li:last-child .text'), 'entry 198');

    await p.emit('progress', { label: 'Receiving big.iso', done: 0, total: 0, finished: false });
    assert.equal(await visible(p, '#progress'), true);
    assert.equal(await p.text('#progress-label'), 'Receiving big.iso');
    assert.equal(await p.page.locator('#progress-bar').evaluate((b) => b.value), 0);
    await p.emit('progress', { label: 'Receiving big.iso', done: 3, total: 4, finished: false });
    assert.equal(await p.page.locator('#progress-bar').evaluate((b) => b.value), 0.75);
    await p.emit('progress', { label: 'Receiving big.iso', done: 4, total: 4, finished: true });
    assert.equal(await visible(p, '#progress'), false);

    await p.emit('held', 'Studio Mac');
    assert.equal(await p.text('#banner-text'), 'Clipboard from Studio Mac is waiting.');
    await p.answer('copy_held', { ok: false, value: 'The clipboard could not be written.' });
    await p.page.click('#banner-action');
    assert.deepEqual(await p.toast(), { text: 'The clipboard could not be written.', error: true });
    assert.equal(await visible(p, '#banner'), false);
    await p.emit('held', '');
    assert.equal(await visible(p, '#banner'), false);

    const before = (await p.calls('snapshot')).length;
    await p.answer('snapshot', { value: { ...snap, staged: ['/home/robin/sent-from-files.pdf'] } });
    await p.emit('staged', null);
    await waitCalls(p, 'snapshot', before + 1);
    await p.page.locator('#view-send').waitFor({ state: 'visible' });
    assert.deepEqual(await texts(p, '#staged .text'), ['/home/robin/sent-from-files.pdf']);
    await p.done();
  });
});

describe('staging, drops and sending', () => {
  test('drops and picks are staged once and sent to a target', async () => {
    const snap = recordedSnapshot();
    snap.staged = ['/home/robin/a.txt'];
    const p = await openPage(env, { snapshot: snap, answers: { pick: { value: ['/home/robin/b.txt', '/home/robin/a.txt'] } } });
    await p.page.click('nav [data-view=devices]');

    await p.emit('drag-enter', { paths: [], position: { x: 1, y: 1 } });
    assert.equal(await p.page.locator('#drop').getAttribute('class'), 'drop over');
    await p.emit('drag-leave', null);
    assert.equal(await p.page.locator('#drop').getAttribute('class'), 'drop');
    await p.emit('drag-enter', null);
    await p.emit('drag-drop', { paths: ['/home/robin/a.txt', '/home/robin/Photos'], position: { x: 5, y: 5 } });
    assert.equal(await p.page.locator('#drop').getAttribute('class'), 'drop');
    assert.equal(await visible(p, '#view-send'), true);
    await p.page.click('#pick-files');
    await waitCalls(p, 'pick');
    await p.page.waitForFunction(() => document.querySelectorAll('#staged li').length === 3);
    assert.deepEqual(await texts(p, '#staged .text'), ['/home/robin/a.txt', '/home/robin/Photos', '/home/robin/b.txt']);
    assert.deepEqual((await p.calls('pick'))[0].args, { folder: false });
    // An empty drop changes nothing.
    await p.emit('drag-drop', { paths: [] });
    assert.equal(await p.page.locator('#staged li').count(), 3);

    // Targets: the online devices in the snapshot's order.
    assert.deepEqual(await texts(p, '#target-buttons button'), ['Studio Mac', 'Pixel 8']);
    await p.answer('send_files', [{ ok: false, value: '1 of 3 not sent. Photos: Permission denied (os error 13)' }, { value: 3 }]);
    await p.page.click('#target-buttons button >> text=Pixel 8');
    assert.deepEqual(await p.toast(), { text: '1 of 3 not sent. Photos: Permission denied (os error 13)', error: true });
    assert.equal(await p.page.locator('#staged li').count(), 3);
    assert.equal(await p.page.locator('#target-buttons button >> text=Pixel 8').isEnabled(), true);

    await p.page.click('#target-buttons button >> text=Pixel 8');
    await waitCalls(p, 'clear_staged');
    assert.deepEqual((await p.calls('send_files'))[1].args, {
      peer: '9e8d7c6b-5a49-4382-9170-6f5e4d3c2b1a',
      paths: ['/home/robin/a.txt', '/home/robin/Photos', '/home/robin/b.txt'],
    });
    assert.deepEqual(await p.toast(), { text: 'Sent 3 files to Pixel 8', error: false });
    await p.page.locator('#targets').waitFor({ state: 'hidden' });
    assert.equal(await p.page.locator('#staged li').count(), 0);

    // Nobody online: a hint instead of targets; Clear selection empties.
    await p.emit('peers', snap.peers.map((x) => ({ ...x, online: false })));
    await p.emit('drag-drop', { paths: ['/x'] });
    assert.deepEqual(await texts(p, '#target-buttons'), ['No devices online right now.']);
    await p.page.click('#clear-staged');
    await waitCalls(p, 'clear_staged', 2);
    await p.page.locator('#targets').waitFor({ state: 'hidden' });
    await p.done();
  });

  test('device card actions and the address form', async () => {
    const p = await openPage(env, {
      answers: { send_clip: [{ value: 1 }, { value: 0 }, { value: 3 }, { value: 1 }], pick: [{ value: [] }, { value: ['/home/robin/c.txt'] }], send_files: { value: 1 } },
    });
    for (const want of ['Clipboard sent to 1 device', 'Clipboard sent to 0 devices', 'Clipboard sent to 3 devices']) {
      await p.page.click('#clip-all');
      assert.equal((await p.toast()).text, want);
    }
    assert.deepEqual((await p.calls('send_clip'))[0].args, { peer: null });
    const card = p.page.locator('#peers > li', { hasText: 'Studio Mac' });
    await card.locator('text=Send clipboard').click();
    assert.equal((await p.toast()).text, 'Clipboard sent to Studio Mac');
    assert.deepEqual((await p.calls('send_clip'))[3].args, { peer: '1b2c3d4e-5f60-4718-8a9b-0c1d2e3f4a5b' });

    // Send files: nothing chosen sends nothing; a choice goes straight out.
    await card.locator('text=Send files').click();
    await waitCalls(p, 'pick');
    await card.locator('text=Send files').click();
    await waitCalls(p, 'send_files');
    assert.deepEqual((await p.calls('send_files')).map((c) => c.args), [
      { peer: '1b2c3d4e-5f60-4718-8a9b-0c1d2e3f4a5b', paths: ['/home/robin/c.txt'] },
    ]);
    assert.equal((await p.toast()).text, 'Sent 1 file to Studio Mac');
    assert.equal(await p.page.locator('#staged li').count(), 0);

    await card.locator('text=Forget').click();
    assert.deepEqual((await waitCalls(p, 'forget'))[0].args, { id: '1b2c3d4e-5f60-4718-8a9b-0c1d2e3f4a5b' });

    await p.answer('add_address', [{ ok: false, value: 'Enter an IPv4 address like 192.168.1.20.' }, { value: null }]);
    await p.page.fill('#add-ip', '192.168.1.400');
    await p.page.press('#add-ip', 'Enter');
    assert.deepEqual(await p.toast(), { text: 'Enter an IPv4 address like 192.168.1.20.', error: true });
    assert.equal(await p.page.inputValue('#add-ip'), '192.168.1.400');
    await p.page.fill('#add-ip', '192.168.1.40');
    await p.page.click('#add-form button');
    await p.page.waitForFunction(() => document.getElementById('add-ip').value === '');
    assert.deepEqual((await p.calls('add_address')).map((c) => c.args.address), ['192.168.1.400', '192.168.1.40']);
    assert.deepEqual(await p.toast(), { text: 'Device added', error: false });
    await p.done();
  });
});

describe('settings', () => {
  test('the sync-key flow and its errors', async () => {
    const snap = recordedSnapshot();
    snap.options.sync_key = '';
    snap.remote_ui = true;
    const keyed = { ...snap, options: { ...snap.options, sync_key: 'NEW1-KEY2-HERE' } };
    const p = await openPage(env, {
      snapshot: snap,
      answers: {
        new_key: { value: 'AB12-CD34-EF56-GH78-JK90-LM12-NP34' },
        set_key: [{ ok: false, value: 'A sync key needs at least 8 letters or digits.' }, { value: null }],
      },
    });
    await p.page.click('#setup-new');
    await p.page.waitForFunction(() => document.getElementById('setup-key').value !== '');
    assert.equal(await p.page.inputValue('#setup-key'), 'AB12-CD34-EF56-GH78-JK90-LM12-NP34');
    await p.page.fill('#setup-key', 'short');
    await p.page.click('#setup-form button[type=submit]');
    assert.deepEqual(await p.toast(), { text: 'A sync key needs at least 8 letters or digits.', error: true });
    assert.equal(await visible(p, '#setup'), true);
    assert.equal(await p.page.inputValue('#setup-key'), 'short');

    await p.answer('snapshot', { value: keyed });
    await p.page.fill('#setup-key', 'NEW1-KEY2-HERE');
    await p.page.click('#setup-form button[type=submit]');
    assert.deepEqual(await p.toast(), { text: 'Sync key saved', error: false });
    await p.page.locator('#setup').waitFor({ state: 'hidden' });
    assert.deepEqual((await p.calls('set_key')).map((c) => c.args), [{ key: 'short' }, { key: 'NEW1-KEY2-HERE' }]);

    // Settings: Save key, then a long key behind its confirmation.
    await p.page.click('nav [data-view=settings]');
    await p.page.fill('#sync-key', 'TYPED-IN-SETTINGS');
    await p.page.click('#save-key');
    await waitCalls(p, 'set_key', 3);
    await p.answer('new_long_key', { value: 'LONG-LONG-LONG-LONG-LONG-LONG-LONG' });
    await p.page.click('#long-key');
    assert.equal(await visible(p, '#long-key-confirm'), true);
    await p.page.click('#long-key-no');
    assert.equal(await visible(p, '#long-key-confirm'), false);
    assert.equal((await p.calls('new_long_key')).length, 0);
    await p.page.click('#long-key');
    await p.page.click('#long-key-yes');
    await waitCalls(p, 'set_key', 4);
    await p.page.locator('#long-key-confirm').waitFor({ state: 'hidden' });
    assert.deepEqual((await p.calls('set_key')).slice(2).map((c) => c.args.key), ['TYPED-IN-SETTINGS', 'LONG-LONG-LONG-LONG-LONG-LONG-LONG']);
    await p.done();

    // With no key set, "Make a long key" saves one at once; a failed fetch saves nothing.
    const q = await openPage(env, { snapshot: snap, answers: { new_long_key: [{ ok: false, value: 'no' }, { value: 'L0NG-KEY0-L0NG-KEY0-L0NG-KEY0-L0NG' }] } });
    await q.page.click('nav [data-view=settings]');
    await q.page.click('#long-key');
    await waitCalls(q, 'new_long_key');
    await q.page.click('#long-key');
    assert.deepEqual((await waitCalls(q, 'set_key'))[0].args, { key: 'L0NG-KEY0-L0NG-KEY0-L0NG-KEY0-L0NG' });
    assert.equal((await q.calls('set_key')).length, 1);
    assert.equal(await visible(q, '#long-key-confirm'), false);
    await q.done();
  });

  test('options, name, folder and firewall', async () => {
    const snap = recordedSnapshot();
    snap.platform = 'windows';
    const p = await openPage(env, {
      snapshot: snap,
      answers: {
        change: [{ value: null }, { ok: false, value: 'Could not save the settings: No space left on device (os error 28)' }, { value: null }],
        choose_download_folder: [{ value: '/media/usb/Incoming' }, { value: null }],
        fix_firewall: { ok: false, value: 'Allow UDP 47820 and TCP 47821 in your firewall.' },
      },
    });
    await p.page.click('nav [data-view=settings]');
    const box = p.page.locator('input[data-option=sync_images]');
    await box.check();
    await waitCalls(p, 'change');
    assert.equal(await box.isChecked(), true);
    await p.page.locator('input[data-option=paused]').click();
    assert.deepEqual(await p.toast(), { text: 'Could not save the settings: No space left on device (os error 28)', error: true });
    assert.equal(await p.page.locator('input[data-option=paused]').isChecked(), false);

    // A refocus while the name is edited leaves the typed text alone.
    await p.page.fill('#device-name', 'Desk tower (upstairs)');
    const n = (await p.calls('snapshot')).length;
    await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await waitCalls(p, 'snapshot', n + 1);
    assert.equal(await p.page.inputValue('#device-name'), 'Desk tower (upstairs)');
    await p.page.press('#device-name', 'Enter');
    assert.deepEqual(await p.toast(), { text: 'Name saved', error: false });
    assert.deepEqual((await p.calls('change')).map((c) => c.args), [
      { option: { name: 'sync_images', value: true } },
      { option: { name: 'paused', value: true } },
      { option: { name: 'device_name', value: 'Desk tower (upstairs)' } },
    ]);

    await p.page.click('#choose-folder');
    await p.page.waitForFunction(() => document.getElementById('download-folder').value === '/media/usb/Incoming');
    await p.page.click('#choose-folder');
    await waitCalls(p, 'choose_download_folder', 2);
    assert.equal(await p.page.inputValue('#download-folder'), '/media/usb/Incoming');

    await p.page.click('#firewall');
    assert.deepEqual((await waitCalls(p, 'fix_firewall'))[0].args, {});
    assert.deepEqual(await p.toast(), { text: 'Allow UDP 47820 and TCP 47821 in your firewall.', error: true });
    await p.page.click('#privacy');
    assert.deepEqual((await waitCalls(p, 'open_page'))[0].args, { page: 'privacy' });
    await p.page.click('nav [data-view=activity]');
    await p.page.click('#open-downloads');
    await waitCalls(p, 'open_downloads');
    await p.page.click('#clear-history');
    await p.page.locator('#no-history').waitFor({ state: 'visible' });
    assert.equal(await p.page.locator('#history li').count(), 0);
    await p.done();
  });
});

describe('redraws', () => {
  const focusedLabel = (p) =>
    p.page.evaluate(() => {
      const a = document.activeElement;
      const row = a.closest('li');
      return [a.getAttribute('aria-label') || a.textContent, row ? row.querySelector('h2, .text').textContent : null];
    });

  test('a busy action stays busy when its list is drawn again', async () => {
    const snap = recordedSnapshot();
    snap.staged = ['/home/robin/a.txt'];
    const p = await openPage(env, {
      snapshot: snap,
      answers: { send_files: { hold: true }, send_clip: { hold: true } },
    });
    const target = '#target-buttons button[title="Studio Mac"]';
    await p.page.click(target);
    await waitCalls(p, 'send_files');
    await p.emit('peers', snap.peers);
    assert.equal(await p.page.locator(target).isDisabled(), true);
    // A script click, which a disabled button ignores and an enabled one obeys.
    await p.page.evaluate((sel) => document.querySelector(sel).click(), target);
    // The other device's button is not busy.
    assert.equal(await p.page.locator('#target-buttons button[title="Pixel 8"]').isEnabled(), true);

    await p.page.click('nav [data-view=devices]');
    const cardClip = (name) =>
      `#peers li:has(h2[title="${name}"]) [data-track=peer_send_clipboard]`;
    await p.page.click(cardClip('Studio Mac'));
    await waitCalls(p, 'send_clip');
    await p.emit('peers', snap.peers);
    assert.equal(await p.page.locator(cardClip('Studio Mac')).isDisabled(), true);
    assert.equal(await p.page.locator(cardClip('Pixel 8')).isEnabled(), true);
    await p.page.evaluate((sel) => document.querySelector(sel).click(), cardClip('Studio Mac'));
    await p.page.waitForTimeout(200);
    assert.equal((await p.calls('send_files')).length, 1);
    assert.equal((await p.calls('send_clip')).length, 1);

    // The answers free the buttons, whichever element draws them now; an
    // offline device's stays off.
    await p.page.evaluate(() => window.__fake.held.send_files.resolve(1));
    await p.page.waitForFunction((sel) => !document.querySelector(sel).disabled, target);
    await p.page.evaluate(() => window.__fake.held.send_clip.resolve(null));
    await p.page.waitForFunction(
      (sel) => !document.querySelector(sel).disabled,
      cardClip('Studio Mac'),
    );

    // "Send clipboard to all" stays busy through a redraw too.
    await p.page.click('#clip-all');
    await waitCalls(p, 'send_clip', 2);
    await p.emit('peers', snap.peers);
    assert.equal(await p.page.locator('#clip-all').isDisabled(), true);
    await p.page.evaluate(() => document.getElementById('clip-all').click());
    await p.page.waitForTimeout(200);
    assert.equal((await p.calls('send_clip')).length, 2);
    await p.page.evaluate(() => window.__fake.held.send_clip.resolve(2));
    await p.page.waitForFunction(() => !document.getElementById('clip-all').disabled);
    assert.equal(await p.page.locator(cardClip('Work laptop')).isDisabled(), true);
    await p.done();
  });

  test('the focus stays on the same control when a list is drawn again', async () => {
    const snap = recordedSnapshot();
    snap.staged = ['/home/robin/a.txt'];
    const p = await openPage(env, { snapshot: snap });
    await p.page.focus('#target-buttons button[title="Pixel 8"]');
    await p.emit('peers', snap.peers);
    assert.deepEqual(await focusedLabel(p), ['Pixel 8', null]);

    await p.page.click('nav [data-view=devices]');
    await p.page.focus('[aria-label="Forget Studio Mac"]');
    // The order changes: Work laptop comes online and moves up.
    const moved = snap.peers.map((x) => ({ ...x, online: true }));
    await p.emit('peers', moved);
    assert.deepEqual(await focusedLabel(p), ['Forget Studio Mac', 'Studio Mac']);

    await p.page.click('nav [data-view=activity]');
    await p.page.focus('#history button');
    await p.emit('history', { ts: Date.now(), kind: 'received', text: 'Received b.txt from Pixel 8', path: '/home/robin/Downloads/b.txt' });
    assert.deepEqual(await focusedLabel(p), ['Show', snap.history[0].text]);
    // The new row is the first one; the focus is on the second row's button.
    assert.equal(await p.page.evaluate(() => document.activeElement === document.querySelectorAll('#history button')[1]), true);
    await p.done();
  });

  test('the focus after the long-key confirmation and the first-run overlay close', async () => {
    const snap = recordedSnapshot();
    snap.remote_ui = true;
    const p = await openPage(env, { snapshot: snap, answers: { new_long_key: { value: 'LONG-KEY' } } });
    await p.page.click('nav [data-view=settings]');
    for (const answer of ['#long-key-no', '#long-key-yes']) {
      await p.page.click('#long-key');
      await p.page.locator('#long-key-confirm').waitFor({ state: 'visible' });
      await p.page.click(answer);
      await p.page.locator('#long-key-confirm').waitFor({ state: 'hidden' });
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'long-key', answer);
    }
    await p.done();

    const first = recordedSnapshot();
    first.analytics_consent = null;
    const q = await openPage(env, { snapshot: first });
    await q.page.click('#consent-no');
    await q.page.waitForFunction(() => document.getElementById('gate').hidden);
    assert.equal(
      await q.page.evaluate(() => document.activeElement.matches('nav [data-view=devices][aria-current=page]')),
      true,
    );
    await q.done();
  });

  test('a sync key typed in Settings outlives refreshes until it is saved or emptied', async () => {
    const p = await openPage(env, { answers: { choose_download_folder: { value: '/srv/in' } } });
    await p.page.click('nav [data-view=settings]');
    const key = () => p.page.locator('#sync-key').inputValue();
    const focusRefresh = async () => {
      const n = (await p.calls('snapshot')).length;
      await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await waitCalls(p, 'snapshot', n + 1);
      await p.page.waitForTimeout(50);
    };
    // Untouched, the field follows the stored key.
    await p.page.evaluate(() => (window.__fake.snapshot.options.sync_key = 'NEW1-NEW1-NEW1'));
    await focusRefresh();
    assert.equal(await key(), 'NEW1-NEW1-NEW1');

    await p.page.fill('#sync-key', 'TYPE-DBUT-NOTS');
    await p.page.click('#show-key');
    await focusRefresh();
    assert.equal(await key(), 'TYPE-DBUT-NOTS');
    await p.page.click('#choose-folder');
    await p.page.waitForFunction(() => document.getElementById('download-folder').value === '/srv/in');
    assert.equal(await key(), 'TYPE-DBUT-NOTS');

    // Emptied by the user: the next refresh fills it again.
    await p.page.fill('#sync-key', '');
    await p.page.click('#show-key');
    await focusRefresh();
    assert.equal(await key(), 'NEW1-NEW1-NEW1');

    // Saved: the field shows what the program stores from then on.
    await p.page.fill('#sync-key', 'SAVE-DTHI-SONE');
    await p.page.evaluate(() => (window.__fake.snapshot.options.sync_key = 'SAVE-DTHI-SONE'));
    await p.page.click('#save-key');
    await waitCalls(p, 'set_key');
    await p.page.evaluate(() => (window.__fake.snapshot.options.sync_key = 'LATE-RCHA-NGED'));
    await focusRefresh();
    assert.equal(await key(), 'LATE-RCHA-NGED');
    await p.done();
  });
});

describe('calls and the focus', () => {
  const cardButton = (name, track) => `#peers li:has(h2[title="${name}"]) [data-track=${track}]`;
  // Waits (30 s at most) until the focus is on the element selector names,
  // or on the body for null.
  const focusOn = (p, selector) =>
    p.page.waitForFunction(
      (s) => {
        const a = document.activeElement;
        return s === null ? !a || a === document.body : !!a && a === document.querySelector(s);
      },
      selector,
      { timeout: 30000 },
    );
  const resolve = (p, cmd, value) =>
    p.page.evaluate(([c, v]) => window.__fake.held[c].resolve(v), [cmd, value ?? null]);
  const LONG_KEY = 'L0NG-KEY0-L0NG-KEY0-L0NG-KEY0-L0NG';
  // A double click on the button while new_long_key is held asks once, and
  // the button stays busy.
  const doubleClickAsksOnce = async (p, selector) => {
    await p.page.dblclick(selector);
    await waitCalls(p, 'new_long_key');
    await p.page.waitForTimeout(200);
    assert.equal((await p.calls('new_long_key')).length, 1);
    assert.equal(await p.page.locator(selector).isDisabled(), true);
  };

  test('a control called from the keyboard has the focus again when its call ends', async () => {
    const snap = recordedSnapshot();
    const p = await openPage(env, { snapshot: snap, answers: { send_clip: { hold: true } } });
    const clip = cardButton('Studio Mac', 'peer_send_clipboard');

    // No redraw: the browser takes the focus off the disabled button.
    await p.page.focus(clip);
    await p.page.keyboard.press('Enter');
    await waitCalls(p, 'send_clip', 1);
    await focusOn(p, null);
    await resolve(p, 'send_clip');
    await focusOn(p, clip);

    // A redraw after the focus went to the body: the new card's button gets it.
    await p.page.evaluate((s) => (document.querySelector(s).old = true), clip);
    await p.page.keyboard.press('Enter');
    await waitCalls(p, 'send_clip', 2);
    await focusOn(p, null);
    await p.emit('peers', snap.peers);
    assert.equal(await p.page.evaluate((s) => document.querySelector(s).old, clip), undefined);
    await resolve(p, 'send_clip');
    await focusOn(p, clip);

    // A redraw while the busy button still has the focus.
    await p.page.evaluate((s) => {
      const b = document.querySelector(s);
      b.click();
      window.__fake.emit('peers', window.__fake.snapshot.peers);
    }, clip);
    await waitCalls(p, 'send_clip', 3);
    await resolve(p, 'send_clip');
    await focusOn(p, clip);

    // The fixed "Send clipboard to all", through a redraw too.
    await p.page.focus('#clip-all');
    await p.page.keyboard.press('Enter');
    await waitCalls(p, 'send_clip', 4);
    await focusOn(p, null);
    await p.emit('peers', snap.peers);
    await resolve(p, 'send_clip', 2);
    await focusOn(p, '#clip-all');

    // The user moved on meanwhile: the focus stays where they put it.
    await p.page.focus(clip);
    await p.page.keyboard.press('Enter');
    await waitCalls(p, 'send_clip', 5);
    const forget = '[aria-label="Forget Pixel 8"]';
    await p.page.focus(forget);
    await p.emit('peers', snap.peers);
    await resolve(p, 'send_clip');
    await p.page.waitForFunction((s) => !document.querySelector(s).disabled, clip);
    await p.page.waitForTimeout(100);
    await focusOn(p, forget);
    await p.done();
  });

  test('putting the focus back after a redraw or a call never scrolls the view', async () => {
    const snap = recordedSnapshot();
    snap.history = Array.from({ length: 60 }, (_, i) => ({
      ts: 1765000000000 - i * 60000,
      kind: 'received',
      text: `Received file-${i}.txt from Pixel 8`,
      path: `/home/robin/Downloads/file-${i}.txt`,
    }));
    const p = await openPage(env, { snapshot: snap, answers: { reveal: { hold: true } } });
    await p.page.click('nav [data-view=activity]');
    const rowText = () => p.page.evaluate(() => document.activeElement.closest('li').querySelector('.text').textContent);
    const toBottom = () =>
      p.page.evaluate(() => {
        const m = document.querySelector('main');
        m.scrollTop = m.scrollHeight;
        return m.scrollTop;
      });
    const scrolled = () => p.page.evaluate(() => document.querySelector('main').scrollTop);

    await p.page.focus('#history > li:nth-child(2) button');
    const bottom = await toBottom();
    assert.ok(bottom > 1000, `scrolled to ${bottom}`);
    await p.emit('history', { ts: 1766000000000, kind: 'sent', text: 'Sent notes.txt to Pixel 8', path: '/tmp/notes.txt' });
    assert.equal(await rowText(), 'Received file-1.txt from Pixel 8');
    assert.equal(await scrolled(), bottom);

    // The same after a call from the keyboard.
    await p.page.keyboard.press('Enter');
    await waitCalls(p, 'reveal');
    await focusOn(p, null);
    const again = await toBottom();
    await resolve(p, 'reveal');
    await focusOn(p, '#history > li:nth-child(3) button');
    assert.equal(await scrolled(), again);
    await p.done();
  });

  test('after a long key is made the focus stays in the Remote card', async () => {
    const snap = recordedSnapshot();
    snap.options.sync_key = '';
    snap.remote_ui = true;
    const long = { ...snap, long_key: true, options: { ...snap.options, sync_key: LONG_KEY } };
    const p = await openPage(env, { snapshot: snap, answers: { new_long_key: { value: LONG_KEY } } });
    await p.page.click('nav [data-view=settings]');
    await p.answer('snapshot', { value: long });
    await p.page.focus('#long-key');
    await p.page.keyboard.press('Enter');
    await p.page.locator('#long-key').waitFor({ state: 'hidden' });
    // "Make a long key" hides; the card's control that shows then has the focus.
    await focusOn(p, 'input[data-option=use_remote]');
    await p.done();

    // Through the confirmation: "Replace key" hides with its block.
    const keyed = recordedSnapshot();
    keyed.remote_ui = true;
    const q = await openPage(env, { snapshot: keyed, answers: { new_long_key: { value: LONG_KEY } } });
    await q.page.click('nav [data-view=settings]');
    await q.answer('snapshot', { value: { ...long, options: { ...long.options } } });
    await q.page.click('#long-key');
    await q.page.locator('#long-key-confirm').waitFor({ state: 'visible' });
    await q.page.focus('#long-key-yes');
    await q.page.keyboard.press('Enter');
    await q.page.locator('#long-key-confirm').waitFor({ state: 'hidden' });
    await q.page.locator('#long-key').waitFor({ state: 'hidden' });
    await focusOn(q, 'input[data-option=use_remote]');
    assert.deepEqual((await q.calls('set_key')).map((c) => c.args.key), [LONG_KEY]);
    await q.done();
  });

  test('one click, one long key: the button is busy until the key is saved', async () => {
    const snap = recordedSnapshot();
    snap.options.sync_key = '';
    snap.remote_ui = true;
    const p = await openPage(env, { snapshot: snap, answers: { new_long_key: { hold: true }, set_key: { hold: true } } });
    await p.page.click('nav [data-view=settings]');
    await doubleClickAsksOnce(p, '#long-key');
    await resolve(p, 'new_long_key', LONG_KEY);
    await waitCalls(p, 'set_key');
    // Still busy while the key is saved.
    assert.equal(await p.page.locator('#long-key').isDisabled(), true);
    await p.page.evaluate(() => document.getElementById('long-key').click());
    await p.page.waitForTimeout(100);
    assert.equal((await p.calls('new_long_key')).length, 1);
    await resolve(p, 'set_key');
    await p.page.waitForFunction(() => !document.getElementById('long-key').disabled);
    assert.equal((await p.calls('set_key')).length, 1);
    await p.done();

    // "Replace key" behind the confirmation, and a refused key frees it too.
    const keyed = recordedSnapshot();
    keyed.remote_ui = true;
    const q = await openPage(env, {
      snapshot: keyed,
      answers: { new_long_key: [{ hold: true }, { ok: false, value: 'no' }, { value: LONG_KEY }] },
    });
    await q.page.click('nav [data-view=settings]');
    await q.page.click('#long-key');
    await doubleClickAsksOnce(q, '#long-key-yes');
    await q.page.evaluate(() => window.__fake.held.new_long_key.reject('no'));
    await q.page.locator('#long-key-confirm').waitFor({ state: 'hidden' });
    await q.page.click('#long-key');
    assert.equal(await q.page.locator('#long-key-yes').isEnabled(), true);
    await q.page.click('#long-key-yes');
    await q.page.locator('#long-key-confirm').waitFor({ state: 'hidden' });
    await q.page.click('#long-key');
    await q.page.click('#long-key-yes');
    await waitCalls(q, 'set_key');
    await q.page.locator('#long-key-confirm').waitFor({ state: 'hidden' });
    assert.equal((await q.calls('new_long_key')).length, 3);
    assert.equal((await q.calls('set_key')).length, 1);
    await q.done();
  });

  test('what is typed while a save is out outlives the save and the refreshes after it', async () => {
    const p = await openPage(env, {
      answers: {
        set_key: [{ hold: true }, { value: null }],
        change: [{ hold: true }, { ok: false, value: 'Could not save the settings.' }, { value: null }],
      },
    });
    await p.page.click('nav [data-view=settings]');
    const value = (sel) => p.page.locator(sel).inputValue();
    const focusRefresh = async () => {
      const n = (await p.calls('snapshot')).length;
      await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await waitCalls(p, 'snapshot', n + 1);
      await p.page.waitForTimeout(50);
    };
    const stored = (name, v) =>
      p.page.evaluate(([k, x]) => (window.__fake.snapshot.options[k] = x), [name, v]);

    // The key: the first save is out while a second key is typed.
    await p.page.fill('#sync-key', 'FIRS-TKEY-AAAA');
    await p.page.click('#save-key');
    await waitCalls(p, 'set_key');
    await p.page.fill('#sync-key', 'SECO-NDKE-YBBB');
    await p.page.click('#show-key');
    await stored('sync_key', 'FIRS-TKEY-AAAA');
    const n = (await p.calls('snapshot')).length;
    await resolve(p, 'set_key');
    await waitCalls(p, 'snapshot', n + 1);
    await p.page.waitForTimeout(50);
    assert.equal(await value('#sync-key'), 'SECO-NDKE-YBBB');
    await focusRefresh();
    assert.equal(await value('#sync-key'), 'SECO-NDKE-YBBB');
    // Saved as it stands: the field follows the stored key again.
    await stored('sync_key', 'SECO-NDKE-YBBB');
    await p.page.click('#save-key');
    await waitCalls(p, 'set_key', 2);
    await p.page.waitForFunction(() => !document.getElementById('save-key').disabled);
    await stored('sync_key', 'CHAN-GEDE-LSEW');
    await focusRefresh();
    assert.equal(await value('#sync-key'), 'CHAN-GEDE-LSEW');

    // The name: the first save is out, the second fails, the field is left.
    await p.page.fill('#device-name', 'Name one');
    await p.page.press('#device-name', 'Enter');
    await waitCalls(p, 'change');
    await p.page.fill('#device-name', 'Name two');
    await p.page.press('#device-name', 'Tab');
    assert.deepEqual(await p.toast(), { text: 'Could not save the settings.', error: true });
    await stored('device_name', 'Name one');
    await resolve(p, 'change');
    await p.page.waitForTimeout(50);
    await focusRefresh();
    assert.equal(await value('#device-name'), 'Name two');
    const snap = await p.page.evaluate(() => window.__fake.snapshot);
    await p.emit('peers', snap.peers);
    await focusRefresh();
    assert.equal(await value('#device-name'), 'Name two');
    // Saved at last: the field follows the stored name again.
    await p.page.fill('#device-name', 'Name three');
    await p.page.press('#device-name', 'Enter');
    await p.page.waitForFunction(() => document.getElementById('toast').textContent === 'Name saved');
    await p.page.press('#device-name', 'Tab');
    await stored('device_name', 'Renamed elsewhere');
    await focusRefresh();
    assert.equal(await value('#device-name'), 'Renamed elsewhere');
    assert.deepEqual((await p.calls('change')).map((c) => c.args.option.value), ['Name one', 'Name two', 'Name three']);
    await p.done();
  });
});

describe('toasts', () => {
  test('an error stays 7 s; a plain one replaces it and goes 3 s later', async () => {
    const p = await openPage(env, {
      clock: Date.now(),
      answers: { send_clip: [{ ok: false, value: 'No device is online.' }, { value: 2 }] },
    });
    // The fake clock stops, so that only runFor moves it.
    await p.page.clock.pauseAt(Date.now() + 3600000);
    await p.page.click('#clip-all');
    assert.deepEqual(await p.toast(), { text: 'No device is online.', error: true });
    await p.page.clock.runFor(6900);
    assert.equal(await visible(p, '#toast'), true);
    await p.page.click('#clip-all');
    await p.page.waitForFunction(() => document.getElementById('toast').textContent === 'Clipboard sent to 2 devices');
    assert.equal(await p.page.locator('#toast').getAttribute('class'), 'toast');
    await p.page.clock.runFor(2900);
    assert.equal(await visible(p, '#toast'), true);
    await p.page.clock.runFor(200);
    assert.equal(await visible(p, '#toast'), false);
    await p.done();
  });
});

describe('hostile text', () => {
  test('markup in names, paths and history is shown literally', async () => {
    const evil = '<img src=x onerror="window.pwned=1"><b>Eve</b>';
    const snap = recordedSnapshot();
    snap.peers[1].name = evil;
    snap.peers[1].platform = '<i>toaster</i>';
    snap.history[0].text = `Received ${evil}`;
    snap.staged = [`/home/robin/${evil}.txt`];
    snap.held_from = evil;
    const p = await openPage(env, { snapshot: snap });
    await p.emit('relay', evil);
    const seen = await p.page.evaluate(() => ({
      injected: document.querySelectorAll('main img, main b b, #peers i, #staged b, #history b').length,
      pwned: window.pwned,
      card: [...document.querySelectorAll('#peers h2')].map((h) => h.textContent),
      hint: [...document.querySelectorAll('#peers .hint')].map((h) => h.textContent),
      target: document.querySelector('#target-buttons button').textContent,
      staged: document.querySelector('#staged .text').textContent,
      history: document.querySelector('#history .text').textContent,
      banner: document.getElementById('banner-text').textContent,
      relay: document.getElementById('remote-status').textContent,
    }));
    assert.equal(seen.injected, 0);
    assert.equal(seen.pwned, undefined);
    assert.ok(seen.card.includes(evil));
    assert.ok(seen.hint.includes('<i>toaster</i> · Online · 192.168.1.31'));
    assert.equal(seen.target, evil);
    assert.equal(seen.staged, `/home/robin/${evil}.txt`);
    assert.equal(seen.history, `Received ${evil}`);
    assert.equal(seen.banner, `Clipboard from ${evil} is waiting.`);
    assert.equal(seen.relay, evil);
    await p.done();
  });
});

describe('look', () => {
  // The scheme-dependent tokens, light and dark.
  const COLOURS = {
    'bg': ['#F7F8FC', '#090C16'],
    'surface': ['#FFFFFF', '#111626'],
    'surface-2': ['#EEF1F8', '#1A2033'],
    'border': ['#DDE2EE', '#262E46'],
    'border-strong': ['#7F89A3', '#66718F'],
    'text': ['#0B1020', '#F2F4FB'],
    'text-muted': ['#525B72', '#A3ACC4'],
    'primary': ['#3A50DD', '#4A62EE'],
    'primary-hover': ['#2C3FC4', '#3D54DC'],
    'on-primary': ['#FFFFFF', '#FFFFFF'],
    'primary-soft': ['#E8ECFF', '#1B2350'],
    'link': ['#2F43C9', '#9DAEFF'],
    'accent': ['#067353', '#5EF2C8'],
    'success': ['#067353', '#5EF2C8'],
    'warning': ['#8A5300', '#FFC266'],
    'danger': ['#C02434', '#FF8089'],
    'focus': ['#3A50DD', '#7C90FF'],
  };
  const rgb = (hex) => {
    const n = parseInt(hex.slice(1), 16);
    return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
  };

  test('light and dark: tokens and the colours the components compute from them', async () => {
    for (const [i, scheme] of [[0, 'light'], [1, 'dark']]) {
      const snap = recordedSnapshot();
      snap.held_from = 'Pixel 8';
      const p = await openPage(env, { snapshot: snap, colorScheme: scheme });
      const got = await p.page.evaluate((names) => {
        const probe = document.createElement('span');
        document.body.append(probe);
        const out = {};
        for (const n of names) {
          probe.style.color = `var(--br-color-${n})`;
          out[n] = getComputedStyle(probe).color;
        }
        probe.remove();
        const css = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
        return {
          tokens: out,
          scheme: getComputedStyle(document.documentElement).colorScheme,
          body: [css('body', 'backgroundColor'), css('body', 'color')],
          aside: css('aside', 'backgroundColor'),
          card: css('#peers .card', 'backgroundColor'),
          primary: [css('#clip-all', 'backgroundColor'), css('#clip-all', 'color')],
          current: css('nav [aria-current=page]', 'backgroundColor'),
          banner: css('#banner', 'backgroundColor'),
          dot: css('.dot.on', 'backgroundColor'),
          muted: css('header p', 'color'),
          placeholder: getComputedStyle(document.getElementById('add-ip'), '::placeholder').color,
          box: [css('input[type=checkbox]', 'colorScheme'), css('input[type=checkbox]', 'accentColor')],
          ticks: [css('[data-option=sync_images]', 'backgroundColor'), css('[data-option=auto_send_clipboard]', 'backgroundColor')],
        };
      }, Object.keys(COLOURS));
      const want = (n) => rgb(COLOURS[n][i]);
      for (const n of Object.keys(COLOURS)) assert.equal(got.tokens[n], want(n), `${scheme} ${n}`);
      assert.equal(got.scheme, scheme);
      assert.deepEqual(got.body, [want('bg'), want('text')]);
      assert.equal(got.aside, want('surface'));
      assert.equal(got.card, want('surface'));
      assert.deepEqual(got.primary, [want('primary'), want('on-primary')]);
      assert.equal(got.current, want('primary-soft'));
      assert.equal(got.banner, want('primary-soft'));
      assert.equal(got.dot, want('success'));
      assert.equal(got.muted, want('text-muted'));
      // Native controls follow the scheme; a placeholder is dimmer than
      // muted text.
      assert.deepEqual(got.box, [scheme, want('primary')]);
      assert.deepEqual(got.ticks, [want('surface'), want('primary')]);
      assert.equal(got.placeholder, want('border-strong'));
      await p.done();
    }
    // The root's own choice wins over the system's.
    const p = await openPage(env, { colorScheme: 'dark' });
    const forced = await p.page.evaluate(() => {
      const bg = () => getComputedStyle(document.body).backgroundColor;
      document.documentElement.dataset.theme = 'light';
      const light = bg();
      document.documentElement.dataset.theme = 'dark';
      return [light, bg()];
    });
    assert.deepEqual(forced, [rgb('#F7F8FC'), rgb('#090C16')]);
    await p.done();
  });

  test('a pressed first-run answer keeps its look under the pointer', async () => {
    for (const [i, scheme] of [[0, 'light'], [1, 'dark']]) {
      const snap = recordedSnapshot();
      snap.onboarded = false;
      snap.analytics_consent = null;
      // Without transitions the colours read are the final ones.
      const p = await openPage(env, { snapshot: snap, colorScheme: scheme, reducedMotion: 'reduce' });
      await p.page.click('#consent-no');
      const answer = p.page.locator('[data-answer=files]');
      await answer.click();
      await answer.hover();
      const look = await answer.evaluate((b) => [b.getAttribute('aria-pressed'), getComputedStyle(b).backgroundColor, getComputedStyle(b).borderColor]);
      assert.deepEqual(look, ['true', rgb(COLOURS['primary-soft'][i]), rgb(COLOURS.primary[i])], scheme);
      await p.done();
    }
  });

  test('reduced motion removes transitions; a disabled primary has no glow', async () => {
    for (const [motion, want] of [['no-preference', '0.12s'], ['reduce', '0s']]) {
      const snap = recordedSnapshot();
      snap.peers = snap.peers.map((x) => ({ ...x, online: false }));
      const p = await openPage(env, { snapshot: snap, reducedMotion: motion });
      const got = await p.page.evaluate(() => {
        const b = getComputedStyle(document.getElementById('clip-all'));
        return { duration: b.transitionDuration.split(',')[0].trim(), shadow: b.boxShadow, opacity: b.opacity };
      });
      assert.equal(got.duration, want);
      assert.deepEqual([got.shadow, got.opacity], ['none', '0.5']);
      await p.done();
    }
  });

  test('Manrope: the latin face, and the latin-ext face for ő', async () => {
    const snap = recordedSnapshot();
    snap.peers[1].name = 'Gergő telefonja';
    const p = await openPage(env, { snapshot: snap });
    const faces = await p.page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Manrope').map((f) => [f.unicodeRange, f.status]);
    });
    assert.deepEqual(faces.map((f) => f[1]), ['loaded', 'loaded']);
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.body).fontFamily.split(',')[0].replace(/"/g, '')), 'Manrope');
    await p.done();
  });

  test('layout at 940×660 and at a narrow width: nothing overlaps or overflows', async () => {
    const snap = recordedSnapshot();
    snap.peers[1].name = 'A device with a very long name that cannot fit on one line of its card at all';
    snap.staged = ['/home/robin/' + 'very-long-folder-name/'.repeat(12) + 'file.txt'];
    snap.held_from = 'Pixel 8';
    snap.history.unshift({
      ts: 1765700000000,
      kind: 'received',
      text: 'Received a-report-with-a-long-name-that-wraps-in-its-row.pdf (12.4 MB) from Pixel 8',
      path: '/home/robin/Downloads/a-report-with-a-long-name-that-wraps-in-its-row.pdf',
    });
    const widths = [940, 720, 560];
    for (const viewport of widths.map((width) => ({ width, height: width === 560 ? 520 : 660 }))) {
      const p = await openPage(env, { snapshot: snap, viewport });
      await p.emit('progress', { label: 'Sending file.txt', done: 1, total: 2, finished: false });
      for (const v of ['devices', 'send', 'activity', 'settings']) {
        await p.page.click(`nav [data-view=${v}]`);
        const issues = await p.page.evaluate(() => {
          const out = [];
          const doc = document.documentElement;
          if (doc.scrollWidth > doc.clientWidth || doc.scrollHeight > doc.clientHeight) out.push('the page scrolls');
          const main = document.querySelector('main').getBoundingClientRect();
          const aside = document.querySelector('aside').getBoundingClientRect();
          if (aside.right > main.left + 0.5) out.push('sidebar over main');
          // Every visible box inside main stays within main's width, and
          // siblings in rows and columns do not cover each other.
          for (const el of document.querySelectorAll('main *')) {
            if (!el.checkVisibility() || el.closest('.progress')) continue;
            const r = el.getBoundingClientRect();
            if (r.width === 0) continue;
            if (r.left < main.left - 0.5 || r.right > main.right + 0.5) out.push(`outside main: ${el.tagName}.${el.className}#${el.id}`);
            const kids = [...el.children].filter((k) => k.checkVisibility() && getComputedStyle(k).position !== 'absolute');
            for (let i = 0; i < kids.length; i++) {
              for (let j = i + 1; j < kids.length; j++) {
                const a = kids[i].getBoundingClientRect();
                const b = kids[j].getBoundingClientRect();
                const overlap = Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 &&
                  Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
                if (overlap && !kids[j].classList.contains('progress')) out.push(`overlap in ${el.tagName}#${el.id}.${el.className}: ${kids[i].tagName} ${kids[j].tagName}`);
              }
            }
          }
          // A button shows its whole label; only a device's name (which
          // the button carries as its tooltip) may be cut.
          for (const b of document.querySelectorAll('main .btn')) {
            if (!b.checkVisibility() || b.title) continue;
            if (b.scrollWidth > b.clientWidth) out.push(`button cut: ${b.textContent}`);
          }
          return out;
        });
        assert.deepEqual(issues, [], `${viewport.width}px, ${v}`);
      }
      const name = await p.page.evaluate(() => {
        document.querySelector('nav [data-view=devices]').click();
        const h = [...document.querySelectorAll('#peers h2')].find((x) => x.textContent.startsWith('A device'));
        return { cut: h.scrollWidth > h.clientWidth, lines: Math.round(h.getBoundingClientRect().height / parseFloat(getComputedStyle(h).lineHeight)), title: h.title, overflow: getComputedStyle(h).textOverflow };
      });
      assert.deepEqual(name, { cut: true, lines: 1, title: snap.peers[1].name, overflow: 'ellipsis' });
      await p.done();
    }
  });
});
