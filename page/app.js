"use strict";
// Page-wide helpers, the theme and the sidebar's collapse switch.

// The program's call surface; null until the web view has defined it.
function _api() {
  return (window.tavrin && window.tavrin.api) ? window.tavrin.api : null;
}

// Calls one method of the call surface; always answers a promise, a rejected
// one when the method is missing or throws.
function _apiCall(method) {
  const api = _api();
  const args = Array.prototype.slice.call(arguments, 1);
  if (!api || typeof api[method] !== 'function') {
    return Promise.reject(new Error('未知方法: ' + method));
  }
  try {
    return Promise.resolve(api[method].apply(api, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// The text of a rejection as the user should read it.
function _errText(e) {
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

function escapeHtml(text) {
  return String(text === undefined || text === null ? '' : text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// The page has no status line: status texts are accepted and dropped.
function setStatus(msg) {}

function showError(msg) {
  const chat = document.getElementById('chat');
  if (!chat) return;
  const line = document.createElement('div');
  line.className = 'error-line';
  line.textContent = '⚠ 错误：' + (msg === undefined || msg === null ? '' : String(msg));
  chat.appendChild(line);
  if (typeof scrollToBottom === 'function') scrollToBottom();
}

async function _copyText(text) {
  text = String(text === undefined || text === null ? '' : text);
  const api = _api();
  if (api && typeof api.copy_to_clipboard === 'function') {
    try {
      if (await api.copy_to_clipboard(text) === true) return true;
    } catch (e) { /* next way */ }
  }
  try {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.cssText = 'position:fixed;left:-9999px;top:-9999px;width:1px;height:1px;opacity:0;';
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } finally { area.remove(); }
    if (ok) return true;
  } catch (e) { /* next way */ }
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (e) { /* fall through */ }
  return false;
}

// Links in replies go through the program, and only for schemes a browser
// should get; anything else (javascript:, file:, relative) goes nowhere.
function _isOpenableUrl(href) {
  return /^(https?:\/\/|mailto:)/i.test(String(href || '').trim());
}

function _openExternal(href) {
  const api = _api();
  if (!_isOpenableUrl(href) || !api || typeof api.open_url !== 'function') return false;
  try {
    Promise.resolve(api.open_url(String(href).trim())).catch(function () {});
  } catch (e) { /* no such call yet */ }
  return true;
}

// Theme
let currentThemeMode = 'system';
const _darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

function _systemPrefersDark() {
  return !!(_darkQuery && _darkQuery.matches);
}

function setTheme(mode) {
  currentThemeMode = mode;
  const root = document.documentElement;
  if (mode === 'system') root.classList.toggle('dark', _systemPrefersDark());
  else if (mode === 'dark') root.classList.add('dark');
  else root.classList.remove('dark');
}

let _themeListening = false;
function initTheme() {
  if (_themeListening || !_darkQuery) return;
  _themeListening = true;
  const onChange = function (e) {
    if (currentThemeMode === 'system') document.documentElement.classList.toggle('dark', e.matches);
  };
  if (_darkQuery.addEventListener) _darkQuery.addEventListener('change', onChange);
  else if (_darkQuery.addListener) _darkQuery.addListener(onChange);
}

// Sidebar collapse
function _applySidebarCollapsed(collapsed) {
  const sidebar = document.querySelector('.sidebar');
  if (!sidebar) return;
  sidebar.classList.toggle('collapsed', collapsed);
  const ci = document.getElementById('collapse-icon');
  const ei = document.getElementById('expand-icon');
  if (ci) ci.style.display = collapsed ? 'none' : '';
  if (ei) ei.style.display = collapsed ? '' : 'none';
  const btn = document.getElementById('sidebar-toggle-btn');
  if (btn) btn.title = collapsed ? '展开侧边栏' : '收起侧边栏';
}

function toggleSidebar() {
  const sidebar = document.querySelector('.sidebar');
  if (!sidebar) return;
  const collapsed = !sidebar.classList.contains('collapsed');
  _applySidebarCollapsed(collapsed);
  try { localStorage.setItem('sidebar_collapsed', collapsed ? '1' : '0'); } catch (e) { /* ignored */ }
}

function restoreSidebarState() {
  try {
    if (localStorage.getItem('sidebar_collapsed') === '1') _applySidebarCollapsed(true);
  } catch (e) { /* ignored */ }
}
