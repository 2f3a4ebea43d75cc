// The install screen: listening before installing, the step list drawn from progress events,
// the working timer, and the end of the listener when the install answers.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { classes, pageSuite, payload } from './harness.mjs';

const open = pageSuite();
const status = payload('status-not-installed');

const LABELS = [
  'WSL2 engine',
  'Ubuntu image download',
  'Distro import',
  'Runtime bundle download',
  'Signature + SHA256 verify',
  'First boot',
  'Bundle extraction',
  'Provisioning (7 steps)',
  'Verification',
  'Done',
];

// Row classes from a compact picture: d done, a active, f failed, . plain.
function picture(text) {
  const names = { d: 'done', a: 'active', f: 'failed', '.': '' };
  return [...text].map((c) => names[c]);
}

function details(rows) {
  return Object.fromEntries(rows.flatMap((row, index) => (row.detail === null ? [] : [[index, row.detail]])));
}

test('the page listens before it installs, and offers Cancel from the start', async (t) => {
  const ui = await open(t, { status, holdListen: true });
  const { page } = ui;
  await page.click('#install-btn');
  await ui.until(() => window.__fake.heldListens.length === 1, null, 'listen');
  assert.deepEqual(
    (await ui.calls()).map((c) => c.name),
    ['status', 'listen'],
  );
  const rows = await ui.rows();
  assert.deepEqual(
    rows.map((row) => row.name),
    LABELS,
  );
  assert.deepEqual(classes(rows), picture('a.........'));
  assert.deepEqual(details(rows), { 0: 'checking the WSL2 engine…' });
  assert.deepEqual(await ui.buttons(), [{ text: 'Cancel', secondary: true, disabled: false }]);

  // A cancel before install is asked for is forgotten by the program: it is asked again after.
  const before = await page.innerHTML('#content');
  await ui.clickButton('Cancel');
  await ui.until(() => window.__fake.calls.some((c) => c.name === 'cancel'), null, 'cancel');
  assert.equal(await page.innerHTML('#content'), before);
  await page.evaluate(() => window.__fake.releaseListen());
  await ui.until(() => window.__fake.calls.filter((c) => c.name === 'cancel').length === 2, null, 'second cancel');
  assert.deepEqual(
    (await ui.calls()).map((c) => c.name),
    ['status', 'listen', 'cancel', 'install', 'cancel'],
  );
  assert.deepEqual(await ui.calls('listen'), [{ name: 'listen', args: { event: 'install-progress' } }]);
  assert.deepEqual(await ui.calls('install'), [{ name: 'install', args: { baseUrl: status.defaultBaseUrl } }]);

  await ui.emit(payload('progress-image-download'));
  assert.deepEqual(await ui.buttons(), [{ text: 'Cancel', secondary: true, disabled: false }]);
  await ui.screenshot('install-download');

  // Cancel during the install asks once more and leaves the screen as it is.
  const drawn = await page.innerHTML('#content');
  await ui.clickButton('Cancel');
  await ui.until(() => window.__fake.calls.filter((c) => c.name === 'cancel').length === 3, null, 'cancel');
  assert.deepEqual((await ui.calls('cancel')).at(-1), { name: 'cancel', args: {} });
  await ui.resolve('cancel');
  assert.equal(await page.innerHTML('#content'), drawn);
});

describe('one progress event draws the step list', () => {
  const cases = [
    {
      name: 'a download with a total shows its bytes, whatever the detail says',
      events: [{ ...payload('progress-image-download'), detail: 'something else' }],
      rows: 'da........',
      details: { 1: '1048576 / 4194304 bytes' },
    },
    {
      name: 'a download without a total shows its bytes, 0 included',
      events: [{ step: 'bundle', received: 0, completedThrough: 3 }],
      rows: 'ddda......',
      details: { 3: '0 bytes' },
    },
    {
      name: 'a download with a zero total shows the bytes alone',
      events: [payload('progress-bundle-download-zero-total')],
      rows: 'ddda......',
      details: { 3: '4096 bytes' },
    },
    {
      name: 'a provisioning step with a detail shows the detail',
      events: [payload('progress-provision')],
      rows: 'ddddddda..',
      details: { 7: 'packages — Installing packages from the Ubuntu archive' },
    },
    {
      name: 'a provisioning step without a detail shows its number',
      events: [{ step: 'provision', provisionStep: 3, provisionTotal: 7, completedThrough: 7 }],
      rows: 'ddddddda..',
      details: { 7: 'step 3/7' },
    },
    {
      name: 'a provisioning step without a total counts to 10',
      events: [{ step: 'provision', provisionStep: 3, completedThrough: 7 }],
      rows: 'ddddddda..',
      details: { 7: 'step 3/10' },
    },
    {
      name: 'a step below completedThrough stays active among done rows',
      events: [{ step: 'image', completedThrough: 3 }],
      rows: 'dad.......',
      details: {},
    },
    {
      name: 'a lower completedThrough undoes no done row',
      events: [payload('progress-verify'), { step: 'image', detail: 'again', completedThrough: 1 }],
      rows: 'dadd......',
      details: { 1: 'again' },
    },
    {
      name: 'an active step beyond completedThrough raises it',
      events: [{ step: 'boot', completedThrough: 0 }],
      rows: 'ddddda....',
      details: {},
    },
    {
      name: 'the engine\'s "failed" event leaves no row active',
      events: [payload('progress-provision'), payload('progress-failed')],
      rows: 'ddddddd...',
      details: {},
    },
    {
      name: 'the final "failed" event shows no detail either',
      events: [payload('progress-failed-final')],
      rows: 'ddddddd...',
      details: {},
    },
    {
      name: '"awaitingReboot" leaves no row active',
      events: [payload('progress-import'), payload('progress-awaiting-reboot')],
      rows: 'dd........',
      details: {},
    },
    {
      name: 'a step that names no row changes nothing',
      events: [payload('progress-import'), { step: 'extract-later', detail: 'x', completedThrough: 2 }],
      rows: 'dd........',
      details: {},
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const ui = await open(t, { status });
      await ui.startInstall();
      for (const event of c.events) await ui.emit(event);
      const rows = await ui.rows();
      assert.deepEqual(classes(rows), picture(c.rows));
      assert.deepEqual(details(rows), c.details);
      assert.deepEqual(await ui.buttons(), [{ text: 'Cancel', secondary: true, disabled: false }]);
    });
  }
});

test('the closing events of a success, then the done screen', async (t) => {
  const ui = await open(t, { status });
  await ui.startInstall();
  await ui.emit(payload('progress-provision'));

  const steps = [
    [payload('progress-done'), 'ddddddddda', { 9: 'done' }],
    [payload('progress-verify-checks'), 'ddddddddad', { 8: 'running the verification summary…' }],
    [payload('progress-done'), 'ddddddddda', { 9: 'done' }],
  ];
  for (const [event, rows, shown] of steps) {
    await ui.emit(event);
    const drawn = await ui.rows();
    assert.deepEqual(classes(drawn), picture(rows), event.step);
    assert.deepEqual(details(drawn), shown, event.step);
  }
  await ui.resolve('install', null);
  await ui.page.waitForSelector('h2.done-title');
  assert.deepEqual(await ui.blocks(), [{ tag: 'h2.done-title', text: 'Runtime installed' }]);
  assert.deepEqual((await ui.calls('verify_summary')).map((c) => c.args), [{}]);
});

describe('the listener ends when install answers: late events change nothing', () => {
  for (const slowStop of [false, true]) {
    test(slowStop ? 'a bridge that still delivers after the stop' : 'a bridge that stops at once', async (t) => {
      const ui = await open(t, { status, slowStop });
      await ui.startInstall();
      await ui.emit(payload('progress-image-download'));
      await ui.reject('install', payload('failure-cancelled'));
      await ui.page.waitForSelector('.error-panel');
      const failure = await ui.page.innerHTML('#content');

      await ui.emit(payload('progress-bundle-download'));
      await ui.emit(payload('progress-done'));
      assert.equal(await ui.page.innerHTML('#content'), failure);
      const fake = await ui.fakeState();
      assert.equal(fake.stopped, 1);
      assert.equal(fake.listeners, slowStop ? 1 : 0);
    });
  }
});

describe('the working timer', () => {
  const START = Date.UTC(2026, 0, 5, 9, 0, 0);

  test('before any event, the engine row reads working… 0:02 from the second tick', async (t) => {
    const ui = await open(t, { status, clock: START });
    await ui.startInstall();
    await ui.runClock(1000);
    assert.deepEqual(details(await ui.rows()), { 0: 'checking the WSL2 engine…' });
    await ui.runClock(1000);
    assert.deepEqual(details(await ui.rows()), { 0: 'checking the WSL2 engine… · working… 0:02' });
    await ui.screenshot('install-working');
  });

  test('it counts from the step start, restarts with a new step, and never accumulates', async (t) => {
    const ui = await open(t, { status, clock: START });
    await ui.startInstall();
    const provision = { step: 'provision', provisionStep: 3, provisionTotal: 7, completedThrough: 7 };
    await ui.emit(provision);
    await ui.runClock(60 * 60_000);
    // A further event of the same step hides the text for two seconds but keeps the step's start.
    await ui.emit({ ...provision, provisionStep: 4 });
    assert.deepEqual(details(await ui.rows()), { 7: 'step 4/7' });
    await ui.runClock(1000);
    assert.deepEqual(details(await ui.rows()), { 7: 'step 4/7' });
    await ui.runClock(64_000);
    assert.deepEqual(details(await ui.rows()), { 7: 'step 4/7 · working… 61:05' });

    // A row without a detail gets one; the time starts again with the new step. (Each event's
    // frame moves the clock on by 20 ms, so the fourth tick after the event is 3.96 s after it.)
    await ui.emit({ step: 'verifyChecks', completedThrough: 10 });
    await ui.runClock(4000);
    const rows = await ui.rows();
    assert.deepEqual(classes(rows), picture('ddddddddad'));
    assert.deepEqual(details(rows), { 8: 'working… 0:03' });
  });

  test('it writes nothing without an active row and stops when install answers', async (t) => {
    const ui = await open(t, { status, clock: START });
    await ui.startInstall();
    await ui.emit(payload('progress-failed-final'));
    await ui.runClock(5000);
    assert.deepEqual(details(await ui.rows()), {});

    await ui.emit(payload('progress-boot'));
    await ui.reject('install', payload('failure-wsl-reboot-hint'));
    await ui.page.waitForSelector('.error-panel');
    const failure = await ui.page.innerHTML('#content');
    await ui.runClock(5000);
    assert.equal(await ui.page.innerHTML('#content'), failure);
  });
});
