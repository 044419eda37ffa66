// The browser side of the web GUI: log in, the profile list with its actions,
// a run's progress, its questions and alerts, the log pages and the program
// settings. Every text from the server is shown as text, never as markup.
'use strict';

const state = {
  token: sessionStorage.getItem('qv-token') || '',
  page: 0,
  pageSize: 20,
  total: 0,
  names: [],
  polling: null,
  question: null,
  settings: null,
};

const $ = (id) => document.getElementById(id);

function show(view) {
  for (const id of ['login-view', 'profiles-view', 'editor-view', 'logs-view', 'settings-view', 'login-change-view'])
    $(id).hidden = id !== view;
  $('scheduler').hidden = view === 'login-view';
}

// The JSON endpoints take their JSON as the raw form body.
async function postJson(doc, fields) {
  const r = await fetch(doc, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: JSON.stringify(Object.assign({ token: state.token }, fields)),
  });
  return r.text();
}

function sessionEnded(text) {
  return /^Session Expired|^INVALID SESSION|session_timeout/.test(text);
}

function loggedOut() {
  state.token = '';
  sessionStorage.removeItem('qv-token');
  if (state.polling) clearInterval(state.polling);
  state.polling = null;
  show('login-view');
}

function alertBox(text) {
  const box = document.createElement('div');
  box.className = 'alert';
  box.textContent = text;
  const close = document.createElement('button');
  close.type = 'button';
  close.textContent = 'OK';
  close.onclick = () => box.remove();
  box.append(close);
  $('alerts').append(box);
}

// ---- log in ----

function loggedIn(token) {
  state.token = token;
  sessionStorage.setItem('qv-token', token);
  $('login-error').textContent = '';
  show('profiles-view');
  loadProfiles();
  if (!state.polling) state.polling = setInterval(poll, 1000);
  poll();
}

$('login-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const body = new URLSearchParams({ login: $('login-name').value, password: $('login-password').value });
  let reply = {};
  try {
    const r = await fetch('post_applogin.php', { method: 'POST', body });
    reply = JSON.parse((await r.text()) || '{}');
  } catch (err) {
    reply = { error: String(err) };
  }
  if (reply.session_token) {
    loggedIn(reply.session_token);
  } else if (reply.Result === 'OK' && reply.double_authentication_via_email) {
    $('code-form').hidden = false;
  } else {
    $('login-error').textContent =
      reply.error === 'authentication_error' ? 'The user name or the password is wrong.' : reply.error || 'Login failed.';
  }
});

$('code-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const r = await fetch('post_startsession.php', { method: 'POST', body: new URLSearchParams({ auth_code: $('auth-code').value }) });
  const text = await r.text();
  const reply = text ? JSON.parse(text) : {};
  if (reply.session_token) {
    $('code-form').hidden = true;
    loggedIn(reply.session_token);
  } else {
    $('login-error').textContent = 'The code is not right.';
  }
});

$('logout').onclick = async () => {
  try {
    await postJson('post_logout.php', {});
  } finally {
    loggedOut();
  }
};

// ---- the profile list ----

function cell(row, text) {
  const td = document.createElement('td');
  td.textContent = text;
  row.append(td);
  return td;
}

// Progress texts are HTML the server escaped: "<b>text</b>" for a run of
// another process, "<i>text</i>" for one of this process, an authorisation
// link as an anchor. Only those elements are rebuilt, every text as text.
function progressNode(html) {
  const doc = new DOMParser().parseFromString(html || '', 'text/html');
  const span = document.createElement('span');
  const copy = (from, into) => {
    for (const n of from.childNodes) {
      if (n.nodeType === Node.TEXT_NODE) {
        into.append(n.textContent);
      } else if (n.nodeType === Node.ELEMENT_NODE) {
        const href = n.getAttribute('href') || '';
        if (n.tagName === 'A' && /^https?:\/\//i.test(href)) {
          const a = document.createElement('a');
          a.href = href;
          a.target = '_blank';
          a.rel = 'noopener';
          a.textContent = n.textContent;
          into.append(a);
        } else if (n.tagName === 'B' || n.tagName === 'I') {
          const e = document.createElement(n.tagName.toLowerCase());
          copy(n, e);
          into.append(e);
        } else {
          copy(n, into);
        }
      }
    }
  };
  copy(doc.body, span);
  return span;
}

// A run that stopped at a new server's key or certificate says to run
// again with "/ACCEPTSERVER": the page offers its own way to do that.
function showProgress(td, html, name) {
  const node = progressNode(html);
  td.replaceChildren(node);
  if (!node.textContent.includes('/ACCEPTSERVER')) return;
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = 'Accept the server and run again';
  b.dataset.action = 'accept-server';
  b.onclick = () => act('post_runprofile.php', { ProfileName: name, AcceptServer: 'true' }, ['OK']);
  td.append(' ', b);
}

function actionButton(td, label, handler) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  b.dataset.action = label.toLowerCase();
  b.onclick = handler;
  td.append(b);
}

async function act(doc, fields, okTexts) {
  const text = await postJson(doc, fields);
  if (sessionEnded(text)) return loggedOut();
  if (okTexts && !okTexts.includes(text)) alertBox(text || 'The action was not done.');
  loadProfiles();
  return text;
}

function renderProfiles(rows) {
  const body = $('profiles').tBodies[0];
  body.replaceChildren();
  state.names = [];
  for (const r of rows) {
    const tr = document.createElement('tr');
    tr.dataset.name = r.Name;
    if (r.isDisabled === 'true') tr.className = 'disabled';
    cell(tr, r.Name).className = 'name';
    cell(tr, r.LeftPath);
    cell(tr, r.RightPath);
    cell(tr, r.LastRun).className = 'last-run';
    cell(tr, r.NextRun).className = 'next-run';
    const p = cell(tr, '');
    p.className = 'progress';
    showProgress(p, r.Progress, r.Name);
    const a = cell(tr, '');
    a.className = 'actions';
    const name = r.Name;
    actionButton(a, 'Edit', () => openEditor(name));
    actionButton(a, 'Run', () => act('post_runprofile.php', { ProfileName: name }, ['OK']));
    actionButton(a, 'Stop', () => act('post_stopprofile.php', { ProfileName: name }, ['OK']));
    actionButton(a, 'Pause', () => act('post_pauseresumeprofile.php', { ProfileName: name, ResumeIt: 'false' }, ['OK']));
    actionButton(a, 'Resume', () => act('post_pauseresumeprofile.php', { ProfileName: name, ResumeIt: 'true' }, ['OK']));
    if (r.isDisabled === 'true')
      actionButton(a, 'Enable', () => act('post_enabledisableprofile.php', { ProfileName: name, EnableIt: 'true' }, ['Enabled']));
    else
      actionButton(a, 'Disable', () => act('post_enabledisableprofile.php', { ProfileName: name, EnableIt: 'false' }, ['Disabled']));
    actionButton(a, 'Rename', () => {
      const to = prompt('New name of the profile "' + name + '"', name);
      if (to !== null && to !== name) act('post_rename_profile.php', { OldProfileName: name, NewProfileName: to }, ['OK']);
    });
    actionButton(a, 'Delete', () => {
      if (confirm('Delete the profile "' + name + '"?')) act('post_deleteprofile.php', { ProfileName: name }, ['Deleted']);
    });
    actionButton(a, 'Logs', () => openLogs(name));
    // A narrow window shows a row as a card: each value under its column's name.
    const heads = $('profiles').tHead.rows[0].cells;
    [...tr.cells].forEach((td, i) => {
      if (i > 0 && heads[i] && heads[i].textContent) td.dataset.label = heads[i].textContent;
    });
    body.append(tr);
    state.names.push(name);
  }
}

async function loadProfiles() {
  const start = state.page * state.pageSize;
  const q = new URLSearchParams({ recordstartindex: start, recordendindex: start + state.pageSize - 1 });
  const r = await fetch('profiles.json?' + q, { headers: { token: state.token } });
  let reply;
  try {
    reply = JSON.parse(await r.text());
  } catch (err) {
    return alertBox('The profile list could not be read: ' + err);
  }
  const rows = (reply[0] && reply[0].Rows) || [];
  if (rows.length === 1 && /^Session Expired/.test(rows[0].Name || '')) return loggedOut();
  state.total = Number((reply[1] && reply[1].TotalRows) || 0);
  renderProfiles(rows);
  const last = Math.min(start + rows.length, state.total);
  $('page-info').textContent = state.total ? start + 1 + '-' + last + ' of ' + state.total : 'No profiles';
  $('page-prev').disabled = state.page === 0;
  $('page-next').disabled = last >= state.total;
}

$('page-prev').onclick = () => {
  state.page = Math.max(0, state.page - 1);
  loadProfiles();
};
$('page-next').onclick = () => {
  state.page += 1;
  loadProfiles();
};
$('show-profiles').onclick = () => {
  show('profiles-view');
  loadProfiles();
};

// ---- polling: progress, scheduler, questions and alerts ----

async function poll() {
  if (!state.token) return;
  let reply;
  try {
    const text = await postJson('post_checkforevent.php', {
      profiles: state.names.join(','),
      ReadyForUIMsg: state.question ? 'false' : 'true',
    });
    if (sessionEnded(text)) return loggedOut();
    reply = JSON.parse(text);
  } catch (err) {
    return;
  }
  $('scheduler-state').textContent = reply.scheduler_state || '';
  $('scheduler-msg').textContent = reply.scheduler_msg || '';
  for (const p of reply.profiles || []) {
    const tr = [...$('profiles').tBodies[0].rows].find((row) => row.dataset.name === p.name);
    if (!tr) continue;
    showProgress(tr.querySelector('.progress'), p.progress, p.name);
    if (p.lastRun !== undefined) tr.querySelector('.last-run').textContent = p.lastRun;
    if (p.nextRun !== undefined) tr.querySelector('.next-run').textContent = p.nextRun;
  }
  if (reply.show_alert !== undefined) {
    if (reply.is_question === 'true') ask(reply);
    else alertBox(reply.show_alert);
  }
}

function ask(msg) {
  state.question = msg;
  // Its lines (a host key's fingerprint, server and key type) as text
  // nodes, one below the other.
  const lines = String(msg.show_alert).split(/\r\n|\r|\n/);
  const nodes = lines.flatMap((line) => [document.createElement('br'), document.createTextNode(line)]);
  $('question-text').replaceChildren(...nodes.slice(1));
  $('question-cancel').hidden = msg.can_cancel !== 'true';
  $('question').showModal();
}

async function answer(reply) {
  const msg = state.question;
  $('question').close();
  state.question = null;
  if (msg) await postJson('msgreply.php', { msg_id: msg.msg_id, msg_reply: reply });
}

$('question-yes').onclick = () => answer('true');
$('question-no').onclick = () => answer('false');
$('question-cancel').onclick = () => answer('false');

$('scheduler-start').onclick = () => postJson('post_runscheduler.php', {});
$('scheduler-stop').onclick = () => postJson('post_stopscheduler.php', {});

// ---- log pages ----

async function openLogs(name) {
  show('logs-view');
  $('logs-profile').textContent = name;
  $('log-text').textContent = '';
  const list = $('logs-list');
  list.replaceChildren();
  const r = await fetch('logfiles.json', { headers: { token: state.token, ProfileName: encodeURIComponent(name) } });
  const text = await r.text();
  if (sessionEnded(text)) return loggedOut();
  let rows = [];
  try {
    rows = JSON.parse(text)[0].Rows;
  } catch (err) {
    return alertBox('The log list could not be read: ' + err);
  }
  for (const row of rows) {
    // Each row is a link the server wrote: take its address and its text only.
    const doc = new DOMParser().parseFromString(row.LogFileName, 'text/html');
    const link = doc.querySelector('a');
    if (!link) continue;
    const href = link.getAttribute('href') || '';
    const li = document.createElement('li');
    const a = document.createElement('a');
    a.textContent = link.textContent;
    if (href.startsWith('quorvanta_logs/')) {
      a.href = href;
      a.onclick = async (e) => {
        e.preventDefault();
        const t = await fetch(href, { headers: { token: state.token } });
        $('log-text').textContent = await t.text();
      };
    }
    li.append(a);
    list.append(li);
  }
  if (!rows.length) list.textContent = 'No log files.';
}

$('logs-close').onclick = () => show('profiles-view');

// The clean-up page opens in a tab of its own, posted with the token: the
// cookie alone opens nothing.
$('logs-cleanup').addEventListener('submit', () => {
  $('logs-cleanup').elements.token.value = state.token;
});

// ---- program settings ----

$('show-settings').onclick = async () => {
  show('settings-view');
  $('settings-result').textContent = '';
  const r = await fetch('getprogram_settings.php?' + new URLSearchParams({ token: state.token }));
  const text = await r.text();
  if (sessionEnded(text)) return loggedOut();
  state.settings = JSON.parse(text);
  const fields = $('settings-fields');
  fields.replaceChildren();
  for (const [key, value] of Object.entries(state.settings)) {
    if (typeof value !== 'string') continue;
    const label = document.createElement('label');
    label.append(document.createTextNode(QvLabels.program(key)));
    const input = document.createElement('input');
    input.name = key;
    if (value === 'true' || value === 'false') {
      input.type = 'checkbox';
      input.checked = value === 'true';
    } else {
      input.value = value;
    }
    if (key === 'id' || key === 'ConfigPath') input.readOnly = true;
    label.append(input);
    fields.append(label);
  }
};

$('settings-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const out = {};
  for (const input of $('settings-fields').querySelectorAll('input')) {
    if (input.name === 'id' || input.name === 'ConfigPath') continue;
    out[input.name] = input.type === 'checkbox' ? String(input.checked) : input.value;
  }
  const text = await postJson('post_programsettings.php', out);
  if (sessionEnded(text)) return loggedOut();
  $('settings-result').textContent = text === 'OK' ? 'Saved.' : text;
});

// ---- the web GUI's own login ----

$('show-login-change').onclick = () => {
  show('login-change-view');
  $('login-change-result').textContent = '';
};

$('login-change-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const text = await postJson('post_changelogin.php', {
    oldlogin: $('old-login').value,
    oldpassword: $('old-password').value,
    newlogin: $('new-login').value,
    newpassword: $('new-password').value,
  });
  if (sessionEnded(text)) return loggedOut();
  $('login-change-result').textContent = text === 'OK' ? 'The login was changed.' : text;
});

// ---- start ----

fetch('get_global_variables', { headers: { token: state.token } })
  .then((r) => r.json())
  .then((g) => {
    if (g.QuorvantaWindowTitle) {
      document.title = g.QuorvantaWindowTitle;
      $('title').textContent = g.QuorvantaWindowTitle;
    }
  })
  .catch(() => {});

if (state.token) loggedIn(state.token);
else show('login-view');
