// A stand-in for an OpenAI-compatible model endpoint (POST .../chat/completions and GET .../models),
// for tests and for trying agent canvases by hand. Node's own modules only. Listens on 127.0.0.1.
//
// From node:
//   const { OpenAiServer } = require('.../tests/fakes/openai-server.cjs');
//   const srv = new OpenAiServer({ reply: 'Hello', apiKey: 'sk-test', models: ['m1'] });  // all optional
//   await srv.start();            // srv.port, srv.url ("http://127.0.0.1:PORT/v1")
//   srv.reply = (request) => ...  // a text, or a function of the parsed request body
//   srv.models = ['a', 'b'];      // the ids GET .../models lists
//   srv.fault = { status: 503, body: { error: { message: 'overloaded' } }, times: 1 };
//   srv.fault = { status: 200, text: '<html>not json</html>' };  // a body sent as it is
//   srv.hang = true;              // takes requests and never answers them
//   srv.requests                  // what it saw, oldest first: { method, path, headers, body }
//   await srv.stop();
//
// From the command line: node tests/fakes/openai-server.cjs [--port N] [--reply TEXT] [--api-key KEY]
// [--models a,b] prints the base URL on the first line of standard output and serves until killed.
//
// Answers: GET .../models lists the models ({"object": "list", "data": [{"id", "object": "model",
// "owned_by"}]}); 404 for other paths that do not end in /chat/completions, 405 for other methods, 400
// for a body that is not JSON or has no messages, 401 (on both routes) when an apiKey is set and the
// bearer token differs; else a chat.completion with the reply, the request's model and token counts
// (words of the prompt and reply). A fault, while it lasts, answers every request past the key check.
'use strict';

const http = require('node:http');

function words(text) {
  return String(text).split(/\s+/).filter(Boolean).length;
}

class OpenAiServer {
  constructor({ reply = 'Ответ модели', apiKey = '', models = ['fake-model'] } = {}) {
    this.reply = reply;
    this.apiKey = apiKey;
    this.models = models;
    this.fault = null;
    this.hang = false;
    this.requests = [];
    this.server = null;
    this.port = 0;
  }

  get url() {
    return `http://127.0.0.1:${this.port}/v1`;
  }

  start(port = 0) {
    this.server = http.createServer((req, res) => this.handle(req, res));
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', () => {
        this.port = this.server.address().port;
        resolve(this);
      });
    });
  }

  stop() {
    this.server?.closeAllConnections();
    return new Promise((resolve) => (this.server ? this.server.close(() => resolve()) : resolve()));
  }

  handle(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try {
        body = JSON.parse(text);
      } catch {
        body = null;
      }
      this.requests.push({ method: req.method, path: req.url, headers: req.headers, body, text });
      if (this.hang) return;
      const send = (status, value) => {
        const out = typeof value === 'string' ? value : JSON.stringify(value);
        res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(out) });
        res.end(out);
      };
      const error = (status, message) => send(status, { error: { message, type: 'invalid_request_error' } });
      const route = req.url.split('?')[0];
      const listing = route.endsWith('/models');
      if (!listing && !route.endsWith('/chat/completions')) return error(404, `no route ${req.url}`);
      if (req.method !== (listing ? 'GET' : 'POST')) return error(405, `use ${listing ? 'GET' : 'POST'}`);
      if (this.apiKey && req.headers.authorization !== `Bearer ${this.apiKey}`) {
        return error(401, 'Incorrect API key provided');
      }
      if (this.fault && (this.fault.times === undefined || this.fault.times > 0)) {
        if (this.fault.times !== undefined) this.fault.times -= 1;
        return send(this.fault.status || 500, this.fault.text ?? this.fault.body ?? { error: { message: 'fault' } });
      }
      if (listing) {
        return send(200, {
          object: 'list',
          data: this.models.map((id) => ({ id, object: 'model', created: 1700000000, owned_by: 'fake' })),
        });
      }
      if (!body || !Array.isArray(body.messages)) return error(400, 'messages must be an array');
      const reply = typeof this.reply === 'function' ? this.reply(body) : this.reply;
      const prompt = body.messages.map((m) => (typeof m.content === 'string' ? m.content : '')).join(' ');
      const promptTokens = words(prompt), completionTokens = words(reply);
      return send(200, {
        id: `chatcmpl-fake-${this.requests.length}`,
        object: 'chat.completion',
        created: Math.floor(Date.now() / 1000),
        model: body.model || 'fake-model',
        choices: [{ index: 0, message: { role: 'assistant', content: reply }, finish_reason: 'stop' }],
        usage: { prompt_tokens: promptTokens, completion_tokens: completionTokens,
                 total_tokens: promptTokens + completionTokens },
      });
    });
  }
}

module.exports = { OpenAiServer };

if (require.main === module) {
  const args = process.argv.slice(2);
  const opt = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
  };
  const srv = new OpenAiServer({
    reply: opt('--reply', 'Ответ модели'),
    apiKey: opt('--api-key', ''),
    models: opt('--models', 'fake-model').split(',').filter(Boolean),
  });
  srv.start(Number(opt('--port', '0'))).then(() => {
    process.stdout.write(`${srv.url}\n`);
  });
}
