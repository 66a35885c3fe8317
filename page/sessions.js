"use strict";
// Session list, title bar, welcome screen and the generic dialogs.

let _sessionStartOffset = 0;
let _sessionOffset = 100;
let _totalSessions = 0;
let _isLoadingSessions = false;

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
  if (!append) list.textContent = '';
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
  const top = row.offsetTop - list.offsetTop;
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

// Welcome screen: the heading and the chip area (its suggestions are filled
// in by the suggestion loader).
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
  w.appendChild(h);
  w.appendChild(chips);
  chat.appendChild(w);
}

function hideWelcomeScreen() {
  const w = document.getElementById('welcome-screen');
  if (w) w.remove();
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
