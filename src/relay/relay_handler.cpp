#include "relay/relay_handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <optional>

#include "base/json_writer.hpp"
#include "base/query.hpp"
#include "base/saturating_time.hpp"
#include "base/text.hpp"
#include "client/client_errors.hpp"
#include "ops/metrics.hpp"
#include "relay/api_key.hpp"
#include "relay/client_ip.hpp"
#include "relay/header_budget.hpp"
#include "relay/headers.hpp"
#include "relay/relay_body.hpp"
#include "relay/relay_transports.hpp"
#include "relay/request_record.hpp"
#include "relay/target.hpp"
#include "token/idp_error.hpp"
#include "token/templates.hpp"
#include "token/token_store.hpp"

namespace tessaline {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kDefaultBodyLimit = 10 << 20;
constexpr std::int64_t kDefaultRelayTimeout = 60;
// The piece of a streamed request body read from the caller at a time.
constexpr std::size_t kUploadPiece = 64 << 10;
// A body up to this size is read before the request goes upstream.
constexpr std::uint64_t kReadAheadBody = 64 << 10;

enum class BodyFormat { form, json, other };

// The response writer as the request record sees it: the first status sent
// and the body bytes written.
class StatusWriter {
 public:
  explicit StatusWriter(net::Exchange& ex) : ex_(ex) {}

  void sendStatus(int status) {
    if (status_ == 0) status_ = status;
    ex_.setStatus(static_cast<unsigned>(status));
  }
  net::Task<Status> write(std::string_view data) {
    if (status_ == 0) status_ = 200;
    Status written = co_await ex_.write(data);
    counted(written, data);
    co_return written;
  }
  // write() when that needs no sending; nullopt when it has to be awaited.
  std::optional<Status> tryWrite(std::string_view data) {
    if (status_ == 0) status_ = 200;
    std::optional<Status> written = ex_.tryWrite(data);
    if (written) counted(*written, data);
    return written;
  }
  int status() const { return status_; }
  std::int64_t bytes() const { return bytes_; }
  // Forgets what was written into an answer that was discarded unsent.
  void restart() {
    status_ = 0;
    bytes_ = 0;
  }

 private:
  void counted(const Status& written, std::string_view data) {
    if (written) bytes_ += static_cast<std::int64_t>(data.size());
  }

  net::Exchange& ex_;
  int status_ = 0;
  std::int64_t bytes_ = 0;
};

// Awaits `op` so that the caller going away cancels it: the caller's
// departure cancels the connection's current wait while `inside` is set.
// Exceptions (an operation aborted by that cancellation) become errors, and a
// cancellation is cleared before the steps that follow.
template <class T>
net::Task<Result<T>> cancellable(bool& inside, net::Task<Result<T>> op) {
  std::optional<Result<T>> result;
  inside = true;
  try {
    result.emplace(co_await std::move(op));
  } catch (const std::exception& e) {
    result.emplace(fail(Error(e.what(), net::errClientCancelled)));
  }
  inside = false;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_await asio::this_coro::reset_cancellation_state();
  }
  co_return std::move(*result);
}

// One relayed request from the first step to the access-log line.
class RelayedRequest {
 public:
  RelayedRequest(net::Exchange& ex, ConfigPtr config, const RelayContext& ctx)
      : ex_(ex), config_(std::move(config)), relay_(config_->Relay), ctx_(ctx), writer_(ex) {}

  // The steps, in their order: begin, serve, endUpload (while uploading),
  // finish. The handler awaits them from its own frame.
  void begin(asio::any_io_executor executor) {
    start_ = Clock::now();
    executor_ = std::move(executor);
    id_ = requestID(ex_.header("X-Request-ID"));
    ex_.setHeader("X-Request-ID", id_);
    ex_.onClientGone([this] {
      callerGone_ = true;
      if (inCancellable_) ex_.cancelAwaited();
    });
  }

  net::Task<void> serve() {
    if (!admitted()) {
      co_await answer(overloadedAnswer(), std::nullopt);
      co_return;
    }
    // API key.
    if (!config_->APIKey.empty() &&
        !apiKeyMatches(ex_.header("X-API-Key").value_or(""), config_->APIKey)) {
      ctx_.metrics.inboundAuthFailures.inc();
      co_await answer(apiKeyRejectedAnswer(), std::nullopt);
      co_return;
    }
    // Methods never relayed, whatever the configuration: refused before a
    // token is fetched or anything is sent.
    for (std::string_view method : {ex_.method(), std::string_view(relay_.Method)}) {
      if (isRefusedMethod(method)) {
        ex_.setHeader("Allow", kRelayedMethods);
        co_await answer(methodRefusedAnswer(method), std::nullopt);
        co_return;
      }
    }
    // Body limit.
    limit_ = config_->MaxRequestBodyBytes > 0 ? config_->MaxRequestBodyBytes : kDefaultBodyLimit;
    ex_.setBodyLimit(static_cast<std::uint64_t>(limit_));

    // Token.
    TokenPtr held;  // keeps the token's text alive while it is in use
    std::string_view token;
    if (!relay_.FixedToken.empty()) {
      token = relay_.FixedToken;
    } else {
      Result<TokenPtr> got =
          co_await cancellable(inCancellable_, ctx_.tokens->getValidTokenWithTimeout(config_));
      if (!got) {
        const bool timedOut = is(got.error(), errTokenWaitTimedOut);
        const bool permanent = !timedOut && isPermanentLoginError(got.error());
        co_await answer(tokenFailureAnswer(timedOut, permanent), got.error());
        co_return;
      }
      held = std::move(*got);
      token = held->AccessToken;
    }

    // Template variables, method, configured headers.
    clientIP_ = clientAddress();
    const RelayPlaceholders vars = relayPlaceholders(relay_, token, clientIP_);
    const std::string method = relayMethod(relay_.Method, ex_.method());
    const std::string data = substitute(relay_.Data, vars);
    configured_.clear();
    for (const auto& [name, value] : relay_.Headers) configured_[name] = substitute(value, vars);

    // Query, Content-Type and body format.
    ParsedQuery query = parseQuery(ex_.rawQuery());
    const std::string contentType(ex_.header("Content-Type").value_or(""));
    const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
    BodyFormat format = BodyFormat::other;
    if (bodyMethod && contentType.find("application/x-www-form-urlencoded") != std::string::npos) {
      format = BodyFormat::form;
    } else if (bodyMethod && contentType.find("application/json") != std::string::npos) {
      format = BodyFormat::json;
    }

    QueryValues form;
    nlohmann::json json;  // an object once a JSON body is read
    if (format != BodyFormat::other) {
      std::string body;
      if (Status read = co_await ex_.readBodyAll(body); !read) {
        co_await bodyReadFailed(read.error());
        co_return;
      }
      if (format == BodyFormat::form) {
        ParsedQuery parsed = parseQuery(body);
        if (!parsed.malformed) form = std::move(parsed.values);
      } else {
        json = decodeJsonObject(body);
      }
    }

    // Target.
    std::optional<RelayMode> mode = parseRelayMode(relay_.Mode);
    const TargetSettings targetSettings{mode.value_or(RelayMode::Passthrough), relay_.URLParam,
                                        relay_.AllowedHosts};
    std::string targetText;
    bool present = true;
    if (targetSettings.mode == RelayMode::Parameter) {
      TargetParam param = takeTargetParam(relay_.URLParam, query.values,
                                          format == BodyFormat::form ? &form : nullptr, json);
      targetText = std::move(param.value);
      present = param.present;
    } else {
      targetText = substituteURL(relay_.URL, vars);
    }
    auto target = resolveTargetURL(targetSettings, targetText, present, ex_.path());
    if (!target) {
      const TargetError& refused = target.error();
      std::optional<Error> detail;
      if (refused.status != 400 && refused.status != 403) detail = refused.error;
      co_await answer(targetRefusedAnswer(refused.status, refused.error), detail);
      co_return;
    }
    upstreamHost_ = upstreamLabel(targetSettings, *target);
    // A body declared too large is refused before any of it is sent on.
    if (auto declared = ex_.contentLength();
        declared && *declared > static_cast<std::uint64_t>(limit_)) {
      co_await bodyReadFailed(net::errBodyTooLarge());
      co_return;
    }

    // Body and final URL.
    RelayParameters parameters;
    for (const auto& [name, value] : relay_.Parameters) parameters[name] = substitute(value, vars);
    net::HttpRequest request;
    bool streamBody = false;
    switch (format) {
      case BodyFormat::form: {
        request.body = mergedFormBody(std::move(form), query.values, parameters);
        configured_["Content-Type"] = "application/x-www-form-urlencoded";
        break;
      }
      case BodyFormat::json: {
        auto encoded = mergedJsonBody(std::move(json), query.values, parameters);
        if (!encoded) {
          co_await answer(requestNotBuiltAnswer(), encoded.error());
          co_return;
        }
        request.body = std::move(*encoded);
        configured_["Content-Type"] = "application/json";
        break;
      }
      case BodyFormat::other: {
        mergeTargetQuery(*target, std::move(query.values), parameters);
        if (method == "GET" || method == "HEAD") break;
        if (!data.empty()) {
          request.body = data;
        } else if (ex_.hasBody()) {
          // A small body of declared length is read whole first: it is
          // arriving anyway, and then goes upstream in one write with the
          // head, with no stream between the two sides.
          if (auto length = ex_.contentLength(); length && *length <= kReadAheadBody) {
            std::string body;
            if (Status read = co_await ex_.readBodyAll(body); !read) {
              co_await bodyReadFailed(read.error());
              co_return;
            }
            request.body = std::move(body);
            request.bodyOnce = true;
          } else {
            streamBody = true;
          }
          if (!configured_.contains("Content-Type") && !contentType.empty()) {
            configured_["Content-Type"] = contentType;
          }
        }
        break;
      }
    }
    request.method = method;
    request.url = std::string(target->buffer());
    if (ctx_.log.enabled(LogLevel::Debug)) {
      log().debug("Relaying request", {{"mode", relay_.Mode},
                                       {"url", request.url},
                                       {"method", method},
                                       {"headers", configured_}});
    }

    // The request as the client would build it: a method that is no token
    // cannot be sent.
    if (!isToken(method)) {
      co_await answer(requestNotBuiltAnswer(), Error("invalid method " + quote(method)));
      co_return;
    }

    // Headers, in their order: configured, forwarded, the request identifier.
    std::vector<HeaderFieldView> incoming;  // read only when they are pushed
    if (relay_.PushHeaders) {
      for (const net::HeaderView& h : ex_.headers()) incoming.push_back({h.name, h.value});
    }
    const UpstreamHeaderSettings headerSettings{
        &configured_, relay_.PushHeaders, {relay_.ForwardHeaders, relay_.StripHeaders}};
    HeaderFields upstream = upstreamHeaders(headerSettings, incoming, id_);
    request.headers.reserve(upstream.size());
    for (HeaderField& h : upstream) {
      request.headers.push_back({std::move(h.name), std::move(h.value)});
    }
    const std::int64_t timeout = relay_.Timeout > 0 ? relay_.Timeout : kDefaultRelayTimeout;
    request.deadline = saturatingDeadline<Clock>(Clock::now(), saturatingSeconds(timeout));
    if (streamBody) {
      upload_.emplace();
      request.bodyStream = *upload_;
      request.bodyLength = ex_.contentLength();
      startUpload();
    }

    // Send.
    const RelaySendSettings sendSettings{targetSettings.mode, relay_.FollowRedirects,
                                         relay_.AllowedHosts, &relay_.allowedNets};
    Result<bool> forwarded = co_await forward(ctx_.transports, sendSettings, std::move(request));
    if (!forwarded) {
      if (!writer_.status()) {
        co_await sendFailed(forwarded.error());
      } else {
        // Cancelled while copying: the part sent must not pass for the whole.
        ex_.abortResponse();
      }
    }
  }

  bool uploading() const { return uploading_; }

  // The upload uses the exchange, which lives only as long as the handler.
  net::Task<void> endUpload() {
    uploadCancel_.emit(asio::cancellation_type::terminal);
    co_await uploadDone_->async_receive(asio::as_tuple(asio::use_awaitable));
  }

  void finish() {
    // Given back before the request is reported as done.
    headerClaim_.reset();
    ex_.onClientGone(nullptr);
    const auto elapsed = Clock::now() - start_;
    const int status = finishedStatus(writer_.status(), callerGone_ || ex_.clientGone());
    ctx_.metrics.observeRequest(status, upstreamHost_, std::chrono::duration<double>(elapsed));
    if (!writesAccessLog(config_->accessLog(), errCode_)) return;
    if (clientIP_.empty()) clientIP_ = clientAddress();
    const AccessLogEntry entry{id_,
                               ex_.method(),
                               ex_.path(),
                               clientIP_,
                               status,
                               std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                               writer_.bytes(),
                               upstreamHost_,
                               errCode_,
                               detail_ ? &*detail_ : nullptr};
    const std::vector<LogAttr> attrs = accessLogAttrs(entry);
    ctx_.log.log(accessLogLevel(status), kAccessLogMessage, attrs);
  }

 private:
  // Sends the request and copies the answer; Ok(false) when the request
  // failed and was answered. One cancellable step, as cancellable() makes
  // one, for sending and copying: the caller going away ends whichever is
  // under way. Written out here to spare every request a frame.
  net::Task<Result<bool>> forward(RelayTransports& transports, RelaySendSettings settings,
                                  net::HttpRequest request) {
    std::optional<Result<bool>> result;
    inCancellable_ = true;
    try {
      Result<net::HttpResponse> response =
          co_await sendRelayed(transports, settings, std::move(request));
      if (!response) {
        co_await sendFailed(response.error());
        result.emplace(false);
      } else {
        co_await copyResponse(*response);
        result.emplace(true);
      }
    } catch (const std::exception& e) {
      result.emplace(fail(Error(e.what(), net::errClientCancelled)));
    }
    inCancellable_ = false;
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_await asio::this_coro::reset_cancellation_state();
    }
    co_return std::move(*result);
  }

  // Claims the request's share of the header bytes in flight, held until
  // the request ends; false, with a warning, when that share is not left.
  bool admitted() {
    if (ctx_.headerBudget == nullptr) return true;
    const std::uint64_t bytes = ex_.headBytes();
    headerClaim_ = ctx_.headerBudget->claim(bytes);
    if (headerClaim_) return true;
    log().warn("Request refused: too many header bytes in flight",
               {{"header_bytes", bytes},
                {"header_bytes_in_flight", ctx_.headerBudget->held()},
                {"max_header_bytes_in_flight", ctx_.headerBudget->limit()}});
    return false;
  }

  net::Task<void> sendFailed(const Error& err) {
    if (callerGone_ || ex_.clientGone()) {
      log().debug("Request cancelled by the client");
      co_return;
    }
    // A caller's body that broke off or broke its framing fails the upstream
    // call too; the caller's fault is what the answer names.
    if (uploadError_) {
      co_await bodyReadFailed(*uploadError_);
      co_return;
    }
    if (is(err, net::errBodyTooLarge())) {
      co_await bodyReadFailed(err);
      co_return;
    }
    co_await answer(upstreamFailureAnswer(err, net::isTimeout(err)), err);
  }

  net::Task<void> copyResponse(net::HttpResponse& response) {
    std::vector<std::string_view> connection;
    for (const net::Header& h : response.headers()) {
      if (equalFoldAscii(h.name, "Connection")) connection.push_back(h.value);
    }
    const HopByHopFilter hopByHop(connection);
    // The client hands names over in canonical form already.
    for (const net::Header& h : response.headers()) {
      if (!hopByHop.drops(h.name)) ex_.addHeader(h.name, h.value);
    }
    writer_.sendStatus(response.status());
    std::optional<Error> failed;
    bool upstreamFailed = false;
    std::string chunk;
    for (;;) {
      // One buffer for the whole body: each read refills it. Bytes already
      // received and room left in the answer's buffer are used without
      // suspending, as for most small answers.
      std::optional<Status> got = response.tryReadInto(chunk);
      if (!got) got = co_await response.readInto(chunk);
      if (!*got) {
        failed = got->error();
        upstreamFailed = true;
        break;
      }
      if (chunk.empty()) break;
      std::optional<Status> written = writer_.tryWrite(chunk);
      if (!written) written = co_await writer_.write(chunk);
      Status sent = std::move(*written);
      // A body that is already whole goes out with the head in one write
      // once the handler ends; anything else is passed on as it comes, in
      // one write with what is already there to read.
      if (sent && !response.bodyComplete() && !response.moreAtHand()) {
        sent = co_await ex_.flush();
      }
      if (!sent) {
        failed = sent.error();
        break;
      }
    }
    if (!failed) co_return;
    // A compressed answer cut short before any of it left is answered as the
    // upstream failure it is, in place of the part that had arrived. (Other
    // breaks keep the upstream's status, cut off, as they always have.)
    if (upstreamFailed && is(*failed, net::errResponseDecoding) && !callerGone_ &&
        !ex_.clientGone() && ex_.discardResponse()) {
      writer_.restart();
      ex_.setHeader("X-Request-ID", id_);
      co_await answer(upstreamFailureAnswer(*failed, net::isTimeout(*failed)), *failed);
      co_return;
    }
    if (!callerGone_ && !ex_.clientGone()) {
      log().warn("Copying the upstream response failed", {{"error", *failed}});
    }
    // The caller must not take the part it got for the whole answer: the
    // head goes out, the body stays unfinished.
    (void)co_await ex_.flush();
    ex_.abortResponse();
  }

  // The caller's body goes upstream as it arrives, one piece at a time; the
  // stream takes a piece only when the previous one was handed to the
  // connection, so a slow upstream slows the caller's upload.
  void startUpload() {
    uploading_ = true;
    uploadDone_.emplace(executor_, 1);
    asio::co_spawn(
        executor_,
        [this]() -> net::Task<void> {
          co_await asio::this_coro::throw_if_cancelled(false);
          std::string piece;
          for (;;) {
            piece.resize(kUploadPiece);
            Result<std::size_t> n = co_await ex_.readBody(piece);
            if (!n) {
              uploadError_ = n.error();
              upload_->fail(n.error());
              break;
            }
            if (*n == 0) {
              upload_->finish();
              break;
            }
            piece.resize(*n);
            if (!co_await upload_->write(std::move(piece))) break;
            piece = std::string();
          }
          uploading_ = false;
          uploadDone_->try_send(boost::system::error_code{});
        },
        asio::bind_cancellation_slot(uploadCancel_.slot(), asio::detached));
  }

  net::Task<void> bodyReadFailed(const Error& err) {
    if (is(err, net::errBodyTooLarge())) {
      co_await answer(bodyTooLargeAnswer(limit_), std::nullopt);
    } else {
      co_await answer(bodyUnreadableAnswer(), err);
    }
  }

  net::Task<void> answer(const ErrorAnswer& a, std::optional<Error> detail) {
    errCode_ = std::string(a.codeText());
    detail_ = std::move(detail);
    ex_.setHeader("Content-Type", "application/json");
    ex_.setHeader("X-Content-Type-Options", "nosniff");
    writer_.sendStatus(a.status());
    (void)co_await writer_.write(errorBody(errCode_, a.message, id_));
  }

  // The request's logger, made on first use: most requests write only the
  // access line, which names the request itself.
  const Logger& log() {
    if (!log_) log_ = ctx_.log.with({{"request_id", id_}});
    return *log_;
  }

  std::string clientAddress() const {
    std::vector<std::string_view> forwarded = ex_.headerValues("X-Forwarded-For");
    return clientIP(ex_.remoteAddress(), forwarded, config_->trustedNets);
  }

  net::Exchange& ex_;
  // Released when the request ends, however it ends.
  std::optional<HeaderBudget::Claim> headerClaim_;
  ConfigPtr config_;
  const RelayConfig& relay_;
  const RelayContext& ctx_;
  StatusWriter writer_;
  std::optional<Logger> log_;
  Clock::time_point start_;
  std::string id_;
  std::string clientIP_;
  std::int64_t limit_ = kDefaultBodyLimit;
  StringMap configured_;
  std::string upstreamHost_;
  std::string errCode_;
  std::optional<Error> detail_;

  bool inCancellable_ = false;  // a departing caller cancels the current wait
  bool callerGone_ = false;
  std::optional<net::RequestBodyStream> upload_;
  std::optional<Error> uploadError_;
  bool uploading_ = false;
  asio::cancellation_signal uploadCancel_;
  std::optional<asio::experimental::channel<void(boost::system::error_code)>> uploadDone_;
  asio::any_io_executor executor_;
};

}  // namespace

std::string relayMethod(std::string_view configured, std::string_view incoming) {
  std::string method = toUpperAscii(trimSpace(configured));
  if (method.empty()) return "GET";
  if (method == "INHERIT") return toUpperAscii(incoming);
  return method;
}

net::Task<void> relayHandler(net::Exchange& exchange, ConfigPtr config,
                             const RelayContext& context) {
  RelayedRequest relayed(exchange, std::move(config), context);
  relayed.begin(co_await asio::this_coro::executor);
  co_await relayed.serve();
  if (relayed.uploading()) co_await relayed.endUpload();
  relayed.finish();
}

}  // namespace tessaline
