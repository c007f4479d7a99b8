#include "app/shell/bridge_script.h"

namespace bramblet::shell {

// Runs in the page's own world.
const char* const kBridgePageScript = R"JS((() => {
  if (window.top !== window || location.protocol !== 'bramblet:' || window.bramblet) return;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 0;
  let nextListener = 0;
  let port = null;
  const unsent = [];
  const errorText = (e) => (e && e.message !== undefined ? String(e.message) : String(e));
  const post = (detail) => port.dispatchEvent(new CustomEvent('bramblet:call', { detail }));
  const send = (message) => new Promise((resolve, reject) => {
    const id = ++nextCall;
    let detail;
    try {
      detail = JSON.stringify(Object.assign({}, message, { id }));
    } catch (e) {
      reject(errorText(e));
      return;
    }
    pending.set(id, { resolve, reject });
    if (port) post(detail); else unsent.push(detail);
  });
  const onReply = (e) => {
    if (typeof e.detail !== 'string') return;
    const r = JSON.parse(e.detail);
    const p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) p.resolve(r.value); else p.reject(r.value);
  };
  const onEvent = (e) => {
    if (typeof e.detail !== 'string') return;
    const d = JSON.parse(e.detail);
    for (const [id, l] of listeners) {
      if (l.event !== d.event) continue;
      try {
        l.callback({ event: d.event, id, payload: d.payload });
      } catch (err) {
        setTimeout(() => { throw err; });
      }
    }
  };
  // The bridge's world hands over its element once, to the first asker: this
  // script, which runs before any script of the page.
  const takePort = (e) => {
    if (port || !(e.relatedTarget instanceof Element)) return;
    port = e.relatedTarget;
    document.removeEventListener('bramblet:port', takePort);
    document.removeEventListener('bramblet:port-ready', askPort);
    port.addEventListener('bramblet:reply', onReply);
    port.addEventListener('bramblet:event', onEvent);
    unsent.splice(0).forEach(post);
  };
  const askPort = () => document.dispatchEvent(new Event('bramblet:want-port'));
  document.addEventListener('bramblet:port', takePort);
  document.addEventListener('bramblet:port-ready', askPort);
  askPort();
  const toBase64 = (view) => {
    const bytes = new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const invoke = (cmd, args) => {
    const message = { kind: 'invoke', cmd: String(cmd) };
    if (args instanceof ArrayBuffer) message.raw = toBase64(new Uint8Array(args));
    else if (ArrayBuffer.isView(args)) message.raw = toBase64(args);
    else message.args = args === undefined ? {} : args;
    return send(message);
  };
  const unlisten = (event, id) => {
    listeners.delete(id);
    return send({ kind: 'op', op: 'unlisten', event: String(event), handler: id });
  };
  const listen = (event, callback) => {
    const id = ++nextListener;
    listeners.set(id, { event: String(event), callback });
    return send({ kind: 'op', op: 'listen', event: String(event), handler: id }).then(
      () => () => unlisten(event, id),
      (err) => { listeners.delete(id); throw err; });
  };
  const emit = (event, payload) =>
    send({ kind: 'op', op: 'emit', event: String(event), payload: payload === undefined ? null : payload });
  const emitTo = (target, event, payload) =>
    send({ kind: 'op', op: 'emit_to', target: String(target), event: String(event),
           payload: payload === undefined ? null : payload });
  Object.defineProperty(window, 'bramblet', {
    value: Object.freeze({ invoke, listen, unlisten, emit, emitTo }),
    writable: false, configurable: false, enumerable: true,
  });
})();
)JS";

// Runs in the bridge's own world, where the message handler is.
const char* const kBridgeWorldScript = R"JS((() => {
  if (window.top !== window || location.protocol !== 'bramblet:') return;
  const handler = window.webkit && window.webkit.messageHandlers.bramblet;
  if (!handler) return;
  const port = document.createElement('bramblet-port');
  let handed = false;
  const hand = () => {
    if (handed) return;
    handed = true;
    document.removeEventListener('bramblet:want-port', hand);
    document.dispatchEvent(new FocusEvent('bramblet:port', { relatedTarget: port }));
  };
  document.addEventListener('bramblet:want-port', hand);
  document.dispatchEvent(new Event('bramblet:port-ready'));
  const reply = (id, ok, value) => port.dispatchEvent(new CustomEvent('bramblet:reply',
      { detail: JSON.stringify({ id, ok, value }) }));
  port.addEventListener('bramblet:call', (e) => {
    if (typeof e.detail !== 'string') return;
    let id;
    try { id = JSON.parse(e.detail).id; } catch (err) { return; }
    handler.postMessage(e.detail).then(
      (text) => { const r = JSON.parse(text); reply(id, r.ok, r.value); },
      (err) => reply(id, false, String(err && err.message !== undefined ? err.message : err)));
  });
  window.__brambletDeliver = (detail) =>
      port.dispatchEvent(new CustomEvent('bramblet:event', { detail }));
})();
)JS";

}  // namespace bramblet::shell
