// The start screen drawn from the status reply, and what "Install runtime" sends.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { pageSuite, payload } from './harness.mjs';

const open = pageSuite();

const INTRO =
  'This installs the KobreThun WSL2 runtime (the drov runtime) on this machine. It does not install the desktop app — that is a separate installer.';
const RERUN =
  'You can re-run the installer to verify or update it (it is idempotent — it will not clobber the existing runtime).';
const PARTIAL = 'A previous install left a partial state. Re-running the installer will resume or clean it up.';
const RESUMABLE =
  'The runtime is not installed yet: a previous install stopped before it finished. Installing continues where it stopped — the Ubuntu image is not downloaded again.';
const ENGINE_NOTE =
  'Note: the WSL2 engine is not detected yet. The installer will bring it up (a reboot may be required once).';
const DEFAULT_URL = payload('status-not-installed').defaultBaseUrl;

describe('the start screen shows the paragraphs of the status, in order', () => {
  const cases = [
    {
      name: 'installed, engine missing',
      status: { ...payload('status-installed'), enginePresent: false },
      paragraphs: [
        INTRO,
        'A runtime is already installed (bundle 1.3.5, distro kobrethun-ubuntu).',
        RERUN,
        ENGINE_NOTE,
      ],
      screenshot: 'start-installed',
    },
    { name: 'not installed, engine present', status: payload('status-not-installed'), paragraphs: [INTRO] },
    {
      name: 'not installed, engine missing',
      status: payload('status-not-installed-no-engine'),
      paragraphs: [INTRO, ENGINE_NOTE],
    },
    { name: 'partial install', status: payload('status-failed'), paragraphs: [INTRO, PARTIAL] },
    {
      name: 'interrupted install of this installer',
      status: payload('status-resumable'),
      paragraphs: [INTRO, RESUMABLE],
      screenshot: 'start-resumable',
    },
  ];
  for (const { name, status, paragraphs, screenshot } of cases) {
    test(name, async (t) => {
      const ui = await open(t, { status });
      await ui.page.waitForSelector('#install-btn');
      const blocks = await ui.blocks();
      assert.deepEqual(
        blocks.map((b) => b.tag),
        [...paragraphs.map(() => 'p'), 'details.advanced', 'div.row'],
      );
      assert.deepEqual(
        blocks.slice(0, paragraphs.length).map((b) => b.text),
        paragraphs,
      );
      if (screenshot) await ui.screenshot(screenshot);
    });
  }
});

test('the advanced settings hold the default base URL and the pinned distro, closed at first', async (t) => {
  const ui = await open(t, { status: payload('status-installed') });
  const { page } = ui;
  await page.waitForSelector('#install-btn');
  const settings = await page.$eval('details.advanced', (details) => ({
    open: details.open,
    summary: details.querySelector('summary').textContent,
    labels: [...details.querySelectorAll('.fields > label')].map((label) => {
      const input = label.querySelector('input');
      return [label.firstChild.textContent, input.id, input.value, input.disabled];
    }),
  }));
  assert.deepEqual(settings, {
    open: false,
    summary: 'Advanced settings',
    labels: [
      ['Bundle base URL', 'base-url', DEFAULT_URL, false],
      ['Distro name (informational — the installer uses the pinned distro)', 'distro-name', 'kobrethun-ubuntu', true],
    ],
  });
  assert.deepEqual(await ui.buttons(), [{ text: 'Install runtime', secondary: false, disabled: false }]);
  await page.click('details.advanced summary');
  await ui.screenshot('start-advanced');
});

describe('"Install runtime" sends the base URL field without surrounding white space', () => {
  const cases = [
    { name: 'default', typed: undefined, sent: DEFAULT_URL },
    { name: 'padded mirror', typed: ' \t https://mirror.test/kt/1.3.5/  \n', sent: 'https://mirror.test/kt/1.3.5/' },
    { name: 'emptied field', typed: '', sent: '' },
  ];
  for (const { name, typed, sent } of cases) {
    test(name, async (t) => {
      const ui = await open(t, { status: payload('status-not-installed') });
      await ui.startInstall({ baseUrl: typed });
      assert.deepEqual(await ui.calls('install'), [{ name: 'install', args: { baseUrl: sent } }]);
    });
  }

  test('an emptied field is refused by the program: failure screen without a failed row', async (t) => {
    const ui = await open(t, { status: payload('status-not-installed') });
    await ui.startInstall({ baseUrl: '   ' });
    const refusal = {
      ...payload('failure-bad-base-url'),
      detail: 'the base URL  is not HTTPS (or a loopback mirror)',
    };
    await ui.reject('install', refusal);
    await ui.page.waitForSelector('.error-panel');
    const rows = await ui.rows();
    assert.equal(rows.filter((row) => row.cls !== '').length, 0);
    assert.equal(await ui.page.textContent('.error-panel .detail'), refusal.detail);
  });
});
