"use strict";
// Session list, title bar, welcome screen and the generic dialogs.

let _sessionStartOffset = 0;
let _sessionOffset = 100;
let _totalSessions = 0;
let _isLoadingSessions = false;
// Grows whenever the list is redrawn as a whole, so a page fetched for the
// window before the redraw is not appended to the new one.
let _sessionListGen = 0;

function _pad2(n) { return (n < 10 ? '0' : '') + n; }

// Stored timestamps carry no zone and are local time, which is how the
// script's date parser reads the ISO form without offset.
function _parseTime(isoString) {
  if (!isoString) return null;
  const d = new Date(String(isoString));
  return isNaN(d.getTime()) ? null : d;
}

// Time of day of a message: HH:MM:SS, 24-hour clock; now when unreadable.
function formatTime(isoString) {
  const d = _parseTime(isoString) || new Date();
  return _pad2(d.getHours()) + ':' + _pad2(d.getMinutes()) + ':' + _pad2(d.getSeconds());
}

function formatRelativeTime(isoString) {
  const d = _parseTime(isoString);
  if (!d) return '';
  const now = new Date();
  const diff = now.getTime() - d.getTime();
  if (diff < 60000) return '刚刚';
  if (diff < 3600000) return Math.floor(diff / 60000) + '分钟前';
  const hm = _pad2(d.getHours()) + ':' + _pad2(d.getMinutes());
  const sameDay = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (sameDay(d, now)) return '今天 ' + hm;
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(d, yesterday)) return '昨天 ' + hm;
  if (d.getFullYear() === now.getFullYear()) return (d.getMonth() + 1) + '月' + d.getDate() + '日 ' + hm;
  return d.getFullYear() + '年' + (d.getMonth() + 1) + '月' + d.getDate() + '日';
}

function renderSessions(items, append = false) {
  const list = document.getElementById('session-list');
  if (!list) return;
  const hint = list.querySelector('.session-loading-hint');
  if (hint) hint.remove();
  const keepScroll = list.scrollTop;
  if (!append) {
    _sessionListGen++;
    list.textContent = '';
  }
  const frag = document.createDocumentFragment();
  for (const s of (Array.isArray(items) ? items : [])) {
    if (!s || typeof s !== 'object') continue;
    const id = s.id;
    const title = (s.title === undefined || s.title === null || s.title === '') ? '新会话' : String(s.title);
    const row = document.createElement('div');
    row.className = 'session-row' + (id === currentSessionId ? ' active' : '');
    row.dataset.sessionId = String(id);
    const item = document.createElement('button');
    item.className = 'session-item';
    const t = document.createElement('span');
    t.className = 'session-title';
    t.textContent = title;
    t.title = title;
    const time = document.createElement('span');
    time.className = 'session-time';
    time.setAttribute('data-timestamp', s.updated_at === undefined || s.updated_at === null ? '' : String(s.updated_at));
    time.textContent = formatRelativeTime(s.updated_at);
    item.appendChild(t);
    item.appendChild(time);
    const del = document.createElement('span');
    del.className = 'delete-session-btn';
    del.title = '删除会话';
    del.textContent = '×';
    del.addEventListener('click', function (e) {
      e.stopPropagation();
      if (typeof deleteSession === 'function') deleteSession(id, title);
    });
    row.addEventListener('click', function () {
      if (typeof selectSession === 'function') selectSession(id);
    });
    row.appendChild(item);
    row.appendChild(del);
    frag.appendChild(row);
  }
  list.appendChild(frag);
  if (!append) list.scrollTop = keepScroll;
}

function scrollActiveSessionIntoView() {
  const list = document.getElementById('session-list');
  if (!list) return;
  const row = list.querySelector('.session-row.active');
  if (!row) return;
  const top = row.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
  const visibleTop = list.scrollTop;
  const visibleBottom = visibleTop + list.clientHeight;
  if (top >= visibleTop && top + row.offsetHeight <= visibleBottom) return;
  const maxScroll = Math.max(0, list.scrollHeight - list.clientHeight);
  const target = top - (list.clientHeight - row.offsetHeight) / 2;
  list.scrollTop = Math.min(Math.max(0, target), maxScroll);
}

function updateTopbarTitle(title) {
  const el = document.getElementById('topbar-title');
  if (!el) return;
  el.textContent = (title === undefined || title === null || title === '') ? '新会话' : String(title);
}

let _timeRefreshTimer = null;
function startTimeRefresh() {
  if (_timeRefreshTimer) return;
  _timeRefreshTimer = setInterval(function () {
    document.querySelectorAll('.session-time').forEach(function (el) {
      el.textContent = formatRelativeTime(el.getAttribute('data-timestamp'));
    });
  }, 60000);
}

function setupSessionListScrollbar() {
  const list = document.getElementById('session-list');
  if (!list || list._scrollbarSetup) return;
  list._scrollbarSetup = true;
  let timer = null;
  list.addEventListener('scroll', function () {
    list.classList.add('scrolling');
    clearTimeout(timer);
    timer = setTimeout(function () { list.classList.remove('scrolling'); }, 600);
  }, { passive: true });
}

// Generic dialogs. The message is markup: callers escape what they insert.
let _genericConfirmResolve = null;

function _openGenericDialog(title, message, confirmText, alertMode) {
  const overlay = document.getElementById('generic-confirm-overlay');
  const t = document.getElementById('generic-confirm-title');
  const d = document.getElementById('generic-confirm-desc');
  const btn = document.getElementById('generic-confirm-btn');
  const cancel = document.getElementById('generic-confirm-cancel');
  if (!overlay || !btn) return Promise.resolve(alertMode);
  if (_genericConfirmResolve) { const r = _genericConfirmResolve; _genericConfirmResolve = null; r(false); }
  if (t) t.textContent = title === undefined || title === null ? '' : String(title);
  if (d) d.innerHTML = message === undefined || message === null ? '' : String(message);
  btn.textContent = confirmText;
  if (alertMode) {
    if (cancel) cancel.style.display = 'none';
    btn.style.background = 'var(--blue)';
    btn.style.borderColor = 'var(--blue)';
    btn.style.color = '#fff';
  }
  overlay.style.display = 'flex';
  return new Promise(function (resolve) {
    const finish = function (value) {
      overlay.style.display = 'none';
      if (cancel) cancel.style.display = '';
      btn.style.background = '';
      btn.style.borderColor = '';
      btn.style.color = '';
      btn.onclick = null;
      _genericConfirmResolve = null;
      resolve(alertMode ? true : value);
    };
    _genericConfirmResolve = finish;
    btn.onclick = function () { finish(true); };
  });
}

function showConfirm(title, message, confirmText = '删除') {
  return _openGenericDialog(title, message, confirmText, false);
}

function showAlert(title, message) {
  return _openGenericDialog(title, message, '确定', true);
}

function closeGenericConfirm(event) {
  const overlay = document.getElementById('generic-confirm-overlay');
  if (event && event.target !== overlay) return;
  if (_genericConfirmResolve) _genericConfirmResolve(false);
  else if (overlay) overlay.style.display = 'none';
}

// ---- Session operations ----

let _selectSessionReqId = 0;
let _pendingDeleteSessionId = null;

function _callApi(method, ...args) {
  const api = _api();
  if (!api || typeof api[method] !== 'function') return Promise.reject(new Error('页面桥接不可用'));
  try {
    return Promise.resolve(api[method](...args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Calls that change the program's current session run one after another:
// each runs on its own thread in the program, so two in flight could take
// effect in the opposite order and leave the program on another session
// than the one the page shows.
let _sessionOps = Promise.resolve();
function _enqueueSessionOp(fn) {
  const run = _sessionOps.then(fn);
  _sessionOps = run.catch(function () {});
  return run;
}

// Empties the change records, then closes the change panel; a failure stops nothing.
function _clearChangesBeforeSessionChange() {
  return _callApi('clear_file_changes')
    .catch(function (e) { console.error('清空文件变更失败:', _errText(e)); })
    .then(function () {
      if (typeof closePreviewPanel === 'function') {
        try { closePreviewPanel(); } catch (e) { console.error('关闭变更面板失败:', e); }
      }
    });
}

function newSession() {
  if (isStreaming) return;
  _clearChangesBeforeSessionChange().then(function () {
    return _enqueueSessionOp(function () {
      return _callApi('create_session').then(function (state) {
        return applyState(state);
      }, function (e) {
        showError(_errText(e));
      });
    });
  });
}

function _resetForSwitch() {
  currentOffset = 0;
  totalMessageCount = 0;
  isLoadingMore = false;
  _sessionStartOffset = 0;
  _sessionOffset = 0;
  _totalSessions = 0;
  _isLoadingSessions = false;
  _sessionListGen++;
}

function _applySwitchAnswer(state) {
  if (!state || typeof state !== 'object') return;
  currentSessionId = state.current_id === undefined ? null : state.current_id;
  const sessions = Array.isArray(state.sessions) ? state.sessions : [];
  _sessionStartOffset = typeof state.session_offset === 'number' ? state.session_offset : 0;
  _sessionOffset = _sessionStartOffset + sessions.length;
  _totalSessions = state.total_sessions || _sessionOffset;
  _isLoadingSessions = false;
  renderSessions(sessions);
  scrollActiveSessionIntoView();
  updateTopbarTitle(state.current_title);
  const msgs = Array.isArray(state.messages) ? state.messages : [];
  totalMessageCount = typeof state.total_count === 'number' ? state.total_count : 0;
  currentOffset = Math.min(msgs.length, totalMessageCount);
  return renderMessages(msgs);
}

// Runs queued; a request overtaken by a newer one while it waited is skipped.
function _switchSession(sessionId, req, beforeCall) {
  return _enqueueSessionOp(function () {
    if (req !== _selectSessionReqId) return;
    if (beforeCall) beforeCall();
    _resetForSwitch();
    return _callApi('switch_session', sessionId).then(function (state) {
      if (req !== _selectSessionReqId) return;
      return _applySwitchAnswer(state);
    }, function (e) {
      showError(_errText(e));
    });
  });
}

function selectSession(sessionId) {
  if (sessionId === currentSessionId || isStreaming) return;
  const req = ++_selectSessionReqId;
  _clearChangesBeforeSessionChange().then(function () {
    return _switchSession(sessionId, req);
  });
}

function selectSearchResult(sessionId) {
  closeSearch();
  if (sessionId === currentSessionId || isStreaming) return;
  const req = ++_selectSessionReqId;
  _switchSession(sessionId, req);
}

function deleteSession(sessionId, title) {
  if (isStreaming) return;
  const overlay = document.getElementById('confirm-overlay');
  if (!overlay) return;
  _pendingDeleteSessionId = sessionId;
  const name = document.getElementById('confirm-session-name');
  if (name) name.textContent = (title === undefined || title === null || title === '') ? '新会话' : String(title);
  overlay.style.display = 'flex';
}

function closeDeleteConfirm(event) {
  const overlay = document.getElementById('confirm-overlay');
  if (event && event.target !== overlay) return;
  if (overlay) overlay.style.display = 'none';
  _pendingDeleteSessionId = null;
}

function confirmDeleteSession() {
  const id = _pendingDeleteSessionId;
  closeDeleteConfirm();
  if (id === null || id === undefined || isStreaming) return;
  _enqueueSessionOp(function () {
    return _callApi('delete_session', id).then(function (state) {
      return applyState(state);
    }, function (e) {
      showError(_errText(e));
    });
  });
}

// ---- Title editing ----

const _EDIT_ICON = '<svg viewBox="0 0 24 24" width="14" height="14" aria-hidden="true"><path d="M4 20h4L19 9l-4-4L4 16v4z" stroke="currentColor" stroke-width="2" fill="none" stroke-linejoin="round"/></svg>';

function _buildTitleWrap(title) {
  const wrap = document.createElement('div');
  wrap.id = 'topbar-title-wrap';
  wrap.className = 'topbar-title-wrap';
  const t = document.createElement('span');
  t.id = 'topbar-title';
  t.className = 'topbar-title';
  t.title = '点击修改标题';
  t.textContent = title;
  t.addEventListener('click', startEditTitle);
  const btn = document.createElement('button');
  btn.className = 'title-edit-btn icon-btn';
  btn.title = '修改标题';
  btn.innerHTML = _EDIT_ICON;
  btn.addEventListener('click', startEditTitle);
  wrap.appendChild(t);
  wrap.appendChild(btn);
  return wrap;
}

function startEditTitle() {
  if (isStreaming) return;
  const wrap = document.getElementById('topbar-title-wrap');
  const titleEl = document.getElementById('topbar-title');
  if (!wrap || !titleEl) return;
  const current = titleEl.textContent;
  const sessionId = currentSessionId;
  const input = document.createElement('input');
  input.type = 'text';
  input.className = 'topbar-title-input';
  input.value = current === '新会话' ? '' : current;
  input.placeholder = '输入会话标题…';
  input.maxLength = 30;
  input.autocomplete = 'off';
  wrap.replaceWith(input);
  input.focus();
  input.select();

  let cancelled = false;
  let ended = false;
  input.addEventListener('keydown', function (e) {
    if (e.isComposing || e.keyCode === 229) return;
    if (e.key === 'Enter') {
      e.preventDefault();
      input.blur();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      cancelled = true;
      input.value = current;
      input.blur();
    }
  });
  input.addEventListener('blur', function () {
    if (ended) return;
    ended = true;
    const typed = input.value.trim();
    // A reply that began while the title was open refuses the rename too.
    const keep = cancelled || !typed || isStreaming || sessionId === null;
    const newTitle = keep ? current : typed;
    input.replaceWith(_buildTitleWrap(newTitle));
    if (newTitle === current) return;
    _enqueueSessionOp(function () {
      return _callApi('rename_session', sessionId, newTitle).then(function (state) {
        syncSessions(state);
      }, function (e) {
        showError('重命名失败: ' + _errText(e));
      });
    });
  });
}

// ---- Two-way paging of the session list ----

const SESSION_PAGE_SIZE = 100;

function _sessionLoadingHint() {
  const row = document.createElement('div');
  row.className = 'session-loading-hint';
  const spin = document.createElement('span');
  spin.className = 'session-spinner';
  row.appendChild(spin);
  row.appendChild(document.createTextNode('加载更多...'));
  return row;
}

async function loadMoreSessions(direction) {
  const list = document.getElementById('session-list');
  if (!list || _isLoadingSessions) return;
  const prev = direction === 'prev';
  let offset;
  let count;
  if (prev) {
    offset = Math.max(0, _sessionStartOffset - SESSION_PAGE_SIZE);
    count = _sessionStartOffset - offset;
    if (count <= 0) return;
  } else {
    if (_sessionOffset >= _totalSessions) return;
    offset = _sessionOffset;
    count = SESSION_PAGE_SIZE;
  }
  _isLoadingSessions = true;
  let gen = _sessionListGen;
  const hint = _sessionLoadingHint();
  if (prev) list.insertBefore(hint, list.firstChild);
  else list.appendChild(hint);
  try {
    const page = await _callApi('get_sessions_page', offset, count);
    if (gen !== _sessionListGen) return;
    const items = page && Array.isArray(page.sessions) ? page.sessions : [];
    if (items.length === 0) return;
    if (typeof page.total_sessions === 'number') _totalSessions = page.total_sessions;
    if (!prev) {
      renderSessions(items, true);
      _sessionOffset += items.length;
      return;
    }
    _sessionStartOffset = offset;
    try {
      const whole = await _callApi('get_sessions_page', _sessionStartOffset, _sessionOffset - _sessionStartOffset);
      if (gen !== _sessionListGen) return;
      renderSessions(whole && Array.isArray(whole.sessions) ? whole.sessions : []);
      gen = _sessionListGen;
      list.scrollTop = 0;
    } catch (e) {
      console.error('重新渲染会话列表失败:', _errText(e));
    }
  } catch (e) {
    console.error('加载更多会话失败:', _errText(e));
  } finally {
    // A redraw or switch meanwhile already reset the window and the flag;
    // the loading row goes in every case.
    if (gen === _sessionListGen) _isLoadingSessions = false;
    hint.remove();
  }
}

function setupSessionInfiniteScroll() {
  const list = document.getElementById('session-list');
  if (!list || list._pagingSetup) return;
  list._pagingSetup = true;
  list.addEventListener('scroll', function () {
    if (_isLoadingSessions) return;
    if (list.scrollTop + list.clientHeight >= list.scrollHeight - 20 && _sessionOffset < _totalSessions) {
      loadMoreSessions('next');
    } else if (list.scrollTop <= 20 && _sessionStartOffset > 0) {
      loadMoreSessions('prev');
    }
  }, { passive: true });
}

// ---- Search dialog ----

let searchTimer = null;
let _searchSeq = 0;
let _searchBound = false;

function _searchNote(text) {
  const body = document.getElementById('search-body');
  if (!body) return;
  body.textContent = '';
  const note = document.createElement('div');
  note.className = 'search-note';
  note.textContent = text;
  body.appendChild(note);
}

function _cancelPendingSearch() {
  clearTimeout(searchTimer);
  searchTimer = null;
  _searchSeq++;  // an answer still on its way is dropped
}

function openSearch() {
  const overlay = document.getElementById('search-overlay');
  const input = document.getElementById('search-input');
  if (!overlay || !input) return;
  overlay.style.display = 'flex';
  input.value = '';
  _searchNote('输入关键词开始搜索');
  if (!_searchBound) {
    _searchBound = true;
    input.addEventListener('input', function () {
      _cancelPendingSearch();
      const keyword = input.value.trim();
      if (!keyword) {
        _searchNote('输入关键词开始搜索');
        return;
      }
      searchTimer = setTimeout(function () {
        searchTimer = null;
        doSearch(keyword);
      }, 300);
    });
    input.addEventListener('keydown', function (e) {
      if (e.isComposing || e.keyCode === 229) return;
      if (e.key === 'Enter') {
        e.preventDefault();
        _cancelPendingSearch();
        doSearch(input.value.trim());
      } else if (e.key === 'Escape') {
        e.preventDefault();
        closeSearch();
      }
    });
  }
  input.focus();
}

function closeSearch(e) {
  const overlay = document.getElementById('search-overlay');
  if (e && e.target !== overlay) return;
  if (overlay) overlay.style.display = 'none';
  _cancelPendingSearch();
}

function _escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Markup of `text` with every occurrence of `keyword` (letter case ignored,
// taken literally) marked. Matching runs on the plain text and each piece is
// escaped once, so a keyword can never match inside an escape sequence.
function highlightText(text, keyword) {
  const plain = text === undefined || text === null ? '' : String(text);
  const kw = keyword === undefined || keyword === null ? '' : String(keyword);
  if (!kw) return escapeHtml(plain);
  const re = new RegExp(_escapeRegExp(kw), 'gi');
  let out = '';
  let last = 0;
  let m;
  while ((m = re.exec(plain)) !== null) {
    if (m[0].length === 0) { re.lastIndex++; continue; }
    out += escapeHtml(plain.slice(last, m.index));
    out += '<span class="search-result-highlight">' + escapeHtml(m[0]) + '</span>';
    last = m.index + m[0].length;
  }
  return out + escapeHtml(plain.slice(last));
}

function _renderSearchResults(results, keyword) {
  const body = document.getElementById('search-body');
  if (!body) return;
  if (!Array.isArray(results) || results.length === 0) {
    _searchNote('暂无相关结果');
    return;
  }
  body.textContent = '';
  for (const r of results) {
    if (!r || typeof r !== 'object') continue;
    const item = document.createElement('div');
    item.className = 'search-result-item';
    const title = document.createElement('div');
    title.className = 'search-result-title';
    title.innerHTML = highlightText(r.title, keyword);
    const preview = document.createElement('div');
    preview.className = 'search-result-preview';
    preview.innerHTML = highlightText(r.preview, keyword);
    item.appendChild(title);
    item.appendChild(preview);
    const id = r.id;
    item.addEventListener('click', function () { selectSearchResult(id); });
    body.appendChild(item);
  }
}

async function doSearch(keyword) {
  keyword = keyword === undefined || keyword === null ? '' : String(keyword);
  if (!keyword) return;
  const body = document.getElementById('search-body');
  if (!body) return;
  const seq = ++_searchSeq;
  body.textContent = '';
  const note = document.createElement('div');
  note.className = 'search-note';
  const spin = document.createElement('span');
  spin.className = 'session-spinner';
  note.appendChild(spin);
  note.appendChild(document.createTextNode('搜索中...'));
  body.appendChild(note);
  let results;
  try {
    results = await _callApi('search_sessions', keyword);
  } catch (e) {
    if (seq === _searchSeq) _searchNote('搜索失败: ' + _errText(e));
    return;
  }
  if (seq !== _searchSeq) return;
  _renderSearchResults(results, keyword);
}

// ---- Welcome screen ----

const DEFAULT_CHIPS = [
  '帮我写一封商务邮件',
  '用Python写一个爬虫脚本',
  '解释一下什么是大语言模型',
  '帮我把这段话翻译成英文',
  '推荐几本好看的科幻小说',
  '给我讲一个睡前故事',
  '帮我制定一个学习计划',
  '如何提高代码质量？',
  '分析一下最近的AI行业动态'
];
const SKELETON_WIDTHS = [120, 160, 140, 180, 130, 150, 170, 125, 145];

let _welcomeChips = null;
let _welcomeChipsRequest = null;

// One request at a time; once answered the suggestions stay for the page's life.
function _loadWelcomeChips() {
  if (_welcomeChips) return Promise.resolve(_welcomeChips);
  if (_welcomeChipsRequest) return _welcomeChipsRequest;
  _welcomeChipsRequest = _callApi('get_welcome_chips').then(function (answer) {
    return (Array.isArray(answer) && answer.length >= 6)
      ? answer.slice(0, 9).map(function (c) { return c === undefined || c === null ? '' : String(c); })
      : DEFAULT_CHIPS.slice();
  }, function (e) {
    console.error('[Welcome] 加载失败，使用默认:', _errText(e));
    return DEFAULT_CHIPS.slice();
  }).then(function (chips) {
    _welcomeChips = chips;
    _welcomeChipsRequest = null;
    return chips;
  });
  return _welcomeChipsRequest;
}

function _fillWelcomeChips(chips) {
  const area = document.getElementById('welcome-chips');
  if (!area) return;
  area.textContent = '';
  for (const text of chips) {
    const chip = document.createElement('button');
    chip.className = 'welcome-chip';
    chip.textContent = text;
    chip.setAttribute('data-text', text);
    chip.addEventListener('click', function () { fillInput(text); });
    area.appendChild(chip);
  }
}

function showWelcomeScreen() {
  if (document.getElementById('welcome-screen')) return;
  const chat = document.getElementById('chat');
  if (!chat) return;
  const w = document.createElement('div');
  w.id = 'welcome-screen';
  w.className = 'welcome-screen';
  const h = document.createElement('h2');
  h.textContent = '你好，有什么可以帮你的？';
  const chips = document.createElement('div');
  chips.id = 'welcome-chips';
  chips.className = 'welcome-chips';
  for (const width of SKELETON_WIDTHS) {
    const sk = document.createElement('div');
    sk.className = 'chip-skeleton';
    sk.style.width = width + 'px';
    chips.appendChild(sk);
  }
  w.appendChild(h);
  w.appendChild(chips);
  chat.appendChild(w);
  _loadWelcomeChips().then(_fillWelcomeChips);
}

function hideWelcomeScreen() {
  const w = document.getElementById('welcome-screen');
  if (w) w.remove();
}

function fillInput(text) {
  const box = document.getElementById('input');
  if (!box) return;
  box.value = text === undefined || text === null ? '' : String(text);
  if (typeof sendMessage === 'function') sendMessage();
}
