// The daemon's route table: routes by method and path with {parameters}, per-route body limits and
// executors, a fallback for unrouted paths and middleware layers.
//
// Later parts of the daemon add their routes to a Router and merge it into the daemon's router:
//
//   http::Router r;
//   r.route("GET", "/api/ui/qacs/{qac_id}/stats", handler);
//   r.route("POST", "/api/ui/qacs/{qac_id}/run", run_handler, {.blocking = true});
//   full.merge(std::move(r));
//
// A handler runs on the I/O worker of its connection unless its route is `blocking` (anything that may
// take long: canvas runs, outside requests, file system walks), which moves it to the blocking-task
// pool. A slow handler left on an I/O worker holds up every other connection of that worker.
//
// Refusing before the body is read. Everything that can refuse a request from its head alone runs
// once the head has arrived, before the server reads (and holds) the body:
//   1. the router's guards (`Router::guard`), outermost first: the loopback Host check, the
//      cross-origin refusal;
//   2. the route's own `head_check` (RouteOptions), for instance an Origin check or a bearer token;
//   3. the body limit against Content-Length (413), on routes that read a body.
// A refusal passes through the layers outside the check that gave it (CORS headers, the access
// log) and the connection closes without reading the body. A route declares its own check:
//
//   r.route("POST", "/api/fs/write", write_handler, {.blocking = true, .head_check = require_token});
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace pexa::http {

using Handler = std::function<Response(Request&)>;

// The rest of the chain as a layer sees it; valid only during the layer's call.
class Next {
 public:
  template <class F>
  Next(const F& f)
      : obj_(&f),
        call_([](const void* o, Request& r) { return (*static_cast<const F*>(o))(r); }) {}  // NOLINT
  Response operator()(Request& r) const { return call_(obj_, r); }

 private:
  const void* obj_;
  Response (*call_)(const void*, Request&);
};
// A layer sees the request before the inner handler and the response after it.
using Layer = std::function<Response(Request&, const Next&)>;

// A check of the request head (method, target, headers; the body is empty, not read yet): nullopt
// lets the request go on, an answer refuses it.
using HeadCheck = std::function<std::optional<Response>(const Request&)>;

struct RouteOptions {
  std::size_t body_limit = kDefaultBodyLimit;
  // The answer to a body over `body_limit`; the framework's 413 when empty.
  std::function<Response()> too_large = nullptr;
  bool blocking = false;
  // The route's own check of the head, after the router's guards.
  HeadCheck head_check = nullptr;
  // A POST, PUT or PATCH route whose handler takes no body. Such routes, those of GET, HEAD and DELETE
  // only, the fallback and the built-in 404 and 405 leave a body unread whatever its size (never a
  // 413) and close the connection after their answer.
  bool no_body = false;
};

class Router {
 public:
  // `methods` is one method or several joined by ",", e.g. "GET,POST".
  Router& route(std::string_view methods, std::string_view pattern, Handler handler,
                RouteOptions options = {});
  // Answers every path that no route takes (any method).
  Router& fallback(Handler handler, RouteOptions options = {});
  // Wraps every route and the fallback registered so far (and the built-in 404 when there is no
  // fallback). Later layers are outside earlier ones.
  Router& layer(Layer layer);
  // Like layer(), for a check that needs only the head: it runs before the body is read, at its
  // place among the layers.
  Router& guard(HeadCheck check);
  // Takes over the other router's routes, fallback and layers. At most one of the two may have a
  // fallback.
  Router& merge(Router other);

  // What a request resolves to, known once the head has arrived.
  struct Target {
    enum class Kind { kRoute, kMethodNotAllowed, kNotFound };
    Kind kind = Kind::kNotFound;
    const void* entry = nullptr;  // the route, or the route of the path for kMethodNotAllowed
    std::size_t body_limit = kDefaultBodyLimit;
    bool blocking = false;
    bool reads_body = false;
    const std::function<Response()>* too_large = nullptr;  // set when the route has its own answer
  };
  Target resolve(std::string_view method, std::string_view path) const;
  // The head-time checks of the resolved route (guards, head_check; not the body limit): nullopt to
  // go on and read the body, else the refusal, already through the layers outside the check that
  // refused.
  std::optional<Response> check_head(const Target& target, const Request& head) const;
  // Runs the resolved route with its layers (guards are not run again). Fills `req.params`.
  Response handle(const Target& target, Request& req) const;
  // resolve + check_head + handle, for callers that have the whole request at hand.
  Response handle(Request& req) const;

 private:
  // A layer or a guard, at its place in the wrapping order.
  struct Wrapper {
    std::shared_ptr<const Layer> layer;
    std::shared_ptr<const HeadCheck> guard;
  };
  using LayerList = std::vector<Wrapper>;
  struct Segment {
    std::string text;
    bool param = false;
  };
  struct Entry {
    std::vector<std::string> methods;
    std::vector<Segment> segments;
    Handler handler;
    RouteOptions options;
    LayerList layers;  // innermost first
  };
  static std::vector<Segment> parse_pattern(std::string_view pattern);
  static bool matches(const std::vector<Segment>& segs, const std::vector<std::string_view>& parts);
  // Runs the layers with indexes in [lo, n), the one at n - 1 outermost, around `handler`.
  static Response run(const LayerList& layers, std::size_t lo, std::size_t n, const Handler& handler,
                      Request& req);
  static Router& wrap(Router& r, Wrapper w);
  static Target target_of(const Entry& e);

  std::vector<std::shared_ptr<Entry>> routes_;
  std::shared_ptr<Entry> fallback_;
  LayerList default_layers_;  // around the built-in 404 when there is no fallback
};

}  // namespace pexa::http
