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
  installRunning: false,
  completedThrough: 0,
  timer: null,
  lastEventAt: 0,
  stepStartAt: 0,
  currentStep: null,
  // The Cancel row of the running install, kept across redraws (see onProgress).
  cancelRow: null,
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
  baseUrl.value = plain(status.defaultBaseUrl);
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
  show(advanced);

  const install = button(TEXT.install, false, () => startInstall(install, baseUrl));
  install.id = 'install-btn';
  show(buttonRow(install));
}

// --- Step list ---

function drawSteps({
  active,
  detail,
  provisionStep,
  provisionTotal,
  received,
  total,
  failed,
  completedThrough,
} = {}) {
  if (typeof completedThrough === 'number' && Number.isFinite(completedThrough)) {
    state.completedThrough = Math.max(state.completedThrough, completedThrough);
  }
  const activeIndex = STEPS.findIndex(([key]) => key === active);
  if (activeIndex > state.completedThrough) state.completedThrough = activeIndex;

  const hasDetail = present(detail) && detail !== '';
  const list = el('ol', 'steps');
  STEPS.forEach(([key, label], index) => {
    const isActive = key === active;
    const isFailed = key === failed;
    const isBelow = index < state.completedThrough;
    const row = el('li', isFailed ? 'failed' : isActive ? 'active' : isBelow ? 'done' : null);
    row.append(el('span', 'dot'), el('span', 'name', label));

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

    if (text !== '') {
      const node = el('span', 'detail', text);
      baseTexts.set(node, text);
      row.append(node);
    }
    list.append(row);
  });
  return list;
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

function onProgress(event) {
  const payload = event?.payload ?? {};
  const now = Date.now();
  if (payload.step !== state.currentStep) {
    state.currentStep = payload.step;
    state.stepStartAt = now;
  }
  state.lastEventAt = now;
  const list = drawSteps({
    active: payload.step,
    detail: payload.detail,
    provisionStep: payload.provisionStep,
    provisionTotal: payload.provisionTotal,
    received: payload.received,
    total: payload.total,
    completedThrough: payload.completedThrough,
  });
  // Events can come every few milliseconds. A Cancel button rebuilt each time would drop the
  // keyboard focus and any press that spans a redraw, so only the step list is replaced.
  const shown = content.querySelector(':scope > ol.steps');
  if (shown && state.cancelRow?.parentNode === content) {
    shown.replaceWith(list);
    return;
  }
  clearContent();
  show(list, state.cancelRow);
}

function cancelRow() {
  // The answer of cancel changes nothing here: the install's own answer ends the screen.
  const cancel = button(TEXT.cancel, true, () => call('cancel').catch(() => {}));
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
    state.cancelRow = cancelRow();
    clearContent();
    show(drawSteps({ active: 'engine', detail: TEXT.checking, completedThrough: 0 }));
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
      stopTimer();
      await handleRejection(error);
      return;
    }

    let failure = null;
    let succeeded = false;
    try {
      await call('install', { baseUrl });
      succeeded = true;
    } catch (error) {
      failure = error;
    }
    listening = false;
    stopListening(stop);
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
  show(drawSteps());
  const panel = el('div', 'reboot-panel');
  const headline = present(record.headline) && record.headline !== '' ? record.headline : TEXT.restartHeadline;
  panel.append(
    el('div', 'headline', headline),
    el('div', 'guidance', record.guidance),
    el('div', 'detail', record.detail),
  );
  show(panel);

  const restart = button(TEXT.restartNow, false, async () => {
    if (restart.disabled) return;
    restart.disabled = true;
    let reply;
    try {
      reply = el('p', null, plain(await call('reboot_now')));
    } catch (error) {
      reply = el('div', 'guidance', errorText(error) + TEXT.restartFailed);
    }
    show(reply);
    reply.scrollIntoView({ block: 'nearest' });
  });
  show(buttonRow(restart, button(TEXT.restartLater, true, closeWindow)));
  bringIntoView(panel, restart);
}

// The step list fills the window, so a panel drawn below it would start out of sight.
function bringIntoView(panel, first) {
  first.focus({ preventScroll: true });
  panel.scrollIntoView({ block: 'start' });
}

function drawFailure(record) {
  show(drawSteps({ failed: record.step, detail: record.detail }));
  const panel = el('div', 'error-panel');
  panel.append(el('div', 'headline', record.headline), el('div', 'guidance', record.guidance));
  if (record.rebootRequired === true) panel.append(el('div', 'reboot', TEXT.rebootLine));
  panel.append(el('div', 'detail', record.detail));
  const retry = button(TEXT.retry, false, drawStart);
  show(panel, buttonRow(retry));
  bringIntoView(panel, retry);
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

  const open = button(TEXT.openDesktop, false, () => {
    call('open_desktop').catch(() => show(el('span', 'link', TEXT.desktopHint)));
  });
  show(buttonRow(open, button(TEXT.finish, true, closeWindow)));
}

load();
