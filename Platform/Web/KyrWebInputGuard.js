// The input guard, run in a world of its own in every document (the pages' scripts cannot reach it).
//
// In the main document: before the player's press goes, press(x, y) spends whatever transient
// activation the page's frames hold (an input's picker spends it, page-wide: a frame of another
// origin then gets the focus by no script of its own, the permissions policy imposed on the main
// document wanting activation for it) and notes the frame of another origin the press lands in;
// landed() says that the press has been handled, and the frame that holds the focus then is the
// pressed one. It stays so only while the focus stays in it: when the focus comes back to the main
// document (a Tab, the page's own move, a click elsewhere), the press is spent, and so is the
// activation its keys gave. Before each key, check() says where the focus is: in the documents of
// the main document's origin ("own"), in the pressed frame ("pressed"), or elsewhere, from where it
// goes back to the element of those documents that had it last ("moved"; "stuck" when it stays).
// "moved" also tells of a frame whose focus was taken back since the last key. Its answer and
// policy()'s say too whether the focus policy is in force in the document (p: a frame of another
// origin may not take the focus without the player's activation). Which frames are in the page the
// view knows from the browser (a script here would not see the frames in shadow trees).
//
// In every document with a document of another origin than the main document's around it, or of
// such an origin itself (a document of the main document's origin inside a frame of another site
// included): its frame, and the frames of its origin inside it, hold the focus only after the
// player's press into one of them and until the focus leaves them; focus that arrives otherwise (any
// script's, the page's own move, a Tab) goes back to the main document in the same task, before any
// key can follow, whatever policy the page runs under, and a key that reaches such a document unpressed
// goes no further. The mark TAKE_BACK (between two underscores) is false only as a test seam.
//
// A document's own scripts can re-open it (document.open), which drops every listener of the
// document and its window, this world's too, and runs no script anew: the guard arms itself again
// when it sees the document emptied (a mutation observer, which re-opening leaves), in the same
// task, and the view runs this script again in the re-opened document, which then only arms it.
(function () {
  if (globalThis.kyrInputGuard) { globalThis.kyrInputGuard.arm(); return; }
  // The guard's own line to the view, which only this world has (the pages' scripts cannot call it).
  const tell = (kind) => { try { globalThis.kyrWebGuard(JSON.stringify({t: kind})); } catch (e) {} };
  const focusFeature = 'focus-without-user-activation';
  const owners = ['IFRAME', 'FRAME', 'OBJECT', 'EMBED', 'FENCEDFRAME'];
  const enter = (el) => { try { return el.contentDocument || null; } catch (e) { return null; } };
  // The element a document or an element's open shadow tree has at the point or in the focus.
  const inside = (el, next) => { for (let depth = 0; el && el.shadowRoot && depth < 32; ++depth) { const at = next(el.shadowRoot); if (!at || at === el) break; el = at; } return el; };
  const deepFocus = (doc) => inside(doc.activeElement, (root) => root.activeElement);
  // The focused element of the documents this world may enter, or the frame owner around the frame
  // this world may not enter that holds the focus.
  const focusFrom = (doc) => {
    for (let depth = 0; depth < 32; ++depth) {
      const el = deepFocus(doc);
      if (!el || !owners.includes(el.tagName)) return {el: el, frame: null};
      const inner = enter(el);
      if (!inner) return {el: el, frame: el};
      doc = inner;
    }
    return {el: null, frame: null};
  };
  // The listeners this guard keeps, added again whenever the document is re-opened.
  const listeners = [];
  const on = (type, listener) => { listeners.push([type, listener]); addEventListener(type, listener, true); };
  const arm = () => { for (const [type, listener] of listeners) addEventListener(type, listener, true); };
  let rearmed = () => {};
  new MutationObserver(() => { arm(); rearmed(); }).observe(document, {childList: true});
  // Whether every document around this one may be entered from it: of the main document's origin.
  const ownChain = () => {
    try {
      for (let w = window, depth = 0; w !== window.top && depth < 64; w = w.parent, ++depth) void w.parent.document;
      return true;
    } catch (e) {
      return false;
    }
  };
  if (window !== window.top && !ownChain()) {
    // The frames of one origin nested in each other share one standing, kept by the outermost.
    let root = null;
    for (let w = window.parent, depth = 0; w !== window.top && depth < 32; w = w.parent, ++depth) {
      try { if (w.kyrInputGuard && w.kyrInputGuard.zone) root = w; else break; } catch (e) { break; }
    }
    const zone = root ? root.kyrInputGuard.zone : {pressed: false, document: document};
    Object.defineProperty(globalThis, 'kyrInputGuard', {value: Object.freeze({zone: zone, arm: arm})});
    on('mousedown', (e) => { if (e.isTrusted) zone.pressed = true; });
    on('blur', (e) => { if (e.target === window && !zone.document.hasFocus()) zone.pressed = false; });
    // A document that may take the focus without the player's activation (no policy reached it: a
    // document around it declared none, as a data: banner in a friendly frame does) costs the page
    // nothing while it takes none. Once the focus comes to it without the player's press, it tells
    // the view as the focus arrives (before the guard takes it back, at most 16 times a document);
    // the view then makes its frame take no focus, or gives the page no key while it is there.
    let may = false, took = 0;
    try { may = document.featurePolicy.allowsFeature(focusFeature); } catch (e) {}
    const arrived = () => { if (may && !zone.pressed && took < 16) { ++took; tell('took'); } };
    on('focusin', arrived);
    on('focus', (e) => { if (e.target === window) arrived(); });
    if (!__TAKE_BACK__) return;
    // A document that takes the focus again at once whenever the guard took it back (in a microtask
    // of the blur) is not fought without end: the two would hand the focus to each other, and the
    // page's thread would do nothing else. The guard takes it back at most 16 times before the
    // thread runs another task (a document that takes it in a task of its own each time, however
    // often, yields the thread between), then leaves it be for that task and tells the view (once),
    // which makes the frame take no focus, or gives the page no key while it is there. With the
    // next task the guard takes the focus back again, as from any other frame.
    let chain = 0, fighting = false, toldFight = false;
    // A frame inside this document that this world may not enter answers for its own focus.
    const takeBack = () => {
      if (fighting || zone.pressed || !document.hasFocus() || focusFrom(document).frame) return;
      if (++chain > 16) {
        fighting = true;
        if (!toldFight) { toldFight = true; tell('fights'); }
        return;
      }
      if (chain === 1) setTimeout(() => { chain = 0; fighting = false; }, 0);
      window.top.focus();
    };
    rearmed = takeBack;
    on('focusin', () => queueMicrotask(takeBack));
    on('focus', (e) => { if (e.target === window) queueMicrotask(takeBack); });
    // A key down or up goes no further here, and the focus goes back at once, so that the character
    // the key types (an event of its own) reaches the main document; a character or an edit that
    // reaches this document all the same is cancelled.
    const swallow = (e) => {
      if (zone.pressed || !e.isTrusted) return;
      e.stopImmediatePropagation();
      if (e.type !== 'keydown' && e.type !== 'keyup') e.preventDefault();
      takeBack();
    };
    for (const type of ['keydown', 'keypress', 'keyup', 'beforeinput', 'input']) on(type, swallow);
    return;
  }
  if (window !== window.top) {
    // A document of the main document's origin in a frame of it: the main document's guard answers.
    Object.defineProperty(globalThis, 'kyrInputGuard', {value: Object.freeze({arm: () => {}})});
    return;
  }
  const policy = () => {
    try { return !document.featurePolicy.allowsFeature(focusFeature, 'https://frame.invalid'); } catch (e) { return false; }
  };
  // A key waits for a new document to be parsed and drawn once (so that the focus its own autofocus
  // gives is in place), at most a second after it was parsed and five after the guard came. A bound
  // that runs out still waits for the page's next frame, or a second more: the timer of a page that
  // held its thread past the bound fires as the thread comes free, before the page has drawn (and
  // applied its autofocus); a key let go then went into no field.
  let settled = false;
  const waiters = [];
  const settle = () => { if (settled) return; settled = true; for (const waiter of waiters.splice(0)) waiter(); };
  const bound = () => { requestAnimationFrame(settle); setTimeout(settle, 1000); };
  on('DOMContentLoaded', () => { requestAnimationFrame(settle); setTimeout(bound, 1000); });
  if (document.readyState !== 'loading') { requestAnimationFrame(settle); setTimeout(bound, 1000); }
  setTimeout(bound, 5000);
  let pressed = null, pending = null, pressing = false, own = null, away = null, taken = '';
  const spend = () => { try { document.createElement('input').showPicker(); } catch (e) {} };
  const release = () => { if (pressed) { pressed = null; spend(); } };
  const focus = () => focusFrom(document);
  const source = (frame) => String(frame.src || frame.data || '');
  on('focusin', (e) => { if (!focus().frame) { own = e.target; release(); } });
  on('blur', (e) => { if (e.target === window) away = focus().frame; });
  // The focus came back from a frame: the press is spent, and a frame that had taken the focus by
  // itself leaves it to the element that had it before.
  on('focus', (e) => {
    if (e.target !== window) return;
    const from = away;
    away = null;
    if (from && from !== pressed && !pressing) taken = source(from);
    release();
    const at = focus();
    if ((at.frame ? at.frame !== pressed : !at.el || at.el === document.body) && own && own.isConnected) own.focus();
  });
  Object.defineProperty(globalThis, 'kyrInputGuard', {value: Object.freeze({
    arm: arm,
    policy() { return {p: policy()}; },
    press(x, y) {
      spend();
      pressed = null;
      pending = null;
      pressing = true;
      let doc = document;
      for (let depth = 0; depth < 32; ++depth) {
        const el = inside(doc.elementFromPoint(x, y), (root) => root.elementFromPoint(x, y));
        if (!el || !owners.includes(el.tagName)) break;
        const inner = enter(el);
        if (!inner) { pending = el; break; }
        const box = el.getBoundingClientRect(), style = getComputedStyle(el);
        x -= box.left + el.clientLeft + parseFloat(style.paddingLeft);
        y -= box.top + el.clientTop + parseFloat(style.paddingTop);
        doc = inner;
      }
      return pending !== null;
    },
    landed() {
      if (pending && focus().frame === pending) pressed = pending;
      pending = null;
      pressing = false;
    },
    check() { return settled ? look() : new Promise((resolve) => waiters.push(() => resolve(look()))); },
  })});
  // Where the focus is, and whether the policy is in force.
  function look() {
    const p = policy();
    const at = focus();
    if (at.frame && at.frame === pressed) return {r: 'pressed', p: p};
    release();
    const from = at.frame ? source(at.frame) : taken;
    taken = '';
    if (!at.frame) {
      if (at.el && at.el !== at.el.ownerDocument.body) own = at.el;
      return from ? {r: 'moved', f: from, p: p} : {r: 'own', p: p};
    }
    if (own && own.isConnected) own.focus();
    if (focus().frame) window.focus();
    // The focus coming back by these moves is no frame's doing.
    taken = '';
    return {r: focus().frame ? 'stuck' : 'moved', f: from, p: p};
  }
})();
