// The operator's web console in the system's headless Chromium against a real orbisto-server on loopback:
// a wrong token refused, sign in, add a video marker with a real upload, see it with its stars, a look-alike
// refused before saving, edit its transform, see a scan counted after a recognition query, remove it; every
// error the console shows is Russian and names no server path or command-line option; the phone layout.
//
// usage: node console.test.mjs   (ORBISTO_BINARY_DIR: the build folder with server/orbisto-server and
// tools/demo/orbisto-demo). Exit 0 passed, 1 failed, 77 skipped (no Chromium or no node modules).
import { spawn, spawnSync } from 'node:child_process';
import { createHash, createHmac, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, delimiter } from 'node:path';
import { fileURLToPath } from 'node:url';

const SKIP = 77;
const here = fileURLToPath(new URL('.', import.meta.url));

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    const candidate = join(dir, name);
    if (dir && existsSync(candidate)) return candidate;
  }
  return null;
}

const chromium = findOnPath('chromium');
if (!chromium) {
  console.log('SKIP: no chromium on PATH');
  process.exit(SKIP);
}
let puppeteer;
try {
  puppeteer = (await import('puppeteer-core')).default;
} catch (e) {
  console.error(`FAIL: puppeteer-core is not installed; run \`npm ci\` in ${here}`);
  process.exit(1);
}

const binaryDir = process.env.ORBISTO_BINARY_DIR || join(here, '..', '..', 'build');
const serverProgram = join(binaryDir, 'server', 'orbisto-server');
const demoProgram = join(binaryDir, 'tools', 'demo', 'orbisto-demo');
const work = mkdtempSync(join(tmpdir(), 'orbisto-console-'));
const dataDir = join(work, 'data');
let server = null;
let browser = null;

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// A cross build's programs run through the emulator the tests are given.
function launch(program, args) {
  const launcher = process.env.ORBISTO_TEST_LAUNCHER;
  return launcher ? [launcher, [program, ...args]] : [program, args];
}

function run(program, args) {
  const r = spawnSync(...launch(program, args), { encoding: 'utf8' });
  check(r.status === 0, `${program} ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout;
}

// The server takes any free port and names it on its "listening on port" line, so that two runs on one
// machine never collide; a slow start on a busy machine is waited for, and an exit is noticed at once.
function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(...launch(serverProgram, ['serve', '--data-dir', dataDir, '--bind', '127.0.0.1', '--port', '0', '--quiet']),
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error('the server did not say "listening on port" in 120 s: ' + out)), 120000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const listening = out.match(/^listening on port (\d+)$/m);
      if (listening) {
        clearTimeout(timer);
        resolve({ child, port: Number(listening[1]) });
      }
    });
    child.stderr.on('data', (chunk) => { out += chunk; });
    child.once('exit', (code) => reject(new Error(`the server exited (${code}): ${out}`)));
  });
}

// A recognition query signed as the app signs it, with the credentials the start-up configuration hands out.
async function recognise(base, jpeg) {
  const encoded = await (await fetch(base + 'api/config.php')).text();
  const config = JSON.parse(Buffer.from([...encoded.trim()].reverse().join(''), 'base64').toString('ascii'));
  const timestamp = String(Math.floor(Date.now() / 1000));
  const path = '/recognize/v1/query';
  const nonce = randomBytes(16).toString('hex');
  const digest = createHash('sha256').update(jpeg).digest('hex');
  const signature = createHmac('sha256', config.api_secret).update(['POST', path, timestamp, nonce, digest].join('\n')).digest('hex');
  const answer = await fetch(base.replace(/\/$/, '') + path, {
    method: 'POST',
    headers: {
      'Content-Type': 'image/jpeg',
      'X-Orbisto-App-Id': config.crs_app_id,
      'X-Orbisto-Api-Key': config.api_key,
      'X-Orbisto-Timestamp': timestamp,
      'X-Orbisto-Nonce': nonce,
      'X-Orbisto-Signature': signature,
    },
    body: jpeg,
  });
  check(answer.status === 200, `recognition answered ${answer.status}`);
  return answer.json();
}

// What every error text of the console must be: Russian, with no server path or option in it.
function checkOperatorText(text, what) {
  check(/[а-яё]/i.test(text), `${what}: not Russian: ${text}`);
  check(!/[A-Za-z]{4,}/.test(text.replace(/MP4|MOV|AVI|WebM|PNG|JPEG/g, '')), `${what}: English words: ${text}`);
  check(!/\/|--|upload-/.test(text), `${what}: a path or an option: ${text}`);
}

// Pictures that cannot be markers, each refused for its own reason.
function badPictures(picture) {
  const blank = join(work, 'blank.png');
  const tiny = join(work, 'tiny.png');
  const whole = join(work, 'whole.jpg');
  const cut = join(work, 'cut.jpg');
  const ffmpeg = (args) => run('ffmpeg', ['-loglevel', 'error', '-y', ...args]);
  ffmpeg(['-f', 'lavfi', '-i', 'color=c=gray:s=800x600', '-frames:v', '1', blank]);
  ffmpeg(['-i', picture, '-vf', 'scale=16:16', tiny]);
  ffmpeg(['-i', picture, '-q:v', '3', whole]);
  const bytes = readFileSync(whole);
  writeFileSync(cut, bytes.subarray(0, Math.floor(bytes.length * 0.6)));
  return [
    { file: blank, says: 'однотонная', label: 'a blank picture' },
    { file: tiny, says: '16×16', label: 'a 16x16 picture' },
    { file: cut, says: 'обрезан', label: 'a truncated JPEG' },
  ];
}

async function main() {
  const init = run(serverProgram, ['init', '--data-dir', dataDir]);
  const token = (init.match(/^admin token (\S+)$/m) || [])[1];
  check(token, 'init printed no admin token: ' + init);
  run(demoProgram, ['assets', '--out', join(work, 'assets'), '--small']);
  const picture = join(work, 'assets', 'markers', 'demo-landscape.png');
  const video = join(work, 'assets', 'videos', 'demo-landscape.mp4');
  const view = join(work, 'view.jpg');
  run(demoProgram, ['view', '--marker', picture, '--out', view, '--rotate', '12']);

  const started = await startServer();
  server = started.child;
  const port = started.port;
  const base = `http://127.0.0.1:${port}/`;

  const profile = join(work, 'profile');
  mkdirSync(profile);
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: chromium, ignoreDefaultArgs: true, args: [...args, 'about:blank'] });
  const page = await browser.newPage();
  page.on('dialog', (dialog) => dialog.accept());
  page.setDefaultTimeout(20000);
  await page.goto(base + 'admin/');

  const visible = (selector) => page.waitForSelector(selector, { visible: true });
  const text = (selector) => page.$eval(selector, (e) => e.textContent);

  // A wrong token is refused.
  await page.type('#token', 'not-the-token');
  await page.click('#sign-in-form button[type=submit]');
  await visible('#sign-in-error');
  check((await text('#sign-in-error')).includes('Неверный токен'), 'no refusal for a wrong token');
  check(await page.$eval('#console', (e) => e.hidden), 'the console opened with a wrong token');

  // Sign in.
  await page.$eval('#token', (e) => { e.value = ''; });
  await page.type('#token', token);
  await page.click('#sign-in-form button[type=submit]');
  await visible('#console');
  await visible('#no-markers');

  // Pictures that cannot be markers are refused before saving, each saying why in the operator's words.
  await page.click('#add-marker');
  await visible('#editor');
  check(await page.$eval('#force-row', (e) => getComputedStyle(e).display === 'none'),
    'the «save anyway» box shows without a look-alike');
  for (const bad of badPictures(picture)) {
    await page.$eval('#verdict-score', (e) => { e.textContent = ''; });
    await (await page.$('#f-picture')).uploadFile(bad.file);
    await page.waitForFunction(() => document.querySelector('#verdict-score').textContent !== '');
    const said = await text('#verdict-score');
    check(said.includes(bad.says), `${bad.label}: ${said}`);
    checkOperatorText(said, bad.label);
  }
  // A file that is no video is refused in words too, and nothing is stored.
  const notVideo = join(work, 'not-a-video.mp4');
  writeFileSync(notVideo, Buffer.alloc(4096, 'x'));
  await page.$eval('#f-name', (e) => { e.value = ''; });
  await page.type('#f-name', 'Не видео');
  await (await page.$('#f-picture')).uploadFile(picture);
  await page.waitForFunction(() => document.querySelector('#verdict-stars').textContent.includes('★'));
  await (await page.$('#f-video')).uploadFile(notVideo);
  await page.click('#save');
  await visible('#form-error');
  const videoError = await text('#form-error');
  check(videoError.includes('видео'), 'the video refusal does not speak of the video: ' + videoError);
  checkOperatorText(videoError, 'a file that is no video');
  await page.click('#cancel');
  check((await page.$$('#markers tbody tr')).length === 0, 'the refused marker was stored');

  // Add a video marker: the picture is rated before saving, the video goes up with a progress bar and
  // a word that the server is still at work once the bytes are sent.
  await page.click('#add-marker');
  await visible('#editor');
  check(await page.$eval('#t-rotation-x', (e) => e.value) === '90', 'the video does not lie flat by default');
  await page.type('#f-name', 'Афиша');
  await (await page.$('#f-picture')).uploadFile(picture);
  await visible('#verdict');
  await page.waitForFunction(() => document.querySelector('#verdict-stars').textContent.includes('★'));
  check(await page.$eval('#verdict-lookalike', (e) => e.hidden), 'a first picture was called a look-alike');
  await (await page.$('#f-video')).uploadFile(video);
  await page.$eval('#upload-state', (e) => {
    window.uploadStates = [];
    new MutationObserver(() => window.uploadStates.push(e.textContent)).observe(e, { childList: true, characterData: true, subtree: true });
  });
  await page.click('#save');
  await page.waitForSelector('#markers tbody tr');
  check((await text('#markers tbody tr .marker-name')) === 'Афиша', 'the new marker is not in the table');
  const states = await page.evaluate(() => window.uploadStates);
  check(states.some((t) => t.includes('обрабатывает')), 'no word of the server converting the video: ' + states);
  check((await text('#markers tbody tr .type')) === 'Видео', 'the new marker is not shown as a video');
  check(/^★+☆*$/.test(await text('#markers tbody tr .stars')), 'the new marker has no stars');
  check(await page.$eval('#upload-progress', (e) => e.value) === 100, 'the upload progress did not reach 100%');
  await page.waitForFunction(() => document.querySelector('#markers tbody tr img').naturalWidth > 0);
  const uid = await page.$eval('#markers tbody tr', (e) => e.dataset.uid);
  check((await text('#markers tbody tr .uid')) === uid, 'the uid the command line needs is not shown');

  // The same picture again is refused before saving.
  await page.click('#add-marker');
  await page.type('#f-name', 'Копия');
  await (await page.$('#f-picture')).uploadFile(picture);
  await visible('#verdict-lookalike');
  check((await text('#verdict-lookalike')).includes('«Афиша»'), 'the look-alike is not named');
  await page.select('#f-type', 'model');
  await page.click('#save');
  await visible('#form-error');
  await page.click('#cancel');
  check((await page.$$('#markers tbody tr')).length === 1, 'the look-alike was stored');

  // Edit the transform.
  await page.click('#markers tbody tr .edit');
  await visible('#editor');
  await page.$eval('#t-rotation-x', (e) => { e.value = ''; });
  await page.type('#t-rotation-x', '45');
  await page.$eval('#t-scale-y', (e) => { e.value = ''; });  // an emptied cell is "not set": scale 1
  await page.$eval('#t-position-z', (e) => { e.value = ''; });
  await page.click('#save');
  await page.waitForFunction(() => document.querySelector('#editor').hidden);
  const shown = await (await fetch(base + 'admin/api/markers/' + uid, { headers: { Authorization: 'Bearer ' + token } })).json();
  check(shown.transform.rotation.x === 45, 'the transform was not changed: ' + JSON.stringify(shown.transform));
  check(shown.transform.scale.y === 1 && shown.transform.position.z === 0,
    'an emptied cell was not read as its default: ' + JSON.stringify(shown.transform));

  // A recognition query finds the marker; the app then counts the scan; the console shows it.
  const found = await recognise(base, readFileSync(view));
  check(found.targets.some((t) => t.uid === uid), 'the recognition query did not find the marker');
  check((await fetch(base + 'scan_num.php?id=' + uid)).status === 200, 'the scan was not counted');
  await page.reload();
  await visible('#console');
  await page.waitForFunction(() => document.querySelector('#markers tbody tr .scans')?.textContent === '1');
  await page.click('#markers tbody tr .chart');
  await visible('#chart-panel');
  await page.waitForSelector('#chart rect[data-count="1"]');

  // The marker pack's panel: only this marker, then every marker again.
  await page.waitForFunction(() => document.querySelector('#pack-all').checked);
  await page.waitForSelector('#pack-markers input[value="' + uid + '"]');
  await page.click('#pack-named');
  await page.click('#pack-markers input[value="' + uid + '"]');
  await page.click('#pack-save');
  await page.waitForFunction(() => document.querySelector('#pack-status').textContent.includes('отмеченные маркеры: 1'));
  const auth = { headers: { Authorization: 'Bearer ' + token } };
  const chosen = await (await fetch(base + 'admin/api/marker-pack', auth)).json();
  check(!chosen.all && chosen.markers.length === 1 && chosen.markers[0] === uid, 'the pack choice was not saved: ' + JSON.stringify(chosen));
  await page.click('#pack-all');
  await page.click('#pack-save');
  await page.waitForFunction(() => document.querySelector('#pack-status').textContent.includes('все маркеры'));
  check((await (await fetch(base + 'admin/api/marker-pack', auth)).json()).all, 'every marker was not chosen again');

  // On a phone (375x812) nothing scrolls sideways, the table and the editor included.
  await page.setViewport({ width: 375, height: 812, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
  await page.reload();
  await visible('#console');
  await page.waitForSelector('#markers tbody tr');
  const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(await overflow() <= 0, 'the marker list scrolls sideways at 375 px by ' + await overflow() + ' px');
  await page.click('#markers tbody tr .edit');
  await visible('#editor');
  check(await overflow() <= 0, 'the editor scrolls sideways at 375 px by ' + await overflow() + ' px');
  const small = await page.$$eval('button', (all) => all.filter((b) => b.offsetParent !== null)
    .map((b) => b.getBoundingClientRect()).filter((r) => r.height < 40).length);
  check(small === 0, small + ' buttons are too small to touch at 375 px');
  await page.click('#cancel');
  await page.setViewport({ width: 1280, height: 800 });  // reloads the page (no longer a phone)
  await page.waitForSelector('#markers tbody tr .remove');

  // Remove it.
  await page.click('#markers tbody tr .remove');
  await visible('#no-markers');
  check((await page.$$('#markers tbody tr')).length === 0, 'the marker is still listed');
  check((await text('#status')).includes('удалён'), 'no word of the removal');

  // With the server gone, the console says so in words instead of failing silently.
  const stopped = new Promise((resolve) => server.once('exit', resolve));
  server.kill('SIGTERM');
  await stopped;
  server = null;
  await page.click('#add-marker');
  await (await page.$('#f-picture')).uploadFile(picture);
  await page.waitForFunction(() => document.querySelector('#verdict-score').textContent !== '');
  const offline = await text('#verdict-score');
  check(offline.includes('Нет связи с сервером'), 'no word of the lost server: ' + offline);
  checkOperatorText(offline, 'the server gone');
}

let status = 0;
try {
  await main();
  console.log('PASS: console');
} catch (e) {
  console.error('FAIL:', e && e.stack ? e.stack : e);
  status = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  if (server) server.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
}
process.exit(status);
