// The operator's console: signs in with the admin token and drives /admin/api/.
'use strict';

const API = '/admin/api/';
const TYPE_NAMES = { video: 'Видео', model: '3D-модель', special: 'Сценарий' };
const AXES = ['x', 'y', 'z'];
const PARTS = ['position', 'rotation', 'scale'];

let token = sessionStorage.getItem('orbisto-admin-token') || '';
let templates = [];
let defaults = {};
const limits = { maxUpload: 0 };
let editing = null;      // the marker being edited, or null for a new one
let lookAlike = false;   // the chosen picture looks like a registered marker
const thumbnails = [];
let listed = [];         // the markers as the table last showed them

const $ = (id) => document.getElementById(id);

function stars(count) {
  const n = Math.max(0, Math.min(5, count || 0));
  return '★'.repeat(n) + '☆'.repeat(5 - n);
}

function show(element, visible) {
  element.hidden = !visible;
}

function say(text) {
  $('status').textContent = text;
}

// Never throws: a server out of reach answers as status 0, which explain() puts into words.
async function call(method, path, body) {
  try {
    const response = await fetch(API + path, {
      method,
      headers: { Authorization: 'Bearer ' + token },
      body,
    });
    let data = null;
    const type = response.headers.get('Content-Type') || '';
    if (type.startsWith('application/json')) data = await response.json().catch(() => null);
    return { status: response.status, data, response };
  } catch (e) {
    return { status: 0, data: null, response: null };
  }
}

// Uploads with XMLHttpRequest, the one browser API that reports upload progress.
function upload(method, path, form) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, API + path);
    xhr.setRequestHeader('Authorization', 'Bearer ' + token);
    xhr.upload.onprogress = (event) => {
      if (!event.lengthComputable) return;
      const percent = Math.round((event.loaded / event.total) * 100);
      $('upload-progress').value = percent;
      $('upload-state').textContent = 'Загрузка: ' + percent + '%';
    };
    // Everything is sent: the server now checks the picture and converts the video, which takes a while.
    xhr.upload.onload = () => {
      $('upload-progress').value = 100;
      $('upload-state').textContent = form.has('video')
        ? 'Загружено. Сервер обрабатывает видео — это может занять несколько минут…'
        : 'Загружено. Сервер сохраняет маркер…';
    };
    xhr.onload = () => {
      let data = null;
      try {
        data = JSON.parse(xhr.responseText);
      } catch (e) {
        data = null;
      }
      resolve({ status: xhr.status, data });
    };
    xhr.onerror = () => resolve({ status: 0, data: null });
    xhr.send(form);
  });
}

// Where each of a picture's 3x3 areas is, in the order the server numbers them.
const AREA_NAMES = ['вверху слева', 'вверху', 'вверху справа', 'слева', 'в центре', 'справа',
  'внизу слева', 'внизу', 'внизу справа'];

function megabytes(bytes) {
  return Math.floor(bytes / (1024 * 1024)) + ' МБ';
}

function pictureText(p) {
  switch (p && p.problem) {
    case 'not_a_picture':
      return 'Этот файл — не картинка PNG или JPEG. Выберите картинку в одном из этих форматов.';
    case 'cut_short':
      return 'Файл картинки обрезан: он кончается раньше, чем сама картинка. Скопируйте или скачайте его ' +
        'заново и выберите ещё раз.';
    case 'too_small':
      return 'Картинка слишком маленькая: ' + p.width + '×' + p.height + ' точек, а маркеру нужно не меньше ' +
        p.min_side + ' точек по каждой стороне. Выберите исходную картинку, а не уменьшенную копию.';
    case 'flat': {
      const where = p.flat_areas.length >= 9
        ? 'Она однотонная по всей площади.'
        : p.flat_areas.length > 0
          ? 'Нет деталей: ' + p.flat_areas.map((a) => AREA_NAMES[a]).join(', ') + '.'
          : 'В ней слишком мало деталей.';
      return 'Картинку не получится распознать: в ней ' + p.features + ' характерных точек, а нужно не меньше ' +
        p.min_features + '. ' + where + ' Выберите картинку с мелкими деталями, чёткими краями и контрастом.';
    }
    default:
      return 'Картинку не удаётся прочитать: файл повреждён. Сохраните её заново и выберите ещё раз.';
  }
}

// The console's own words for every error the server can answer with: what happened and what to do.
function explain(result) {
  if (result.status === 0) return 'Нет связи с сервером. Проверьте подключение и попробуйте ещё раз.';
  const data = result.data || {};
  const limit = limits.maxUpload ? ' (больше ' + megabytes(limits.maxUpload) + ')' : '';
  switch (data.kind) {
    case 'token': return 'Неверный токен администратора. Войдите снова с действующим токеном.';
    case 'no_token': return 'На сервере ещё не задан токен администратора. Попросите администратора сервера выпустить его.';
    case 'not_found': return 'Такого маркера уже нет: возможно, его удалили. Обновите страницу.';
    case 'too_large':
    case 'picture_too_large':
    case 'video_too_large':
      return 'Файл слишком большой' + limit + '. Выберите файл поменьше.';
    case 'picture_missing': return 'Выберите картинку маркера.';
    case 'picture_file': return 'Не удалось прочитать картинку. Выберите файл ещё раз.';
    case 'picture': return pictureText(data.picture);
    case 'look_alike': return lookAlikeText(data.look_alikes || []);
    case 'video_missing': return 'Выберите файл видео.';
    case 'video_file': return 'Не удалось прочитать файл видео. Выберите его ещё раз.';
    case 'video':
      return 'Этот файл не открывается как видео. Выберите видеофайл (например, MP4, MOV, AVI или WebM) ' +
        'и проверьте, что он воспроизводится.';
    case 'name': return 'Введите название: до 200 символов, без табуляции и переводов строки.';
    case 'aspect_mode': return 'Выберите размер видео из списка.';
    case 'transform':
      return 'Положение на маркере задано неверно: в полях должны быть числа. Исправьте их или нажмите «По умолчанию».';
    case 'special': return 'Выберите шаблон сценария и его вариант из списка.';
    case 'content': return 'Эти поля не подходят к выбранному типу содержимого. Выберите тип и заполните его поля.';
    default: break;
  }
  if (result.status === 401) return 'Неверный токен администратора. Войдите снова с действующим токеном.';
  if (result.status === 413) return 'Файл слишком большой' + limit + '. Выберите файл поменьше.';
  if (result.status === 429 || result.status === 503) return 'Сервер сейчас занят. Подождите минуту и попробуйте ещё раз.';
  return 'Сервер не смог выполнить запрос. Попробуйте ещё раз; если ошибка повторится, сообщите администратору сервера.';
}

function lookAlikeText(list) {
  const names = list.map((m) => '«' + m.name + '»').join(', ');
  return 'Картинка похожа на зарегистрированный маркер ' + names +
    '; распознавание их перепутает. Выберите другую картинку или отметьте «Всё равно сохранить».';
}

// ---- sign in ----

async function signIn(candidate) {
  token = candidate;
  const result = await call('GET', 'session');
  if (result.status !== 200) {
    token = '';
    sessionStorage.removeItem('orbisto-admin-token');
    $('sign-in-error').textContent = result.status === 401 ? 'Неверный токен. Проверьте его и попробуйте ещё раз.'
      : explain(result);
    show($('sign-in-error'), true);
    show($('sign-in'), true);
    show($('console'), false);
    show($('sign-out'), false);
    return;
  }
  sessionStorage.setItem('orbisto-admin-token', token);
  show($('sign-in-error'), false);
  show($('sign-in'), false);
  show($('console'), true);
  show($('sign-out'), true);
  const info = await call('GET', 'templates');
  if (info.status === 200) {
    templates = info.data.templates;
    defaults = { video: info.data.video_transform, model: info.data.model_transform };
    limits.maxUpload = info.data.max_upload_bytes || 0;
  }
  fillTemplates();
  await refresh();
}

function signOut() {
  token = '';
  sessionStorage.removeItem('orbisto-admin-token');
  show($('console'), false);
  show($('sign-out'), false);
  show($('sign-in'), true);
  $('token').value = '';
}

// ---- the table ----

async function refresh() {
  const result = await call('GET', 'markers');
  if (result.status !== 200) {
    say(explain(result));
    return;
  }
  while (thumbnails.length) URL.revokeObjectURL(thumbnails.pop());
  const body = $('markers').querySelector('tbody');
  body.textContent = '';
  listed = result.data.markers;
  for (const marker of result.data.markers) body.appendChild(row(marker));
  show($('no-markers'), result.data.markers.length === 0);
}

function cell(row, className, text) {
  const td = document.createElement('td');
  td.className = className;
  if (text !== undefined) td.textContent = text;
  row.appendChild(td);
  return td;
}

function button(parent, className, text, action) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = className;
  b.textContent = text;
  b.addEventListener('click', action);
  parent.appendChild(b);
}

function row(marker) {
  const tr = document.createElement('tr');
  tr.dataset.uid = marker.uid;
  const picture = cell(tr, 'picture');
  const img = document.createElement('img');
  img.alt = marker.name;
  picture.appendChild(img);
  call('GET', 'markers/' + encodeURIComponent(marker.uid) + '/picture').then(async (r) => {
    if (r.status !== 200) return;
    const url = URL.createObjectURL(await r.response.blob());
    thumbnails.push(url);
    img.src = url;
  });
  // The uid is what the command line takes; shown so that it can be copied.
  const name = cell(tr, 'name');
  const label = document.createElement('span');
  label.className = 'marker-name';
  label.textContent = marker.name;
  const uid = document.createElement('code');
  uid.className = 'uid';
  uid.textContent = marker.uid;
  uid.title = 'Идентификатор маркера';
  name.append(label, uid);
  let type = TYPE_NAMES[marker.type] || marker.type;
  if (marker.type === 'special') type += ' (' + marker.template + ', вариант ' + marker.clip + ')';
  const typeCell = cell(tr, 'type', type);
  if (marker.video_missing) {
    const warning = document.createElement('span');
    warning.className = 'error missing-video';
    warning.textContent = 'Файла видео нет на сервере: приложение не сможет его показать. Загрузите видео заново (кнопка «Изменить»).';
    typeCell.appendChild(warning);
  }
  const quality = cell(tr, 'quality');
  const s = document.createElement('span');
  s.className = 'stars';
  s.textContent = marker.quality ? stars(marker.quality.stars) : '—';
  s.title = marker.quality ? marker.quality.score + '/100' : 'нет оценки';
  quality.appendChild(s);
  cell(tr, 'scans', String(marker.scans));
  const actions = cell(tr, 'actions');
  button(actions, 'edit', 'Изменить', () => openEditor(marker));
  button(actions, 'chart', 'График', () => openChart(marker));
  button(actions, 'remove', 'Удалить', () => removeMarker(marker));
  return tr;
}

async function removeMarker(marker) {
  if (!window.confirm('Удалить маркер «' + marker.name + '»?')) return;
  const result = await call('DELETE', 'markers/' + encodeURIComponent(marker.uid));
  say(result.status === 200 ? 'Маркер «' + marker.name + '» удалён.' : explain(result));
  await refresh();
}

// ---- the chart ----

async function openChart(marker) {
  const result = await call('GET', 'stats');
  if (result.status !== 200) {
    say(explain(result));
    return;
  }
  const stats = result.data.markers.find((m) => m.uid === marker.uid);
  $('chart-title').textContent = 'Сканирования по дням: ' + marker.name;
  drawChart(stats ? stats.days : []);
  show($('chart-panel'), true);
}

function drawChart(days) {
  const chart = $('chart');
  chart.textContent = '';
  if (days.length === 0) {
    chart.textContent = 'Сканирований пока нет.';
    return;
  }
  // Every day from the first scan to the last, days without scans included (at most 90).
  const counts = new Map(days.map((d) => [d.day, d.count]));
  const series = [];
  const day = new Date(days[0].day + 'T00:00:00Z');
  const last = new Date(days[days.length - 1].day + 'T00:00:00Z');
  while (day <= last && series.length < 90) {
    const key = day.toISOString().slice(0, 10);
    series.push({ day: key, count: counts.get(key) || 0 });
    day.setUTCDate(day.getUTCDate() + 1);
  }
  const ns = 'http://www.w3.org/2000/svg';
  const width = 800;
  const height = 220;
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 ' + width + ' ' + height);
  const max = Math.max(...series.map((s) => s.count), 1);
  const slot = (width - 40) / series.length;
  series.forEach((s, i) => {
    const h = ((height - 50) * s.count) / max;
    const x = 30 + i * slot;
    const rect = document.createElementNS(ns, 'rect');
    rect.setAttribute('x', x + slot * 0.1);
    rect.setAttribute('y', height - 30 - h);
    rect.setAttribute('width', slot * 0.8);
    rect.setAttribute('height', h);
    rect.dataset.day = s.day;
    rect.dataset.count = s.count;
    const title = document.createElementNS(ns, 'title');
    title.textContent = s.day + ': ' + s.count;
    rect.appendChild(title);
    svg.appendChild(rect);
    const label = document.createElementNS(ns, 'text');
    label.setAttribute('x', x + slot / 2);
    label.setAttribute('y', height - 30 - h - 4);
    label.setAttribute('text-anchor', 'middle');
    label.textContent = s.count;
    svg.appendChild(label);
    if (series.length <= 14 || i % Math.ceil(series.length / 14) === 0) {
      const date = document.createElementNS(ns, 'text');
      date.setAttribute('x', x + slot / 2);
      date.setAttribute('y', height - 12);
      date.setAttribute('text-anchor', 'middle');
      date.textContent = s.day.slice(5);
      svg.appendChild(date);
    }
  });
  chart.appendChild(svg);
}

// ---- the form ----

function fillTemplates() {
  const select = $('f-template');
  select.textContent = '';
  for (const t of templates) {
    const option = document.createElement('option');
    option.value = t.name;
    option.textContent = t.name;
    select.appendChild(option);
  }
  fillClips();
}

function fillClips(selected) {
  const t = templates.find((x) => x.name === $('f-template').value);
  const select = $('f-clip');
  select.textContent = '';
  for (let i = 0; t && i < t.clips; ++i) {
    const option = document.createElement('option');
    option.value = String(i);
    option.textContent = 'Вариант ' + i;
    select.appendChild(option);
  }
  if (selected !== undefined) select.value = String(selected);
}

function setTransform(transform) {
  for (const part of PARTS) {
    for (const axis of AXES) $('t-' + part + '-' + axis).value = transform[part][axis];
  }
}

function readTransform() {
  const out = {};
  for (const part of PARTS) {
    out[part] = {};
    for (const axis of AXES) {
      // An emptied cell means "not set": scale 1, position and rotation 0, as the server reads a missing part.
      const text = $('t-' + part + '-' + axis).value.trim();
      const value = Number(text);
      out[part][axis] = text !== '' && Number.isFinite(value) ? value : part === 'scale' ? 1 : 0;
    }
  }
  return out;
}

function typeChanged(resetTransform) {
  const type = $('f-type').value;
  show($('video-fields'), type === 'video');
  show($('special-fields'), type === 'special');
  show($('transform-fields'), type !== 'special');
  $('transform-hint').textContent = type === 'model'
    ? 'По умолчанию модель стоит на маркере в масштабе 0,6: чуть короче ширины маркера.'
    : 'По умолчанию видео лежит на маркере (поворот X = 90°).';
  if (resetTransform && defaults[type]) setTransform(defaults[type]);
}

function resetVerdict() {
  lookAlike = false;
  show($('verdict'), false);
  show($('verdict-lookalike'), false);
  show($('force-row'), false);
  $('f-force').checked = false;
}

function openEditor(marker) {
  editing = marker || null;
  const form = $('marker-form');
  form.reset();
  resetVerdict();
  show($('form-error'), false);
  show($('upload'), false);
  $('editor-title').textContent = marker ? 'Изменить маркер «' + marker.name + '»' : 'Новый маркер';
  $('f-picture').required = !marker;
  if (marker) {
    $('f-name').value = marker.name;
    $('f-type').value = marker.type;
    if (marker.type === 'video') $('f-aspect').value = String(marker.aspect_mode);
    if (marker.type === 'special') {
      $('f-template').value = marker.template;
      fillClips(marker.clip);
    }
    typeChanged(false);
    if (marker.transform) setTransform(marker.transform);
  } else {
    $('f-type').value = 'video';
    typeChanged(true);
  }
  show($('editor'), true);
  $('f-name').focus();
}

function closeEditor() {
  show($('editor'), false);
  editing = null;
}

// Rates the chosen picture and looks for registered look-alikes before anything is saved.
async function judgePicture() {
  resetVerdict();
  const file = $('f-picture').files[0];
  if (!file) return;
  const form = new FormData();
  form.append('picture', file);
  if (editing) form.append('uid', editing.uid);
  const result = await call('POST', 'check', form);
  show($('verdict'), true);
  if (result.status !== 200) {
    $('verdict-stars').textContent = '';
    $('verdict-score').textContent = explain(result);
    return;
  }
  const q = result.data.quality;
  $('verdict-stars').textContent = stars(q.stars);
  $('verdict-score').textContent = q.score + '/100';
  $('verdict-advice').textContent = q.poor ? 'Картинка будет распознаваться плохо: ' + q.advice : '';
  if (result.data.look_alikes.length > 0) {
    lookAlike = true;
    $('verdict-lookalike').textContent = lookAlikeText(result.data.look_alikes);
    show($('verdict-lookalike'), true);
    show($('force-row'), true);
  }
}

async function save(event) {
  event.preventDefault();
  show($('form-error'), false);
  if (lookAlike && !$('f-force').checked) {
    $('form-error').textContent = $('verdict-lookalike').textContent;
    show($('form-error'), true);
    return;
  }
  const type = $('f-type').value;
  const form = new FormData();
  form.append('name', $('f-name').value);
  form.append('type', type);
  const picture = $('f-picture').files[0];
  if (picture) form.append('picture', picture);
  if (type === 'video') {
    const video = $('f-video').files[0];
    if (video) form.append('video', video);
    form.append('aspect_mode', $('f-aspect').value);
  }
  if (type === 'special') {
    form.append('template', $('f-template').value);
    form.append('clip', $('f-clip').value);
  } else {
    form.append('transform', JSON.stringify(readTransform()));
  }
  if ($('f-force').checked) form.append('force', '1');
  $('save').disabled = true;
  $('upload-progress').value = 0;
  $('upload-state').textContent = 'Загрузка: 0%';
  show($('upload'), true);
  const path = editing ? 'markers/' + encodeURIComponent(editing.uid) : 'markers';
  const result = await upload(editing ? 'PATCH' : 'POST', path, form);
  $('save').disabled = false;
  if (result.status === 200 || result.status === 201) {
    const m = result.data;
    const namesakes = listed.filter((x) => x.name === m.name && x.uid !== m.uid).length;
    say((editing ? 'Маркер «' + m.name + '» изменён.' : 'Маркер «' + m.name + '» добавлен.') +
      (m.quality ? ' Качество: ' + stars(m.quality.stars) : '') +
      (namesakes > 0 ? ' Внимание: маркер с таким названием уже есть — различайте их по идентификатору.' : ''));
    closeEditor();
    await refresh();
    return;
  }
  show($('upload'), false);
  $('form-error').textContent = explain(result);
  show($('form-error'), true);
  if (result.status === 409) {
    lookAlike = true;
    show($('verdict'), true);
    show($('force-row'), true);
  }
}

document.addEventListener('DOMContentLoaded', () => {
  $('sign-in-form').addEventListener('submit', (event) => {
    event.preventDefault();
    signIn($('token').value.trim());
  });
  $('sign-out').addEventListener('click', signOut);
  $('add-marker').addEventListener('click', () => openEditor(null));
  $('cancel').addEventListener('click', closeEditor);
  $('chart-close').addEventListener('click', () => show($('chart-panel'), false));
  $('f-type').addEventListener('change', () => typeChanged(true));
  $('f-template').addEventListener('change', () => fillClips());
  $('f-picture').addEventListener('change', judgePicture);
  $('t-default').addEventListener('click', () => {
    const type = $('f-type').value;
    if (defaults[type]) setTransform(defaults[type]);
  });
  $('marker-form').addEventListener('submit', save);
  if (token) signIn(token);
});
