// Small pieces shared by the loopback test peers: argument parsing, body
// reading, JSON answers, a request log and the start-up line.
import { readFileSync } from 'node:fs';

export const LOOPBACK = '127.0.0.1';

// Parses "--name value" pairs; a flag not in `known` is an error so that a
// misspelt option fails loudly instead of being ignored.
export function parseArgs(argv, known) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (!arg.startsWith('--')) throw new Error(`unexpected argument ${JSON.stringify(arg)}`);
    const name = arg.slice(2);
    if (!known.includes(name)) throw new Error(`unknown option --${name} (known: ${known.join(', ')})`);
    if (i + 1 >= argv.length) throw new Error(`option --${name} needs a value`);
    out[name] = argv[++i];
  }
  return out;
}

export function parsePort(text) {
  if (text === undefined) return 0;
  const port = Number(text);
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`bad port ${JSON.stringify(text)}`);
  return port;
}

export function readJsonFile(path) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

// Reads the whole request body, refusing more than `limit` bytes.
export function readBody(req, limit = 16 * 1024 * 1024) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(new Error('request body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

export function sendJson(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(body),
    ...headers,
  });
  res.end(body);
}

// Keeps every request a peer received so that tests can look at exactly what
// the relay sent.
export class RequestLog {
  constructor() {
    this.entries = [];
  }

  record(req, body) {
    this.entries.push({
      method: req.method,
      path: req.url,
      headers: req.headers,
      raw_headers: pairs(req.rawHeaders),
      body: body.toString('utf8'),
      time: Date.now() / 1000,
    });
  }

  get count() {
    return this.entries.length;
  }

  clear() {
    this.entries = [];
  }
}

function pairs(raw) {
  const out = [];
  for (let i = 0; i + 1 < raw.length; i += 2) out.push([raw[i], raw[i + 1]]);
  return out;
}

// Listens on loopback only and prints the one JSON start-up line that the
// test helpers wait for.
export function listen(server, port, extra = {}) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, LOOPBACK, () => {
      const actual = server.address().port;
      process.stdout.write(JSON.stringify({ port: actual, ...extra }) + '\n');
      resolve(actual);
    });
  });
}

// Ends the process cleanly on the usual signals so that the helpers' stop()
// does not leave sockets behind.
export function exitOnSignals(server) {
  const stop = () => {
    server.close();
    server.closeAllConnections?.();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

export function fatal(err) {
  process.stderr.write(`${err && err.stack ? err.stack : err}\n`);
  process.exit(2);
}
