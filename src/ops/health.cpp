/*
 * Builds the status code and JSON body for the liveness and readiness probes.
 */
#include "ops/health.hpp"

#include "base/json_writer.hpp"

namespace tessaline {

HealthAnswer livenessAnswer() {
  return {200, "{\"status\":\"ok\"}\n"};
}

HealthAnswer readinessAnswer(const Lifecycle& lifecycle, const TokenStatus& token) {
  HealthAnswer answer;
  // Draining wins over ready: ready=true with draining=true answers "draining" with 503.
  const char* status = "starting";
  answer.status = 503;
  if (lifecycle.draining.load()) {
    status = "draining";
  } else if (lifecycle.ready.load()) {
    status = "ready";
    answer.status = 200;
  }
  JsonWriter w(answer.body);
  w.beginObject().key("status").string(status).key("token").beginObject();
  w.key("state").string(token.state);
  // The expiry field is left out entirely when no token is held.
  if (token.expiresInSeconds) w.key("expires_in_seconds").integer(*token.expiresInSeconds);
  w.endObject().endObject();
  answer.body.push_back('\n');
  return answer;
}

}  // namespace tessaline
