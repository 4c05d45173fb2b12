// The desktop face in chromium: a fake desktop bridge (window.__QUORVANE_DESK__) injected before the
// page loads, the production build served by the real daemon. Every case of the launcher's behaviour:
// the port read, the version and status polls, port validation and change, opening the browser.
'use strict';

const assert = require('node:assert/strict');
const net = require('node:net');
const { after, before, describe, it } = require('node:test');
const { launchBrowser, newPage, sandbox, screenshot, startDaemon, textOf, until } = require('./support.cjs');

let box;
let daemon;
let browser;

before(async () => {
  box = sandbox();
  daemon = await startDaemon(box);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  daemon?.stop();
  box?.remove();
});

/** A port on which nothing listens. */
function closedPort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** A promise with its resolve, to hold a command's answer until the test lets it go. */
function gate() {
  let open;
  const p = new Promise((r) => (open = r));
  return { wait: () => p, open };
}

/**
 * A page with the fake bridge. `handlers` maps a command to a function of its arguments whose value
 * (or thrown message) is the command's answer (or error text); `page.calls` records every call.
 */
async function desktopPage(handlers, shown = 'launcher', pageOptions = {}, before = null) {
  const page = await newPage(browser, pageOptions);
  if (before) await before(page);
  page.calls = [];
  const all = {
    server_base_url: () => daemon.url,
    get_current_port: () => daemon.port,
    system_status: ({ port }) => ({ daemon_running: true, agents_active: 2, agents_total: 3, port }),
    list_canvases: () => [],
    list_activities: () => ({}),
    ...handlers,
  };
  await page.exposeBinding('__deskCall', async (_source, command, args) => {
    page.calls.push({ command, args });
    const h = all[command];
    if (!h) return { ok: false, error: `unknown command ${command}` };
    try {
      return { ok: true, value: await h(args) };
    } catch (e) {
      return { ok: false, error: e.message };
    }
  });
  await page.addInitScript(() => {
    window.__QUORVANE_DESK__ = {
      invoke: (command, args) => window.__deskCall(command, args).then((r) => (r.ok ? r.value : Promise.reject(r.error))),
    };
  });
  await page.goto(daemon.url + '/');
  await page.getByTestId(shown).waitFor();
  return page;
}

const callsOf = (page, command) => page.calls.filter((c) => c.command === command);
const field = (page) => page.getByTestId('launcher-port');

describe('launcher (desktop face)', () => {
  it('replaces a launcher that fails to render by the interface error page, with a report button', async () => {
    const reports = [];
    const page = await desktopPage({}, 'error-boundary', {}, async (p) => {
      p.on('request', (r) => {
        if (r.url().endsWith('/api/ui/crash-report')) reports.push(JSON.parse(r.postData()));
      });
      await p.addInitScript(() => {
        // A browser without usable locale data: the launcher's console date cannot be drawn.
        Date.prototype.toLocaleDateString = () => {
          throw new Error('locale data missing');
        };
      });
    });
    const boundary = page.getByTestId('error-boundary');
    await boundary.waitFor();
    assert.equal(await boundary.getByRole('heading').innerText(), 'Ошибка в интерфейсе');
    await boundary.getByText('Детали ошибки').click();
    assert.match(await boundary.innerText(), /Сообщение:\s+locale data missing/);
    assert.match(await boundary.innerText(), /Стек вызовов:\s+\S/);
    await boundary.getByRole('button', { name: 'Отправить отчет' }).click();
    const sent = boundary.getByRole('button', { name: 'Отчёт отправлен' });
    await sent.waitFor();
    assert.equal(await sent.isDisabled(), true);
    assert.equal(reports.length, 1);
    assert.deepEqual(Object.keys(reports[0]), [
      'error', 'stack', 'timestamp', 'version', 'platform', 'userAgent', 'session_id', 'canvas_context', 'canvas_title', 'canvas_version',
    ]);
    assert.equal(reports[0].error, 'locale data missing');
    assert.equal(reports[0].version, 'unknown');
    assert.equal(reports[0].canvas_context, null);
    await screenshot(page, 'error-boundary');
    await page.context().close();
  });

  it('reads the port and shows the daemon running with its version', async () => {
    const page = await desktopPage({});
    await until(async () => (await field(page).inputValue()) === String(daemon.port), 'the port field');
    assert.equal(await textOf(page, 'launcher-version', 'pexa 0.2.12'), 'pexa 0.2.12');
    const status = await textOf(page, 'console-status', 'запущен');
    assert.match(status, new RegExp(`^Status \\d{2}\\.\\d{2}\\.\\d{4} — запущен \\(порт ${daemon.port}\\)$`));
    assert.equal(await textOf(page, 'console-log', 'Активных'), 'Демон: запущен · Ошибок: нет · Активных агентов: 2');
    assert.equal(await page.getByTestId('launcher-open').innerText(), `Открыть http://localhost:${daemon.port}/`);
    assert.equal(await page.title(), 'Quorvane PEXA');
    // The status poll follows the field (empty, so 50106, until the port was read).
    assert.equal(callsOf(page, 'system_status').at(-1).args.port, daemon.port);
    const png = await page.request.get(daemon.url + '/robot-header.png');
    assert.equal(png.status(), 200);
    assert.equal(png.headers()['content-type'], 'image/png');
    await screenshot(page, 'launcher');
    assert.deepEqual(page.errors, []);
    await page.context().close();

    // The desktop window's own size.
    const small = await desktopPage({}, 'launcher', { viewport: { width: 620, height: 860 } });
    await textOf(small, 'console-log', 'запущен');
    await screenshot(small, 'launcher-window-620x860');
    await small.context().close();
  });

  it('falls back to port 50106 when the port cannot be read', async () => {
    const page = await desktopPage({
      get_current_port: () => {
        throw new Error('config.json unreadable');
      },
    });
    assert.equal(await textOf(page, 'launcher-message', 'config'), 'Не удалось прочитать порт из config.json');
    assert.equal(await field(page).inputValue(), '50106');
    await until(() => callsOf(page, 'system_status').some((c) => c.args.port === 50106), 'a status poll on 50106');
    await page.context().close();
  });

  it('counts three missed status polls as an error and one running answer as recovery', async () => {
    let mode = 'down';
    const third = gate();
    let seen = 0;
    const page = await desktopPage({
      system_status: async ({ port }) => {
        seen += 1;
        if (seen === 3) await third.wait();
        if (mode === 'down') {
          if (seen === 2) throw new Error('no answer');
          return { daemon_running: false, agents_active: 0, agents_total: 0, port };
        }
        return { daemon_running: true, agents_active: 5, agents_total: 5, port };
      },
    });
    await until(() => seen >= 3, 'three status polls');
    assert.equal(await textOf(page, 'console-log', 'Демон'), 'Демон: стартует… · Ошибок: нет · Активных агентов: 0');
    third.open();
    assert.equal(await textOf(page, 'console-log', 'ошибка'), 'Демон: ошибка · Ошибок: 1 · Активных агентов: 0');
    mode = 'up';
    assert.equal(await textOf(page, 'console-log', 'запущен'), 'Демон: запущен · Ошибок: нет · Активных агентов: 5');
    await page.context().close();
  });

  it('drops a status answer that arrives after the poll restarted for another port', async () => {
    const held = gate();
    let holding = true;
    const page = await desktopPage({
      system_status: async ({ port }) => {
        if (port === daemon.port && holding) {
          holding = false;
          await held.wait();
          return { daemon_running: true, agents_active: 99, agents_total: 99, port: 1111 };
        }
        return { daemon_running: true, agents_active: 1, agents_total: 1, port };
      },
    });
    await until(async () => (await field(page).inputValue()) === String(daemon.port), 'the port field');
    await until(() => !holding, 'the held status poll');
    await field(page).fill('40001');
    await textOf(page, 'console-status', 'порт 40001');
    held.open();
    await until(() => callsOf(page, 'system_status').filter((c) => c.args.port === 40001).length >= 2, 'two more polls');
    const status = await page.getByTestId('console-status').innerText();
    assert.ok(!status.includes('1111'), status);
    assert.ok(!(await page.getByTestId('console-log').innerText()).includes('99'));
    await page.context().close();
  });

  it('refuses ports outside 1024–65535 without calling the desktop', async () => {
    const page = await desktopPage({ set_port_and_restart: () => null });
    for (const text of ['80', '70000', '0', '']) {
      await field(page).fill(text);
      await page.getByRole('button', { name: 'Заменить' }).click();
      assert.equal(await textOf(page, 'launcher-message', 'Порт'), 'Порт должен быть числом 1024–65535');
    }
    assert.equal(callsOf(page, 'set_port_and_restart').length, 0);
    await page.context().close();
  });

  it('changes the port, and reports a failed change', async () => {
    const change = gate();
    let fail = false;
    const page = await desktopPage({
      set_port_and_restart: async () => {
        if (fail) throw new Error('Failed to bind to new port');
        await change.wait();
        return null;
      },
      system_status: ({ port }) => ({ daemon_running: port === 51000, agents_active: 0, agents_total: 0, port }),
    });
    await field(page).fill('51000');
    await page.getByRole('button', { name: 'Заменить' }).click();
    const busy = page.getByRole('button', { name: 'Замена…' });
    await busy.waitFor();
    assert.equal(await busy.isDisabled(), true);
    change.open();
    await textOf(page, 'console-status', 'запущен (порт 51000)');
    assert.deepEqual(callsOf(page, 'set_port_and_restart').map((c) => c.args), [{ port: 51000 }]);
    assert.equal(await page.getByTestId('launcher-message').count(), 0);

    fail = true;
    await field(page).fill('51001');
    await page.getByRole('button', { name: 'Заменить' }).click();
    assert.equal(
      await textOf(page, 'launcher-message', 'сменить'),
      'Не удалось сменить порт: Failed to bind to new port',
    );
    assert.equal(await field(page).inputValue(), '51001');
    await page.context().close();
  });

  it('follows the port field with the version poll', async () => {
    const page = await desktopPage({});
    await textOf(page, 'launcher-version', 'pexa 0.2.12');
    await field(page).fill(String(await closedPort()));
    await textOf(page, 'launcher-version', 'версия неизвестна');
    await field(page).fill(String(daemon.port));
    await textOf(page, 'launcher-version', 'pexa 0.2.12');
    // An empty field stops the version poll; the status poll goes on with 50106.
    await field(page).fill('');
    await until(() => callsOf(page, 'system_status').some((c) => c.args.port === 50106), 'a status poll on 50106');
    await page.context().close();
  });

  it('opens the web interface and the agent connection, and reports a failure', async () => {
    let fail = false;
    const page = await desktopPage({
      open_web_ui: () => {
        if (fail) throw new Error('no browser');
        return null;
      },
    });
    await until(async () => (await field(page).inputValue()) === String(daemon.port), 'the port field');
    await page.getByTestId('launcher-open').click();
    await page.getByTestId('launcher-cta-connect-agent').click();
    await until(() => callsOf(page, 'open_web_ui').length === 2, 'two open_web_ui calls');
    assert.deepEqual(callsOf(page, 'open_web_ui').map((c) => c.args), [
      { port: daemon.port },
      { port: daemon.port, path: '?open=agents' },
    ]);
    fail = true;
    await page.getByTestId('launcher-cta-connect-agent').click();
    assert.equal(await textOf(page, 'launcher-message', 'браузер'), 'Не удалось открыть браузер: no browser');
    await page.context().close();
  });

  it('uses the desktop catalog when the daemon does not answer, and shows the error page when that fails', async () => {
    // tcpmux's port: nothing listens there, and no other test's server can take it meanwhile.
    const dead = 'http://127.0.0.1:1';
    const entry = { id: 'local', title: 'Локальный', version: '1.0.0', dir: '/x/local', has_icon: false };
    const page = await desktopPage({
      server_base_url: () => dead,
      list_canvases: () => [entry],
      list_qac_canvases: () => ['default'],
      open_canvas: () => ({ install: {}, nodes: [], package: { entry_points: [] } }),
      read_agent_face: () => '<p>face</p>',
    });
    await until(() => callsOf(page, 'read_agent_face').length > 0, 'the face read through the desktop');
    assert.deepEqual(callsOf(page, 'list_qac_canvases')[0].args, { canvasId: 'local' });
    assert.deepEqual(callsOf(page, 'open_canvas')[0].args, { canvasId: 'local', canvas: null });
    assert.deepEqual(callsOf(page, 'read_agent_face')[0].args, { canvasId: 'local', canvasDir: '/x/local' });
    assert.ok(callsOf(page, 'list_activities').length > 0);
    assert.equal(await page.getByTestId('launcher').count(), 1);
    await page.context().close();

    const failing = await desktopPage(
      {
        server_base_url: () => dead,
        list_canvases: () => {
          throw new Error('catalog unreadable');
        },
      },
      'crash-view',
    );
    assert.equal(await textOf(failing, 'crash-text', 'catalog'), 'Ошибка: catalog unreadable');
    assert.equal(await failing.getByTestId('launcher').count(), 0);
    await failing.context().close();
  });
});
