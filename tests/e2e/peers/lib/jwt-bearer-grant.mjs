// The JWT bearer grant (RFC 7523) as an extension grant of the OAuth 2.0
// server: the assertion is verified with jose against the keys configured for
// its issuer, and each assertion identifier is accepted once.
import { createPublicKey } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import * as jose from 'jose';

const require = createRequire(import.meta.url);
const AbstractGrantType = require('@node-oauth/oauth2-server/lib/grant-types/abstract-grant-type');
const InvalidGrantError = require('@node-oauth/oauth2-server/lib/errors/invalid-grant-error');
const InvalidRequestError = require('@node-oauth/oauth2-server/lib/errors/invalid-request-error');

export const JWT_BEARER = 'urn:ietf:params:oauth:grant-type:jwt-bearer';

const HMAC_ALGORITHMS = ['HS256', 'HS384', 'HS512'];
const RSA_ALGORITHMS = ['RS256', 'RS384', 'RS512', 'PS256', 'PS384', 'PS512'];
const CURVE_ALGORITHMS = { 'prime256v1': 'ES256', 'secp384r1': 'ES384', 'secp521r1': 'ES512' };

// Which algorithms a public key can verify, from the key itself, optionally
// narrowed by the configuration.
function algorithmsFor(keyObject, configured) {
  let natural;
  if (keyObject.asymmetricKeyType === 'rsa') natural = RSA_ALGORITHMS;
  else if (keyObject.asymmetricKeyType === 'rsa-pss') natural = RSA_ALGORITHMS.filter((a) => a.startsWith('PS'));
  else if (keyObject.asymmetricKeyType === 'ec') {
    const alg = CURVE_ALGORITHMS[keyObject.asymmetricKeyDetails.namedCurve];
    natural = alg ? [alg] : [];
  } else natural = [];
  if (!configured) return natural;
  const bad = configured.filter((a) => !natural.includes(a));
  if (bad.length) throw new Error(`algorithms ${bad.join(', ')} do not fit a ${keyObject.asymmetricKeyType} key`);
  return configured;
}

function loadPublicKey(entry) {
  if (entry.jwk) return createPublicKey({ key: entry.jwk, format: 'jwk' });
  const pem = entry.pem ?? (entry.pem_file ? readFileSync(entry.pem_file, 'utf8') : undefined);
  if (!pem) throw new Error('a public key needs "pem", "pem_file" or "jwk"');
  return createPublicKey(pem);
}

// Turns the "jwt_issuers" section of the configuration into verification
// keys: [{issuer, clientId, keys: [{kid, algorithms, key}]}].
export function loadIssuers(list = []) {
  return list.map((entry) => {
    if (!entry.issuer) throw new Error('every jwt issuer needs "issuer"');
    if (!entry.client_id) throw new Error(`jwt issuer ${entry.issuer} needs "client_id"`);
    const keys = [];
    if (entry.hmac_key !== undefined) {
      keys.push({ kid: undefined, algorithms: HMAC_ALGORITHMS, key: new TextEncoder().encode(entry.hmac_key) });
    }
    for (const pk of entry.public_keys ?? []) {
      const key = loadPublicKey(pk);
      keys.push({ kid: pk.kid, algorithms: algorithmsFor(key, pk.algorithms), key });
    }
    if (!keys.length) throw new Error(`jwt issuer ${entry.issuer} has no keys`);
    return {
      issuer: entry.issuer,
      clientId: entry.client_id,
      keys,
      audiences: entry.audiences ?? [],
      issueRefreshToken: entry.issue_refresh_token === true,
    };
  });
}

// Remembers assertion identifiers until their assertions expire.
export class ReplayCache {
  constructor() {
    this.seen = new Map();
  }

  // Returns false when the identifier was already used by a live assertion.
  claim(issuer, jti, expiresAt) {
    const now = Date.now() / 1000;
    for (const [k, exp] of this.seen) if (exp < now) this.seen.delete(k);
    const key = `${issuer}\n${jti}`;
    if (this.seen.has(key)) return false;
    this.seen.set(key, expiresAt);
    return true;
  }
}

export function makeJwtBearerGrant({ issuers, replay, settings, stats }) {
  return class JwtBearerGrantType extends AbstractGrantType {
    async handle(request, client) {
      const assertion = request.body.assertion;
      if (!assertion) throw new InvalidRequestError('Missing parameter: `assertion`');
      let header;
      let unverified;
      try {
        header = jose.decodeProtectedHeader(assertion);
        unverified = jose.decodeJwt(assertion);
      } catch (e) {
        throw new InvalidGrantError(`assertion is not a JWT: ${e.message}`);
      }
      const issuer = issuers.find((i) => i.issuer === unverified.iss);
      if (!issuer) throw new InvalidGrantError(`unknown assertion issuer ${JSON.stringify(unverified.iss)}`);
      if (issuer.clientId !== client.id) throw new InvalidGrantError('assertion issuer does not belong to this client');
      if (header.typ !== undefined && header.typ !== 'JWT') throw new InvalidGrantError(`unexpected typ ${header.typ}`);
      const candidates = issuer.keys.filter(
        (k) => k.algorithms.includes(header.alg) && (header.kid === undefined || k.kid === undefined || k.kid === header.kid),
      );
      if (!candidates.length) throw new InvalidGrantError(`no key of issuer ${issuer.issuer} verifies ${header.alg}`);

      const audiences = [request.tokenEndpointUrl, ...settings.audiences, ...issuer.audiences];
      let payload;
      let lastError;
      for (const candidate of candidates) {
        try {
          ({ payload } = await jose.jwtVerify(assertion, candidate.key, {
            algorithms: [header.alg],
            issuer: issuer.issuer,
            audience: audiences,
            requiredClaims: ['exp', 'iat', 'jti'],
            maxTokenAge: settings.maxAssertionAge,
            clockTolerance: settings.clockTolerance,
          }));
          break;
        } catch (e) {
          lastError = e;
        }
      }
      if (!payload) throw new InvalidGrantError(`assertion rejected: ${lastError.message}`);
      if (!replay.claim(issuer.issuer, payload.jti, payload.exp)) {
        stats.replays += 1;
        throw new InvalidGrantError('assertion rejected: jti has already been used');
      }
      stats.jwt_algorithms[header.alg] = (stats.jwt_algorithms[header.alg] ?? 0) + 1;

      const requested = request.body.scope ?? (typeof payload.scope === 'string' ? payload.scope : undefined);
      const scope = await this.validateScope(
        { id: payload.sub ?? issuer.issuer },
        client,
        requested === undefined ? undefined : requested.split(/\s+/).filter(Boolean),
      );
      const token = {
        accessToken: await this.generateAccessToken(client, null, scope),
        accessTokenExpiresAt: this.getAccessTokenExpiresAt(),
        scope,
      };
      if (issuer.issueRefreshToken) {
        token.refreshToken = await this.generateRefreshToken(client, null, scope);
        token.refreshTokenExpiresAt = this.getRefreshTokenExpiresAt();
      }
      const user = { id: payload.sub ?? issuer.issuer, username: payload.sub };
      return this.model.saveToken(token, client, user);
    }
  };
}
