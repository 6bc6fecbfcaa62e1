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
#include "relay/client_ip.hpp"
#include "relay/header_budget.hpp"
#include "relay/headers.hpp"
#include "relay/relay_body.hpp"
#include "relay/relay_plan.hpp"
#include "relay/relay_stages.hpp"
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

// The piece of a streamed request body read from the caller at a time.
constexpr std::size_t kUploadPiece = 64 << 10;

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

// Why a stage ended the request: the answer, and the internal detail kept
// for the log.
struct Refusal {
  ErrorAnswer answer;
  std::optional<Error> detail;
};

// One relayed request from the first step to the access-log line.
class RelayedRequest {
 public:
  RelayedRequest(net::Exchange& ex, ConfigPtr config, const RelayContext& ctx)
      : ex_(ex), config_(std::move(config)), plan_(*config_->relayPlan), ctx_(ctx), writer_(ex) {}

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

  // The stages in their order. Only the waits are awaited here: the stages
  // themselves are plain calls, so a request costs no frame per stage.
  net::Task<void> serve() {
    if (std::optional<Refusal> r = admit()) co_return co_await answer(std::move(*r));
    ex_.setBodyLimit(static_cast<std::uint64_t>(plan_.bodyLimit));
    std::string_view token = plan_.fixedToken;
    if (token.empty()) {
      Result<TokenPtr> got =
          co_await cancellable(inCancellable_, ctx_.tokens->getValidTokenWithTimeout(config_));
      if (!got) co_return co_await answer(tokenRefusal(got.error()));
      held_ = std::move(*got);
      token = held_->AccessToken;
    }
    readRequest(token);
    if (format_ != BodyFormat::other) {
      std::string body;
      if (Status read = co_await ex_.readBodyAll(body); !read) {
        co_return co_await answer(bodyReadRefusal(read.error()));
      }
      takeMergedBody(body);
    }
    if (std::optional<Refusal> r = resolveTarget()) co_return co_await answer(std::move(*r));
    if (std::optional<Refusal> r = composeBody()) co_return co_await answer(std::move(*r));
    if (source_ == BodySource::readAhead) {
      std::string body;
      if (Status read = co_await ex_.readBodyAll(body); !read) {
        co_return co_await answer(bodyReadRefusal(read.error()));
      }
      request_.body = std::move(body);
      request_.bodyOnce = true;
    }
    if (std::optional<Refusal> r = composeRequest()) co_return co_await answer(std::move(*r));
    if (source_ == BodySource::stream) {
      upload_.emplace();
      request_.bodyStream = *upload_;
      request_.bodyLength = ex_.contentLength();
      startUpload();
    }
    const RelaySendSettings sendSettings{plan_.mode, plan_.followRedirects, plan_.allowedHosts,
                                         &plan_.allowedNets};
    Result<bool> forwarded = co_await forward(ctx_.transports, sendSettings, std::move(request_));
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
  // Stage "admit": room for the request's head, the API key, and methods
  // never relayed whatever the configuration, refused before a token is
  // fetched or anything is sent.
  std::optional<Refusal> admit() {
    if (!admitted()) return Refusal{overloadedAnswer(), std::nullopt};
    if (!plan_.apiKey.empty() && !apiKeyAccepted(plan_, ex_.header("X-API-Key"))) {
      ctx_.metrics.inboundAuthFailures.inc();
      return Refusal{apiKeyRejectedAnswer(), std::nullopt};
    }
    if (std::optional<std::string_view> method = refusedMethod(plan_, ex_.method())) {
      ex_.setHeader("Allow", kRelayedMethods);
      return Refusal{methodRefusedAnswer(*method), std::nullopt};
    }
    return std::nullopt;
  }

  static Refusal tokenRefusal(const Error& err) {
    const bool timedOut = is(err, errTokenWaitTimedOut);
    const bool permanent = !timedOut && isPermanentLoginError(err);
    return Refusal{tokenFailureAnswer(timedOut, permanent), err};
  }

  // Stage "request": the placeholders, the outgoing method, the query and
  // how the body is read.
  void readRequest(std::string_view token) {
    clientIP_ = clientAddress();
    vars_ = placeholders(plan_, token, clientIP_);
    method_ = outgoingMethod(plan_.method, ex_.method(), inherited_);
    query_ = parseQuery(ex_.rawQuery());
    contentType_ = ex_.header("Content-Type").value_or("");
    format_ = bodyFormat(method_, contentType_);
  }

  void takeMergedBody(std::string_view body) {
    if (format_ == BodyFormat::form) {
      ParsedQuery parsed = parseQuery(body);
      if (!parsed.malformed) form_ = std::move(parsed.values);
    } else {
      json_ = decodeJsonObject(body);
    }
  }

  // Stage "target": the upstream URL; a body declared too large is refused
  // here, before any of it is sent on.
  std::optional<Refusal> resolveTarget() {
    auto target = buildTarget(
        plan_, vars_,
        {query_.values, format_ == BodyFormat::form ? &form_ : nullptr, json_, ex_.path()});
    if (!target) {
      TargetError& refused = target.error();
      std::optional<Error> detail;
      if (refused.status != 400 && refused.status != 403) detail = refused.error;
      return Refusal{targetRefusedAnswer(refused.status, refused.error), std::move(detail)};
    }
    target_ = std::move(*target);
    upstreamHost_ = upstreamLabel(plan_.targetSettings(), target_);
    if (auto declared = ex_.contentLength();
        declared && *declared > static_cast<std::uint64_t>(plan_.bodyLimit)) {
      return bodyReadRefusal(net::errBodyTooLarge);
    }
    return std::nullopt;
  }

  // Stage "body": the merged form or JSON body, or else the target's query
  // merged and where a body left alone comes from.
  std::optional<Refusal> composeBody() {
    RelayParameters scratch;
    const RelayParameters& parameters = filledParameters(plan_, vars_, scratch);
    switch (format_) {
      case BodyFormat::form:
        request_.body = mergedFormBody(std::move(form_), query_.values, parameters);
        break;
      case BodyFormat::json: {
        auto encoded = mergedJsonBody(std::move(json_), query_.values, parameters);
        if (!encoded) return Refusal{requestNotBuiltAnswer(), encoded.error()};
        request_.body = std::move(*encoded);
        break;
      }
      case BodyFormat::other: {
        mergeTargetQuery(target_, std::move(query_.values), parameters);
        std::string data;
        if (method_ != "GET" && method_ != "HEAD") data = plan_.data.render(vars_);
        source_ = bodySource(method_, !data.empty(), ex_.hasBody(), ex_.contentLength());
        if (source_ == BodySource::data) request_.body = std::move(data);
        break;
      }
    }
    bodyType_ = bodyContentType(plan_.headers, format_, source_, contentType_);
    return std::nullopt;
  }

  // Stage "headers": method, URL, headers in their order (configured,
  // forwarded, the request identifier) and the deadline.
  std::optional<Refusal> composeRequest() {
    request_.method = std::string(method_);
    request_.url = std::string(target_.buffer());
    if (ctx_.log.enabled(LogLevel::Debug)) {
      log().debug("Relaying request",
                  {{"mode", plan_.modeName},
                   {"url", request_.url},
                   {"method", method_},
                   {"headers", configuredHeadersForLog(plan_.headers, vars_, bodyType_)}});
    }
    // The request as the client would build it: a method that is no token
    // cannot be sent.
    if (!methodSendable(plan_.method, method_)) {
      return Refusal{requestNotBuiltAnswer(), Error("invalid method " + quote(method_))};
    }
    std::vector<net::HeaderView> incoming;  // read only when they are pushed
    if (plan_.headers.pushHeaders) {
      for (const net::HeaderView& h : ex_.headers()) incoming.push_back({h.name, h.value});
    }
    net::HeaderList upstream = buildHeaders(plan_.headers, vars_, bodyType_, incoming, id_);
    request_.headers.reserve(upstream.size());
    for (net::Header& h : upstream) {
      request_.headers.push_back({std::move(h.name), std::move(h.value)});
    }
    request_.deadline = saturatingDeadline<Clock>(Clock::now(), plan_.timeout);
    return std::nullopt;
  }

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
    if (is(err, net::errBodyTooLarge)) {
      co_await bodyReadFailed(err);
      co_return;
    }
    // Named first: g++ 12 destroys a braced temporary argument of a coroutine
    // call twice.
    Refusal failed{upstreamFailureAnswer(err, net::isTimeout(err)), err};
    co_await answer(std::move(failed));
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
      Refusal broken{upstreamFailureAnswer(*failed, net::isTimeout(*failed)), *failed};
      co_await answer(std::move(broken));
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

  Refusal bodyReadRefusal(const Error& err) const {
    if (is(err, net::errBodyTooLarge)) return Refusal{bodyTooLargeAnswer(plan_.bodyLimit), {}};
    return Refusal{bodyUnreadableAnswer(), err};
  }

  net::Task<void> bodyReadFailed(const Error& err) { co_await answer(bodyReadRefusal(err)); }

  net::Task<void> answer(Refusal r) {
    errCode_ = std::string(r.answer.codeText());
    detail_ = std::move(r.detail);
    ex_.setHeader("Content-Type", "application/json");
    ex_.setHeader("X-Content-Type-Options", "nosniff");
    writer_.sendStatus(r.answer.status());
    (void)co_await writer_.write(errorBody(errCode_, r.answer.message, id_));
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
  const RelayPlan& plan_;
  const RelayContext& ctx_;
  StatusWriter writer_;
  std::optional<Logger> log_;
  Clock::time_point start_;
  std::string id_;
  std::string clientIP_;
  // What the stages hand on to each other.
  TokenPtr held_;  // keeps the token's text alive while it is in use
  RelayPlaceholders vars_;
  std::string inherited_;
  std::string_view method_;
  ParsedQuery query_;
  std::string contentType_;
  BodyFormat format_ = BodyFormat::other;
  QueryValues form_;
  nlohmann::json json_;  // an object once a JSON body is read
  boost::urls::url target_;
  BodySource source_ = BodySource::none;
  std::string_view bodyType_;
  net::HttpRequest request_;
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

net::Task<void> relayHandler(net::Exchange& exchange, ConfigPtr config,
                             const RelayContext& context) {
  RelayedRequest relayed(exchange, std::move(config), context);
  relayed.begin(co_await asio::this_coro::executor);
  co_await relayed.serve();
  if (relayed.uploading()) co_await relayed.endUpload();
  relayed.finish();
}

}  // namespace tessaline
