// The profile editor: the keys of "single_profile.php" as a form, grouped as
// the reply orders them, posted back whole to "post_profilesettings.php".
// Every key stays the name of its field; every server text is shown as text.
'use strict';

const editor = {
  reply: null, // the keys as the server sent them
  original: '', // the stored name, '' for a new profile
  fields: new Map(), // key -> { read(): posted value, write(value) }
};

// The reply's keys in order; a group begins at each of these keys.
const EDITOR_GROUPS = [
  ['Name', 'Paths and modes'],
  ['ScheduleThisProfile', 'Schedule'],
  ['RealTimeSynchronization', 'Real-time'],
  ['VolumeShadowingRadiogroupWidget', 'File access and re-runs'],
  ['ComparIgnoreSmallTimeDiff', 'Comparison'],
  ['FilesDetectMovedFiles', 'Files'],
  ['Job_ExecuteBefore', 'Job'],
  ['Job_NoEmail', 'E-mail'],
  ['Job_MakeConnection1', 'Network connections'],
  ['Masks_InclusionMasks', 'Masks'],
  ['Safety_WarnIfMovingFiles', 'Safety'],
  ['SpecialSpFeatr_CacheDestinationFileList', 'Special features'],
  ['VersVers_KeepOlderVersionsWhenReplacing', 'Versions'],
  ['Zipping_ZipDirectlyToDestination', 'Zip'],
];

// Radio groups: the names of their buttons.
const EDITOR_RADIOS = {
  IncludeSubfoldersWidget: ['NoneMode', 'AllMode', 'SelectedMode'],
  SyncOperationModeWidget: ['Standard_Copying_Mode', 'Exact_Mirror_Mode', 'Ravelmark_Mode', 'Move_Files_Mode'],
  RavelmarkMoveSettingsWidget: [
    'Rvm_Moved_Off_Mode', 'Rvm_Moved_Fully_Automatic_Mode', 'Rvm_Moved_Adjust_On_Left_Mode',
    'Rvm_Moved_Adjust_On_Right_Mode'],
  RavelmarkDeletedSettingsWidget: [
    'Rvm_Deleted_Copy_Back_Mode', 'Rvm_Deleted_Ignore_Mode', 'Rvm_Deleted_Move_IntoFolder_Mode',
    'Rvm_Deleted_DeletePermamently_Mode'],
  RavelmarkConflictingSettingsWidget: [
    'Rvm_Confl_Copy_Latest_Mode', 'Rvm_Confl_DoNothing_Mode', 'Rvm_Confl_AlwaysCopyLeftToRight_Mode',
    'Rvm_Confl_AlwaysCopyRightToLeft_Mode', 'Rvm_Confl_Rename_Mode', 'Rvm_Confl_Prompt_Mode'],
  RavelmarkConflictsIfExistsAddNumberWidget: ['Rvm_Confl_UseNumbers_Mode', 'Rvm_Confl_Replace_Mode'],
  MoveFilesMode: ['mmMoveNormal_Mode', 'mmOverwriteDest_Mode', 'mmRenameSource_Mode', 'mmDeleteIdenticalSource_Mode'],
  RunModeRadiogroupWidget: [
    'Run_only_Once_Radio_Mode', 'Run_Every_Day_Radio_Mode', 'Repeat_after_Radio_Mode', 'Repeat_monthly_Radio_Mode'],
  Real_MonitoringRunOnlyOnceWidget: ['Real_Once_Mode', 'Real_Repeatedly_Mode'],
  VolumeShadowingRadiogroupWidget: [
    'Do_not_Use_Radio_Mode', 'Use_to_copy_locked_files_Radio_Mode', 'Use_for_all_files_Radio_Mode',
    'Use_for_all_Create_Radio_Mode'],
  WRReRunRadiogroupWidget: ['Re_Run_Once_Radio_Mode', 'Max_Re_Runs_Radio_Mode', 'Re_Run_Until_Success_Radio_Mode'],
  ComparWhenSizeIsDiffentRadiogroupWidget: [
    'Ask_Radio_Mode', 'Copy_Left_To_Right_Radio_Mode', 'Copy_Right_To_Left_Radio_Mode', 'Copy_Larger_Files_Radio_Mode'],
  FilesDetectMovedFilesRadiogroupWidget: ['Files_Automatic_Radio_Mode', 'Files_Left_Radio_Mode', 'Files_Right_Radio_Mode'],
  JobFilesThreadsRadiogroupWidget: ['Job_Threads_Default_Radio_Mode', 'Job_Threads_Custom_Radio_Mode'],
  ExclucionFilesWidget: ['Masks_DontCopy_Radio_Mode', 'Masks_IgnoreTotaly_Radio_Mode'],
  Masks_FilterByWidget: ['Masks_LastModification_Radio_Mode', 'Masks_Creation_Radio_Mode'],
  Masks_ApplyToWidget: ['Masks_ApplyToFiles_Radio_Mode', 'Masks_ApplyToFolders_Radio_Mode', 'Masks_ApplyToBoth_Radio_Mode'],
  MasksRestrictionsDirection: ['Masks_RestrictionLTR_Radio_Mode', 'Masks_RestrictionRTL_Radio_Mode'],
  VersVers_RenamingOlderVersions: ['VersVers_Add_Prefix_Mode', 'VersVers_Add_Timestamp_Mode'],
  Zipping_CompressionLevelWidget: ['Zipping_None_Mode', 'Zipping_Fastest_Mode', 'Zipping_Normal_Mode', 'Zipping_Maximum_Mode'],
};

// Drop-downs: [posted value, caption].
const EDITOR_SELECTS = {
  Job_EmailFilesOverride: [['cbUnchecked', 'No'], ['cbChecked', 'Yes'], ['cbGrayed', 'As the program settings say']],
  Masks_FileAgeComboIndex: [['0', 'Older than'], ['1', 'Newer than']],
  VersSynth_CreateCheckpointComboIndex: [
    ['-1', 'Never'], ['0', 'Day'], ['1', 'Week'], ['2', 'Month'], ['3', 'Quarter'], ['4', 'Year'], ['5', 'All time']],
  VersSynth_CheckpointsRelativeComboIndex: [
    ['0', 'The initial checkpoint'], ['1', 'The previous higher one, at most a quarter'],
    ['2', 'The previous higher one, at most a month'], ['3', 'The previous higher one, at most a week'],
    ['4', 'The preceding one']],
  VersSynth_RemoveUnneededComboIndex: [['0', 'Keep all'], ['1', 'Remove dynamically'], ['2', 'Remove unneeded']],
  ZippingEncrypt_ComboIndex: [['0', 'Level 6'], ['1', 'Level 5'], ['2', 'Level 4'], ['3', 'Level 3']],
};

// Keys whose value is text whatever it looks like.
const EDITOR_TEXTS = new Set([
  'Name', 'LeftPathDisplay', 'RightPathDisplay', 'SubfolderSelections', 'MoveDeletedFilesIntoFolderL',
  'MoveDeletedFilesIntoFolderR', 'FilesSplitLargeFiles', 'Folders_IntermediateRightPath', 'Job_ExecuteBefore',
  'Job_ExecuteAfter', 'Job_RunAsUser', 'Job_RunAsDomain', 'Job_OverrideRecipients', 'JobNetworkPath1',
  'JobNetworkPath2', 'JobNetworkUsername1', 'JobNetworkUsername2', 'Masks_FileSizesMin', 'Masks_FileSizesMax',
  'Special_CommPathForLeftSide', 'Special_CommLocalPath1', 'Special_CommPathForRightSide', 'Special_CommLocalPath2',
  'SpecialSpFeatr_SetTargetVolumeLabel', 'SpecialDatabase_DatabaseNameToUse', 'SpecialDatabase_Left',
  'SpecialDatabase_Right', 'VersVers_MoveIntoFolderInpt', 'Zipping_LimitInpt', 'Zip_MaxSizeForPackage',
  'FilesMore_SpeedLimit']);
const EDITOR_LISTS = new Set([
  'Masks_InclusionMasks', 'Masks_ExclusionMasks', 'Masks_FolderMasks', 'Masks_Restrictions', 'SubfolderSelections']);
const EDITOR_PASSWORDS = new Set(['Job_RunAsPassword', 'JobNetworkPassword1', 'JobNetworkPassword2', 'ZippingEncrypt_Password']);
const EDITOR_DATES = new Set(['NextRunDay_Input', 'Masks_FileMinDate', 'Masks_FileMaxDate', 'Masks_TargetDateRestoreDate']);
const EDITOR_TIMES = new Set([
  'Run_Every_Day_Time_Input', 'NextRunTime_Input', 'AdditionalTimes_Time_Input1', 'AdditionalTimes_Time_Input2',
  'AdditionalTimes_Time_Input3', 'AdditionalTimes_Time_Input4', 'RunOnlyMinTime', 'RunOnlyMaxTime',
  'Masks_TargetDateRestoreTime']);
// Shown but derived by the server from other keys: it does not read them.
const EDITOR_DERIVED = new Set([
  'LeftProtocolName', 'RightProtocolName', 'Job_ExecuteCommand', 'Job_OverrideEmailSettings',
  'Job_NetworkConnections', 'Masks_SpecFolderMasks', 'Masks_RestrictionsCb']);
// Carried back as they came: the stored paths with their logins, the stamp.
const EDITOR_HIDDEN = new Set(['LeftPath', 'RightPath', 'ProfileStamp']);

const EDITOR_CAPTIONS = {
  Name: 'Profile name',
  LeftPathDisplay: 'Left path',
  RightPathDisplay: 'Right path',
  LTR: 'Copy left to right',
  RTL: 'Copy right to left',
  CaseSensitive: 'Names are case-sensitive',
  IncludeSubfoldersWidget: 'Subfolders',
  SyncOperationModeWidget: 'Mode',
  LeftProtocolName: 'Left side',
  RightProtocolName: 'Right side',
  RunModeRadiogroupWidget: 'Run mode',
  ScheduleSec: 'Schedule seconds',
  Masks_InclusionMasks: 'Inclusion masks (";" between masks)',
  Masks_ExclusionMasks: 'Exclusion masks (";" between masks)',
  Masks_FolderMasks: 'Folder masks',
  ExclucionFilesWidget: 'Excluded files',
  VersVers_PerFile: 'Versions kept per file',
  FilesNumberToCopyInparallel: 'Files copied in parallel',
  AdvSpeedLimitData: 'Speed limit per weekday',
  FilesDetectMovedFilesRadiogroupWidget: 'Moved files are adjusted',
};

const EDITOR_PREFIXES = new Set([
  'Rvm', 'Mrr', 'Move', 'Real', 'FA', 'WR', 'Compar', 'Files', 'FilesMore', 'FilesDeletions', 'Folders', 'Job',
  'Masks', 'Safety', 'SafetySpecial', 'SafetyUnattended', 'Special', 'SpecialSpFeatr', 'SpecialDatabase', 'SpDb',
  'VersVers', 'VersSynth', 'VersMore', 'Zipping', 'ZippingEncrypt', 'Zip']);

// "WarnIfDeletingFilesMoreThan" -> "Warn if deleting files more than".
function editorWords(text) {
  const words = text
    .replace(/_/g, ' ')
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/([A-Z]+)([A-Z][a-z])/g, '$1 $2')
    .replace(/([A-Za-z])(\d)/g, '$1 $2')
    .trim()
    .split(/\s+/);
  return words
    .map((w, i) => (i > 0 && /^[A-Z][a-z]+$/.test(w) ? w.toLowerCase() : w))
    .join(' ')
    .replace(/^./, (c) => c.toUpperCase());
}

function editorLabel(key) {
  if (EDITOR_CAPTIONS[key]) return EDITOR_CAPTIONS[key];
  const parts = key.split('_');
  if (parts.length > 1 && EDITOR_PREFIXES.has(parts[0])) parts.shift();
  else parts[0] = parts[0].replace(/^(Files|Compar|FA|WR|Job)(?=[A-Z])/, '');
  let s = parts.join('_').replace(/(Radiogroup)?Widget$|Cb$|Inpt$|Val$|ComboIndex$|_Time_Input/, '');
  if (key.startsWith('Mrr_OV')) s = s.replace(/^OV/, 'Overwritten ');
  return editorWords(s || key);
}

function editorOptionLabel(names, name) {
  let prefix = names[0];
  for (const n of names) while (!n.startsWith(prefix)) prefix = prefix.slice(0, -1);
  prefix = prefix.slice(0, prefix.lastIndexOf('_') + 1);
  let s = name.slice(prefix.length).replace(/_Radio_Mode$|_?Mode$/, '');
  if (s.startsWith('mm')) s = s.slice(2);
  return editorWords(s || name);
}

function editorGroupOf(key, current) {
  const g = EDITOR_GROUPS.find(([start]) => start === key);
  return g ? g[1] : current;
}

// ---- field kinds: each renders into a row and knows its posted value ----

function editorRow(key, label) {
  const row = document.createElement('div');
  row.className = 'editor-row';
  row.dataset.key = key;
  const caption = document.createElement('label');
  caption.className = 'editor-caption';
  caption.textContent = label;
  row.append(caption);
  return row;
}

function editorInput(key, type) {
  const input = document.createElement('input');
  input.type = type;
  input.name = key;
  input.id = 'ed-' + key;
  return input;
}

const pad2 = (n) => String(n).padStart(2, '0');
const isoNoMillis = (d) => d.toISOString().replace(/\.\d{3}Z$/, 'Z');

// Dates and times come in UTC; the inputs show the local day or time of
// day. An untouched field posts the text it came with.
function editorDateField(key, value, row) {
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return null;
  const input = editorInput(key, EDITOR_DATES.has(key) ? 'date' : 'time');
  if (input.type === 'time') input.step = 1;
  const shown = (x) =>
    Number.isNaN(x.getTime())
      ? ''
      : input.type === 'date'
      ? x.getFullYear() + '-' + pad2(x.getMonth() + 1) + '-' + pad2(x.getDate())
      : pad2(x.getHours()) + ':' + pad2(x.getMinutes()) + ':' + pad2(x.getSeconds());
  let came = value;
  const write = (v) => {
    came = String(v);
    input.value = shown(new Date(came));
    input.dataset.shown = input.value;
  };
  write(value);
  row.querySelector('.editor-caption').htmlFor = input.id;
  row.append(input);
  return {
    write,
    read() {
      if (input.value === input.dataset.shown || !input.value) return came;
      if (input.type === 'date') {
        const [y, m, day] = input.value.split('-').map(Number);
        return isoNoMillis(new Date(y, m - 1, day));
      }
      const [h, min, s] = input.value.split(':').map(Number);
      const t = new Date();
      t.setHours(h, min, s || 0, 0);
      return isoNoMillis(t);
    },
  };
}

function editorListField(key, row) {
  const area = document.createElement('textarea');
  area.name = key;
  area.id = 'ed-' + key;
  area.rows = 3;
  let came = '';
  row.append(area);
  return {
    write(v) {
      came = String(v);
      area.value = came;
    },
    // A text area gives its lines with "\n": the stored line ends stay.
    read() {
      if (area.value === came.replace(/\r\n/g, '\n')) return came;
      return came.includes('\r\n') ? area.value.replace(/\r?\n/g, '\r\n') : area.value;
    },
  };
}

function editorRadioField(key, names, row) {
  const box = document.createElement('span');
  box.className = 'editor-radios';
  box.setAttribute('role', 'radiogroup');
  for (const n of names) {
    const label = document.createElement('label');
    const input = editorInput(key, 'radio');
    input.value = n;
    input.id = 'ed-' + key + '-' + n;
    label.append(input, document.createTextNode(editorOptionLabel(names, n)));
    box.append(label);
  }
  row.append(box);
  const buttons = () => [...box.querySelectorAll('input')];
  // The moves widget also switches moved-file detection on, whatever the
  // stored state: posted untouched it would turn on a detection that is off.
  const onlyWhenChosen = key === 'RavelmarkMoveSettingsWidget';
  let chosen = false;
  box.addEventListener('change', () => (chosen = true));
  return {
    write(v) {
      for (const b of buttons()) b.checked = b.value === v;
    },
    choose(v) {
      this.write(v);
      chosen = true;
    },
    // No button chosen (the setting has no name): the key is left out, so
    // the setting stays as stored.
    read() {
      const b = buttons().find((x) => x.checked);
      return b && (chosen || !onlyWhenChosen) ? b.value : undefined;
    },
  };
}

// "FilesDetectMovedFiles" only ever switches detection on; cleared by the
// user it switches it off through the moves widget, as that widget does.
function editorLinkMovedFiles() {
  const box = $('editor-groups').querySelector('input[name="FilesDetectMovedFiles"]');
  const moves = editor.fields.get('RavelmarkMoveSettingsWidget');
  if (!box || !moves || !moves.choose) return;
  box.addEventListener('change', () => {
    if (!box.checked) moves.choose('Rvm_Moved_Off_Mode');
  });
}

function editorSelectField(key, options, row) {
  const select = document.createElement('select');
  select.name = key;
  select.id = 'ed-' + key;
  for (const [value, caption] of options) {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = caption;
    select.append(o);
  }
  row.append(select);
  return {
    write(v) {
      const s = String(v);
      if (![...select.options].some((o) => o.value === s)) {
        const o = document.createElement('option');
        o.value = s;
        o.textContent = s;
        select.append(o);
      }
      select.value = s;
    },
    read: () => select.value,
  };
}

// "AdvSpeedLimitData": seven days, each with its window and its limit.
function editorSpeedTable(key, row) {
  const table = document.createElement('table');
  table.className = 'editor-speed';
  table.id = 'ed-' + key;
  let came = [];
  row.append(table);
  return {
    write(v) {
      came = Array.isArray(v) ? v : [];
      table.replaceChildren();
      const head = document.createElement('tr');
      for (const caption of ['Day', 'From', 'To', 'MB/s']) {
        const th = document.createElement('th');
        th.textContent = caption;
        head.append(th);
      }
      table.append(head);
      came.forEach((day, i) => {
        const tr = document.createElement('tr');
        const name = document.createElement('td');
        name.textContent = String(day.days || '');
        tr.append(name);
        for (const m of ['from', 'to', 'mbsec']) {
          const td = document.createElement('td');
          const input = document.createElement('input');
          input.name = key + '.' + i + '.' + m;
          input.value = String(day[m] ?? '');
          input.size = 8;
          td.append(input);
          tr.append(td);
        }
        table.append(tr);
      });
    },
    read() {
      return came.map((day, i) => {
        const out = { days: day.days };
        for (const m of ['from', 'to', 'mbsec'])
          out[m] = table.querySelector('input[name="' + key + '.' + i + '.' + m + '"]').value;
        return out;
      });
    },
  };
}

function editorField(key, value, row) {
  if (key === 'AdvSpeedLimitData') return editorSpeedTable(key, row);
  if (EDITOR_RADIOS[key]) return editorRadioField(key, EDITOR_RADIOS[key], row);
  if (EDITOR_SELECTS[key]) return editorSelectField(key, EDITOR_SELECTS[key], row);
  if (EDITOR_LISTS.has(key)) return editorListField(key, row);
  if (EDITOR_DATES.has(key) || EDITOR_TIMES.has(key)) {
    const f = editorDateField(key, value, row);
    if (f) return f;
  }
  const flag = !EDITOR_TEXTS.has(key) && !EDITOR_PASSWORDS.has(key) && (value === 'true' || value === 'false');
  const input = editorInput(key, flag ? 'checkbox' : EDITOR_PASSWORDS.has(key) ? 'password' : 'text');
  if (EDITOR_PASSWORDS.has(key)) {
    input.autocomplete = 'new-password';
    // The marker stands for the stored password: typing replaces it whole.
    input.addEventListener('focus', () => input.select());
  }
  if (!flag && /^-?\d+$/.test(String(value)) && !EDITOR_TEXTS.has(key)) {
    input.inputMode = 'decimal';
    input.dataset.number = 'true';
  }
  if (EDITOR_DERIVED.has(key)) input.disabled = true;
  if (flag) {
    const label = document.createElement('label');
    label.append(input, document.createTextNode(row.querySelector('.editor-caption').textContent));
    row.querySelector('.editor-caption').replaceWith(label);
  } else {
    row.querySelector('.editor-caption').htmlFor = input.id;
    row.append(input);
  }
  if (key === 'LeftPathDisplay' || key === 'RightPathDisplay') {
    const side = key.startsWith('Left') ? 'Left' : 'Right';
    for (const [cls, caption] of [['qv-browse', 'Browse…'], ['qv-internet', 'Internet…']]) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = cls;
      b.dataset.side = side;
      b.textContent = caption;
      row.append(b);
    }
  }
  return {
    write(v) {
      if (flag) input.checked = v === true || v === 'true';
      else input.value = v === null || v === undefined ? '' : String(v);
    },
    read: () => (flag ? String(input.checked) : input.value),
  };
}

function editorHiddenField(key) {
  let came = '';
  return { write: (v) => (came = v === null || v === undefined ? '' : String(v)), read: () => came };
}

// ---- the view ----

function editorRender(keys) {
  const tabs = $('editor-tabs');
  const groups = $('editor-groups');
  tabs.replaceChildren();
  groups.replaceChildren();
  editor.fields = new Map();
  let title = EDITOR_GROUPS[0][1];
  let box = null;
  const open = (name) => {
    for (const f of groups.children) f.hidden = f.dataset.group !== name;
    for (const b of tabs.children) b.classList.toggle('active', b.dataset.group === name);
  };
  const newGroup = (name) => {
    const tab = document.createElement('button');
    tab.type = 'button';
    tab.dataset.group = name;
    tab.textContent = name;
    tab.onclick = () => open(name);
    tabs.append(tab);
    box = document.createElement('fieldset');
    box.dataset.group = name;
    const legend = document.createElement('legend');
    legend.textContent = name;
    box.append(legend);
    groups.append(box);
  };
  for (const [key, value] of Object.entries(keys)) {
    if (EDITOR_HIDDEN.has(key)) {
      editor.fields.set(key, editorHiddenField(key));
      editor.fields.get(key).write(value);
      continue;
    }
    const next = editorGroupOf(key, title);
    if (!box || next !== title) newGroup((title = next));
    const row = editorRow(key, editorLabel(key));
    const f = editorField(key, value, row);
    f.write(value);
    editor.fields.set(key, f);
    box.append(row);
  }
  open(EDITOR_GROUPS[0][1]);
  editorLinkMovedFiles();
}

function editorValues() {
  const out = {};
  for (const [key, f] of editor.fields) {
    const v = f.read();
    if (v !== undefined) out[key] = v;
  }
  out.ProfileName = out.Name || '';
  out.OriginalProfileName = editor.original;
  return out;
}

function editorShowResult(text, failed) {
  const r = $('editor-result');
  r.textContent = text;
  r.className = failed ? 'error' : '';
}

async function openEditor(name) {
  editor.original = name || '';
  editorShowResult('', false);
  $('profiles-notice').textContent = '';
  $('editor-title').textContent = name ? 'Profile "' + name + '"' : 'New profile';
  $('editor-groups').replaceChildren();
  $('editor-tabs').replaceChildren();
  $('editor-save').disabled = true;
  $('editor-form').dataset.loaded = '';
  show('editor-view');
  const qry = JSON.stringify({ ProfileName: editor.original, token: state.token });
  let text = '';
  try {
    const r = await fetch('single_profile.php?qry=' + encodeURIComponent(qry));
    text = await r.text();
    if (sessionEnded(text) || /session_timeout/.test(text)) return loggedOut();
    const reply = JSON.parse(text);
    if (!Array.isArray(reply) || typeof reply[0] !== 'object')
      return editorShowResult((reply && reply.error) || 'The profile could not be read.', true);
    editor.reply = reply[0];
  } catch (err) {
    return editorShowResult('The profile could not be read: ' + (text || err), true);
  }
  editorRender(editor.reply);
  $('editor-save').disabled = false;
  $('editor-form').dataset.loaded = 'true';
}

// A number field holding no number would be stored as 0: refused here,
// naming the field.
function editorNumberRefused() {
  for (const input of $('editor-groups').querySelectorAll('input[data-number="true"]')) {
    if (/^\s*-?\d+([.,]\d+)?\s*$/.test(input.value)) continue;
    const caption = input.closest('.editor-row').querySelector('.editor-caption').textContent;
    return 'The value "' + input.value + '" of "' + caption + '" (' + input.name + ') is no number: nothing was saved.';
  }
  return '';
}

async function saveEditor() {
  const refused = editorNumberRefused();
  if (refused) return editorShowResult(refused, true);
  const values = editorValues();
  const fields = Object.assign(values, {
    Action: editor.original ? 'Edit' : 'Insert',
    FormName: 'orbapp_profile_editor_form',
  });
  editorShowResult('Saving…', false);
  // One post at a time: a second one would be refused as stale.
  $('editor-save').disabled = true;
  let text;
  try {
    text = await postJson('post_profilesettings.php', fields);
  } catch (err) {
    text = 'The profile was not saved: ' + err;
  } finally {
    $('editor-save').disabled = false;
  }
  if (sessionEnded(text)) return loggedOut();
  if (text !== 'Edited' && text !== 'Inserted') return editorShowResult(text || 'The profile was not saved.', true);
  // The sides' internet settings go with a post of their own dialog's form.
  if (window.QvDialogs && QvDialogs.storeSideSettings) {
    const refused = await QvDialogs.storeSideSettings(fields.ProfileName);
    if (refused) return editorShowResult(refused, true);
  }
  $('profiles-notice').textContent = 'The profile "' + fields.ProfileName + '" was saved.';
  editor.fields = new Map();
  $('editor-form').dataset.loaded = '';
  show('profiles-view');
  loadProfiles();
}

window.QvEditor = {
  values: () => editorValues(),
  setValue(key, value) {
    // A key the form does not show (a dialog's own) is posted as given.
    if (!editor.fields.has(key)) editor.fields.set(key, editorHiddenField(key));
    editor.fields.get(key).write(value);
  },
  token: () => state.token,
};

$('new-profile').onclick = () => openEditor('');
$('editor-save').onclick = () => saveEditor();
$('editor-cancel').onclick = () => {
  editor.fields = new Map();
  $('editor-form').dataset.loaded = '';
  show('profiles-view');
  loadProfiles();
};
$('editor-form').addEventListener('submit', (e) => e.preventDefault());
