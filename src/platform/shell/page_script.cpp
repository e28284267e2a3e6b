// The page interface object and the link script, injected at document start into every page the
// shell shows. User scripts are not subject to the page's content security policy.
#include <fmt/core.h>

#include "platform/json/write.hpp"
#include "platform/shell/shell.hpp"

namespace platform::shell {
namespace {

// The @ markers stand without quotes because their replacements bring their own. Calls send one
// JSON text: "k" is the key, "t" the kind, "n" the name, and "b" bytes or "a" other arguments,
// with undefined sent as {}. An answer with "e" is thrown, otherwise "v" is returned. dispatch
// walks a copy of the listeners, so a handler may remove listeners while it runs, and an exception
// in one is logged without stopping the rest. Without the message handler the script ends before
// it defines anything.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  const KEY = @KEY@;
  const LABEL = @LABEL@;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[@HANDLER@];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);

  function body(args) {
    if (args instanceof ArrayBuffer) return { b: Array.from(new Uint8Array(args)) };
    if (ArrayBuffer.isView(args)) {
      return { b: Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    }
    return { a: args === undefined ? {} : args };
  }
  async function call(kind, name, args) {
    const message = Object.assign({ k: KEY, t: kind, n: String(name) }, body(args));
    const reply = JSON.parse(await post(JSON.stringify(message)));
    if (Object.prototype.hasOwnProperty.call(reply, 'e')) throw reply.e;
    return reply.v;
  }

  const listeners = new Map();
  let nextId = 1;
  function dispatch(name, payload) {
    for (const [id, l] of Array.from(listeners)) {
      if (l.name !== name) continue;
      try { l.handler({ event: name, id: id, payload: payload }); } catch (e) { console.error(e); }
    }
  }
  const event = Object.freeze({
    listen(name, handler) {
      const id = nextId++;
      listeners.set(id, { name: String(name), handler: handler });
      return Promise.resolve(() => { listeners.delete(id); });
    },
    unlisten(unlistenOrId) {
      if (typeof unlistenOrId === 'function') unlistenOrId(); else listeners.delete(unlistenOrId);
    },
  });
  const current = Object.freeze({ label: LABEL, close: () => call('op', 'window.close', {}) });

  Object.defineProperty(window, '__shell_dispatch', { value: dispatch });
  Object.defineProperty(window, '__SHELL__', {
    value: Object.freeze({
      invoke: (command, args) => call('cmd', command, args),
      op: (name, args) => call('op', name, args),
      event: event,
      window: Object.freeze({ getCurrent: () => current }),
      opener: Object.freeze({ openUrl: (url) => call('op', 'opener.open_url', { url: String(url) }) }),
    }),
  });

  // Links that ask for a new window (target "_blank", or Ctrl/Shift held) go to the system
  // browser; the page itself never navigates away.
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    if (!/^(https?|mailto|tel):/.test(a.href)) return;
    e.preventDefault();
    call('op', 'opener.open_url', { url: a.href }).catch((err) => console.error(err));
  });
})();
)JS";

// A JSON string is also a valid JavaScript literal, so quotes or backslashes in a label cannot end
// the literal early.
std::string js_string(std::string_view s) {
  std::string out;
  platform::json::append_string(out, s);
  return out;
}

// The search goes on after the inserted text, so a replacement that contains the marker is not
// replaced again. In "a@X@b" the marker is at 1; a five-character replacement makes the next
// search start at 6, at the "b". The marker must not be empty, or the loop may never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Builds the script for one window from the template, which itself stays unchanged.
std::string page_interface_script(std::string_view handler_name, std::string_view invoke_key,
                                  std::string_view window_label) {
  std::string out(kScript);
  // The passes run in turn over the whole text, including what earlier passes inserted, so the key
  // and label must not contain a marker that is replaced later.
  replace_all(out, "@KEY@", js_string(invoke_key));
  replace_all(out, "@LABEL@", js_string(window_label));
  replace_all(out, "@HANDLER@", js_string(handler_name));
  return out;
}

}  // namespace platform::shell
