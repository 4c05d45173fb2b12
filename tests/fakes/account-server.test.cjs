// The fake account server answers as the account and marketplace servers do and applies its scripted
// faults; other tests rely on both.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const http = require('node:http');
const path = require('node:path');
const { AccountServer } = require('./account-server.cjs');

// One request without any client-side cleverness: no redirects followed, raw body bytes.
function request(base, method, p, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(p, base);
    const req = http.request(u, { method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const raw = Buffer.concat(chunks);
        let json;
        try {
          json = JSON.parse(raw.toString('utf8'));
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, raw, text: raw.toString('utf8'), json, complete: res.complete });
      });
      res.on('error', (e) => resolve({ status: res.statusCode, headers: res.headers, error: e, raw: Buffer.concat(chunks) }));
      res.on('aborted', () => {});
    });
    req.on('error', reject);
    if (body !== undefined) req.write(typeof body === 'string' ? body : JSON.stringify(body));
    req.end();
  });
}

const bearer = (t) => ({ Authorization: `Bearer ${t}` });
const jsonHeaders = { 'Content-Type': 'application/json' };

async function accountAndTokens(srv) {
  const t = srv.issueTokens('user@example.com');
  let r = await request(srv.url, 'GET', '/api/me', { headers: bearer(t.access) });
  assert.equal(r.status, 200);
  assert.equal(r.json.email, 'user@example.com');
  r = await request(srv.url, 'GET', '/api/me', { headers: bearer('nope') });
  assert.equal(r.status, 401);

  // A refresh hands out new tokens and spends the old refresh token.
  r = await request(srv.url, 'POST', '/refresh', { headers: jsonHeaders, body: { refreshToken: t.refresh } });
  assert.equal(r.status, 200);
  assert.equal(typeof r.json.accessToken, 'string');
  assert.notEqual(r.json.refreshToken, t.refresh);
  const again = await request(srv.url, 'POST', '/refresh', { headers: jsonHeaders, body: { refreshToken: t.refresh } });
  assert.equal(again.status, 401);
  // Access tokens stop working when expired; the refreshed one works until then.
  assert.equal((await request(srv.url, 'GET', '/api/me', { headers: bearer(r.json.accessToken) })).status, 200);
  srv.expireAccessTokens();
  assert.equal((await request(srv.url, 'GET', '/api/me', { headers: bearer(r.json.accessToken) })).status, 401);

  const rec = srv.requests.find((x) => x.path === '/refresh');
  assert.equal(rec.method, 'POST');
  assert.equal(JSON.parse(rec.body).refreshToken, t.refresh);
  assert.equal(rec.headers.authorization, undefined);
}

async function marketplace(srv) {
  const { access } = srv.issueTokens('buyer@example.com');
  srv.user('buyer@example.com').balanceMinor = 1000;
  const h = bearer(access);
  let r = await request(srv.url, 'GET', '/market/products', { headers: h });
  assert.equal(r.status, 200);
  assert.ok(r.json.products.some((p) => p.id === 'paid-agent'));
  assert.equal((await request(srv.url, 'GET', '/market/products')).status, 401);

  r = await request(srv.url, 'POST', '/market/purchase', { headers: { ...h, ...jsonHeaders }, body: { product_id: 'paid-agent' } });
  assert.equal(r.status, 402);
  r = await request(srv.url, 'POST', '/market/purchase', { headers: { ...h, ...jsonHeaders }, body: { product_id: 'demo-agent' } });
  assert.equal(r.status, 200);
  r = await request(srv.url, 'GET', '/market/entitlements', { headers: h });
  assert.deepEqual(r.json, { entitlements: [{ product_id: 'demo-agent' }], balanceMinor: 1000 });

  assert.equal((await request(srv.url, 'POST', '/market/favorites/text-nodes', { headers: { ...h, ...jsonHeaders }, body: {} })).status, 200);
  r = await request(srv.url, 'GET', '/market/favorites', { headers: h });
  assert.deepEqual(r.json.favorites, [{ product_id: 'text-nodes' }]);
  assert.equal((await request(srv.url, 'DELETE', '/market/favorites/text-nodes', { headers: h })).status, 200);
  assert.deepEqual((await request(srv.url, 'GET', '/market/favorites', { headers: h })).json.favorites, []);

  r = await request(srv.url, 'POST', '/market/products/demo-agent/review', { headers: { ...h, ...jsonHeaders }, body: { rating: 5, text: 'ок' } });
  assert.equal(r.status, 200);
  r = await request(srv.url, 'GET', '/market/products/demo-agent', { headers: h });
  assert.deepEqual(r.json.reviews, [{ email: 'buyer@example.com', rating: 5, text: 'ок' }]);
  assert.equal((await request(srv.url, 'DELETE', '/market/products/demo-agent/review', { headers: h })).status, 200);
  assert.equal((await request(srv.url, 'POST', '/market/products/demo-agent/flag', { headers: { ...h, ...jsonHeaders }, body: { reason: 'spam' } })).status, 200);
  assert.equal(srv.state.flags.length, 1);

  // Downloads need an entitlement and a file.
  srv.setFile('demo-agent', { text: 'qac bytes' });
  r = await request(srv.url, 'GET', '/market/download/demo-agent', { headers: h });
  assert.equal(r.status, 200);
  assert.equal(r.text, 'qac bytes');
  assert.equal(r.headers['content-length'], '9');
  assert.equal((await request(srv.url, 'GET', '/market/download/paid-agent', { headers: h })).status, 403);

  // The marketplace server's manifest comes from the products unless set.
  r = await request(srv.url, 'GET', '/api/packages/demo-agent/manifest.json');
  assert.deepEqual(r.json, { id: 'demo-agent', version: '1.0.0' });
  srv.setState({ manifests: { x: { id: 'x', version: '9', source: 'https://example.invalid/x' } } });
  assert.equal((await request(srv.url, 'GET', '/api/packages/x/manifest.json')).json.version, '9');
  assert.equal((await request(srv.url, 'GET', '/api/packages/none/manifest.json')).status, 404);
}

async function signIn(srv) {
  const next = 'http://127.0.0.1:50106/auth/pexa-callback';
  let r = await request(srv.url, 'GET', `/login?next=${encodeURIComponent(next)}`);
  assert.equal(r.status, 200);
  assert.match(r.text, /<form/);
  r = await request(srv.url, 'POST', '/login', {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: `next=${encodeURIComponent(next)}&email=user%40example.com`,
  });
  assert.equal(r.status, 302);
  const m = r.headers.location.match(/^http:\/\/127\.0\.0\.1:50106\/auth\/pexa-callback#t=([^&]+)&r=(.+)$/);
  assert.ok(m, r.headers.location);
  assert.equal((await request(srv.url, 'GET', '/api/me', { headers: bearer(decodeURIComponent(m[1])) })).status, 200);

  // Device sign-in: waiting, then confirmed once.
  r = await request(srv.url, 'POST', '/device/start', { headers: jsonHeaders, body: {} });
  assert.equal(r.status, 200);
  for (const k of ['user_code', 'verification_url', 'device_code']) assert.equal(typeof r.json[k], 'string');
  const code = r.json.device_code;
  const poll = () => request(srv.url, 'POST', '/device/poll', { headers: jsonHeaders, body: { deviceCode: code } });
  assert.equal((await poll()).status, 202);
  srv.decideDevice(code, { email: 'user@example.com' });
  r = await poll();
  assert.equal(r.status, 200);
  assert.equal(typeof r.json.refreshToken, 'string');
  r = await request(srv.url, 'POST', '/device/start', { headers: jsonHeaders, body: {} });
  srv.decideDevice(r.json.device_code, { deny: true });
  assert.equal((await request(srv.url, 'POST', '/device/poll', { headers: jsonHeaders, body: { deviceCode: r.json.device_code } })).status, 403);
}

async function faults(srv) {
  const { access } = srv.issueTokens('user@example.com');
  srv.grant('user@example.com', 'big');
  srv.setFile('big', { size: 300000, seed: 7 });
  const h = bearer(access);

  // Status and body, applied `times` times.
  srv.script({ method: 'GET', path: '/api/me', status: 503, body: 'down', times: 1 });
  let r = await request(srv.url, 'GET', '/api/me', { headers: h });
  assert.deepEqual([r.status, r.text], [503, 'down']);
  assert.equal((await request(srv.url, 'GET', '/api/me', { headers: h })).status, 200);

  // Generated bodies are the same every time.
  const full = await request(srv.url, 'GET', '/market/download/big', { headers: h });
  assert.equal(full.raw.length, 300000);

  // Truncated: the announced length is not reached.
  srv.script({ path: '/market/download/*', truncate: 1000, times: 1 });
  r = await request(srv.url, 'GET', '/market/download/big', { headers: h });
  assert.equal(r.headers['content-length'], '300000');
  assert.ok(r.raw.length < 300000);

  // Without Content-Length, chunked.
  srv.script({ path: '/market/download/big', noContentLength: true, times: 1 });
  r = await request(srv.url, 'GET', '/market/download/big', { headers: h });
  assert.equal(r.headers['content-length'], undefined);
  assert.equal(r.headers['transfer-encoding'], 'chunked');
  assert.ok(r.raw.equals(full.raw));

  // Redirect to another address.
  srv.script({ path: '/market/download/big', redirect: `http://localhost:${srv.port}/elsewhere`, times: 1 });
  r = await request(srv.url, 'GET', '/market/download/big', { headers: h });
  assert.equal(r.status, 307);
  assert.equal(r.headers.location, `http://localhost:${srv.port}/elsewhere`);

  // Dropped connection.
  srv.script({ path: '/api/me', drop: true, times: 1 });
  await assert.rejects(request(srv.url, 'GET', '/api/me', { headers: h }));

  // Delay and throttle only change the timing; the answer stays whole.
  srv.script({ path: '/market/download/big', delayMs: 50, rateBytesPerSec: 3000000, times: 1 });
  r = await request(srv.url, 'GET', '/market/download/big', { headers: h });
  assert.ok(r.raw.equals(full.raw));

  // A gate holds the body after some bytes until it is opened.
  srv.script({ path: '/market/download/big', pauseAfterBytes: 4096, gate: 'g', times: 1 });
  const before = srv.requests.length;
  const pending = request(srv.url, 'GET', '/market/download/big', { headers: h });
  await srv.waitFor((x) => x.seq >= before && x.path === '/market/download/big');
  srv.openGate('g');
  r = await pending;
  assert.ok(r.raw.equals(full.raw));

  // A gate alone holds the whole answer: nothing arrives before it is opened.
  srv.script({ method: 'GET', path: '/api/me', gate: 'h', times: 1 });
  const asked = srv.requests.length;
  let answered = false;
  const held = request(srv.url, 'GET', '/api/me', { headers: h }).then((x) => {
    answered = true;
    return x;
  });
  await srv.waitFor((x) => x.seq >= asked && x.path === '/api/me');
  assert.equal(answered, false);
  srv.openGate('h');
  assert.equal((await held).status, 200);
}

// The command line prints the port; the control endpoint scripts and reads the same server.
async function commandLine() {
  const child = spawn(process.execPath, [path.join(__dirname, 'account-server.cjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const port = await new Promise((resolve, reject) => {
      let out = '';
      child.stdout.on('data', (c) => {
        out += c;
        if (out.includes('\n')) resolve(Number(out.trim()));
      });
      child.on('exit', () => reject(new Error('fake ended early')));
    });
    const base = `http://127.0.0.1:${port}`;
    const t = (await request(base, 'POST', '/__control/tokens', { headers: jsonHeaders, body: { email: 'user@example.com' } })).json;
    await request(base, 'POST', '/__control/script', { headers: jsonHeaders, body: { path: '/api/me', status: 418, times: 1 } });
    assert.equal((await request(base, 'GET', '/api/me', { headers: bearer(t.access) })).status, 418);
    assert.equal((await request(base, 'GET', '/api/me', { headers: bearer(t.access) })).status, 200);
    const w = await request(base, 'GET', '/__control/wait?path=/api/me&count=2&timeoutMs=5000');
    assert.equal(w.status, 200);
    assert.equal(w.json.requests.length, 2);
    const seen = (await request(base, 'GET', '/__control/requests')).json.requests;
    assert.deepEqual(seen.map((x) => x.path), ['/api/me', '/api/me']);
    assert.equal(seen[0].headers.authorization, `Bearer ${t.access}`);
  } finally {
    child.kill('SIGTERM');
  }
}

async function main() {
  for (const test of [accountAndTokens, marketplace, signIn, faults]) {
    const srv = new AccountServer();
    await srv.start();
    try {
      await test(srv);
    } finally {
      await srv.stop();
    }
  }
  await commandLine();
  console.log('account-server fake: ok');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
