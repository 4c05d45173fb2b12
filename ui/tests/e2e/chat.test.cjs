// The chat tab in chromium against the production build served by the real daemon, over a temporary
// catalog of signed packages: real runs of signed WebAssembly nodes with their chat sessions, progress
// and a stop during an endless node, the daemon's error text, attachments and voice uploaded to the
// daemon, and the conversation kept per package in session storage.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');
const { componentPackage, holdRoute, launchBrowser, makePackage, newPage, sandbox, screenshot, startDaemon, suiteBrowser, textOf, until, usableControls } = require('./support.cjs');

const suite = suiteBrowser();

// A run on a loaded machine may take a while (the first run of a node compiles it).
const RUN_MS = 120000;

/** A daemon over a catalog of the demo-style packages "alpha" and "beta" and the endless "spin". */
async function withChat(fn) {
  const box = sandbox();
  const flags = path.join(box.root, 'flags');
  fs.mkdirSync(flags);
  try {
    makePackage(box.catalog, { id: 'alpha', title: 'Альфа', canvases: ['default', 'second'] });
    makePackage(box.catalog, { id: 'beta', title: 'Бета' });
    componentPackage(box.catalog, {
      id: 'spin',
      title: 'Бесконечный',
      nodes: [
        { id: 'n_loop', wasm: 'loop.wasm' },
        { id: 'e_after', wasm: 'echo.wasm' },
      ],
      edges: [[['n_loop', 'out'], ['e_after', 'in']]],
    });
    // A backstop: a stop that failed ends the endless node in minutes, not hours.
    const daemon = await startDaemon(box, { PEXA_TEST_CANCEL_DIR: flags, PEXA_NODE_RUN_TIMEOUT_MS: '180000' });
    try {
      return await fn(daemon, box, flags);
    } finally {
      daemon.stop();
    }
  } finally {
    box.remove();
  }
}

/** The page with `id` selected and its chat tab open; run request bodies collect in `page.runs`. */
async function openChat(daemon, id, page) {
  page = page || (await newPage(suite.browser));
  page.runs = page.runs || [];
  if (!page.watchingRuns) {
    page.watchingRuns = true;
    page.on('request', (r) => {
      if (r.method() === 'POST' && /\/api\/ui\/qacs\/[^/]+\/run$/.test(new URL(r.url()).pathname))
        page.runs.push({ qac: decodeURIComponent(new URL(r.url()).pathname.split('/')[4]), body: JSON.parse(r.postData()) });
    });
  }
  if (!page.url().startsWith(daemon.url)) await page.goto(daemon.url + '/');
  await page.getByTestId(`package-row-${id}`).click();
  await page.getByRole('tab', { name: 'Чат' }).click();
  await page.getByTestId('chat-panel').waitFor();
  return page;
}

async function send(page, text) {
  await page.getByTestId('chat-input').fill(text);
  await page.getByTestId('chat-input').press('Enter');
}

const bubbles = (page, role) => page.getByTestId(`chat-${role}`).allInnerTexts();

/** Waits for the n-th assistant message (1-based) and answers its text. */
async function reply(page, n) {
  await page.getByTestId('chat-assistant').nth(n - 1).waitFor({ timeout: RUN_MS });
  return page.getByTestId('chat-assistant').nth(n - 1).innerText();
}

const sessionRows = (page) => page.getByTestId('chat-session');
const history = (page, key) => page.evaluate((k) => sessionStorage.getItem(k), key);
const sessionFile = (box, qac, canvas, sid) => path.join(box.catalog, 'chats', qac, canvas, `${sid}.json`);

describe('chat panel', () => {
  it('chats with a canvas: replies, sessions listed, continued, pinned, reopened and deleted', async () => {
    await withChat(async (daemon, box) => {
      const page = await openChat(daemon, 'alpha');
      await textOf(page, 'chat-messages', 'Начните диалог с агентом канваса.');
      assert.equal(await page.getByPlaceholder('Сообщение агенту...').count(), 1);

      // Whitespace alone sends nothing.
      await send(page, '   ');
      assert.equal(await page.getByTestId('chat-user').count(), 0);

      await send(page, 'мир');
      assert.equal(await reply(page, 1), 'Ответ: Привет, мир');
      assert.deepEqual(await bubbles(page, 'user'), ['мир']);
      assert.deepEqual(page.runs[0].body, { entry_port: 'in', message: 'мир', canvas: 'default' });
      await until(async () => (await sessionRows(page).count()) === 1, 'the new session in the list');
      const sid = await sessionRows(page).first().getAttribute('data-session-id');
      assert.match(await sessionRows(page).first().getAttribute('class'), /current/);
      assert.equal(await sessionRows(page).first().innerText().then((t) => t.split('\n')[0]), 'Новый чат');

      // The next message continues the session the daemon answered with.
      await send(page, 'друг');
      assert.equal(await reply(page, 2), 'Ответ: Привет, друг');
      assert.equal(page.runs[1].body.session_id, sid);
      const stored = JSON.parse(fs.readFileSync(sessionFile(box, 'alpha', 'default', sid), 'utf8'));
      assert.deepEqual(stored.messages.map((m) => [m.role, m.text]), [
        ['user', 'мир'], ['assistant', 'Ответ: Привет, мир'], ['user', 'друг'], ['assistant', 'Ответ: Привет, друг'],
      ]);
      // The page keeps its copy once the reply is on screen.
      await until(async () => JSON.parse(await history(page, 'pexa-chat-history:alpha/default/in'))?.length === 4, 'the stored copy');

      // Markup stays text: a bullet line, bold between asterisks, brackets and ampersands literally.
      await send(page, '- пункт **жирно** <b>x</b> & y');
      await reply(page, 3);
      const user = page.getByTestId('chat-user').nth(2);
      assert.equal(await user.innerText(), '• пункт жирно <b>x</b> & y');
      assert.deepEqual(await user.locator('b').allInnerTexts(), ['жирно']);
      await screenshot(page, 'chat');

      // Pinned: marked in the list and in the session file.
      await sessionRows(page).first().getByTitle('Закрепить сессию наверху').click();
      await sessionRows(page).first().getByTitle('Открепить сессию').waitFor();
      assert.match(await sessionRows(page).first().innerText(), /^📌 Новый чат/);
      assert.equal(JSON.parse(fs.readFileSync(sessionFile(box, 'alpha', 'default', sid), 'utf8')).pinned, true);

      // A new session empties the conversation and its stored copy; its first message opens a session.
      await page.getByRole('button', { name: '＋ Новая сессия' }).click();
      await textOf(page, 'chat-messages', 'Начните диалог');
      assert.equal(await history(page, 'pexa-chat-history:alpha/default/in'), null);
      await send(page, 'три');
      assert.equal(await reply(page, 1), 'Ответ: Привет, три');
      assert.equal(page.runs[3].body.session_id, undefined);
      await until(async () => (await sessionRows(page).count()) === 2, 'two sessions in the list');
      assert.equal(await sessionRows(page).first().getAttribute('data-session-id'), sid, 'the pinned one first');

      // A reload keeps the conversation on screen but not the session: the next message opens a new one.
      await page.reload();
      await page.getByRole('tab', { name: 'Чат' }).click();
      await until(async () => (await bubbles(page, 'user')).length > 0, 'the conversation back on screen');
      assert.deepEqual(await bubbles(page, 'user'), ['три']);
      await send(page, 'после перезагрузки');
      await reply(page, 2);
      assert.equal(page.runs[4].body.session_id, undefined);
      await until(async () => (await sessionRows(page).count()) === 3, 'three sessions in the list');

      // Opening the pinned session shows its messages; deleting it, as the current one, empties the panel.
      await sessionRows(page).first().click();
      await until(async () => (await page.getByTestId('chat-user').count()) === 3, 'the pinned session shown');
      assert.deepEqual(await bubbles(page, 'user'), ['мир', 'друг', '• пункт жирно <b>x</b> & y']);
      await sessionRows(page).first().getByTitle('Удалить сессию').click();
      await textOf(page, 'chat-messages', 'Начните диалог');
      await until(async () => (await sessionRows(page).count()) === 2, 'the session gone from the list');
      assert.equal(fs.existsSync(sessionFile(box, 'alpha', 'default', sid)), false);
      assert.equal(await history(page, 'pexa-chat-history:alpha/default/in'), null);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('keeps every control of the chat inside a window 700 px wide, the sessions in a band above', async () => {
    await withChat(async (daemon) => {
      const page = await openChat(daemon, 'alpha', await newPage(suite.browser, { viewport: { width: 700, height: 800 } }));
      for (const [n, text] of ['первая', 'вторая'].entries()) {
        if (n > 0) await page.getByRole('button', { name: '＋ Новая сессия' }).click();
        await send(page, text);
        assert.equal(await reply(page, 1), `Ответ: Привет, ${text}`);
        await until(async () => (await sessionRows(page).count()) === n + 1, `${n + 1} session(s) listed`);
      }
      await page.getByTestId('chat-input').fill('Сообщение, которое ещё пишется');
      const row = sessionRows(page).first();
      const boxes = await usableControls(page, {
        'new session': page.getByRole('button', { name: '＋ Новая сессия' }),
        session: row.locator('.qp-chat-session-title'),
        pin: row.getByTitle('Закрепить сессию наверху'),
        'delete session': row.getByTitle('Удалить сессию'),
        messages: page.getByTestId('chat-messages'),
        attach: page.getByTitle('Прикрепить файлы'),
        voice: page.getByTestId('chat-voice'),
        input: page.getByTestId('chat-input'),
        send: page.getByTestId('chat-send'),
      });
      // The field keeps room for a few words; the row stays one line.
      assert.ok(boxes.input.width >= 150, `the input is ${boxes.input.width} px wide`);
      for (const name of ['attach', 'voice', 'send']) assert.ok(Math.abs(boxes[name].y - boxes.input.y) < 1, `${name} beside the input`);
      assert.ok(boxes.messages.y >= boxes.session.y + boxes.session.height, 'the sessions above the conversation');
      assert.ok(boxes.messages.width > 300, `the conversation is ${boxes.messages.width} px wide`);
      await screenshot(page, 'chat-700');

      // Usable: the send button sends; a session row opens its session.
      await page.getByTestId('chat-send').click();
      assert.equal(await reply(page, 2), 'Ответ: Привет, Сообщение, которое ещё пишется');
      await page.locator('[data-testid="chat-session"]:not(.current)').click();
      await until(async () => (await bubbles(page, 'user')).join() === 'первая', 'the first session opened');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('keeps the session list it shows when the list cannot be read again', async () => {
    await withChat(async (daemon) => {
      const page = await openChat(daemon, 'alpha');
      await send(page, 'мир');
      assert.equal(await reply(page, 1), 'Ответ: Привет, мир');
      await until(async () => (await sessionRows(page).count()) === 1, 'the session listed');
      const sid = await sessionRows(page).first().getAttribute('data-session-id');
      // The daemon goes away: the pin fails, and so does the list read after it; the list stays.
      daemon.stop();
      await until(() => fetch(daemon.url + '/health').then(() => false, () => true), 'the daemon gone');
      const listed = page.waitForResponse((r) => r.url().endsWith('/sessions'), { timeout: 5000 }).catch(() => null);
      await sessionRows(page).first().getByTitle('Закрепить сессию наверху').click();
      await listed;
      await until(
        () => page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/sessions')).length >= 2),
        'the list read again',
      );
      assert.equal(await sessionRows(page).count(), 1);
      assert.equal(await sessionRows(page).first().getAttribute('data-session-id'), sid);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('offers the conversation once the canvas is open, so that a message goes to its entry port', async () => {
    await withChat(async (daemon) => {
      const page = await newPage(suite.browser);
      // The browser holds the opening of alpha's canvas until the test lets it through.
      const release = await holdRoute(page, /\/api\/ui\/qacs\/alpha\/open/);
      const opening = page.waitForRequest(/\/api\/ui\/qacs\/alpha\/open/);
      await page.goto(daemon.url + '/');
      await page.getByTestId('package-row-alpha').click();
      await page.getByRole('tab', { name: 'Чат' }).click();
      await opening;
      assert.equal(await page.getByTestId('chat-panel').count(), 0, 'no conversation before its entry port is known');
      release();
      await openChat(daemon, 'alpha', page);
      await send(page, 'порт');
      assert.equal(await reply(page, 1), 'Ответ: Привет, порт');
      assert.equal(page.runs[0].body.entry_port, 'in');
      await page.context().close();
    });
  });

  it('shows the progress of a run and stops an endless node with "Стоп"', async () => {
    await withChat(async (daemon, box, flags) => {
      const page = await openChat(daemon, 'spin');
      const status = page.getByTestId('chat-status');
      // The first run compiles the endless node (the phase stays "compiling" while it runs); the second
      // finds it compiled and shows it running.
      for (const [n, phase, line] of [
        [1, 'compiling', '⏳ Компиляция ноды Узел n_loop (1/2)…'],
        [2, 'running', '▶ Выполнение ноды Узел n_loop (1/2)…'],
      ]) {
        await send(page, `крутись ${n}`);
        await status.filter({ hasText: line }).waitFor({ timeout: RUN_MS });
        assert.match(await status.getAttribute('class'), new RegExp(phase));
        assert.equal(await status.locator('b').innerText(), 'Узел n_loop');
        assert.equal(await page.getByTestId('chat-send').innerText(), '...');
        assert.equal(await page.getByRole('button', { name: '＋ Новая сессия' }).isDisabled(), true);
        // Sending during a run does nothing.
        await send(page, 'ещё');
        assert.equal(await page.getByTestId('chat-user').count(), n);
        if (n === 2) await screenshot(page, 'chat-progress');

        await status.getByRole('button', { name: 'Стоп' }).click();
        await reply(page, n);
        const stored = await until(async () => {
          const kept = JSON.parse(await history(page, 'pexa-chat-history:spin/default/in'));
          return kept?.length === 2 * n && kept;
        }, 'the stored copy');
        assert.match(stored[stored.length - 1].text, /^\(пустой ответ\)\n\n⚠️ Ошибки нод:\n· n_loop: .*node stopped: the run was cancelled$/);
        assert.equal(await status.count(), 0);
        assert.equal(await page.getByTestId('chat-send').innerText(), 'Отправить');
      }
      assert.equal(fs.readFileSync(path.join(flags, 'pexa_cancel_spin'), 'utf8'), 'stop');
      await page.context().close();
    });
  });

  it("shows the daemon's error text when a run fails", async () => {
    await withChat(async (daemon, box) => {
      const page = await openChat(daemon, 'alpha');
      await page.getByTestId('package-row-alpha').getByRole('button', { name: 'развернуть/свернуть' }).click();
      // The canvas goes away only after the page opened it: an open that fails is a page error.
      const opened = page.waitForResponse((r) => /\/open\?canvas=second$/.test(r.url()), { timeout: RUN_MS });
      await page.getByTestId('canvas-row-alpha-second').click();
      assert.equal((await opened).status(), 200);
      await page.getByTestId('chat-panel').waitFor();
      fs.rmSync(path.join(box.catalog, 'alpha', 'canvases', 'second'), { recursive: true });
      await send(page, 'есть кто?');
      const text = await reply(page, 1);
      assert.match(text, /^Ошибка ядра: canvas not found/);
      assert.match(text, /second/);
      assert.equal(page.runs[0].body.canvas, 'second');
      await page.context().close();
    });
  });

  it("shows each package's own conversation, and a package's first message carries no session", async () => {
    await withChat(async (daemon) => {
      const page = await openChat(daemon, 'alpha');
      await send(page, 'альфа');
      await reply(page, 1);
      await page.getByTestId('package-row-beta').click();
      await textOf(page, 'chat-messages', 'Начните диалог');
      await send(page, 'бета');
      assert.equal(await reply(page, 1), 'Ответ: Привет, бета');
      assert.equal(page.runs[1].qac, 'beta');
      assert.equal(page.runs[1].body.session_id, undefined);
      await page.getByTestId('package-row-alpha').click();
      await until(async () => (await bubbles(page, 'user')).join() === 'альфа', "alpha's conversation");
      await page.context().close();
    });
  });

  it('uploads attachments and refers to them by their stored paths', async () => {
    await withChat(async (daemon, box) => {
      const page = await openChat(daemon, 'alpha');
      await page.getByTestId('chat-file').setInputFiles([
        { name: 'заметки.txt', mimeType: 'text/plain', buffer: Buffer.from('первая строка\n') },
        { name: 'data.csv', mimeType: 'text/csv', buffer: Buffer.from('a,b\n1,2\n') },
      ]);
      const chips = page.getByTestId('chat-attachments');
      await until(async () => (await chips.locator('.qp-chat-chip').count()) === 2, 'two attachments');
      assert.deepEqual(await chips.locator('.qp-chat-chip-name').allInnerTexts(), ['заметки.txt', 'data.csv']);
      await screenshot(page, 'chat-attachments');

      await send(page, 'см. файлы');
      await reply(page, 1);
      assert.deepEqual(await bubbles(page, 'user'), ['см. файлы']);
      assert.equal(await chips.count(), 0, 'the attachments are cleared after sending');
      const message = page.runs[0].body.message;
      const m = /^см\. файлы\n\[файл: (.+)\]\n\[файл: (.+)\]$/.exec(message);
      assert.ok(m, message);
      const uploads = fs.realpathSync(path.join(box.data, 'uploads'));
      assert.equal(path.dirname(fs.realpathSync(m[1])), uploads);
      assert.match(path.basename(m[1]), /^\d+-заметки\.txt$/);
      assert.equal(fs.readFileSync(m[1], 'utf8'), 'первая строка\n');
      assert.equal(fs.readFileSync(m[2], 'utf8'), 'a,b\n1,2\n');
      await page.context().close();
    });
  });

  it('records a voice message where the browser has a microphone, and says so where it has none', async () => {
    await withChat(async (daemon, box) => {
      const page = await openChat(daemon, 'alpha');
      await page.getByTestId('chat-voice').click();
      assert.equal(await textOf(page, 'chat-mic-error', 'Микрофон'), 'Микрофон недоступен');
      await page.context().close();

      const withMic = await launchBrowser(['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream']);
      try {
        const p = await openChat(daemon, 'alpha', await newPage(withMic));
        await p.getByTestId('chat-voice').click();
        await p.getByRole('button', { name: '⏺ Стоп' }).waitFor();
        await screenshot(p, 'chat-recording');
        await p.getByRole('button', { name: '⏺ Стоп' }).click();
        await textOf(p, 'chat-attachments', 'Голосовое сообщение');
        assert.equal(await p.getByTestId('chat-mic-error').count(), 0);
        const voice = fs.readdirSync(path.join(box.data, 'uploads')).filter((n) => /^\d+-voice-\d+\.webm$/.test(n));
        assert.equal(voice.length, 1, String(voice));
        assert.ok(fs.statSync(path.join(box.data, 'uploads', voice[0])).size > 0);
      } finally {
        await withMic.close();
      }
    });
  });
});
