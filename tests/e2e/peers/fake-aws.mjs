#!/usr/bin/env node
// The AWS services the relay's Secrets Manager back-end talks to, on loopback,
// written from AWS's public API references:
//   POST /                 Secrets Manager GetSecretValue (JSON 1.1 protocol). Every
//                          request's Signature Version 4 is checked with AWS's own
//                          signer (@smithy/signature-v4), not with the relay's code.
//   POST /sts/             STS AssumeRoleWithWebIdentity (query protocol, XML answer)
//   GET  /container/creds  container credentials (ECS / EKS Pod Identity agent)
//   PUT  /latest/api/token and GET /latest/meta-data/iam/security-credentials/[ROLE]
//                          the instance metadata service, IMDSv2 session tokens required
//
//   node fake-aws.mjs --config FILE [--port N]
//
// Prints {"port":N} once it listens on 127.0.0.1. Configuration (JSON):
//   {"region": "eu-west-1",
//    "credentials": {"AKID": {"secret": "...", "token": "..."}},   // token: session token
//    "secrets": {"name": "text" | {"binary": "base64"}},
//    "sts": {"role_arn": "...", "web_identity_token": "...", "issue": "AKID"},
//    "container": {"authorization": "...", "issue": "AKID"},
//    "imds": {"role": "...", "issue": "AKID"}}
// Admin routes: GET /__requests (Secrets Manager requests with "verified" and
// "reason"; other requests with "kind"), POST /__secrets (merge {"name": value}),
// POST /__fail {"count": N, "status": S, "type": T} (the next N Secrets Manager
// requests answer S with __type T), POST /__reset.
import http from 'node:http';
import { SignatureV4 } from '@smithy/signature-v4';
import { Hash } from '@smithy/hash-node';
import { HttpRequest } from '@smithy/protocol-http';
import {
  exitOnSignals, fatal, listen, parseArgs, parsePort, readBody, readJsonFile, sendJson,
} from './lib/common.mjs';

const args = parseArgs(process.argv.slice(2), ['config', 'port']);
const config = readJsonFile(args.config);
const region = config.region ?? 'us-east-1';
const secrets = { ...(config.secrets ?? {}) };
let requests = [];
let failures = { count: 0 };
const imdsTokens = new Set();

function awsError(res, status, type, message) {
  sendJson(res, status, { __type: type, message }, { 'Content-Type': 'application/x-amz-json-1.1' });
}

function parseAmzDate(text) {
  const m = /^(\d{4})(\d\d)(\d\d)T(\d\d)(\d\d)(\d\d)Z$/.exec(text ?? '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// Checks the request's signature by signing the same request again with
// AWS's signer over exactly the headers the request says it signed.
async function verify(req, body) {
  const auth = req.headers.authorization ?? '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return { ok: false, type: 'IncompleteSignatureException', reason: 'malformed Authorization' };
  const [, accessKey, , scopeRegion, service, signedHeaders] = m;
  const creds = (config.credentials ?? {})[accessKey];
  if (!creds) return { ok: false, type: 'UnrecognizedClientException', reason: 'unknown access key' };
  if ((creds.token ?? '') !== (req.headers['x-amz-security-token'] ?? '')) {
    return { ok: false, type: 'UnrecognizedClientException', reason: 'session token mismatch' };
  }
  if (scopeRegion !== region || service !== 'secretsmanager') {
    return { ok: false, type: 'InvalidSignatureException', reason: `scope ${scopeRegion}/${service}` };
  }
  const date = parseAmzDate(req.headers['x-amz-date']);
  if (!date || Math.abs(Date.now() - date.getTime()) > 15 * 60 * 1000) {
    return { ok: false, type: 'InvalidSignatureException', reason: 'bad or expired X-Amz-Date' };
  }
  const names = signedHeaders.split(';');
  if (!names.includes('host') || !names.includes('x-amz-date')) {
    return { ok: false, type: 'InvalidSignatureException', reason: 'host and x-amz-date must be signed' };
  }
  const headers = {};
  for (const name of names) {
    if (req.headers[name] === undefined) {
      return { ok: false, type: 'InvalidSignatureException', reason: `signed header ${name} missing` };
    }
    headers[name] = req.headers[name];
  }
  const [path, query = ''] = req.url.split('?');
  const queryObject = {};
  for (const [k, v] of new URLSearchParams(query)) queryObject[k] = v;
  const signer = new SignatureV4({
    service: 'secretsmanager',
    region,
    credentials: { accessKeyId: accessKey, secretAccessKey: creds.secret, sessionToken: creds.token },
    sha256: Hash.bind(null, 'sha256'),
    applyChecksum: false,
    uriEscapePath: true,
  });
  const host = req.headers.host ?? '';
  const expected = await signer.sign(new HttpRequest({
    method: req.method, protocol: 'http:', hostname: host.replace(/:\d+$/, ''), path,
    query: queryObject, headers, body,
  }), { signingDate: date });
  if (expected.headers.authorization !== auth) {
    return {
      ok: false, type: 'InvalidSignatureException',
      reason: 'The request signature we calculated does not match the signature you provided.',
    };
  }
  return { ok: true };
}

async function secretsManager(req, res, body) {
  const verdict = await verify(req, body);
  let parsed = null;
  try { parsed = JSON.parse(body.toString('utf8')); } catch { /* recorded as null */ }
  requests.push({
    kind: 'secretsmanager', method: req.method, path: req.url, headers: req.headers,
    body: body.toString('utf8'), secret_id: parsed?.SecretId ?? null,
    verified: verdict.ok, reason: verdict.reason ?? null, time: Date.now() / 1000,
  });
  if (!verdict.ok) return awsError(res, verdict.type === 'UnrecognizedClientException' ? 403 : 400, verdict.type, verdict.reason);
  if (req.headers['x-amz-target'] !== 'secretsmanager.GetSecretValue'
      || !(req.headers['content-type'] ?? '').startsWith('application/x-amz-json-1.1')) {
    return awsError(res, 400, 'UnknownOperationException', 'unknown operation');
  }
  if (failures.count > 0) {
    failures.count -= 1;
    return awsError(res, failures.status ?? 500, failures.type ?? 'InternalServiceError', 'scripted failure');
  }
  const value = secrets[parsed?.SecretId];
  if (value === undefined) {
    return awsError(res, 400, 'ResourceNotFoundException', "Secrets Manager can't find the specified secret.");
  }
  const answer = { ARN: `arn:aws:secretsmanager:${region}:123456789012:secret:${parsed.SecretId}`,
    Name: parsed.SecretId, VersionId: 'v1', VersionStages: ['AWSCURRENT'], CreatedDate: 1700000000 };
  if (typeof value === 'string') answer.SecretString = value; else answer.SecretBinary = value.binary;
  sendJson(res, 200, answer, { 'Content-Type': 'application/x-amz-json-1.1' });
}

function issue(res, accessKey, shape) {
  const creds = config.credentials[accessKey];
  const expiration = new Date(Date.now() + 3600 * 1000).toISOString();
  if (shape === 'xml') {
    const xml = `<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleWithWebIdentityResult>
    <Credentials>
      <AccessKeyId>${accessKey}</AccessKeyId>
      <SecretAccessKey>${creds.secret.replace(/&/g, '&amp;').replace(/</g, '&lt;')}</SecretAccessKey>
      <SessionToken>${(creds.token ?? '').replace(/&/g, '&amp;')}</SessionToken>
      <Expiration>${expiration}</Expiration>
    </Credentials>
  </AssumeRoleWithWebIdentityResult>
</AssumeRoleWithWebIdentityResponse>`;
    res.writeHead(200, { 'Content-Type': 'text/xml', 'Content-Length': Buffer.byteLength(xml) });
    return res.end(xml);
  }
  const value = { AccessKeyId: accessKey, SecretAccessKey: creds.secret, Token: creds.token ?? '', Expiration: expiration };
  if (shape === 'imds') Object.assign(value, { Code: 'Success', Type: 'AWS-HMAC' });
  return sendJson(res, 200, value);
}

function stsError(res, status, code, message) {
  const xml = `<ErrorResponse><Error><Type>Sender</Type><Code>${code}</Code><Message>${message}</Message></Error></ErrorResponse>`;
  res.writeHead(status, { 'Content-Type': 'text/xml', 'Content-Length': Buffer.byteLength(xml) });
  res.end(xml);
}

const server = http.createServer(async (req, res) => {
  try {
    const body = await readBody(req, 1024 * 1024);
    const path = req.url.split('?')[0];
    if (path === '/__requests') return sendJson(res, 200, requests);
    if (path === '/__reset') { requests = []; return sendJson(res, 200, {}); }
    if (path === '/__secrets') { Object.assign(secrets, JSON.parse(body)); return sendJson(res, 200, {}); }
    if (path === '/__fail') { failures = JSON.parse(body); return sendJson(res, 200, {}); }
    if (path === '/sts/' && req.method === 'POST') {
      const form = new URLSearchParams(body.toString('utf8'));
      requests.push({ kind: 'sts', body: Object.fromEntries(form), headers: req.headers });
      const sts = config.sts ?? {};
      if (form.get('Action') !== 'AssumeRoleWithWebIdentity' || form.get('Version') !== '2011-06-15') {
        return stsError(res, 400, 'InvalidAction', 'unknown action');
      }
      if (form.get('WebIdentityToken') !== sts.web_identity_token) {
        return stsError(res, 400, 'InvalidIdentityToken', 'The web identity token is not valid');
      }
      if (form.get('RoleArn') !== sts.role_arn || !form.get('RoleSessionName')) {
        return stsError(res, 403, 'AccessDenied', 'Not authorized to perform sts:AssumeRoleWithWebIdentity');
      }
      return issue(res, sts.issue, 'xml');
    }
    if (path === '/container/creds' && req.method === 'GET') {
      requests.push({ kind: 'container', headers: req.headers });
      const c = config.container ?? {};
      if ((req.headers.authorization ?? '') !== (c.authorization ?? '')) {
        return sendJson(res, 401, { code: 'AccessDenied', message: 'bad authorization token' });
      }
      return issue(res, c.issue, 'json');
    }
    if (path === '/latest/api/token' && req.method === 'PUT') {
      requests.push({ kind: 'imds-token', headers: req.headers });
      if (!req.headers['x-aws-ec2-metadata-token-ttl-seconds']) return sendJson(res, 400, {});
      const token = `imds-${Math.random().toString(36).slice(2)}`;
      imdsTokens.add(token);
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      return res.end(token);
    }
    if (path.startsWith('/latest/meta-data/iam/security-credentials/') && req.method === 'GET') {
      requests.push({ kind: 'imds', path, headers: req.headers });
      if (!imdsTokens.has(req.headers['x-aws-ec2-metadata-token'])) return sendJson(res, 401, {});
      const role = path.slice('/latest/meta-data/iam/security-credentials/'.length);
      const imds = config.imds ?? {};
      if (role === '') { res.writeHead(200, { 'Content-Type': 'text/plain' }); return res.end(imds.role); }
      if (role !== imds.role) return sendJson(res, 404, {});
      return issue(res, imds.issue, 'imds');
    }
    if (path === '/' && req.method === 'POST') return await secretsManager(req, res, body);
    sendJson(res, 404, { message: 'not found' });
  } catch (err) {
    sendJson(res, 500, { message: String(err) });
  }
});

exitOnSignals(server);
listen(server, parsePort(args.port)).catch(fatal);
