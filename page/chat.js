"use strict";
// Chat view: messages, the streaming reply block, tool cards and paging.

let currentBotBlock = null;
let currentBotDiv = null;
let currentRawText = '';
let _toolCallElements = new Map();
let _toolCallSequence = [];
let currentOffset = 0;
let totalMessageCount = 0;
let isLoadingMore = false;
let autoScrollEnabled = true;
let currentSessionId = null;
var isStreaming = false;

// Grows whenever the chat's list is replaced, so that list renders and page
// loads started before it can tell that their result is no longer wanted.
let _renderGen = 0;

const MESSAGE_PAGE_SIZE = 100;
// A conversion outstanding this long no longer holds back the follow-up one.
const RENDER_STALL_MS = 400;
// While a reply streams it is re-rendered at most this often: re-drawing the
// whole reply for every piece costs the page far more than the pieces do.
const STREAM_FRAME_MS = 50;
// After placing and laying out a re-render of a long reply the page stays
// this many times as long free of re-renders: placing costs more the longer
// the reply grows, and the pieces still arriving must keep being run (they
// pile up behind re-renders and show late).
const STREAM_IDLE_FACTOR = 3;
// A run of pieces arriving back to back (a reply the service had already
// sent, run as fast as the page takes them) holds re-renders back until the
// pieces stop coming: a render in between competes with the pieces for the
// page's thread and the window's. A run begins with this many pieces in a
// row, each less than STREAM_DENSE_GAP_MS after the one before, and ends
// with as many further apart, or when none came for STREAM_DENSE_END_MS. A
// single late piece (the page was busy) does not end it. A model's own
// pace, even with a few pieces delivered together, never makes a run, so
// such a stream keeps its usual frame rate.
const STREAM_DENSE_RUN = 8;
const STREAM_DENSE_GAP_MS = 2;
const STREAM_DENSE_END_MS = 20;
// A long run still shows its text at least this often.
const STREAM_DENSE_HOLD_MS = 200;
// finishBot waits this long for the last conversion before it shows the raw
// text and gives the controls back.
const FINISH_WAIT_MS = 10000;
const HISTORY_RENDER_CONCURRENCY = 6;
// A list is shown newest first, a slice at a time: the newest messages are
// painted as soon as they are converted, the older ones follow above them,
// and the page answers input between slices. A slice holds as many messages
// as the last one's insertion and layout say fit in HISTORY_SLICE_MS, so a
// slow machine gets smaller slices rather than longer stalls.
const FIRST_HISTORY_SLICE = 20;
const HISTORY_SLICE = 100;
const HISTORY_SLICE_MS = 30;

const _COPY_ICON = '<svg viewBox="0 0 24 24" width="12" height="12" aria-hidden="true"><rect x="9" y="9" width="11" height="11" rx="2" stroke="currentColor" stroke-width="2" fill="none"/><path d="M5 15V5a1 1 0 0 1 1-1h9" stroke="currentColor" stroke-width="2" fill="none"/></svg>';
const _CHECK_ICON = '<svg viewBox="0 0 24 24" width="12" height="12" aria-hidden="true"><path d="M5 12l5 5L20 7" stroke="currentColor" stroke-width="2.4" fill="none" stroke-linecap="round" stroke-linejoin="round"/></svg>';

function _chat() { return document.getElementById('chat'); }

function _textOf(v) {
  if (v === undefined || v === null) return '';
  if (typeof v === 'string') return v;
  if (typeof v === 'object') { try { return JSON.stringify(v); } catch (e) { return String(v); } }
  return String(v);
}

// Length and prefix in characters (code points), as the program counts them.
function _charLength(s) {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.length) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xDC00 && d <= 0xDFFF) i++;
    }
    n++;
  }
  return n;
}

function _charPrefix(s, count) {
  if (s.length <= count) return s;
  let i = 0, n = 0;
  while (i < s.length && n < count) {
    const c = s.charCodeAt(i);
    i += (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.length) ? 2 : 1;
    n++;
  }
  return s.slice(0, i);
}

function _cutWithEllipsis(s, maxLen) {
  return _charLength(s) > maxLen ? _charPrefix(s, maxLen - 3) + '…' : s;
}

// Scrolling

function scrollToBottom() {
  if (autoScrollEnabled) forceScrollToBottom();
}

function forceScrollToBottom() {
  const chat = _chat();
  if (!chat) return;
  chat.scrollTop = chat.scrollHeight;
  autoScrollEnabled = true;
}

// A long history goes into the chat in groups of messages, and a group away
// from the view is not laid out (chat.css): it holds its last laid-out
// height, or an estimate until it first nears the view. Groups rather than
// single messages because each element skipped so costs the page a layer of
// its own, and every layout of the chat visits all of them.
const MESSAGE_GROUP = 25;
// Only the newest messages of a long history are built right away; older
// ones wait in groups as high as they are likely to be, each built when the
// reader scrolls near it. Building them all would cost every long
// conversation its conversions and its memory whether or not anyone reads
// that far back. A hundred are many screens of scrolling back; each built
// message costs the page tens of kilobytes.
const EAGER_MESSAGES = 100;

function _newGroup(estimate) {
  const group = document.createElement('div');
  group.className = 'msg-group';
  group.style.setProperty('contain-intrinsic-size', 'auto ' + Math.round(estimate) + 'px');
  _watchSize(group);
  return group;
}

// A rough height of a message, for the room its group holds before it is
// laid out: a header and padding, lines of text, pictures, cards.
function _estimateHeight(textLength, extra) {
  return 70 + 24 * Math.ceil(textLength / 45) + extra;
}

function _groupMessages(frag) {
  const out = document.createDocumentFragment();
  const blocks = Array.from(frag.children);
  for (let i = 0; i < blocks.length; i += MESSAGE_GROUP) {
    const slice = blocks.slice(i, i + MESSAGE_GROUP);
    let estimate = 0;
    for (const b of slice) estimate += _estimateHeight(b.textContent.length, 0);
    const group = _newGroup(estimate);
    for (const b of slice) group.appendChild(b);
    // Not laid out in the task that puts it in (a scroll right after would
    // lay out all of it): the next frame lays out only what is near the view.
    group.classList.add('unseen');
    out.appendChild(group);
  }
  const groups = Array.from(out.children);
  requestAnimationFrame(function () { for (const g of groups) g.classList.remove('unseen'); });
  return out;
}

function _pendingGroups(items, gen) {
  const out = document.createDocumentFragment();
  for (let i = 0; i < items.length; i += MESSAGE_GROUP) {
    const slice = items.slice(i, i + MESSAGE_GROUP);
    let estimate = 0;
    for (const m of slice) {
      if (!m || typeof m !== 'object') continue;
      const pictures = Array.isArray(m.images) ? m.images.length * 260 : 0;
      const cards = Array.isArray(m.tool_calls) ? m.tool_calls.length * 40 : 0;
      estimate += _estimateHeight(_textOf(m.content).length, pictures + cards);
    }
    const group = _newGroup(estimate);
    group.classList.add('pending');
    group.style.height = Math.round(estimate) + 'px';
    group._items = slice;
    group._gen = gen;
    _nearView().observe(group);
    out.appendChild(group);
  }
  return out;
}

let _nearViewObserver = null;
function _nearView() {
  if (!_nearViewObserver) {
    _nearViewObserver = new IntersectionObserver(function (entries) {
      for (const e of entries) if (e.isIntersecting) _buildGroup(e.target);
    }, { root: _chat(), rootMargin: '100% 0px' });
  }
  return _nearViewObserver;
}

async function _buildGroup(group) {
  const items = group._items;
  if (!items) return;
  group._items = null;
  _nearView().unobserve(group);
  const frag = await _messageElements(items, group._gen);
  if (frag === null || !group.isConnected) return;
  group.appendChild(frag);
  group.classList.remove('pending');
  group.style.height = '';
}

// Messages change size after they went in: a group is laid out when it
// nears the view, a picture decodes later. WebKit has no scroll anchoring,
// so the view would jump. A resize observer runs after layout and before
// paint: it puts the view back at the bottom when the reader was there, and
// otherwise keeps the first message in view where it was.
let _viewAnchor = null;
const _messageSizes = typeof ResizeObserver === 'function' ? new ResizeObserver(_keepViewInPlace) : null;

function _watchSize(el) {
  if (_messageSizes) _messageSizes.observe(el);
}

// Whether a group's messages are laid out (it is near the view).
function _laidOut(group) { return group._skipped === false; }

function _isMessage(el) {
  return el.classList.contains('msg-block') || el.classList.contains('msg-group') ||
         el.classList.contains('reply-chunk');
}

// Of `kids` (in order down the page), the first that starts in view, or,
// when none does, the one that fills the view.
function _firstInView(kids, box) {
  let lo = 0, hi = kids.length - 1, at = kids.length;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (kids[mid].getBoundingClientRect().top >= box.top) { at = mid; hi = mid - 1; }
    else lo = mid + 1;
  }
  if (at > 0 && (at === kids.length || kids[at].getBoundingClientRect().top >= box.bottom)) at--;
  for (; at < kids.length; at++) if (_isMessage(kids[at])) return kids[at];
  return null;
}

// The message (or group) that keeps the view in place: the first that
// starts in view. One that reaches above the view is no anchor: it may be
// laid out for the first time just now, and its new height must move what
// is above the view, not the view.
function _viewAnchorMessage(chat) {
  const box = chat.getBoundingClientRect();
  let el = _firstInView(chat.children, box);
  if (el && el.classList.contains('msg-group') && _laidOut(el) && el.getBoundingClientRect().top < box.top) {
    el = _firstInView(el.children, box) || el;
  }
  // A long reply reaching above the view: the first of its runs in view.
  if (el && el.classList.contains('msg-block') && el.getBoundingClientRect().top < box.top) {
    const md = el.querySelector('.msg-body > .markdown-body');
    if (md && md.firstElementChild && md.firstElementChild.classList.contains('reply-chunk')) {
      el = _firstInView(md.children, box) || el;
    }
  }
  return el;
}

function _noteViewAnchor() {
  const chat = _chat();
  const el = chat && !autoScrollEnabled ? _viewAnchorMessage(chat) : null;
  _viewAnchor = el ? { el: el, top: el.getBoundingClientRect().top } : null;
}

function _keepViewInPlace() {
  const chat = _chat();
  if (!chat) return;
  if (autoScrollEnabled) {
    if (chat.scrollHeight - chat.scrollTop - chat.clientHeight >= 1) chat.scrollTop = chat.scrollHeight;
    return;
  }
  const a = _viewAnchor;
  if (!a || !a.el.isConnected) return;
  const moved = a.el.getBoundingClientRect().top - a.top;
  if (Math.abs(moved) >= 1) chat.scrollTop += moved;
}

// Converted markup

const _DROPPED_TAGS = new Set(['SCRIPT', 'IFRAME', 'FRAME', 'FRAMESET', 'OBJECT', 'EMBED', 'STYLE', 'LINK',
  'META', 'BASE', 'FORM', 'TEMPLATE', 'NOSCRIPT', 'SVG', 'MATH', 'AUDIO', 'VIDEO', 'SOURCE', 'PORTAL']);

function _keepUrlAttr(tag, name, value) {
  const v = String(value || '').trim();
  if (name === 'href' && tag === 'A') return _isOpenableUrl(v) || v.startsWith('#');
  if (name === 'src' && tag === 'IMG') return /^data:image\//i.test(v);
  return false;
}

// The converter escapes raw HTML already; this is the second line: the
// markup is parsed inert, and handlers, scripts and foreign URLs are dropped
// before anything reaches the live document.
function _markupFragment(html) {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  const frag = tpl.content;
  for (const el of frag.querySelectorAll('*')) {
    const tag = el.tagName.toUpperCase();
    if (_DROPPED_TAGS.has(tag)) { el.remove(); continue; }
    if (!el.attributes.length) continue;
    for (const attr of Array.from(el.attributes)) {
      const n = attr.name.toLowerCase();
      if (n.startsWith('on') || n === 'style' || n === 'srcdoc' || n === 'formaction' || n === 'srcset' ||
          n === 'action' || n === 'xlink:href' || n === 'background' || n === 'ping') {
        el.removeAttribute(attr.name);
      } else if ((n === 'href' || n === 'src') && !_keepUrlAttr(tag, n, attr.value)) {
        el.removeAttribute(attr.name);
      }
    }
    if (tag === 'A') el.removeAttribute('target');
  }
  return frag;
}

function _plainReplyElement(text) {
  const div = document.createElement('div');
  div.className = 'markdown-body';
  const pre = document.createElement('div');
  pre.className = 'plain-reply';
  pre.textContent = text;
  div.appendChild(pre);
  return div;
}

// The program's HTML for a Markdown text, or null when the conversion failed.
async function _markdownHtml(text) {
  const api = _api();
  if (!api) return null;
  try {
    const answer = await api.render_markdown(text);
    if (typeof answer === 'string') return answer;
  } catch (e) {
    console.error('render_markdown:', _errText(e));
  }
  return null;
}

// Converts Markdown through the program into a markdown-body element; when
// the conversion fails, the text itself is shown.
async function _convertMarkdown(text) {
  const html = await _markdownHtml(text);
  if (html === null) return _plainReplyElement(text);
  const div = document.createElement('div');
  div.className = 'markdown-body';
  div.appendChild(_markupFragment(html));
  return div;
}

function _highlightNew(container) {
  container.querySelectorAll('pre code').forEach(function (el) {
    if (el.classList.contains('hljs')) return;
    try { hljs.highlightElement(el); } catch (e) { /* the highlighter is decoration */ }
  });
}

function _addCopyButton(pre) {
  const code = pre.querySelector('code');
  if (!code) return;
  for (const c of pre.children) if (c.classList && c.classList.contains('code-copy-btn')) return;
  const btn = document.createElement('button');
  btn.className = 'code-copy-btn';
  btn.type = 'button';
  btn.innerHTML = _COPY_ICON + ' 复制';
  btn.addEventListener('click', function (e) {
    e.preventDefault();
    e.stopPropagation();
    _copyText(code.textContent).then(function (ok) {
      if (ok) { btn.innerHTML = _CHECK_ICON + ' 已复制'; btn.classList.add('copied'); }
      else { btn.textContent = '❌ 复制失败'; btn.classList.remove('copied'); }
      setTimeout(function () { btn.innerHTML = _COPY_ICON + ' 复制'; btn.classList.remove('copied'); }, 2000);
    });
  });
  pre.appendChild(btn);
}

function addCopyButtonsToCodeBlocks(container) {
  if (!container) return;
  container.querySelectorAll('pre').forEach(_addCopyButton);
}

// Highlighting and copy buttons for code in freshly converted markup.
function _decorateCode(container) {
  _highlightNew(container);
  addCopyButtonsToCodeBlocks(container);
}

// Think markers

// Closed think pairs, left to right, each opening marker with the first
// closing marker after it. A plain scan: a lazy pattern re-scans the rest of
// the text from every unclosed marker, which a long reply full of markers
// turns into seconds per render.
function _thinkPairs(text) {
  const pairs = [];
  let pos = 0;
  for (;;) {
    const open = text.indexOf('<think>', pos);
    if (open === -1) break;
    const close = text.indexOf('</think>', open + 7);
    if (close === -1) break;
    pairs.push({ start: open, end: close + 8, inner: text.slice(open + 7, close) });
    pos = close + 8;
  }
  return pairs;
}

// The text with every closed pair taken out.
function _withoutThinkPairs(text, pairs) {
  let out = '';
  let pos = 0;
  for (const p of pairs) { out += text.slice(pos, p.start); pos = p.end; }
  return out + text.slice(pos);
}

function _countOf(text, marker) {
  let n = 0, i = 0;
  while ((i = text.indexOf(marker, i)) !== -1) { n++; i += marker.length; }
  return n;
}

function _splitThinking(text) {
  const pairs = _thinkPairs(text);
  const closed = pairs.map(function (p) { return p.inner.trim(); });
  const lastEnd = pairs.length ? pairs[pairs.length - 1].end : 0;
  let live = '';
  let answer = '';
  if (_countOf(text, '<think>') > _countOf(text, '</think>')) {
    const lastOpen = text.lastIndexOf('<think>');
    if (lastOpen >= lastEnd) {
      live = text.slice(lastOpen + 7).trim();
      answer = text.slice(lastEnd, lastOpen).trim();
    }
  } else {
    answer = _withoutThinkPairs(text, pairs).trim();
  }
  return { closed: closed, live: live, answer: answer };
}

function _thinkBlock(content, live) {
  const d = document.createElement('details');
  d.className = 'think-block' + (live ? ' live' : '');
  if (live) d.open = true;
  const s = document.createElement('summary');
  s.textContent = live ? '思考中...' : '已完成';
  const c = document.createElement('div');
  c.className = 'think-content';
  c.textContent = content;
  d.appendChild(s);
  d.appendChild(c);
  return d;
}

// Tool cards

const _TOOL_ICONS = [
  ['wk_read_file', '📖'], ['wk_write_file', '✏️'], ['wk_list_dir', '📂'], ['wk_run_command', '💻'],
  ['wk_patch_file', '🔧'], ['read', '📖'], ['write', '✏️'], ['list', '📂'], ['search', '🔍'],
  ['fetch', '🌐'], ['create', '➕'], ['edit', '📝'], ['delete', '🗑️'], ['execute', '▶️'], ['run', '▶️'],
];

function _getToolIcon(name) {
  const lower = _textOf(name).toLowerCase();
  for (const [key, icon] of _TOOL_ICONS) if (lower.includes(key)) return icon;
  return '🔧';
}

function _formatArgsShort(argsStr, maxLen = 60) {
  const text = _textOf(argsStr);
  if (text === '' || text === '{}') return '';
  let parsed;
  try { parsed = JSON.parse(text); } catch (e) { parsed = undefined; }
  if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
    const keys = Object.keys(parsed);
    const shown = keys.slice(0, 2).map(function (k) {
      return k + '=' + _cutWithEllipsis(String(parsed[k]), 30);
    });
    let out = shown.join(', ');
    if (keys.length > 2) out += '…';
    return _cutWithEllipsis(out, maxLen);
  }
  return _cutWithEllipsis(text, maxLen);
}

function _toolCard(name, args, running) {
  const card = document.createElement('details');
  card.className = 'tool-call-block';
  const summary = document.createElement('summary');
  const dot = document.createElement('span');
  dot.className = 'tc-dot ' + (running ? 'running' : 'done');
  const icon = document.createElement('span');
  icon.className = 'tc-icon';
  icon.textContent = _getToolIcon(name);
  const nm = document.createElement('span');
  nm.className = 'tool-name';
  nm.textContent = _textOf(name);
  const preview = document.createElement('span');
  preview.className = 'tool-args-preview';
  preview.textContent = _formatArgsShort(args);
  const status = document.createElement('span');
  status.className = 'tool-call-status ' + (running ? 'running' : 'done');
  summary.append(dot, icon, nm, preview, status);
  card.appendChild(summary);
  return card;
}

function _toolResultArea(text) {
  const area = document.createElement('div');
  area.className = 'tool-result';
  area.textContent = text;
  return area;
}

function _drawProgress(card) {
  let bar = card.querySelector('.tc-progress-bar');
  if (!bar) {
    bar = document.createElement('div');
    bar.className = 'tc-progress-bar';
    card.appendChild(bar);
  }
  bar.textContent = '';
  let done = 0;
  for (const call of _toolCallSequence) {
    const step = document.createElement('span');
    step.className = 'tc-progress-step' + (call.status === 'done' ? ' done' : '');
    bar.appendChild(step);
    if (call.status === 'done') done++;
  }
  const label = document.createElement('span');
  label.className = 'tc-progress-label';
  bar.appendChild(label);
  return { label: label, done: done, total: _toolCallSequence.length };
}

// Messages

function _messageBlock(isUser, timestamp) {
  const block = document.createElement('div');
  block.className = 'msg-block ' + (isUser ? 'user' : 'bot');
  const header = document.createElement('div');
  header.className = isUser ? 'msg-header user-header' : 'msg-header';
  const time = document.createElement('span');
  time.className = 'msg-time';
  time.textContent = formatTime(timestamp);
  const label = document.createElement('span');
  label.className = 'msg-label ' + (isUser ? 'user' : 'bot');
  label.textContent = isUser ? '你' : 'Tavrin';
  if (isUser) header.append(time, label); else header.append(label, time);
  const body = document.createElement('div');
  body.className = isUser ? 'msg-body user-body' : 'msg-body';
  block.append(header, body);
  return { block: block, body: body };
}

function _userMessageElement(text, images, files, timestamp) {
  const m = _messageBlock(true, timestamp);
  for (const url of (Array.isArray(images) ? images : [])) {
    if (typeof url !== 'string' || !url) continue;
    const img = document.createElement('img');
    img.className = 'user-image';
    img.alt = '';
    if (/^data:image\//i.test(url)) img.src = url;
    img.addEventListener('click', function () {
      const api = _api();
      if (api && typeof api.open_url === 'function') {
        try { Promise.resolve(api.open_url(url)).catch(function () {}); } catch (e) { /* ignored */ }
      }
    });
    m.body.appendChild(img);
  }
  for (const f of (Array.isArray(files) ? files : [])) {
    if (!f || typeof f !== 'object') continue;
    const name = _textOf(f.name);
    const chip = document.createElement('div');
    chip.className = 'user-file-chip';
    const icon = document.createElement('span');
    icon.className = 'file-chip-icon';
    icon.textContent = typeof getFileIcon === 'function' ? getFileIcon(name) : '📄';
    const nm = document.createElement('span');
    nm.className = 'file-chip-name';
    nm.textContent = name;
    nm.title = name;
    chip.append(icon, nm);
    m.body.appendChild(chip);
  }
  const t = _textOf(text);
  if (t.trim() !== '') {
    const div = document.createElement('div');
    div.className = 'user-text';
    div.textContent = t;
    m.body.appendChild(div);
  }
  return m.block;
}

function appendUserMessage(text, images, files, timestamp) {
  hideWelcomeScreen();
  const chat = _chat();
  if (!chat) return;
  const block = _userMessageElement(text, images, files, timestamp);
  _watchSize(block);
  chat.appendChild(block);
  forceScrollToBottom();
}

function _parseToolTrace(toolCallsJson) {
  let list = toolCallsJson;
  if (typeof list === 'string') {
    if (list.trim() === '') return [];
    try { list = JSON.parse(list); } catch (e) { return []; }
  }
  return Array.isArray(list) ? list : [];
}

async function _assistantMessageElement(raw, timestamp, toolCallsJson) {
  const m = _messageBlock(false, timestamp);
  for (const entry of _parseToolTrace(toolCallsJson)) {
    if (!entry || typeof entry !== 'object') continue;
    const card = _toolCard(entry.name, entry.args, false);
    card.querySelector('.tool-call-status').textContent = '✅ 完成';
    let result = _textOf(entry.result);
    if (_charLength(result) > 500) result = _charPrefix(result, 500) + '\n\n…（结果已截断）…';
    card.appendChild(_toolResultArea(result));
    m.body.appendChild(card);
  }
  const text = _textOf(raw);
  const pairs = _thinkPairs(text);
  for (const p of pairs) m.body.appendChild(_thinkBlock(p.inner.trim(), false));
  const answer = _withoutThinkPairs(text, pairs).trim();
  if (answer !== '') {
    const md = await _convertMarkdown(answer);
    _decorateCode(md);
    m.body.appendChild(md);
  }
  return m.block;
}

async function appendAssistantMessage(raw, timestamp, toolCallsJson) {
  const el = await _assistantMessageElement(raw, timestamp, toolCallsJson);
  const chat = _chat();
  if (!chat) return;
  _watchSize(el);
  chat.appendChild(el);
  scrollToBottom();
}

// Builds the elements of a list of visible messages in order; assistant
// conversions run a few at a time. Resolves null when `gen` went stale.
async function _messageElements(items, gen) {
  const list = (Array.isArray(items) ? items : []).filter(function (m) {
    return m && typeof m === 'object' && (m.role === 'user' || m.role === 'assistant');
  });
  const out = new Array(list.length);
  let next = 0;
  async function worker() {
    while (next < list.length && gen === _renderGen) {
      const i = next++;
      const msg = list[i];
      if (msg.role === 'user') {
        out[i] = _userMessageElement(msg.content, msg.images, msg.files || [], msg.timestamp);
      } else {
        out[i] = await _assistantMessageElement(msg.content, msg.timestamp, msg.tool_calls);
      }
    }
  }
  const workers = [];
  for (let k = 0; k < HISTORY_RENDER_CONCURRENCY; k++) workers.push(worker());
  await Promise.all(workers);
  if (gen !== _renderGen) return null;
  const frag = document.createDocumentFragment();
  for (const el of out) if (el) frag.appendChild(el);
  return frag;
}

// Whether no list has been rendered yet since the page loaded.
let _beforeFirstHistory = true;

async function renderMessages(items) {
  const gen = ++_renderGen;
  const chat = _chat();
  // A history that arrives while a reply streams (the first load answering
  // late) must not take the live reply block away: it stays after the history.
  const live = isStreaming && currentBotBlock && chat && chat.contains(currentBotBlock) ? currentBotBlock : null;
  if (!live) {
    currentBotBlock = null;
    currentBotDiv = null;
    currentRawText = '';
  }
  if (!chat) return;
  // What the reader caused before the first history arrived (a message sent
  // at once, the error line of its failed send) is newer than that history
  // and stays after it.
  const kept = [];
  for (const el of Array.from(chat.children)) {
    if (el === live) kept.push(el);
    else if (_beforeFirstHistory && el.id !== 'welcome-screen' && !el.classList.contains('loading-icon')) kept.push(el);
  }
  _beforeFirstHistory = false;
  chat.style.opacity = '0';
  chat.textContent = '';
  // Watching stops for every message that went (the observer would keep
  // them alive) and goes on for those that stay.
  if (_messageSizes) _messageSizes.disconnect();
  if (_nearViewObserver) _nearViewObserver.disconnect();
  _viewAnchor = null;
  for (const el of kept) {
    chat.appendChild(el);
    _watchSize(el);
  }
  if ((!Array.isArray(items) || items.length === 0) && kept.length > 0) {
    chat.style.opacity = '';
    return;
  }
  if (!Array.isArray(items) || items.length === 0) {
    showWelcomeScreen();
    chat.style.opacity = '';
    return;
  }
  // Anything appended while the list was converting (a message just sent)
  // belongs after the history; each older slice goes above the one before,
  // below the messages that wait to be built.
  const eager = Math.max(0, items.length - EAGER_MESSAGES);
  let above = null;
  let end = items.length;
  let size = FIRST_HISTORY_SLICE;
  while (end > eager) {
    const start = Math.max(eager, end - size);
    let frag = await _messageElements(items.slice(start, end), gen);
    if (frag === null) return;
    if (above === null) {
      await _warmedUp;
      if (gen !== _renderGen) return;
    }
    const began = performance.now();
    if (above === null) {
      for (const b of frag.children) _watchSize(b);
    } else {
      frag = _groupMessages(frag);
    }
    const head = frag.firstChild;
    if (above === null) {
      chat.insertBefore(frag, chat.firstChild);
      chat.style.opacity = '';
      forceScrollToBottom();
      // The messages that wait to be built go in a task of their own: with
      // thousands of them, making their groups and laying them out with the
      // newest ones made one long task.
      if (eager > 0) _placePendingGroupsSoon(items.slice(0, eager), gen);
    } else {
      chat.insertBefore(frag, above);
      // A reader at the bottom stays there; one who scrolled up keeps the
      // view (the size watch puts it back).
      scrollToBottom();
    }
    if (head) above = head;
    // scrollHeight above laid the slice out: what it cost per message sizes
    // the next one.
    const perMessage = Math.max(performance.now() - began, 1) / (end - start);
    size = Math.max(1, Math.min(HISTORY_SLICE, Math.floor(HISTORY_SLICE_MS / perMessage)));
    end = start;
    if (end > eager) {
      await new Promise(function (resolve) { setTimeout(resolve, 0); });
      if (gen !== _renderGen) return;
    }
  }
  if (above === null) {
    if (eager > 0) chat.insertBefore(_pendingGroups(items.slice(0, eager), gen), chat.firstChild);
    chat.style.opacity = '';
    forceScrollToBottom();
  }
}

// Above everything in the chat, once the current task is over; a reader
// still at the bottom stays there.
function _placePendingGroupsSoon(items, gen) {
  setTimeout(function () {
    const chat = _chat();
    if (gen !== _renderGen || !chat) return;
    chat.insertBefore(_pendingGroups(items, gen), chat.firstChild);
    scrollToBottom();
  }, 0);
}

// Paging

async function loadMessages(sessionId, offset, append = false) {
  const gen = _renderGen;
  const api = _api();
  try {
    if (!api) throw new Error('bridge not ready');
    const page = await api.get_session_messages(sessionId, offset, MESSAGE_PAGE_SIZE);
    if (sessionId !== currentSessionId || gen !== _renderGen) return;
    const msgs = (page && Array.isArray(page.messages)) ? page.messages : [];
    totalMessageCount = (page && typeof page.total_count === 'number') ? page.total_count : totalMessageCount;
    if (!append) {
      currentOffset = offset + msgs.length;
      await renderMessages(msgs);
      return;
    }
    const elements = await _messageElements(msgs, gen);
    if (elements === null || sessionId !== currentSessionId) return;
    const frag = _groupMessages(elements);
    const chat = _chat();
    // The messages the reader was looking at stay in place.
    const anchor = _viewAnchorMessage(chat);
    const anchorTop = anchor ? anchor.getBoundingClientRect().top : 0;
    _removeLoadingRow();
    const oldHeight = chat.scrollHeight;
    const oldTop = chat.scrollTop;
    chat.insertBefore(frag, chat.firstChild);
    if (anchor) chat.scrollTop += anchor.getBoundingClientRect().top - anchorTop;
    else chat.scrollTop = chat.scrollHeight - oldHeight + oldTop;
    currentOffset = offset + msgs.length;
  } catch (e) {
    console.error('加载消息失败:', _errText(e));
  } finally {
    if (append) {
      _removeLoadingRow();
      isLoadingMore = false;
    }
  }
}

function _removeLoadingRow() {
  const chat = _chat();
  const row = chat && chat.querySelector(':scope > .loading-icon');
  if (row) row.remove();
}

let _infiniteScrollSetup = false;
function setupInfiniteScroll() {
  const chat = _chat();
  if (!chat || _infiniteScrollSetup) return;
  _infiniteScrollSetup = true;
  chat.addEventListener('scroll', function () {
    autoScrollEnabled = chat.scrollHeight - chat.scrollTop - chat.clientHeight < 30;
    if (chat.scrollTop === 0 && !isLoadingMore && currentOffset < totalMessageCount && currentSessionId !== null) {
      isLoadingMore = true;
      const row = document.createElement('div');
      row.className = 'loading-icon';
      const spin = document.createElement('span');
      spin.className = 'tc-spinner';
      row.append(spin, '加载更多...');
      chat.insertBefore(row, chat.firstChild);
      loadMessages(currentSessionId, currentOffset, true);
    }
    // After the loading row went in: the reader is meant to see it.
    _noteViewAnchor();
  }, { passive: true });
}

// State

function _sessionCount(state) {
  return Array.isArray(state.sessions) ? state.sessions.length : 0;
}

function applyState(state) {
  if (!state || typeof state !== 'object') return Promise.resolve();
  currentSessionId = state.current_id === undefined ? null : state.current_id;
  renderSessions(Array.isArray(state.sessions) ? state.sessions : []);
  scrollActiveSessionIntoView();
  updateTopbarTitle(state.current_title);
  currentOffset = 0;
  totalMessageCount = 0;
  isLoadingMore = false;
  const n = _sessionCount(state);
  _totalSessions = state.total_sessions || n;
  _sessionStartOffset = 0;
  _sessionOffset = n;
  _isLoadingSessions = false;
  const msgs = Array.isArray(state.messages) ? state.messages : [];
  if (msgs.length > 0) {
    totalMessageCount = state.total_count || msgs.length;
    currentOffset = totalMessageCount;
    return renderMessages(msgs);
  }
  _renderGen++;
  return loadMessages(currentSessionId, 0, false);
}

function syncSessions(state) {
  if (!state || typeof state !== 'object') return;
  currentSessionId = state.current_id === undefined ? null : state.current_id;
  renderSessions(Array.isArray(state.sessions) ? state.sessions : []);
  scrollActiveSessionIntoView();
  updateTopbarTitle(state.current_title);
  const n = _sessionCount(state);
  _totalSessions = state.total_sessions || n;
  _sessionStartOffset = typeof state.session_offset === 'number' ? state.session_offset : 0;
  _sessionOffset = _sessionStartOffset + n;
  _isLoadingSessions = false;
}

// The streaming reply

function _ensureThinkingStyle() {
  if (document.getElementById('thinking-style')) return;
  const st = document.createElement('style');
  st.id = 'thinking-style';
  st.textContent =
    '.thinking-indicator{display:inline-flex;align-items:center;gap:6px;color:var(--muted);transition:opacity .2s}' +
    '.thinking-dots{display:inline-flex;gap:4px}' +
    '.thinking-dots span{width:6px;height:6px;border-radius:50%;background:var(--blue);animation:thinking-rise 1.4s infinite ease-in-out}' +
    '.thinking-dots span:nth-child(2){animation-delay:.2s}.thinking-dots span:nth-child(3){animation-delay:.4s}' +
    '@keyframes thinking-rise{0%,60%,100%{transform:translateY(0);opacity:.5}30%{transform:translateY(-5px);opacity:1}}';
  document.head.appendChild(st);
}

function startBotBlock() {
  const chat = _chat();
  if (!chat) return;
  hideWelcomeScreen();
  _ensureThinkingStyle();
  const m = _messageBlock(false, null);
  const ind = document.createElement('div');
  ind.className = 'thinking-indicator';
  const dots = document.createElement('span');
  dots.className = 'thinking-dots';
  dots.append(document.createElement('span'), document.createElement('span'), document.createElement('span'));
  ind.append(dots, '思考中');
  m.body.appendChild(ind);
  _watchSize(m.block);
  chat.appendChild(m.block);
  // Each reply block renders on its own: a conversion answers only for the
  // block that asked, and only if nothing newer has been shown there.
  m.block._render = {
    text: '', seq: 0, shownSeq: 0, shownText: null, shownFallback: false,
    inflight: 0, pending: false, lastStart: 0, cooldownUntil: 0, timer: null, timerDue: 0, waiters: [],
    finishing: false, markdown: null, lastPiece: -Infinity, tightRun: 0, looseRun: 0, denseSince: 0,
  };
  currentBotBlock = m.block;
  currentBotDiv = m.body;
  currentRawText = '';
  _toolCallElements = new Map();
  _toolCallSequence = [];
  forceScrollToBottom();
}

function appendToken(token) {
  if (!currentBotBlock) return;
  const piece = _textOf(token);
  if (piece === '') return;
  if (currentRawText === '') {
    const ind = currentBotDiv.querySelector('.thinking-indicator');
    if (ind) {
      ind.style.opacity = '0';
      setTimeout(function () { ind.remove(); }, 200);
    }
  }
  currentRawText += piece;
  const r = currentBotBlock._render;
  r.text = currentRawText;
  const now = performance.now();
  if (now - r.lastPiece < STREAM_DENSE_GAP_MS) {
    r.tightRun++;
    r.looseRun = 0;
  } else {
    r.looseRun++;
    r.tightRun = 0;
  }
  if (r.denseSince === 0 && r.tightRun >= STREAM_DENSE_RUN) r.denseSince = now;
  else if (r.looseRun >= STREAM_DENSE_RUN) r.denseSince = 0;
  r.lastPiece = now;
  _requestRender(currentBotBlock);
}

function updateBotContent() {
  const block = currentBotBlock;
  if (!block) return Promise.resolve();
  _requestRender(block);
  return _whenShown(block);
}

// One conversion at a time per block; pieces that arrive meanwhile coalesce
// into one follow-up of the latest text. A conversion outstanding longer than
// RENDER_STALL_MS (slow or lost) no longer holds the follow-up back; the
// sequence number then keeps its late answer from covering newer text.
// Pieces also coalesce while a long reply's last layout cools down.
function _requestRender(block) {
  block._render.pending = true;
  _pump(block);
}

function _pump(block) {
  const r = block._render;
  if (!r.pending) return;
  const now = performance.now();
  let due;
  // The last text does not wait behind a conversion of older text: that
  // one's answer is dropped when it comes.
  if (r.finishing) due = r.inflight < 2 ? now : Infinity;
  else if (r.inflight === 0) due = r.cooldownUntil;
  else if (r.inflight === 1) due = r.lastStart + RENDER_STALL_MS;
  else due = Infinity;
  if (due === Infinity) return;  // the next answer pumps again
  if (!r.finishing && r.denseSince !== 0) {
    if (now - r.lastPiece >= STREAM_DENSE_END_MS) r.denseSince = 0;
    else due = Math.max(due, Math.min(r.lastPiece + STREAM_DENSE_END_MS, r.denseSince + STREAM_DENSE_HOLD_MS));
  }
  if (due <= now) {
    if (r.timer) { clearTimeout(r.timer); r.timer = null; }
    if (r.denseSince !== 0) r.denseSince = now;
    _startConversion(block);
    return;
  }
  // Every piece of a reply pumps: a wake-up already set for no later than
  // this one will pump again itself. One set while waiting on a stalled
  // conversion may be due later than what an answer now allows: the
  // earlier reckoning wins.
  if (r.timer && r.timerDue <= due) return;
  if (r.timer) clearTimeout(r.timer);
  r.timerDue = due;
  r.timer = setTimeout(function () { r.timer = null; _pump(block); }, due - now);
}

function _startConversion(block) {
  const r = block._render;
  r.pending = false;
  const text = r.text;
  const seq = ++r.seq;
  r.inflight++;
  r.lastStart = performance.now();
  if (!r.parts) r.parts = _newMarkdownParts();
  _replyView(text, r.parts).catch(function (e) {
    console.error('reply render:', _errText(e));
    return { thinks: [], html: null, plain: text, code: null };
  }).then(function (view) {
    _finishConversion(block, seq, text, view, false);
  });
}

function _finishConversion(block, seq, text, view, fallback) {
  const r = block._render;
  if (!fallback) r.inflight--;
  let newer = seq > r.shownSeq || (r.shownFallback && !fallback && text === r.text);
  // Once the reply is complete only its whole text is worth placing.
  if (r.finishing && text !== r.text) newer = false;
  // A second answer for the text shown already (the last text asked for
  // again when the reply ended) would only place all of it anew, in one
  // long task, once the reply has let go of what it kept.
  if (newer && !fallback && !r.shownFallback && text === r.shownText) {
    r.shownSeq = Math.max(r.shownSeq, seq);
    newer = false;
  }
  if (newer) {
    r.shownSeq = Math.max(r.shownSeq, seq);
    r.shownText = text;
    r.shownFallback = fallback;
    const placing = performance.now();
    _applyReplyView(block, view);
    // A reply so long that placing and laying it out takes a while waits
    // several times as long before its next re-render, so the page keeps
    // running the pieces and answering the user.
    void block.offsetHeight;
    const now = performance.now();
    r.cooldownUntil = Math.max(now + STREAM_IDLE_FACTOR * (now - placing), r.lastStart + STREAM_FRAME_MS);
  }
  _pump(block);
  const waiting = r.waiters;
  r.waiters = [];
  for (const w of waiting) w();
}

// Resolves once the block shows its latest text.
function _whenShown(block) {
  const r = block._render;
  return new Promise(function (resolve) {
    const check = function () {
      if (r.shownText === r.text && !r.pending) resolve();
      else r.waiters.push(check);
    };
    check();
  });
}

// What a reply text shows besides its tool cards: its think blocks, the
// program's HTML of the answer (of the part before a code fence that is
// still open), or the answer as text when the conversion failed, and the
// open fence's code so far.
async function _replyView(text, parts) {
  const view = { thinks: [], html: null, plain: null, code: null };
  if (text === '') return view;
  const t = _splitThinking(text);
  for (const c of t.closed) view.thinks.push(_thinkBlock(c, false));
  if (t.live !== '') view.thinks.push(_thinkBlock(t.live, true));
  let markdown = t.answer;
  if (markdown === '') return view;
  if (_countOf(markdown, '```') % 2 === 1) {
    const at = markdown.lastIndexOf('```');
    const after = markdown.slice(at + 3);
    if (after !== '') view.code = after;
    markdown = markdown.slice(0, at);
    if (markdown.trim() === '') return view;
  }
  const html = await (parts ? _markdownHtmlInParts(markdown, parts) : _markdownHtml(markdown));
  if (html === null) view.plain = markdown;
  else view.html = html;
  return view;
}

// A growing reply is converted in parts: the HTML of its beginning up to a
// cut is kept, and each conversion sends only what came after it, so a long
// reply's last conversion costs the converter and the bridge only its end.
// A cut goes only where the joined parts are exactly the whole text's HTML:
// after an empty line, outside a fence opened at the top level, before a line
// whose first character (a letter, a CJK character or '#') closes whatever
// list, quote or nested block is still open and cannot continue one. Syntax
// that reaches across blocks (link reference definitions, footnotes,
// abbreviations, definition and attribute lists, HTML blocks, which may run
// past empty lines or hold what looks like a fence), a table too wide for the
// converter, carriage returns and fences indented at the top level, where a
// fence's place is not known from the line alone, turn the parts off for the
// whole text.
const _CUT_BEFORE = /^[A-Za-z#\u3400-\u9FFF\uF900-\uFAFF]/;
const _REACHES_ACROSS_BLOCKS = /\]:|\[\^|\*\[|<[!?]|<(?:script|pre|style|textarea)|\r|^ {0,3}<|^[ \t>]*:[ \t]|\{:?[ \t]*[#.\w:-][^{\n]*\}[ \t#]*$/im;
// The converter turns tables off for a text with a line of more pipes.
const _MAX_TABLE_PIPES_PER_LINE = 256;

function _newMarkdownParts() {
  return { gen: 0, scanned: '', fence: null, blankBefore: false, reachBack: false, cut: 0, done: 0, html: '' };
}

function _resetMarkdownParts(parts) {
  Object.assign(parts, _newMarkdownParts(), { gen: parts.gen + 1 });
}

function _reachesAcrossBlocks(lines) {
  if (_REACHES_ACROSS_BLOCKS.test(lines)) return true;
  if (_countOf(lines, '|') <= _MAX_TABLE_PIPES_PER_LINE) return false;
  return lines.split('\n').some(function (line) { return _countOf(line, '|') > _MAX_TABLE_PIPES_PER_LINE; });
}

// Reads the whole lines of `text` not read yet and moves the cut to the
// start of the last line it may go before.
function _scanForCuts(parts, text) {
  if (!text.startsWith(parts.scanned)) _resetMarkdownParts(parts);
  const from = parts.scanned.length;
  const upTo = text.lastIndexOf('\n') + 1;
  if (upTo <= from || parts.reachBack) return;
  const lines = text.slice(from, upTo);
  parts.scanned = text.slice(0, upTo);
  if (_reachesAcrossBlocks(lines)) {
    parts.reachBack = true;
    return;
  }
  let start = 0;
  while (start < lines.length) {
    const end = lines.indexOf('\n', start);
    const line = lines.slice(start, end);
    if (parts.fence) {
      const close = /^ {0,3}(`{3,}|~{3,})[ \t]*$/.exec(line);
      if (close && close[1][0] === parts.fence[0] && close[1].length >= parts.fence.length) parts.fence = null;
    } else {
      if (/^ {1,3}(?:`{3}|~{3})/.test(line)) {
        parts.reachBack = true;
        return;
      }
      if (parts.blankBefore && from + start > 0 && _CUT_BEFORE.test(line)) parts.cut = from + start;
      const open = /^(?:`{3,}(?=[^`]*$)|~{3,})/.exec(line);
      if (open) parts.fence = open[0];
    }
    parts.blankBefore = line === '';
    start = end + 1;
  }
}

// The program's HTML for `text`, a later state of the text `parts` was used
// for, or null when a conversion failed.
async function _markdownHtmlInParts(text, parts) {
  _scanForCuts(parts, text);
  if (parts.reachBack || parts.cut === 0 || _reachesAcrossBlocks(text.slice(parts.scanned.length))) {
    return _markdownHtml(text);
  }
  const gen = parts.gen, cut = parts.cut, done = parts.done, known = parts.html;
  const [tail, middle] = await Promise.all([
    _markdownHtml(text.slice(cut)),
    done < cut ? _markdownHtml(text.slice(done, cut)) : known,
  ]);
  if (tail === null || middle === null) return _markdownHtml(text);
  const head = done < cut ? known + middle : known;
  if (parts.gen === gen && parts.done === done) {
    parts.html = head;
    parts.done = cut;
  }
  return head + tail;
}

// Where each top-level block of converted HTML ends. The converter writes
// well-formed markup and escapes every '<' and '>' in text and attribute
// values, so counting open and closed elements finds the ends. Starts at
// `from`, where a block begins; null for markup of another shape.
const _VOID_ELEMENTS = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta',
  'source', 'track', 'wbr']);
const _TAG = /<(\/?)([A-Za-z][A-Za-z0-9-]*)[^>]*?(\/?)>|<!--[\s\S]*?-->/g;

function _topLevelBlocks(html, from) {
  const blocks = [];
  let depth = 0;
  let start = from;
  _TAG.lastIndex = from;
  let m;
  while ((m = _TAG.exec(html)) !== null) {
    if (m[2] === undefined) continue;  // a comment
    if (m[1]) depth--;
    else if (!m[3] && !_VOID_ELEMENTS.has(m[2].toLowerCase())) depth++;
    if (depth < 0) return null;
    if (depth === 0) {
      let end = _TAG.lastIndex;
      while (html.charCodeAt(end) === 10) end++;
      blocks.push(html.slice(start, end));
      start = end;
      _TAG.lastIndex = end;
    }
  }
  if (depth !== 0) return null;
  if (start < html.length) blocks.push(html.slice(start));
  return blocks;
}

// How many leading characters two texts share.
function _sharedPrefix(a, b) {
  const n = Math.min(a.length, b.length);
  const STEP = 4096;
  let i = 0;
  while (i + STEP <= n && a.substr(i, STEP) === b.substr(i, STEP)) i += STEP;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  return i;
}

// A streamed reply's blocks go into runs (reply-chunk elements) that are laid
// out only near the view (chat.css): a long reply would otherwise lay out
// every block it gains, also those that scroll past unseen, and its stream
// would keep the page busy. A run holds at least REPLY_CHUNK_BLOCKS blocks;
// a new run starts only between two blocks whose margins cannot reach past
// their own edges, the second without a top margin, so the gap between runs
// is the gap the two blocks have anyway and the reply looks the same as
// without the runs.
const REPLY_CHUNK_BLOCKS = 40;
const _SELF_CONTAINED_BLOCKS = new Set(['P', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'PRE', 'BLOCKQUOTE', 'TABLE', 'HR']);
const _NO_TOP_MARGIN_BLOCKS = new Set(['P', 'PRE', 'BLOCKQUOTE', 'TABLE']);
const _BLOCKS_WITH_MARGINS = 'p, ul, ol, dl, pre, blockquote, table, h1, h2, h3, h4, h5, h6, hr, div, details';

function _flatList(el) {
  return (el.tagName === 'UL' || el.tagName === 'OL') && el.querySelector(_BLOCKS_WITH_MARGINS) === null;
}

// The element of a block's nodes, or null for one of text or comments only.
function _blockElement(nodes) {
  for (const n of nodes) if (n.nodeType === 1) return n;
  return null;
}

function _canStartRunBetween(before, after) {
  if (!before || !after) return false;
  return (_SELF_CONTAINED_BLOCKS.has(before.tagName) || _flatList(before)) &&
         (_NO_TOP_MARGIN_BLOCKS.has(after.tagName) || _flatList(after));
}

function _newReplyChunk(parent) {
  const chunk = document.createElement('div');
  chunk.className = 'reply-chunk';
  chunk._blocks = 0;
  parent.appendChild(chunk);
  return chunk;
}

// The reply's converted answer is one markdown-body element kept across
// re-renders: only its top-level blocks from the first one whose markup
// changed are parsed and replaced, so a long reply costs each re-render only
// its changing end. The element shows exactly the markup of the last HTML,
// its top-level blocks in runs.
function _updateMarkdown(r, html) {
  let kept = r.markdown;
  if (!kept) {
    const el = document.createElement('div');
    el.className = 'markdown-body';
    kept = r.markdown = { el: el, html: '', nodes: [], ends: [], chunks: [] };
  }
  // Blocks that end inside the unchanged beginning are unchanged.
  const same = _sharedPrefix(kept.html, html);
  let reuse = 0;
  while (reuse < kept.ends.length && kept.ends[reuse] <= same) reuse++;
  const from = reuse ? kept.ends[reuse - 1] : 0;
  let fresh = _topLevelBlocks(html, from);
  if (fresh === null) {
    reuse = 0;
    fresh = [html];
  }
  for (let i = reuse; i < kept.nodes.length; i++) {
    for (const n of kept.nodes[i]) n.remove();
    kept.chunks[i]._blocks--;
  }
  kept.nodes.length = reuse;
  kept.ends.length = reuse;
  kept.chunks.length = reuse;
  while (kept.el.lastChild && kept.el.lastChild._blocks === 0) kept.el.lastChild.remove();
  let end = reuse ? kept.ends[reuse - 1] : 0;
  let chunk = kept.el.lastChild || _newReplyChunk(kept.el);
  let last = reuse ? _blockElement(kept.nodes[reuse - 1]) : null;
  for (const block of fresh) {
    const part = _markupFragment(block);
    _decorateCode(part);
    const nodes = Array.from(part.childNodes);
    const first = _blockElement(nodes);
    if (chunk._blocks >= REPLY_CHUNK_BLOCKS && _canStartRunBetween(last, first)) chunk = _newReplyChunk(kept.el);
    if (first) last = first;
    chunk.appendChild(part);
    chunk._blocks++;
    kept.nodes.push(nodes);
    kept.chunks.push(chunk);
    end += block.length;
    kept.ends.push(end);
  }
  kept.html = html;
  return kept.el;
}

// Puts `wanted` into `parent` in that order and drops its other children,
// moving as little as it can: a long converted answer that stays is never
// taken out and put back (that would lay all of it out again).
function _placeChildren(parent, wanted) {
  const keep = new Set(wanted);
  for (const child of Array.from(parent.childNodes)) if (!keep.has(child)) child.remove();
  let at = parent.firstChild;
  for (const node of wanted) {
    if (node === at) at = at.nextSibling;
    else parent.insertBefore(node, at);
  }
}

function _applyReplyView(block, view) {
  const body = block.querySelector('.msg-body');
  if (!body) return;
  const r = block._render;
  const wanted = [];
  // The cards present now stay as they are, so an opened card stays open.
  for (const child of body.children) if (child.classList.contains('tool-call-block')) wanted.push(child);
  for (const t of view.thinks) wanted.push(t);
  if (view.html !== null) {
    wanted.push(_updateMarkdown(r, view.html));
  } else {
    r.markdown = null;
    if (view.plain !== null) wanted.push(_plainReplyElement(view.plain));
  }
  if (view.code !== null) {
    const md = document.createElement('div');
    md.className = 'markdown-body';
    const pre = document.createElement('pre');
    const code = document.createElement('code');
    code.textContent = view.code;
    pre.appendChild(code);
    md.appendChild(pre);
    _decorateCode(md);
    wanted.push(md);
  }
  _placeChildren(body, wanted);
  requestAnimationFrame(scrollToBottom);
}

function appendToolCallStart(toolName, toolArgs, tcId, idx, total) {
  if (!currentBotBlock) return;
  const ind = currentBotDiv.querySelector('.thinking-indicator');
  if (ind) ind.remove();
  const id = _textOf(tcId);
  if (id !== '' && !_toolCallSequence.some(function (c) { return c.id === id; })) {
    _toolCallSequence.push({ id: id, name: _textOf(toolName), status: 'running' });
  }
  const card = _toolCard(toolName, toolArgs, true);
  const status = card.querySelector('.tool-call-status');
  const spin = document.createElement('span');
  spin.className = 'tc-spinner';
  status.append(spin, '调用中');
  if (idx && total) status.append(' (' + idx + '/' + total + ')');
  status.append('…');
  if (_toolCallSequence.length > 1) {
    const p = _drawProgress(card);
    p.label.textContent = Math.min(p.done + 1, p.total) + '/' + p.total;
  }
  currentBotDiv.appendChild(card);
  scrollToBottom();
  if (id !== '') _toolCallElements.set(id, card);
}

function appendToolCallResult(tcId, toolResult, idx, total) {
  const id = _textOf(tcId);
  const card = _toolCallElements.get(id);
  if (!card) return;
  for (const c of _toolCallSequence) if (c.id === id) c.status = 'done';
  const dot = card.querySelector('.tc-dot');
  if (dot) dot.className = 'tc-dot done';
  const status = card.querySelector('.tool-call-status');
  if (status) {
    status.className = 'tool-call-status done';
    status.textContent = '✅ 完成' + (idx !== undefined && total !== undefined ? ' ' + idx + '/' + total : '');
  }
  if (_toolCallSequence.length > 1 && card.querySelector('.tc-progress-bar')) {
    const p = _drawProgress(card);
    p.label.textContent = p.done + '/' + p.total;
  }
  let result = _textOf(toolResult);
  const len = _charLength(result);
  if (len > 500) result = _charPrefix(result, 500) + '\n\n…（结果已截断，共 ' + len + ' 字符）…';
  const bar = card.querySelector('.tc-progress-bar');
  const area = _toolResultArea(result);
  if (bar) card.insertBefore(area, bar); else card.appendChild(area);
  _toolCallElements.delete(id);
  scrollToBottom();
}

async function _finalRender(block) {
  const r = block._render;
  if (r.text === '') {
    // Nothing arrived: only the placeholder goes.
    r.shownSeq = ++r.seq;
    r.shownText = '';
    _applyReplyView(block, { thinks: [], html: null, plain: null, code: null });
    return;
  }
  if (r.shownText === r.text && !r.pending && !r.shownFallback) return;
  // The last text shows as soon as it can: no frame pacing or cool-down.
  r.finishing = true;
  if (r.timer) { clearTimeout(r.timer); r.timer = null; }
  _requestRender(block);
  let timer = null;
  const timedOut = await Promise.race([
    _whenShown(block).then(function () { return false; }),
    new Promise(function (resolve) { timer = setTimeout(function () { resolve(true); }, FINISH_WAIT_MS); }),
  ]);
  clearTimeout(timer);
  if (timedOut) {
    // The converter did not answer: show the whole reply as text; a late
    // conversion of this same text may still replace it.
    const text = r.text;
    const t = _splitThinking(text);
    const view = { thinks: t.closed.map(function (c) { return _thinkBlock(c, false); }),
                   html: null, plain: t.answer !== '' ? t.answer : null, code: null };
    _finishConversion(block, ++r.seq, text, view, true);
  }
}

// A reply can end with calls that never got a result (stopped mid-call, or a
// round the service closed early): their cards must not spin on. That
// includes cards announced before their call id arrived, which no result
// can reach.
function _settleOpenToolCards(block) {
  const open = new Set(_toolCallElements.values());
  block.querySelectorAll('.tool-call-block').forEach(function (card) {
    if (card.querySelector('.tc-dot.running')) open.add(card);
  });
  for (const card of open) {
    const dot = card.querySelector('.tc-dot');
    if (dot) dot.className = 'tc-dot stopped';
    const status = card.querySelector('.tool-call-status');
    if (status) {
      status.className = 'tool-call-status stopped';
      status.textContent = '⏹ 未完成';
    }
  }
  for (const c of _toolCallSequence) if (c.status !== 'done') c.status = 'stopped';
  _toolCallElements.clear();
}

async function finishBot() {
  const block = currentBotBlock;
  if (block) _settleOpenToolCards(block);
  if (block) {
    try { await _finalRender(block); } catch (e) { console.error('finishBot:', _errText(e)); }
    // What the stream kept to replace only changed blocks (a copy of the
    // whole HTML) is of no more use once the reply stands.
    if (block._render) {
      block._render.markdown = null;
      block._render.parts = null;
    }
  }
  if (currentBotBlock === block) {
    currentBotBlock = null;
    currentBotDiv = null;
    currentRawText = '';
    _toolCallElements = new Map();
    _toolCallSequence = [];
  }
  isStreaming = false;
  const send = document.getElementById('send-btn');
  const stop = document.getElementById('stop-btn');
  const ns = document.getElementById('new-session-btn');
  if (send) send.style.display = '';
  if (stop) stop.style.display = 'none';
  if (ns) ns.disabled = false;
  const input = document.getElementById('input');
  if (input) input.focus();
  setTimeout(function () { if (typeof refreshChanges === 'function') refreshChanges(); }, 500);
}

// The first messages a page shows are slow to lay out: every font they use
// (bold labels, tabular digits, code, emoji) and every glyph is loaded the
// first time it is laid out, 100 to 300 ms in one task. Right after the page
// loads, while the program reads the conversation, a sample of each kind of
// message part is laid out out of sight, one kind per task.
const _WARM_UP_TEXT = '的一是不了人我在有他这为之大来以个中上们到说国和地也子时道出而要于就下得可你年生自会那后能对着事其里所去行过家十用发天如然作方成者多日都三小军二无同么经法当起与好看学进种将还分此心前面又定见只主没公从知使头现高问题回答代码文件请帮看运行错误修改函数变量数据返回结果因为所以如果可以需要已经开始使用这个那个什么怎么';

// One sample of each kind of message part; each is laid out in a task of
// its own, since a font loaded for the first time can take tens of ms.
function _warmUpParts() {
  const md = function (html) {
    const el = document.createElement('div');
    el.className = 'markdown-body';
    el.appendChild(_markupFragment(html));
    _decorateCode(el);
    return el;
  };
  const bot = function (part) {
    const m = _messageBlock(false, '2024-01-01T08:00:00');
    m.body.appendChild(part);
    return m.block;
  };
  const done = _toolCard('wk_read_file', '{}', false);
  done.querySelector('.tool-call-status').textContent = '✅ 完成';
  const chips = document.createElement('div');
  // In the face the messages' icons name, so their glyphs are the ones loaded.
  chips.style.fontFamily = 'var(--emoji-font)';
  chips.textContent = '📖✏️📂💻🔧🔍🌐➕📝🗑️▶️📄📘📕';
  const half = Math.ceil(_WARM_UP_TEXT.length / 2);
  return [
    // The common characters in two halves: each glyph is loaded the first
    // time it is laid out, and all of them at once made one long task.
    _userMessageElement('问题：' + _WARM_UP_TEXT.slice(0, half), [], [{ name: 'a.txt' }], '2024-01-01T08:00:00'),
    _userMessageElement(_WARM_UP_TEXT.slice(half), [], [], '2024-01-01T08:00:00'),
    bot(md('<p>文字 text</p>')),
    bot(md('<h2>标题 Title</h2>')),
    bot(md('<p><strong>粗体 bold</strong> <em>斜体</em></p>')),
    bot(md('<p><code>code_1</code> <a href="https://example.org">链接</a> 0123456789</p>')),
    bot(md('<ul><li>列表</li></ul><blockquote><p>引用</p></blockquote>')),
    bot(md('<pre><code class="language-cpp">int main() { return 0; } // 注释</code></pre>' +
      '<table><thead><tr><th>列</th></tr></thead><tbody><tr><td>值</td></tr></tbody></table>')),
    bot(_toolCard('wk_read_file', '{"path": "a.txt"}', true)),
    bot(done),
    bot(_toolResultArea('结果 result')),
    bot(_thinkBlock('思考', false)),
    chips,
  ];
}

// Resolves once the samples have been laid out; the first list waits for it,
// so that its one task stays short.
// The samples live in a shadow tree, with a copy of the page's styles, so
// that nothing looking for messages in the page finds them.
const _warmedUp = new Promise(function (resolve) {
  const host = document.createElement('div');
  host.setAttribute('aria-hidden', 'true');
  host.style.cssText = 'position:absolute;left:-10000px;top:0;width:800px;visibility:hidden;pointer-events:none;';
  let shelf = null;
  let parts = null;
  const step = function () {
    try {
      if (!parts) {
        // Only the chat's own rules, taken as written: serialising every
        // rule of the page and parsing it again took a task of its own size.
        const root = host.attachShadow({ mode: 'closed' });
        const style = document.createElement('style');
        style.textContent = Array.from(document.querySelectorAll('style')).map(function (el) {
          return el.textContent.includes('.msg-block') ? el.textContent : '';
        }).join('\n');
        shelf = document.createElement('div');
        root.append(style, shelf);
        document.body.appendChild(host);
        parts = _warmUpParts();
        void shelf.offsetHeight;
        setTimeout(step, 0);
        return;
      }
      const part = parts.shift();
      if (part) {
        shelf.appendChild(part);
        void shelf.offsetHeight;
        setTimeout(step, 0);
        return;
      }
    } catch (e) {
      console.error('warm-up:', _errText(e));
    }
    host.remove();
    resolve();
  };
  setTimeout(step, 0);
});

// Which groups of messages are laid out: only those are looked into for the
// message that keeps the view in place.
(function trackLaidOutGroups() {
  const chat = _chat();
  if (!chat) return;
  chat.addEventListener('contentvisibilityautostatechange', function (e) {
    const el = e.target;
    if (el && el.classList && el.classList.contains('msg-group')) el._skipped = e.skipped;
  }, true);
})();

// Links inside messages never navigate the page; the ones a browser should
// get open through the program.
(function installChatLinkGuard() {
  const chat = _chat();
  if (!chat) return;
  const guard = function (e) {
    const a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !chat.contains(a)) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.type !== 'click') return;
    const href = (a.getAttribute('href') || '').trim();
    if (href.startsWith('#') && href.length > 1) {
      const scope = a.closest('.markdown-body') || chat;
      let target = null;
      try { target = scope.querySelector('[id="' + CSS.escape(href.slice(1)) + '"]'); } catch (err) { target = null; }
      if (target) target.scrollIntoView({ block: 'center' });
      return;
    }
    _openExternal(href);
  };
  chat.addEventListener('click', guard);
  chat.addEventListener('auxclick', guard);
})();
