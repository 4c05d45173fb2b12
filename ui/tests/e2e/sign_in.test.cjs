// The sign-in callback reached from another site: any web page can send the browser to
// /auth/pexa-callback with tokens of its choosing. In chromium against the real daemon and the fake
// account server, nothing is stored or synced until the user confirms the account shown.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { describe, it } = require('node:test');
const { newPage, screenshot, skipWithoutRoutes, suiteBrowser, textOf, until, withSignIn } = require('./support.cjs');

const suite = suiteBrowser();

const SIGN_IN_ROUTES = [{ path: '/api/auth/status' }, { method: 'POST', path: '/api/auth/identify', body: { token: 'x' } }];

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

describe('sign-in from elsewhere', () => {
  it("keeps nothing from a sign-in another page sent here until the user confirms the account", async (t) => {
    const elsewhere = await redirector();
    try {
      await withSignIn(t, async (daemon, fake, box) => {
        if (await skipWithoutRoutes(t, daemon.url, SIGN_IN_ROUTES)) return;
        fake.grant('intruder@example.com', 'demo-agent');
        const page = await newPage(suite.browser);
        const status = () => page.evaluate((u) => fetch(u).then((r) => r.json()), `${daemon.url}/api/auth/status`);
        // The library sync downloads the product the account owns.
        const syncs = () => fake.requests.filter((r) => r.path === '/market/download/demo-agent').length;
        const tokenFile = path.join(box.data, 'account-token.json');
        // A sign-in this front end started long ago does not count either.
        await page.addInitScript(
          ([origin, key, at]) => location.origin === origin && localStorage.setItem(key, String(at)),
          [daemon.url, 'pexa_sign_in_started', Date.now() - 11 * 60 * 1000],
        );
        const arrive = async () => {
          const { access, refresh } = fake.issueTokens('intruder@example.com');
          elsewhere.aim(`${daemon.url}/auth/pexa-callback#t=${encodeURIComponent(access)}&r=${encodeURIComponent(refresh)}`);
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
});
