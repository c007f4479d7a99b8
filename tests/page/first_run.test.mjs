// The first-run overlay and the page's usage reports, in a real browser with
// the fake bridge: the consent question, the three questions and what they
// report, skipping what is already answered, the consent checkbox, and the
// names clicks are reported under.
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

function snapshot(onboarded, consent) {
  const s = recordedSnapshot();
  s.onboarded = onboarded;
  s.analytics_consent = consent;
  return s;
}

const args = async (p, cmd) => (await p.calls(cmd)).map((c) => c.args);
const screens = async (p) => (await args(p, 'track_screen')).map((a) => a.screen);
const gate = (p) =>
  p.page.evaluate(() => {
    const g = document.getElementById('gate');
    const shown = [...g.querySelectorAll('section[data-step]')].filter((s) => !s.hidden);
    return {
      open: !g.hidden && g.checkVisibility(),
      steps: shown.map((s) => s.dataset.step),
      focus: document.activeElement.textContent,
      inert: [document.querySelector('aside').inert, document.querySelector('main').inert],
    };
  });
const waitStep = (p, step) =>
  p.page.waitForFunction(
    (s) => {
      const g = document.getElementById('gate');
      if (s === null) return g.hidden;
      return !g.hidden && !g.querySelector(`section[data-step="${s}"]`).hidden;
    },
    step,
  );
const press = (p, step, answer) =>
  p.page.click(`#gate section[data-step="${step}"] [data-answer="${answer}"]`);
const next = (p, step) => p.page.click(`#gate section[data-step="${step}"] button.next`);
const pressed = (p, step) =>
  p.page.evaluate(
    (s) =>
      [...document.querySelectorAll(`#gate section[data-step="${s}"] [aria-pressed="true"]`)].map(
        (b) => b.dataset.answer,
      ),
    step,
  );

describe('first run', () => {
  test('a new user: consent first, behind it nothing reachable', async () => {
    const p = await openPage(env, { snapshot: snapshot(false, null) });
    await waitStep(p, 'consent');
    assert.deepEqual(await gate(p), {
      open: true,
      steps: ['consent'],
      focus: 'Help improve Bramblet?',
      inert: [true, true],
    });
    assert.deepEqual(await screens(p), ['onboarding_consent']);

    // Neither the pointer nor the keyboard reaches the sidebar or the views.
    const box = await p.page.locator('nav [data-view="send"]').boundingBox();
    await p.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 8; i++) {
      await p.page.keyboard.press('Tab');
      assert.equal(await p.page.evaluate(() => !!document.activeElement.closest('aside, main')), false);
    }
    assert.equal(await p.page.locator('#view-devices').isVisible(), true);
    assert.deepEqual(await screens(p), ['onboarding_consent']);

    await p.page.click('#gate .privacy-link');
    assert.deepEqual((await waitCalls(p, 'open_page'))[0].args, { page: 'privacy' });
    assert.deepEqual(await args(p, 'track_click'), [{ element: 'privacy', screen: 'onboarding_consent' }]);
    assert.equal(await p.page.locator('#toast').isVisible(), false);
    await p.done();
  });

  test('Accept and three Continues without answers', async () => {
    const p = await openPage(env, { snapshot: snapshot(false, null) });
    await waitStep(p, 'consent');
    await p.page.click('#consent-yes');
    await waitStep(p, 'use_case');
    assert.equal((await gate(p)).focus, 'What will you use Bramblet for?');
    for (const s of ['use_case', 'devices', 'network']) {
      await waitStep(p, s);
      await next(p, s);
    }
    await waitStep(p, null);
    assert.deepEqual(await args(p, 'set_analytics'), [{ on: true, source: 'onboarding' }]);
    assert.equal((await p.calls('finish_onboarding')).length, 1);
    assert.deepEqual(await args(p, 'track_answer'), []);
    assert.deepEqual(await screens(p), [
      'onboarding_consent',
      'onboarding_use',
      'onboarding_devices',
      'onboarding_network',
      'devices',
    ]);
    assert.deepEqual(await args(p, 'track_click'), [
      { element: 'consent_yes', screen: 'onboarding_consent' },
      { element: 'continue', screen: 'onboarding_use' },
      { element: 'continue', screen: 'onboarding_devices' },
      { element: 'continue', screen: 'onboarding_network' },
    ]);
    assert.deepEqual((await gate(p)).inert, [false, false]);
    // The Settings checkbox follows the choice.
    assert.equal(await p.page.locator('input.usage').isChecked(), true);
    await p.done();
  });

  test('answers: many in a grid with data-multi, at most one without', async () => {
    const p = await openPage(env, { snapshot: snapshot(false, null) });
    await waitStep(p, 'consent');
    await p.page.click('#consent-no');
    await waitStep(p, 'use_case');
    for (const a of ['work', 'links', 'copy_paste', 'files']) await press(p, 'use_case', a);
    assert.deepEqual(await pressed(p, 'use_case'), ['copy_paste', 'files', 'links', 'work']);
    await next(p, 'use_case');
    await waitStep(p, 'devices');
    await press(p, 'devices', 'linux');
    await press(p, 'devices', 'mac');
    await press(p, 'devices', 'mac'); // pressed again: released
    await next(p, 'devices');
    await waitStep(p, 'network');
    await press(p, 'network', 'same_network');
    await press(p, 'network', 'unsure');
    assert.deepEqual(await pressed(p, 'network'), ['unsure']);
    await press(p, 'network', 'unsure');
    assert.deepEqual(await pressed(p, 'network'), []);
    await press(p, 'network', 'different_networks');
    await next(p, 'network');
    await waitStep(p, null);
    assert.deepEqual(await args(p, 'set_analytics'), [{ on: false, source: 'onboarding' }]);
    assert.deepEqual(await args(p, 'track_answer'), [
      { question: 'use_case', answer: ['copy_paste', 'files', 'links', 'work'] },
      { question: 'devices', answer: ['linux'] },
      { question: 'network', answer: ['different_networks'] },
    ]);
    const clicks = (await args(p, 'track_click')).map((c) => c.element + ' ' + c.screen);
    assert.deepEqual(clicks.slice(0, 3), [
      'consent_no onboarding_consent',
      'answer_work onboarding_use',
      'answer_links onboarding_use',
    ]);
    assert.ok(clicks.includes('answer_same_network onboarding_network'));
    await p.done();
  });

  test('consent answered in an earlier run: the questions are skipped', async () => {
    for (const consent of [true, false]) {
      const p = await openPage(env, { snapshot: snapshot(false, consent) });
      await waitCalls(p, 'finish_onboarding');
      await p.page.waitForFunction(() => window.__fake.count('track_screen') >= 1);
      assert.equal((await gate(p)).open, false);
      assert.deepEqual(await screens(p), ['devices']);
      await p.done();
    }
  });

  test('onboarded but consent unanswered: only the consent step, then back where they were', async () => {
    const p = await openPage(env, { snapshot: snapshot(true, null) });
    await waitStep(p, 'consent');
    await p.page.click('#consent-no');
    await waitStep(p, null);
    assert.deepEqual(await args(p, 'set_analytics'), [{ on: false, source: 'onboarding' }]);
    assert.equal((await p.calls('finish_onboarding')).length, 0);
    assert.deepEqual(await screens(p), ['onboarding_consent', 'devices']);
    assert.equal(await p.page.locator('#view-devices').isVisible(), true);
    await p.done();
  });

  test('failures: the consent step stays; a failed finish keeps the last question', async () => {
    const p = await openPage(env, {
      snapshot: snapshot(false, null),
      answers: {
        set_analytics: [{ ok: false, value: 'Unknown source.' }, { value: null }],
        finish_onboarding: [{ ok: false, value: 'Disk full.' }, { value: null }],
      },
    });
    await waitStep(p, 'consent');
    await p.page.click('#consent-yes');
    assert.deepEqual(await p.toast(), { text: 'Unknown source.', error: true });
    assert.deepEqual((await gate(p)).steps, ['consent']);
    await p.page.click('#consent-yes');
    for (const s of ['use_case', 'devices', 'network']) {
      await waitStep(p, s);
      await next(p, s);
    }
    await waitCalls(p, 'finish_onboarding');
    assert.deepEqual((await gate(p)).steps, ['network']);
    await next(p, 'network');
    await waitStep(p, null);
    assert.equal((await p.calls('finish_onboarding')).length, 2);
    await p.done();
  });

  test('the consent checkbox in Settings', async () => {
    const p = await openPage(env, {
      snapshot: snapshot(true, true),
      answers: { set_analytics: [{ value: null }, { ok: false, value: 'Unknown source.' }] },
    });
    await p.page.click('nav [data-view="settings"]');
    const box = p.page.locator('input.usage');
    assert.equal(await box.isChecked(), true);
    await box.uncheck();
    await waitCalls(p, 'set_analytics');
    await box.click();
    assert.deepEqual(await p.toast(), { text: 'Unknown source.', error: true });
    assert.equal(await box.isChecked(), false);
    assert.deepEqual(await args(p, 'set_analytics'), [
      { on: false, source: 'settings' },
      { on: true, source: 'settings' },
    ]);
    // The checkbox itself is not reported as a click.
    assert.deepEqual(await args(p, 'track_click'), [{ element: 'nav_settings', screen: 'devices' }]);
    await p.done();
  });
});

describe('click reports', () => {
  test('names from ids, data-track, views and options, on the screen clicked', async () => {
    const p = await openPage(env, { snapshot: snapshot(true, true) });
    await p.page.click('#clip-all');
    await p.page.click('[data-track="peer_send_clipboard"]');
    await p.page.click('nav [data-view="send"]');
    await p.page.click('nav [data-view="settings"]');
    await p.page.click('input[data-option="sync_images"]');
    await p.page.click('#show-key');
    // A history row's Show, the Connect and Add buttons and text fields are
    // not reported.
    await p.page.click('nav [data-view="activity"]');
    await p.page.locator('#history button').first().click();
    await p.page.click('#open-downloads');
    await p.page.waitForFunction(() => window.__fake.count('open_downloads') >= 1);
    assert.deepEqual(await args(p, 'track_click'), [
      { element: 'clip_all', screen: 'devices' },
      { element: 'peer_send_clipboard', screen: 'devices' },
      { element: 'nav_send', screen: 'devices' },
      { element: 'nav_settings', screen: 'send' },
      { element: 'toggle_sync_images', screen: 'settings' },
      { element: 'show_key', screen: 'settings' },
      { element: 'nav_activity', screen: 'settings' },
      { element: 'open_downloads', screen: 'activity' },
    ]);
    assert.deepEqual(await screens(p), ['devices', 'send', 'settings', 'activity']);
    await p.done();
  });
});
