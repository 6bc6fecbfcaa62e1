#!/usr/bin/env node
// Vault's HTTP API as the relay's Vault back-end uses it, on loopback, written
// from Vault's public API documentation: the KV secrets engine (version 1 and
// 2) at any mount, AppRole, Kubernetes and token authentication, namespaces
// (X-Vault-Namespace), and login tokens that expire.
//
//   node fake-vault.mjs --config FILE [--port N]
//
// Prints {"port":N} once it listens on 127.0.0.1. Configuration (JSON):
//   {"token_ttl": 30,                                   // seconds a login token lives
//    "tokens": ["root-token"],                          // static tokens, never expiring
//    "approle": {"mount": "approle", "role_id": "r", "secret_id": "s"},
//    "kubernetes": {"mount": "kubernetes", "role": "reader", "jwt": "..."},
//    "mounts": {"secret": 2, "kv1": 1},                 // mount path -> KV version
//    "namespace_mounts": {"team": {"kv": 2}},           // mounts inside a namespace
//    "secrets": {"secret/app": {"k": "v"}, "team/kv/app": {...}}}  // [namespace/]mount/name
// Admin routes: GET /__requests, POST /__secrets (merge {"path": data}; null
// deletes the latest version), POST /__fail {"count": N, "status": S} (the next
// N API requests answer S), POST /__expire (every login token expires now),
// POST /__reset.
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import {
  exitOnSignals, fatal, listen, parseArgs, parsePort, readBody, readJsonFile, sendJson,
} from './lib/common.mjs';

const args = parseArgs(process.argv.slice(2), ['config', 'port']);
const config = readJsonFile(args.config);
const secrets = { ...(config.secrets ?? {}) };
const tokens = new Map((config.tokens ?? []).map((t) => [t, Infinity]));
let requests = [];
let failures = { count: 0 };

const errors = (res, status, list) => sendJson(res, status, { errors: list });

function login(res, policy) {
  const token = `hvs.${randomBytes(12).toString('hex')}`;
  const ttl = config.token_ttl ?? 3600;
  tokens.set(token, Date.now() + ttl * 1000);
  sendJson(res, 200, {
    request_id: randomBytes(8).toString('hex'), lease_id: '', renewable: false, lease_duration: 0,
    data: null, wrap_info: null, warnings: null,
    auth: { client_token: token, accessor: randomBytes(8).toString('hex'), policies: [policy],
      token_policies: [policy], lease_duration: ttl, renewable: true },
  });
}

function kvRead(res, ns, path) {
  const mounts = ns ? (config.namespace_mounts ?? {})[ns] ?? {} : config.mounts ?? { secret: 2 };
  const mount = Object.keys(mounts).find((m) => path === m || path.startsWith(`${m}/`));
  if (!mount) return errors(res, 404, [`no handler for route "${path}". route entry not found.`]);
  const rest = path.slice(mount.length + 1);
  const key = (ns ? `${ns}/` : '') + mount + '/';
  if (mounts[mount] === 1) {
    const data = secrets[key + rest];
    if (data === undefined || data === null) return errors(res, 404, []);
    return sendJson(res, 200, { request_id: 'r', lease_id: '', renewable: false, lease_duration: 2764800, data, warnings: null });
  }
  if (!rest.startsWith('data/')) return errors(res, 404, []);
  const name = rest.slice('data/'.length);
  if (!(key + name in secrets)) return errors(res, 404, []);
  const data = secrets[key + name];
  const metadata = { created_time: '2024-01-01T00:00:00Z', custom_metadata: null, deletion_time: data === null ? '2024-01-02T00:00:00Z' : '', destroyed: false, version: 1 };
  return sendJson(res, data === null ? 404 : 200, { request_id: 'r', lease_id: '', renewable: false, lease_duration: 0, data: { data, metadata }, warnings: null });
}

const server = http.createServer(async (req, res) => {
  try {
    const body = await readBody(req, 1024 * 1024);
    const path = decodeURIComponent(req.url.split('?')[0]);
    if (path === '/__requests') return sendJson(res, 200, requests);
    if (path === '/__reset') { requests = []; return sendJson(res, 200, {}); }
    if (path === '/__secrets') { Object.assign(secrets, JSON.parse(body)); return sendJson(res, 200, {}); }
    if (path === '/__fail') { failures = JSON.parse(body); return sendJson(res, 200, {}); }
    if (path === '/__expire') {
      for (const [t, exp] of tokens) if (exp !== Infinity) tokens.set(t, 0);
      return sendJson(res, 200, {});
    }
    requests.push({ method: req.method, path: req.url, headers: req.headers, body: body.toString('utf8'), time: Date.now() / 1000 });
    if (!path.startsWith('/v1/')) return errors(res, 404, ['not found']);
    if (failures.count > 0) {
      failures.count -= 1;
      return errors(res, failures.status ?? 503, ['Vault is sealed']);
    }
    const ns = (req.headers['x-vault-namespace'] ?? '').replace(/^\/+|\/+$/g, '');
    const api = path.slice('/v1/'.length);
    let data = {};
    if (body.length) {
      try { data = JSON.parse(body); } catch { return errors(res, 400, ['failed to parse JSON input']); }
    }
    const write = req.method === 'PUT' || req.method === 'POST';
    const approle = config.approle;
    if (approle && write && api === `auth/${approle.mount ?? 'approle'}/login`) {
      if (data.role_id !== approle.role_id || data.secret_id !== approle.secret_id) {
        return errors(res, 400, ['invalid role or secret ID']);
      }
      return login(res, 'approle-policy');
    }
    const k8s = config.kubernetes;
    if (k8s && write && api === `auth/${k8s.mount ?? 'kubernetes'}/login`) {
      if (data.role !== k8s.role) return errors(res, 400, [`invalid role name "${data.role}"`]);
      if (data.jwt !== k8s.jwt) return errors(res, 403, ['permission denied']);
      return login(res, 'k8s-policy');
    }
    const token = req.headers['x-vault-token'];
    const expires = tokens.get(token);
    if (!token || expires === undefined || expires < Date.now()) return errors(res, 403, ['permission denied']);
    if (req.method !== 'GET') return errors(res, 405, ['unsupported operation']);
    return kvRead(res, ns, api);
  } catch (err) {
    errors(res, 500, [String(err)]);
  }
});

exitOnSignals(server);
listen(server, parsePort(args.port)).catch(fatal);
