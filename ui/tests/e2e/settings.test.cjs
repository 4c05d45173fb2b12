// The settings view in chromium against the production build served by the real daemon on a port of
// its own: the agent-connection data that the official MCP SDK client then uses, the connection check
// from the page, the start switches, the self-update check against a local update server, the crash
// logs, and the browser sign-in through the fake account server with the token gone from the address.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { describe, it } = require('node:test');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { accountServer, makePackage, newPage, screenshot, shownTexts, suiteBrowser, textOf, until, withDaemon, write } = require('./support.cjs');

const suite = suiteBrowser();

/** A local stand-in for the update endpoint: answers `answer.status` with `answer.body`. */
async function updateServer() {
  const answer = { status: 200, body: {} };
  const server = http.createServer((req, res) => {
    res.writeHead(answer.status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(answer.body));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { answer, url: `http://127.0.0.1:${server.address().port}/download/pexa/manifest.json`, stop: () => server.close() };
}


/** The settings page opened through the deep link, on localhost: another name than the MCP address's. */
async function openSettings(daemon, options) {
  const page = await newPage(suite.browser, options);
  await page.goto(`http://localhost:${daemon.port}/?open=agents`);
  await page.getByTestId('settings-view').waitFor();
  await page.getByTestId('agent-connect').waitFor();
  return page;
}

const CLAUDE = /^claude mcp add --transport http pexa (\S+) --header "Authorization: Bearer ([0-9a-f]+)"$/;

describe('settings view', () => {
  it('shows the MCP connection that the official MCP client then uses, and checks it on the real port', async () => {
    await withDaemon(
      (box) => makePackage(box.catalog, { id: 'alpha', title: 'Альфа' }),
      async (daemon, box) => {
        const page = await openSettings(daemon, { permissions: ['clipboard-read', 'clipboard-write'] });
        assert.equal(await page.evaluate(() => location.search), '', 'the deep link leaves the address');
        const status = page.getByTestId('connect-status');
        assert.equal(await status.innerText(), 'Не проверено');

        // The chosen client at start is Claude Code; its command names the daemon's real port and token.
        const command = await page.getByTestId('client-payload').innerText();
        const [, url, token] = CLAUDE.exec(command) || [];
        assert.equal(url, `http://127.0.0.1:${daemon.port}/api/mcp`, command);
        assert.notEqual(daemon.port, 50106);
        assert.equal(token, fs.readFileSync(path.join(box.data, 'mcp_token'), 'utf8').trim());

        // The connection check from a page on http://localhost:{port}: its request ends as a finished
        // one, never one the browser reports as failed.
        const failed = [];
        page.on('requestfailed', (r) => failed.push(`${r.url()} ${r.failure()?.errorText}`));
        const checked = new Promise((resolve) => {
          const settle = (outcome) => (r) => r.url().endsWith('/api/mcp') && resolve(outcome);
          page.on('requestfinished', settle('finished'));
          page.on('requestfailed', settle('failed'));
        });
        await page.getByRole('button', { name: 'Проверить связь' }).click();
        assert.equal(await textOf(page, 'connect-status', '✓'), '✓ Связь есть');
        assert.match(await status.getAttribute('class'), /ok/);
        assert.equal(await checked, 'finished');
        assert.deepEqual(failed, []);
        await screenshot(page, 'settings');

        // What the page shows is enough for an outside agent: the official SDK client lists the tools.
        const transport = new StreamableHTTPClientTransport(new URL(url), {
          requestInit: { headers: { Authorization: `Bearer ${token}` } },
        });
        const client = new Client({ name: 'settings-e2e', version: '1.0.0' });
        await client.connect(transport);
        try {
          const { tools } = await client.listTools();
          for (const name of ['list_qacs', 'run_canvas', 'read_doc']) assert.ok(tools.some((t) => t.name === name), name);
          const listed = await client.callTool({ name: 'list_qacs', arguments: {} });
          assert.deepEqual(JSON.parse(listed.content[0].text).map((q) => q.id), ['alpha']);
        } finally {
          await client.close();
        }

        // Copying marks the button; another client shows its own configuration.
        const card = page.getByTestId('client-card');
        await card.getByRole('button', { name: 'Скопировать' }).click();
        await card.getByRole('button', { name: 'Скопировано ✓' }).waitFor();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);
        await page.getByRole('tab', { name: 'OpenCode' }).click();
        const opencode = JSON.parse(await page.getByTestId('client-payload').innerText());
        assert.deepEqual(Object.keys(opencode.mcp.pexa), ['type', 'url', 'headers', 'enabled']);
        assert.equal(opencode.mcp.pexa.headers.Authorization, `Bearer ${token}`);

        await page.getByTestId('universal-prompt').click();
        assert.ok((await page.evaluate(() => navigator.clipboard.readText())).includes(`Server: ${url}. Authorization header: Bearer ${token}.`));
        await page.getByRole('button', { name: 'Показать подробно' }).click();
        assert.equal(await page.getByTestId('mcp-token').innerText(), token);
        assert.equal(await page.getByTestId('connect-details').locator('pre').count(), 8);
        await page.getByRole('button', { name: 'Скопировать ключ' }).click();
        await page.getByRole('button', { name: 'Скопировано ✓' }).first().waitFor();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);
        await screenshot(page, 'settings-details');
        assert.deepEqual(page.errors, []);
        await page.context().close();
      },
    );
  });

  it('keeps the start switches in the settings, shows the version, and checks for a daemon update', async () => {
    const updates = await updateServer();
    try {
      await withDaemon(
        (box) => {
          write(box.data, 'crash_logs/crash-2025-03-05T14-07-09.log', 'boom\nat main');
          write(box.data, 'crash_logs/panic-1733000000.log', 'panicked at src/x.rs');
        },
        async (daemon, box) => {
          const page = await openSettings(daemon);
          const settingsFile = () => JSON.parse(fs.readFileSync(path.join(box.data, 'settings.json'), 'utf8'));
          for (const key of ['mcpAutostart', 'containersAutostart'])
            assert.equal(await page.getByTestId(`switch-${key}`).getAttribute('aria-checked'), 'true', key);
          await page.getByTestId('switch-mcpAutostart').click();
          await until(() => fs.existsSync(path.join(box.data, 'settings.json')) && settingsFile().mcpAutostart === false, 'the switch stored');
          assert.equal(settingsFile().containersAutostart, undefined, 'only the changed key is written');
          await page.reload();
          await page.getByTestId('library-sidebar').getByText('Настройки').click();
          await page.getByTestId('settings-view').waitFor();
          await until(async () => (await page.getByTestId('switch-mcpAutostart').getAttribute('aria-checked')) === 'false', 'the switch read back');
          // "—" until the page has the daemon's answer.
          assert.equal(await textOf(page, 'server-version', 'pexa-server'), 'pexa-server 0.2.12');

          // The crash logs: their names, and their content on demand.
          const logs = page.getByTestId('crash-log');
          await until(async () => (await logs.count()) === 2, 'two crash logs');
          const names = await logs.locator('.qp-settings-card-title').allInnerTexts();
          assert.deepEqual(names.sort(), ['panic-1733000000.log', 'Сбой 5 марта, 14:07']);
          const crash = logs.filter({ hasText: 'Сбой 5 марта' });
          await crash.getByRole('button', { name: 'Показать' }).click();
          assert.equal(await crash.locator('pre').innerText(), 'boom\nat main');
          await crash.getByRole('button', { name: 'Скрыть' }).click();
          assert.equal(await crash.locator('pre').count(), 0);
          // A list that cannot be read is said so, never shown as "no crashes".
          const failing = await newPage(suite.browser);
          await failing.route('**/api/ui/crash-logs', (r) => r.fulfill({ status: 500, body: 'down' }));
          await failing.goto(daemon.url + '/');
          await failing.getByTestId('library-sidebar').getByText('Настройки').click();
          await failing.getByTestId('crash-logs-failed').waitFor();
          await failing.context().close();

          const check = async (expected) => {
            await page.getByRole('button', { name: 'Проверить обновления' }).click();
            return textOf(page, 'update-status', expected);
          };
          const install = page.getByRole('button', { name: 'Установить обновление' });

          updates.answer.body = { version: '0.0.1' };
          assert.equal(await check('последнюю'), 'Вы используете последнюю версию (pexa-server 0.2.12)');
          assert.equal(await install.count(), 0);

          // A newer build that has no file for this platform: offered, and its installation fails.
          updates.answer.body = { version: '9.9.9', platforms: {} };
          assert.equal(await check('Доступна'), 'Доступна новая версия 9.9.9');
          if (await page.getByTestId('crash-log').count()) await page.getByTestId('crash-log').first().getByRole('button', { name: 'Показать' }).click();
          await page.getByTestId('settings-view').evaluate((e) => e.scrollTo(0, e.scrollHeight));
          await screenshot(page, 'settings-update');
          await install.click();
          assert.equal(await textOf(page, 'update-status', 'Ошибка'), 'Ошибка обновления');
          assert.equal(await install.count(), 0);

          updates.answer.status = 503;
          assert.equal(await check('недоступен'), 'Сервер обновлений недоступен');
          await page.context().close();
        },
        { PEXA_UPDATE_URL: updates.url },
      );
    } finally {
      updates.stop();
    }
  });

  it('signs in through the account page: the token leaves the address at once and is kept nowhere', async () => {
    const fake = accountServer({ state: { autoLogin: 'user@example.com' } });
    await fake.start();
    try {
      await withDaemon(
        null,
        async (daemon, box) => {
          // The daemon's check of the token waits for the test, so the page is seen while it stores it.
          fake.script({ method: 'GET', path: '/api/me', times: 1, gate: 'me' });
          const page = await newPage(suite.browser);
          // "Вход выполнен ✓" shows only until the page moves on to the library.
          const shown = await shownTexts(page.context(), 'auth-callback');
          await page.goto(daemon.url + '/');
          await page.getByTestId('library-sidebar').waitFor();
          const popup = page.context().waitForEvent('page');
          await page.getByRole('button', { name: 'Войти' }).click();
          const tab = await popup;
          const logged = [];
          tab.on('console', (m) => logged.push(m.text()));
          await textOf(tab, 'auth-callback', 'Сохраняем вход…');
          assert.equal(await tab.evaluate(() => location.href), `${daemon.url}/auth/pexa-callback`);
          fake.openGate('me');
          await tab.getByTestId('library-sidebar').waitFor();
          await until(() => shown.length >= 2, 'the stored sign-in shown');
          assert.deepEqual(shown, ['Сохраняем вход…', 'Вход выполнен ✓']);
          assert.equal(await tab.evaluate(() => location.href), `${daemon.url}/`);
          assert.equal(await tab.evaluate(() => history.length), 1, 'the callback left no history entry');
          await textOf(tab, 'account-line', 'user@example.com');

          const issued = [...fake.access.keys()];
          assert.equal(issued.length, 1);
          const accessLog = fs.readFileSync(path.join(box.data, 'logs', 'http-access.log'), 'utf8');
          assert.ok(accessLog.includes('/auth/pexa-callback'));
          for (const text of [accessLog, ...logged]) assert.ok(!text.includes(issued[0]), 'the token is not logged');
          await page.context().close();
        },
        { PEXA_ACCOUNT_BASE: fake.url },
      );
    } finally {
      await fake.stop();
    }
  });
});
