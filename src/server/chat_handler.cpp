/*
 * Answers one chat completion request, from validation to the finished response.
 * handle_chat_completions refuses unusable input, then hands the parsed request to route_request,
 * which goes around the pipeline or runs it and lets the resulting route choose between a fixed
 * answer, the local model and the remote service. Results travel back as a RoutedAnswer, so a
 * failure stays an error value until the last step turns it into a response and adds the routing
 * headers. Requests, messages and headers are mostly moved along, so a value needed later must be
 * read or copied before the call that takes it.
 */
#include "server/chat_handler.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "chat_types/chat_json.hpp"
#include "error/proxy_error.hpp"
#include "intent/intent.hpp"
#include "intent/route.hpp"
#include "log/log.hpp"
#include "pipeline/compression.hpp"
#include "pipeline/pipeline.hpp"
#include "server/forward.hpp"
#include "server/header_relay.hpp"
#include "server/local_answer.hpp"
#include "server/routing_headers.hpp"
#include "server/stream_relay.hpp"
#include "text/ascii.hpp"

namespace vestigar::server {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// application/json, or any type whose subtype ends in "+json"; parameters are ignored.
bool is_json_content_type(const std::string* value) {
  // A missing header arrives as a null pointer and counts as not JSON.
  if (value == nullptr) return false;
  std::string_view media = *value;
  // "application/json; charset=utf-8" is cut to "application/json". Without a ";", find returns
  // npos and substr keeps the whole value.
  media = text::trim_blanks(media.substr(0, media.find(';')));
  const std::size_t slash = media.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  const std::string_view type = media.substr(0, slash);
  const std::string_view subtype = media.substr(slash + 1);
  if (text::iequals_ascii(type, "application") && text::iequals_ascii(subtype, "json")) return true;
  constexpr std::string_view kSuffix = "+json";
  // The strict comparison asks for a name before the suffix: "problem+json" passes, a bare "+json"
  // does not. It also keeps the subtraction below from wrapping around on a short subtype.
  return subtype.size() > kSuffix.size() &&
         text::iequals_ascii(subtype.substr(subtype.size() - kSuffix.size()), kSuffix);
}

net::Response plain_text(unsigned status, std::string body) {
  net::Response response;
  response.status = status;
  response.headers.push_back({"content-type", std::string(kPlainText)});
  response.body = std::move(body);
  return response;
}

net::Response json_answer(std::string body) {
  net::Response response;
  response.headers.push_back({"content-type", "application/json"});
  response.body = std::move(body);
  return response;
}

net::Response error_answer(const error::ProxyError& failure) {
  error::ErrorResponse answer = error::to_error_response(failure);
  net::Response response;
  response.status = answer.status;
  response.headers.push_back({"content-type", std::move(answer.content_type)});
  response.body = std::move(answer.body);
  return response;
}

// The whole value must be "true", in any letter case; another value, such as "1", counts as no
// bypass.
bool bypass_requested(const net::Request& request) {
  const std::string* value = request.header("x-vestigar-bypass");
  return value != nullptr && text::iequals_ascii(*value, "true");
}

constexpr std::string_view kCacheAnswer =
    R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})";

// An answer, or the failure to turn into one, with the routing headers that belong to it.
struct RoutedAnswer {
  error::Result<net::Response> answer;
  // Empty when the request went around the pipeline, since there is no intent or route to report.
  net::Headers routing;
};

struct RoutedBy {
  intent::Intent intent;
  intent::Route route;
};

// Failures get routing headers too, so an error answer still tells which route led to it.
RoutedAnswer routed(error::Result<net::Response> answer, RoutedBy by, AnsweredBy answered_by) {
  RoutedAnswer out{std::move(answer), {}};
  add_routing_headers(out.routing, by.intent, by.route, answered_by);
  return out;
}

// The body is a complete event stream built beforehand, not one relayed piece by piece. The
// headers ask caches not to reuse it unchecked and nginx not to buffer it.
net::Response event_stream_answer(std::string body) {
  net::Response response;
  response.headers = {{"content-type", "text/event-stream"},
                      {"cache-control", "no-cache"},
                      {"x-accel-buffering", "no"}};
  response.body = std::move(body);
  return response;
}

// The parameters are taken by value because a coroutine can outlive the caller's temporaries; its
// frame has to own them while it is suspended.
boost::asio::awaitable<error::Result<net::Response>> answer_remotely(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    net::Headers client_headers, bool stream) {
  if (stream) {
    co_return co_await stream_upstream(std::move(state), std::move(request),
                                       std::move(client_headers));
  }
  co_return co_await forward_remote(std::move(state), std::move(request), std::move(client_headers),
                                    ForwardForm::Routed);
}

// A failure is returned as an error, not as a finished response, so that answer_with_model can
// still turn to the remote service. The client's headers are not passed to the local attempt.
boost::asio::awaitable<error::Result<net::Response>> attempt_locally(
    std::shared_ptr<const ServerState> state, chat_types::ChatCompletionRequest request,
    std::uint64_t estimate, bool stream) {
  if (stream) co_return co_await stream_local(std::move(state), std::move(request), estimate);
  co_return co_await forward_local(std::move(state), std::move(request), estimate);
}

// The local model answers the client's request as received; when that fails before the client
// got anything, the remote service answers as it does for remote-only routes.
boost::asio::awaitable<RoutedAnswer> answer_with_model(std::shared_ptr<const ServerState> state,
                                                       chat_types::ChatCompletionRequest request,
                                                       pipeline::PipelineResult result,
                                                       net::Headers client_headers, bool stream) {
  const RoutedBy by{result.intent.intent, result.route};
  // Must be computed before the messages are moved out below; it measures them as received, not
  // compressed.
  const std::uint64_t estimate = input_estimate(request.messages);
  // The remote service would get the pipeline's messages, not these: the local attempt takes them
  // along and only the other fields are copied.
  std::vector<chat_types::ChatMessage> messages = std::move(request.messages);
  chat_types::ChatCompletionRequest local_request = request;
  local_request.messages = std::move(messages);
  // `state` is copied here, not moved: the log lines and the remote attempt below still use it.
  auto local = co_await attempt_locally(state, std::move(local_request), estimate, stream);
  if (local) co_return routed(std::move(local), by, AnsweredBy::Local);
  // The client went away during the attempt: nobody is left to answer.
  if ((co_await boost::asio::this_coro::cancellation_state).cancelled() !=
      boost::asio::cancellation_type::none) {
    // Marked as local because the remote service was never asked.
    co_return routed(std::move(local), by, AnsweredBy::Local);
  }

  // The two routes that get here differ in their messages: the pipeline left those of the
  // local-only route whole and compressed the others.
  if (result.route == intent::Route::LocalOnly) {
    log::warn(log::kServer,
              "Local answer failed, the local-only route is answered by the remote service "
              "(model={} stream={}): {}",
              state->config.llm.model, stream, local.error().payload_text());
    // As the pipeline prepares remote-bound routes: local-only messages were left whole.
    request.messages = pipeline::compress_messages(
        std::move(result.messages), state->config.text_compression.max_files_in_listing);
  } else {
    log::warn(log::kServer,
              "Local answer failed, answered by the remote service (model={} stream={}): {}",
              state->config.llm.model, stream, local.error().payload_text());
    // These are compressed already, and a second pass would cut them again. With a limit of 2, a
    // shortened message holds the notice and 2 lines, 3 in all, so it would exceed the limit and
    // lose its last line.
    request.messages = std::move(result.messages);
  }
  auto remote = co_await answer_remotely(std::move(state), std::move(request),
                                         std::move(client_headers), stream);
  co_return routed(std::move(remote), by, AnsweredBy::Remote);
}

// `body` is the client's body that `request` was read from; it outlives the call.
boost::asio::awaitable<RoutedAnswer> route_request(std::shared_ptr<const ServerState> state,
                                                   chat_types::ChatCompletionRequest request,
                                                   std::string_view body,
                                                   net::Headers client_headers, bool bypass) {
  // A request that does not say whether to stream gets a single, whole answer.
  const bool stream = request.stream.value_or(false);
  // Only the exact value "pipeline" brings streams into the pipeline, and only "model" lets the
  // local model answer; other values select the direct stream and the fixed answer.
  const bool streams_in_pipeline = state->config.routing.streams == "pipeline";
  const bool model_answers = state->config.routing.local_answers == "model";
  // g++ 12 mishandles co_await inside braced initialisers: every result is named first.
  if (stream && (!streams_in_pipeline || bypass)) {
    auto answer =
        co_await stream_upstream(std::move(state), std::move(request), std::move(client_headers));
    co_return RoutedAnswer{std::move(answer), {}};
  }
  // Only whole answers get here with `bypass` set, since a bypassed stream has already been
  // answered above.
  if (bypass) {
    auto answer =
        co_await forward_bypass(std::move(state), std::move(request), std::move(client_headers));
    co_return RoutedAnswer{std::move(answer), {}};
  }

  // The messages go through the pipeline and come back in its result: the local-only routes get
  // them unchanged, the remote-bound ones compressed. Only a local model answer needs both the
  // messages as they came and compressed, so only then are they copied.
  pipeline::PipelineInput input;
  if (model_answers) {
    input.messages = request.messages;
  } else {
    // This leaves request.messages empty. After a successful run, the branches that go upstream
    // fill it again from result.messages.
    input.messages = std::move(request.messages);
  }
  // `state` stays in this frame during the wait, which keeps the pipeline alive while its
  // coroutine uses it.
  auto processed = co_await state->pipeline.process(std::move(input));
  if (!processed) {
    log::error(log::kServer, "Pipeline error: {}", processed.error().text());
    // The pipeline fails only when the client went away during it: rather than a copy on every
    // request, the messages are read again on this path.
    if (!model_answers) {
      if (auto again = chat_types::read_request(body)) {
        request.messages = std::move(again->messages);
      }
    }
    if (stream) {
      auto answer =
          co_await stream_upstream(std::move(state), std::move(request), std::move(client_headers));
      co_return RoutedAnswer{std::move(answer), {}};
    }
    auto answer = co_await forward_remote(std::move(state), std::move(request),
                                          std::move(client_headers), ForwardForm::Fallback);
    co_return RoutedAnswer{std::move(answer), {}};
  }

  pipeline::PipelineResult& result = *processed;
  log::info(log::kServer, "Intent: {}, Route: {}, Local: {}",
            intent::to_string(result.intent.intent), intent::to_string(result.route),
            result.is_local);
  // Copied out of the result, so the headers can be built after the result's messages have been
  // moved away.
  const RoutedBy by{result.intent.intent, result.route};
  switch (result.route) {
    case intent::Route::LocalOnly: {
      if (!result.local_commands.empty()) {
        log::info(log::kServer, "Pre-executing {} local commands", result.local_commands.size());
      }
      // Leaves the switch for answer_with_model below; otherwise the fixed answer is given and no
      // model is called.
      if (model_answers) break;
      // The pipeline does not compress on the local-only route, so the estimate covers the
      // messages as the client sent them.
      const std::uint64_t estimate = input_estimate(result.messages);
      state->stats->record_local(estimate);
      const std::string& model = state->config.llm.model;
      // Both forms are built from the same model name and estimate, so the choice of streaming
      // changes only the framing of the answer.
      co_return routed(stream ? event_stream_answer(fixed_local_event_stream(model, estimate))
                              : json_answer(fixed_local_answer(model, estimate)),
                       by, AnsweredBy::Fixed);
    }
    case intent::Route::Cached:
      co_return routed(json_answer(std::string(kCacheAnswer)), by, AnsweredBy::Fixed);
    case intent::Route::LocalThenRemote:
      break;
    // The local model is not tried on this route, even when it is configured to answer.
    case intent::Route::RemoteOnly: {
      request.messages = std::move(result.messages);
      auto remote = co_await answer_remotely(std::move(state), std::move(request),
                                             std::move(client_headers), stream);
      co_return routed(std::move(remote), by, AnsweredBy::Remote);
    }
  }
  // Reached by the local-then-remote route, and by the local-only route when the model answers. In
  // that case the messages were copied for the pipeline, so `request` still holds them as received
  // and `result` holds the pipeline's version.
  if (model_answers) {
    co_return co_await answer_with_model(std::move(state), std::move(request), std::move(result),
                                         std::move(client_headers), stream);
  }
  // Only the local-then-remote route without model answers is left here; it is handled just like
  // remote-only.
  request.messages = std::move(result.messages);
  auto remote = co_await answer_remotely(std::move(state), std::move(request),
                                         std::move(client_headers), stream);
  co_return routed(std::move(remote), by, AnsweredBy::Remote);
}

}  // namespace

boost::asio::awaitable<net::Response> handle_chat_completions(
    std::shared_ptr<const ServerState> state, net::Request request) {
  // The type is checked before the state of the body, so an oversized body of the wrong type is
  // answered with 415, not 413.
  if (!is_json_content_type(request.header("content-type"))) {
    co_return plain_text(415, "Expected request with `Content-Type: application/json`");
  }
  // Parsing goes ahead only for a body that was received whole.
  switch (request.body_status) {
    case net::Request::BodyStatus::TooLarge:
      co_return plain_text(413, "Failed to buffer the request body: length limit exceeded");
    case net::Request::BodyStatus::Failed:
      co_return plain_text(400, "Failed to buffer the request body: " + request.body_error);
    case net::Request::BodyStatus::Complete:
      break;
  }
  // The server reserved spare bytes past the body: the reader reads it in place.
  static_assert(net::kBodySpare >= chat_types::kReadPadding);
  auto chat = chat_types::read_request(request.body, request.body.capacity());
  // The records hold everything the body said; the text would only sit in this frame for as long
  // as the upstream takes to answer.
  std::string().swap(request.body);
  // Text that is not JSON gives 400; other read errors, such as JSON that does not fit the request
  // type, give 422.
  if (!chat) {
    if (chat.error().kind == chat_types::ReadError::Kind::Syntax) {
      co_return plain_text(400,
                           "Failed to parse the request body as JSON: " + chat.error().message);
    }
    co_return plain_text(
        422, "Failed to deserialize the JSON body into the target type: " + chat.error().message);
  }

  // Has to come before the next statement, which moves the headers out of the request.
  const bool bypass = bypass_requested(request);
  net::Headers client_headers = upstream_request_headers(std::move(request.headers));
  // Requests refused above are not counted; bypassed ones are.
  state->requests_processed->increment();
  // Read now because `*chat` is moved into route_request below.
  const bool stream = chat->stream.value_or(false);
  log::info(log::kServer, "Chat completion request: model={}, messages={}, stream={}, bypass={}",
            chat->model, chat->messages.size(), stream, bypass);

  RoutedAnswer routed_answer = co_await route_request(
      std::move(state), std::move(*chat), request.body, std::move(client_headers), bypass);
  // The one place where a failure from any route becomes a response, with the status and content
  // type that to_error_response chooses.
  net::Response response = routed_answer.answer ? std::move(*routed_answer.answer)
                                                : error_answer(routed_answer.answer.error());
  // Appended after the answer's own headers, for successes and failures alike; without a route
  // there is nothing to add.
  response.headers.insert(response.headers.end(), routed_answer.routing.begin(),
                          routed_answer.routing.end());
  co_return response;
}

}  // namespace vestigar::server
