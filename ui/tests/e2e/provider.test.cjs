// The provider check of the editor's provider nodes: the daemon's check routes against local fake
// model providers (an OpenAI-compatible one and an Ollama tag list), then "Проверить" and the model
// select of the inspector in chromium.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');
const { makePackage, modelProvider, newPage, screenshot, suiteBrowser, until, withDaemon } = require('./support.cjs');

const suite = suiteBrowser();

const GOOD_KEY = 'sk-good-5f1e9c';
const WRONG_KEY = 'sk-wrong-77ab02';

// Provider nodes as the inspector knows them by type: base address, key, provider and model.
const providerNode = (id, provider) => ({
  id,
  label: id,
  inputs: [{ port: 'in', type: 'text' }],
  outputs: [{ port: 'out', type: 'text' }],
  config: { baseUrl: '', apiKey: '', provider, model: '' },
  config_schema: {
    fields: [
      { name: 'baseUrl', type: 'string', label: 'Адрес', required: true },
      { name: 'apiKey', type: 'string', label: 'Ключ' },
      { name: 'provider', type: 'enum', values: ['ollama', 'openai'] },
      { name: 'model', type: 'string', label: 'Модель', required: true },
    ],
  },
});

function providerPackage(box) {
  const graph = {
    nodes: [
      { id: 'provider-llm', path: 'nodes/provider-llm', position: [0, 0] },
      { id: 'provider-embed', path: 'nodes/provider-embed', position: [0, 200] },
    ],
    edges: [],
  };
  makePackage(box.catalog, {
    id: 'prov',
    title: 'Провайдеры',
    nodes: [providerNode('provider-llm', 'openai'), providerNode('provider-embed', 'ollama')],
    graphs: { default: { graph, entry_points: [] } },
  });
}

// A port on 127.0.0.1 that nothing listens on: tcpmux's, below the ports servers of other tests take
// (one freed after a listen could be taken again by them before the check connects).
const DOWN_PORT = 1;

async function check(daemon, kind, body) {
  const res = await fetch(`${daemon.url}/api/pro/provider-${kind}/test`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

describe('provider check', () => {
  it('lists the models of an OpenAI-compatible provider and of Ollama, and says clearly what failed', async () => {
    const openai = await modelProvider('openai', { apiKey: GOOD_KEY, models: ['gpt-a', 'gpt-b'] });
    const ollama = await modelProvider('ollama', { models: ['llama3:latest', 'nomic-embed-text:latest'] });
    const down = DOWN_PORT;
    try {
      await withDaemon(null, async (daemon, box) => {
        const ok = (models) => ({ status: 200, body: { error: null, models, ok: true } });
        const failed = (error) => ({ status: 200, body: { error, models: [], ok: false } });
        const cases = [
          ['llm', { baseUrl: openai.url, apiKey: GOOD_KEY, provider: 'openai' }, ok(['gpt-a', 'gpt-b'])],
          ['embed', { baseUrl: `${openai.url}//`, apiKey: GOOD_KEY, provider: 'openai' }, ok(['gpt-a', 'gpt-b'])],
          ['llm', { baseUrl: openai.url, apiKey: WRONG_KEY, provider: 'openai' }, failed('the provider refused the API key (HTTP 401)')],
          ['llm', { baseUrl: openai.url, provider: 'openai' }, failed('the provider refused the API key (HTTP 401)')],
          ['embed', { baseUrl: ollama.url, apiKey: '', provider: 'ollama' }, ok(['llama3:latest', 'nomic-embed-text:latest'])],
          // No provider named: Ollama.
          ['llm', { baseUrl: ollama.url }, ok(['llama3:latest', 'nomic-embed-text:latest'])],
          ['llm', { baseUrl: 'file:///etc/passwd', provider: 'openai' }, failed('baseUrl must be an http or https address')],
          ['llm', { baseUrl: 'ftp://127.0.0.1/', provider: 'openai' }, failed('baseUrl must be an http or https address')],
          ['llm', { baseUrl: '', provider: 'openai' }, failed('baseUrl is empty')],
        ];
        for (const [kind, body, want] of cases) assert.deepEqual(await check(daemon, kind, body), want, JSON.stringify(body));
        assert.deepEqual(
          openai.requests.slice(0, 2).map((r) => [r.method, r.path, r.headers.authorization]),
          [['GET', '/v1/models', `Bearer ${GOOD_KEY}`], ['GET', '/v1/models', `Bearer ${GOOD_KEY}`]],
        );
        assert.equal(openai.requests[3].headers.authorization, undefined);
        assert.deepEqual(ollama.requests.map((r) => [r.method, r.path]), [['GET', '/api/tags'], ['GET', '/api/tags']]);

        // Down, not JSON, too large, a failing server.
        const unreachable = await check(daemon, 'llm', { baseUrl: `http://127.0.0.1:${down}`, provider: 'openai' });
        assert.equal(unreachable.body.ok, false);
        assert.match(unreachable.body.error, new RegExp(`^cannot reach the provider: http://127\\.0\\.0\\.1:${down}/models: .*onnect`));
        ollama.fault = { status: 200, text: '<html>Ollama is running</html>', times: 1 };
        assert.deepEqual(await check(daemon, 'embed', { baseUrl: ollama.url, provider: 'ollama' }), failed("the provider's answer is not JSON"));
        ollama.fault = { status: 500, body: { error: 'model store unreadable' }, times: 1 };
        assert.deepEqual(
          await check(daemon, 'embed', { baseUrl: ollama.url, provider: 'ollama' }),
          failed(`the provider answered HTTP 500 for ${ollama.url}/api/tags`),
        );
        ollama.fault = { status: 200, body: { object: 'list' }, times: 1 };
        assert.deepEqual(await check(daemon, 'embed', { baseUrl: ollama.url, provider: 'ollama' }), failed("the provider's answer lists no models"));
        openai.models = Array.from({ length: 20000 }, (_, i) => `model-with-a-long-name-${String(i).padStart(6, '0')}`);
        assert.deepEqual(
          await check(daemon, 'llm', { baseUrl: openai.url, apiKey: GOOD_KEY, provider: 'openai' }),
          failed("the provider's answer is larger than 1 MiB"),
        );
        const notObject = await check(daemon, 'llm', '[1]');
        assert.deepEqual(notObject, { status: 400, body: { error: 'the body must be a JSON object', models: [], ok: false } });

        // A provider that takes the request and never answers: the check ends after ten seconds.
        ollama.hang = true;
        const started = Date.now();
        const hung = await check(daemon, 'embed', { baseUrl: ollama.url, provider: 'ollama' });
        assert.deepEqual(hung, failed(`no answer from ${ollama.url}/api/tags within 10 s`));
        assert.ok(Date.now() - started >= 9500, 'waited for the time-out');
        ollama.hang = false;

        // The keys never reach a log.
        const access = fs.readFileSync(path.join(box.data, 'logs', 'http-access.log'), 'utf8');
        assert.match(access, /\/api\/pro\/provider-llm\/test/);
        for (const key of [GOOD_KEY, WRONG_KEY]) {
          assert.ok(!access.includes(key), 'key in the access log');
          assert.ok(!daemon.stderr().includes(key), 'key on standard error');
        }
      }, { SPDLOG_LEVEL: 'trace' });
    } finally {
      await openai.stop();
      await ollama.stop();
    }
  });

  it('"Проверить" in the inspector lists the models in the model select, and shows the failures', async () => {
    const openai = await modelProvider('openai', { apiKey: GOOD_KEY, models: ['gpt-a', 'gpt-b'] });
    const ollama = await modelProvider('ollama', { models: ['nomic-embed-text:latest'] });
    const down = DOWN_PORT;
    try {
      await withDaemon(providerPackage, async (daemon, box) => {
        const page = await newPage(suite.browser);
        await page.goto(daemon.url + '/');
        await page.getByTestId('package-row-prov').click();
        await page.getByRole('tab', { name: 'Канвас' }).click();
        const llm = page.locator('.react-flow__node[data-id="provider-llm"]');
        await llm.waitFor();
        await llm.click();
        const inspector = page.getByTestId('inspector');
        const button = inspector.getByRole('button', { name: 'Проверить' });
        await inspector.getByTestId('field-baseUrl').waitFor();
        assert.equal(await button.isDisabled(), true);
        await inspector.getByTestId('field-baseUrl').fill(openai.url);
        await inspector.getByTestId('field-apiKey').fill(GOOD_KEY);
        assert.equal(await inspector.getByTestId('field-apiKey').getAttribute('type'), 'password');
        await button.click();
        await inspector.getByText('OK: 2 models').waitFor();
        assert.equal(await inspector.getByText('OK: 2 models').evaluate((e) => getComputedStyle(e).color), 'rgb(90, 212, 106)');
        const options = () => inspector.getByTestId('field-model').locator('option').allInnerTexts();
        assert.deepEqual(await options(), ['gpt-a', 'gpt-b']);
        await inspector.getByTestId('field-model').selectOption('gpt-b');
        await screenshot(page, 'editor-provider-check');
        await inspector.getByRole('button', { name: 'Сохранить' }).click();
        const decl = path.join(box.catalog, 'prov/nodes/provider-llm/node.json');
        await until(() => JSON.parse(fs.readFileSync(decl, 'utf8')).config.model === 'gpt-b', 'the model saved');
        assert.deepEqual(JSON.parse(fs.readFileSync(decl, 'utf8')).config, {
          baseUrl: openai.url,
          apiKey: GOOD_KEY,
          provider: 'openai',
          model: 'gpt-b',
        });
        // The saved node is read back into the inspector (the check's model list goes with it): typing
        // before that would be overwritten by the read.
        await until(async () => (await options()).join() === 'gpt-b', 'the inspector reading the saved node');
        await inspector.getByTestId('field-apiKey').waitFor();
        // The node read again with its new settings keeps the mark of the node the inspector shows.
        assert.match(await llm.getAttribute('class'), /\bselected\b/);

        // A wrong key, then a provider that is down: the error under the field, the models stay. The key
        // typed stays when the canvas is read again with the node moved meanwhile by an agent.
        await inspector.getByTestId('field-apiKey').fill(WRONG_KEY);
        const agentMove = await fetch(`${daemon.url}/api/tool/set_positions`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ qac_id: 'prov', canvas: 'default', positions: { 'provider-llm': [300, 40] } }),
        });
        assert.equal(agentMove.status, 200);
        const canvasFile = path.join(box.catalog, 'prov/canvases/default/manifest.json');
        const graph = () => JSON.parse(fs.readFileSync(canvasFile, 'utf8')).graph;
        const from = page.locator('.react-flow__node[data-id="provider-embed"] .react-flow__handle.source');
        await from.dragTo(llm.locator('.react-flow__handle.target'));
        await until(() => graph().edges.length === 1, 'the edge saved');
        await until(async () => (await llm.evaluate((e) => e.style.transform)).includes('300px'), 'the node shown moved');
        assert.equal(await inspector.getByTestId('field-apiKey').inputValue(), WRONG_KEY);
        await button.click();
        await inspector.getByText('Error: the provider refused the API key (HTTP 401)').waitFor();
        assert.equal(await inspector.locator('.qp-error').first().evaluate((e) => getComputedStyle(e).color), 'rgb(246, 108, 94)');
        await screenshot(page, 'editor-provider-refused');
        await inspector.getByTestId('field-baseUrl').fill(`http://127.0.0.1:${down}/v1`);
        await button.click();
        await inspector.getByText(/^Error: cannot reach the provider: /).waitFor();
        assert.deepEqual(await options(), ['gpt-b']);

        // The embedding node asks its own route; Ollama by default.
        await page.locator('.react-flow__node[data-id="provider-embed"]').click();
        await inspector.getByRole('heading', { name: 'provider-embed' }).waitFor();
        await inspector.getByTestId('field-baseUrl').fill(ollama.url);
        const asked = page.waitForRequest((r) => r.url().endsWith('/api/pro/provider-embed/test'));
        await inspector.getByRole('button', { name: 'Проверить' }).click();
        assert.deepEqual(JSON.parse((await asked).postData()), { baseUrl: ollama.url, apiKey: '', provider: 'ollama' });
        await inspector.getByText('OK: 1 models').waitFor();
        assert.deepEqual(await options(), ['nomic-embed-text:latest']);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      });
    } finally {
      await openai.stop();
      await ollama.stop();
    }
  });
});
