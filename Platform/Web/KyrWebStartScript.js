// The view's start-up script, run in every document before the document's own scripts. It installs
// the launcher's script objects and, once per document, the reports of cursor, context menu, title
// and the windows a frame opens. Its two marks (OBJECTS and REMOVED, each between two underscores)
// are JSON texts the view fills in: a frame of another origin than the main document's gets none of
// the objects; a guarded value goes only to a main document whose address matches its pattern.
(function () {
  const send = (m) => { try { globalThis.kyrWebBridge(JSON.stringify(m)); } catch (e) {} };
  // Plain objects cross, members and all (to a bounded depth); arrays, functions and the rest as null.
  const plain = (v, depth) => (v === null || typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean') ? v
      : (depth < 16 && Object.prototype.toString.call(v) === '[object Object]')
          ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x, depth + 1)])) : null;
  const main = window === window.top;
  let own = main;
  if (!own) { try { own = window.top.location.origin === location.origin; } catch (e) { own = false; } }
  if (own) {
    for (const name of __REMOVED__) { try { delete globalThis[name]; } catch (e) {} }
    for (const [name, def] of __OBJECTS__) {
      const target = (globalThis[name] && typeof globalThis[name] === 'object') ? globalThis[name] : {};
      for (const [key, value] of def.p) target[key] = value;
      if (main) for (const [pattern, key, value] of def.g) { if (new RegExp(pattern).test(location.href)) target[key] = value; }
      for (const callback of def.c)
        target[callback] = function (...args) { send({t: 'cb', o: name, c: callback, a: args.map((a) => plain(a, 0))}); };
      globalThis[name] = target;
    }
  }
  if (globalThis.__kyrHooks) return;
  Object.defineProperty(globalThis, '__kyrHooks', {value: true});
  // The browser opens no window. Before a frame asks for one, it says so here (the layer pairs the
  // browser's report of the window with this one, whose script context names the frame): for
  // window.open and for links whose target is no frame of the page's own (_self, _parent, _top).
  const opensWindow = (target) => !['', '_self', '_parent', '_top'].includes(String(target).toLowerCase());
  const nativeOpen = window.open;
  window.open = function open(url, target, features) {
    if (url !== undefined && url !== '' && (target === undefined || target === '' || opensWindow(target))) {
      let address = String(url);
      try { address = new URL(address, document.baseURI).href; } catch (e) {}
      send({t: 'open', u: address});
    }
    return nativeOpen.apply(this, arguments);
  };
  addEventListener('click', (e) => {
    const link = e.target instanceof Element ? e.target.closest('a[href], area[href]') : null;
    if (!link || typeof link.href !== 'string') return;
    let target = link.getAttribute('target');
    if (target === null) { const base = document.querySelector('base[target]'); target = base ? base.getAttribute('target') : ''; }
    if (opensWindow(target)) send({t: 'open', u: link.href});
  }, true);
  const textTypes = ['text', 'search', 'url', 'tel', 'email', 'password', 'number', ''];
  const editable = (el) => !!el && (el.isContentEditable ||
      (el.tagName === 'TEXTAREA' && !el.readOnly && !el.disabled) ||
      (el.tagName === 'INPUT' && textTypes.includes((el.getAttribute('type') || '').toLowerCase()) && !el.readOnly && !el.disabled));
  const cursors = {crosshair: 1, pointer: 2, text: 3, 'vertical-text': 3, wait: 4, progress: 4, help: 5, move: 6, 'not-allowed': 7};
  let cursor = 0;
  addEventListener('mousemove', (e) => {
    const el = e.target instanceof Element ? e.target : null;
    const style = el ? getComputedStyle(el).cursor : 'auto';
    let kind = cursors[style] || 0;
    if (style === 'auto' && editable(el)) kind = 3;
    if (kind !== cursor) { cursor = kind; send({t: 'cursor', v: kind}); }
  }, {capture: true, passive: true});
  addEventListener('contextmenu', (e) => {
    const el = e.target instanceof Element ? e.target : null;
    const edit = editable(el);
    let selected = '';
    if (el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA')) {
      try { selected = el.value.substring(el.selectionStart, el.selectionEnd); } catch (x) {}
    } else {
      selected = String(getSelection() || '');
    }
    let flags = 64;
    if (selected) flags |= 8;
    if (edit && selected) flags |= 4 | 32;
    if (edit) flags |= 16;
    const link = el && el.closest ? el.closest('a[href]') : null;
    send({t: 'menu', x: e.clientX, y: e.clientY, e: edit, f: flags, s: selected, l: link ? link.href : ''});
    e.preventDefault();
  }, true);
  const title = () => send({t: 'title', v: document.title});
  addEventListener('DOMContentLoaded', title);
  addEventListener('load', title);
})();
