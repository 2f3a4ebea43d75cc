// The installer's whole user interface. It reaches the program only through window.appShell:
// invoke(name, args) -> Promise, listen(event, handler) -> Promise of a stop function.
// Every text that comes from the program is set as plain text, never as markup.

const shell = window.appShell;
const content = document.getElementById('content');

const PROGRESS_EVENT = 'install-progress';
const TICK_MS = 1000;
const QUIET_MS = 2000;
// Shown by the provisioning row when the program sends no total.
const DEFAULT_PROVISION_TOTAL = 10;
const MAKER_SITE = 'kobrethun.com';

const STEPS = [
  ['engine', 'WSL2 engine'],
  ['image', 'Ubuntu image download'],
  ['import', 'Distro import'],
  ['bundle', 'Runtime bundle download'],
  ['verify', 'Signature + SHA256 verify'],
  ['boot', 'First boot'],
  ['extract', 'Bundle extraction'],
  ['provision', 'Provisioning (7 steps)'],
  ['verifyChecks', 'Verification'],
  ['done', 'Done'],
];

const TEXT = {
  intro:
    'This installs the KobreThun WSL2 runtime (the drov runtime) on this machine. ' +
    'It does not install the desktop app — that is a separate installer.',
  installed: (s) =>
    `A runtime is already installed (bundle ${plain(s.bundleVersion)}, distro ${plain(s.distro)}).`,
  rerun:
    'You can re-run the installer to verify or update it ' +
    '(it is idempotent — it will not clobber the existing runtime).',
  partial:
    'A previous install left a partial state. Re-running the installer will resume or clean it up.',
  resumable:
    'The runtime is not installed yet: a previous install stopped before it finished. ' +
    'Installing continues where it stopped — the Ubuntu image is not downloaded again.',
  engineNote:
    'Note: the WSL2 engine is not detected yet. ' +
    'The installer will bring it up (a reboot may be required once).',
  advanced: 'Advanced settings',
  baseUrl: 'Bundle base URL',
  distro: 'Distro name (informational — the installer uses the pinned distro)',
  install: 'Install runtime',
  checking: 'checking the WSL2 engine…',
  cancel: 'Cancel',
  probeError: 'Could not probe the system: ',
  restartHeadline: 'WSL is installed — a restart is required to finish the setup.',
  restartNow: 'Restart now',
  restartLater: "I'll restart later",
  restartFailed: " I'll restart later — re-open KobreThun Setup to continue.",
  rebootLine:
    'A reboot is required. Restart the machine, then open this installer again — ' +
    'it resumes automatically.',
  retry: 'Retry',
  doneTitle: 'Runtime installed',
  openDesktop: 'Open KobreThun Desktop',
  finish: 'Finish',
  desktopHint: `The desktop is not installed yet — install it from ${MAKER_SITE}`,
  // For a rejection that carries no failure record (the shell's own errors).
  otherHeadline: 'The install could not be completed.',
  otherGuidance: 'Retry.',
};

const state = {
  status: null,
  // What the user typed under Advanced settings, kept until the window closes (null: untouched).
  baseUrl: null,
  advancedOpen: false,
  installRunning: false,
  completedThrough: 0,
  timer: null,
  lastEventAt: 0,
  stepStartAt: 0,
  currentStep: null,
  // The running install's step list and Cancel row: progress events update them in place.
  steps: null,
  cancelRow: null,
  // The step list on screen and the row it keeps in sight, refitted when the window changes.
  fitted: null,
  // The latest progress not yet on screen, and the frame that will draw it.
  pending: null,
  frame: null,
  // Where the user last pressed the pointer: Tab goes on from there when nothing has the focus.
  pressed: null,
  // Whether the running install was asked for yet, and whether Cancel was pressed before.
  installAsked: false,
  cancelEarly: false,
};

// The text a row's detail element was drawn with; the working timer writes after it.
const baseTexts = new WeakMap();

function present(value) {
  return value !== undefined && value !== null;
}

function plain(value) {
  return present(value) ? String(value) : '';
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (present(text)) node.textContent = String(text);
  return node;
}

function show(...nodes) {
  content.append(...nodes);
}

function clearContent() {
  content.replaceChildren();
}

function button(label, secondary, onClick) {
  const node = el('button', secondary ? 'secondary' : null, label);
  node.type = 'button';
  node.addEventListener('click', onClick);
  return node;
}

function buttonRow(...buttons) {
  const row = el('div', 'row');
  row.append(...buttons);
  return row;
}

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  if (!present(error)) return '';
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

// Commands without arguments still get an object: the bridge expects one.
function call(name, args = {}) {
  return Promise.resolve().then(() => shell.invoke(name, args));
}

function closeWindow() {
  window.close();
}

// --- Load and start screen ---

// At load and on Retry: the start screen always says what is there now.
async function load() {
  let reply;
  try {
    reply = await call('status');
  } catch (error) {
    clearContent();
    show(el('p', null, TEXT.probeError + errorText(error)));
    return;
  }
  state.status = reply ?? {};
  drawStart();
}

function drawStart() {
  const status = state.status;
  clearContent();
  show(el('p', null, TEXT.intro));
  if (status.state === 'installed') {
    show(el('p', null, TEXT.installed(status)), el('p', null, TEXT.rerun));
  } else if (status.state === 'failed') {
    show(el('p', null, TEXT.partial));
  } else if (status.state === 'resumable') {
    show(el('p', null, TEXT.resumable));
  }
  if (status.enginePresent === false) show(el('p', null, TEXT.engineNote));

  const baseUrl = el('input');
  baseUrl.id = 'base-url';
  baseUrl.type = 'text';
  baseUrl.spellcheck = false;
  baseUrl.value = state.baseUrl ?? plain(status.defaultBaseUrl);
  baseUrl.addEventListener('input', () => {
    state.baseUrl = baseUrl.value;
  });
  const distro = el('input');
  distro.id = 'distro-name';
  distro.type = 'text';
  distro.disabled = true;
  distro.value = plain(status.defaultDistro);

  const baseUrlLabel = el('label', null, TEXT.baseUrl);
  baseUrlLabel.append(baseUrl);
  const distroLabel = el('label', null, TEXT.distro);
  distroLabel.append(distro);
  const fields = el('div', 'fields');
  fields.append(baseUrlLabel, distroLabel);
  const advanced = el('details', 'advanced');
  advanced.append(el('summary', null, TEXT.advanced), fields);
  advanced.open = state.advancedOpen;
  advanced.addEventListener('toggle', () => {
    state.advancedOpen = advanced.open;
  });
  show(advanced);

  const install = button(TEXT.install, false, () => startInstall(install, baseUrl));
  install.id = 'install-btn';
  show(buttonRow(install));
  // Each new screen starts on its first control, so Enter or Space act without a Tab first.
  focusWithRing(install);
}

// --- Step list ---

// The ten rows, created once per screen; paintSteps updates them in place, so that an element a
// click made the starting point of the Tab order, or a selection, survives any number of events.
function stepList() {
  const list = el('ol', 'steps');
  // A list too long for the window scrolls; it must not become a Tab stop before the buttons.
  list.tabIndex = -1;
  for (const [, label] of STEPS) {
    const row = el('li');
    row.append(el('span', 'dot'), el('span', 'name', label));
    list.append(row);
  }
  return list;
}

function drawSteps(inputs) {
  const list = stepList();
  paintSteps(list, inputs);
  return list;
}

function stepIndex(key) {
  return STEPS.findIndex(([name]) => name === key);
}

// How far the install got only grows: with the program's value, and with the active row.
function reach(active, completedThrough) {
  if (typeof completedThrough === 'number' && Number.isFinite(completedThrough)) {
    state.completedThrough = Math.max(state.completedThrough, completedThrough);
  }
  state.completedThrough = Math.max(state.completedThrough, stepIndex(active));
}

function paintSteps(
  list,
  { active, detail, provisionStep, provisionTotal, received, total, failed, completedThrough } = {},
) {
  reach(active, completedThrough);

  const hasDetail = present(detail) && detail !== '';
  STEPS.forEach(([key], index) => {
    const isActive = key === active;
    const isFailed = key === failed;
    const isBelow = index < state.completedThrough;

    let text = '';
    if (isActive && hasDetail) {
      text = String(detail);
    } else if (
      key === 'provision' &&
      present(provisionStep) &&
      provisionStep !== 0 &&
      (isActive || isBelow)
    ) {
      const of = present(provisionTotal) && provisionTotal !== 0 ? provisionTotal : DEFAULT_PROVISION_TOTAL;
      text = `step ${provisionStep}/${of}`;
    }
    if (isActive && present(received)) {
      text = present(total) && total !== 0 ? `${received} / ${total} bytes` : `${received} bytes`;
    }
    if (isFailed && !isActive) text = hasDetail ? String(detail) : 'failed';

    paintRow(list.children[index], isFailed ? 'failed' : isActive ? 'active' : isBelow ? 'done' : '', text);
  });
}

// Writes only what changed: an unchanged row keeps its nodes, its text and any selection in it.
function paintRow(row, className, text) {
  if (row.className !== className) {
    if (className) row.className = className;
    else row.removeAttribute('class');
  }
  let node = row.querySelector('.detail');
  if (text === '') {
    node?.remove();
    return;
  }
  if (!node) {
    node = el('span', 'detail');
    row.append(node);
  }
  // Also replaces a working text that the timer wrote after the same base text.
  if (node.textContent !== text) node.textContent = text;
  baseTexts.set(node, text);
}

// --- Fitting the step list into the window ---

// Rows of the list in its own scrolled coordinates: [top, bottom, name top, name bottom] of each.
function rowSpans(list) {
  const origin = list.getBoundingClientRect().top - list.scrollTop;
  return [...list.children].map((row) => {
    const box = row.getBoundingClientRect();
    const name = row.querySelector('.name').getBoundingClientRect();
    return [box.top, box.bottom, name.top, name.bottom].map((y) => y - origin);
  });
}

// The height that the list may take so that everything else in the content area fits below it.
function roomForList(list) {
  let height = content.scrollHeight;
  if (height <= content.clientHeight) {
    // Nothing sticks while everything fits, so the boxes stand where the flow put them.
    const last = content.lastElementChild;
    const view = content.getBoundingClientRect().top + content.clientTop - content.scrollTop;
    height =
      last.getBoundingClientRect().bottom +
      parseFloat(getComputedStyle(last).marginBottom) +
      parseFloat(getComputedStyle(content).paddingBottom) -
      view;
  }
  return content.clientHeight - (height - list.getBoundingClientRect().height);
}

// The rows [first, last] that the list shows from row `first` on within `room`.
function windowFrom(spans, first, room) {
  let last = first;
  while (last + 1 < spans.length && spans[last + 1][1] - spans[first][0] <= room) last += 1;
  return last;
}

// Shows the list (the steps, or the done screen's checks) and what follows it (Cancel, a panel and
// its buttons) in the content area at once. When they do not fit, the list scrolls and is as tall
// as the whole rows that fit, so no row is cut at either of its edges; row `index` is brought into
// sight (-1: none). A row taller than the room left shows the part around its name.
function fitList(list, index = -1) {
  state.fitted = { list, index };
  const spans = rowSpans(list);
  const room = roomForList(list);
  if (spans.length === 0 || spans.at(-1)[1] <= room) {
    list.style.removeProperty('max-height');
    return;
  }
  let first = spans.findIndex(([top]) => top >= list.scrollTop - 1);
  if (first < 0) first = 0;
  if (index >= 0 && (index < first || index > windowFrom(spans, first, room))) {
    first = index < first ? index : spans.findIndex((_, a) => windowFrom(spans, a, room) >= index);
  }
  const last = windowFrom(spans, first, room);
  const [top, bottom, nameTop, nameBottom] = spans[first];
  if (last > first || bottom - top <= room) {
    list.style.maxHeight = `${spans[last][1] - top}px`;
    list.scrollTop = top;
    return;
  }
  const height = Math.max(room, nameBottom - nameTop);
  list.style.maxHeight = `${height}px`;
  list.scrollTop = Math.min(Math.max(top, (nameTop + nameBottom - height) / 2), bottom - height);
}

function refit() {
  const { list, index } = state.fitted ?? {};
  if (list?.isConnected) fitList(list, index);
}

// --- Working timer ---

function elapsedText(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

function tick() {
  const row = content.querySelector('ol.steps > li.active');
  const now = Date.now();
  if (!row || now - state.lastEventAt < QUIET_MS) return;
  let node = row.querySelector('.detail');
  if (!node) {
    node = el('span', 'detail');
    baseTexts.set(node, '');
    row.append(node);
  }
  const base = baseTexts.get(node) ?? '';
  node.textContent = `${base ? `${base} · ` : ''}working… ${elapsedText(now - state.stepStartAt)}`;
}

function startTimer() {
  stopTimer();
  state.timer = setInterval(tick, TICK_MS);
}

function stopTimer() {
  if (state.timer !== null) clearInterval(state.timer);
  state.timer = null;
}

// --- Install ---

// Events can come thousands a second, faster than any screen: each one only records what it
// says, and the next frame draws the latest, so a press of Cancel never waits behind a backlog of
// redraws. What later screens need (how far the install got, when its step began) is kept at
// once, so a step change, a failure or the end is never lost with a skipped frame.
function onProgress(event) {
  const payload = event?.payload ?? {};
  const now = Date.now();
  if (payload.step !== state.currentStep) {
    state.currentStep = payload.step;
    state.stepStartAt = now;
  }
  state.lastEventAt = now;
  reach(payload.step, payload.completedThrough);
  state.pending = payload;
  state.frame ??= requestAnimationFrame(paintProgress);
}

function paintProgress() {
  state.frame = null;
  const payload = state.pending;
  state.pending = null;
  if (!payload || !state.steps?.isConnected) return;
  paintSteps(state.steps, {
    active: payload.step,
    detail: payload.detail,
    provisionStep: payload.provisionStep,
    provisionTotal: payload.provisionTotal,
    received: payload.received,
    total: payload.total,
    completedThrough: payload.completedThrough,
  });
  // Fitting reads the rows' boxes: only when the row to keep in sight changes, never per event.
  const index = stepIndex(payload.step);
  if (index !== state.fitted?.index) fitList(state.steps, index);
}

function stopProgress() {
  if (state.frame !== null) cancelAnimationFrame(state.frame);
  state.frame = null;
  state.pending = null;
}

function cancelRow() {
  // The answer of cancel changes nothing here: the install's own answer ends the screen.
  const cancel = button(TEXT.cancel, true, () => {
    // The program forgets a cancel that comes before install: it is asked again after it.
    if (!state.installAsked) state.cancelEarly = true;
    call('cancel').catch(() => {});
  });
  cancel.id = 'cancel-btn';
  const row = buttonRow(cancel);
  row.id = 'cancel-row';
  return row;
}

// Removes the handler before anything else, so no late event can overwrite the result screen.
function stopListening(stop) {
  if (typeof stop !== 'function') return;
  try {
    Promise.resolve(stop()).catch(() => {});
  } catch {
    // The handler is gone either way; the shell's answer is not needed.
  }
}

async function startInstall(installButton, baseUrlInput) {
  if (state.installRunning) return;
  state.installRunning = true;
  try {
    installButton.disabled = true;
    const baseUrl = baseUrlInput.value.trim();
    state.completedThrough = 0;
    state.currentStep = null;
    state.lastEventAt = state.stepStartAt = Date.now();
    state.installAsked = false;
    state.cancelEarly = false;
    state.cancelRow = cancelRow();
    state.steps = drawSteps({ active: 'engine', detail: TEXT.checking, completedThrough: 0 });
    clearContent();
    // Cancel from the start: the engine check alone may take until its time limit.
    show(state.steps, state.cancelRow);
    fitList(state.steps, 0);
    startTimer();

    // Each install has its own listener; a handler of an earlier one must stay deaf.
    let listening = true;
    const handler = (event) => {
      if (listening) onProgress(event);
    };
    let stop;
    try {
      stop = await shell.listen(PROGRESS_EVENT, handler);
    } catch (error) {
      listening = false;
      stopProgress();
      stopTimer();
      await handleRejection(error);
      return;
    }

    let failure = null;
    let succeeded = false;
    try {
      const answer = call('install', { baseUrl });
      state.installAsked = true;
      if (state.cancelEarly) call('cancel').catch(() => {});
      await answer;
      succeeded = true;
    } catch (error) {
      failure = error;
    }
    listening = false;
    stopListening(stop);
    stopProgress();
    stopTimer();

    if (!succeeded) {
      await handleRejection(failure);
      return;
    }
    try {
      await drawDone();
    } catch (error) {
      await handleRejection(error);
    }
  } catch (error) {
    // A fault in the page itself must not leave the install flag set for good.
    console.error(error);
  } finally {
    state.installRunning = false;
  }
}

// --- Rejected install ---

function otherFailure(text) {
  return {
    class: 'other',
    headline: TEXT.otherHeadline,
    guidance: TEXT.otherGuidance,
    detail: text,
    rebootRequired: false,
  };
}

// The program rejects with the record itself; a bridge may wrap it as JSON in an error's message.
function failureRecord(value) {
  if (value && typeof value === 'object' && typeof value.message === 'string' && value.message) {
    let parsed;
    try {
      parsed = JSON.parse(value.message);
    } catch {
      return otherFailure(value.message);
    }
    return parsed && typeof parsed === 'object' ? parsed : otherFailure(value.message);
  }
  if (value && typeof value === 'object') return value;
  return otherFailure(plain(value));
}

async function handleRejection(value) {
  const record = failureRecord(value);
  clearContent();
  if (record.class === 'reboot-pending') {
    drawRestart(record);
  } else {
    drawFailure(record);
  }
}

function drawRestart(record) {
  const list = drawSteps();
  show(list);
  const panel = el('div', 'reboot-panel');
  const headline = present(record.headline) && record.headline !== '' ? record.headline : TEXT.restartHeadline;
  const detail = el('div', 'detail', record.detail);
  panel.append(el('div', 'headline', headline), el('div', 'guidance', record.guidance), detail);
  show(panel);

  const restart = button(TEXT.restartNow, false, async () => {
    if (restart.disabled) return;
    // Pressed from the keyboard: disabling the button takes its ring away.
    const ringed = restart.hasAttribute('data-ring');
    restart.disabled = true;
    let reply;
    try {
      reply = el('p', null, plain(await call('reboot_now')));
    } catch (error) {
      reply = el('div', 'guidance', errorText(error) + TEXT.restartFailed);
    }
    show(reply);
    refit();
    reply.scrollIntoView({ block: 'nearest' });
    // A disabled button shows no focus: the answer takes it over, unless the user moved it meanwhile.
    if (document.activeElement === restart || document.activeElement === document.body) {
      reply.tabIndex = -1;
      if (ringed) focusWithRing(reply, { preventScroll: true });
      else reply.focus({ preventScroll: true });
    }
  });
  show(buttonRow(restart, button(TEXT.restartLater, true, closeWindow)));
  fitList(list, state.completedThrough - 1);
  scrollableByKeys(detail);
  focusWithRing(restart, { preventScroll: true });
}

function drawFailure(record) {
  const list = drawSteps({ failed: record.step, detail: record.detail });
  const panel = el('div', 'error-panel');
  panel.append(el('div', 'headline', record.headline), el('div', 'guidance', record.guidance));
  if (record.rebootRequired === true) panel.append(el('div', 'reboot', TEXT.rebootLine));
  const detail = el('div', 'detail', record.detail);
  panel.append(detail);
  const retry = button(TEXT.retry, false, async () => {
    if (retry.disabled) return;
    // The failure stays until the answer, so a key pressed meanwhile reaches no empty screen.
    retry.disabled = true;
    await load();
  });
  show(list, panel, buttonRow(retry));
  const failed = stepIndex(record.step);
  fitList(list, failed >= 0 ? failed : state.completedThrough - 1);
  scrollableByKeys(detail);
  focusWithRing(retry, { preventScroll: true });
}

// A detail too long for its box scrolls there: Tab reaches it, so the arrow keys can scroll it
// without a mouse. A short one stays out of the Tab order.
function scrollableByKeys(detail) {
  if (detail.scrollHeight > detail.clientHeight) detail.tabIndex = 0;
}

// --- Done screen ---

function stateLabel(value) {
  if (value === 'pass') return 'pass';
  if (value === 'skip') return 'skipped';
  return 'fail';
}

async function drawDone() {
  clearContent();
  show(el('h2', 'done-title', TEXT.doneTitle));
  const summary = await call('verify_summary');

  const checks = el('ul', 'checks');
  const lines = Array.isArray(summary?.lines) ? summary.lines : [];
  for (const line of lines) {
    const item = el('li', typeof line?.state === 'string' ? line.state : null);
    item.append(
      el('span', 'name', line?.name),
      el('span', 'detail', line?.detail),
      el('span', 'state', stateLabel(line?.state)),
    );
    checks.append(item);
  }
  show(checks);

  let hint = null;
  const open = button(TEXT.openDesktop, false, () => {
    call('open_desktop').catch(() => {
      // One hint however often the button is pressed.
      if (!hint) {
        hint = el('p', 'desktop-hint', TEXT.desktopHint);
        show(hint);
        refit();
      }
      hint.scrollIntoView({ block: 'nearest' });
    });
  });
  show(buttonRow(open, button(TEXT.finish, true, closeWindow)));
  // The checks scroll in their own box as the steps do, so the headline and the buttons stay in sight.
  fitList(checks);
  focusWithRing(open, { preventScroll: true });
}

// --- The keyboard ---

// Whether the element is drawn: a closed details element keeps the boxes of its fields.
function shown(node) {
  const closed = node.closest('details:not([open])');
  if (closed && node.parentElement !== closed) return false;
  return node.checkVisibility ? node.checkVisibility() : node.getClientRects().length > 0;
}

// What Tab moves between, in document order: the enabled controls that are shown.
function controls() {
  return [...document.querySelectorAll('#app button, #app input, #app summary, #app [tabindex]')].filter(
    (node) =>
      !node.disabled &&
      (node.tabIndex >= 0 || (node.localName === 'summary' && !node.hasAttribute('tabindex'))) &&
      shown(node),
  );
}

// The window has nothing besides the page: Tab and Shift+Tab go round its controls and never out,
// where the focus would be lost until a click. With no control focused, Tab goes on from the
// element last focused or pressed, as the browser's own order would.
function cycleFocus(event) {
  // WebKitGTK names Shift+Tab's key (ISO_Left_Tab) differently; its key code and place are Tab's.
  const tab = event.key === 'Tab' || event.code === 'Tab' || event.keyCode === 9;
  if (!tab || event.altKey || event.ctrlKey || event.metaKey) return;
  event.preventDefault();
  const list = controls();
  if (list.length === 0) return;
  const back = event.shiftKey;
  const at = list.indexOf(document.activeElement);
  let next;
  if (at >= 0) {
    next = (at + (back ? list.length - 1 : 1)) % list.length;
  } else {
    const focused = document.activeElement;
    const anchor = focused && focused !== document.body ? focused : state.pressed;
    const placed = anchor?.isConnected ? anchor : null;
    const after = (node) => placed && placed.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_FOLLOWING;
    if (back) {
      const before = list.filter((node) => placed && !after(node) && !node.contains(placed));
      next = list.indexOf(before.at(-1) ?? list.at(-1));
    } else {
      next = Math.max(0, list.findIndex((node) => after(node)));
    }
  }
  focusWithRing(list[next]);
}

// The page draws its own focus ring where Tab or a new screen puts the focus: WebKitGTK draws none
// where a script moves the focus after a click, and Return must press a control the user can see.
// A click or the next move of the focus takes it away.
function focusWithRing(node, options) {
  node.focus(options);
  if (document.activeElement === node) node.setAttribute('data-ring', '');
}

document.addEventListener('keydown', cycleFocus, true);
document.addEventListener(
  'pointerdown',
  (event) => {
    state.pressed = event.target;
    document.activeElement?.removeAttribute('data-ring');
  },
  true,
);
document.addEventListener('focusout', (event) => event.target.removeAttribute('data-ring'), true);
window.addEventListener('resize', refit);
load();
