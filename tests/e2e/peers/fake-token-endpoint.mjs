#!/usr/bin/env node
// A scriptable token endpoint on loopback: it answers from a list of scripted
// answers and records every request, so that tests can check exactly what
// the relay sent and how it handles odd answers.
//
//   node fake-token-endpoint.mjs [--port N] [--script FILE] [--cert FILE --key FILE]
//
// Prints {"port":N,"scheme":"http"|"https"} on one line once it listens on
// 127.0.0.1; with --cert and --key it serves HTTPS.
//
// A script is a JSON list of answers, or {"answers": [...], "default": answer}.
// Each request takes the first unused answer whose "path" and "method" (when
// given) match it; an answer with "repeat": true is never used up. Without a
// match the default answer is given, or else 404 {"error":"no_scripted_answer"}.
// Answer members, all optional:
//   status (200), headers {name: value}, body (text) or json (any JSON value),
//   delay_ms       wait before the status line
//   hold           wait before the status line until POST /__release
//   body_delay_ms  wait between the headers and the body
//   size, fill     send the body followed by "fill" repeated up to "size" bytes,
//                  chunked, without Content-Length
//   gzip           compress the body and say so in Content-Encoding
//   close          drop the connection without answering
//   path, method   only for requests with this path (query left out) and method
//   repeat         answer every matching request
// In header values and bodies {{ORIGIN}} becomes this server's own origin and
// {{N}} the number of the request (1 for the first).
//
// Admin routes: POST /__script (replace the script), GET /__requests,
// GET /__stats ({"count":N,"remaining":N,"held":N}), POST /__reset (forget
// requests), POST /__release (answer the held requests, and hold no more).
import http from 'node:http';
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { Readable } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import zlib from 'node:zlib';
import {
  RequestLog, exitOnSignals, fatal, listen, parseArgs, parsePort, readBody, readJsonFile, sendJson,
} from './lib/common.mjs';

const CHUNK = 64 * 1024;
const FALLBACK = { status: 404, json: { error: 'no_scripted_answer' }, repeat: true };

class Script {
  constructor(value = []) {
    const answers = Array.isArray(value) ? value : value.answers ?? [];
    if (!Array.isArray(answers)) throw new Error('"answers" must be a list');
    this.answers = answers.map((a) => ({ answer: a, used: false }));
    this.fallback = Array.isArray(value) ? FALLBACK : value.default ?? FALLBACK;
  }

  next(method, path) {
    const slot = this.answers.find(
      (s) => !s.used && (s.answer.path === undefined || s.answer.path === path)
        && (s.answer.method === undefined || s.answer.method.toUpperCase() === method),
    );
    if (!slot) return this.fallback;
    if (!slot.answer.repeat) slot.used = true;
    return slot.answer;
  }

  get remaining() {
    return this.answers.filter((s) => !s.used && !s.answer.repeat).length;
  }
}

function fill(text, vars) {
  return text.replaceAll('{{ORIGIN}}', vars.origin).replaceAll('{{N}}', String(vars.n));
}

function bodyText(answer, vars) {
  if (answer.json !== undefined) return fill(JSON.stringify(answer.json), vars);
  return fill(answer.body ?? '', vars);
}

// The body as a stream of buffers; "size" pads it with "fill" to that length.
async function* bodyChunks(answer, text) {
  const head = Buffer.from(text, 'utf8');
  if (answer.size === undefined) {
    yield head;
    return;
  }
  const filler = Buffer.from(answer.fill ?? 'x', 'utf8');
  if (!filler.length) throw new Error('"fill" must not be empty');
  const block = Buffer.alloc(CHUNK);
  for (let i = 0; i < CHUNK; i += filler.length) filler.copy(block, i);
  let left = answer.size;
  const first = head.subarray(0, left);
  if (first.length) yield first;
  left -= first.length;
  while (left > 0) {
    const piece = block.subarray(0, Math.min(left, CHUNK));
    left -= piece.length;
    yield piece;
  }
}

// Held answers wait for this; POST /__release resolves it.
let release;
const released = new Promise((resolve) => {
  release = resolve;
});
let held = 0;

async function answer(req, res, answer, vars) {
  if (answer.delay_ms) await sleep(answer.delay_ms);
  if (answer.hold) {
    held += 1;
    await released;
    held -= 1;
  }
  if (answer.close) {
    req.socket.destroy();
    return;
  }
  const headers = {};
  for (const [k, v] of Object.entries(answer.headers ?? {})) headers[k] = fill(String(v), vars);
  const has = (name) => Object.keys(headers).some((k) => k.toLowerCase() === name);
  if (answer.json !== undefined && !has('content-type')) headers['Content-Type'] = 'application/json';
  const text = bodyText(answer, vars);
  const streamed = answer.size !== undefined || answer.gzip;
  if (answer.gzip) headers['Content-Encoding'] = 'gzip';
  if (!streamed && !has('content-length') && !has('transfer-encoding')) headers['Content-Length'] = Buffer.byteLength(text);
  res.writeHead(answer.status ?? 200, headers);
  if (answer.body_delay_ms) {
    res.flushHeaders();
    await sleep(answer.body_delay_ms);
  }
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  const source = Readable.from(bodyChunks(answer, text));
  await pipeline(answer.gzip ? source.pipe(zlib.createGzip()) : source, res);
}

async function main() {
  const args = parseArgs(process.argv.slice(2), ['port', 'script', 'cert', 'key']);
  if (Boolean(args.cert) !== Boolean(args.key)) throw new Error('--cert and --key go together');
  let script = new Script(args.script ? readJsonFile(args.script) : []);
  const log = new RequestLog();
  const scheme = args.cert ? 'https' : 'http';
  let origin = '';

  const handler = async (req, res) => {
    try {
      const raw = await readBody(req);
      const path = req.url.split('?')[0];
      if (path === '/__script' && req.method === 'POST') {
        script = new Script(JSON.parse(raw.toString('utf8')));
        return sendJson(res, 200, { answers: script.answers.length });
      }
      if (path === '/__requests' && req.method === 'GET') return sendJson(res, 200, log.entries);
      if (path === '/__stats' && req.method === 'GET') {
        return sendJson(res, 200, { count: log.count, remaining: script.remaining, held });
      }
      if (path === '/__release' && req.method === 'POST') {
        release();
        return sendJson(res, 200, {});
      }
      if (path === '/__reset' && req.method === 'POST') {
        log.clear();
        return sendJson(res, 200, {});
      }
      log.record(req, raw);
      await answer(req, res, script.next(req.method, path), { origin, n: log.count });
    } catch (e) {
      if (e.code === 'ERR_STREAM_PREMATURE_CLOSE') return; // the client went away mid-body
      process.stderr.write(`${e.stack}\n`);
      if (!res.headersSent) sendJson(res, 500, { error: 'fake_endpoint_failure', error_description: e.message });
      else res.destroy();
    }
  };
  const server = args.cert
    ? https.createServer({ cert: readFileSync(args.cert), key: readFileSync(args.key) }, handler)
    : http.createServer(handler);
  exitOnSignals(server);
  server.on('listening', () => {
    origin = `${scheme}://127.0.0.1:${server.address().port}`;
  });
  await listen(server, parsePort(args.port), { scheme });
}

main().catch(fatal);
