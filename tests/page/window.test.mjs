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

function focusedText(page) {
  return page.evaluate(() => document.activeElement?.textContent ?? null);
}

function failedInstall(t, events, rejection) {
  return failedInstallWith(open, t, { status }, events, rejection);
}

const FULL_LIST = [payload('progress-provision'), payload('progress-failed')];

describe('in the 720 × 560 window', () => {
  test('Cancel is in sight during an install, whatever row is active', async (t) => {
    const ui = await open(t, { status });
    assert.deepEqual(ui.page.viewportSize(), { width: 720, height: 560 });
    await ui.startInstall();
    for (const event of [payload('progress-image-download'), payload('progress-provision'), payload('progress-done')]) {
      await ui.emit(event);
      await assertVisible(ui.page, '#cancel-btn');
    }
    // The rows below it can still be reached by scrolling.
    await ui.page.evaluate(() => document.querySelector('main').scrollTo(0, 1e6));
    await assertVisible(ui.page, 'ol.steps > li:last-child', '#cancel-btn');
    await ui.screenshot('window-install');
  });

  test('a failure brings its panel and Retry into sight, with the focus on Retry', async (t) => {
    for (const record of [payload('failure-provision'), payload('failure-wsl-reboot-hint')]) {
      const ui = await failedInstall(t, FULL_LIST, record);
      await assertVisible(ui.page, '.error-panel .headline', '.error-panel .detail', '.row button');
      assert.equal(await focusedText(ui.page), 'Retry');
      if (record.rebootRequired) await ui.screenshot('window-failure');
      // Return on the focused Retry goes back to the start screen.
      await ui.page.keyboard.press('Enter');
      await ui.page.waitForSelector('#install-btn');
    }
  });

  test('the restart panel is in sight with both buttons, the focus on "Restart now"', async (t) => {
    const ui = await failedInstall(t, FULL_LIST, payload('failure-reboot-pending'));
    await assertVisible(ui.page, '.reboot-panel .headline', '.reboot-panel .detail', '.row button', '.row button.secondary');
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
