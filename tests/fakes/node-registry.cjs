// A stand-in for the node registry that the desktop asks about node containers before a package
// import: GET /node/{component sha256} answers what was set for that hash, 404 otherwise. Node's own
// modules only; listens on 127.0.0.1.
//
//   node tests/fakes/node-registry.cjs     prints the port alone on the first line and serves until killed
//   POST /__control/nodes {"<sha256>": {"status": 200, "body": <text, or any JSON written as JSON>}, ...}
//        adds or replaces answers; a hash set to null is forgotten
//   GET  /__control/requests               {"requests": ["/node/<sha256>", ...]}, oldest first
'use strict';

const http = require('node:http');

function start() {
  const answers = new Map();
  const requests = [];
  const server = http.createServer((req, res) => {
    const send = (status, body, type = 'application/json') => {
      res.writeHead(status, { 'Content-Type': type });
      res.end(body);
    };
    if (req.url.startsWith('/__control/')) {
      if (req.method === 'GET' && req.url === '/__control/requests') return send(200, JSON.stringify({ requests }));
      if (req.method === 'POST' && req.url === '/__control/nodes') {
        let text = '';
        req.on('data', (c) => { text += c; });
        req.on('end', () => {
          for (const [sha, answer] of Object.entries(JSON.parse(text || '{}'))) {
            if (answer === null) answers.delete(sha);
            else answers.set(sha, answer);
          }
          send(200, '{}');
        });
        return undefined;
      }
      return send(404, '{"error":"unknown control"}');
    }
    requests.push(req.url);
    const m = /^\/node\/([^/?]+)$/.exec(req.url);
    const answer = m && req.method === 'GET' ? answers.get(m[1]) : undefined;
    if (!answer) return send(404, '{"error":"unknown node"}');
    const body = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
    return send(answer.status || 200, body);
  });
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${server.address().port}\n`);
  });
}

start();
