// Agent presets end to end: preset packages of both kinds (manifest.json only, and qac.json) install
// through `pexa-server install-file`, and their assembled canvases run over run_canvas (the official MCP
// SDK over stdio) on the signed template nodes; n_chat talks to a fake OpenAI-compatible endpoint on
// 127.0.0.1. Usage: node agent_preset.test.cjs <pexa-server> <pexa-sign>. The SDK is found through NODE_PATH.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const {
  argsOrUsage, scratch, removeAll, write, textOf, stdioServer, run,
} = require('../../../mcp/tests/e2e/support.cjs');
const { OpenAiServer } = require('../../../../../tests/fakes/openai-server.cjs');

const [server, signer] = argsOrUsage(2, 'node agent_preset.test.cjs <pexa-server> <pexa-sign>');
const NO_PROVIDER = 'Поставщик модели не настроен: укажите в настройках узла n_chat адрес OpenAI-совместимого ' +
    'API (endpoint) и, если нужно, ключ (api_key).';

// A signed preset package in `dir`, zipped to `dir`.qac.
function presetPackage(dir, manifestFile, manifest, preset) {
  write(dir, manifestFile, JSON.stringify(manifest));
  write(dir, 'agent/canvas.json', JSON.stringify(preset));
  write(dir, 'docs/AGENT.md', '# Агент\n');
  execFileSync(signer, ['package', dir]);
  const qac = `${dir}.qac`;
  execFileSync('zip', ['-q', '-r', '-X', qac, '.'], { cwd: dir });
  return qac;
}

function installFile(env, qac) {
  return spawnSync(server, ['install-file', qac], { env, encoding: 'utf8' });
}

run(async () => {
  const root = scratch('pexa-agent-preset-');
  const fake = new OpenAiServer({ reply: 'Привет от модели', apiKey: 'sk-test' });
  await fake.start();
  const catalog = path.join(root, 'catalog');
  const env = {
    PATH: process.env.PATH || '', HOME: root, PEXA_APP_DATA: path.join(root, 'data'), QUORVANE_DESK_HOME: catalog,
  };
  const client = new Client({ name: 'pexa-agent-preset-e2e', version: '1.0.0' });
  try {
    const legacy = presetPackage(path.join(root, 'src', 'agent-a'), 'manifest.json',
      { id: 'agent-a', title: 'Агент А', version: '1.0.0' },
      { soulPrompt: 'Ты — вежливый помощник.', model: 'fake-model-1', title: 'Помощник' });
    const modern = presetPackage(path.join(root, 'src', 'agent-b'), 'qac.json',
      { id: 'agent-b', title: 'Агент Б', version: '1.0.0' },
      { soulPrompt: 'Ты — пират.', id: 'pirate' });
    for (const [qac, id, canvas] of [[legacy, 'agent-a', 'agent-a'], [modern, 'agent-b', 'pirate']]) {
      const r = installFile(env, qac);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stdout, `${id}\n`);
      assert.match(r.stderr, new RegExp(`\\[install\\] soulPrompt-заготовка собрана в канвас: ${canvas}\\n`));
      assert.match(r.stderr, new RegExp(`\\[warm\\] compiled 3 containers for qac ${id}\\n`));
    }

    await client.connect(stdioServer(server, catalog));
    const call = async (name, args) => {
      const r = await client.callTool({ name, arguments: args });
      assert.notEqual(r.isError, true, textOf(r));
      return JSON.parse(textOf(r));
    };
    const outputsOf = (runs) => Object.fromEntries(runs.map((r) => {
      assert.equal(r.error, null, `${r.node_id}: ${r.error}`);
      return [r.node_id, r.outputs];
    }));

    // No endpoint configured: the chat node says so, and nothing reaches any model.
    let out = outputsOf(await call('run_canvas', { qac_id: 'agent-b', canvas: 'default', message: 'Кто ты?' }));
    assert.deepEqual(out.n_role, { system_prompt: 'Ты — пират.' });
    assert.deepEqual(out.n_history, { context: [] });
    assert.deepEqual(out.n_chat, { reply: NO_PROVIDER, model: 'qwen3.8-flash' });
    assert.equal(fake.requests.length, 0);

    // The endpoint, key and allowed host set through the agent tools; a context message from history.
    const configure = (qac, patch, node = 'n_chat') =>
      call('set_node_config', { qac_id: qac, canvas: 'default', node_id: node, patch });
    await configure('agent-a', { endpoint: fake.url, api_key: 'sk-test', allowed_hosts: ['127.0.0.1'] });
    await configure('agent-a', { messages: [{ role: 'user', content: 'Раньше' }, { role: 'assistant', content: 'Да' }] },
      'n_history');
    out = outputsOf(await call('run_canvas', { qac_id: 'agent-a', canvas: 'default', message: 'Кто ты?' }));
    assert.equal(out.n_chat.reply, 'Привет от модели');
    assert.equal(out.n_chat.model, 'fake-model-1');
    assert.equal(out.n_chat.tokens_out, 3);
    assert.ok(out.n_chat.tokens_in > 0);
    assert.equal(fake.requests.length, 1);
    const sent = fake.requests[0];
    assert.equal(sent.path, '/v1/chat/completions');
    assert.equal(sent.headers.authorization, 'Bearer sk-test');
    assert.equal(sent.body.model, 'fake-model-1');
    assert.deepEqual(sent.body.messages, [
      { role: 'system', content: 'Ты — вежливый помощник.' },
      { role: 'user', content: 'Раньше' },
      { role: 'assistant', content: 'Да' },
      { role: 'user', content: 'Кто ты?' },
    ]);

    // The endpoint's failures and the node's allowed hosts show in the reply; nothing is made up.
    fake.fault = { status: 503, body: { error: { message: 'overloaded' } }, times: 1 };
    out = outputsOf(await call('run_canvas', { qac_id: 'agent-a', canvas: 'default', message: 'Ещё?' }));
    assert.match(out.n_chat.reply, /^Ошибка поставщика модели: .*503/);
    await configure('agent-a', { allowed_hosts: ['api.example.org'] });
    const before = fake.requests.length;
    out = outputsOf(await call('run_canvas', { qac_id: 'agent-a', canvas: 'default', message: 'Ещё?' }));
    assert.equal(out.n_chat.reply, "Ошибка поставщика модели: host '127.0.0.1' не разрешён в config.allowed_hosts");
    assert.equal(fake.requests.length, before);

    // The qac.json kind talks to the model too, with its endpoint given as the full address.
    fake.reply = (body) => `Эхо: ${body.messages[body.messages.length - 1].content}`;
    await configure('agent-b', { endpoint: `${fake.url}/chat/completions/`, api_key: 'sk-test' });
    out = outputsOf(await call('run_canvas', { qac_id: 'agent-b', canvas: 'default', message: 'Йо-хо-хо "и" \\ бутылка' }));
    assert.equal(out.n_chat.reply, 'Эхо: Йо-хо-хо "и" \\ бутылка');
    const last = fake.requests[fake.requests.length - 1];
    assert.deepEqual(last.body.messages[0], { role: 'system', content: 'Ты — пират.' });
    assert.equal(last.body.model, 'qwen3.8-flash');
  } finally {
    await client.close().catch(() => {});
    await fake.stop();
    removeAll(root);
  }
});
