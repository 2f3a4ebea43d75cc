// The document, its header and the look that the style sheet gives it.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageSuite, payload, SCRIPT_PATH, STYLE_PATH } from './harness.mjs';

const open = pageSuite();

const MUTED = 'rgb(139, 147, 163)';

test('the document shows its header and "Loading…" until the status answers, under its policy', async (t) => {
  const ui = await open(t, {});
  const { page } = ui;

  assert.equal(await page.title(), 'KobreThun Setup (runtime)');
  const head = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    viewport: document.querySelector('meta[name=viewport]').content,
    script: [...document.scripts].map((s) => [s.getAttribute('src'), s.type, s.getAttribute('crossorigin'), s.text]),
    style: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => [
      l.getAttribute('href'),
      l.getAttribute('crossorigin'),
    ]),
    inlineStyles: document.querySelectorAll('style, [style]').length,
  }));
  assert.deepEqual(head, {
    lang: 'en',
    charset: 'UTF-8',
    viewport: 'width=device-width, initial-scale=1.0',
    script: [[SCRIPT_PATH, 'module', '', '']],
    style: [[STYLE_PATH, '']],
    inlineStyles: 0,
  });
  assert.equal(await page.textContent('header h1'), 'KobreThun Setup (runtime)');
  assert.equal(await page.textContent('header h1 > span.sub'), '(runtime)');
  assert.equal(await page.textContent('header p.tagline'), 'Installs the KobreThun WSL2 runtime on this machine.');

  assert.deepEqual(await ui.blocks(), [{ tag: 'p.loading', text: 'Loading…' }]);
  assert.equal(await page.$eval('p.loading', (p) => getComputedStyle(p).color), MUTED);
  assert.equal(await page.$eval('body', (b) => getComputedStyle(b).backgroundColor), 'rgb(15, 17, 21)');
  assert.deepEqual(await ui.calls(), [{ name: 'status', args: {} }]);
  await ui.screenshot('loading');

  // The script ran under the policy: the reply draws the start screen and nothing was blocked.
  await ui.resolve('status', payload('status-not-installed'));
  await page.waitForSelector('#install-btn');
});

test('a rejected status leaves only the probe error, with nothing else to do', async (t) => {
  const ui = await open(t, { status: { reject: 'wsl.exe did not answer within 10 s' } });
  await ui.page.waitForSelector('#content > p:not(.loading)');
  assert.deepEqual(await ui.blocks(), [
    { tag: 'p', text: 'Could not probe the system: wsl.exe did not answer within 10 s' },
  ]);
  assert.deepEqual(await ui.buttons(), []);
  await ui.screenshot('probe-error');
});

test('the layout keeps the header fixed, wraps long texts and dims a disabled button', async (t) => {
  const longWord = 'x'.repeat(400);
  const ui = await open(t, {
    status: payload('status-not-installed'),
    answers: { install: { reject: { ...payload('failure-provision'), detail: `line one\nline two ${longWord}` } } },
  });
  const { page } = ui;
  await page.setViewportSize({ width: 380, height: 400 });
  await page.click('#install-btn');
  await page.waitForSelector('.error-panel');

  const layout = await page.evaluate(() => {
    const main = document.querySelector('main');
    const detail = document.querySelector('.error-panel .detail');
    const rowDetail = document.querySelector('ol.steps li.failed .detail');
    const row = rowDetail.parentElement;
    main.scrollTop = main.scrollHeight;
    const buttons = document.querySelectorAll('.row button');
    return {
      scrolls: main.scrollHeight > main.clientHeight && main.scrollTop > 0,
      headerTop: document.querySelector('header').getBoundingClientRect().top,
      keepsBreaks: detail.getClientRects().length > 0 && detail.innerText.includes('line one\nline two'),
      noSidewaysScroll: main.scrollWidth <= main.clientWidth,
      rowDetailShare: rowDetail.getBoundingClientRect().width / row.getBoundingClientRect().width,
      rowDetailAlign: getComputedStyle(rowDetail).textAlign,
      buttonCount: buttons.length,
    };
  });
  assert.deepEqual(
    { ...layout, rowDetailShare: layout.rowDetailShare <= 0.55 },
    {
      scrolls: true,
      headerTop: 0,
      keepsBreaks: true,
      noSidewaysScroll: true,
      rowDetailShare: true,
      rowDetailAlign: 'right',
      buttonCount: 1,
    },
  );
  await ui.screenshot('failure-narrow');

  // Retry, then a disabled "Install runtime" while a new install starts.
  await ui.clickButton('Retry');
  await page.$eval('#install-btn', (b) => {
    b.disabled = true;
  });
  const look = await page.$eval('#install-btn', (b) => [getComputedStyle(b).opacity, getComputedStyle(b).cursor]);
  assert.deepEqual(look, ['0.5', 'default']);
});

test('the rows are coloured by their state', async (t) => {
  const ui = await open(t, { status: payload('status-not-installed') });
  const look = () =>
    ui.page.$$eval('ol.steps > li', (rows) =>
      rows.slice(0, 4).map((row) => {
        const detail = row.querySelector('.detail');
        return [
          getComputedStyle(row.querySelector('.dot')).backgroundColor,
          getComputedStyle(row).borderTopColor,
          detail ? getComputedStyle(detail).color : null,
        ];
      }),
    );
  const [ok, accent, err, border, text] = [
    'rgb(63, 185, 80)',
    'rgb(76, 154, 255)',
    'rgb(248, 81, 73)',
    'rgb(42, 47, 58)',
    'rgb(230, 233, 239)',
  ];
  await ui.startInstall();
  await ui.emit(payload('progress-image-download'));
  assert.deepEqual(await look(), [
    [ok, border, null],
    [accent, accent, text],
    [MUTED, border, null],
    [MUTED, border, null],
  ]);

  await ui.reject('install', { ...payload('failure-cancelled'), step: 'bundle' });
  await ui.page.waitForSelector('.error-panel');
  assert.deepEqual(await look(), [
    [ok, border, null],
    [MUTED, border, null],
    [MUTED, border, null],
    [err, border, MUTED],
  ]);
});
