// The sign-in callback reached from another site: any web page can send the browser to
// /auth/pexa-callback with tokens of its choosing. In chromium against the real daemon and the fake
// account server, nothing is stored or synced until the user confirms the account shown, also while
// the user's own sign-in is under way; only the answer that brings back that sign-in's state is kept
// at once.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { describe, it } = require('node:test');
const { newPage, screenshot, suiteBrowser, textOf, until, withSignIn } = require('./support.cjs');

const suite = suiteBrowser();

/** A page of another local origin that sends the browser to `target`. */
function redirector() {
  let target = '';
  const server = http.createServer((_req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>elsewhere</title><script>location.href = ${JSON.stringify(target)};</script>`);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({
        url: `http://127.0.0.1:${server.address().port}/`,
        aim: (t) => {
          target = t;
        },
        stop: () => server.close(),
      }),
    );
  });
}

/** The library in a page of its own, and the tab that its "Войти" opens. */
async function clickSignIn(daemonUrl) {
  const page = await newPage(suite.browser);
  await page.goto(`${daemonUrl}/`);
  await page.getByTestId('library-sidebar').waitFor();
  const popup = page.context().waitForEvent('page');
  await page.getByRole('button', { name: 'Войти' }).click();
  return { page, tab: await popup };
}

describe('sign-in from elsewhere', () => {
  it("keeps nothing from a sign-in another page sent here until the user confirms the account", async () => {
    const elsewhere = await redirector();
    try {
      await withSignIn(async (daemon, fake, box) => {
        fake.grant('intruder@example.com', 'demo-agent');
        const page = await newPage(suite.browser);
        const status = () => page.evaluate((u) => fetch(u).then((r) => r.json()), `${daemon.url}/api/auth/status`);
        // The library sync downloads the product the account owns.
        const syncs = () => fake.requests.filter((r) => r.path === '/market/download/demo-agent').length;
        const tokenFile = path.join(box.data, 'account-token.json');
        // A sign-in this front end started long ago does not count either, even with its own state.
        const state = 'q1w2e3r4t5y6u7i8o9p0aA';
        await page.addInitScript(
          ([origin, key, mark]) => location.origin === origin && localStorage.setItem(key, mark),
          [daemon.url, 'pexa_sign_in_started', JSON.stringify({ state, at: Date.now() - 11 * 60 * 1000 })],
        );
        const arrive = async () => {
          const { access, refresh } = fake.issueTokens('intruder@example.com');
          const hash = `#t=${encodeURIComponent(access)}&r=${encodeURIComponent(refresh)}&state=${state}`;
          elsewhere.aim(`${daemon.url}/auth/pexa-callback${hash}`);
          await page.goto(elsewhere.url);
          await page.waitForURL(`${daemon.url}/auth/pexa-callback`);
          await page.getByTestId('auth-callback-email').waitFor();
          return access;
        };

        await arrive();
        assert.equal(await page.getByTestId('auth-callback-email').innerText(), 'intruder@example.com');
        assert.match(await page.getByTestId('auth-callback').innerText(), /Подтвердите вход/);
        await screenshot(page, 'sign-in-confirm');
        assert.equal(fs.existsSync(tokenFile), false, 'tokens stored before the user confirmed');
        assert.deepEqual(await status(), { email: null, logged_in: false });
        assert.deepEqual(fake.requests.filter((r) => r.path.startsWith('/market/')), [], 'the library synced before the user confirmed');
        assert.equal(await page.evaluate(() => location.hash), '');

        // Cancelled: nothing is kept, the library opens signed out.
        await page.getByRole('button', { name: 'Отмена' }).click();
        assert.equal(await textOf(page, 'auth-callback', 'отменён'), 'Вход отменён');
        await page.getByTestId('library-sidebar').waitFor();
        await page.getByTestId('account-line').getByRole('button', { name: 'Войти' }).waitFor();
        assert.equal(fs.existsSync(tokenFile), false);
        assert.equal(syncs(), 0);

        // Confirmed: kept and synced as any sign-in.
        const confirmed = await arrive();
        await page.getByRole('button', { name: 'Войти' }).click();
        await page.getByTestId('library-sidebar').waitFor();
        await textOf(page, 'account-line', 'intruder@example.com');
        assert.equal(JSON.parse(fs.readFileSync(tokenFile, 'utf8')).access, confirmed);
        await until(() => syncs() === 1, 'the library synced after the confirmation');
        await page.context().close();
      });
    } finally {
      elsewhere.stop();
    }
  });

  it("asks while the user's own sign-in is under way, and keeps that one at once", async () => {
    const elsewhere = await redirector();
    try {
      // The account's sign-in page waits for the user.
      await withSignIn(
        async (daemon, fake, box) => {
          const tokenFile = path.join(box.data, 'account-token.json');
          const { page, tab: signIn } = await clickSignIn(daemon.url);
          await signIn.locator('form button[type=submit]').waitFor();

          // Meanwhile another site sends a tab of the same browser to the callback with its tokens.
          const intruder = fake.issueTokens('intruder@example.com');
          elsewhere.aim(`${daemon.url}/auth/pexa-callback#t=${encodeURIComponent(intruder.access)}&r=${encodeURIComponent(intruder.refresh)}`);
          const foreign = await page.context().newPage();
          await foreign.goto(elsewhere.url);
          await foreign.waitForURL(`${daemon.url}/auth/pexa-callback`);
          await textOf(foreign, 'auth-callback', /Подтвердите вход|Вход выполнен/);
          await screenshot(foreign, 'sign-in-confirm-while-pending');
          assert.equal(fs.existsSync(tokenFile), false, 'the foreign tokens were stored without the confirmation');
          assert.equal(await foreign.getByTestId('auth-callback-email').innerText(), 'intruder@example.com');

          // The user's own sign-in, still pending, brings its state back and is kept without asking:
          // its tab goes on to the library by itself.
          await signIn.locator('form button[type=submit]').click();
          await signIn.getByTestId('library-sidebar').waitFor();
          await textOf(signIn, 'account-line', 'user@example.com');
          const stored = JSON.parse(fs.readFileSync(tokenFile, 'utf8'));
          assert.equal(fake.access.get(stored.access), 'user@example.com');
          // The foreign tab still waits for the user, who refuses it.
          await foreign.getByRole('button', { name: 'Отмена' }).click();
          await textOf(foreign, 'auth-callback', 'отменён');
          assert.equal(fake.access.get(JSON.parse(fs.readFileSync(tokenFile, 'utf8')).access), 'user@example.com');
          await page.context().close();
        },
        {},
      );
    } finally {
      elsewhere.stop();
    }
  });

  it('asks for its own sign-in too when the account server does not send the state back', async () => {
    await withSignIn(
      async (daemon, _fake, box) => {
        const { page, tab } = await clickSignIn(daemon.url);
        assert.equal(await tab.getByTestId('auth-callback-email').innerText(), 'user@example.com');
        assert.equal(fs.existsSync(path.join(box.data, 'account-token.json')), false);
        await tab.getByRole('button', { name: 'Войти' }).click();
        await textOf(tab, 'account-line', 'user@example.com');
        await page.context().close();
      },
      { autoLogin: 'user@example.com', returnState: false },
    );
  });
});
