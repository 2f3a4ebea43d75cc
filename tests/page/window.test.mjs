// The page at the window's real size, 720 × 560, where the step list alone fills the content
// area: what the user must act on has to be in sight and reachable, also under an event flood.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { SMALLEST_WINDOW, WINDOW, classes, pageSuite, payload, failedInstall as failedInstallWith } from './harness.mjs';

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
function cutRows(page, rows = 'ol.steps > li') {
  return page.evaluate((selector) => {
    const band = document.querySelector('#cancel-row')?.getBoundingClientRect();
    return [...document.querySelectorAll(selector)].flatMap((row, index) => {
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
  }, rows);
}

function focusedText(page) {
  return page.evaluate(() => document.activeElement?.textContent ?? null);
}

// A detail that overflows its box is a Tab stop just before the panel's buttons, and End scrolls
// it to its last line; one that fits is no stop at all. Leaves the focus on the control it started from.
async function assertDetailScrollsByKeys(page, long, before) {
  const started = await focusedText(page);
  await page.keyboard.press('Shift+Tab');
  const detail = await page.evaluate(() => document.activeElement?.classList.contains('detail') ?? false);
  assert.equal(detail, long, `Shift+Tab from ${started}`);
  if (long) {
    await page.keyboard.press('End');
    await page.waitForFunction(() => {
      const node = document.activeElement;
      return node.scrollTop > 0 && node.scrollTop + node.clientHeight >= node.scrollHeight - 1;
    });
    await page.keyboard.press('Tab');
  } else {
    assert.equal(await focusedText(page), before);
    await page.keyboard.press('Tab');
  }
  assert.equal(await focusedText(page), started);
}

function failedInstall(t, events, rejection, viewport = WINDOW) {
  return failedInstallWith(open, t, { status, viewport }, events, rejection);
}

// "-min" for the smallest window, nothing for the window as it opens.
function sized(name, viewport) {
  return viewport === WINDOW ? name : `${name}-min`;
}

const FULL_LIST = [payload('progress-provision'), payload('progress-failed')];

describe('in the 720 × 560 window', () => {
  for (const viewport of [WINDOW, SMALLEST_WINDOW]) {
    test(`at ${viewport.width} × ${viewport.height} Cancel and the active row are in sight during an install, and no row is cut`, async (t) => {
      const ui = await open(t, { status, viewport });
      assert.deepEqual(ui.page.viewportSize(), viewport);
      await ui.page.click('details.advanced summary');
      await assertVisible(ui.page, '#base-url', '#install-btn');
      await ui.screenshot(sized('window-start', viewport));
      await ui.startInstall();
      // From the start, before any event.
      await assertVisible(ui.page, '#cancel-btn', 'ol.steps > li.active');
      const events = ['progress-image-download', 'progress-provision', 'progress-verify-checks', 'progress-done'];
      for (const name of events) {
        await ui.emit(payload(name));
        await assertVisible(ui.page, '#cancel-btn', 'ol.steps > li.active');
        assert.deepEqual(await cutRows(ui.page), [], name);
        if (name === 'progress-image-download') await ui.screenshot(sized('window-install', viewport));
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

      // The done screen, and its one hint after a failed desktop start.
      await ui.resolve('install');
      await ui.resolve('verify_summary', payload('verify-summary-bridge-only'));
      await ui.page.keyboard.press('Enter');
      await ui.reject('open_desktop', payload('open-desktop-reject-not-installed'));
      await ui.page.waitForSelector('.desktop-hint');
      await assertVisible(ui.page, '.desktop-hint', '.row button.secondary');
      await ui.screenshot(sized('window-done', viewport));
    });
  }

  // A provisioning error as long as real tool output gets.
  const longDetail = 'tar: kobrethun-1.3.5/share/padding.bin: Cannot write: No space left on device '.repeat(20).slice(0, 1600);

  for (const viewport of [WINDOW, SMALLEST_WINDOW]) {
    const size = `${viewport.width} × ${viewport.height}`;

    test(`at ${size} a failure shows the failed row with its panel and Retry, with the focus on Retry`, async (t) => {
      const cases = [
        { record: payload('failure-provision') },
        { record: payload('failure-wsl-reboot-hint'), screenshot: 'window-failure' },
        { record: payload('failure-cancelled'), screenshot: 'window-cancelled' },
        // The detail scrolls in its box; the row shows its first lines beside the panel.
        { record: { ...payload('failure-provision'), detail: longDetail }, screenshot: 'window-failure-long' },
        { record: { ...payload('failure-wsl-reboot-hint'), step: 'provision', detail: longDetail }, screenshot: 'window-failure-reboot-long' },
      ];
      for (const { record, screenshot } of cases) {
        const ui = await failedInstall(t, FULL_LIST, record, viewport);
        assert.deepEqual(ui.page.viewportSize(), viewport);
        if (screenshot) await ui.screenshot(sized(screenshot, viewport));
        const shown = ['.error-panel .headline', '.error-panel .guidance', '.row button'];
        if (record.step) shown.push('ol.steps > li.failed');
        await assertVisible(ui.page, ...shown);
        assert.deepEqual(await cutRows(ui.page), [], record.class);
        // The whole detail is there to read, in a box that scrolls when it is long.
        const detail = await ui.page.$eval('.error-panel .detail', (node) => [
          node.textContent,
          node.scrollHeight > node.clientHeight,
          getComputedStyle(node).overflowY,
        ]);
        assert.deepEqual(detail, [record.detail, record.detail === longDetail, 'auto']);
        assert.equal(await focusedText(ui.page), 'Retry');
        await assertDetailScrollsByKeys(ui.page, record.detail === longDetail, 'Retry');
        // Return on the focused Retry goes back to the start screen.
        await ui.page.keyboard.press('Enter');
        await ui.page.waitForSelector('#install-btn');
      }
    });

    test(`at ${size} the restart panel is in sight with both buttons, the focus on "Restart now"`, async (t) => {
      for (const record of [payload('failure-reboot-pending'), { ...payload('failure-reboot-pending'), detail: longDetail }]) {
        const ui = await failedInstall(t, FULL_LIST, record, viewport);
        await assertVisible(ui.page, '.reboot-panel .headline', '.reboot-panel .guidance', '.row button', '.row button.secondary');
        assert.deepEqual(await cutRows(ui.page), []);
        assert.equal(await focusedText(ui.page), 'Restart now');
        // At the smallest size even the usual detail overflows its lower box.
        const overflows = await ui.page.$eval('.reboot-panel .detail', (node) => node.scrollHeight > node.clientHeight);
        assert.ok(overflows || record.detail !== longDetail);
        await assertDetailScrollsByKeys(ui.page, overflows, "I'll restart later");
        if (record.detail !== longDetail) await ui.screenshot(sized('window-restart', viewport));
      }
    });
  }

  for (const viewport of [WINDOW, SMALLEST_WINDOW]) {
    test(`at ${viewport.width} × ${viewport.height} the done screen opens with its headline, whole checks and its buttons in sight`, async (t) => {
      const ui = await open(t, { status, viewport, answers: { install: { resolve: null } } });
      const { page } = ui;
      await page.click('#install-btn');
      await ui.resolve('verify_summary', payload('verify-summary-bridge-only'));
      await page.waitForSelector('ul.checks');
      const inSight = ['.done-title', '.row button', '.row button.secondary'];
      await assertVisible(page, ...inSight, 'ul.checks > li:first-child');
      assert.deepEqual(await cutRows(page, 'ul.checks > li'), []);
      await ui.screenshot(sized('window-done-opened', viewport));
      // The checks scroll in their own box: the last one comes into sight, the rest stays.
      await page.$eval('ul.checks', (node) => node.scrollTo(0, 1e6));
      await assertVisible(page, ...inSight, 'ul.checks > li:last-child');
      await page.keyboard.press('Enter');
      await ui.reject('open_desktop', payload('open-desktop-reject-not-installed'));
      await page.waitForSelector('.desktop-hint');
      await assertVisible(page, ...inSight, '.desktop-hint');
      assert.deepEqual(await cutRows(page, 'ul.checks > li'), []);
    });
  }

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

  test('20 000 events as fast as the bridge delivers them: one redraw a frame at most, the latest on screen, and a click on Cancel handled at once', async (t) => {
    const ui = await open(t, { status, answers: { cancel: { resolve: null } } });
    const { page } = ui;
    await ui.startInstall();
    await ui.emit(payload('progress-image-download'));
    const box = await page.locator('#cancel-btn').boundingBox();
    // The events wait in the page's task queue as they wait behind the real bridge: one task
    // each. The image, the import, then the bundle, with the sizes growing.
    await page.evaluate((count) => {
      const watch = { frames: 0, redraws: 0, layoutReads: 0, delivered: 0 };
      window.__watch = watch;
      const frame = () => {
        if (watch.delivered < count) watch.frames += 1;
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      const read = Element.prototype.getBoundingClientRect;
      Element.prototype.getBoundingClientRect = function boxRead() {
        watch.layoutReads += 1;
        return read.call(this);
      };
      new MutationObserver(() => {
        if (watch.delivered < count) watch.redraws += 1;
      }).observe(document.querySelector('ol.steps'), { subtree: true, childList: true, characterData: true, attributes: true });
      const half = count / 2;
      const event = (n) => {
        if (n < half) return { step: 'image', detail: `${n} bytes`, received: n * 262144, completedThrough: 1 };
        if (n === half) return { step: 'import', detail: 'importing the distro (wsl --import)…', completedThrough: 2 };
        return { step: 'bundle', detail: `${n} bytes`, received: (n - half) * 262144, total: 8589934592, completedThrough: 3 };
      };
      const channel = new MessageChannel();
      channel.port1.onmessage = ({ data }) => {
        window.__fake.emit('install-progress', event(data));
        watch.delivered += 1;
      };
      for (let n = 1; n <= count; n += 1) channel.port2.postMessage(n);
    }, 20000);

    const pressed = Date.now();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await ui.until(() => window.__fake.calls.some((c) => c.name === 'cancel'), null, 'the cancel');
    const handledMs = Date.now() - pressed;
    // A page that redraws per event works through seconds of backlog first.
    assert.ok(handledMs < 1000, `the click reached the program after ${handledMs} ms`);

    await ui.until(() => window.__watch.delivered === 20000, null, 'all events');
    await ui.nextFrame();
    const watch = await page.evaluate(() => window.__watch);
    assert.ok(watch.redraws <= watch.frames + 1, `${watch.redraws} redraws in ${watch.frames} frames`);
    // Fitting the list reads the rows' boxes: for a change of the active row, never per event.
    assert.ok(watch.layoutReads <= 100, `${watch.layoutReads} reads of layout`);
    const rows = await ui.rows();
    assert.deepEqual(classes(rows), ['done', 'done', 'done', 'active', '', '', '', '', '', '']);
    assert.equal(rows[3].detail, `${10000 * 262144} / 8589934592 bytes`);

    await ui.reject('install', payload('failure-cancelled'));
    await page.waitForSelector('.error-panel');
    assert.deepEqual(classes(await ui.rows()), ['done', 'done', 'done', 'failed', '', '', '', '', '', '']);
  });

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
      ['status', 'listen', 'install', 'status', 'listen', 'install', 'verify_summary', 'open_desktop'],
    );
  });

  // Each screen's controls in order, the one that has the focus when the screen opens (none on
  // the install screen), and what Return there does. Tab goes round twice, Shift+Tab too, and the
  // focus is back where it began, never outside the page.
  const screens = [
    {
      name: 'start',
      reach: async () => {},
      controls: ['Advanced settings', 'Install runtime'],
      first: 'Install runtime',
      acts: 'install',
    },
    {
      name: 'start with the settings open',
      reach: async (ui) => {
        await ui.page.click('details.advanced summary');
        await ui.page.focus('#install-btn');
      },
      controls: ['Advanced settings', '#base-url', 'Install runtime'],
      first: 'Install runtime',
      acts: 'install',
    },
    {
      name: 'install',
      reach: async (ui) => {
        await ui.startInstall();
        await ui.emit(payload('progress-bundle-download'));
      },
      controls: ['Cancel'],
      first: null,
      acts: 'cancel',
    },
    {
      name: 'failure',
      reach: async (ui) => {
        await ui.startInstall();
        await ui.reject('install', payload('failure-cancelled'));
        await ui.page.waitForSelector('.error-panel');
      },
      controls: ['Retry'],
      first: 'Retry',
      acts: 'status',
    },
    {
      name: 'restart',
      reach: async (ui) => {
        await ui.startInstall();
        await ui.reject('install', payload('failure-reboot-pending'));
        await ui.page.waitForSelector('.reboot-panel');
      },
      controls: ['Restart now', "I'll restart later"],
      first: 'Restart now',
      acts: 'reboot_now',
    },
    {
      name: 'done',
      reach: async (ui) => {
        await ui.startInstall();
        await ui.resolve('install');
        await ui.resolve('verify_summary', payload('verify-summary-all-pass'));
        await ui.page.waitForSelector('ul.checks');
      },
      controls: ['Open KobreThun Desktop', 'Finish'],
      first: 'Open KobreThun Desktop',
      acts: 'open_desktop',
    },
  ];

  function focused(page) {
    return page.evaluate(() => {
      const node = document.activeElement;
      if (!node || node === document.body) return null;
      return node.id && node.localName === 'input' ? `#${node.id}` : node.textContent;
    });
  }

  // The page's own ring, as its style sheet draws it.
  const RING = 'solid 2px rgb(76, 154, 255)';

  // The focused element and every element that shows the page's ring: a control by its text (a
  // field by its id), anything else by its tag and class.
  function rings(page) {
    return page.evaluate((ring) => {
      const name = (node) => {
        if (node.matches('button, summary')) return node.textContent;
        if (node.id) return `#${node.id}`;
        return node.localName + (node.className ? `.${node.className}` : '');
      };
      const drawn = (node) => {
        const style = getComputedStyle(node);
        return `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}` === ring;
      };
      const focused = document.activeElement;
      return {
        focused: focused === document.body ? null : name(focused),
        ringed: [...document.querySelectorAll('#app *')].filter(drawn).map(name),
      };
    }, RING);
  }

  function ringOn(name) {
    return { focused: name, ringed: [name] };
  }

  // Opens the named screen of the table above.
  function reach(name, ui) {
    return screens.find((screen) => screen.name === name).reach(ui);
  }

  // Whatever was clicked before, Tab, Shift+Tab and a new screen draw the ring; a click draws none.
  const ringCases = [
    { name: 'a new screen', act: async () => {}, seen: ringOn('Install runtime') },
    {
      name: 'a click into the URL field, then Tab',
      act: async ({ page }) => {
        await page.click('details.advanced summary');
        await page.click('#base-url');
        await page.keyboard.press('Tab');
      },
      seen: ringOn('Install runtime'),
    },
    {
      name: 'a click on the summary after Tab',
      act: async ({ page }) => {
        await page.keyboard.press('Tab');
        await page.click('details.advanced summary');
      },
      seen: { focused: 'Advanced settings', ringed: [] },
    },
    {
      name: 'a click into the step list, then Tab',
      act: async (ui) => {
        await reach('install', ui);
        await ui.page.click('ol.steps > li:nth-child(4)');
        await ui.page.keyboard.press('Tab');
      },
      seen: ringOn('Cancel'),
    },
    {
      name: 'a click into a long failure detail, then Shift+Tab',
      act: async (ui) => {
        await ui.startInstall();
        await ui.reject('install', { ...payload('failure-provision'), detail: 'No space left on device\n'.repeat(40) });
        await ui.page.click('.error-panel .detail');
        await ui.page.keyboard.press('Shift+Tab');
      },
      seen: ringOn('Retry'),
    },
    // A disabled button shows no focus: its answer takes it, with the ring when a key pressed it.
    {
      name: 'Return on "Restart now"',
      act: async (ui) => {
        await reach('restart', ui);
        await ui.page.keyboard.press('Enter');
        await ui.resolve('reboot_now', payload('reboot-now-resolve'));
        await ui.page.waitForSelector('#content > p');
      },
      seen: ringOn('p'),
    },
    {
      name: 'a click on "Restart now"',
      act: async (ui) => {
        await reach('restart', ui);
        await ui.clickButton('Restart now');
        await ui.reject('reboot_now', payload('reboot-now-reject-not-elevated'));
        await ui.page.waitForSelector('#content > div.guidance');
      },
      seen: { focused: 'div.guidance', ringed: [] },
    },
    {
      name: 'Tab away from "Restart now" before its answer',
      act: async (ui) => {
        await reach('restart', ui);
        await ui.page.keyboard.press('Enter');
        await ui.page.keyboard.press('Tab');
        await ui.resolve('reboot_now', payload('reboot-now-resolve'));
        await ui.page.waitForSelector('#content > p');
      },
      seen: ringOn("I'll restart later"),
    },
  ];

  test('the focus ring follows Tab, Shift+Tab and new screens, and no click', async (t) => {
    for (const { name, act, seen } of ringCases) {
      const ui = await open(t, { status });
      await ui.page.waitForSelector('#install-btn');
      await act(ui);
      assert.deepEqual(await rings(ui.page), seen, name);
    }
  });

  for (const screen of screens) {
    test(`on the ${screen.name} screen Tab and Shift+Tab go round the controls, and Return acts`, async (t) => {
      const ui = await open(t, { status });
      const { page } = ui;
      await page.waitForSelector('#install-btn');
      await screen.reach(ui);
      assert.equal(await focused(page), screen.first);
      const { controls } = screen;
      const start = controls.indexOf(screen.first);
      const seen = { forwards: [], backwards: [] };
      for (let i = 1; i <= 2 * controls.length; i += 1) {
        await page.keyboard.press('Tab');
        seen.forwards.push(await focused(page));
      }
      for (let i = 1; i <= 2 * controls.length; i += 1) {
        await page.keyboard.press('Shift+Tab');
        seen.backwards.push(await focused(page));
      }
      const n = controls.length;
      const at = (k) => controls[(((start + k) % n) + n) % n];
      // From no focus, Tab begins at the first control and Shift+Tab at the last.
      const forwards = [...Array(2 * n)].map((_, i) => at(start < 0 ? i : i + 1));
      const backwards = [...Array(2 * n)].map((_, i) => at((start < 0 ? 2 * n - 1 : 2 * n) - i - 1));
      assert.deepEqual(seen, { forwards, backwards });
      const calls = (await ui.calls(screen.acts)).length;
      await page.keyboard.press('Enter');
      await ui.until((c) => window.__fake.calls.filter((x) => x.name === c[0]).length === c[1], [screen.acts, calls + 1], screen.acts);
    });
  }
});
