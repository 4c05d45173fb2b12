// A stand-in for an Ollama server's model list (GET /api/tags), for tests and for trying the editor's
// provider check by hand. Node's own modules only. Listens on 127.0.0.1.
//
// From node:
//   const { OllamaServer } = require('.../tests/fakes/ollama-server.cjs');
//   const srv = new OllamaServer({ models: ['llama3:latest'] });  // optional
//   await srv.start();            // srv.port, srv.url ("http://127.0.0.1:PORT")
//   srv.models = ['a', 'b'];      // the names GET /api/tags lists
//   srv.fault = { status: 500, body: { error: 'model store unreadable' }, times: 1 };
//   srv.fault = { status: 200, text: 'not json' };  // a body sent as it is
//   srv.hang = true;              // takes requests and never answers them
//   srv.requests                  // what it saw, oldest first: { method, path, headers }
//   await srv.stop();
//
// From the command line: node tests/fakes/ollama-server.cjs [--port N] [--models a,b] prints the base
// URL on the first line of standard output and serves until killed.
//
// Answers: GET /api/tags {"models": [{"name", "model", "modified_at", "size", "digest", "details"}]};
// 404 for other paths, 405 for other methods. Ollama asks for no key.
'use strict';

const http = require('node:http');

class OllamaServer {
  constructor({ models = ['llama3:latest'] } = {}) {
    this.models = models;
    this.fault = null;
    this.hang = false;
    this.requests = [];
    this.server = null;
    this.port = 0;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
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
    req.resume();
    req.on('end', () => {
      this.requests.push({ method: req.method, path: req.url, headers: req.headers });
      if (this.hang) return;
      const send = (status, value) => {
        const out = typeof value === 'string' ? value : JSON.stringify(value);
        res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'content-length': Buffer.byteLength(out) });
        res.end(out);
      };
      if (req.url.split('?')[0] !== '/api/tags') return send(404, '404 page not found');
      if (req.method !== 'GET') return send(405, '405 method not allowed');
      if (this.fault && (this.fault.times === undefined || this.fault.times > 0)) {
        if (this.fault.times !== undefined) this.fault.times -= 1;
        return send(this.fault.status || 500, this.fault.text ?? this.fault.body ?? { error: 'fault' });
      }
      return send(200, {
        models: this.models.map((name, i) => ({
          name,
          model: name,
          modified_at: '2024-05-01T10:00:00.000000000+00:00',
          size: 4_661_224_676 + i,
          digest: `${(i + 1).toString(16).padStart(64, '0')}`,
          details: { format: 'gguf', family: 'llama', parameter_size: '8.0B', quantization_level: 'Q4_0' },
        })),
      });
    });
  }
}

module.exports = { OllamaServer };

if (require.main === module) {
  const args = process.argv.slice(2);
  const opt = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
  };
  const srv = new OllamaServer({ models: opt('--models', 'llama3:latest').split(',').filter(Boolean) });
  srv.start(Number(opt('--port', '0'))).then(() => {
    process.stdout.write(`${srv.url}\n`);
  });
}
