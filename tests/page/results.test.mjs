// The screens that end an install: failure with Retry, restart, and done with its check list.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { classes, pageSuite, payload, failedInstall as failedInstallWith } from './harness.mjs';

const open = pageSuite();
const status = payload('status-not-installed');

const REBOOT_LINE =
  'A reboot is required. Restart the machine, then open this installer again — it resumes automatically.';
const DEFAULT_RESTART_HEADLINE = 'WSL is installed — a restart is required to finish the setup.';
const HINT = 'The desktop is not installed yet — install it from kobrethun.com';

function failedInstall(t, events, rejection) {
  return failedInstallWith(open, t, { status }, events, rejection);
}

function panel(page, selector) {
  return page.$$eval(`${selector} > div`, (nodes) => nodes.map((node) => [node.className, node.textContent]));
}

describe('the failure screen', () => {
  const verifyFailure = {
    class: 'verify',
    detail: 'the SHA256 of manifest.json does not match SHA256SUMS',
    guidance: 'The downloaded files do not match the KobreThun release signature — nothing was installed.',
    headline: 'The runtime bundle failed verification.',
    rebootRequired: false,
    step: 'verify',
  };
  const cases = [
    {
      name: 'marks the failed step and shows its detail there and in the panel',
      events: [payload('progress-verify')],
      record: verifyFailure,
      rows: ['done', 'done', 'done', 'done', 'failed', '', '', '', '', ''],
      rowDetails: { 4: verifyFailure.detail },
      screenshot: 'failure',
    },
    {
      name: 'writes "failed" on the row when the record has no detail',
      events: [payload('progress-provision')],
      record: { ...payload('failure-provision'), detail: '' },
      rows: ['done', 'done', 'done', 'done', 'done', 'done', 'done', 'failed', '', ''],
      rowDetails: { 7: 'failed' },
    },
    {
      name: 'marks no row for a record without a step',
      events: [payload('progress-import')],
      record: payload('failure-engine-missing'),
      rows: ['done', 'done', '', '', '', '', '', '', '', ''],
      rowDetails: {},
    },
    {
      name: 'marks no row for the step "failed"',
      events: [payload('progress-import')],
      record: { ...payload('failure-cancelled'), step: 'failed' },
      rows: ['done', 'done', '', '', '', '', '', '', '', ''],
      rowDetails: {},
    },
    {
      name: 'reads a record that the bridge wrapped as JSON in an error message',
      events: [payload('progress-bundle-download')],
      record: { __error: JSON.stringify(payload('failure-cancelled')) },
      expected: payload('failure-cancelled'),
      rows: ['done', 'done', 'done', 'failed', '', '', '', '', '', ''],
      rowDetails: { 3: 'install cancelled by the operator' },
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const ui = await failedInstall(t, c.events, c.record);
      const record = c.expected ?? c.record;
      const rows = await ui.rows();
      assert.deepEqual(classes(rows), c.rows);
      assert.deepEqual(
        Object.fromEntries(rows.flatMap((row, i) => (row.detail === null ? [] : [[i, row.detail]]))),
        c.rowDetails,
      );
      assert.deepEqual(await panel(ui.page, '.error-panel'), [
        ['headline', record.headline],
        ['guidance', record.guidance],
        ['detail', record.detail],
      ]);
      assert.deepEqual(await ui.buttons(), [{ text: 'Retry', secondary: false, disabled: false }]);
      if (c.screenshot) await ui.screenshot(c.screenshot);
    });
  }

  test('puts the reboot-required line between the guidance and the detail', async (t) => {
    const record = payload('failure-wsl-reboot-hint');
    const ui = await failedInstall(t, [payload('progress-boot')], record);
    assert.deepEqual(await panel(ui.page, '.error-panel'), [
      ['headline', record.headline],
      ['guidance', record.guidance],
      ['reboot', REBOOT_LINE],
      ['detail', record.detail],
    ]);
    await ui.screenshot('failure-reboot-required');
  });

  test('shows program texts as text, never as markup', async (t) => {
    const hostile = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
    const ui = await open(t, { status: { ...status, state: 'installed', bundleVersion: hostile, distro: '<i>d</i>' } });
    await ui.page.waitForSelector('#install-btn');
    assert.equal(
      await ui.page.textContent('#content > p:nth-child(2)'),
      `A runtime is already installed (bundle ${hostile}, distro <i>d</i>).`,
    );
    await ui.startInstall();
    await ui.emit({ step: 'bundle', detail: hostile, completedThrough: 3 });
    assert.equal((await ui.rows())[3].detail, hostile);
    await ui.reject('install', { ...payload('failure-provision'), headline: hostile, detail: hostile });
    await ui.page.waitForSelector('.error-panel');
    assert.equal(await ui.page.textContent('.error-panel .detail'), hostile);
    assert.equal(await ui.page.textContent('.error-panel .headline'), hostile);
    assert.equal((await ui.rows())[7].detail, hostile);
    const injected = await ui.page.evaluate(() => ({
      elements: document.querySelectorAll('#content img, #content b, #content i').length,
      pwned: window.__pwned ?? null,
    }));
    assert.deepEqual(injected, { elements: 0, pwned: null });
  });

  test('shows a rejection without a record as the detail of an ordinary failure', async (t) => {
    for (const [rejection, detail] of [
      ['invalid args `baseUrl` for command `install`', 'invalid args `baseUrl` for command `install`'],
      [{ __error: 'the bridge went away' }, 'the bridge went away'],
    ]) {
      const ui = await failedInstall(t, [], rejection);
      assert.equal(await ui.page.textContent('.error-panel .detail'), detail);
      assert.deepEqual(await ui.buttons(), [{ text: 'Retry', secondary: false, disabled: false }]);
    }
  });

  test('"Retry" asks the status again, keeps the typed base URL, and the next install starts afresh', async (t) => {
    const ui = await open(t);
    await ui.resolve('status', status);
    await ui.startInstall({ baseUrl: 'https://edited.test/' });
    await ui.emit(payload('progress-import'));
    await ui.emit(payload('progress-bundle-download'));
    await ui.reject('install', payload('failure-cancelled'));
    await ui.page.waitForSelector('.error-panel');

    // The failure stays, Retry disabled, until the program says what is there now: after an
    // import, an install that continues where it stopped.
    await ui.clickButton('Retry');
    await ui.until(() => window.__fake.pending.some((c) => c.name === 'status'), null, 'status');
    assert.deepEqual(await ui.buttons(), [{ text: 'Retry', secondary: false, disabled: true }]);
    await ui.page.locator('.row button').click({ force: true });
    await ui.resolve('status', payload('status-resumable'));
    await ui.page.waitForSelector('#install-btn');
    assert.match(await ui.page.textContent('#content'), /Installing continues where it stopped/);
    assert.equal(await ui.page.inputValue('#base-url'), 'https://edited.test/');
    assert.equal(await ui.page.$eval('details.advanced', (node) => node.open), true);
    assert.equal(await ui.page.evaluate(() => document.activeElement.id), 'install-btn');

    await ui.page.keyboard.press('Enter');
    await ui.until(() => window.__fake.pending.some((c) => c.name === 'install'), null, 'install');
    const names = (await ui.calls()).map((c) => c.name);
    assert.deepEqual(names, ['status', 'listen', 'install', 'status', 'listen', 'install']);
    assert.deepEqual((await ui.calls('install')).at(-1).args, { baseUrl: 'https://edited.test/' });
    assert.deepEqual((await ui.fakeState()).listeners, 1);

    await ui.emit(payload('progress-image-download-no-total'));
    assert.deepEqual(classes(await ui.rows()), ['done', 'active', '', '', '', '', '', '', '', '']);
  });
});

describe('the restart screen', () => {
  test('shows the rows reached, the record, and the two restart buttons', async (t) => {
    const record = payload('failure-reboot-pending');
    const ui = await failedInstall(
      t,
      [payload('progress-import'), payload('progress-failed'), payload('progress-awaiting-reboot')],
      record,
    );
    assert.deepEqual(classes(await ui.rows()), ['done', 'done', 'done', 'done', 'done', 'done', 'done', '', '', '']);
    assert.deepEqual(await panel(ui.page, '.reboot-panel'), [
      ['headline', record.headline],
      ['guidance', record.guidance],
      ['detail', record.detail],
    ]);
    assert.deepEqual(await ui.buttons(), [
      { text: 'Restart now', secondary: false, disabled: false },
      { text: "I'll restart later", secondary: true, disabled: false },
    ]);
    await ui.screenshot('restart');
  });

  test('uses the default headline when the record has none', async (t) => {
    for (const headline of [undefined, '']) {
      const record = { ...payload('failure-reboot-pending'), headline };
      const ui = await failedInstall(t, [], record);
      assert.equal(await ui.page.textContent('.reboot-panel .headline'), DEFAULT_RESTART_HEADLINE);
    }
  });

  test('"Restart now" disables itself and shows what the program answered', async (t) => {
    const cases = [
      ['resolve', payload('reboot-now-resolve'), 'p', payload('reboot-now-resolve')],
      [
        'reject',
        payload('reboot-now-reject-not-elevated'),
        'div.guidance',
        `${payload('reboot-now-reject-not-elevated')} I'll restart later — re-open KobreThun Setup to continue.`,
      ],
    ];
    for (const [outcome, answer, tag, text] of cases) {
      const ui = await failedInstall(t, [], payload('failure-reboot-pending'));
      await ui.clickButton('Restart now');
      await ui.answer('reboot_now', outcome, answer);
      await ui.until((tg) => document.querySelector('#content').lastElementChild.matches(tg), tag, tag);
      assert.deepEqual((await ui.blocks()).at(-1), { tag, text });
      assert.deepEqual(await ui.buttons(), [
        { text: 'Restart now', secondary: false, disabled: true },
        { text: "I'll restart later", secondary: true, disabled: false },
      ]);
      assert.deepEqual((await ui.calls('reboot_now')).map((c) => c.args), [{}]);
      if (outcome === 'reject') {
        await ui.screenshot('restart-failed');
        await ui.clickButton("I'll restart later");
        assert.equal((await ui.fakeState()).closed, 1);
      }
    }
  });
});

describe('the done screen', () => {
  async function done(t, summary) {
    const ui = await open(t, { status, answers: { install: { resolve: null } } });
    await ui.page.click('#install-btn');
    await ui.resolve('verify_summary', summary);
    await ui.page.waitForSelector('ul.checks');
    return ui;
  }

  test('lists every check with its state label and colour', async (t) => {
    const summary = payload('verify-summary-bridge-only');
    summary.lines.push({ name: 'odd line', state: 'unknown', detail: 'from a newer program' });
    const ui = await done(t, summary);
    const items = await ui.page.$$eval('ul.checks > li', (lis) =>
      lis.map((li) => [
        li.className,
        [...li.children].map((c) => `${c.className}:${c.textContent}`),
        getComputedStyle(li.querySelector('.state')).color,
      ]),
    );
    const colour = { pass: 'rgb(63, 185, 80)', skip: 'rgb(210, 153, 34)', fail: 'rgb(248, 81, 73)', unknown: 'rgb(230, 233, 239)' };
    const label = { pass: 'pass', skip: 'skipped', fail: 'fail', unknown: 'fail' };
    assert.deepEqual(
      items,
      summary.lines.map((line) => [
        line.state,
        [`name:${line.name}`, `detail:${line.detail}`, `state:${label[line.state]}`],
        colour[line.state],
      ]),
    );
    assert.deepEqual(
      (await ui.blocks()).map((b) => b.tag),
      ['h2.done-title', 'ul.checks', 'div.row'],
    );
    assert.deepEqual(await ui.buttons(), [
      { text: 'Open KobreThun Desktop', secondary: false, disabled: false },
      { text: 'Finish', secondary: true, disabled: false },
    ]);
    await ui.screenshot('done');
  });

  test('a failed desktop start shows the hint once, as plain text; a started desktop shows none', async (t) => {
    const ui = await done(t, payload('verify-summary-all-pass'));
    await ui.clickButton('Open KobreThun Desktop');
    await ui.resolve('open_desktop', payload('open-desktop-resolve'));
    assert.equal(await ui.page.$('.desktop-hint'), null);
    const rejections = ['open-desktop-reject-not-installed', 'open-desktop-reject-start-failed'];
    for (const name of [...rejections, ...rejections]) {
      await ui.clickButton('Open KobreThun Desktop');
      await ui.reject('open_desktop', payload(name));
      await ui.page.waitForSelector('.desktop-hint');
    }
    assert.deepEqual((await ui.blocks()).slice(-2), [
      { tag: 'div.row', text: 'Open KobreThun DesktopFinish' },
      { tag: 'p.desktop-hint', text: HINT },
    ]);
    // Nothing about it says "click me": the body's colour, no underline, the plain cursor.
    const look = await ui.page.$eval('.desktop-hint', (node) => {
      const style = getComputedStyle(node);
      return [style.color, style.textDecorationLine, style.cursor, getComputedStyle(document.body).color];
    });
    assert.deepEqual(look.slice(0, 3), [look[3], 'none', 'auto']);
    await ui.screenshot('done-desktop-hint');
    await ui.clickButton('Finish');
    assert.equal((await ui.fakeState()).closed, 1);
  });

  test('a rejected check list is handled as a failed install', async (t) => {
    const ui = await open(t, { status, answers: { install: { resolve: null } } });
    await ui.page.click('#install-btn');
    await ui.reject('verify_summary', payload('failure-worker'));
    await ui.page.waitForSelector('.error-panel');
    assert.equal(await ui.page.textContent('.error-panel .headline'), payload('failure-worker').headline);
    assert.deepEqual(await ui.buttons(), [{ text: 'Retry', secondary: false, disabled: false }]);
  });
});
