#!/usr/bin/env node
// A real forward proxy (the npm "proxy" package) on loopback, with a log of
// what went through it so that tests can tell that the relay used it.
//
//   node forward-proxy.mjs [--port N] [--auth USER:PASSWORD] [--map-host NAME=ADDRESS,...]
//
// Prints {"port":N} on one line once it listens on 127.0.0.1, then one JSON
// line per proxied request or CONNECT:
//   {"type":"request"|"connect","method":..,"target":..,"host":..,"port":..,
//    "allowed":true|false,"proxy_authorization":true|false[,"mapped_to":ADDRESS]}
// Only loopback targets (127.0.0.0/8, ::1, localhost) are forwarded; others are
// answered 403 so that no test can reach beyond this machine through it.
// --map-host makes test host names (such as idp.localhost) stand for loopback
// addresses: the proxy connects to the address without asking DNS, and the
// request keeps the name (Host header, TLS server name). Only loopback
// addresses may be mapped to.
// With --auth, requests without those Basic proxy credentials get 407.
//
// Admin routes (origin-form requests to the proxy itself):
//   GET /__log      every proxied request and CONNECT, in order
//   GET /__stats    {"requests":N,"connects":N,"refused":N}
//   POST /__reset   forgets the log
import http from 'node:http';
import net from 'node:net';
import { createProxy } from 'proxy';
import { exitOnSignals, fatal, listen, parseArgs, parsePort, sendJson } from './lib/common.mjs';

const LOOPBACK_RANGES = new net.BlockList();
LOOPBACK_RANGES.addSubnet('127.0.0.0', 8, 'ipv4');
LOOPBACK_RANGES.addAddress('::1', 'ipv6');

function isLoopback(host) {
  const bare = host.replace(/^\[|\]$/g, '');
  if (bare.toLowerCase() === 'localhost') return true;
  const family = net.isIP(bare);
  return family !== 0 && LOOPBACK_RANGES.check(bare, family === 4 ? 'ipv4' : 'ipv6');
}

// Parses "name=address,name=address" into a map from lower-case name to a
// loopback address.
function parseHostMap(text) {
  const map = new Map();
  for (const entry of (text ?? '').split(',').filter(Boolean)) {
    const eq = entry.indexOf('=');
    const name = entry.slice(0, eq).trim().toLowerCase();
    const address = entry.slice(eq + 1).trim();
    if (eq <= 0 || !name) throw new Error(`--map-host entry ${JSON.stringify(entry)} is not NAME=ADDRESS`);
    if (net.isIP(address) === 0 || !isLoopback(address)) {
      throw new Error(`--map-host ${JSON.stringify(name)} must map to a loopback address, not ${JSON.stringify(address)}`);
    }
    map.set(name, address);
  }
  return map;
}

function connectTarget(text) {
  const colon = text.lastIndexOf(':');
  if (colon < 0) return { host: text, port: NaN };
  return { host: text.slice(0, colon), port: Number(text.slice(colon + 1)) };
}

function requestTarget(text) {
  try {
    const url = new URL(text);
    return { host: url.hostname, port: Number(url.port || (url.protocol === 'https:' ? 443 : 80)) };
  } catch {
    return null;
  }
}

async function main() {
  const args = parseArgs(process.argv.slice(2), ['port', 'auth', 'map-host']);
  const hostMap = parseHostMap(args['map-host']);
  const mapped = (host) => hostMap.get(host.replace(/^\[|\]$/g, '').toLowerCase());
  const expectedAuth = args.auth ? 'Basic ' + Buffer.from(args.auth).toString('base64') : undefined;
  const log = [];

  const server = createProxy(http.createServer());
  if (expectedAuth) server.authenticate = (req) => req.headers['proxy-authorization'] === expectedAuth;

  // Put our own checks in front of the package's handlers.
  const proxyRequest = server.listeners('request');
  const proxyConnect = server.listeners('connect');
  server.removeAllListeners('request');
  server.removeAllListeners('connect');

  const note = (entry) => {
    log.push(entry);
    process.stdout.write(JSON.stringify(entry) + '\n');
  };

  server.on('request', (req, res) => {
    if (req.url.startsWith('/')) {
      if (req.method === 'GET' && req.url === '/__log') return sendJson(res, 200, log);
      if (req.method === 'GET' && req.url === '/__stats') {
        return sendJson(res, 200, {
          requests: log.filter((e) => e.type === 'request').length,
          connects: log.filter((e) => e.type === 'connect').length,
          refused: log.filter((e) => !e.allowed).length,
        });
      }
      if (req.method === 'POST' && req.url === '/__reset') {
        log.length = 0;
        return sendJson(res, 200, {});
      }
      return sendJson(res, 404, { error: 'not a proxy request' });
    }
    const target = requestTarget(req.url);
    const address = target && mapped(target.host);
    const allowed = target !== null && (address !== undefined || isLoopback(target.host));
    note({
      type: 'request', method: req.method, target: req.url, host: target?.host, port: target?.port,
      allowed, proxy_authorization: req.headers['proxy-authorization'] !== undefined,
      ...(address ? { mapped_to: address } : {}),
    });
    if (!allowed) return sendJson(res, 403, { error: 'only loopback targets are forwarded' });
    if (address) {
      // The package connects to the URL's host; the Host header stays as sent.
      const url = new URL(req.url);
      url.hostname = address.includes(':') ? `[${address}]` : address;
      req.url = url.href;
    }
    for (const l of proxyRequest) l.call(server, req, res);
  });

  server.on('connect', (req, socket, head) => {
    const target = connectTarget(req.url);
    const address = mapped(target.host);
    const allowed = Number.isInteger(target.port) && (address !== undefined || isLoopback(target.host));
    note({
      type: 'connect', method: req.method, target: req.url, host: target.host, port: target.port,
      allowed, proxy_authorization: req.headers['proxy-authorization'] !== undefined,
      ...(address ? { mapped_to: address } : {}),
    });
    if (!allowed) {
      socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    if (address) req.url = `${address.includes(':') ? `[${address}]` : address}:${target.port}`;
    for (const l of proxyConnect) l.call(server, req, socket, head);
  });

  exitOnSignals(server);
  await listen(server, parsePort(args.port));
}

main().catch(fatal);
