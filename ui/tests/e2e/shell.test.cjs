// The browser face in chromium against the production build served by the real daemon, over a
// temporary catalog of signed packages: start-up, the library with its switches and menus, help, crash
// reports, error texts and the sign-in callback page.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');
const { accountServer, holdRoute, makePackage, newPage, screenshot, shownTexts, suiteBrowser, textOf, until, withDaemon, withSignIn, write } = require('./support.cjs');

const suite = suiteBrowser();

const FACE = [
  '<h1 id="m">{{n_chat.config.prefix}}|{{ghost.config.x}}|</h1>',
  '<script>document.getElementById("m").textContent = "script ran"</script>',
  '<img src="x" onerror="document.getElementById(\'m\').textContent = \'handler ran\'">',
].join('\n');

function library(box) {
  makePackage(box.catalog, {
    id: 'alpha',
    title: 'Альфа-агент',
    canvases: ['default', 'second'],
    face: FACE,
    doc: '# Альфа\n\nОтвечает на приветствия.\nКоротко.\n\nВторой абзац.',
  });
  makePackage(box.catalog, { id: 'beta', title: 'Бета-агент' });
  makePackage(box.catalog, { id: 'gamma', title: 'Гамма <b>не разметка</b>' });
}

async function openLibrary(daemon, url = '/') {
  const page = await newPage(suite.browser);
  await page.goto(daemon.url + url);
  await page.getByTestId('library-sidebar').waitFor();
  return page;
}

const row = (page, id) => page.getByTestId(`package-row-${id}`);
const notice = (page, text) => textOf(page, 'notice', text);

/** The daemon's `crashes` folder: what it holds, and blocking it by a plain file in its place. */
function crashFolder(box) {
  const dir = path.join(box.data, 'crashes');
  fs.rmSync(dir, { recursive: true, force: true });
  return {
    stored: () =>
      fs.existsSync(dir) && fs.statSync(dir).isDirectory()
        ? fs.readdirSync(dir).map((n) => JSON.parse(fs.readFileSync(path.join(dir, n), 'utf8')))
        : [],
    block: () => {
      fs.rmSync(dir, { recursive: true, force: true });
      write(box.data, 'crashes', 'not a folder');
    },
    unblock: () => fs.rmSync(dir, { force: true }),
  };
}

/** The crash reports the page posts, in order. */
function crashPosts(page) {
  const posted = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/ui/crash-report')) posted.push(JSON.parse(r.postData()));
  });
  return posted;
}

/** Every file under `dir` by its path relative to it, with a digest of its bytes. */
function files(dir, rel = '') {
  const out = {};
  for (const e of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
    const p = path.posix.join(rel, e.name);
    if (e.isDirectory()) Object.assign(out, files(dir, p));
    else out[p] = crypto.createHash('sha256').update(fs.readFileSync(path.join(dir, p))).digest('hex');
  }
  return out;
}

function onDialogs(page, answer) {
  const seen = [];
  page.on('dialog', async (d) => {
    seen.push({ type: d.type(), message: d.message(), value: d.defaultValue() });
    const a = answer(d);
    if (a === false) await d.dismiss();
    else await d.accept(typeof a === 'string' ? a : undefined);
  });
  return seen;
}

describe('browser face', () => {
  it('starts up with every start-up request, and an empty library opens the market', async () => {
    await withDaemon(null, async (daemon) => {
      const page = await newPage(suite.browser);
      const paths = [];
      page.on('request', (r) => paths.push(new URL(r.url()).pathname));
      await page.goto(daemon.url + '/');
      await page.getByTestId('market-view').waitFor();
      for (const p of ['/api/settings', '/api/version', '/api/ui/qacs', '/api/ui/activities', '/api/ui/help', '/api/auth/status'])
        await until(() => paths.includes(p), p);
      assert.equal(await page.title(), 'Quorvane PEXA');
      assert.equal(await page.getByTestId('library-list').getByText('Нет установленных агентов').count(), 1);
      assert.equal(await page.getByTestId('agent-view').count(), 0);
      assert.equal(await page.getByText('ui build 21.11 14:26').count(), 1);
      assert.equal(await page.getByTestId('balance').innerText(), 'Баланс: —');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('shows uncaught errors and rejections as bars of text at the top of the page', async () => {
    await withDaemon(null, async (daemon) => {
      const page = await newPage(suite.browser);
      await page.goto(daemon.url + '/');
      await page.getByTestId('library-sidebar').waitFor();
      await page.evaluate(() => {
        setTimeout(() => {
          throw new Error('first <img src=x onerror="window.__pwned = 1">');
        });
        setTimeout(() => {
          throw new Error('second');
        });
      });
      await until(async () => (await page.locator('.qp-error-bar').count()) === 2, 'two error bars');
      assert.equal(await page.title(), 'JS ERROR: Uncaught Error: second');
      const bars = page.locator('.qp-error-bar');
      assert.match(await bars.nth(0).innerText(), /^JS ERROR: Uncaught Error: first <img src=x onerror="window.__pwned = 1">\nError: first/);
      assert.equal(await bars.nth(0).locator('img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await bars.nth(1).evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(224, 82, 82)');

      await page.evaluate(() => {
        Promise.reject(new Error('why'));
      });
      await until(async () => (await bars.count()) === 3, 'the rejection bar');
      assert.equal(await page.title(), 'PROMISE ERROR: Error: why');
      assert.match(await bars.nth(2).innerText(), /^PROMISE ERROR: Error: why\n\s+at /);
      assert.equal(await bars.nth(2).evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(184, 134, 11)');
      await page.context().close();
    });
  });

  it('opens the settings from the deep link and keeps the other query parameters', async () => {
    await withDaemon(library, async (daemon) => {
      const page = await openLibrary(daemon, '/?open=agents&x=1');
      await page.getByTestId('settings-view').waitFor();
      await until(async () => (await page.evaluate(() => location.search)) === '?x=1', 'open removed from the query');
      const hashed = await openLibrary(daemon, '/#agents');
      await hashed.getByTestId('settings-view').waitFor();
      assert.equal(await hashed.evaluate(() => location.hash), '');
      await page.context().close();
      await hashed.context().close();
    });
  });

  it('keeps a view the user opened while the library was still loading', async () => {
    for (const [name, fixture, settingsReads] of [
      ['an empty library', null, 1],
      ['a library with packages', library, 2],
    ]) {
      await withDaemon(fixture, async (daemon) => {
        const page = await newPage(suite.browser);
        // The browser holds the package list until the user has opened the settings.
        const release = await holdRoute(page, '**/api/ui/qacs');
        let listed = false;
        let settingsRead = 0;
        page.on('response', (r) => {
          const p = new URL(r.url()).pathname;
          if (p === '/api/ui/qacs') listed = true;
          if (p === '/api/settings') settingsRead += 1;
        });
        await page.goto(daemon.url + '/');
        await page.getByTestId('library-sidebar').getByText('Настройки').click();
        await page.getByTestId('settings-view').waitFor();
        release();
        // Start-up picks its view once the list is in (with packages, after reading the settings again).
        await until(() => listed && settingsRead >= settingsReads, `${name}: start-up done`);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assert.equal(await page.getByTestId('settings-view').count(), 1, name);
        assert.equal(await page.getByTestId('market-view').count(), 0, name);
        assert.equal(await page.getByTestId('agent-view').count(), 0, name);
        assert.deepEqual(page.errors, [], name);
        await page.context().close();
      });
    }
  });

  it('shows help from the daemon, with its sections', async () => {
    await withDaemon(null, async (daemon) => {
      const page = await openLibrary(daemon);
      await page.getByText('Помощь', { exact: true }).click();
      const help = page.getByTestId('help-view');
      await help.getByText('Частые вопросы').waitFor();
      assert.equal(await help.getByRole('heading', { level: 1 }).innerText(), 'Помощь по PEXA');
      assert.equal(await help.locator('h2').count(), 9);
      assert.equal(await help.locator('h2').first().innerText(), 'Что такое QAC и канвас');
      // The help names the market's tab as the market shows it, and its own link where it is.
      const text = await help.innerText();
      assert.ok(text.includes('«AI Агенты»') && !text.includes('ИИ-агенты'), 'the market tab named as shown');
      assert.ok(text.includes('по ссылке внизу боковой панели'));
      await screenshot(page, 'help');
      await page.getByRole('button', { name: 'Маркет агентов' }).click();
      await page.getByRole('button', { name: 'AI Агенты', exact: true }).waitFor();
      await page.context().close();
    });
  });

  it('lays out a window 900 px wide: the package list takes the free height, the build label covers nothing', async () => {
    await withDaemon(library, async (daemon) => {
      const page = await newPage(suite.browser, { viewport: { width: 900, height: 700 } });
      await page.goto(daemon.url + '/');
      await page.getByTestId('library-sidebar').waitFor();
      const box = (locator) => locator.boundingBox();
      const label = await box(page.getByTestId('build-label'));
      const main = await box(page.locator('.qp-main-body'));
      // The label has a strip of its own under the main area, which clips whatever it shows.
      assert.ok(label.y >= main.y + main.height - 0.5, `${JSON.stringify(label)} under ${JSON.stringify(main)}`);
      assert.ok(label.x + label.width <= 900 && label.y + label.height <= 700);

      // Links, settings and help sit at the bottom of the side panel, right above the account line.
      const list = await box(page.getByTestId('library-list'));
      const foot = await box(page.getByTestId('sidebar-foot'));
      const account = await box(page.getByTestId('account-line'));
      const help = await box(page.getByText('Помощь', { exact: true }));
      assert.ok(Math.abs(list.y + list.height - foot.y) < 1.5, 'the list reaches the links');
      assert.ok(account.y - (help.y + help.height) < 24, 'help right above the account line');
      assert.ok(account.y + account.height > 690, 'the account line at the bottom');

      // The selected canvas has a lighter mark than its package's solid blue.
      await row(page, 'alpha').click();
      await row(page, 'alpha').locator('.qp-chevron').click();
      await page.getByTestId('canvas-row-alpha-second').click();
      await until(
        async () => (await page.getByTestId('canvas-row-alpha-second').getAttribute('class')).includes('selected'),
        'the canvas selected',
      );
      const background = (locator) => locator.evaluate((e) => getComputedStyle(e).backgroundColor);
      assert.equal(await background(row(page, 'alpha')), 'rgb(0, 118, 186)');
      assert.equal(await background(page.getByTestId('canvas-row-alpha-second')), 'rgba(0, 118, 186, 0.28)');

      // The chat's input row stays one line, its send button one width whatever it reads.
      await page.getByRole('tab', { name: 'Чат' }).click();
      const sendButton = page.getByTestId('chat-send');
      await sendButton.waitFor();
      const input = await box(page.getByTestId('chat-input'));
      const sendBox = await box(sendButton);
      assert.ok(Math.abs(input.y + input.height / 2 - (sendBox.y + sendBox.height / 2)) < 2, 'one line');
      assert.ok(sendBox.x + sendBox.width <= 900 && sendBox.y + sendBox.height <= label.y + 0.5, 'clear of the label');
      await sendButton.evaluate((e) => {
        e.textContent = '...';
      });
      assert.equal((await box(sendButton)).width, sendBox.width);
      await screenshot(page, 'layout-900');

      // Settings and help scrolled to their ends: the last line above the label, nothing wider than the window.
      for (const [link, view, shot] of [['Настройки', 'settings-view', 'settings-900'], ['Помощь', 'help-view', 'help-900']]) {
        await page.getByText(link, { exact: true }).click();
        const shown = page.getByTestId(view);
        await shown.waitFor();
        if (view === 'help-view') await shown.getByText('Частые вопросы').waitFor();
        const ends = await shown.evaluate((e) => {
          e.scrollTop = e.scrollHeight;
          const last = [...e.querySelectorAll('*')].reduce((a, n) => Math.max(a, n.getBoundingClientRect().bottom), 0);
          return { last: Math.min(last, e.getBoundingClientRect().bottom), wide: e.scrollWidth - e.clientWidth };
        });
        assert.ok(ends.last <= label.y + 0.5, `${view}: ${ends.last} over the label at ${label.y}`);
        assert.equal(ends.wide, 0, `${view} wider than its area`);
        await screenshot(page, shot);
      }
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('sanitizes the help page and says so when help cannot be read', async () => {
    // No local server answers help with hostile markup or fails it: the browser stands in for the daemon.
    await withDaemon(null, async (daemon) => {
      const page = await newPage(suite.browser);
      await page.route('**/api/ui/help', (r) =>
        r.fulfill({
          contentType: 'application/json',
          body: JSON.stringify({
            content: '<h2 id="h">Заголовок</h2><script>window.__pwned = 1</script><img src=x onerror="window.__pwned = 2"><a href="javascript:window.__pwned=3">ссылка</a>',
          }),
        }),
      );
      await page.goto(daemon.url + '/');
      await page.getByText('Помощь', { exact: true }).click();
      const help = page.getByTestId('help-view');
      await help.getByText('Заголовок').waitFor();
      await help.getByText('ссылка').click();
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await help.locator('script, [onerror]').count(), 0);
      assert.equal(await help.locator('a').getAttribute('href'), null);
      await page.context().close();

      const failing = await newPage(suite.browser);
      await failing.route('**/api/ui/help', (r) => r.fulfill({ status: 500, body: 'down' }));
      await failing.goto(daemon.url + '/');
      await failing.getByText('Помощь', { exact: true }).click();
      await failing.getByTestId('help-view').getByText('Не удалось загрузить справку').waitFor();
      await failing.context().close();
    });
  });

  it('shows the library with its packages, canvases and the agent face', async () => {
    await withDaemon(library, async (daemon) => {
      const page = await openLibrary(daemon);
      const agent = page.getByTestId('agent-view');
      await agent.waitFor();
      for (const id of ['alpha', 'beta', 'gamma']) await row(page, id).waitFor();
      // Text from packages is text: the markup in a title stays visible, character for character.
      assert.equal(await row(page, 'gamma').innerText().then((s) => s.includes('Гамма <b>не разметка</b>')), true);
      const selected = page.locator('.qp-row.selected');
      assert.equal(await selected.count(), 1);
      const first = await selected.getAttribute('data-testid');

      await row(page, 'alpha').click();
      await page.getByTestId('cover-page').getByText('Альфа-агент: default').waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('last_selected_qac')), 'alpha');
      await page.getByTestId('cover-page').getByText('Отвечает на приветствия.').waitFor();
      const frame = page.frameLocator('[data-testid=agent-face]');
      await frame.locator('#m').waitFor();
      assert.equal(await frame.locator('#m').innerText(), 'Ответ: ||');
      assert.equal(await page.getByTestId('agent-face').getAttribute('sandbox'), '');

      // Canvases show while the package is expanded and selected; a canvas click selects it.
      await row(page, 'alpha').locator('.qp-chevron').click();
      await page.getByTestId('canvas-row-alpha-second').click();
      await page.getByTestId('cover-page').getByText('Альфа-агент: second').waitFor();
      await row(page, 'beta').locator('.qp-chevron').click();
      assert.equal(await page.locator('[data-testid^=canvas-row-beta]').count(), 0);
      // The tab stays when another package is selected; the package menu opens the statistics tab.
      const tab = (name) => page.getByRole('tab', { name });
      await tab('Чат').click();
      assert.equal(await tab('Чат').getAttribute('aria-selected'), 'true');
      // Gamma has no canvas "second": its own first canvas is chosen once it is open (then its face is asked for).
      const gammaOpen = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/ui/qacs/gamma/face', { timeout: 120000 });
      await row(page, 'gamma').click();
      assert.equal(await tab('Чат').getAttribute('aria-selected'), 'true');
      await gammaOpen;
      await row(page, 'alpha').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'статистика' }).click();
      await until(async () => (await tab('Статистика').getAttribute('aria-selected')) === 'true', 'the statistics tab');
      await until(async () => (await page.locator('.qp-row.selected').first().getAttribute('data-testid')) === 'package-row-alpha', 'alpha selected');
      await until(
        async () => (await page.getByTestId('canvas-row-alpha-default').getAttribute('class')) === 'qp-row qp-canvas-row selected',
        'the canvas kept from gamma selected',
      );
      await tab('Обложка').click();
      await row(page, 'alpha').click();
      await page.getByTestId('canvas-row-alpha-second').click();
      await screenshot(page, 'library');
      assert.ok(first, 'a package was selected at start');

      // The last selected package comes back after a reload; a package that is gone gives the first.
      await page.reload();
      await page.getByTestId('cover-page').getByText('Альфа-агент: ').waitFor();
      await page.evaluate(() => localStorage.setItem('last_selected_qac', 'gone'));
      await page.reload();
      await page.locator('.qp-row.selected').waitFor();
      assert.equal(await page.locator('.qp-row.selected').getAttribute('data-testid'), first);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('drops the face read for a package the user has since left', async () => {
    await withDaemon(library, async (daemon) => {
      const page = await newPage(suite.browser);
      await page.addInitScript(() => window === window.top && localStorage.setItem('last_selected_qac', 'beta'));
      // The page notes each face answer its own code has read to the end.
      await page.addInitScript(() => {
        if (window !== window.top) return;
        const json = Response.prototype.json;
        window.facesRead = [];
        Response.prototype.json = async function () {
          const v = await json.call(this);
          if (this.url.endsWith('/face')) window.facesRead.push(new URL(this.url).pathname);
          return v;
        };
      });
      await page.goto(daemon.url + '/');
      const cover = page.getByTestId('cover-page');
      await cover.getByText('Бета-агент: default').waitFor();

      // Alpha's face is held until beta is selected again, then answers.
      const release = await holdRoute(page, '**/api/ui/qacs/alpha/face');
      const asked = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/ui/qacs/alpha/face');
      await row(page, 'alpha').click();
      await asked;
      await row(page, 'beta').click();
      await cover.getByText('Бета-агент: default').waitFor();
      release();
      // Once the page has read alpha's answer, the next frames would show that face if it were kept.
      await page.waitForFunction(() => window.facesRead.includes('/api/ui/qacs/alpha/face'));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await page.getByTestId('agent-face').count(), 0, "alpha's face on beta's cover");
      assert.equal(await cover.getByText('Бета-агент: default').count(), 1);

      // Alpha selected again shows its face.
      await page.unroute('**/api/ui/qacs/alpha/face');
      await row(page, 'alpha').click();
      await page.frameLocator('[data-testid=agent-face]').locator('#m').waitFor();
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('posts activity switches of packages and canvases', async () => {
    await withDaemon(library, async (daemon, box) => {
      const activities = () => {
        try {
          return JSON.parse(fs.readFileSync(path.join(box.root, 'activities.json'), 'utf8'));
        } catch {
          return {};
        }
      };
      const page = await openLibrary(daemon);
      await row(page, 'alpha').click();
      await page.getByTestId('package-switch-alpha').click();
      await until(() => activities().alpha?.default === true, 'alpha/default on');
      assert.equal(await row(page, 'alpha').locator('.qp-dot').getAttribute('title'), 'есть активные канвасы');

      await row(page, 'alpha').locator('.qp-chevron').click();
      await page.getByTestId('canvas-switch-alpha-second').click();
      await until(() => activities().alpha?.second === true, 'alpha/second on');
      // The package switch turns every listed canvas off.
      await page.getByTestId('package-switch-alpha').click();
      await until(() => activities().alpha?.default === false && activities().alpha?.second === false, 'alpha off');
      assert.equal(await row(page, 'alpha').locator('.qp-dot').getAttribute('title'), 'нет активных канвасов');

      // A switch the daemon cannot store keeps its new state and says why.
      fs.rmSync(path.join(box.root, 'activities.json'));
      fs.mkdirSync(path.join(box.root, 'activities.json'));
      await page.getByTestId('canvas-switch-alpha-default').click();
      assert.equal(await notice(page, 'активности'), 'Ошибка активности: set_activity failed');
      assert.equal(await page.getByTestId('canvas-switch-alpha-default').getAttribute('aria-checked'), 'true');
      await page.context().close();
    });
  });

  it('removes and duplicates through the context menus, with the error texts of refused requests', async () => {
    await withDaemon(library, async (daemon, box) => {
      const page = await openLibrary(daemon);
      let confirmAnswer = true;
      const dialogs = onDialogs(page, () => confirmAnswer);
      const menu = async (target, item) => {
        await target.click({ button: 'right' });
        await page.getByRole('menuitem', { name: item, exact: true }).click();
      };

      await row(page, 'alpha').click();
      await row(page, 'alpha').locator('.qp-chevron').click();
      await menu(page.getByTestId('canvas-row-alpha-default'), 'дублировать');
      assert.equal(await notice(page, 'Копия'), 'Копия канваса: default-copy');
      await page.getByTestId('canvas-row-alpha-default-copy').waitFor();

      await menu(page.getByTestId('canvas-row-alpha-default-copy'), 'удалить');
      assert.equal(await notice(page, 'удалён'), 'Канвас удалён (в корзине)');
      assert.equal(dialogs.at(-1).message, 'Удалить канвас default-copy?');
      assert.ok(fs.readdirSync(path.join(box.data, '.trash')).some((n) => n.startsWith('alpha-default-copy-')));

      // Declined: nothing happens.
      confirmAnswer = false;
      await menu(row(page, 'beta'), 'удалить');
      assert.equal(dialogs.at(-1).message, 'Удалить QAC? (попадёт в корзину .trash)');
      assert.equal(await row(page, 'beta').count(), 1);
      confirmAnswer = true;
      await menu(row(page, 'beta'), 'удалить');
      assert.equal(await notice(page, 'QAC'), 'QAC удалён (в корзине .trash)');
      await until(async () => (await row(page, 'beta').count()) === 0, 'beta gone from the list');

      // Refused requests: a package with a canvas switched on, a canvas gone behind the page's back.
      await page.getByTestId('canvas-switch-alpha-second').click();
      const switches = path.join(box.root, 'activities.json');
      // The daemon makes the file at the first switch.
      await until(() => fs.existsSync(switches) && fs.readFileSync(switches, 'utf8').includes('"second": true'), 'the switch stored');
      // A refused DELETE says its status and path; a refused POST says the answer's JSON `error`, else the
      // same (the daemon refuses these in plain text).
      await menu(row(page, 'alpha'), 'удалить');
      assert.equal(await notice(page, '409'), 'Ошибка удаления: HTTP 409 /api/ui/qacs/alpha');
      fs.rmSync(path.join(box.catalog, 'alpha/canvases/default'), { recursive: true });
      await menu(page.getByTestId('canvas-row-alpha-default'), 'дублировать');
      assert.equal(
        await notice(page, 'копирования'),
        'Ошибка копирования: HTTP 404 /api/ui/qacs/alpha/canvases/default/duplicate',
      );
      await menu(page.getByTestId('canvas-row-alpha-default'), 'удалить');
      assert.equal(await notice(page, 'Ошибка: '), 'Ошибка: HTTP 404 /api/ui/qacs/alpha/canvases/default');
      await page.getByTestId('notice').click();
      assert.equal(await page.getByTestId('notice').count(), 0);

      // Favourites and labels go to the settings; the page shows a change at once and writes it after.
      const settings = () => fetch(daemon.url + '/api/settings').then((r) => r.json());
      await menu(row(page, 'gamma'), 'добавить в избранное');
      await page.getByText('Избранное', { exact: true }).waitFor();
      await until(async () => JSON.stringify((await settings()).favorites) === '["gamma"]', 'the favourite written');
      confirmAnswer = '  Моя гамма  ';
      await menu(row(page, 'gamma'), 'переименовать');
      await row(page, 'gamma').getByText('Моя гамма', { exact: true }).waitFor();
      await until(async () => (await settings()).qac_labels?.gamma === 'Моя гамма', 'the label written');
      assert.deepEqual((await settings()).favorites, ['gamma']);

      // A package removed behind the page's back: its removal is refused with 404.
      fs.rmSync(path.join(box.catalog, 'gamma'), { recursive: true });
      confirmAnswer = true;
      await menu(row(page, 'gamma'), 'удалить');
      assert.equal(await notice(page, 'удаления'), 'Ошибка удаления: HTTP 404 /api/ui/qacs/gamma');
      await screenshot(page, 'removal-refused');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('lists the canvases of a package again after one is removed, and shows another in place of the one removed', async () => {
    const fill = (box) => makePackage(box.catalog, { id: 'wide', title: 'Широкий', canvases: ['default', 'second', 'third'] });
    await withDaemon(fill, async (daemon, box) => {
      const page = await openLibrary(daemon);
      const dialogs = onDialogs(page, () => true);
      const canvasRow = (c) => page.getByTestId(`canvas-row-wide-${c}`);
      const listed = () => page.locator('.qp-canvas-row').evaluateAll((rs) => rs.map((r) => r.dataset.testid.slice('canvas-row-wide-'.length)));
      const selectedRow = () => page.locator('.qp-canvas-row.selected').evaluateAll((rs) => rs.map((r) => r.dataset.testid));
      const title = page.getByTestId('cover-page').locator('h1');
      const remove = async (c) => {
        await canvasRow(c).click({ button: 'right' });
        await page.getByRole('menuitem', { name: 'удалить', exact: true }).click();
        assert.equal(await notice(page, 'удалён'), 'Канвас удалён (в корзине)');
        await page.getByTestId('notice').click();
      };
      await row(page, 'wide').click();
      await row(page, 'wide').locator('.qp-chevron').click();
      await canvasRow('second').click();
      await title.filter({ hasText: 'Широкий: second' }).waitFor();

      // A canvas not shown: its row goes, the one shown stays.
      await remove('third');
      await until(async () => (await listed()).join() === 'default,second', 'the list read again');
      assert.deepEqual(await selectedRow(), ['canvas-row-wide-second']);
      assert.equal(await title.innerText(), 'Широкий: second');

      // The canvas shown: its row goes, and the first canvas left is shown in its place, in every tab.
      await remove('second');
      await until(async () => (await listed()).join() === 'default', 'the list read again');
      await title.filter({ hasText: 'Широкий: default' }).waitFor();
      assert.deepEqual(await selectedRow(), ['canvas-row-wide-default']);
      await page.getByRole('tab', { name: 'Канвас' }).click();
      await page.getByTestId('canvas-tab-default').waitFor();
      assert.equal(await page.getByTestId('canvas-tabs').getByRole('tab').count(), 1);
      await page.getByRole('tab', { name: 'Обложка' }).click();
      await canvasRow('default').click();
      await title.filter({ hasText: 'Широкий: default' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Отправить отчёт о сбое' }).count(), 0);
      assert.deepEqual(dialogs.map((d) => d.message), ['Удалить канвас third?', 'Удалить канвас second?']);
      assert.deepEqual(fs.readdirSync(path.join(box.catalog, 'wide/canvases')), ['default']);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('lists the canvases again after the editor made or removed one, and shows another in place of the one removed', async () => {
    const fill = (box) => makePackage(box.catalog, { id: 'wide', title: 'Широкий', canvases: ['default', 'second'] });
    await withDaemon(fill, async (daemon, box) => {
      const page = await openLibrary(daemon);
      onDialogs(page, (d) => (d.type() === 'prompt' ? 'Third' : true));
      const canvasRow = (c) => page.getByTestId(`canvas-row-wide-${c}`);
      const listed = () => page.locator('.qp-canvas-row').evaluateAll((rs) => rs.map((r) => r.dataset.testid.slice('canvas-row-wide-'.length)));
      const selectedRow = () => page.locator('.qp-canvas-row.selected').evaluateAll((rs) => rs.map((r) => r.dataset.testid));
      const editorTab = (c) => page.getByTestId(`canvas-tab-${c}`);
      await row(page, 'wide').click();
      await row(page, 'wide').locator('.qp-chevron').click();
      await canvasRow('second').click();
      await page.getByRole('tab', { name: 'Канвас' }).click();
      await until(async () => (await editorTab('second').getAttribute('aria-selected')) === 'true', 'second in the editor');

      // "+" in the editor: the library lists the new canvas; the selection stays.
      await page.getByTitle('Новый канвас').click();
      await until(async () => (await listed()).join() === 'default,second,third', 'the new canvas listed');
      assert.deepEqual(await selectedRow(), ['canvas-row-wide-second']);

      // The selected canvas removed in the editor: its row goes and the first canvas left is selected.
      await editorTab('second').hover();
      await editorTab('second').getByTitle('Удалить канвас').click();
      await until(async () => (await listed()).join() === 'default,third', 'the removed canvas unlisted');
      await until(async () => (await selectedRow()).join() === 'canvas-row-wide-default', 'default selected');
      await until(async () => (await editorTab('default').getAttribute('aria-selected')) === 'true', 'default in the editor');
      for (const c of ['third', 'default']) {
        await canvasRow(c).click();
        await until(async () => (await editorTab(c).getAttribute('aria-selected')) === 'true', `${c} opened`);
      }
      assert.equal(await page.getByRole('button', { name: 'Отправить отчёт о сбое' }).count(), 0);
      assert.deepEqual(fs.readdirSync(path.join(box.catalog, 'wide/canvases')).sort(), ['default', 'third']);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('lets go of a canvas that an agent removed while the library listed it: its row goes and the notice says why', async () => {
    const fill = (box) => makePackage(box.catalog, { id: 'wide', title: 'Широкий', canvases: ['default', 'second', 'third'] });
    await withDaemon(fill, async (daemon, box) => {
      const page = await openLibrary(daemon);
      const canvasRow = (c) => page.getByTestId(`canvas-row-wide-${c}`);
      const listed = () => page.locator('.qp-canvas-row').evaluateAll((rs) => rs.map((r) => r.dataset.testid.slice('canvas-row-wide-'.length)));
      const selectedRow = () => page.locator('.qp-canvas-row.selected').evaluateAll((rs) => rs.map((r) => r.dataset.testid));
      const title = page.getByTestId('cover-page').locator('h1');
      const crashPage = () => page.getByRole('button', { name: 'Отправить отчёт о сбое' }).count();
      await row(page, 'wide').click();
      await row(page, 'wide').locator('.qp-chevron').click();
      await canvasRow('third').click();
      await title.filter({ hasText: 'Широкий: third' }).waitFor();
      await page.waitForLoadState('networkidle');
      // Every file but the daemon's access log.
      const onDisk = () => Object.fromEntries(Object.entries(files(box.root)).filter(([f]) => !f.startsWith('data/logs/')));
      const before = onDisk();

      // The agent removes "second" through the daemon's tool route, as an MCP client does.
      const res = await fetch(`${daemon.url}/api/tool/delete_canvas`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ qac_id: 'wide', name: 'second' }),
      });
      assert.deepEqual(await res.json(), { ok: true, result: { deleted: 'second' } });
      assert.equal((await listed()).join(), 'default,second,third');

      await canvasRow('second').click();
      assert.equal(await notice(page, 'больше не существует'), 'Канвас «second» больше не существует: его удалили');
      await until(async () => (await listed()).join() === 'default,third', 'the row gone');
      await title.filter({ hasText: 'Широкий: default' }).waitFor();
      assert.deepEqual(await selectedRow(), ['canvas-row-wide-default']);
      assert.equal(await crashPage(), 0);
      await screenshot(page, 'canvas-removed-by-agent');
      // On disk only the canvas's folder went.
      const gone = Object.keys(before).filter((f) => f.startsWith('catalog/wide/canvases/second/'));
      assert.ok(gone.length > 0);
      for (const f of gone) delete before[f];
      await page.waitForLoadState('networkidle');
      assert.deepEqual(onDisk(), before);
      assert.deepEqual(fs.readdirSync(path.join(box.catalog, 'wide/canvases')).sort(), ['default', 'third']);

      // A canvas that is there but cannot be opened is still a failure of the page.
      write(box.catalog, 'wide/canvases/third/manifest.json', '{not json');
      await canvasRow('third').click();
      assert.equal(await textOf(page, 'crash-text', 'Ошибка'), 'Ошибка: open failed');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('shows a change as made only once the daemon kept it: settings, favourites, labels and sign-out', async () => {
    await withDaemon(library, async (daemon) => {
      const page = await openLibrary(daemon);
      onDialogs(page, () => 'Моя гамма');
      const menu = async (target, item) => {
        await target.click({ button: 'right' });
        await page.getByRole('menuitem', { name: item, exact: true }).click();
      };
      // A package's canvas is open, face and all, before the daemon goes: an open cut short by the stop
      // would put the error page over the library.
      await row(page, 'alpha').click();
      await page.getByTestId('cover-page').getByText('Альфа-агент: default').waitFor();
      // The face shows once the canvas is open; the cover's description is read beside it.
      await page.getByTestId('agent-face').waitFor();
      await page.getByTestId('cover-page').getByText('Отвечает на приветствия.').waitFor();
      await page.waitForLoadState('networkidle');
      daemon.stop();
      await until(() => fetch(daemon.url + '/health').then(() => false, () => true), 'the daemon gone');

      await menu(row(page, 'gamma'), 'добавить в избранное');
      assert.equal(await notice(page, 'Избранное'), 'Избранное не сохранено: Failed to fetch');
      await until(async () => (await page.getByText('Избранное', { exact: true }).count()) === 0, 'the favourite taken back');
      await menu(row(page, 'gamma'), 'переименовать');
      assert.equal(await notice(page, 'Имя'), 'Имя не сохранено: Failed to fetch');
      assert.equal(await row(page, 'gamma').locator('.qp-label').innerText(), 'Гамма <b>не разметка</b>');

      await page.getByTitle('выйти').click();
      assert.equal(await notice(page, 'выхода'), 'Ошибка выхода: Failed to fetch');

      await page.getByText('Настройки', { exact: true }).click();
      const toggle = page.getByTestId('switch-mcpAutostart');
      assert.equal(await toggle.getAttribute('aria-checked'), 'true');
      await toggle.click();
      assert.equal(await notice(page, 'Настройки'), 'Настройки не сохранены: Failed to fetch');
      await until(async () => (await toggle.getAttribute('aria-checked')) === 'true', 'the switch put back');
      await screenshot(page, 'settings-not-saved');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('checks a package for an update on the marketplace', async () => {
    const market = accountServer({ state: { manifests: { alpha: { id: 'alpha', version: '2.0.0' } } } });
    await market.start();
    try {
      await withDaemon(
        library,
        async (daemon) => {
          const page = await openLibrary(daemon);
          const alerts = onDialogs(page, () => true);
          const check = async (id) => {
            await row(page, id).click({ button: 'right' });
            await page.getByRole('menuitem', { name: 'проверить обновление' }).click();
            await until(() => alerts.length > 0, 'the alert');
            return alerts.shift().message;
          };
          assert.equal(await check('alpha'), 'Для QAC доступно обновление: 1.0.0 → 2.0.0');
          market.state.manifests.beta = { id: 'beta', version: '1.0.0' };
          assert.equal(await check('beta'), 'QAC актуален (установлена 1.0.0, на маркете 1.0.0)');
          await market.stop();
          assert.match(await check('gamma'), /^Проверить обновление QAC: сервер маркета недоступен \(.+\)$/);
          await page.context().close();
        },
        { PEXA_MARKET_BASE: market.url },
      );
    } finally {
      await market.stop().catch(() => {});
    }
  });

  it('resends queued crash reports at start; the ones not delivered stay queued', async () => {
    await withDaemon(null, async (daemon, box) => {
      const crashes = crashFolder(box);
      const page = await openLibrary(daemon);
      const queue = () => page.evaluate(() => localStorage.getItem('crash_queue'));
      const posted = crashPosts(page);

      // The daemon cannot store reports while `crashes` is a plain file: both stay queued.
      crashes.block();
      await page.evaluate(() => localStorage.setItem('crash_queue', JSON.stringify([{ error: 'one' }, { error: 'two' }])));
      await page.reload();
      await until(() => posted.length === 2, 'two resent reports');
      await until(async () => JSON.parse((await queue()) || '[]').length === 2, 'both kept');

      // Delivered at the next start, in order, after the library was listed: the key goes.
      crashes.unblock();
      posted.length = 0;
      const order = [];
      page.on('request', (r) => order.push(new URL(r.url()).pathname));
      await page.reload();
      await until(async () => (await queue()) === null, 'the queue emptied');
      assert.ok(order.indexOf('/api/ui/qacs') < order.indexOf('/api/ui/crash-report'), order.join(' '));
      assert.deepEqual(posted.map((r) => r.error), ['one', 'two']);
      assert.deepEqual(crashes.stored().map((r) => r.error).sort(), ['one', 'two']);

      // Content that is not a JSON array is dropped.
      await page.evaluate(() => localStorage.setItem('crash_queue', '{broken'));
      await page.reload();
      await until(async () => (await queue()) === null, 'the unreadable queue removed');
      await page.context().close();
    });
  });

  it("sends the error page's crash report, and queues it when the daemon cannot store it", async () => {
    const fill = (box) => {
      library(box);
      // A package without canvases cannot be opened: selecting it shows the error page.
      makePackage(box.catalog, { id: 'broken', title: 'Сломанный', canvases: [] });
    };
    await withDaemon(fill, async (daemon, box) => {
      const crashes = crashFolder(box);
      const page = await openLibrary(daemon);
      const queue = () => page.evaluate(() => localStorage.getItem('crash_queue'));
      const posted = crashPosts(page);
      const send = page.getByRole('button', { name: 'Отправить отчёт о сбое' });

      await row(page, 'broken').click();
      assert.equal(await textOf(page, 'crash-text', 'Ошибка'), 'Ошибка: open failed');
      await screenshot(page, 'error-page');
      await send.click();
      await until(() => crashes.stored().length === 1, 'the report stored');
      assert.equal(await send.count(), 0);
      const [report] = posted;
      assert.deepEqual(Object.keys(report), [
        'error', 'timestamp', 'version', 'platform', 'userAgent', 'session_id', 'canvas_context', 'canvas_title', 'canvas_version',
      ]);
      assert.equal(report.error, 'open failed');
      assert.equal(report.version, 'pexa-server 0.2.12');
      assert.equal(report.canvas_context, 'broken');
      assert.equal(report.canvas_title, 'Сломанный');
      assert.equal(report.canvas_version, '1.0.0');
      assert.match(report.session_id, /^[0-9a-z]{1,13}$/);
      assert.deepEqual(crashes.stored()[0], report);
      assert.equal(await queue(), null);

      // Back to the library: the package whose canvas could not be opened still offers its chat, with
      // the entry port "message".
      await page.getByRole('button', { name: 'Назад' }).click();
      await page.getByTestId('library-sidebar').waitFor();
      await page.getByRole('tab', { name: 'Чат' }).click();
      await page.getByTestId('chat-panel').waitFor();
      await page.getByTestId('chat-input').fill('привет');
      await page.getByTestId('chat-input').press('Enter');
      await page.getByTestId('chat-assistant').waitFor();
      assert.ok(await page.evaluate(() => sessionStorage.getItem('pexa-chat-history:broken/default/message') !== null));
      await screenshot(page, 'chat-after-failed-open');

      // The same failure again, now undeliverable: the report waits in the queue.
      await page.getByRole('tab', { name: 'Обложка' }).click();
      crashes.block();
      await row(page, 'alpha').click();
      await row(page, 'broken').click();
      await send.click();
      await until(async () => JSON.parse((await queue()) || '[]').length === 1, 'the report queued');
      assert.equal(JSON.parse(await queue())[0].error, 'open failed');
      await page.context().close();
    });
  });

  it('receives the sign-in callback: a missing token, a refused one and a stored one', async () => {
    await withSignIn(async (daemon, fake) => {
      const page = await newPage(suite.browser);
      // "Вход выполнен ✓" shows only until the page moves on to the library.
      const shown = await shownTexts(page.context(), 'auth-callback');
      // Each visit loads the page anew, as the account server's redirect does.
      const callback = async (hash) => {
        await page.goto('about:blank');
        await page.goto(`${daemon.url}/auth/pexa-callback${hash}`);
      };
      await callback('');
      assert.equal(await textOf(page, 'auth-callback', 'Ошибка'), 'Ошибка входа: нет токена в адресе');

      await callback('#t=forged');
      assert.equal(await textOf(page, 'auth-callback', 'Ошибка'), 'Ошибка входа: token rejected by account');

      // Opened straight, not from the front end's own "Войти": the account is named and confirmed first.
      const { access, refresh } = fake.issueTokens('user@example.com');
      await callback(`#t=${encodeURIComponent(access)}&r=${encodeURIComponent(refresh)}`);
      assert.equal(await page.getByTestId('auth-callback-email').innerText(), 'user@example.com');
      await page.getByRole('button', { name: 'Войти' }).click();
      await page.getByTestId('library-sidebar').waitFor();
      await until(() => shown.includes('Вход выполнен ✓'), 'the stored sign-in shown');
      assert.equal(await page.evaluate(() => location.pathname + location.hash), '/');
      assert.ok((await textOf(page, 'account-line', 'user@example.com')).includes('user@example.com'));
      assert.equal(await textOf(page, 'balance', 'Баланс: 500'), 'Баланс: 500');
      await page.getByTitle('выйти').click();
      assert.equal(await notice(page, 'вышли'), 'Вы вышли из аккаунта');
      await page.context().close();
    });
  });

  it('signs in through the account page opened in a new tab', async () => {
    await withSignIn(async (daemon) => {
      const page = await openLibrary(daemon);
      const shown = await shownTexts(page.context(), 'auth-callback');
      const popup = page.context().waitForEvent('page');
      await page.getByRole('button', { name: 'Войти' }).click();
      const tab = await popup;
      await tab.getByTestId('library-sidebar').waitFor();
      await until(() => shown.includes('Вход выполнен ✓'), 'the stored sign-in shown');
      await page.reload();
      await textOf(page, 'account-line', 'user@example.com');
      assert.equal(await page.getByRole('button', { name: 'Войти' }).count(), 0);
      await page.context().close();
    });
  });
});
