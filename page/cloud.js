"use strict";
// The cloud backup dialog: account, last backup, upload and restore.

let _cloudLoggedIn = false;
let _cloudUsername = '';
let _syncingDirection = null;
let _syncPollTimer = null;
// A progress record keeps its final stage from the previous transfer of the
// same direction until the program's start call resets it; a final stage read
// by a poll sent before that call answered belongs to the old transfer.
let _syncStartAcked = false;
let _syncPollBusy = false;
// Bumped whenever following starts or stops, so late poll answers are dropped.
let _syncGen = 0;

function _cloudEl(id) { return document.getElementById(id); }

function _cloudShow(id, on) {
  const el = _cloudEl(id);
  if (el) el.style.display = on ? '' : 'none';
}

function _cloudText(v) { return v === undefined || v === null ? '' : String(v); }

function _cloudError(id, text) {
  const el = _cloudEl(id);
  if (!el) return;
  el.textContent = text;
  el.style.display = '';
}

function initCloudStatus() {
  _apiCall('cloud_get_status').then((st) => {
    st = st || {};
    _cloudLoggedIn = !!st.logged_in;
    _cloudUsername = _cloudText(st.username);
    updateCloudButton();
  }, (e) => {
    console.error('云备份状态获取失败:', _errText(e));
  });
}

function updateCloudButton() {
  const btn = _cloudEl('cloud-login-btn');
  const dot = _cloudEl('cloud-login-dot');
  if (dot) dot.style.display = _cloudLoggedIn ? '' : 'none';
  if (btn) {
    btn.title = _cloudLoggedIn ? '☁️ 已登录 (' + _cloudUsername + ') - 点击管理' : '云备份 - 点击登录';
  }
}

function openCloudLogin() {
  _cloudShow('cloud-login-overlay', true);
  if (_cloudLoggedIn) {
    _cloudShow('cloud-logged-in', true);
    _cloudShow('cloud-login-form', false);
    _cloudShow('cloud-register-form', false);
    _cloudEl('cloud-logged-username').textContent = '👤 ' + _cloudUsername;
    _cloudEl('cloud-sync-result').textContent = '';
    _refreshCloudInfo();
  } else {
    _cloudShow('cloud-logged-in', false);
    _cloudShow('cloud-login-form', true);
    _cloudShow('cloud-register-form', false);
    _cloudEl('cloud-login-username').value = '';
    _cloudEl('cloud-login-password').value = '';
    _cloudShow('cloud-login-error', false);
  }
}

function _formatCloudTime(text) {
  const d = new Date(text);
  if (isNaN(d.getTime())) return _cloudText(text);
  return d.toLocaleString('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

function _refreshCloudInfo() {
  _apiCall('cloud_info').then((info) => {
    let text = '暂无云端数据';
    if (info && info.ok && info.has_data && info.last_updated) {
      text = _formatCloudTime(info.last_updated);
      const size = Number(info.file_size);
      if (size) text += ' (' + (size / 1024).toFixed(1) + 'KB' + ')';
    }
    _cloudEl('cloud-last-sync-time').textContent = text;
    _cloudShow('cloud-last-sync', true);
  }, (e) => {
    console.error('获取云端信息失败:', _errText(e));
  });
}

function closeCloudLogin(event) {
  if (event && event.target !== event.currentTarget) return;
  _cloudShow('cloud-login-overlay', false);
}

function showCloudRegister() {
  _cloudShow('cloud-login-form', false);
  _cloudShow('cloud-register-form', true);
  _cloudEl('cloud-reg-username').value = '';
  _cloudEl('cloud-reg-password').value = '';
  _cloudEl('cloud-reg-password2').value = '';
  _cloudShow('cloud-reg-error', false);
  _cloudEl('cloud-login-title').textContent = '☁️ 注册新账号';
}

function showCloudLogin() {
  _cloudShow('cloud-register-form', false);
  _cloudShow('cloud-login-form', true);
  _cloudEl('cloud-login-title').textContent = '☁️ 云端备份';
  _cloudShow('cloud-login-error', false);
}

// Shared tail of login and registration. An answer that says ok may still
// leave nobody logged in (it carried no token): the program's status then
// decides the view and the name.
function _cloudAccountCall(method, name, password, errorId, fallback) {
  _cloudShow(errorId, false);
  return _apiCall(method, name, password).then((res) => {
    if (!res || res.ok !== true) {
      _cloudError(errorId, (res && res.error) ? _cloudText(res.error) : fallback);
      return undefined;
    }
    return _apiCall('cloud_get_status').then((st) => {
      st = st || {};
      _cloudLoggedIn = !!st.logged_in;
      _cloudUsername = _cloudText(st.username);
      updateCloudButton();
      if (_cloudLoggedIn) openCloudLogin();
      else _cloudError(errorId, fallback);
    }, (e) => {
      console.error('云备份状态获取失败:', _errText(e));
      _cloudError(errorId, fallback);
    });
  }, (e) => {
    _cloudError(errorId, '连接服务器失败: ' + _errText(e));
  });
}

function cloudDoLogin() {
  const name = _cloudEl('cloud-login-username').value.trim();
  const password = _cloudEl('cloud-login-password').value;
  if (!name) { _cloudError('cloud-login-error', '请输入用户名'); return Promise.resolve(); }
  if (!password) { _cloudError('cloud-login-error', '请输入密码'); return Promise.resolve(); }
  return _cloudAccountCall('cloud_login', name, password, 'cloud-login-error', '登录失败');
}

function cloudDoRegister() {
  const name = _cloudEl('cloud-reg-username').value.trim();
  const password = _cloudEl('cloud-reg-password').value;
  const password2 = _cloudEl('cloud-reg-password2').value;
  if (!name) { _cloudError('cloud-reg-error', '请输入用户名(2-20个字符)'); return Promise.resolve(); }
  if (!password) { _cloudError('cloud-reg-error', '请输入密码(至少4位)'); return Promise.resolve(); }
  if (password !== password2) { _cloudError('cloud-reg-error', '两次密码不一致'); return Promise.resolve(); }
  return _cloudAccountCall('cloud_register', name, password, 'cloud-reg-error', '注册失败');
}

function cloudLogout() {
  return _apiCall('cloud_logout').then((res) => {
    if (res && res.ok === true) {
      _cloudLoggedIn = false;
      _cloudUsername = '';
      updateCloudButton();
      openCloudLogin();
    }
  }, (e) => {
    showError('退出登录失败: ' + _errText(e));
  });
}

function _showProgress(on) { _cloudShow('cloud-progress-wrap', on); }

function _setButtonsEnabled(on) {
  for (const id of ['cloud-upload-btn', 'cloud-download-btn', 'cloud-logout-btn']) {
    const b = _cloudEl(id);
    if (b) b.disabled = !on;
  }
}

function _updateProgressBar(percent, message) {
  let p = Number(percent);
  if (!isFinite(p)) p = 0;
  _cloudEl('cloud-progress-bar').style.width = Math.max(0, Math.min(100, p)) + '%';
  _cloudEl('cloud-progress-pct').textContent = Math.round(p) + '%';
  _cloudEl('cloud-progress-label').textContent = _cloudText(message);
}

function _showSyncResult(ok, text) {
  const el = _cloudEl('cloud-sync-result');
  el.style.color = ok ? '#22c55e' : '#ef4444';
  el.textContent = (ok ? '✅ ' : '❌ ') + text;
}

function _endSync(ok, text) {
  _stopSyncPolling();
  _showProgress(false);
  _setButtonsEnabled(true);
  _showSyncResult(ok, text);
}

function _pollSyncProgress() {
  const direction = _syncingDirection;
  if (!direction || _syncPollBusy) return;
  const gen = _syncGen;
  const acked = _syncStartAcked;
  _syncPollBusy = true;
  _apiCall('get_sync_progress', direction).then((p) => {
    if (gen !== _syncGen) return;
    _syncPollBusy = false;
    if (!p || typeof p !== 'object' || Object.keys(p).length === 0) return;
    const stage = p.stage;
    if ((stage === 'done' || stage === 'error') && !acked) return;
    _updateProgressBar(p.percent, p.message);
    const msg = _cloudText(p.message);
    if (stage === 'done') {
      _endSync(true, msg || '操作成功');
      _refreshCloudInfo();
      if (direction === 'download') {
        setTimeout(() => {
          closeCloudLogin();
          _apiCall('get_state').then((state) => applyState(state), (e) => showError(_errText(e)));
        }, 1500);
      }
    } else if (stage === 'error') {
      _endSync(false, msg || '操作失败');
    }
  }, (e) => {
    if (gen === _syncGen) _syncPollBusy = false;
    console.error('轮询进度失败:', _errText(e));
  });
}

function _startSyncPolling(direction) {
  _stopSyncPolling();
  _syncingDirection = direction;
  _syncStartAcked = false;
  _showProgress(true);
  _setButtonsEnabled(false);
  _cloudEl('cloud-sync-result').textContent = '';
  _updateProgressBar(0, '开始...');
  _pollSyncProgress();
  _syncPollTimer = setInterval(_pollSyncProgress, 200);
}

function _stopSyncPolling() {
  if (_syncPollTimer !== null) clearInterval(_syncPollTimer);
  _syncPollTimer = null;
  _syncingDirection = null;
  _syncPollBusy = false;
  _syncGen++;
}

function _cloudStartTransfer(direction, method, failText) {
  _startSyncPolling(direction);
  const gen = _syncGen;
  return _apiCall(method).then((res) => {
    if (gen !== _syncGen) return;
    if (res && (res.ok === true || res.started === true)) {
      _syncStartAcked = true;
      return;
    }
    _endSync(false, (res && res.error) ? _cloudText(res.error) : failText);
  }, (e) => {
    if (gen !== _syncGen) return;
    _endSync(false, failText + ': ' + _errText(e));
  });
}

function cloudSyncUpload() { return _cloudStartTransfer('upload', 'cloud_upload', '上传失败'); }

function cloudSyncDownload() { return _cloudStartTransfer('download', 'cloud_download', '下载失败'); }
