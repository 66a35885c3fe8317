"use strict";
// The settings dialog: general settings, API configurations, MCP servers and
// the version check. Edits stay in the page until "保存" sends all of them.

let settingsOverlay = null;
let apiConfigs = [];
let _editingApiIndex = -1;
let mcpServers = [];
let _editingMcpIndex = -1;

// Which of the dialog's loads have answered, per opening. A list that never
// arrived is not saved back: sending what the page happens to hold would
// replace the program's whole list with a stale or empty one.
let _settingsGen = 0;
let _settingsLoad = null;

const _API_KEY_MASK = '••••••••';

function _stEl(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function _stId(id) { return document.getElementById(id); }

function _stStr(v) { return v === undefined || v === null ? '' : String(v); }

function _isActiveApi(c) {
  if (!c || typeof c !== 'object') return false;
  const v = c.is_active;
  return v === true || (typeof v === 'number' && v !== 0) || v === '1';
}

function _isEnabledMcp(s) { return !(s && s.enabled === false); }

function _mcpArgs(s) {
  return (s && Array.isArray(s.args)) ? s.args.map(_stStr) : [];
}

// The environment as the page holds it: a text of KEY=VALUE lines (a map,
// should one arrive, becomes such lines).
function _mcpEnvText(env) {
  if (env === undefined || env === null) return '';
  if (typeof env === 'object' && !Array.isArray(env)) {
    return Object.keys(env).map(function (k) { return k + '=' + _stStr(env[k]); }).join('\n');
  }
  return String(env);
}

function _mcpEnvNames(env) {
  const names = [];
  _mcpEnvText(env).split('\n').forEach(function (line) {
    if (line.trim() === '') return;
    const at = line.indexOf('=');
    if (at < 0) return;
    names.push(line.slice(0, at).trim());
  });
  return names;
}

function _stField(label, control, hint) {
  const group = _stEl('div', 'settings-field');
  const l = _stEl('label', 'settings-label', label);
  if (control.id) l.htmlFor = control.id;
  group.appendChild(l);
  group.appendChild(control);
  if (hint) group.appendChild(_stEl('div', 'settings-hint', hint));
  return group;
}

function _stInput(id, type, placeholder) {
  const i = document.createElement('input');
  i.id = id;
  i.type = type;
  i.className = 'settings-input';
  i.placeholder = placeholder;
  i.autocomplete = 'off';
  i.spellcheck = false;
  return i;
}

function _stTextarea(id, rows, placeholder) {
  const t = document.createElement('textarea');
  t.id = id;
  t.rows = rows;
  t.className = 'settings-input settings-textarea';
  t.placeholder = placeholder;
  t.spellcheck = false;
  return t;
}

function _stButton(className, text, onClick) {
  const b = _stEl('button', className, text);
  b.type = 'button';
  if (onClick) b.addEventListener('click', onClick);
  return b;
}

function _buildGeneralTab() {
  const tab = _stEl('div', 'settings-tab-panel');
  tab.id = 'tab-general';
  const theme = document.createElement('select');
  theme.id = 'setting-theme';
  theme.className = 'settings-input';
  [['system', '跟随系统'], ['light', '浅色模式'], ['dark', '深色模式']].forEach(function (o) {
    const opt = _stEl('option', '', o[1]);
    opt.value = o[0];
    theme.appendChild(opt);
  });
  theme.value = 'system';
  tab.appendChild(_stField('主题模式', theme, '选择界面主题，跟随系统会自动匹配操作系统设置'));
  tab.appendChild(_stField('角色设定', _stTextarea('setting-system-message', 4, '你是一个智能助手...'),
                         '系统提示词，定义 AI 的角色和行为'));
  return tab;
}

function _buildApiTab() {
  const tab = _stEl('div', 'settings-tab-panel');
  tab.id = 'tab-api';
  tab.style.display = 'none';
  tab.appendChild(_stEl('div', 'settings-intro', '管理多个 API 配置，可以随时切换当前使用的模型。'));
  const form = _stEl('div', 'settings-form');
  form.id = 'api-add-form';
  form.style.display = 'none';
  form.appendChild(_stField('配置名称', _stInput('api-new-name', 'text', '例如：本地 Ollama、OpenAI、DeepSeek')));
  form.appendChild(_stField('BASE_URL', _stInput('api-new-base-url', 'text', 'http://192.168.1.100:11434/v1'),
                          'OpenAI 格式 API 服务器地址'));
  form.appendChild(_stField('API_KEY', _stInput('api-new-api-key', 'password', 'sk-xxxxxxxx（本地模型可填 xx）'),
                          'API 密钥，格式如 sk-xxxxxxxx；本地模型可直接填写 xx'));
  form.appendChild(_stField('模型名称 (MODEL)', _stInput('api-new-model', 'text', 'gpt-4o 或 deepseek-chat'),
                          '使用的模型标识'));
  const actions = _stEl('div', 'settings-form-actions');
  actions.appendChild(_stButton('settings-btn-secondary', '取消', cancelAddApi));
  const ok = _stButton('settings-btn-primary', '保存', confirmAddApi);
  ok.id = 'api-confirm-btn';
  actions.appendChild(ok);
  form.appendChild(actions);
  tab.appendChild(form);
  const list = _stEl('div', 'settings-card-list');
  list.id = 'api-config-list';
  tab.appendChild(list);
  const add = _stButton('settings-add-btn', '＋ 添加 API 配置', showAddApiForm);
  add.id = 'api-add-btn';
  tab.appendChild(add);
  return tab;
}

function _buildMcpTab() {
  const tab = _stEl('div', 'settings-tab-panel');
  tab.id = 'tab-mcp';
  tab.style.display = 'none';
  tab.appendChild(_stEl('div', 'settings-intro', '配置 MCP 服务器，AI 将在需要时自动调用这些工具。'));
  const form = _stEl('div', 'settings-form');
  form.id = 'mcp-add-form';
  form.style.display = 'none';
  form.appendChild(_stField('服务器名称', _stInput('mcp-new-name', 'text', 'my-mcp-server')));
  form.appendChild(_stField('命令（Command）', _stInput('mcp-new-command', 'text', 'npx 或 uvx 或 python'),
                          '可执行文件路径，例如 npx、python、uvx'));
  form.appendChild(_stField('参数（Args，每行一个）',
                          _stTextarea('mcp-new-args', 3, '-y\n@modelcontextprotocol/server-filesystem\n/path/to/folder'),
                          '每行一个参数'));
  form.appendChild(_stField('环境变量（Env，每行一个 KEY=VALUE）',
                          _stTextarea('mcp-new-env', 3, 'API_KEY=your-api-key\nBASE_URL=https://api.example.com'),
                          '每行一个环境变量，格式为 KEY=VALUE'));
  const actions = _stEl('div', 'settings-form-actions');
  actions.appendChild(_stButton('settings-btn-secondary', '取消', cancelAddMcp));
  const ok = _stButton('settings-btn-primary', '添加', confirmAddMcp);
  ok.id = 'mcp-confirm-btn';
  actions.appendChild(ok);
  form.appendChild(actions);
  tab.appendChild(form);
  const list = _stEl('div', 'settings-card-list');
  list.id = 'mcp-server-list';
  tab.appendChild(list);
  const add = _stButton('settings-add-btn', '＋ 添加 MCP 服务器', showAddMcpForm);
  add.id = 'mcp-add-btn';
  tab.appendChild(add);
  const examples = _stEl('div', 'mcp-examples');
  examples.appendChild(_stEl('div', 'mcp-examples-title', '常用 MCP 示例：'));
  [['文件系统', 'npx -y @modelcontextprotocol/server-filesystem /path/to/folder'],
   ['网络搜索', 'npx -y @modelcontextprotocol/server-brave-search'],
   ['网页抓取', 'uvx mcp-server-fetch']].forEach(function (ex) {
    const row = _stEl('div', 'mcp-example');
    row.appendChild(_stEl('span', 'mcp-example-name', ex[0] + '：'));
    row.appendChild(_stEl('code', '', ex[1]));
    examples.appendChild(row);
  });
  tab.appendChild(examples);
  return tab;
}

function _buildAboutTab() {
  const tab = _stEl('div', 'settings-tab-panel about-panel');
  tab.id = 'tab-about';
  tab.style.display = 'none';
  tab.appendChild(_stEl('div', 'about-name', '✦ Tavrin'));
  const version = _stEl('div', 'about-version-line', 'v');
  const v = _stEl('span', '', '@APP_VERSION@');
  v.id = 'about-version';
  version.appendChild(v);
  tab.appendChild(version);
  const status = _stEl('div', 'about-update-status', '点击检查新版本');
  status.id = 'about-update-status';
  tab.appendChild(status);
  const detail = _stEl('div', 'about-update-detail');
  detail.id = 'about-update-detail';
  detail.style.display = 'none';
  tab.appendChild(detail);
  const btn = _stButton('settings-btn-primary about-check-btn', '检查更新', checkForUpdate);
  btn.id = 'about-check-update-btn';
  tab.appendChild(btn);
  const foot = _stEl('div', 'about-footer', 'AI可能出错，请勿完全依赖 ');
  foot.appendChild(document.createElement('br'));
  foot.appendChild(document.createTextNode('使用本工具产生的任何后果，由使用者自行承担。'));
  tab.appendChild(foot);
  return tab;
}

function openSettings() {
  if (settingsOverlay) return;
  const gen = ++_settingsGen;
  const load = { config: 'pending', api: 'pending', mcp: 'pending' };
  _settingsLoad = load;
  _editingApiIndex = -1;
  _editingMcpIndex = -1;

  const overlay = _stEl('div', 'settings-overlay');
  overlay.id = 'settings-overlay';
  const box = _stEl('div', 'settings-box settings-dialog');
  box.addEventListener('click', function (e) { e.stopPropagation(); });

  const head = _stEl('div', 'settings-header');
  head.appendChild(_stEl('div', 'settings-title', '⚙️ 设置'));
  const close = _stButton('settings-close', '×', closeSettings);
  close.title = '关闭';
  head.appendChild(close);
  box.appendChild(head);

  const tabs = _stEl('div', 'settings-tabs');
  [['general', '基本设置'], ['api', 'API 配置'], ['mcp', 'MCP 工具'], ['about', '关于']].forEach(function (t, i) {
    const b = _stButton('settings-tab' + (i === 0 ? ' active' : ''), t[1], function () { switchTab(t[0]); });
    b.dataset.tab = t[0];
    tabs.appendChild(b);
  });
  box.appendChild(tabs);

  const body = _stEl('div', 'settings-body');
  body.appendChild(_buildGeneralTab());
  body.appendChild(_buildApiTab());
  body.appendChild(_buildMcpTab());
  body.appendChild(_buildAboutTab());
  box.appendChild(body);

  const foot = _stEl('div', 'settings-footer');
  const err = _stEl('div', 'settings-save-error');
  err.id = 'settings-save-error';
  foot.appendChild(err);
  foot.appendChild(_stButton('settings-btn-secondary', '取消', closeSettings));
  const save = _stButton('settings-btn-primary', '保存', saveSettings);
  save.id = 'settings-save-btn';
  save.disabled = true;
  foot.appendChild(save);
  box.appendChild(foot);

  overlay.appendChild(box);
  document.body.appendChild(overlay);
  settingsOverlay = overlay;

  const current = function () { return settingsOverlay === overlay && gen === _settingsGen; };
  const settled = function (part, ok) {
    load[part] = ok ? 'ok' : 'failed';
    if (current() && load.config !== 'pending' && load.api !== 'pending' && load.mcp !== 'pending') {
      save.disabled = false;
    }
  };
  // A list that did not load is not saved, so its form closes with it: an
  // entry typed there could only be lost.
  const loadFailed = function (listId, addId, cancelForm, e) {
    if (!current()) return;
    cancelForm();
    const list = _stId(listId);
    if (list) {
      list.textContent = '';
      list.appendChild(_stEl('div', 'settings-load-error', '加载失败: ' + _errText(e)));
    }
    const add = _stId(addId);
    if (add) add.style.display = 'none';
  };

  _apiCall('get_config').then(function (cfg) {
    if (!current()) return;
    cfg = (cfg && typeof cfg === 'object') ? cfg : {};
    _stId('setting-system-message').value = _stStr(cfg.SYSTEM_MESSAGE);
    const mode = _stStr(cfg.THEME_MODE) || 'system';
    const sel = _stId('setting-theme');
    sel.value = mode;
    if (sel.value !== mode) sel.value = 'system';
    settled('config', true);
  }, function (e) {
    if (!current()) return;
    const tab = _stId('tab-general');
    if (tab) tab.insertBefore(_stEl('div', 'settings-load-error', '加载失败: ' + _errText(e)), tab.firstChild);
    settled('config', false);
  });

  _apiCall('get_api_configs').then(function (list) {
    if (!current()) return;
    apiConfigs = Array.isArray(list) ? list : [];
    renderApiConfigs();
    settled('api', true);
  }, function (e) {
    loadFailed('api-config-list', 'api-add-btn', cancelAddApi, e);
    if (current()) settled('api', false);
  });

  _apiCall('get_mcp_servers').then(function (list) {
    if (!current()) return;
    mcpServers = Array.isArray(list) ? list : [];
    renderMcpServers();
    settled('mcp', true);
  }, function (e) {
    loadFailed('mcp-server-list', 'mcp-add-btn', cancelAddMcp, e);
    if (current()) settled('mcp', false);
  });

  _apiCall('get_app_version').then(function (v) {
    if (!current()) return;
    _stId('about-version').textContent = _stStr(v) || '@APP_VERSION@';
  }, function () { /* keeps the built-in text */ });
}

function switchTab(name) {
  if (!settingsOverlay) return;
  settingsOverlay.querySelectorAll('.settings-tab').forEach(function (b) {
    b.classList.toggle('active', b.dataset.tab === name);
  });
  ['general', 'api', 'mcp', 'about'].forEach(function (t) {
    const panel = _stId('tab-' + t);
    if (panel) panel.style.display = t === name ? '' : 'none';
  });
}

function closeSettings() {
  if (!settingsOverlay) return;
  settingsOverlay.remove();
  settingsOverlay = null;
  _settingsLoad = null;
}

function _showSaveError(text) {
  showError(text);
  const line = _stId('settings-save-error');
  if (line) {
    line.textContent = text;
    line.title = text;
  }
}

// Whether a form is open and holds something its own button has not yet
// taken into the list: anything typed when adding, a changed field when
// editing. `values` reads the form's fields in the form its button stores.
function _formPending(formId, values, editing) {
  const form = _stId(formId);
  if (!form || form.style.display === 'none') return false;
  const typed = values();
  if (!editing) return typed.some(function (v) { return v !== ''; });
  return typed.some(function (v, i) { return v !== editing[i]; });
}

function _apiFormValues() {
  return ['api-new-name', 'api-new-base-url', 'api-new-api-key', 'api-new-model'].map(function (id) {
    return _stId(id).value.trim();
  });
}

function _mcpArgLines(text) {
  return text.split('\n').map(function (a) { return a.trim(); }).filter(function (a) { return a !== ''; });
}

function _mcpFormValues() {
  return [_stId('mcp-new-name').value.trim(), _stId('mcp-new-command').value.trim(),
          _mcpArgLines(_stId('mcp-new-args').value).join('\n'), _stId('mcp-new-env').value];
}

// The main save takes in what an open form holds, as the form's own button
// would, so an entry typed but not yet added is never dropped. False when a
// form refuses its input: its notice is up and that tab is shown.
function _applyPendingForms(load) {
  const api = apiConfigs[_editingApiIndex];
  const apiEditing = api && typeof api === 'object'
    ? [api.name, api.base_url, api.api_key, api.model].map(function (v) { return _stStr(v).trim(); })
    : null;
  if (load.api === 'ok' && _formPending('api-add-form', _apiFormValues, apiEditing) && !confirmAddApi()) {
    switchTab('api');
    return false;
  }
  const mcp = mcpServers[_editingMcpIndex];
  const mcpEditing = mcp && typeof mcp === 'object'
    ? [_stStr(mcp.name).trim(), _stStr(mcp.command).trim(), _mcpArgLines(_mcpArgs(mcp).join('\n')).join('\n'),
       _mcpEnvText(mcp.env)]
    : null;
  if (load.mcp === 'ok' && _formPending('mcp-add-form', _mcpFormValues, mcpEditing) && !confirmAddMcp()) {
    switchTab('mcp');
    return false;
  }
  return true;
}

function saveSettings() {
  if (!settingsOverlay) return;
  const overlay = settingsOverlay;
  const load = _settingsLoad || {};
  const saveBtn = _stId('settings-save-btn');
  if (saveBtn && saveBtn.disabled) return;
  if (!_applyPendingForms(load)) return;
  const theme = _stId('setting-theme').value;
  const prompt = _stId('setting-system-message').value;
  const errLine = _stId('settings-save-error');
  if (errLine) errLine.textContent = '';
  if (saveBtn) saveBtn.disabled = true;

  const skipped = Promise.resolve(undefined);
  const pApi = load.api === 'ok' ? _apiCall('save_api_configs', apiConfigs) : skipped;
  const pCfg = load.config === 'ok' ? _apiCall('save_config', { SYSTEM_MESSAGE: prompt, THEME_MODE: theme }) : skipped;
  const pMcp = load.mcp === 'ok' ? _apiCall('save_mcp_servers', mcpServers) : skipped;
  const settle = function (p) {
    return p.then(function (v) { return { ok: true, value: v }; }, function (e) { return { ok: false, error: e }; });
  };
  Promise.all([settle(pApi), settle(pCfg), settle(pMcp)]).then(function (r) {
    const open = settingsOverlay === overlay;
    if (open && saveBtn) saveBtn.disabled = false;
    const cfgSaved = load.config === 'ok' && r[1].ok && r[1].value === true;
    // The stored theme is the one the page shows, whatever else failed.
    if (cfgSaved) setTheme(theme);
    const rejected = r.find(function (x) { return !x.ok; });
    if (rejected) {
      _showSaveError('保存失败: ' + _errText(rejected.error));
      return;
    }
    if (load.config === 'ok' && !cfgSaved) {
      _showSaveError('保存设置失败');
      return;
    }
    if (load.api === 'ok' && r[0].value !== true) {
      _showSaveError('保存 API 配置失败');
      return;
    }
    if (load.mcp === 'ok' && r[2].value !== true) {
      _showSaveError('保存 MCP 服务器失败');
      return;
    }
    if (open) closeSettings();
  });
}

// API configurations

function renderApiConfigs() {
  const list = _stId('api-config-list');
  if (!list) return;
  list.textContent = '';
  apiConfigs.forEach(function (c, i) {
    c = (c && typeof c === 'object') ? c : {};
    const active = _isActiveApi(c);
    const card = _stEl('div', 'api-config-card' + (active ? ' active' : ''));
    const head = _stEl('div', 'config-card-head');
    head.appendChild(_stEl('span', 'config-card-name', _stStr(c.name) || '未命名'));
    if (active) head.appendChild(_stEl('span', 'api-active-badge', '● 当前使用'));
    const tools = _stEl('span', 'config-card-actions');
    const edit = _stButton('config-card-btn', '✎', function () { editApiConfig(i); });
    edit.title = '编辑';
    const del = _stButton('config-card-btn config-card-del', '×', function () { deleteApiConfig(i); });
    del.title = '删除';
    tools.appendChild(edit);
    tools.appendChild(del);
    head.appendChild(tools);
    card.appendChild(head);
    card.appendChild(_stEl('div', 'config-card-detail',
      'URL: ' + _stStr(c.base_url) + '\n' +
      'Key: ' + (_stStr(c.api_key) !== '' ? _API_KEY_MASK : '') + '\n' +
      'Model: ' + _stStr(c.model)));
    const use = active
      ? _stButton('api-use-btn in-use', '✓ 使用中')
      : _stButton('api-use-btn', '切换使用', function () { switchApiConfig(i); });
    use.disabled = active;
    card.appendChild(use);
    list.appendChild(card);
  });
}

function switchApiConfig(index) {
  if (index < 0 || index >= apiConfigs.length) return;
  apiConfigs.forEach(function (c, i) { if (c && typeof c === 'object') c.is_active = i === index ? 1 : 0; });
  renderApiConfigs();
}

function _openApiForm() {
  const form = _stId('api-add-form');
  const add = _stId('api-add-btn');
  if (form) form.style.display = '';
  if (add) add.style.display = 'none';
  const name = _stId('api-new-name');
  if (name) name.focus();
}

function clearApiForm() {
  ['api-new-name', 'api-new-base-url', 'api-new-api-key', 'api-new-model'].forEach(function (id) {
    const f = _stId(id);
    if (f) f.value = '';
  });
}

function showAddApiForm() {
  if (_editingApiIndex !== -1) {
    _editingApiIndex = -1;
    clearApiForm();
    const ok = _stId('api-confirm-btn');
    if (ok) ok.textContent = '保存';
  }
  _openApiForm();
}

function cancelAddApi() {
  const form = _stId('api-add-form');
  const add = _stId('api-add-btn');
  if (form) form.style.display = 'none';
  if (add) add.style.display = '';
  clearApiForm();
  _editingApiIndex = -1;
  const ok = _stId('api-confirm-btn');
  if (ok) ok.textContent = '保存';
}

function editApiConfig(index) {
  const c = apiConfigs[index];
  if (!c || typeof c !== 'object') return;
  _stId('api-new-name').value = _stStr(c.name);
  _stId('api-new-base-url').value = _stStr(c.base_url);
  _stId('api-new-api-key').value = _stStr(c.api_key);
  _stId('api-new-model').value = _stStr(c.model);
  _editingApiIndex = index;
  _openApiForm();
  _stId('api-confirm-btn').textContent = '保存修改';
}

function confirmAddApi() {
  const name = _stId('api-new-name').value.trim();
  const baseUrl = _stId('api-new-base-url').value.trim();
  const key = _stId('api-new-api-key').value.trim();
  const model = _stId('api-new-model').value.trim();
  if (!name) { showAlert('提示', '请填写配置名称'); return false; }
  if (!baseUrl) { showAlert('提示', '请填写 BASE_URL'); return false; }
  if (!model) { showAlert('提示', '请填写模型名称'); return false; }
  const record = { name: name, base_url: baseUrl, api_key: key, model: model, is_active: 0 };
  const index = _editingApiIndex;
  if (index >= 0 && index < apiConfigs.length) {
    record.is_active = _isActiveApi(apiConfigs[index]) ? 1 : 0;
    apiConfigs[index] = record;
  } else {
    if (!apiConfigs.some(_isActiveApi)) record.is_active = 1;
    apiConfigs.push(record);
  }
  renderApiConfigs();
  cancelAddApi();
  return true;
}

function deleteApiConfig(index) {
  const c = apiConfigs[index];
  if (c === undefined) return;
  const name = _stStr(c && c.name);
  showConfirm('删除 API 配置',
              '确定删除「<b>' + escapeHtml(name) + '</b>」吗？<br>删除后无法恢复此配置。', '删除')
    .then(function (yes) {
      if (!yes) return;
      // The list may have been redrawn while the question was open.
      const at = apiConfigs.indexOf(c);
      if (at < 0) return;
      const wasActive = _isActiveApi(c);
      apiConfigs.splice(at, 1);
      if (wasActive && apiConfigs.length > 0) {
        apiConfigs.forEach(function (x, i) { if (x && typeof x === 'object') x.is_active = i === 0 ? 1 : 0; });
      }
      if (_editingApiIndex === at) cancelAddApi();
      else if (_editingApiIndex > at) _editingApiIndex--;
      renderApiConfigs();
    });
}

// MCP servers

function renderMcpServers() {
  const list = _stId('mcp-server-list');
  if (!list) return;
  list.textContent = '';
  mcpServers.forEach(function (s, i) {
    s = (s && typeof s === 'object') ? s : {};
    const card = _stEl('div', 'mcp-server-card');
    const head = _stEl('div', 'config-card-head');
    const check = document.createElement('input');
    check.type = 'checkbox';
    check.className = 'mcp-enable';
    check.title = '启用/禁用';
    check.checked = _isEnabledMcp(s);
    check.addEventListener('change', function () { toggleMcpServer(i, check.checked); });
    head.appendChild(check);
    head.appendChild(_stEl('span', 'config-card-name', _stStr(s.name) || '未命名'));
    const tools = _stEl('span', 'config-card-actions');
    const edit = _stButton('config-card-btn', '✎', function () { editMcpServer(i); });
    edit.title = '编辑';
    const del = _stButton('config-card-btn config-card-del', '×', function () { deleteMcpServer(i); });
    del.title = '删除';
    tools.appendChild(edit);
    tools.appendChild(del);
    head.appendChild(tools);
    card.appendChild(head);
    let detail = _stStr(s.command) + ' ' + _mcpArgs(s).join(' ');
    const names = _mcpEnvNames(s.env);
    if (_mcpEnvText(s.env).trim() !== '') detail += '\nEnv:\n' + names.join('\n');
    card.appendChild(_stEl('div', 'config-card-detail', detail));
    const area = _stEl('div', 'mcp-tools', '加载中...');
    area.id = 'mcp-tools-' + i;
    card.appendChild(area);
    list.appendChild(card);
    _loadMcpTools(_stStr(s.name), area);
  });
}

// Fills the tool area it was given; an area that a later redraw replaced is
// detached and the late answer lands nowhere.
function _loadMcpTools(name, area) {
  _apiCall('get_mcp_tools_for_server', name).then(function (tools) {
    area.textContent = '';
    area.classList.remove('failed');
    const names = Array.isArray(tools) ? tools : [];
    if (names.length === 0) {
      area.appendChild(_stEl('span', 'mcp-tools-empty', '（无可用工具）'));
      return;
    }
    names.forEach(function (t) { area.appendChild(_stEl('span', 'mcp-tool-tag', _stStr(t))); });
  }, function () {
    area.textContent = '';
    area.classList.add('failed');
    area.appendChild(_stEl('span', 'mcp-tools-failed', '加载失败'));
  });
}

function toggleMcpServer(index, enabled) {
  const s = mcpServers[index];
  if (s && typeof s === 'object') s.enabled = !!enabled;
}

function deleteMcpServer(index) {
  const s = mcpServers[index];
  if (s === undefined) return;
  const name = _stStr(s && s.name);
  showConfirm('删除 MCP 服务器',
              '确定删除「<b>' + escapeHtml(name) + '</b>」吗？<br>删除后需要重新配置才能使用。', '删除')
    .then(function (yes) {
      if (!yes) return;
      const at = mcpServers.indexOf(s);
      if (at < 0) return;
      mcpServers.splice(at, 1);
      if (_editingMcpIndex === at) cancelAddMcp();
      else if (_editingMcpIndex > at) _editingMcpIndex--;
      renderMcpServers();
    });
}

function _openMcpForm() {
  const form = _stId('mcp-add-form');
  const add = _stId('mcp-add-btn');
  if (form) form.style.display = '';
  if (add) add.style.display = 'none';
  const name = _stId('mcp-new-name');
  if (name) name.focus();
}

function clearMcpForm() {
  ['mcp-new-name', 'mcp-new-command', 'mcp-new-args', 'mcp-new-env'].forEach(function (id) {
    const f = _stId(id);
    if (f) f.value = '';
  });
}

function editMcpServer(index) {
  const s = mcpServers[index];
  if (!s || typeof s !== 'object') return;
  _stId('mcp-new-name').value = _stStr(s.name);
  _stId('mcp-new-command').value = _stStr(s.command);
  _stId('mcp-new-args').value = _mcpArgs(s).join('\n');
  _stId('mcp-new-env').value = _mcpEnvText(s.env);
  _editingMcpIndex = index;
  _openMcpForm();
  _stId('mcp-confirm-btn').textContent = '保存修改';
}

function showAddMcpForm() {
  if (_editingMcpIndex !== -1) {
    _editingMcpIndex = -1;
    clearMcpForm();
    const ok = _stId('mcp-confirm-btn');
    if (ok) ok.textContent = '添加';
  }
  _openMcpForm();
}

function cancelAddMcp() {
  const form = _stId('mcp-add-form');
  const add = _stId('mcp-add-btn');
  if (form) form.style.display = 'none';
  if (add) add.style.display = '';
  clearMcpForm();
  _editingMcpIndex = -1;
  const ok = _stId('mcp-confirm-btn');
  if (ok) ok.textContent = '添加';
}

function confirmAddMcp() {
  const name = _stId('mcp-new-name').value.trim();
  if (!name) { showAlert('提示', '请填写服务器名称'); return false; }
  const command = _stId('mcp-new-command').value.trim();
  if (!command) { showAlert('提示', '请填写命令'); return false; }
  const args = _mcpArgLines(_stId('mcp-new-args').value);
  const record = { name: name, enabled: true, command: command, args: args, env: _stId('mcp-new-env').value };
  const index = _editingMcpIndex;
  if (index >= 0 && index < mcpServers.length) mcpServers[index] = record;
  else mcpServers.push(record);
  renderMcpServers();
  cancelAddMcp();
  return true;
}

// About

function checkForUpdate() {
  const btn = _stId('about-check-update-btn');
  const status = _stId('about-update-status');
  const detail = _stId('about-update-detail');
  if (!btn || !status || !detail) return;
  btn.disabled = true;
  btn.textContent = '⏳ 检查中...';
  status.textContent = '正在连接更新服务器...';
  status.style.color = '';
  detail.style.display = 'none';
  _apiCall('check_update').then(function (r) {
    r = (r && typeof r === 'object') ? r : {};
    if (r.ok === true && r.has_update === true) {
      status.textContent = '🆕 发现新版本 ' + _stStr(r.latest_version);
      status.style.color = '#f59e0b';
      const notes = _stStr(r.release_notes);
      if (notes !== '') {
        detail.textContent = '';
        detail.appendChild(_stEl('b', '', '更新内容：'));
        detail.appendChild(document.createElement('br'));
        detail.appendChild(_stEl('span', 'about-notes', notes));
        detail.style.display = '';
      }
      const url = _stStr(r.download_url).trim();
      if (url !== '' && _isOpenableUrl(url)) {
        btn.textContent = '📥 下载新版本';
        btn.disabled = false;
        // From now on the button downloads; it no longer checks.
        btn.removeEventListener('click', checkForUpdate);
        btn.addEventListener('click', function () { _openExternal(url); });
      } else {
        btn.textContent = '🆕 发现新版本';
        btn.disabled = true;
      }
    } else if (r.ok === true) {
      status.textContent = '✅ 当前已是最新版本 (v' + _stStr(r.current_version) + ')';
      btn.textContent = '✅ 已是最新';
      btn.disabled = true;
      setTimeout(function () {
        btn.textContent = '🔄 检查更新';
        btn.disabled = false;
      }, 3000);
    } else {
      status.textContent = '❌ ' + (_stStr(r.error) || '检查失败');
      btn.textContent = '🔄 重试';
      btn.disabled = false;
    }
  }, function (e) {
    status.textContent = '❌ 检查更新失败: ' + _errText(e);
    btn.textContent = '🔄 重试';
    btn.disabled = false;
  });
}
