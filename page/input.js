// Input area: composing, attachments, sending and stopping, the context menu,
// the copy/cut/paste keys, links in messages, and the bridge-ready start-up.

const MAX_ATTACHMENT_SIZE = 50 * 1024 * 1024;

let currentImages = [];
let currentFiles = [];
let _savedSelectedText = '';
let savedSelectionStart = 0;
let savedSelectionEnd = 0;
let lastRightClickedElement = null;
let isComposingIME = false;
let justFinishedIME = false;

// `isStreaming` belongs to the chat view; make sure it exists either way.
if (typeof isStreaming === 'undefined') window.isStreaming = false;

// A stop pressed before send_message_with_files has answered may reach the
// program before the new reply exists; it is sent again once the send answers.
let _sendSeq = 0;
let _sendPendingSeq = 0;
let _stopPendingSeq = 0;

const FILE_ICONS = {
  txt: '📝', md: '📘', pdf: '📕', doc: '📗', docx: '📗', xls: '📙', xlsx: '📙',
  ppt: '📔', pptx: '📔', py: '🐍', zip: '📦', rar: '📦', '7z': '📦', json: '📋',
  xml: '📋', csv: '📊', js: '📜', html: '🌐', css: '🎨', java: '☕', cpp: '💻',
  c: '💻', go: '🐹', rs: '🦀',
};

function getFileIcon(name) {
  const s = String(name == null ? '' : name);
  const dot = s.lastIndexOf('.');
  const ext = (dot >= 0 ? s.slice(dot + 1) : s).toLowerCase();
  return Object.prototype.hasOwnProperty.call(FILE_ICONS, ext) ? FILE_ICONS[ext] : '📄';
}

function _inputBox() {
  return document.getElementById('input');
}

function _setShown(el, shown) {
  if (el) el.style.display = shown ? '' : 'none';
}

function _resizeInputBox() {
  const box = _inputBox();
  if (!box) return;
  box.style.height = 'auto';
  box.style.height = Math.min(Math.max(box.scrollHeight, 48), 160) + 'px';
}

// ---- Sending and stopping ----

function sendMessage() {
  const box = _inputBox();
  const text = (box ? box.value : '').trim();
  if (isStreaming) return;
  if (!text && currentImages.length === 0 && currentFiles.length === 0) return;

  const images = currentImages.slice();
  const files = currentFiles.slice();
  // The call leaves before the page lays the message out, so the program
  // stores it and starts the reply meanwhile; its answer and the reply's
  // pushes run only after this handler, as they would have.
  const seq = ++_sendSeq;
  _sendPendingSeq = seq;
  const api = _api();
  const call = api ? api.send_message_with_files(text, images, files)
                   : Promise.reject(new Error('页面桥接不可用'));

  if (box) {
    box.value = '';
    _resizeInputBox();
  }
  clearImagePreviews();
  clearFilePreviews();

  if (typeof appendUserMessage === 'function') {
    appendUserMessage(text, images, files, new Date().toISOString());
  }

  isStreaming = true;
  _setShown(document.getElementById('send-btn'), false);
  _setShown(document.getElementById('stop-btn'), true);
  const newBtn = document.getElementById('new-session-btn');
  if (newBtn) newBtn.disabled = true;

  call.then((state) => {
    if (_sendPendingSeq === seq) _sendPendingSeq = 0;
    if (_stopPendingSeq === seq) {
      _stopPendingSeq = 0;
      if (isStreaming && _sendSeq === seq) _callStopStream();
    }
    if (typeof syncSessions === 'function') syncSessions(state);
  }, (e) => {
    if (_sendPendingSeq === seq) _sendPendingSeq = 0;
    if (_stopPendingSeq === seq) _stopPendingSeq = 0;
    if (typeof showError === 'function') showError(_errText(e));
    if (typeof finishBot === 'function') {
      finishBot();
    } else {
      isStreaming = false;
    }
  });
}

function _callStopStream() {
  const api = _api();
  if (!api) return;
  api.stop_stream().catch((e) => console.error('停止失败:', _errText(e)));
}

function stopStream() {
  if (_sendPendingSeq) _stopPendingSeq = _sendPendingSeq;
  _callStopStream();
}

// ---- Attachments ----

function toggleUploadMenu(e) {
  const menu = document.getElementById('upload-menu');
  if (menu) menu.classList.toggle('show');
}

function _hideUploadMenu() {
  const menu = document.getElementById('upload-menu');
  if (menu) menu.classList.remove('show');
}

function _chooseFiles(accept, onChosen) {
  const picker = document.createElement('input');
  picker.type = 'file';
  picker.accept = accept;
  picker.multiple = true;
  picker.style.display = 'none';
  const done = () => { if (picker.parentNode) picker.parentNode.removeChild(picker); };
  picker.addEventListener('change', () => {
    const files = Array.from(picker.files || []);
    done();
    onChosen(files);
  });
  picker.addEventListener('cancel', done);
  document.body.appendChild(picker);
  picker.click();
}

function uploadImage() {
  _hideUploadMenu();
  _chooseFiles('image/*', handleImageFiles);
}

function uploadFile() {
  _hideUploadMenu();
  _chooseFiles('*', handleFiles);
}

function handleImageFiles(files) {
  Array.from(files || []).forEach(handleImageFile);
}

function handleImageFile(file) {
  if (!file || !String(file.type || '').startsWith('image/')) return;
  const reader = new FileReader();
  reader.onload = () => {
    currentImages.push(String(reader.result));
    displayImagePreview(String(reader.result), currentImages.length - 1);
  };
  reader.onerror = () => console.error('读取图片失败:', file.name);
  reader.readAsDataURL(file);
}

function handleFiles(files) {
  Array.from(files || []).forEach(handleFile);
}

function handleFile(file) {
  if (!file || file.size > MAX_ATTACHMENT_SIZE) return;
  const reader = new FileReader();
  reader.onload = () => {
    const record = {
      name: file.name,
      type: file.type || '',
      size: file.size,
      data: String(reader.result),
    };
    currentFiles.push(record);
    displayFilePreview(record, currentFiles.length - 1);
  };
  reader.onerror = () => console.error('读取文件失败:', file.name);
  reader.readAsDataURL(file);
}

function _removeButton(className, onRemove) {
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = className;
  btn.textContent = '✕';
  btn.addEventListener('click', (e) => {
    e.stopPropagation();
    onRemove();
  });
  return btn;
}

// Positions live on the previews; removal renumbers the rest of its area so the
// next removal still points at the entry shown there.
function _removeAttachment(area, list, preview) {
  const index = Number(preview.dataset.index);
  if (Number.isInteger(index) && index >= 0 && index < list.length) list.splice(index, 1);
  preview.remove();
  if (!area) return;
  Array.from(area.children).forEach((el, i) => { el.dataset.index = String(i); });
}

function displayImagePreview(dataUrl, index) {
  const area = document.getElementById('image-preview-area');
  if (!area) return;
  const item = document.createElement('div');
  item.className = 'image-attachment';
  item.dataset.index = String(index);
  const img = document.createElement('img');
  img.src = dataUrl;
  img.alt = '';
  item.appendChild(img);
  item.appendChild(_removeButton('remove-image', () => _removeAttachment(area, currentImages, item)));
  area.appendChild(item);
}

function displayFilePreview(file, index) {
  const area = document.getElementById('file-preview-area');
  if (!area) return;
  const item = document.createElement('div');
  item.className = 'file-attachment';
  item.dataset.index = String(index);
  const icon = document.createElement('span');
  icon.className = 'file-icon';
  icon.textContent = getFileIcon(file.name);
  const name = document.createElement('span');
  name.className = 'file-name';
  name.textContent = String(file.name == null ? '' : file.name);
  name.title = name.textContent;
  item.appendChild(icon);
  item.appendChild(name);
  item.appendChild(_removeButton('remove-file', () => _removeAttachment(area, currentFiles, item)));
  area.appendChild(item);
}

function clearImagePreviews() {
  const area = document.getElementById('image-preview-area');
  if (area) area.replaceChildren();
  currentImages = [];
}

function clearFilePreviews() {
  const area = document.getElementById('file-preview-area');
  if (area) area.replaceChildren();
  currentFiles = [];
}

function setupDragAndDrop() {
  const restore = () => { document.body.style.background = ''; };
  document.addEventListener('dragover', (e) => {
    e.preventDefault();
    document.body.style.background = '#e8f4f8';
  });
  document.addEventListener('dragleave', (e) => {
    e.preventDefault();
    restore();
  });
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    restore();
    const files = Array.from((e.dataTransfer && e.dataTransfer.files) || []);
    const isImage = (f) => String(f.type || '').startsWith('image/');
    handleImageFiles(files.filter(isImage));
    files.filter((f) => !isImage(f)).forEach(handleFile);
  });
}

function setupPasteListener() {
  document.addEventListener('paste', (e) => {
    const items = (e.clipboardData && e.clipboardData.items) || [];
    for (const item of Array.from(items)) {
      if (String(item.type || '').includes('image')) {
        const file = item.getAsFile();
        if (file) handleImageFile(file);
        break;
      }
    }
  });
}

// ---- Context menu and clipboard ----

function hideContextMenu() {
  const menu = document.getElementById('context-menu');
  if (menu) menu.style.display = 'none';
}

function updateContextMenu(canCopy, canPaste) {
  _setShown(document.getElementById('ctx-copy'), canCopy);
  _setShown(document.getElementById('ctx-paste'), canPaste);
  _setShown(document.getElementById('ctx-divider'), canCopy && canPaste);
}

function showContextMenu(x, y) {
  const menu = document.getElementById('context-menu');
  if (!menu) return;
  menu.style.visibility = 'hidden';
  menu.style.display = 'block';
  menu.style.left = x + 'px';
  menu.style.top = y + 'px';
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  let left = x;
  let top = y;
  if (left + w > window.innerWidth) left = window.innerWidth - w - 10;
  if (top + h > window.innerHeight) top = window.innerHeight - h - 10;
  menu.style.left = left + 'px';
  menu.style.top = top + 'px';
  menu.style.visibility = 'visible';
}

function initContextMenu() {
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 2) return;
    const sel = window.getSelection();
    _savedSelectedText = sel && !_isPasswordField(e.target) ? sel.toString().trim() : '';
    const box = _inputBox();
    if (box && e.target === box) {
      savedSelectionStart = box.selectionStart;
      savedSelectionEnd = box.selectionEnd;
      if (savedSelectionEnd > savedSelectionStart) {
        _savedSelectedText = box.value.substring(savedSelectionStart, savedSelectionEnd);
      }
    }
  });

  document.addEventListener('contextmenu', (e) => {
    const box = _inputBox();
    const onBox = !!box && e.target === box;
    if (onBox) {
      try { box.setSelectionRange(savedSelectionStart, savedSelectionEnd); } catch (_) {}
    }
    const canPaste = onBox;
    const canCopy = !!_savedSelectedText;
    if (!canPaste && !canCopy) {
      hideContextMenu();
      return;
    }
    e.preventDefault();
    e.stopPropagation();
    lastRightClickedElement = onBox ? box : null;
    updateContextMenu(canCopy, canPaste);
    showContextMenu(e.clientX, e.clientY);
  });

  document.addEventListener('click', hideContextMenu);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') hideContextMenu();
  });
}

function copySelectedText() {
  const text = _savedSelectedText;
  if (text && typeof _copyText === 'function') _copyText(text);
  hideContextMenu();
}

function pasteText() {
  const target = lastRightClickedElement || _inputBox();
  if (target) _pasteText(target);
  hideContextMenu();
}

async function _pasteText(box) {
  if (!box) return false;
  const api = _api();
  if (api && typeof api.paste_from_clipboard === 'function') {
    try {
      const text = await api.paste_from_clipboard();
      if (typeof text === 'string' && text) {
        insertTextAtCursor(box, text);
        return true;
      }
    } catch (e) {
      console.warn('读取系统剪贴板失败，改用浏览器剪贴板:', _errText(e));
    }
  }
  try {
    if (navigator.clipboard && navigator.clipboard.readText) {
      const text = await navigator.clipboard.readText();
      if (text) {
        insertTextAtCursor(box, text);
        return true;
      }
    }
  } catch (_) {}
  try {
    box.focus();
    document.execCommand('paste');
  } catch (_) {}
  return false;
}

function insertTextAtCursor(box, text) {
  if (!box) return;
  const value = box.value;
  const start = typeof box.selectionStart === 'number' ? box.selectionStart : value.length;
  const end = typeof box.selectionEnd === 'number' ? box.selectionEnd : start;
  box.value = value.slice(0, start) + text + value.slice(end);
  if (box === _inputBox()) _resizeInputBox();
  const caret = start + text.length;
  setTimeout(() => {
    try { box.setSelectionRange(caret, caret); } catch (_) {}
    box.focus();
  }, 0);
}

// ---- Keys ----

function _installInputKeys() {
  const box = _inputBox();
  if (!box) return;
  box.addEventListener('compositionstart', () => { isComposingIME = true; });
  box.addEventListener('compositionend', () => {
    isComposingIME = false;
    justFinishedIME = true;
    setTimeout(() => { justFinishedIME = false; }, 30);
  });
  box.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.shiftKey) return;
    if (isComposingIME || justFinishedIME || e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    sendMessage();
  });
  box.addEventListener('input', _resizeInputBox);
}

// Password fields are left out: their text must not reach the clipboard.
function _isTextField(el) {
  if (!el) return false;
  if (el.tagName === 'TEXTAREA') return true;
  if (el.tagName !== 'INPUT') return false;
  const type = String(el.type || 'text').toLowerCase();
  return ['text', 'search', 'url', 'email', 'tel'].includes(type);
}

function _isPasswordField(el) {
  return !!el && el.tagName === 'INPUT' && String(el.type).toLowerCase() === 'password';
}

function _isEditable(el) {
  return !el.readOnly && !el.disabled;
}

// Pasting reads the clipboard into the field, so password fields (the API
// key) take it too.
function _isPasteTarget(el) {
  if (!el || !_isEditable(el)) return false;
  return _isTextField(el) || _isPasswordField(el);
}

function _installClipboardKeys() {
  const isMac = String(navigator.platform || '').toUpperCase().includes('MAC');
  document.addEventListener('keydown', (e) => {
    const mod = isMac ? e.metaKey : e.ctrlKey;
    if (!mod || e.shiftKey || e.altKey) return;
    const el = document.activeElement;
    if (e.key === 'c' || e.key === 'x') {
      // The page's selection there is the mask, not the text.
      if (_isPasswordField(el)) return;
      let text = '';
      if (_isTextField(el) && el.selectionEnd > el.selectionStart) {
        const start = el.selectionStart;
        text = el.value.substring(start, el.selectionEnd);
        if (e.key === 'x' && _isEditable(el)) {
          el.value = el.value.slice(0, start) + el.value.slice(el.selectionEnd);
          el.setSelectionRange(start, start);
        }
      } else {
        const sel = window.getSelection();
        text = sel ? sel.toString() : '';
      }
      if (text && typeof _copyText === 'function') _copyText(text);
    } else if (e.key === 'v') {
      if (!_isPasteTarget(el)) return;
      const before = el.value.length;
      setTimeout(() => {
        if (el.value.length === before) _pasteText(el);
      }, 300);
    }
  }, true);
}

// Links in message bodies open in the system browser, through the same
// scheme check as the chat view's own link guard; script addresses never run.
function _installLinkHandler() {
  document.addEventListener('click', (e) => {
    const link = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!link || !link.closest('.msg-body, .markdown-body')) return;
    const href = String(link.getAttribute('href') || '').trim();
    e.preventDefault();
    e.stopPropagation();
    if (typeof _openExternal === 'function') _openExternal(href);
  });
}

// ---- Upload menu ----

// A click anywhere outside the attach button and its menu closes the menu.
document.addEventListener('click', (e) => {
  const inside = e.target && e.target.closest && e.target.closest('.upload-menu-wrapper');
  if (!inside) _hideUploadMenu();
});

// ---- Start-up ----

let _bridgeStarted = false;

function _startupStep(name, fn) {
  try {
    fn();
  } catch (e) {
    console.error('启动步骤失败 ' + name + ':', e);
  }
}

function _onBridgeReady() {
  if (_bridgeStarted) return;
  _bridgeStarted = true;
  const api = _api();

  _startupStep('selection', () => {
    for (const el of [document.documentElement, document.body]) {
      el.style.userSelect = 'text';
      el.style.webkitUserSelect = 'text';
    }
  });

  _startupStep('get_state', () => {
    api.get_state().then((state) => {
      // In a task of its own: reading the answer of a long conversation
      // (megabytes of JSON) already makes the task that delivers it long.
      setTimeout(() => { if (typeof applyState === 'function') applyState(state); }, 0);
    }, (e) => {
      if (typeof showError === 'function') showError(_errText(e));
    });
  });

  _startupStep('restoreSidebarState', () => { if (typeof restoreSidebarState === 'function') restoreSidebarState(); });
  _startupStep('setupDragAndDrop', setupDragAndDrop);
  _startupStep('setupPasteListener', setupPasteListener);
  _startupStep('setupInfiniteScroll', () => { if (typeof setupInfiniteScroll === 'function') setupInfiniteScroll(); });
  _startupStep('setupSessionListScrollbar', () => {
    if (typeof setupSessionListScrollbar === 'function') setupSessionListScrollbar();
  });
  _startupStep('setupSessionInfiniteScroll', () => {
    if (typeof setupSessionInfiniteScroll === 'function') setupSessionInfiniteScroll();
  });

  _startupStep('initContextMenu', initContextMenu);
  _startupStep('initTheme', () => { if (typeof initTheme === 'function') initTheme(); });
  _startupStep('initWorkspace', () => { if (typeof initWorkspace === 'function') initWorkspace(); });
  _startupStep('initCloudStatus', () => { if (typeof initCloudStatus === 'function') initCloudStatus(); });

  _startupStep('get_config', () => {
    const apply = (mode) => { if (typeof setTheme === 'function') setTheme(mode); };
    api.get_config().then((cfg) => {
      apply((cfg && cfg.THEME_MODE) || 'system');
    }, (e) => {
      console.error('加载主题配置失败:', _errText(e));
      apply('system');
    });
  });

  _startupStep('input keys', _installInputKeys);
  _startupStep('clipboard keys', _installClipboardKeys);
  _startupStep('startTimeRefresh', () => { if (typeof startTimeRefresh === 'function') startTimeRefresh(); });
  _startupStep('links', _installLinkHandler);
}

window.addEventListener('tavrinready', _onBridgeReady);
if (typeof tavrin !== 'undefined' && tavrin && tavrin.ready === true) _onBridgeReady();
