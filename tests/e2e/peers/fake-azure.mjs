#!/usr/bin/env node
// The Azure services the relay's Key Vault back-end talks to, over HTTPS on
// loopback, written from Microsoft's public REST references:
//   POST /{tenant}/oauth2/v2.0/token         Microsoft Entra ID, client credentials with
//                                            a client secret or a client assertion
//   GET  /metadata/identity/oauth2/token     the instance metadata service's managed identity
//   GET  /msi/token                          App Service's identity endpoint
//   GET  /secrets/{name}/?api-version=...    Key Vault get-secret; without a token it
//                                            answers 401 with its Bearer challenge
//
//   node fake-azure.mjs --config FILE --cert FILE --key FILE [--port N]
//
// Prints {"port":N,"scheme":"https"} once it listens on 127.0.0.1.
// Configuration (JSON):
//   {"tenant": "tenant-id", "clients": {"client-id": "client secret"},
//    "federated": {"client-id": "assertion"}, "managed": ["client-id", "system"],
//    "identity_header": "...", "resource": "https://vault.localhost",
//    "challenge_resource": "...",         // what the challenge names (default: resource)
//    "secrets": {"name": "value" | null}}  // null: a secret without a value
// Admin routes: GET /__requests, POST /__reset.
import https from 'node:https';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import {
  exitOnSignals, fatal, listen, parseArgs, parsePort, readBody, readJsonFile, sendJson,
} from './lib/common.mjs';

const args = parseArgs(process.argv.slice(2), ['config', 'port', 'cert', 'key']);
const config = readJsonFile(args.config);
const resource = config.resource ?? 'https://vault.localhost';
const issued = new Set();
let requests = [];

function issue(res, shape) {
  const token = `eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.${randomBytes(24).toString('base64url')}.sig`;
  issued.add(token);
  if (shape === 'managed') {
    const expiresOn = String(Math.floor(Date.now() / 1000) + 3600);
    return sendJson(res, 200, { access_token: token, expires_in: '3599', expires_on: expiresOn, resource, token_type: 'Bearer' });
  }
  return sendJson(res, 200, { token_type: 'Bearer', expires_in: 3599, ext_expires_in: 3599, access_token: token });
}

const entraError = (res, status, error, description) =>
  sendJson(res, status, { error, error_description: description, error_codes: [7000215] });

const server = https.createServer({ cert: readFileSync(args.cert), key: readFileSync(args.key) }, async (req, res) => {
  try {
    const body = await readBody(req, 1024 * 1024);
    const url = new URL(req.url, 'https://fake');
    if (url.pathname === '/__requests') return sendJson(res, 200, requests);
    if (url.pathname === '/__reset') { requests = []; return sendJson(res, 200, {}); }
    requests.push({ method: req.method, path: req.url, headers: req.headers, body: body.toString('utf8') });

    if (req.method === 'POST' && url.pathname === `/${config.tenant}/oauth2/v2.0/token`) {
      const form = new URLSearchParams(body.toString('utf8'));
      if (form.get('grant_type') !== 'client_credentials') return entraError(res, 400, 'unsupported_grant_type', 'AADSTS70003');
      if (form.get('scope') !== `${resource}/.default`) return entraError(res, 400, 'invalid_scope', 'AADSTS70011: The provided value for scope is not valid.');
      const id = form.get('client_id');
      if (form.has('client_assertion')) {
        if (form.get('client_assertion_type') !== 'urn:ietf:params:oauth:client-assertion-type:jwt-bearer'
            || (config.federated ?? {})[id] !== form.get('client_assertion')) {
          return entraError(res, 401, 'invalid_client', 'AADSTS700211: No matching federated identity record found.');
        }
        return issue(res, 'entra');
      }
      if ((config.clients ?? {})[id] === undefined || config.clients[id] !== form.get('client_secret')) {
        return entraError(res, 401, 'invalid_client', 'AADSTS7000215: Invalid client secret provided.');
      }
      return issue(res, 'entra');
    }
    if (req.method === 'GET' && url.pathname === '/metadata/identity/oauth2/token') {
      if (req.headers.metadata !== 'true') return sendJson(res, 400, { error: 'invalid_request', error_description: 'Required metadata header not specified' });
      if (url.searchParams.get('api-version') !== '2018-02-01' || url.searchParams.get('resource') !== resource) {
        return sendJson(res, 400, { error: 'invalid_request', error_description: 'bad api-version or resource' });
      }
      if (!(config.managed ?? []).includes(url.searchParams.get('client_id') ?? 'system')) {
        return sendJson(res, 400, { error: 'invalid_request', error_description: 'Identity not found' });
      }
      return issue(res, 'managed');
    }
    if (req.method === 'GET' && url.pathname === '/msi/token') {
      if (req.headers['x-identity-header'] !== config.identity_header) return sendJson(res, 401, { message: 'bad identity header' });
      if (url.searchParams.get('api-version') !== '2019-08-01' || url.searchParams.get('resource') !== resource) {
        return sendJson(res, 400, { message: 'bad api-version or resource' });
      }
      if (!(config.managed ?? []).includes(url.searchParams.get('client_id') ?? 'system')) {
        return sendJson(res, 400, { message: 'Identity not found' });
      }
      return issue(res, 'managed');
    }
    const secret = /^\/secrets\/([^/]+)\/?$/.exec(url.pathname);
    if (req.method === 'GET' && secret) {
      const auth = req.headers.authorization ?? '';
      if (!auth.startsWith('Bearer ') || !issued.has(auth.slice(7))) {
        const challenge = `Bearer authorization="https://login.microsoftonline.com/${config.tenant}", resource="${config.challenge_resource ?? resource}"`;
        return sendJson(res, 401, { error: { code: 'Unauthorized', message: 'AKV10000: Request is missing a Bearer or PoP token.' } },
          { 'WWW-Authenticate': challenge });
      }
      if (url.searchParams.get('api-version') !== '7.5') return sendJson(res, 400, { error: { code: 'BadParameter', message: 'api-version' } });
      const name = decodeURIComponent(secret[1]);
      if (!(name in (config.secrets ?? {}))) {
        return sendJson(res, 404, { error: { code: 'SecretNotFound', message: `A secret with (name/id) ${name} was not found in this key vault.` } });
      }
      const value = config.secrets[name];
      const answer = { id: `https://${req.headers.host}/secrets/${name}/0123456789abcdef`, attributes: { enabled: true } };
      if (value !== null) answer.value = value;
      return sendJson(res, 200, answer);
    }
    sendJson(res, 404, { error: { code: 'NotFound', message: 'not found' } });
  } catch (err) {
    sendJson(res, 500, { error: { code: 'Internal', message: String(err) } });
  }
});

exitOnSignals(server);
listen(server, parsePort(args.port), { scheme: 'https' }).catch(fatal);
