// The market view in chromium against the production build served by the real daemon, which reaches
// the fake account and marketplace server (tests/fakes) for the catalogue, purchases and downloads of a
// real signed package: listing, favourites, a purchase without funds, the top-up, and installs through
// install jobs with their progress, cancel, reattachment and the decision for an installed package.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');
const { accountServer, makePackage, newPage, qacFile, sandbox, screenshot, startDaemon, suiteBrowser, textOf, until, write } = require('./support.cjs');

const suite = suiteBrowser();

const EMAIL = 'user@example.com';
const INSTALL_MS = 120000;

/**
 * The fake server with three products, "demo-agent" downloadable as a signed package, a daemon that uses
 * it, and the user signed in there (balance 500 ₽, nothing owned yet).
 */
async function withMarket(fn, env = {}) {
  const box = sandbox();
  const source = path.join(box.root, 'source');
  const qac = qacFile(makePackage(source, { id: 'demo-agent', title: 'Демо-агент' }), path.join(box.root, 'demo-agent.qac'));
  const size = fs.statSync(qac).size;
  const fake = accountServer({
    state: {
      products: [
        { id: 'demo-agent', title: 'Демо-агент', kind: 'agent', version: '1.0.0', downloads: 12, size_bytes: size,
          description: 'Агент для проверки установки', price_minor: 0, icon_path: null },
        { id: 'paid-agent', title: 'Платный агент', kind: 'agent', version: '2.1.0', downloads: 0, size_bytes: 5_400_000,
          description: 'Агент по подписке', price_minor: 99000, icon_path: null },
        { id: 'text-nodes', title: 'Текстовые ноды', kind: 'nodes', version: '0.3.0', downloads: 3, size_bytes: 2048,
          description: 'Набор нод для текста', price_minor: 0, icon_path: null },
      ],
      files: { 'demo-agent': { path: qac } },
    },
  });
  await fake.start();
  try {
    const daemon = await startDaemon(box, { PEXA_ACCOUNT_BASE: fake.url, PEXA_MARKET_BASE: fake.url, ...env });
    try {
      const { access, refresh } = fake.issueTokens(EMAIL);
      const res = await fetch(`${daemon.url}/api/auth/token`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ token: access, refresh }),
      });
      assert.equal(res.status, 200, await res.text());
      return await fn({ daemon, box, fake, size });
    } finally {
      daemon.stop();
    }
  } finally {
    await fake.stop();
    box.remove();
  }
}

async function openMarket(daemon) {
  const page = await newPage(suite.browser);
  await page.goto(daemon.url + '/');
  await page.getByTestId('library-sidebar').waitFor();
  await page.getByRole('button', { name: 'Маркет агентов' }).click();
  await page.getByTestId('product-demo-agent').waitFor();
  return page;
}

const card = (page, id) => page.getByTestId(`product-${id}`);
const action = (page, id) => page.getByTestId(`product-action-${id}`);
const row = (page, id) => page.getByTestId(`package-row-${id}`);
const messageOf = (page, id, text) => textOf(page, `product-message-${id}`, text, INSTALL_MS);

/** Pauses the download of `id` after half of it until the gate `name` opens. */
function gateDownload(fake, id, size, name) {
  fake.script({ method: 'GET', path: `/market/download/${id}`, times: 1, pauseAfterBytes: Math.floor(size / 2), gate: name });
}

describe('market view', () => {
  it('lists the products with their balance, filter and favourites, and refuses a purchase without funds', async () => {
    await withMarket(async ({ daemon, fake }) => {
      const page = await openMarket(daemon);
      assert.equal(await page.getByTestId('market-balance').locator('b').innerText(), '500 ₽');
      const demo = await card(page, 'demo-agent').innerText();
      for (const part of ['Демо-агент', 'v1.0.0', '12 скачиваний', 'Агент для проверки установки', '0 ₽', 'Получить'])
        assert.ok(demo.includes(part), `${part} in ${demo}`);
      const paid = await card(page, 'paid-agent').innerText();
      for (const part of ['v2.1.0', '5,1 МБ', '990 ₽', 'Купить · 990 ₽']) assert.ok(paid.includes(part), `${part} in ${paid}`);
      assert.ok(!paid.includes('скачиваний'), 'no download count while it is 0');
      assert.equal(await card(page, 'text-nodes').count(), 0, 'agents first');

      await page.getByRole('button', { name: 'Ноды и компоненты' }).click();
      await card(page, 'text-nodes').waitFor();
      assert.ok((await card(page, 'text-nodes').innerText()).includes('2 КБ'));
      assert.equal(await card(page, 'demo-agent').count(), 0);
      await page.getByRole('button', { name: 'AI Агенты' }).click();

      await card(page, 'demo-agent').getByTitle('в избранное').click();
      await until(() => fake.state.users[EMAIL].favorites.includes('demo-agent'), 'the favourite stored');
      assert.equal(await card(page, 'demo-agent').getByTitle('в избранное').getAttribute('aria-pressed'), 'true');
      await card(page, 'demo-agent').getByTitle('в избранное').click();
      await until(() => fake.state.users[EMAIL].favorites.length === 0, 'the favourite removed');

      await action(page, 'paid-agent').click();
      assert.equal(await messageOf(page, 'paid-agent', 'Недостаточно'), 'Недостаточно средств — сверху кнопка «Пополнить».');
      assert.equal(fake.requests.filter((r) => r.path.startsWith('/market/download/')).length, 0, 'nothing installs');
      await screenshot(page, 'market');

      // The top-up page opens in a new tab, and the balance follows the account once it grows.
      const popup = page.context().waitForEvent('page');
      await page.getByTitle('Пополнить баланс в кабинете').click();
      await (await popup).close();
      fake.state.users[EMAIL].balanceMinor = 150000;
      // The page asks again every 5 s for two minutes.
      await textOf(page, 'market-balance', /1\s500 ₽/, 120000);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('installs a product through an install job with its progress, and the package appears in the library', async () => {
    await withMarket(async ({ daemon, box, fake, size }) => {
      gateDownload(fake, 'demo-agent', size, 'half');
      const page = await openMarket(daemon);
      await action(page, 'demo-agent').click();

      // Half of the archive arrived: "{bytes} из {total}" and a bar at that value.
      const panel = card(page, 'demo-agent').getByTestId('job-panel');
      await panel.filter({ hasText: ' из ' }).waitFor({ timeout: INSTALL_MS });
      const bar = panel.locator('progress.pexa-install-progress');
      await until(async () => Number(await bar.getAttribute('value')) >= Math.floor(size / 2), 'half of the download');
      assert.equal(Number(await bar.getAttribute('max')), size);
      assert.equal(await bar.getAttribute('aria-label'), 'Скачивание QAC');
      assert.match(await panel.getByTestId('job-text').innerText(), /^[\d,]+ КБ из [\d,]+ КБ$/);
      assert.equal(await action(page, 'paid-agent').isDisabled(), true, 'no second installation meanwhile');
      assert.equal(await card(page, 'demo-agent').getByTestId('product-message-demo-agent').innerText(), 'Куплено! Устанавливаем…');
      await screenshot(page, 'market-install');

      fake.openGate('half');
      await textOf(page, 'notice', 'Агент установлен в библиотеку: demo-agent', INSTALL_MS);
      await page.getByTestId('package-row-demo-agent').waitFor();
      await page.getByTestId('agent-view').waitFor();
      assert.ok(fs.existsSync(path.join(box.catalog, 'demo-agent', 'qac.json')));
      assert.ok(fake.state.users[EMAIL].entitlements.includes('demo-agent'), 'bought on the way');
      await page.context().close();
    });
  });

  it('cancels a download, reattaches to a job the daemon runs, and asks what to do with an installed package', async () => {
    await withMarket(async ({ daemon, box, fake, size }) => {
      fake.grant(EMAIL, 'demo-agent');
      const page = await openMarket(daemon);
      // The products show before the account's entitlements have come; then the owned one offers its installation.
      assert.equal(await textOf(page, 'product-action-demo-agent', 'Установить'), 'Установить');

      // Cancelled during a slow download (the daemon looks at the cancel as bytes arrive).
      fake.script({ method: 'GET', path: '/market/download/demo-agent', times: 1, rateBytesPerSec: 1000 });
      await action(page, 'demo-agent').click();
      const panel = card(page, 'demo-agent').getByTestId('job-panel');
      await panel.filter({ hasText: ' из ' }).waitFor({ timeout: INSTALL_MS });
      await panel.getByRole('button', { name: 'Отменить' }).click();
      assert.equal(await messageOf(page, 'demo-agent', 'отменено'), 'Скачивание отменено');
      assert.equal(fs.existsSync(path.join(box.catalog, 'demo-agent')), false);
      await page.context().close();

      // A job started elsewhere is found and followed when the market opens.
      gateDownload(fake, 'demo-agent', size, 'later');
      const started = await fetch(`${daemon.url}/api/install/jobs/demo-agent`, { method: 'POST' });
      assert.equal(started.status, 202, await started.text());
      const downloads = () => fake.requests.filter((r) => r.path === '/market/download/demo-agent').length;
      await until(() => downloads() === 2, 'the second download under way');
      const again = await openMarket(daemon);
      const followed = card(again, 'demo-agent').getByTestId('job-panel');
      await followed.filter({ hasText: ' из ' }).waitFor({ timeout: INSTALL_MS });
      fake.openGate('later');
      await textOf(again, 'notice', 'Агент установлен в библиотеку: demo-agent', INSTALL_MS);

      // Installed already: the decision dialog, and a copy beside the original.
      await again.getByRole('button', { name: 'Маркет агентов' }).click();
      await action(again, 'demo-agent').click();
      const dialog = again.getByTestId('install-choice');
      await dialog.waitFor();
      assert.ok((await dialog.innerText()).includes('Пакет demo-agent уже есть в библиотеке. Выберите, что сделать:'));
      await screenshot(again, 'market-choice');
      await dialog.getByRole('button', { name: 'Добавить копию' }).click();
      await textOf(again, 'notice', 'Агент установлен в библиотеку: demo-agent', INSTALL_MS);
      await until(() => fs.existsSync(path.join(box.catalog, 'demo-agent-copy', 'qac.json')), 'the copy installed', INSTALL_MS);
      await again.context().close();
    });
  });

  it("asks on a new user's visit nothing refused but the views' own questions, and logs no other red line", async () => {
    await withMarket(async ({ daemon, box }) => {
      // A package without docs/AGENT.md (the demo's taken out before signing), the only one in the library.
      const plain = makePackage(box.catalog, { id: 'plain', title: 'Без описания', sign: false });
      fs.rmSync(path.join(plain, 'docs'), { recursive: true });
      execFileSync(process.env.PEXA_SIGN, ['package', plain], { stdio: ['ignore', 'ignore', 'inherit'] });
      const page = await newPage(suite.browser);
      // Refusals that answer the views' own questions: the market asks each listed product whether the
      // daemon runs a job for it (none does: 404), and the cover reads this package's missing document.
      const expected = (r, status) => {
        const { pathname } = new URL(r.url());
        if (status === 404 && r.method() === 'GET') return /^\/api\/install\/jobs\/(demo-agent|paid-agent|text-nodes)$/.test(pathname);
        return status === 400 && r.method() === 'POST' && pathname === '/api/tool/read_doc' &&
          r.postData() === JSON.stringify({ qac_id: 'plain', path: 'docs/AGENT.md' });
      };
      const noise = [];
      const consoleErrors = [];
      const allowed = new Set();
      const jobQuestions = [];
      let pending = 0;
      page.on('console', (m) => {
        if (m.type() === 'error') consoleErrors.push(m);
      });
      page.on('request', () => pending++);
      page.on('requestfinished', async (r) => {
        const res = await r.response();
        const { pathname } = new URL(r.url());
        if (pathname.startsWith('/api/install/jobs/')) jobQuestions.push(`${r.method()} ${pathname} ${res?.status()}`);
        if (res && res.status() >= 400) {
          if (expected(r, res.status())) allowed.add(r.url());
          else noise.push(`${res.status()} ${r.method()} ${pathname}`);
        }
        pending--;
      });
      page.on('requestfailed', (r) => {
        noise.push(`failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`);
        pending--;
      });
      const toolAnswered = () => page.waitForResponse((r) => new URL(r.url()).pathname.startsWith('/api/tool/'));
      const cover = page.getByTestId('cover-page');

      // The cover, the market with its products, the cover again.
      let asked = toolAnswered();
      await page.goto(daemon.url + '/');
      await cover.getByText('Без описания: default').waitFor();
      await asked;
      await page.getByRole('button', { name: 'Маркет агентов' }).click();
      await card(page, 'demo-agent').waitFor();
      await until(() => jobQuestions.length === 3, 'every product asked for its job');
      asked = toolAnswered();
      await row(page, 'plain').click();
      await cover.getByText('Без описания: default').waitFor();
      // The cover's question went out after every request of the market: once all are answered, each
      // was seen.
      await asked;
      await until(() => pending === 0, 'every request answered');
      assert.equal(await cover.locator('.qp-cover-description').count(), 0);
      assert.deepEqual(jobQuestions, ['demo-agent', 'paid-agent', 'text-nodes'].map((id) => `GET /api/install/jobs/${id} 404`));
      // The browser logs each refused answer; only those of the questions above may show.
      for (const m of consoleErrors)
        if (!(m.text().startsWith('Failed to load resource') && allowed.has(m.location().url))) noise.push(`console: ${m.text()}`);
      assert.deepEqual(noise, []);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('finds an update that the daemon runs for a product already in the library, started outside the page', async () => {
    await withMarket(async ({ daemon, box, fake, size }) => {
      // An older version in the library; the maker's web page has the daemon update it, and its download
      // stops half-way.
      makePackage(box.catalog, { id: 'demo-agent', title: 'Демо-агент', version: '0.9.0' });
      fake.grant(EMAIL, 'demo-agent');
      gateDownload(fake, 'demo-agent', size, 'held');
      const started = await fetch(`${daemon.url}/api/install/jobs/demo-agent`, { method: 'POST' });
      assert.equal(started.status, 202, await started.text());
      const half = Math.floor(size / 2);
      await until(async () => {
        const res = await fetch(`${daemon.url}/api/install/jobs/demo-agent`);
        return res.status === 200 && (await res.json()).bytes >= half;
      }, 'half of the download');

      const page = await newPage(suite.browser);
      await page.goto(daemon.url + '/');
      await row(page, 'demo-agent').waitFor();
      await page.getByRole('button', { name: 'Маркет агентов' }).click();
      const panel = card(page, 'demo-agent').getByTestId('job-panel');
      await panel.filter({ hasText: ' из ' }).waitFor({ timeout: INSTALL_MS });
      const bar = panel.locator('progress.pexa-install-progress');
      assert.equal(Number(await bar.getAttribute('value')), half);
      assert.equal(Number(await bar.getAttribute('max')), size);
      assert.ok(await panel.getByRole('button', { name: 'Отменить' }).isEnabled(), 'the job can be cancelled');
      // No second installation of it, nor of any other product, while it runs.
      assert.equal(await action(page, 'demo-agent').innerText(), 'Установить');
      for (const id of ['demo-agent', 'paid-agent']) assert.equal(await action(page, id).isDisabled(), true, id);
      await screenshot(page, 'market-reattached');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('follows its own job again while it warms up, after its package entered the library', async () => {
    // The job stops at the start of its warm-up until the daemon is killed.
    const env = { PEXA_TEST_PAUSE_AT: 'install-job:warming' };
    await withMarket(async ({ daemon, box, fake }) => {
      fake.grant(EMAIL, 'demo-agent');
      const page = await openMarket(daemon);
      await action(page, 'demo-agent').click();
      const warming = (p) => card(p, 'demo-agent').getByTestId('job-panel').filter({ hasText: 'Подготовка к запуску' });
      await warming(page).waitFor({ timeout: INSTALL_MS });
      assert.ok(fs.existsSync(path.join(box.catalog, 'demo-agent', 'qac.json')), 'installed before its warm-up');

      // The page loaded anew: the product is owned and in the library, and its job still runs.
      await page.reload();
      await row(page, 'demo-agent').waitFor();
      await page.getByRole('button', { name: 'Маркет агентов' }).click();
      await warming(page).waitFor({ timeout: INSTALL_MS });
      assert.equal(await action(page, 'paid-agent').isDisabled(), true, 'no second installation meanwhile');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }, env);
  });

  it('keeps a job whose daemon went away, and says so when the daemon started again no longer knows it', async () => {
    await withMarket(async ({ daemon, box, fake, size }) => {
      fake.grant(EMAIL, 'demo-agent');
      gateDownload(fake, 'demo-agent', size, 'never');
      const page = await openMarket(daemon);
      await action(page, 'demo-agent').click();
      const panel = card(page, 'demo-agent').getByTestId('job-panel');
      await panel.filter({ hasText: ' из ' }).waitFor({ timeout: INSTALL_MS });

      // The daemon ends mid-download: the card keeps the job with the way back to it.
      daemon.stop();
      await panel.filter({ hasText: 'Связь с PEXA потеряна: ' }).waitFor({ timeout: INSTALL_MS });
      const reattach = panel.getByRole('button', { name: 'Восстановить связь' });
      assert.equal(await action(page, 'paid-agent').isDisabled(), true, 'no other installation while the job is lost');
      await screenshot(page, 'market-lost');

      // A new daemon on the same port keeps its jobs in memory only: this one is gone.
      write(box.data, 'config.json', JSON.stringify({ port: daemon.port }));
      const restarted = await startDaemon(box, { PEXA_ACCOUNT_BASE: fake.url, PEXA_MARKET_BASE: fake.url });
      try {
        await reattach.click();
        assert.equal(await messageOf(page, 'demo-agent', '404'), 'Сервер вернул 404 — установка не найдена');
        assert.equal(await panel.count(), 0);
        assert.equal(await action(page, 'demo-agent').isDisabled(), false, 'the product can be installed again');
        assert.deepEqual(page.errors, []);
        await page.context().close();
      } finally {
        restarted.stop();
      }
    });
  });
});
