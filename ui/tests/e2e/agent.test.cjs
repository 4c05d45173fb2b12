// The agent view's cover (title, version, description and the package's own face, which stays inert
// whatever it holds) and the statistics tab after real runs, in chromium against the real daemon over a
// temporary catalog of signed packages.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');
const { makePackage, newPage, screenshot, suiteBrowser, textOf, until, usableControls, withDaemon, write } = require('./support.cjs');

const suite = suiteBrowser();

// A small PNG (1 x 1, opaque blue) for the package icon.
const ICON = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGNgaPgPAAKBAYDFCsGqAAAAAElFTkSuQmCC',
  'base64',
);

const FACE = `<!doctype html><html><head><style>
  body { margin: 0; font-family: sans-serif; background: #f4f1ec; color: #2b2b2b; }
  .hero { padding: 28px 32px; background: linear-gradient(120deg, #0076ba, #2e9d4f); color: #fff; }
  .hero h1 { margin: 0 0 6px; font-size: 28px; }
  .facts { display: flex; gap: 16px; padding: 18px 32px; }
  .fact { padding: 12px 16px; border-radius: 10px; background: #fff; box-shadow: 0 1px 4px rgba(0,0,0,.12); }
</style></head><body>
  <div class="hero"><h1 id="fx-title">__TITLE__</h1><div id="fx-prefix">Приветствие: «{{n_greet.config.prefix}}»{{ghost.config.x}}</div></div>
  <div class="facts"><div class="fact" id="fx-nodes">Нод в пакете: __NODES__</div><div class="fact">Отвечает в чат</div></div>
</body></html>`;

const DOC = '# Альфа\n\nОтвечает на приветствия.\nКоротко и вежливо.\n\nВторой абзац не входит в описание.';

function library(box) {
  makePackage(box.catalog, { id: 'alpha', title: 'Альфа', version: '1.2.0', canvases: ['default', 'second'], face: FACE, doc: DOC });
  const beta = makePackage(box.catalog, { id: 'beta', title: 'Бета', sign: false });
  fs.writeFileSync(path.join(beta, 'icon.png'), ICON);
  makePackage(box.catalog, { id: 'gamma', title: 'Гамма' });
}

/** The page with package `id` selected (from the start: it is the last selected one). */
async function openPackage(daemon, id, tab, options) {
  const page = await newPage(suite.browser, options);
  // Answers the page received; a load the browser blocks before it leaves gets none.
  page.answered = [];
  page.on('response', (r) => page.answered.push(r.url()));
  // Init scripts run in every frame; the sandboxed face has no storage.
  await page.addInitScript((last) => window === window.top && localStorage.setItem('last_selected_qac', last), id);
  await page.goto(daemon.url + '/');
  await page.getByTestId(`package-row-${id}`).click();
  if (tab) await page.getByRole('tab', { name: tab }).click();
  return page;
}

async function run(daemon, id, canvas) {
  const res = await fetch(`${daemon.url}/api/ui/qacs/${id}/run`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ entry_port: 'in', message: 'Мир', canvas }),
  });
  return res.json();
}

describe('agent cover', () => {
  it("shows the title, version, description and the package's face with its placeholders filled", async () => {
    await withDaemon(library, async (daemon) => {
      const page = await openPackage(daemon, 'alpha');
      const cover = page.getByTestId('cover-page');
      await cover.getByText('Отвечает на приветствия.').waitFor();
      assert.equal(await cover.locator('.qp-breadcrumb').innerText(), 'Главная → Альфа');
      assert.equal(await cover.locator('h1').innerText(), 'Альфа: default');
      assert.equal(await cover.locator('.qp-cover-version').innerText(), 'v1.2.0');
      assert.equal(await cover.locator('.qp-cover-heading').innerText(), 'ОПИСАНИЕ');
      assert.equal(await cover.locator('.qp-cover-description').innerText(), 'Отвечает на приветствия.\nКоротко и вежливо.');
      // The daemon fills __TITLE__ and __NODES__, the page the node settings.
      const face = page.frameLocator('[data-testid=agent-face]');
      assert.equal(await face.locator('#fx-title').innerText(), 'Альфа');
      assert.equal(await face.locator('#fx-nodes').innerText(), 'Нод в пакете: 2');
      assert.equal(await face.locator('#fx-prefix').innerText(), 'Приветствие: «Привет, »');
      await screenshot(page, 'cover');

      // No face: the icon; neither: nothing but the texts.
      await page.getByTestId('package-row-beta').click();
      await cover.getByText('Бета: default').waitFor();
      const icon = cover.locator('img.qp-cover-icon');
      await icon.waitFor();
      assert.equal(await icon.getAttribute('src'), '/api/ui/qacs/beta/asset/icon.png');
      await until(() => icon.evaluate((e) => e.complete && e.naturalWidth === 1), 'the icon loaded');
      assert.equal(await page.getByTestId('agent-face').count(), 0);
      await page.getByTestId('package-row-gamma').click();
      await cover.getByText('Гамма: default').waitFor();
      // The demo's own document gives the description.
      await cover.getByText('Канвас `default` принимает текст', { exact: false }).waitFor();
      assert.equal(await cover.locator('img, iframe').count(), 0);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it("reads each shown package's docs/AGENT.md for its description, whatever the list of every package says", async () => {
    await withDaemon(
      (box) => {
        makePackage(box.catalog, { id: 'alpha', title: 'Альфа', doc: DOC });
        // Without the document (the demo's taken out before signing).
        const plain = makePackage(box.catalog, { id: 'plain', title: 'Без описания', sign: false });
        fs.rmSync(path.join(plain, 'docs'), { recursive: true });
        execFileSync(process.env.PEXA_SIGN, ['package', plain], { stdio: ['ignore', 'ignore', 'inherit'] });
      },
      async (daemon) => {
        const page = await newPage(suite.browser);
        // The tool list_qacs fails for every package when one package's canvases cannot be listed; file
        // permissions do not bind a superuser running the tests, so the page gets the daemon's refusal
        // of that case from here.
        await page.route('**/api/tool/list_qacs', (route) =>
          route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'Permission denied (os error 13)' }) }),
        );
        const tools = [];
        page.on('request', (r) => {
          const { pathname } = new URL(r.url());
          if (pathname.startsWith('/api/tool/')) tools.push(`${pathname.slice('/api/tool/'.length)} ${r.postData()}`);
        });
        const question = (id) => `read_doc ${JSON.stringify({ qac_id: id, path: 'docs/AGENT.md' })}`;
        const docRead = (id) => page.waitForResponse((r) => `read_doc ${r.request().postData()}` === question(id));
        const cover = page.getByTestId('cover-page');
        const description = cover.locator('.qp-cover-description');

        let read = docRead('alpha');
        await page.addInitScript(() => window === window.top && localStorage.setItem('last_selected_qac', 'alpha'));
        await page.goto(daemon.url + '/');
        assert.equal((await read).status(), 200);
        await description.filter({ hasText: 'Отвечает на приветствия.' }).waitFor();

        // A missing document (the tool refuses it): no description section.
        read = docRead('plain');
        await page.getByTestId('package-row-plain').click();
        await cover.getByText('Без описания: default').waitFor();
        assert.equal((await read).status(), 400);
        assert.equal(await cover.locator('.qp-cover-heading, .qp-cover-description').count(), 0);

        // Each change of package reads its document again.
        read = docRead('alpha');
        await page.getByTestId('package-row-alpha').click();
        await read;
        await description.waitFor();
        assert.equal(await description.innerText(), 'Отвечает на приветствия.\nКоротко и вежливо.');
        assert.deepEqual(tools, [question('alpha'), question('plain'), question('alpha')]);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      },
    );
  });

  it('keeps the tabs, the switch and the start button whole and usable in a window 700 px wide', async () => {
    await withDaemon(library, async (daemon) => {
      const page = await openPackage(daemon, 'alpha', null, { viewport: { width: 700, height: 800 } });
      await page.getByTestId('cover-page').getByText('Отвечает на приветствия.').waitFor();
      const tab = (name) => page.getByRole('tab', { name, exact: true });
      const autostart = page.locator('.qp-autostart').getByRole('switch');
      const boxes = await usableControls(page, {
        'Обложка': tab('Обложка'),
        'Чат': tab('Чат'),
        'Канвас': tab('Канвас'),
        'Статистика': tab('Статистика'),
        autostart,
        start: page.getByRole('button', { name: '● Запуск' }),
      });
      // The four tabs on one line.
      assert.ok(['Чат', 'Канвас', 'Статистика'].every((t) => Math.abs(boxes[t].y - boxes['Обложка'].y) < 1), 'the tabs on one line');
      await screenshot(page, 'agent-header-700');

      for (const name of ['Статистика', 'Чат', 'Канвас', 'Обложка']) {
        await tab(name).click();
        await until(async () => (await tab(name).getAttribute('aria-selected')) === 'true', `${name} shown`);
      }
      await autostart.click();
      await until(async () => (await autostart.getAttribute('aria-checked')) === 'true', 'the switch on');
      await page.getByRole('button', { name: '● Запуск' }).click();
      await until(async () => (await autostart.getAttribute('aria-checked')) === 'false', 'the start button switched it off');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('shows a face that names outside pictures, styles and fonts without asking any outside server', async () => {
    const outside = 'https://cover-watcher.example';
    const face = `<html><head><style>
        @import url("${outside}/import.css");
        @font-face { font-family: Watched; src: url("${outside}/font.woff2") format("woff2"); }
        body { font-family: Watched, sans-serif; background: url("${outside}/body.png"); }
      </style></head><body>
        <h1 id="t" style="background-image: url(${outside}/inline.png)">Лицо</h1>
        <img id="own" src="data:image/png;base64,${ICON.toString('base64')}" width="10" height="10">
        <img src="${outside}/img.png">
        <img srcset="${outside}/srcset.png 1x">
        <picture><source srcset="${outside}/source.png"><img src="${outside}/picture.png"></picture>
        <video poster="${outside}/poster.png" src="${outside}/video.mp4"></video>
        <audio src="${outside}/audio.mp3" preload="auto"></audio>
        <svg width="20" height="20"><image href="${outside}/svg.png" width="20" height="20"/></svg>
        <a href="${outside}/link">ссылка</a>
      </body></html>`;
    await withDaemon(
      (box) => makePackage(box.catalog, { id: 'watched', title: 'Под присмотром', face }),
      async (daemon) => {
        const page = await newPage(suite.browser);
        // Every request for the outside host, from any frame. One the face's content policy stops is
        // reported too, failed with "csp": it never left the browser. The routing answers nothing to
        // the others it sees (pictures go around it).
        const asked = [];
        const settled = new Set();
        page.context().on('request', (r) => r.url().startsWith(outside) && asked.push(r));
        for (const e of ['requestfinished', 'requestfailed']) page.context().on(e, (r) => settled.add(r));
        await page.context().route(`${outside}/**`, (route) => route.abort());
        await page.addInitScript(() => window === window.top && localStorage.setItem('last_selected_qac', 'watched'));
        await page.goto(daemon.url + '/');
        const frame = page.frameLocator('[data-testid=agent-face]');
        await frame.locator('#t').waitFor();
        // The face's own picture, written into it, is shown.
        await until(() => frame.locator('#own').evaluate((e) => e.complete && e.naturalWidth === 1), 'the own picture');
        const shown = page.frames().find((f) => f.url() === 'about:srcdoc');
        await shown.waitForLoadState('load');
        await until(() => asked.every((r) => settled.has(r)), 'every request settled');
        const left = asked.filter((r) => r.failure()?.errorText !== 'csp').map((r) => r.url());
        assert.deepEqual(left, []);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      },
    );
  });

  it('keeps a hostile face inert: no script runs, and nothing in it reaches the daemon', async () => {
    await withDaemon(
      (box) => {
        makePackage(box.catalog, { id: 'victim', title: 'Жертва' });
        makePackage(box.catalog, { id: 'hostile', title: 'Враждебный', face: '<p>заменяется после старта</p>' });
      },
      async (daemon, box) => {
        // The face names the daemon's own address, so it is written once the port is known.
        const api = `${daemon.url}/api/ui/qacs/victim`;
        write(box.catalog, 'hostile/ui/agent.html', `<html><head>
          <meta http-equiv="refresh" content="0;url=${api}/face">
          <base href="${daemon.url}/api/">
          <link rel="stylesheet" href="${api}/asset/link.css">
          <style>@import url("${api}/asset/import.css"); body { background: url(/api/ui/qacs/victim/asset/body.png); }</style>
        </head><body>
          <h1 id="t">Лицо</h1>
          <script>
            fetch('/api/ui/qacs/victim', { method: 'DELETE' });
            document.getElementById('t').textContent = 'script ran';
            parent.document.title = 'pwned';
          </script>
          <img id="img" src="/api/ui/qacs/victim/asset/icon.png" onerror="document.getElementById('t').textContent = 'handler ran'">
          <img srcset="${api}/asset/srcset.png 1x">
          <div id="bg" style="width: 20px; height: 20px; background-image: url(${api}/asset/bg.png)"></div>
          <a id="h-rel" href="/api/ui/qacs/victim/canvases">относительная ссылка</a>
          <a id="h-abs" href="${api}/stats" ping="${api}/ping">абсолютная ссылка</a>
          <a id="h-js" href="javascript:parent.document.title='pwned'">ссылка со скриптом</a>
          <form id="f" action="${api}" method="post"><button id="h-b" type="submit">отправить</button></form>
          <iframe src="${api}/face"></iframe>
          <object data="${api}/asset/object.bin"></object>
          <svg width="60" height="20"><a href="${api}/svg"><text id="h-svgt" x="0" y="15">svg</text></a></svg>
        </body></html>`);

        const page = await openPackage(daemon, 'hostile');
        const frame = page.frameLocator('[data-testid=agent-face]');
        await frame.locator('#t').waitFor();
        await until(() => page.frames().some((f) => f.url() === 'about:srcdoc'), 'the face frame');
        const face = page.frames().find((f) => f.url() === 'about:srcdoc');
        await face.waitForLoadState('load');
        for (const id of ['#h-rel', '#h-abs', '#h-js', '#h-b']) await frame.locator(id).click();
        assert.equal(await frame.locator('#t').first().innerText(), 'Лицо');
        assert.equal(face.url(), 'about:srcdoc');
        assert.equal(await page.getByTestId('agent-face').getAttribute('sandbox'), '');
        const inside = await face.evaluate(() => ({
          scripts: document.querySelectorAll('script, iframe, object, embed, base, link, meta[http-equiv=refresh]').length,
          handlers: [...document.querySelectorAll('*')].flatMap((e) => e.getAttributeNames().filter((a) => a.startsWith('on'))),
          hrefs: [...document.querySelectorAll('a')].map((a) => a.getAttribute('href') ?? a.getAttribute('xlink:href')),
          action: document.querySelector('form')?.getAttribute('action') ?? null,
        }));
        assert.deepEqual(inside, { scripts: 0, handlers: [], hrefs: [null, null, null, null], action: null });
        // The cover is shown once more, so every click above has had its turn.
        await page.getByRole('tab', { name: 'Статистика' }).click();
        await page.getByRole('tab', { name: 'Обложка' }).click();
        await page.getByTestId('cover-page').getByText('Враждебный: default').waitFor();
        assert.equal(await page.title(), 'Quorvane PEXA');
        // Nothing in the face asked the daemon for anything: neither the browser nor the daemon's
        // access log saw a request for the other package.
        assert.deepEqual(page.answered.filter((u) => u.includes('victim')), []);
        const log = fs.readFileSync(path.join(box.data, 'logs/http-access.log'), 'utf8');
        assert.ok(log.includes('/api/ui/qacs/hostile/face'), 'the access log records this page');
        assert.equal(log.includes('victim'), false, log);
        assert.ok(fs.existsSync(path.join(box.catalog, 'victim/qac.json')));
        assert.deepEqual(page.errors, []);
        await page.context().close();
      },
    );
  });
});

describe('statistics tab', () => {
  it('shows the totals, the canvas, the days and the log after real runs', async () => {
    await withDaemon(library, async (daemon) => {
      const first = await run(daemon, 'alpha', 'default');
      assert.deepEqual(first.runs.map((r) => r.node_id), ['n_greet', 'n_chat'], JSON.stringify(first));
      await run(daemon, 'alpha', 'default');
      const failed = await run(daemon, 'alpha', 'ghost');
      assert.equal(typeof failed.error, 'string');
      const stats = await (await fetch(`${daemon.url}/api/ui/qacs/alpha/stats`)).json();

      const page = await openPackage(daemon, 'alpha', 'Статистика');
      const panel = page.getByTestId('stats-panel');
      await panel.waitFor();
      const when = (s) =>
        page.evaluate((t) => new Date(t * 1000).toLocaleString('ru-RU', { dateStyle: 'short', timeStyle: 'short' }), s);
      const rows = async () =>
        panel.locator('.qp-stats-row').evaluateAll((es) =>
          es.map((e) => [e.children[0].textContent, e.children[1].textContent, e.children[1].className]),
        );
      const latest = Math.max(stats.default.last_run_at, stats.ghost.last_run_at);
      assert.deepEqual(await rows(), [
        ['Запусков (всего)', '2', ''],
        ['Нод исполнено (всего)', '4', ''],
        ['Ошибок (всего)', '1', 'qp-stats-red'],
        ['Токены (всего)', '—', ''],
        ['Последний запуск (всего)', await when(latest), ''],
        ['Запусков', '2', ''],
        ['Нод исполнено', '4', ''],
        ['Ошибок', '0', ''],
        ['Токены', '—', ''],
        ['Последний запуск', await when(stats.default.last_run_at), ''],
      ]);
      // No label runs into its value.
      const overlaps = await panel.locator('.qp-stats-row').evaluateAll((es) =>
        es.filter((e) => e.children[0].getBoundingClientRect().right > e.children[1].getBoundingClientRect().left - 4).map((e) => e.textContent),
      );
      assert.deepEqual(overlaps, []);
      assert.deepEqual(await panel.locator('.qp-stats-title').allTextContents(), [
        'Всего по агенту',
        'Канвас «default»',
        'По суткам (последние 7)',
        'Журнал (последние 50)',
      ]);
      const [day] = Object.keys(stats.daily);
      assert.deepEqual(await panel.locator('.qp-stats-day').allInnerTexts(), [`${day}\n2 запусков · 4 нод · ош. 0 · ток. 0/0`]);
      const bar = panel.locator('.qp-stats-bar');
      assert.equal(await bar.evaluate((e) => e.style.width), '200px');
      assert.equal(await bar.evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(0, 118, 186)');
      // The canvas's own log, newest first.
      const runs = stats.default.log;
      assert.deepEqual(await panel.locator('.qp-stats-log').allInnerTexts(), [
        `${await when(runs[1].at)} — 2 нод, ошибок: 0`,
        `${await when(runs[0].at)} — 2 нод, ошибок: 0`,
      ]);
      await screenshot(page, 'statistics');

      // A canvas that never ran: the amber note and the package's log, the failed run in red.
      await page.getByTestId('package-row-alpha').locator('.qp-chevron').click();
      await page.getByTestId('canvas-row-alpha-second').click();
      await panel.locator('.qp-stats-note').waitFor();
      assert.equal(
        await panel.locator('.qp-stats-note').innerText(),
        'Статистика канваса «second» пока не пишется: запусти агента. Исторические записи видны в «Всего по агенту».',
      );
      const log = panel.locator('.qp-stats-log');
      assert.equal(await log.count(), 3);
      const errorLine = log.filter({ hasText: 'ошибка: ' });
      assert.equal(await errorLine.innerText(), `${await when(stats.ghost.log[0].at)} — ошибка: ${failed.error}`);
      assert.match(await errorLine.getAttribute('class'), /qp-stats-red/);
      await screenshot(page, 'statistics-other-canvas');

      // A package that never ran; then the daemon gone.
      // The daemon goes only after gamma is open: a selection it cuts short is the page's error screen.
      const gammaOpened = page.waitForResponse((r) => /\/qacs\/gamma\/open$/.test(new URL(r.url()).pathname), { timeout: 120_000 });
      await page.getByTestId('package-row-gamma').click();
      await gammaOpened;
      await textOf(page, 'stats-empty', 'Пока нет статистики');
      assert.match(await page.getByTestId('stats-empty').innerText(), /Статистика пишется по запуску канваса — запусти агента/);
      daemon.stop();
      await page.getByRole('tab', { name: 'Обложка' }).click();
      await page.getByRole('tab', { name: 'Статистика' }).click();
      assert.equal(
        await textOf(page, 'stats-error', 'недоступен'),
        'Эндпоинт статистики недоступен — проверь, что PEXA-сервер запущен',
      );
      await page.context().close();
    });
  });
});
