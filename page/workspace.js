"use strict";
// The workspace bar in the input card and the change panel at the right edge.

let _currentWorkspace = { path: '', name: '' };
let _previewPanelOpen = false;
let _previewPollTimer = null;
let _prevChangeCount = 0;
let _cachedChangesJson = '';
// Bumped when a session change closes the panel: answers to refreshes asked
// before then describe the records that were just cleared.
let _changesEpoch = 0;

const MAX_LINES = 300;
// Wrapping one very long line (minified code) takes the web view time that
// grows faster than the line, so a shown line stops here; the comparison
// still uses whole lines.
const MAX_LINE_CHARS = 2000;

// ---- Workspace bar ----------------------------------------------------------

function _applyWorkspace(ws) {
  const path = ws && ws.path ? String(ws.path) : '';
  const name = ws && ws.name ? String(ws.name) : '';
  _currentWorkspace = { path: path, name: name };
  const wrap = document.getElementById('workspace-pill-wrap');
  const label = document.getElementById('workspace-name');
  const btn = document.getElementById('workspace-btn');
  if (path) {
    if (wrap) wrap.style.display = 'inline-flex';
    if (label) label.textContent = name || path;
    if (btn) btn.style.color = 'var(--green)';
  } else {
    if (wrap) wrap.style.display = 'none';
    if (btn) btn.style.color = '';
  }
}

function initWorkspace() {
  const api = _api();
  if (!api) return;
  api.get_workspace().then(_applyWorkspace, () => { /* the bar shows no folder */ });
}

async function pickWorkspace() {
  let answer;
  try {
    answer = await _api().pick_workspace();
  } catch (e) {
    showError('选择目录失败: ' + _errText(e));
    return;
  }
  if (answer && answer.ok === true) {
    _applyWorkspace(answer);
  } else if (answer && answer.error && answer.error !== '用户取消') {
    showError('设置工作目录失败: ' + answer.error);
  }
}

async function clearWorkspace(event) {
  if (event) {
    event.stopPropagation();
    event.preventDefault();
  }
  try {
    await _api().set_workspace('');
  } catch (e) {
    console.error('关闭工作目录失败:', _errText(e));
    return;
  }
  _applyWorkspace({ path: '', name: '' });
}

// ---- Change panel -----------------------------------------------------------

function _setBadge(count) {
  const badge = document.getElementById('change-count-badge');
  const btn = document.getElementById('preview-toggle-btn');
  if (count > 0) {
    if (badge) {
      badge.textContent = String(count);
      badge.style.display = '';
    }
    if (btn) btn.classList.add('has-changes');
  } else {
    if (badge) badge.style.display = 'none';
    if (btn) btn.classList.remove('has-changes');
  }
}

// A closed panel takes no focus; a keyboard user who closed it from inside
// goes on from the button that opens it instead of from nowhere.
function _focusOutOfPanel(panel, btn) {
  if (panel && btn && panel.contains(document.activeElement)) btn.focus();
}

function togglePreviewPanel() {
  _previewPanelOpen = !_previewPanelOpen;
  const panel = document.getElementById('preview-panel');
  const btn = document.getElementById('preview-toggle-btn');
  if (!_previewPanelOpen) _focusOutOfPanel(panel, btn);
  if (panel) {
    panel.classList.remove('never-opened');
    panel.classList.toggle('open', _previewPanelOpen);
  }
  if (btn) btn.classList.toggle('active', _previewPanelOpen);
  if (_previewPanelOpen) {
    refreshChanges();
    _startPreviewPolling();
  } else {
    _stopPreviewPolling();
  }
}

function closePreviewPanel() {
  _changesEpoch++;
  if (!_previewPanelOpen) return;
  _previewPanelOpen = false;
  const panel = document.getElementById('preview-panel');
  const btn = document.getElementById('preview-toggle-btn');
  _focusOutOfPanel(panel, btn);
  if (panel) panel.classList.remove('open');
  if (btn) btn.classList.remove('active');
  _setBadge(0);
  _stopPreviewPolling();
  _prevChangeCount = 0;
}

function _startPreviewPolling() {
  _stopPreviewPolling();
  _previewPollTimer = setInterval(() => {
    if (!_previewPanelOpen) {
      _stopPreviewPolling();
      return;
    }
    refreshChanges();
  }, 3000);
}

function _stopPreviewPolling() {
  if (_previewPollTimer !== null) clearInterval(_previewPollTimer);
  _previewPollTimer = null;
}

// The whole texts of long files ride along in the records but are never
// drawn, so they stay out of the text that decides whether to redraw.
function _changesJson(changes) {
  return JSON.stringify(changes === undefined ? null : changes,
    (key, value) => (key === '_full_original' || key === '_full_new') ? undefined : value);
}

async function refreshChanges() {
  const epoch = _changesEpoch;
  try {
    const changes = await _api().get_pending_changes();
    if (epoch !== _changesEpoch) return;
    const json = _changesJson(changes);
    if (json === _cachedChangesJson && _prevChangeCount > 0) return;
    _cachedChangesJson = json;
    renderChanges(changes);
    const count = Array.isArray(changes) ? changes.length : 0;
    if (count > 0) {
      _setBadge(count);
      if (_prevChangeCount === 0 && !_previewPanelOpen) togglePreviewPanel();
    } else {
      _setBadge(0);
    }
    _prevChangeCount = count;
  } catch (e) {
    console.error('刷新变更失败:', _errText(e));
  }
}

function renderChanges(changes) {
  const list = document.getElementById('change-list');
  const body = document.getElementById('preview-body');
  const empty = document.getElementById('preview-empty');
  const footer = document.getElementById('preview-footer');
  if (!list) return;

  // What the user is looking at now, to be given back after the redraw.
  const diffScroll = new Map();
  const openIds = [];
  let anchorId = null;
  const bodyTop = body ? body.getBoundingClientRect().top : 0;
  for (const card of list.querySelectorAll('.change-card')) {
    const box = card.querySelector('.change-diff');
    const undo = card.querySelector('.change-btn.undo');
    if (box && undo && undo.id.startsWith('undo-')) {
      const id = undo.id.slice('undo-'.length);
      diffScroll.set(id, box.scrollTop);
      const wrap = card.querySelector('.change-diff-wrap');
      if (wrap && wrap.classList.contains('open')) openIds.push(id);
      if (anchorId === null && card.getBoundingClientRect().bottom >= bodyTop) anchorId = id;
    }
  }
  const bodyScroll = body ? body.scrollTop : 0;

  if (!Array.isArray(changes) || changes.length === 0) {
    list.innerHTML = '';
    if (empty) empty.style.display = '';
    if (footer) footer.style.display = 'none';
    _setBadge(0);
    return;
  }

  if (empty) empty.style.display = 'none';
  if (footer) footer.style.display = '';
  _setBadge(changes.length);
  list.innerHTML = changes.map(buildChangeCard).join('');

  const cards = list.children;
  const ids = new Set();
  changes.forEach((change, i) => {
    const card = cards[i];
    if (!card) return;
    const id = _changeId(change);
    ids.add(id);
    const header = card.querySelector('.change-card-header');
    const undo = card.querySelector('.change-btn.undo');
    if (header) header.addEventListener('click', () => toggleChangeDiff(id));
    if (undo) undo.addEventListener('click', (e) => { e.stopPropagation(); undoChange(id); });
  });

  for (const id of openIds) {
    if (!ids.has(id)) continue;
    const wrap = document.getElementById('diff-wrap-' + id);
    const arrow = document.getElementById('arrow-' + id);
    if (wrap) wrap.classList.add('open');
    if (arrow) arrow.classList.add('open');
  }
  requestAnimationFrame(() => {
    for (const [id, top] of diffScroll) {
      const card = document.getElementById('change-card-' + id);
      const box = card ? card.querySelector('.change-diff') : null;
      if (box) box.scrollTop = top;
    }
  });
  if (body && !(anchorId !== null && !ids.has(anchorId))) body.scrollTop = bodyScroll;
}

function _changeId(change) {
  return change && change.id !== undefined && change.id !== null ? String(change.id) : '';
}

function _text(value) {
  return value === undefined || value === null ? '' : String(value);
}

const _ACTION_LABELS = { create: '新建', modify: '修改', patch: '补丁' };

function buildChangeCard(change) {
  const id = escapeHtml(_changeId(change));
  const path = escapeHtml(_text(change && change.path));
  const action = change ? change.action : undefined;
  const label = Object.prototype.hasOwnProperty.call(_ACTION_LABELS, action) ? _ACTION_LABELS[action] : '写入';
  const kind = action === 'patch' ? 'patch' : 'write';
  const original = change ? change.original_content : null;
  const updated = change ? change.new_content : null;

  const counts = _diffCounts(original, updated);
  const summary = (counts.added > 0 || counts.removed > 0)
    ? '<span class="diff-summary">+<span class="add-count">' + counts.added + '</span> \u2212<span class="remove-count">' +
      counts.removed + '</span></span>'
    : '';

  return '<div class="change-card" id="change-card-' + id + '">' +
    '<div class="change-card-header">' +
      '<span class="toggle-arrow" id="arrow-' + id + '">▶</span>' +
      '<span class="file-icon">📄</span>' +
      '<span class="file-path" title="' + path + '">' + path + '</span>' +
      '<span class="change-action ' + kind + '">' + label + '</span>' +
      summary +
    '</div>' +
    '<div class="change-diff-wrap" id="diff-wrap-' + id + '">' +
      '<div class="change-diff">' + buildDiffHtml(original, updated) + '</div>' +
      '<div class="change-card-footer"><button class="change-btn undo" id="undo-' + id + '">↩ 撤销</button></div>' +
    '</div>' +
  '</div>';
}

function toggleChangeDiff(id) {
  const wrap = document.getElementById('diff-wrap-' + id);
  if (!wrap) return;
  wrap.classList.toggle('open');
  const arrow = document.getElementById('arrow-' + id);
  if (arrow) arrow.classList.toggle('open', wrap.classList.contains('open'));
}

// Positional: line i of the old text against line i of the new one.
function _diffLines(text) {
  return _text(text).split('\n');
}

function _lineChanged(a, b, i) {
  return i >= a.length || i >= b.length || a[i] !== b[i];
}

function _diffCounts(original, newContent) {
  const a = _diffLines(original);
  const b = _diffLines(newContent);
  const total = Math.max(a.length, b.length);
  let added = 0;
  let removed = 0;
  for (let i = 0; i < total; i++) {
    if (!_lineChanged(a, b, i)) continue;
    if (i < a.length) removed++;
    if (i < b.length) added++;
  }
  return { added: added, removed: removed };
}

function _shownLine(text) {
  const s = _text(text);
  if (s.length <= MAX_LINE_CHARS) return s;
  let end = MAX_LINE_CHARS;
  const code = s.charCodeAt(end - 1);
  if (code >= 0xD800 && code <= 0xDBFF) end--;
  return s.slice(0, end) + '…';
}

function _diffLineHtml(kind, num, text) {
  return '<div class="diff-line ' + kind + '"><span class="line-num">' + (num === null ? '' : num) +
    '</span><span class="line-text">' + escapeHtml(_shownLine(text)) + '</span></div>';
}

function _noteHtml(text) {
  return _diffLineHtml('context', null, text);
}

function buildDiffHtml(original, newContent) {
  const a = _diffLines(original);
  const b = _diffLines(newContent);
  const total = Math.max(a.length, b.length);
  const out = [];

  if (total > MAX_LINES) {
    const changed = [];
    for (let i = 0; i < total; i++) {
      if (_lineChanged(a, b, i)) {
        changed.push(i);
        if (changed.length > 50) break;
      }
    }
    if (changed.length === 0) return _noteHtml('（文件无实际变化）');
    if (changed.length > 20) {
      return _noteHtml('⚠ 文件较大（' + total + '行），共 ' + changed.length + ' 处变化，请打开文件查看详情');
    }
    const start = Math.max(0, changed[0] - 2);
    const end = Math.min(total - 1, changed[changed.length - 1] + 2);
    if (start > 0) out.push(_noteHtml('… 以上 ' + start + ' 行无变化 …'));
    for (let i = start; i <= end; i++) {
      if (!_lineChanged(a, b, i)) {
        out.push(_diffLineHtml('context', i + 1, a[i]));
        continue;
      }
      if (i < a.length) out.push(_diffLineHtml('remove', i + 1, a[i]));
      if (i < b.length) out.push(_diffLineHtml('add', i + 1, b[i]));
    }
    if (end < total - 1) out.push(_noteHtml('… 以下 ' + (total - 1 - end) + ' 行无变化 …'));
    return out.join('');
  }

  const entries = [];
  for (let i = 0; i < total; i++) {
    if (!_lineChanged(a, b, i)) {
      entries.push({ kind: 'context', num: i + 1, text: a[i] });
      continue;
    }
    if (i < a.length) entries.push({ kind: 'remove', num: i + 1, text: a[i] });
    if (i < b.length) entries.push({ kind: 'add', num: i + 1, text: b[i] });
  }
  let from = 0;
  let to = entries.length - 1;
  if (entries.length > 80) {
    let first = -1;
    let last = -1;
    entries.forEach((e, k) => {
      if (e.kind === 'context') return;
      if (first < 0) first = k;
      last = k;
    });
    if (first >= 0) {
      from = Math.max(0, first - 3);
      to = Math.min(entries.length - 1, last + 3);
    }
  }
  if (from > 0) out.push(_noteHtml('… 以上内容无变化 …'));
  for (let k = from; k <= to; k++) out.push(_diffLineHtml(entries[k].kind, entries[k].num, entries[k].text));
  if (to < entries.length - 1) out.push(_noteHtml('… 以下内容无变化 …'));
  return out.join('');
}

async function undoChange(id) {
  let answer;
  try {
    answer = await _api().undo_file_change(id);
  } catch (e) {
    showError('撤销失败: ' + _errText(e));
    return;
  }
  if (answer && answer.ok === true) renderChanges(answer.changes);
  else showError(answer && answer.error ? '撤销失败: ' + answer.error : '撤销失败');
}

async function undoAllChanges() {
  let answer;
  try {
    answer = await _api().undo_all_changes();
  } catch (e) {
    showError('撤销全部失败: ' + _errText(e));
    return;
  }
  renderChanges(answer ? answer.changes : null);
  // Changes whose files were edited since stay pending; say why.
  if (answer && answer.error) showError('撤销失败: ' + answer.error);
}
