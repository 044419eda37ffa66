// The profile editor's dialogs: the folder tree of a side, loaded from the
// server one folder per click, and the internet settings of a side's
// protocol. Both post the editor's current form first, so the session's
// browse profile is what the user sees in the editor, saved or not. Every
// text from the server is shown as text, never as markup.
'use strict';

(function () {
  const EditorForm = 'orbapp_profile_editor_form';
  // The program's URL form of a login: user, separator, password, marker.
  const UserPasswordSeparator = '+.}#:${-';
  const LoginMarker = '{.:CRED:.}';
  // Bounds of the waits: a root listing answers "RETRY" about twice a second.
  const RootTries = 1200;
  const RetryPauseMs = 250;

  const editor = () => window.QvEditor;
  const token = () => (editor() && editor().token && editor().token()) || sessionStorage.getItem('qv-token') || '';
  const values = () => Object.assign({}, editor() ? editor().values() : {});
  const setValue = (key, value) => editor() && editor().setValue(key, value);
  const sideName = (side) => (side === 'Right' ? 'Right' : 'Left');

  function el(tag, props, ...children) {
    const e = document.createElement(tag);
    Object.assign(e, props || {});
    for (const c of children) e.append(c);
    return e;
  }

  async function postSettings(fields) {
    const r = await fetch('post_profilesettings.php', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: JSON.stringify(fields),
    });
    return r.text();
  }

  // The internet settings the dialog kept in the editor's form for a side:
  // { protocol, keys } or null.
  function keptSettings(v, side) {
    try {
      const k = JSON.parse(v[side + 'InternetSettings'] || 'null');
      return k && k.protocol && k.keys ? k : null;
    } catch (err) {
      return null;
    }
  }

  const controlKeys = (v, action) => ({
    token: token(),
    // A browse profile is never stored: a form without a name yet browses
    // under a stand-in one.
    ProfileName: v.ProfileName || '(new profile)',
    OriginalProfileName: v.OriginalProfileName || '',
    Action: action,
  });

  // The editor's form as the session's browse profile, with the internet
  // settings kept for both sides applied over it.
  async function postBrowseProfile() {
    const v = values();
    const base = controlKeys(v, 'Browse');
    let reply = await postSettings(Object.assign({}, v, base, { FormName: EditorForm }));
    if (reply !== 'Inserted') throw new Error(reply);
    for (const side of ['Left', 'Right']) {
      const kept = keptSettings(v, side);
      if (!kept) continue;
      const form = 'internet_settings_' + side.toUpperCase() + '_' + kept.protocol;
      reply = await postSettings(Object.assign({}, kept.keys, base, { FormName: form }));
      if (reply !== 'Inserted') throw new Error(reply);
    }
  }

  function freeListing(beacon) {
    const url = 'post_freebrowsedummy.php?' + new URLSearchParams({ token: token() });
    if (beacon && navigator.sendBeacon) return navigator.sendBeacon(url);
    return fetch(url, { method: 'POST', keepalive: true }).catch(() => {});
  }

  // ---- paths ----

  // scheme, user, password, host and folder of a path in the program's URL
  // form; null for a local path.
  function splitUrl(path) {
    const at = (path || '').indexOf('://');
    if (at < 0) return null;
    const u = { scheme: path.slice(0, at + 3), user: '', password: '', host: '', folder: '' };
    let rest = path.slice(at + 3);
    const m = rest.indexOf(LoginMarker);
    if (m >= 0) {
      const login = rest.slice(0, m);
      const s = login.indexOf(UserPasswordSeparator);
      u.user = s >= 0 ? login.slice(0, s) : login;
      u.password = s >= 0 ? login.slice(s + UserPasswordSeparator.length) : '';
      rest = rest.slice(m + LoginMarker.length);
    } else {
      const slash = rest.indexOf('/');
      const a = rest.lastIndexOf('@', slash < 0 ? rest.length : slash);
      if (a >= 0) {
        const login = rest.slice(0, a);
        const c = login.indexOf(':');
        u.user = c >= 0 ? login.slice(0, c) : login;
        u.password = c >= 0 ? login.slice(c + 1) : '';
        rest = rest.slice(a + 1);
      }
    }
    const slash = rest.indexOf('/');
    u.host = slash < 0 ? rest : rest.slice(0, slash);
    u.folder = slash < 0 ? '' : rest.slice(slash);
    return u;
  }

  function joinUrl(u, withLogin) {
    const login = withLogin && (u.user || u.password) ? u.user + UserPasswordSeparator + u.password + LoginMarker : '';
    return u.scheme + login + u.host + '/' + u.folder.replace(/^\/+/, '');
  }

  const LoneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
  const withSlash = (p) => (p.endsWith('/') ? p : p + '/');

  // The side's path as the editor shows it.
  function sidePath(v, side) {
    return v[side + 'PathDisplay'] || v[side + 'Path'] || '';
  }

  // Writes a folder the tree chose into the side's two path keys: the
  // stored one keeps the login the form had.
  function writeFolder(side, folder) {
    const v = values();
    const chosen = withSlash(folder);
    const to = splitUrl(chosen);
    if (!to) {
      setValue(side + 'Path', chosen);
      setValue(side + 'PathDisplay', chosen);
      return;
    }
    const from = splitUrl(v[side + 'Path'] || '') || {};
    setValue(side + 'Path', joinUrl(Object.assign({}, to, { user: from.user || '', password: from.password || '' }), true));
    setValue(side + 'PathDisplay', joinUrl(to, false));
  }

  // ---- the folder tree ----

  let tree = null; // the open folder dialog's state

  function folderDialog() {
    let d = document.getElementById('qv-folder-dialog');
    if (d) return d;
    d = el('dialog', { id: 'qv-folder-dialog', className: 'qv-dialog' },
      el('h3', { id: 'qv-folder-title' }),
      el('p', { id: 'qv-folder-status', className: 'qv-status' }),
      el('ul', { id: 'qv-folder-tree', className: 'qv-tree' }),
      el('p', { id: 'qv-folder-error', className: 'error', role: 'alert' }),
      el('p', {}, 'Chosen: ', el('span', { id: 'qv-folder-chosen' })),
      el('div', { className: 'qv-buttons' },
        el('button', { id: 'qv-folder-ok', type: 'button', textContent: 'OK', disabled: true }),
        el('button', { id: 'qv-folder-cancel', type: 'button', textContent: 'Cancel' })));
    document.body.append(d);
    d.querySelector('#qv-folder-ok').onclick = () => {
      // Bytes that are no UTF-8 come as lone surrogates, which the profile
      // store cannot keep: such a side's path would name another folder.
      if (tree && tree.chosen && LoneSurrogate.test(tree.chosen.path))
        return showError('The folder\'s name is not UTF-8: a profile cannot keep it as its side\'s path.');
      closeTree(true);
    };
    d.querySelector('#qv-folder-cancel').onclick = () => closeTree(false);
    d.addEventListener('cancel', (e) => {
      e.preventDefault();
      closeTree(false);
    });
    return d;
  }

  function showError(text) {
    document.getElementById('qv-folder-error').textContent = text;
  }

  // A listing's reply: the parsed array, or an Error with the server's text.
  function parseListing(text) {
    if (text.startsWith('[')) {
      try {
        const a = JSON.parse(text);
        if (Array.isArray(a)) return a;
      } catch (err) {
        // not JSON: shown as the error it is
      }
    }
    return new Error(text === 'CANCELED' ? 'The listing was stopped.' : text || 'No reply from the server.');
  }

  async function fetchListing(url, t) {
    const r = await fetch(url, { signal: t.abort.signal });
    return r.text();
  }

  function placeholderOf(item) {
    const kids = item.items || [];
    return kids.length === 1 && kids[0].label === 'Loading...' && typeof kids[0].value === 'string' ? kids[0].value : '';
  }

  const joinChild = (parent, name) => (parent.endsWith('/') ? parent : parent + '/') + name;

  // One node of the tree; its children come on demand from its placeholder.
  function addNode(t, list, item, path) {
    const li = el('li', { className: 'qv-node' });
    li.setAttribute('role', 'treeitem');
    li.dataset.path = path;
    const url = placeholderOf(item);
    const isLink = !url && Array.isArray(item.items) && item.items.length === 0 && list !== t.top;
    const toggle = el('button', { type: 'button', className: 'qv-toggle', textContent: url ? '▸' : ' ' });
    toggle.disabled = !url;
    const label = el('span', { className: 'qv-label', textContent: item.label });
    li.append(toggle, label);
    const node = { li, path, url, loaded: false, loading: false, children: null, label: item.label };
    li.qvNode = node;
    if (isLink) {
      li.classList.add('qv-link');
      label.title = 'A link: shown, never entered';
      li.append(el('span', { className: 'qv-note', textContent: ' (link)' }));
    } else {
      label.tabIndex = 0;
      label.onclick = () => choose(t, node);
      label.onkeydown = (e) => {
        if (e.key !== 'Enter' && e.key !== ' ') return;
        e.preventDefault();
        choose(t, node);
      };
    }
    toggle.onclick = () => expand(t, node);
    list.append(li);
    return node;
  }

  function fillChildren(t, node, items) {
    const ul = el('ul', { className: 'qv-children' });
    ul.setAttribute('role', 'group');
    node.children = items.map((item) => addNode(t, ul, item, joinChild(node.path, item.label)));
    if (!items.length) ul.append(el('li', { className: 'qv-empty', textContent: 'No folders' }));
    node.li.append(ul);
    node.loaded = true;
    node.li.setAttribute('aria-expanded', 'true');
    node.li.querySelector('.qv-toggle').textContent = '▾';
  }

  // Opens a folder: one listing per click, "Loading…" meanwhile.
  async function expand(t, node) {
    if (t.closed || node.loading || !node.url) return;
    if (node.loaded) {
      const ul = node.li.querySelector(':scope > ul');
      ul.hidden = !ul.hidden;
      node.li.setAttribute('aria-expanded', String(!ul.hidden));
      node.li.querySelector('.qv-toggle').textContent = ul.hidden ? '▸' : '▾';
      return;
    }
    node.loading = true;
    for (const u of node.li.querySelectorAll(':scope > ul.qv-failed')) u.remove();
    const row = el('ul', { className: 'qv-children' }, el('li', { className: 'qv-loading', textContent: 'Loading…' }));
    node.li.append(row);
    let result;
    try {
      result = parseListing(await fetchListing(node.url, t));
    } catch (err) {
      result = err;
    }
    row.remove();
    node.loading = false;
    if (t.closed) return;
    if (result instanceof Error) {
      // An error is shown as one, never as an empty folder; another click
      // asks again.
      node.li.append(el('ul', { className: 'qv-children qv-failed' },
        el('li', { className: 'error qv-node-error', textContent: result.message })));
      showError(result.message);
      return;
    }
    showError('');
    fillChildren(t, node, result);
  }

  function choose(t, node) {
    if (t.chosen) t.chosen.li.classList.remove('qv-chosen');
    t.chosen = node;
    node.li.classList.add('qv-chosen');
    document.getElementById('qv-folder-chosen').textContent = node.path;
    document.getElementById('qv-folder-ok').disabled = false;
  }

  // The root: asked again while the server says "RETRY" with its status.
  async function listRoot(t, path) {
    const q = new URLSearchParams({ path, token: token(), isroot: 'true', side: t.side.toLowerCase() });
    const status = document.getElementById('qv-folder-status');
    for (let i = 0; i < RootTries && !t.closed; ++i) {
      const text = await fetchListing('directorylisting.htm?' + q, t);
      if (!text.startsWith('RETRY: ')) return parseListing(text);
      status.textContent = text.slice(7);
      await new Promise((r) => setTimeout(r, RetryPauseMs));
    }
    return new Error('The listing did not finish.');
  }

  // Opens the tree down to the folder the side has now, one level at a time.
  async function openDownTo(t, root, target) {
    let node = root;
    const rest = target.startsWith(root.path) ? target.slice(root.path.length) : '';
    for (const name of rest.split('/').filter((s) => s)) {
      if (t.closed || !node.loaded) return;
      const next = (node.children || []).find((c) => c.label === name);
      if (!next) break;
      node = next;
      if (!node.url) break;
      await expand(t, node);
    }
    if (t.closed) return;
    // Chosen once it is open: what the side has now is the first choice.
    if (node !== root) choose(t, node);
    node.li.scrollIntoView({ block: 'nearest' });
  }

  async function pickFolder(sideArg) {
    if (tree) closeTree(false);
    const side = sideName(sideArg);
    const d = folderDialog();
    const t = { side, closed: false, abort: new AbortController(), chosen: null, resolve: null };
    tree = t;
    const done = new Promise((r) => (t.resolve = r));
    d.querySelector('#qv-folder-title').textContent = 'Choose the ' + side.toLowerCase() + ' folder';
    document.getElementById('qv-folder-status').textContent = 'Loading…';
    document.getElementById('qv-folder-chosen').textContent = '';
    document.getElementById('qv-folder-ok').disabled = true;
    showError('');
    const ul = document.getElementById('qv-folder-tree');
    ul.replaceChildren();
    ul.setAttribute('role', 'tree');
    t.top = ul;
    d.showModal();
    try {
      await postBrowseProfile();
      if (t.closed) return done;
      const current = sidePath(values(), side);
      const remote = splitUrl(current);
      // Local folders are listed from "/" down, a remote side from its server.
      const result = await listRoot(t, remote ? current : '/');
      if (t.closed) return done;
      document.getElementById('qv-folder-status').textContent = '';
      if (result instanceof Error) {
        showError(result.message);
        return done;
      }
      for (const item of result) {
        const top = addNode(t, ul, item, item.label);
        top.url = '';
        fillChildren(t, top, item.items || []);
        const target = remote ? joinUrl(Object.assign({}, remote, { user: '', password: '' }), false) : current;
        await openDownTo(t, top, target);
      }
    } catch (err) {
      if (!t.closed) {
        document.getElementById('qv-folder-status').textContent = '';
        showError(err.message || String(err));
      }
    }
    return done;
  }

  function closeTree(ok) {
    const t = tree;
    if (!t) return;
    tree = null;
    t.closed = true;
    t.abort.abort();
    freeListing(false);
    const d = document.getElementById('qv-folder-dialog');
    if (d && d.open) d.close();
    if (ok && t.chosen) {
      writeFolder(t.side, t.chosen.path);
      t.resolve(withSlash(t.chosen.path));
    } else {
      t.resolve(null);
    }
  }

  // Leaving the page ends a listing in progress too.
  window.addEventListener('pagehide', () => {
    if (tree) {
      tree.closed = true;
      tree.abort.abort();
      freeListing(true);
      tree = null;
    }
  });

  // ---- internet settings ----

  const Protocols = ['FTP', 'SSH', 'WebDAV', 'HTTP', 'Amazon S3', 'Azure', 'Glacier', 'RSync', 'Google Drive',
    'OneDrvNew', 'OneDriveDE', 'OneDrive for Business', 'Amazon Cloud Drive', 'DropBoxV2', 'Box', 'Hubic',
    'SugarSync', 'Rackspace', 'MediaFire', 'B2', 'Mega'];
  const ProtocolSchemes = { FTP: 'ftp://', SSH: 'sftp://', WebDAV: 'https://' };
  const SchemeProtocols = { 'ftp://': 'FTP', 'sftp://': 'SSH', 'http://': 'WebDAV', 'https://': 'WebDAV', 's3://': 'Amazon S3' };

  // The radio names the dialogs offer (TLS below 1.2 is not offered).
  const Radios = {
    internet_protocol_FTP_Security_Mode_Group: [
      ['rbIntProtSet_FTP_Security_security_none', 'No TLS'],
      ['rbIntProtSet_FTP_Security_security_implisit_tsl', 'Implicit TLS'],
      ['rbIntProtSet_FTP_Security_security_explisit_tsl', 'Explicit TLS']],
    internet_protocol_FTP_Auth_Cmd_Group: [
      ['rbIntProtSet_FTP_Security_auto', 'Automatic'], ['rbIntProtSet_FTP_Security_TLS', 'AUTH TLS'],
      ['rbIntProtSet_FTP_Security_SSL', 'AUTH SSL'], ['rbIntProtSet_FTP_Security_TLSC', 'AUTH TLS-C'],
      ['rbIntProtSet_FTP_Security_TLSP', 'AUTH TLS-P']],
    internet_protocol_FTP_Version_Group: [['rbIntProtSet_FTP_Security_TLSv_1_1_2', 'TLS 1.2 or newer']],
    IntProtSet_WebDAV_Version_Group: [['rbIntProtSet_WebDAV_Security_TLSv_1_1_2', 'TLS 1.2 or newer']],
    internet_protocol_HTTP_Version_Group: [['rbIntProtSet_HTTP_Security_TLSv_1_1_2', 'TLS 1.2 or newer']],
    IntProtSet_AmazonS3_Version_Group: [['rbIntProtSet_AmazonS3_Security_None', 'No TLS'], ['rbIntProtSet_AmazonS3_Security_TLS', 'TLS']],
    IntProtSet_Azure_Version_Group: [['rbIntProtSet_Azure_Security_None', 'No TLS'], ['rbIntProtSet_Azure_Security_TLS', 'TLS']],
    IntProtSet_Glacier_Security_Mode_Group: [['rbIntProtSet_Glacier_Security_None', 'No TLS'], ['rbIntProtSet_Glacier_Security_TLS', 'TLS']],
  };
  const Choices = {
    LibraryComboIndex: { FTP: ['Library 1', 'Library 2', 'Library 3'], SSH: ['SFTP', 'SCP', 'Shell commands'] },
    CharsetComboIndex: ['Automatic', 'UTF-8', 'ANSI'],
  };
  // Keys the save does not read: shown, not editable.
  const ShownOnly = /(_Security_(SSH_)?(username_password|keyboard|certificate)|_cbAutomaticWinCompatible)$/;

  function protocolOf(v, side) {
    const p = (v[side + 'PathDisplay'] || v[side + 'Path'] || '').toLowerCase();
    for (const [scheme, name] of Object.entries(SchemeProtocols)) if (p.startsWith(scheme)) return name;
    const named = v[side + 'ProtocolName'];
    return named && named !== 'local' ? named : 'FTP';
  }

  function inetDialog() {
    let d = document.getElementById('qv-inet-dialog');
    if (d) return d;
    d = el('dialog', { id: 'qv-inet-dialog', className: 'qv-dialog' },
      el('h3', { id: 'qv-inet-title' }),
      el('label', {}, 'Protocol ', el('select', { id: 'qv-inet-protocol' })),
      el('form', { id: 'qv-inet-form', method: 'dialog' }),
      el('p', { id: 'qv-inet-error', className: 'error', role: 'alert' }),
      el('div', { className: 'qv-buttons' },
        el('button', { id: 'qv-inet-ok', type: 'button', textContent: 'OK' }),
        el('button', { id: 'qv-inet-cancel', type: 'button', textContent: 'Cancel' })));
    const sel = d.querySelector('#qv-inet-protocol');
    for (const p of Protocols) sel.append(el('option', { value: p, textContent: p }));
    document.body.append(d);
    return d;
  }

  function fieldFor(key, value, protocol) {
    const id = 'qv-inet-' + key.replace(/[^A-Za-z0-9_-]/g, '_');
    const label = el('label', { className: 'qv-field' }, el('span', { textContent: QvLabels.internet(key) }));
    let input;
    const radios = Radios[key];
    const lib = key.endsWith('_LibraryComboIndex') ? Choices.LibraryComboIndex[protocol] : null;
    const charset = key.endsWith('_CharsetComboIndex') ? Choices.CharsetComboIndex : null;
    const certs = key.endsWith('CertificateComboIndex') && certificateNames.length ? certificateNames : null;
    if (value === 'true' || value === 'false') {
      input = el('input', { type: 'checkbox', checked: value === 'true' });
    } else if (radios) {
      input = el('select');
      if (!radios.some(([n]) => n === value)) input.append(el('option', { value, textContent: value ? value : '(not set)' }));
      for (const [n, text] of radios) input.append(el('option', { value: n, textContent: text }));
      input.value = value;
    } else if (lib || charset || certs) {
      input = el('select');
      (lib || charset || certs).forEach((text, i) => input.append(el('option', { value: String(i), textContent: text })));
      if (![...input.options].some((o) => o.value === value)) input.append(el('option', { value, textContent: value }));
      input.value = value;
    } else if (/CustomReplacements/.test(key)) {
      input = el('textarea', { rows: 3, value });
    } else if (/[Pp]assword$/.test(key)) {
      // Not filled by the browser's password manager: it would post the web
      // GUI's own login, or an older password, over the side's.
      input = el('input', { type: 'password', value, autocomplete: 'new-password' });
    } else {
      input = el('input', { type: 'text', value });
    }
    input.name = key;
    input.id = id;
    if (ShownOnly.test(key)) input.disabled = true;
    label.append(input);
    return label;
  }

  async function loadInternetSettings(v, side, protocol) {
    const q = {
      token: token(),
      ProfileName: v.OriginalProfileName || v.ProfileName || '',
      LeftOrRight: side.toUpperCase(),
      ProtocolName: protocol,
    };
    const r = await fetch('internet_settings.php?qry=' + encodeURIComponent(JSON.stringify(q)));
    const text = await r.text();
    let reply;
    try {
      reply = JSON.parse(text);
    } catch (err) {
      throw new Error(text || 'No reply from the server.');
    }
    if (reply && reply.session_timeout) throw new Error('The session ended: log in again.');
    const o = Array.isArray(reply) ? reply[0] : reply;
    if (!o || typeof o !== 'object') throw new Error('No internet settings for ' + protocol + '.');
    return o;
  }

  // The URL keys of a group: shown from the editor's path, never read by
  // the save; OK writes them back into the side's path.
  const urlKey = (o, part) => Object.keys(o).find((k) => k.endsWith('_' + part) && k.startsWith('internet_protocol_'));

  // The program's client certificates, position 0 "none": the choices of
  // a dialog's certificate index.
  let certificateNames = [];
  async function loadCertificateNames() {
    try {
      const r = await fetch('get_global_variables', { headers: { token: token() } });
      const g = JSON.parse(await r.text());
      certificateNames = String(g.certificate_names || '').split(/\r\n|\r|\n/);
    } catch (err) {
      certificateNames = [];
    }
  }

  async function renderInternet(d, side, protocol) {
    const v = values();
    // The last opening's fields go at once: none is shown or read as this one's.
    const form = d.querySelector('#qv-inet-form');
    form.replaceChildren(el('p', { className: 'qv-loading', textContent: 'Loading…' }));
    await loadCertificateNames();
    const o = await loadInternetSettings(v, side, protocol);
    const kept = keptSettings(v, side);
    if (kept && kept.protocol === protocol) Object.assign(o, kept.keys);
    let path = splitUrl(v[side + 'Path'] || '') || splitUrl(v[side + 'PathDisplay'] || '');
    // The scheme follows the protocol chosen: a local side starts with it.
    const scheme = ProtocolSchemes[protocol];
    if (scheme && (!path || SchemeProtocols[path.scheme.toLowerCase()] !== protocol))
      path = Object.assign({ user: '', password: '', host: '', folder: '' }, path || {}, { scheme });
    const keys = { url: urlKey(o, 'url'), folder: urlKey(o, 'InternetFolder'), login: urlKey(o, 'login'), password: urlKey(o, 'Password') };
    if (path) {
      if (keys.url) o[keys.url] = path.scheme + path.host;
      if (keys.folder) o[keys.folder] = path.folder;
      if (keys.login) o[keys.login] = path.user;
      if (keys.password) o[keys.password] = path.password;
    }
    form.replaceChildren();
    for (const [key, value] of Object.entries(o)) {
      if (key === 'Name' || typeof value !== 'string') continue;
      form.append(fieldFor(key, value, protocol));
    }
    d.qvKeys = keys;
  }

  function formValues(form) {
    const out = {};
    for (const e of form.elements) {
      if (!e.name || e.disabled) continue;
      out[e.name] = e.type === 'checkbox' ? String(e.checked) : e.value;
    }
    return out;
  }

  async function internetSettings(sideArg) {
    const side = sideName(sideArg);
    const d = inetDialog();
    const sel = d.querySelector('#qv-inet-protocol');
    const error = d.querySelector('#qv-inet-error');
    d.querySelector('#qv-inet-title').textContent = 'Internet settings of the ' + side.toLowerCase() + ' side';
    sel.value = protocolOf(values(), side);
    error.textContent = '';
    const show = () =>
      renderInternet(d, side, sel.value).catch((err) => {
        d.querySelector('#qv-inet-form').replaceChildren();
        error.textContent = err.message || String(err);
      });
    sel.onchange = show;
    d.showModal();
    await show();
    return new Promise((resolve) => {
      const finish = (result) => {
        if (d.open) d.close();
        resolve(result);
      };
      d.oncancel = (e) => {
        e.preventDefault();
        finish(false);
      };
      d.querySelector('#qv-inet-cancel').onclick = () => finish(false);
      d.querySelector('#qv-inet-ok').onclick = async () => {
        error.textContent = '';
        const protocol = sel.value;
        const all = formValues(d.querySelector('#qv-inet-form'));
        const k = d.qvKeys || {};
        const posted = {};
        for (const [key, value] of Object.entries(all)) {
          if (key === k.url || key === k.folder || key === k.login || key === k.password) continue;
          // An unset radio group stays as stored.
          if (key.endsWith('_Group') && !value) continue;
          posted[key] = value;
        }
        const previous = { path: values()[side + 'Path'], display: values()[side + 'PathDisplay'], kept: values()[side + 'InternetSettings'] };
        const typed = k.url ? all[k.url].trim() : '';
        const u = splitUrl(typed.includes('://') ? typed : (ProtocolSchemes[protocol] || '') + typed);
        // Without a host the side's path stays as it is.
        if (u && u.host) {
          const parts = { scheme: u.scheme, host: u.host, folder: (all[k.folder] || '').replace(/^\/+/, ''), user: all[k.login] || '', password: all[k.password] || '' };
          setValue(side + 'Path', joinUrl(parts, true));
          setValue(side + 'PathDisplay', joinUrl(parts, false));
        }
        setValue(side + 'InternetSettings', JSON.stringify({ protocol, keys: posted }));
        try {
          // The dialog's post is checked now, on the browse profile.
          await postBrowseProfile();
          freeListing(false);
          setValue(side + 'ProtocolName', protocol);
          finish(true);
        } catch (err) {
          setValue(side + 'Path', previous.path || '');
          setValue(side + 'PathDisplay', previous.display || '');
          setValue(side + 'InternetSettings', previous.kept || '');
          error.textContent = err.message || String(err);
        }
      };
    });
  }

  // After the editor stored the profile: the internet settings kept in its
  // form go into the stored profile, one side at a time. Resolves with ""
  // when all went in, else the server's refusal.
  async function storeSideSettings(profileName) {
    const v = values();
    for (const side of ['Left', 'Right']) {
      const kept = keptSettings(v, side);
      if (!kept) continue;
      const q = { token: token(), ProfileName: profileName };
      const r = await fetch('single_profile.php?qry=' + encodeURIComponent(JSON.stringify(q)));
      let stamp = '';
      try {
        stamp = JSON.parse(await r.text())[0].ProfileStamp || '';
      } catch (err) {
        return 'The profile "' + profileName + '" could not be read again.';
      }
      const reply = await postSettings(Object.assign({}, kept.keys, controlKeys({ ProfileName: profileName, OriginalProfileName: profileName }, 'Edit'), {
        FormName: 'internet_settings_' + side.toUpperCase() + '_' + kept.protocol,
        ProfileStamp: stamp,
      }));
      if (reply !== 'Edited') return reply;
      setValue(side + 'InternetSettings', '');
    }
    return '';
  }

  document.addEventListener('click', (e) => {
    const b = e.target.closest && e.target.closest('.qv-browse[data-side], .qv-internet[data-side]');
    if (!b) return;
    e.preventDefault();
    if (b.classList.contains('qv-browse')) pickFolder(b.dataset.side);
    else internetSettings(b.dataset.side);
  });

  window.QvDialogs = { pickFolder, internetSettings, storeSideSettings };
})();
