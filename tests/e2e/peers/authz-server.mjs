#!/usr/bin/env node
// A real OAuth 2.0 authorization server on loopback for the relay's
// end-to-end tests.
//
//   node authz-server.mjs --config FILE [--port N]
//
// Prints {"port":N} on one line once it listens on 127.0.0.1.
//
// Routes:
//   POST /token        client_credentials, password, refresh_token and the
//                      JWT bearer grant; client_secret_basic or client_secret_post
//   POST /introspect   token introspection (RFC 7662), caller authenticated as a client
//   GET  /__stats      request counts per grant and per client authentication method
//   GET  /__requests   every request received, in order
//   GET  /__tokens     every token issued, in order: {"access_token","refresh_token",
//                      "client_id","grant_type","issued_at","expires_at"} (Unix seconds)
//   POST /__reset      clears the counts and the request log (issued tokens stay)
//   POST /__settings   JSON {"access_token_lifetime":N,"refresh_token_lifetime":N}
//
// Configuration file (JSON):
//   {
//     "access_token_lifetime": 3600,          // expires_in of issued tokens, seconds
//     "refresh_token_lifetime": 86400,
//     "audiences": ["extra-audience"],        // accepted "aud" besides the token endpoint URL
//     "max_assertion_age": 3600,              // oldest accepted assertion "iat", seconds
//     "clock_tolerance": 5,
//     "clients": [{"id": "c", "secret": "s",
//                  "grants": ["client_credentials", "password", "refresh_token",
//                             "urn:ietf:params:oauth:grant-type:jwt-bearer"],
//                  "access_token_lifetime": 60, "issue_refresh_token": false}],
//     "users": [{"username": "u", "password": "p"}],
//     "jwt_issuers": [{"issuer": "relay", "client_id": "c", "hmac_key": "shared",
//                      "public_keys": [{"pem": "-----BEGIN PUBLIC KEY-----...", "kid": "k1",
//                                       // or "pem_file": PATH, or "jwk": {...}; a private
//                                       // key PEM is accepted and its public half used
//                                       "algorithms": ["RS256"]}],
//                      "audiences": [], "issue_refresh_token": false}]
//   }
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { createRequire } from 'node:module';
import {
  RequestLog, exitOnSignals, fatal, listen, parseArgs, parsePort, readBody, readJsonFile, sendJson,
} from './lib/common.mjs';
import { JWT_BEARER, ReplayCache, loadIssuers, makeJwtBearerGrant } from './lib/jwt-bearer-grant.mjs';

const require = createRequire(import.meta.url);
const OAuth2Server = require('@node-oauth/oauth2-server');
const { Request, Response } = OAuth2Server;
const ClientCredentialsGrantType = require('@node-oauth/oauth2-server/lib/grant-types/client-credentials-grant-type');

function loadClients(list = []) {
  const clients = new Map();
  for (const c of list) {
    if (!c.id || c.secret === undefined) throw new Error('every client needs "id" and "secret"');
    clients.set(c.id, {
      id: c.id,
      secret: c.secret,
      grants: c.grants ?? ['client_credentials', 'password', 'refresh_token', JWT_BEARER],
      accessTokenLifetime: c.access_token_lifetime,
      refreshTokenLifetime: c.refresh_token_lifetime,
      issueRefreshToken: c.issue_refresh_token === true,
    });
  }
  return clients;
}

function newStats() {
  return {
    token_requests: 0,
    grants: {},
    client_auth: { basic: 0, post: 0, none: 0 },
    introspections: 0,
    replays: 0,
    jwt_algorithms: {},
  };
}

// In-memory token storage behind the model interface of the OAuth 2.0 server.
function makeModel(clients, users, tokens) {
  return {
    async getClient(id, secret) {
      const client = clients.get(id);
      if (!client) return null;
      // A missing secret only reaches here for grants that need no client
      // authentication (the JWT bearer grant, where the assertion proves it).
      if (secret !== undefined && secret !== client.secret) return null;
      return client;
    },
    async getUser(username, password) {
      const user = users.find((u) => u.username === username && u.password === password);
      return user ? { id: user.username, username: user.username } : null;
    },
    async getUserFromClient(client) {
      return { id: client.id };
    },
    async saveToken(token, client, user) {
      const stored = { ...token, client, user, issuedAt: new Date() };
      tokens.access.set(token.accessToken, stored);
      if (token.refreshToken) tokens.refresh.set(token.refreshToken, stored);
      return stored;
    },
    async getAccessToken(accessToken) {
      return tokens.access.get(accessToken) ?? null;
    },
    async getRefreshToken(refreshToken) {
      return tokens.refresh.get(refreshToken) ?? null;
    },
    async revokeToken(token) {
      return tokens.refresh.delete(token.refreshToken);
    },
    async generateAccessToken() {
      return 'at-' + randomBytes(20).toString('hex');
    },
    async generateRefreshToken() {
      return 'rt-' + randomBytes(20).toString('hex');
    },
  };
}

// client_credentials that can also hand out a refresh token, for clients
// configured so, to let tests exercise refresh after this grant.
class ClientCredentialsWithRefresh extends ClientCredentialsGrantType {
  async saveToken(user, client, requestedScope) {
    if (!client.issueRefreshToken) return super.saveToken(user, client, requestedScope);
    const scope = await this.validateScope(user, client, requestedScope);
    return this.model.saveToken({
      accessToken: await this.generateAccessToken(client, user, scope),
      accessTokenExpiresAt: this.getAccessTokenExpiresAt(),
      refreshToken: await this.generateRefreshToken(client, user, scope),
      refreshTokenExpiresAt: this.getRefreshTokenExpiresAt(),
      scope,
    }, client, user);
  }
}

class FormError extends Error {}

// Parses a form body, refusing repeated parameters (RFC 6749, section 3.2).
function parseForm(text) {
  const params = new URLSearchParams(text);
  const body = {};
  for (const [k, v] of params) {
    if (Object.prototype.hasOwnProperty.call(body, k)) throw new FormError(`parameter ${k} was sent more than once`);
    body[k] = v;
  }
  return body;
}

function formDecode(text) {
  return decodeURIComponent(text.replace(/\+/g, ' '));
}

// Client credentials in a Basic header are form-encoded before Base64
// (RFC 6749, section 2.3.1); returns them decoded, or null without a header.
function basicCredentials(header) {
  if (!header) return null;
  const m = /^basic\s+(\S+)\s*$/i.exec(header);
  if (!m) throw new FormError('malformed Authorization header');
  const decoded = Buffer.from(m[1], 'base64').toString('utf8');
  const colon = decoded.indexOf(':');
  if (colon < 0) throw new FormError('malformed Basic credentials');
  try {
    return { id: formDecode(decoded.slice(0, colon)), secret: formDecode(decoded.slice(colon + 1)) };
  } catch {
    throw new FormError('malformed Basic credentials');
  }
}

function unverifiedIssuer(assertion) {
  try {
    const payload = JSON.parse(Buffer.from(assertion.split('.')[1], 'base64url').toString('utf8'));
    return typeof payload.iss === 'string' ? payload.iss : undefined;
  } catch {
    return undefined;
  }
}

function grantStats(stats, grant) {
  const key = grant || '(none)';
  stats.grants[key] ??= { requests: 0, issued: 0, failed: 0 };
  return stats.grants[key];
}

async function main() {
  const args = parseArgs(process.argv.slice(2), ['config', 'port']);
  if (!args.config) throw new Error('--config FILE is required');
  const config = readJsonFile(args.config);
  const settings = {
    accessTokenLifetime: config.access_token_lifetime ?? 3600,
    refreshTokenLifetime: config.refresh_token_lifetime ?? 86400,
    audiences: config.audiences ?? [],
    maxAssertionAge: config.max_assertion_age ?? 3600,
    clockTolerance: config.clock_tolerance ?? 5,
  };
  const clients = loadClients(config.clients);
  const users = config.users ?? [];
  const issuers = loadIssuers(config.jwt_issuers);
  const tokens = { access: new Map(), refresh: new Map(), issued: [] };
  const stats = newStats();
  const log = new RequestLog();
  const replay = new ReplayCache();
  const model = makeModel(clients, users, tokens);
  const oauth = new OAuth2Server({
    model,
    requireClientAuthentication: { [JWT_BEARER]: false },
    extendedGrantTypes: {
      client_credentials: ClientCredentialsWithRefresh,
      [JWT_BEARER]: makeJwtBearerGrant({ issuers, replay, settings, stats }),
    },
  });

  async function token(req, res, raw) {
    stats.token_requests += 1;
    let body;
    let basic;
    try {
      body = parseForm(raw.toString('utf8'));
      basic = basicCredentials(req.headers.authorization);
    } catch (e) {
      if (!(e instanceof FormError)) throw e;
      grantStats(stats, undefined).failed += 1;
      return sendJson(res, 400, { error: 'invalid_request', error_description: e.message });
    }
    const gs = grantStats(stats, body.grant_type);
    gs.requests += 1;
    if (basic && (body.client_secret !== undefined || body.client_id !== undefined && body.client_id !== basic.id)) {
      gs.failed += 1;
      return sendJson(res, 400, {
        error: 'invalid_request',
        error_description: 'more than one client authentication method was used',
      });
    }
    const headers = { ...req.headers };
    if (basic) {
      stats.client_auth.basic += 1;
      headers.authorization = 'Basic ' + Buffer.from(`${basic.id}:${basic.secret}`).toString('base64');
    } else if (body.client_secret !== undefined) {
      stats.client_auth.post += 1;
    } else {
      stats.client_auth.none += 1;
      // The JWT bearer grant needs no client authentication: the assertion's
      // issuer names the client, and the grant checks the signature.
      if (body.grant_type === JWT_BEARER && body.client_id === undefined) {
        const refuse = (error, description) => {
          gs.failed += 1;
          sendJson(res, 400, { error, error_description: description });
        };
        if (!body.assertion) return refuse('invalid_request', 'Missing parameter: `assertion`');
        const iss = unverifiedIssuer(body.assertion);
        const issuer = issuers.find((i) => i.issuer === iss);
        if (!issuer) return refuse('invalid_grant', `unknown assertion issuer ${JSON.stringify(iss)}`);
        body.client_id = issuer.clientId;
      }
    }
    const request = new Request({ headers, method: req.method, query: {}, body });
    request.tokenEndpointUrl = `http://${req.headers.host}/token`;
    const response = new Response({ headers: {} });
    try {
      const issued = await oauth.token(request, response, {
        accessTokenLifetime: settings.accessTokenLifetime,
        refreshTokenLifetime: settings.refreshTokenLifetime,
      });
      gs.issued += 1;
      tokens.issued.push({
        access_token: issued.accessToken,
        refresh_token: issued.refreshToken ?? null,
        client_id: issued.client.id,
        grant_type: body.grant_type,
        issued_at: issued.issuedAt.getTime() / 1000,
        expires_at: issued.accessTokenExpiresAt ? issued.accessTokenExpiresAt.getTime() / 1000 : null,
      });
      // The library derives expires_in from the stored expiry after some
      // milliseconds have passed and rounds it down; answer the lifetime
      // that was configured.
      response.body.expires_in = Math.round((issued.accessTokenExpiresAt - issued.issuedAt) / 1000);
    } catch (e) {
      gs.failed += 1;
      // Checks made before the library's own error handling (method, content
      // type) leave the response empty.
      if (!response.body?.error) {
        response.status = e.code ?? 500;
        response.body = { error: e.name ?? 'server_error', error_description: e.message };
      }
    }
    sendJson(res, response.status, response.body, response.headers);
  }

  function introspect(req, res, raw) {
    stats.introspections += 1;
    let body;
    let basic;
    try {
      body = parseForm(raw.toString('utf8'));
      basic = basicCredentials(req.headers.authorization);
    } catch (e) {
      if (!(e instanceof FormError)) throw e;
      return sendJson(res, 400, { error: 'invalid_request', error_description: e.message });
    }
    const id = basic ? basic.id : body.client_id;
    const secret = basic ? basic.secret : body.client_secret;
    const caller = clients.get(id);
    if (!caller || caller.secret !== secret) {
      return sendJson(res, 401, { error: 'invalid_client' }, { 'WWW-Authenticate': 'Basic realm="introspection"' });
    }
    if (!body.token) return sendJson(res, 400, { error: 'invalid_request', error_description: 'token is required' });
    const now = new Date();
    const byAccess = body.token_type_hint !== 'refresh_token' ? tokens.access.get(body.token) : undefined;
    const byRefresh = byAccess ? undefined : tokens.refresh.get(body.token);
    const found = byAccess ?? byRefresh ?? tokens.access.get(body.token);
    const expiresAt = found && (found === byRefresh ? found.refreshTokenExpiresAt : found.accessTokenExpiresAt);
    if (!found || (expiresAt && expiresAt <= now)) return sendJson(res, 200, { active: false });
    const answer = {
      active: true,
      client_id: found.client.id,
      token_type: found === byRefresh ? 'refresh_token' : 'Bearer',
      iat: Math.floor(found.issuedAt / 1000),
      sub: found.user.id,
    };
    if (expiresAt) answer.exp = Math.floor(expiresAt / 1000);
    if (found.user.username) answer.username = found.user.username;
    if (found.scope) answer.scope = found.scope.join(' ');
    sendJson(res, 200, answer);
  }

  async function admin(req, res, raw) {
    if (req.method === 'GET' && req.url === '/__stats') {
      return sendJson(res, 200, {
        ...stats,
        active_access_tokens: [...tokens.access.values()].filter((t) => t.accessTokenExpiresAt > new Date()).length,
      });
    }
    if (req.method === 'GET' && req.url === '/__requests') return sendJson(res, 200, log.entries);
    if (req.method === 'GET' && req.url === '/__tokens') return sendJson(res, 200, tokens.issued);
    if (req.method === 'POST' && req.url === '/__reset') {
      Object.assign(stats, newStats());
      log.clear();
      return sendJson(res, 200, {});
    }
    if (req.method === 'POST' && req.url === '/__settings') {
      const change = JSON.parse(raw.toString('utf8') || '{}');
      if (change.access_token_lifetime !== undefined) settings.accessTokenLifetime = change.access_token_lifetime;
      if (change.refresh_token_lifetime !== undefined) settings.refreshTokenLifetime = change.refresh_token_lifetime;
      return sendJson(res, 200, {
        access_token_lifetime: settings.accessTokenLifetime,
        refresh_token_lifetime: settings.refreshTokenLifetime,
      });
    }
    return sendJson(res, 404, { error: 'no such admin route' });
  }

  const server = http.createServer(async (req, res) => {
    try {
      const raw = await readBody(req);
      const path = req.url.split('?')[0];
      if (path.startsWith('/__')) return await admin(req, res, raw);
      log.record(req, raw);
      if (path === '/token') return await token(req, res, raw);
      if (path === '/introspect' && req.method === 'POST') return introspect(req, res, raw);
      return sendJson(res, 404, { error: 'not_found' });
    } catch (e) {
      process.stderr.write(`${e.stack}\n`);
      if (!res.headersSent) sendJson(res, 500, { error: 'server_error', error_description: String(e.message) });
    }
  });
  exitOnSignals(server);
  await listen(server, parsePort(args.port));
}

main().catch(fatal);
