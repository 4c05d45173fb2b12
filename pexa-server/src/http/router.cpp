/*
 * Picks the handler for a request from its method and path, and runs it inside the layers put
 * around it. resolve() turns method and path into a target, check_head() asks the guards and the
 * route's own check with the head alone, and handle() then runs layers and handler; a caller
 * taking the steps singly must keep that order, as handle() asks no guard. A target points into
 * the router's entries, so the router must outlive it.
 */
#include "http/router.hpp"

#include <stdexcept>

#include "common/utf8.hpp"

namespace pexa::http {

namespace {

// Drops one leading slash and never returns an empty list: "/" gives one empty part, and "/a/"
// gives "a" and "", so it is a different path from "/a". The parts are views into `path`.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool method_listed(const std::vector<std::string>& methods, std::string_view m) {
  for (const auto& x : methods)
    if (x == m) return true;
  return false;
}

}  // namespace

std::vector<Router::Segment> Router::parse_pattern(std::string_view pattern) {
  std::vector<Segment> segs;
  for (std::string_view part : split_path(pattern)) {
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}')
      segs.push_back({std::string(part.substr(1, part.size() - 2)), true});
    else
      segs.push_back({std::string(part), false});
  }
  return segs;
}

bool Router::matches(const std::vector<Segment>& segs, const std::vector<std::string_view>& parts) {
  if (segs.size() != parts.size()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].param) {
      // "/a/" does not match "/a/{x}": a parameter needs at least one character.
      if (parts[i].empty()) return false;
    } else if (segs[i].text != parts[i]) {
      return false;
    }
  }
  return true;
}

Router& Router::route(std::string_view methods, std::string_view pattern, Handler handler,
                      RouteOptions options) {
  auto e = std::make_shared<Entry>();
  // Names are split at the commas and kept as written, spaces included.
  while (!methods.empty()) {
    std::size_t comma = methods.find(',');
    e->methods.emplace_back(methods.substr(0, comma));
    methods = comma == std::string_view::npos ? std::string_view{} : methods.substr(comma + 1);
  }
  e->segments = parse_pattern(pattern);
  e->handler = std::move(handler);
  e->options = options;
  routes_.push_back(std::move(e));
  return *this;
}

Router& Router::fallback(Handler handler, RouteOptions options) {
  if (fallback_) throw std::logic_error("router already has a fallback");
  fallback_ = std::make_shared<Entry>();
  fallback_->handler = std::move(handler);
  fallback_->options = options;
  return *this;
}

// Reaches only the routes and fallback present now; a route added later goes without `w`. The
// default layers get it too, so answers for unknown paths pass through the same wrappers.
Router& Router::wrap(Router& r, Wrapper w) {
  for (auto& e : r.routes_) e->layers.push_back(w);
  if (r.fallback_) r.fallback_->layers.push_back(w);
  r.default_layers_.push_back(std::move(w));
  return r;
}

Router& Router::layer(Layer layer) {
  return wrap(*this, {std::make_shared<const Layer>(std::move(layer)), nullptr});
}

Router& Router::guard(HeadCheck check) {
  return wrap(*this, {nullptr, std::make_shared<const HeadCheck>(std::move(check))});
}

// The moved routes keep the layers they already have and gain none of this router's. The other
// router's default layers are dropped.
Router& Router::merge(Router other) {
  for (auto& r : other.routes_) routes_.push_back(std::move(r));
  if (other.fallback_) {
    if (fallback_) throw std::logic_error("both routers have a fallback");
    fallback_ = std::move(other.fallback_);
  }
  return *this;
}

Router::Target Router::resolve(std::string_view method, std::string_view path) const {
  auto parts = split_path(path);
  // Of the patterns that match, the one with a static segment at the first place where they differ.
  const std::vector<Segment>* best = nullptr;
  for (const auto& r : routes_) {
    if (!matches(r->segments, parts)) continue;
    if (best == nullptr) {
      best = &r->segments;
      continue;
    }
    // Both patterns match the path, so they can differ only in where their parameters stand. For
    // "/a/b", "/a/b" beats "/a/{x}" at index 1, whichever was added first.
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (r->segments[i].param != (*best)[i].param) {
        if (!r->segments[i].param) best = &r->segments;
        break;
      }
    }
  }
  Target t;
  if (best == nullptr) {
    if (fallback_) t = target_of(*fallback_);
    return t;
  }
  const Entry* first = nullptr;
  const Entry* head_via_get = nullptr;
  // The method is looked up only among routes of the winning shape, parameter names aside: with
  // GET on "/a/b" and POST on "/a/{x}", a POST to "/a/b" is not allowed.
  for (const auto& r : routes_) {
    if (r->segments.size() != best->size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < best->size(); ++i)
      same = r->segments[i].param == (*best)[i].param &&
             (r->segments[i].param || r->segments[i].text == (*best)[i].text);
    if (!same) continue;
    if (first == nullptr) first = r.get();
    if (method_listed(r->methods, method)) return target_of(*r);
    // Only remembered, so that an explicit HEAD route added later still wins.
    if (method == "HEAD" && head_via_get == nullptr && method_listed(r->methods, "GET"))
      head_via_get = r.get();
  }
  if (head_via_get != nullptr) return target_of(*head_via_get);
  t.kind = Target::Kind::kMethodNotAllowed;
  t.entry = first;
  return t;
}

Router::Target Router::target_of(const Entry& e) {
  Target t;
  t.kind = Target::Kind::kRoute;
  t.entry = &e;
  t.body_limit = e.options.body_limit;
  t.blocking = e.options.blocking;
  // A fallback has no methods listed, so this is false for it.
  t.reads_body = !e.options.no_body && (method_listed(e.methods, "POST") || method_listed(e.methods, "PUT") ||
                                        method_listed(e.methods, "PATCH"));
  if (e.options.too_large) t.too_large = &e.options.too_large;
  return t;
}

// The highest index is outermost: with layers A, B added in that order, B runs first, then A, then
// the handler. `inner` refers to this frame's locals, so a layer must call its Next before it
// returns.
Response Router::run(const LayerList& layers, std::size_t lo, std::size_t n, const Handler& handler,
                     Request& req) {
  while (n > lo && !layers[n - 1].layer) --n;  // guards ran with the head
  if (n == lo) return handler(req);
  auto inner = [&](Request& r) { return run(layers, lo, n - 1, handler, r); };
  return (*layers[n - 1].layer)(req, Next(inner));
}

std::optional<Response> Router::check_head(const Target& target, const Request& head) const {
  const Entry* e = static_cast<const Entry*>(target.entry);
  const LayerList& layers = target.kind == Target::Kind::kNotFound ? default_layers_ : e->layers;
  // The refusal goes out through the layers outside the check that gave it: those above index `lo`.
  auto refuse = [&](std::size_t lo, Response refusal) {
    Request copy = head;
    Handler give = [&refusal](Request&) { return std::move(refusal); };
    return run(layers, lo, layers.size(), give, copy);
  };
  // Outermost guard first. With layer A, guard G, layer B at 0 to 2, a refusal by G starts at `lo`
  // 2: B sees it, A does not.
  for (std::size_t i = layers.size(); i-- > 0;) {
    if (!layers[i].guard) continue;
    if (auto refusal = (*layers[i].guard)(head)) return refuse(i + 1, std::move(*refusal));
  }
  // Guards also cover unknown paths and wrong methods; the route's own check needs a route.
  if (target.kind != Target::Kind::kRoute) return std::nullopt;
  if (e->options.head_check)
    if (auto refusal = e->options.head_check(head)) return refuse(0, std::move(*refusal));
  return std::nullopt;
}

Response Router::handle(const Target& target, Request& req) const {
  static const Handler kNotFound = [](Request&) { return empty(Status::not_found); };
  static const Handler kNotAllowed = [](Request&) { return empty(Status::method_not_allowed); };
  const Entry* e = static_cast<const Entry*>(target.entry);
  switch (target.kind) {
    case Target::Kind::kNotFound:
      return run(default_layers_, 0, default_layers_.size(), kNotFound, req);
    case Target::Kind::kMethodNotAllowed:
      return run(e->layers, 0, e->layers.size(), kNotAllowed, req);
    case Target::Kind::kRoute:
      break;
  }
  // A routed pattern has at least one segment, so none marks the fallback.
  if (e->segments.empty()) return run(e->layers, 0, e->layers.size(), e->handler, req);  // fallback
  // Runs innermost, so layers see the request before its parameters are set, and the 400 goes out
  // through them. `r.path` must still have the segments that resolve() matched, since `parts` is
  // indexed unchecked. Splitting comes before decoding: "a%2Fb" stays one parameter, "a/b".
  Handler with_params = [e](Request& r) -> Response {
    auto parts = split_path(r.path);
    r.params.clear();
    for (std::size_t i = 0; i < e->segments.size(); ++i) {
      if (!e->segments[i].param) continue;
      auto decoded = percent_decode(parts[i]);
      if (!decoded || !utf8::valid(*decoded))
        return text(Status::bad_request, "Invalid URL: path parameter `" + e->segments[i].text +
                                             "` is not valid percent-encoded UTF-8");
      r.params.emplace_back(e->segments[i].text, std::move(*decoded));
    }
    return e->handler(r);
  };
  return run(e->layers, 0, e->layers.size(), with_params, req);
}

Response Router::handle(Request& req) const {
  Target target = resolve(req.method(), req.path);
  if (auto refusal = check_head(target, req)) return std::move(*refusal);
  return handle(target, req);
}

}  // namespace pexa::http
