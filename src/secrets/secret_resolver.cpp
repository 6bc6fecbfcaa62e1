/*
 * Replaces secret placeholders in every configurable string of a record, fetching each secret once
 * per pass. resolveSecrets builds the back-ends, with env always present. It collects the strings
 * that hold ${ and hands each one to a single SecretResolver. The resolver keeps a per-pass cache
 * keyed by alias and name, and registers every fetched and substituted value for redaction.
 */
#include "secrets/secret_resolver.hpp"

#include <memory>
#include <vector>

#include "ops/logging.hpp"
#include "redact/secret_registry.hpp"
#include "secrets/config_strings.hpp"
#include "secrets/placeholder.hpp"
#include "secrets/secret_json.hpp"

namespace tessaline {

namespace asio = boost::asio;

SecretResolver::SecretResolver(Managers managers, SecretRegistry& registry)
    : managers_(std::move(managers)), registry_(registry) {}

asio::awaitable<Result<std::string>> SecretResolver::resolveString(std::string text) {
  std::vector<Placeholder> found = findPlaceholders(text);
  if (found.empty()) co_return text;
  std::string out;
  std::optional<Error> failure;
  std::size_t copied = 0;
  for (const Placeholder& p : found) {
    out.append(text, copied, p.begin - copied);
    copied = p.end;
    auto manager = managers_.find(p.alias);
    // After the first failure, and for aliases with no back-end, placeholders are copied through
    // unchanged, so no further fetches are made once one fails.
    if (failure || manager == managers_.end()) {
      out.append(text, p.begin, p.end - p.begin);
      continue;
    }
    // Example: ${vault:db:password} has alias vault and reference db:password, which splits into
    // secret db and key password.
    SecretReference ref = splitReference(p.reference);
    auto value =
        co_await lookup(p.alias, *manager->second, std::string(ref.name), std::string(ref.key));
    if (!value) {
      // Only the first error is kept, and it is returned after the rest of the text has been
      // copied.
      failure = value.error();
      out.append(text, p.begin, p.end - p.begin);
      continue;
    }
    registry_.registerSecret(*value);
    out.append(*value);
    ++count_;
  }
  out.append(text, copied);
  if (failure) co_return fail(*failure);
  co_return out;
}

asio::awaitable<Result<std::string>> SecretResolver::lookup(std::string_view alias,
                                                            SecretManager& manager,
                                                            std::string name, std::string key) {
  // NUL keeps "a" + "b:c" and "a:b" + "c" apart.
  std::string cacheKey = std::string(alias) + '\0' + name;
  auto cached = cache_.find(cacheKey);
  if (cached == cache_.end()) {
    auto fetched = co_await manager.GetSecret(name);
    if (!fetched) co_return fail(fetched.error());
    // The whole text is hidden too, not only the parts that get substituted:
    // it may be quoted whole somewhere later.
    registry_.registerSecret(*fetched);
    cached = cache_.emplace(std::move(cacheKey), std::move(*fetched)).first;
  }
  // With no key, the whole secret text is the value; otherwise the secret must be a JSON object
  // holding the key.
  if (key.empty()) co_return cached->second;

  auto parsed = parseSecretJson(cached->second);
  if (parsed && !parsed->is_object()) {
    parsed = fail(std::string("the secret is a JSON ") + parsed->type_name() + ", not an object");
  }
  if (!parsed) co_return fail(wrap("failed to parse secret " + name + " as JSON", parsed.error()));
  auto member = parsed->find(key);
  if (member == parsed->end()) co_return fail("key " + key + " not found in secret " + name);
  // String members are used as they are; any other member becomes its compact JSON text.
  if (member->is_string()) co_return member->get<std::string>();
  auto text = compactJson(*member);
  if (!text) {
    co_return fail(
        wrap("value for key " + key + " in secret " + name + " cannot be used", text.error()));
  }
  co_return std::move(*text);
}

asio::awaitable<Status> resolveSecrets(Config& config, const SecretSources& sources,
                                       SecretRegistry& registry, const Logger& log) {
  EnvSecrets env(sources.getenv);
  std::vector<SecretManagerPtr> owned;
  SecretResolver::Managers managers{{"env", &env}};
  for (const auto& [alias, entry] : config.SecretsManagers) {
    if (!entry) continue;
    const std::string& type = entry->Type;
    // The type is checked first, so an unsupported entry fails before its back-end is made.
    if (type != "aws_secrets_manager" && type != "hashicorp_vault" && type != "azure_key_vault") {
      co_return fail("unsupported secret manager type: " + type);
    }
    auto made = co_await sources.makeManager(*entry);
    if (!made) co_return fail(wrap("failed to initialize secret manager " + alias, made.error()));
    owned.push_back(std::move(*made));
    // The map holds raw pointers; owned keeps the back-ends alive until the pass ends.
    managers[alias] = owned.back().get();
  }

  // The addresses of every string first, then the fetches: filling a string
  // never moves another one.
  std::vector<std::string*> strings;
  forEachConfigString(config, [&strings](std::string& s) {
    if (s.find("${") != std::string::npos) strings.push_back(&s);
  });
  SecretResolver resolver(std::move(managers), registry);
  for (std::string* s : strings) {
    auto resolved = co_await resolver.resolveString(*s);
    if (!resolved) co_return fail(resolved.error());
    *s = std::move(*resolved);
  }
  // Only a pass that substituted something logs; count is the number of placeholders replaced.
  if (resolver.count() > 0) {
    log.info("Secret placeholders resolved",
             {{"placeholders", resolver.count()}, {"fetches", resolver.fetches()}});
  }
  co_return Status{};
}

}  // namespace tessaline
