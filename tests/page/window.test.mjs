// The page at the window's real size, 720 × 560, where the step list alone fills the content
// area: what the user must act on has to be in sight and reachable, also under an event flood.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { pageSuite, payload, failedInstall as failedInstallWith } from './harness.mjs';

const open = pageSuite();
const status = payload('status-not-installed');

// Whether the user sees the element: wholly inside the window and the content area, and not
// covered by anything else at its centre.
function visible(page, selector) {
  return page.evaluate((sel) => {
    const node = document.querySelector(sel);
    if (!node) return `${sel} is missing`;
    const box = node.getBoundingClientRect();
    const main = document.querySelector('main').getBoundingClientRect();
    const inside =
      box.top >= Math.max(0, main.top) &&
      box.bottom <= Math.min(window.innerHeight, main.bottom) &&
      box.left >= 0 &&
      box.right <= window.innerWidth;
    if (!inside) return `${sel} spans ${box.top}..${box.bottom}, the content area ${main.top}..${main.bottom}`;
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return node.contains(hit) ? true : `${sel} is covered by ${hit?.outerHTML.slice(0, 60)}`;
  }, selector);
}

async function assertVisible(page, ...selectors) {
  for (const selector of selectors) assert.equal(await visible(page, selector), true);
}

// Rows the user sees only in part: clipped by the list or the content area (under the header),
// or by the Cancel row with the band of page colour around it.
function cutRows(page) {
  return page.evaluate(() => {
    const band = document.querySelector('#cancel-row')?.getBoundingClientRect();
    return [...document.querySelectorAll('ol.steps > li')].flatMap((row, index) => {
      const box = row.getBoundingClientRect();
      let [top, bottom] = [box.top, box.bottom];
      for (let node = row.parentElement; node; node = node.parentElement) {
        if (getComputedStyle(node).overflowY === 'visible') continue;
        const clip = node.getBoundingClientRect().top + node.clientTop;
        top = Math.max(top, clip);
        bottom = Math.min(bottom, clip + node.clientHeight);
      }
      if (band) bottom = Math.min(bottom, band.top - 8);
      const seen = bottom - top;
      return seen > 0.5 && seen < box.height - 0.5 ? [`row ${index} shows ${seen} of ${box.height} px`] : [];
    });
  });
}

function focusedText(page) {
  return page.evaluate(() => document.activeElement?.textContent ?? null);
}

function failedInstall(t, events, rejection) {
  return failedInstallWith(open, t, { status }, events, rejection);
}

const FULL_LIST = [payload('progress-provision'), payload('progress-failed')];

describe('in the 720 × 560 window', () => {
  test('Cancel and the active row are in sight during an install, and no row is cut', async (t) => {
    const ui = await open(t, { status });
    assert.deepEqual(ui.page.viewportSize(), { width: 720, height: 560 });
    await ui.startInstall();
    const events = ['progress-image-download', 'progress-provision', 'progress-verify-checks', 'progress-done'];
    for (const name of events) {
      await ui.emit(payload(name));
      await assertVisible(ui.page, '#cancel-btn', 'ol.steps > li.active');
      assert.deepEqual(await cutRows(ui.page), [], name);
      if (name === 'progress-image-download') await ui.screenshot('window-install');
    }
    // The rows out of sight can still be reached by scrolling, and whole rows come into view.
    await ui.page.evaluate(() => {
      for (const node of [document.querySelector('ol.steps'), document.querySelector('main')]) node.scrollTo(0, 0);
    });
    await assertVisible(ui.page, 'ol.steps > li:first-child', '#cancel-btn');
    await ui.page.evaluate(() => {
      for (const node of [document.querySelector('ol.steps'), document.querySelector('main')]) node.scrollTo(0, 1e6);
    });
    await assertVisible(ui.page, 'ol.steps > li:last-child', '#cancel-btn');
    assert.deepEqual(await cutRows(ui.page), []);
  });

  test('a failure shows the failed row with its panel and Retry, with the focus on Retry', async (t) => {
    const longDetail = 'tar: kobrethun-1.3.5/share/padding.bin: Cannot write: No space left on device '.repeat(12);
    const cases = [
      { record: payload('failure-provision') },
      { record: payload('failure-wsl-reboot-hint'), screenshot: 'window-failure' },
      { record: payload('failure-cancelled'), screenshot: 'window-cancelled' },
      // A row as tall as the window cannot stand beside the panel: its name does.
      { record: { ...payload('failure-provision'), detail: longDetail }, nameOnly: true },
    ];
    for (const { record, screenshot, nameOnly } of cases) {
      const ui = await failedInstall(t, FULL_LIST, record);
      await assertVisible(ui.page, '.error-panel .headline', '.row button');
      await assertVisible(ui.page, nameOnly ? 'ol.steps > li.failed .name' : 'ol.steps > li.failed');
      if (!nameOnly) await assertVisible(ui.page, '.error-panel .detail');
      const cut = await cutRows(ui.page);
      assert.deepEqual(nameOnly ? cut.filter((text) => !text.startsWith('row 7 ')) : cut, [], record.class);
      assert.equal(await focusedText(ui.page), 'Retry');
      if (screenshot) await ui.screenshot(screenshot);
      // Return on the focused Retry goes back to the start screen.
      await ui.page.keyboard.press('Enter');
      await ui.page.waitForSelector('#install-btn');
    }
  });

  test('the restart panel is in sight with both buttons, the focus on "Restart now"', async (t) => {
    const ui = await failedInstall(t, FULL_LIST, payload('failure-reboot-pending'));
    await assertVisible(ui.page, '.reboot-panel .headline', '.reboot-panel .detail', '.row button', '.row button.secondary');
    assert.deepEqual(await cutRows(ui.page), []);
    assert.equal(await focusedText(ui.page), 'Restart now');
    await ui.screenshot('window-restart');
  });

  test('the answer to "Restart now" appears in sight', async (t) => {
    const cases = [
      ['reject', payload('reboot-now-reject-not-elevated'), '#content > div.guidance'],
      ['resolve', payload('reboot-now-resolve'), '#content > p'],
    ];
    for (const [outcome, answer, selector] of cases) {
      const ui = await failedInstall(t, FULL_LIST, payload('failure-reboot-pending'));
      await ui.page.keyboard.press('Enter');
      await ui.answer('reboot_now', outcome, answer);
      await ui.page.waitForSelector(selector);
      await assertVisible(ui.page, selector, '.row button.secondary');
      assert.deepEqual(await cutRows(ui.page), []);
      if (outcome === 'reject') await ui.screenshot('window-restart-refused');
    }
  });
});

describe('Cancel under a flood of progress events', () => {
  // Events every 5 ms from inside the page, with sizes and steps that change the rows' text.
  async function flooded(t) {
    const ui = await open(t, { status, answers: { cancel: { resolve: null } } });
    await ui.startInstall();
    await ui.emit(payload('progress-image-download'));
    await ui.page.evaluate(() => {
      let n = 0;
      window.__flood = setInterval(() => {
        n += 1;
        const step = ['image', 'bundle', 'verify', 'provision'][n % 4];
        window.__fake.emit('install-progress', {
          step,
          detail: `event ${n}`.repeat(1 + (n % 3)),
          received: n * 65536,
          total: 1073741824,
          completedThrough: 3,
        });
      }, 5);
    });
    return ui;
  }

  async function cancels(ui) {
    return (await ui.calls('cancel')).length;
  }

  async function redraws(ui, since) {
    await ui.until((s) => document.querySelector('ol.steps .detail')?.textContent !== s, since, 'a redraw');
  }

  test('each mouse click on Cancel reaches the program', async (t) => {
    const ui = await flooded(t);
    const { page } = ui;
    for (let i = 1; i <= 10; i += 1) {
      const box = await page.locator('#cancel-btn').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      // The press spans several redraws.
      await new Promise((resolve) => setTimeout(resolve, 20 + 10 * i));
      await page.mouse.up();
      await ui.until((n) => window.__fake.calls.filter((c) => c.name === 'cancel').length === n, i, `cancel ${i}`);
    }
    assert.equal(await cancels(ui), 10);
  });

  test('after a click into the list and one Tab, the focus stays on Cancel for two seconds', async (t) => {
    const ui = await flooded(t);
    const { page } = ui;
    const [x, y] = await page.evaluate(() => {
      const box = document.querySelectorAll('ol.steps > li')[5].getBoundingClientRect();
      document.addEventListener('mousedown', (event) => (window.__clicked = event.target), { once: true });
      return [box.left + box.width / 2, box.top + box.height / 2];
    });
    await page.mouse.click(x, y);
    await page.keyboard.press('Tab');
    const focused = [];
    for (const started = Date.now(); Date.now() - started < 2000; ) {
      focused.push(await page.evaluate(() => document.activeElement.id));
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.deepEqual([...new Set(focused)], ['cancel-btn']);
    // The element the click made the starting point of the Tab order outlived the redraws.
    assert.equal(await page.evaluate(() => window.__clicked.isConnected), true);
    await page.keyboard.press('Enter');
    await ui.until(() => window.__fake.calls.some((c) => c.name === 'cancel'), null, 'cancel');
    assert.equal(await cancels(ui), 1);
  });

  test('the keyboard focus stays on Cancel, and Enter and Space both cancel', async (t) => {
    const ui = await flooded(t);
    const { page } = ui;
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cancel-btn');
    const keys = ['Enter', 'Space', 'Enter', 'Space', 'Enter', 'Space', 'Enter', 'Space', 'Enter', 'Space'];
    for (const [index, key] of keys.entries()) {
      await redraws(ui, await page.textContent('ol.steps .detail'));
      assert.equal(await page.evaluate(() => document.activeElement.id), 'cancel-btn');
      await page.keyboard.press(key, { delay: 15 });
      await ui.until((n) => window.__fake.calls.filter((c) => c.name === 'cancel').length === n, index + 1, key);
    }
    assert.equal(await cancels(ui), 10);
    await page.evaluate(() => clearInterval(window.__flood));
  });
});

describe('the keyboard alone', () => {
  function pending(ui, name) {
    return ui.until((n) => window.__fake.pending.some((c) => c.name === n), name, name);
  }

  test('every new screen puts the focus on its first control, so Enter and Space act at once', async (t) => {
    const ui = await open(t, { status });
    const { page } = ui;
    await page.waitForSelector('#install-btn');
    assert.equal(await focusedText(page), 'Install runtime');
    await page.keyboard.press('Enter');
    await pending(ui, 'install');
    await ui.emit(payload('progress-bundle-download'));
    await ui.reject('install', payload('failure-cancelled'));
    await page.waitForSelector('.error-panel');
    assert.equal(await focusedText(page), 'Retry');

    await page.keyboard.press('Space');
    await page.waitForSelector('#install-btn');
    assert.equal(await focusedText(page), 'Install runtime');
    await page.keyboard.press('Space');
    await pending(ui, 'install');
    await ui.resolve('install');
    await ui.resolve('verify_summary', payload('verify-summary-all-pass'));
    await page.waitForSelector('ul.checks');
    assert.equal(await focusedText(page), 'Open KobreThun Desktop');
    await page.keyboard.press('Enter');
    await pending(ui, 'open_desktop');
    assert.deepEqual(
      (await ui.calls()).map((c) => c.name),
      ['status', 'listen', 'install', 'listen', 'install', 'verify_summary', 'open_desktop'],
    );
  });
});
