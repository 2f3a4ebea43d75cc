#pragma once

// The page's side of the bridge, `window.appShell`.

namespace kobrethun::shell {

// Injected into the page's own world before its script runs. Answers arrive as one JSON envelope
// so that a rejection can carry any JSON value, not only an error text. The shell sends the
// envelope as the reply's message text (WebKit hands it over as an Error's message), since a reply
// value would tie the answer to a JavaScript context of the moment the call was made. A rejection
// that is no envelope comes from WebKit itself and is passed on as it is.
inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.appShell) return;
  const channel = window.webkit.messageHandlers.appShell;
  const handlers = new Map();
  let nextId = 1;
  function envelope(reason) {
    if (!(reason instanceof Error)) return null;
    try {
      const answer = JSON.parse(reason.message);
      return answer !== null && typeof answer === 'object' && typeof answer.ok === 'boolean'
        ? answer
        : null;
    } catch {
      return null;
    }
  }
  function invoke(name, args) {
    const message = JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args });
    return channel.postMessage(message).then(
      () => {
        throw new Error('the shell answered without an envelope');
      },
      (reason) => {
        const answer = envelope(reason);
        if (answer === null) throw reason;
        if (answer.ok) return answer.value;
        throw answer.error;
      },
    );
  }
  async function listen(event, handler) {
    const id = nextId++;
    handlers.set(id, { event: String(event), handler });
    try {
      await invoke('plugin:event|listen', { event: String(event), handler: id });
    } catch (e) {
      handlers.delete(id);
      throw e;
    }
    return () => {
      // Removed at once: nothing reaches the handler after this, whatever the shell still sends.
      if (!handlers.delete(id)) return;
      invoke('plugin:event|unlisten', { event: String(event), eventId: id }).catch(() => {});
    };
  }
  function dispatch(event, payload) {
    for (const [id, entry] of Array.from(handlers)) {
      if (entry.event !== event || !handlers.has(id)) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, '__appShellInternal', { value: Object.freeze({ dispatch }) });
  Object.defineProperty(window, 'appShell', { value: Object.freeze({ invoke, listen }) });
})();
)JS";

}  // namespace kobrethun::shell
