/*
 * Asks a model provider for its model list and folds each outcome into a ProviderCheck.
 * provider_test_route takes the fields from the request body and hands them to check_provider,
 * which validates the address, sends one GET and tests the answer in order: transport, status,
 * body, JSON, list. The first test that fails supplies the error text, so a later test can rely on
 * the earlier ones.
 */
#include "daemon/provider_check.hpp"

#include "account/http_fetch.hpp"
#include "common/ascii.hpp"
#include "common/json.hpp"
#include "redirect/redirect_policy.hpp"

namespace pexa::daemon {

namespace {

using json::Json;

// A missing member and one that is no string both read as empty, so a numeric apiKey counts as no
// key.
std::string text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The names of the listed models: Ollama's {"models": [{"name"}]}, the OpenAI-compatible
// {"data": [{"id"}]}; none when the answer holds no such list.
std::optional<std::vector<std::string>> model_names(const Json& answer) {
  const Json* list = nullptr;
  if (answer.is_array()) {
    list = &answer;
  } else if (answer.is_object()) {
    // A bare array is accepted above; in an object "data" is tried before "models", and a key
    // whose value is no array is passed over.
    for (const char* key : {"data", "models"}) {
      auto it = answer.find(key);
      if (it != answer.end() && it->is_array()) {
        list = &*it;
        break;
      }
    }
  }
  if (!list) return std::nullopt;
  std::vector<std::string> names;
  for (const Json& item : *list) {
    if (item.is_string()) {
      names.push_back(item.get<std::string>());
      continue;
    }
    if (!item.is_object()) continue;
    // The first non-empty text names the model, and an item with none is dropped:
    // [{"id":"","name":"a"},"b",7] gives "a" and "b". An empty list still returns a value, so the
    // check succeeds with no models.
    for (const char* key : {"id", "name", "model"}) {
      std::string name = text_member(item, key);
      if (!name.empty()) {
        names.push_back(std::move(name));
        break;
      }
    }
  }
  return names;
}

ProviderCheck failed(std::string error) { return ProviderCheck{false, {}, std::move(error)}; }

}  // namespace

ProviderCheck check_provider(const std::string& base_url, const std::string& api_key,
                             const std::string& provider, std::chrono::milliseconds timeout) {
  const std::string lower = ascii::lower(base_url);
  if (!(lower.starts_with("http://") || lower.starts_with("https://")) || !redirect::origin_of(base_url))
    return failed("baseUrl must be an http or https address");
  std::string base = base_url;
  while (base.ends_with('/')) base.pop_back();
  const bool ollama = provider == "ollama";
  account::FetchRequest req("GET", base + (ollama ? "/api/tags" : "/models"), timeout);
  req.header("Accept", "application/json");
  if (!api_key.empty()) req.header("Authorization", "Bearer " + api_key);

  using Failure = account::FetchError::Kind;
  auto got = account::fetch_text(req, kProviderAnswerLimit);
  if (!got) {
    if (got.error().kind == Failure::TimedOut)
      return failed("no answer from " + req.url + " within " + std::to_string(timeout.count() / 1000) + " s");
    return failed("cannot reach the provider: " + got.error().message());
  }
  const long status = got->head.status;
  // The status is judged before read_error, so a refusal whose body also broke off is still
  // reported as a refusal.
  if (status == 401 || status == 403)
    return failed("the provider refused the API key (HTTP " + std::to_string(status) + ")");
  if (status >= 400)
    return failed("the provider answered HTTP " + std::to_string(status) + " for " + req.url);
  if (got->read_error) {
    if (got->read_error->kind == Failure::TooLarge)
      return failed("the provider's answer is larger than 1 MiB");
    return failed("the provider's answer broke off: " + got->read_error->message());
  }
  // An absent body is parsed as empty text, which is not JSON, and so ends in the error below.
  auto answer = json::parse(got->body.value_or(""));
  if (!answer) return failed("the provider's answer is not JSON");
  auto names = model_names(*answer);
  if (!names) return failed("the provider's answer lists no models");
  return ProviderCheck{true, std::move(*names), {}};
}

http::Response provider_test_route(http::Request& req) {
  // Both the early exits and the real check answer through this lambda, so the three keys are
  // present each time and error is null exactly when ok is true.
  auto answer = [](http::Status status, const ProviderCheck& c) {
    Json models = Json::array();
    for (const std::string& m : c.models) models.push_back(m);
    return http::json(
        status,
        Json{{"error", c.ok ? Json(nullptr) : Json(c.error)}, {"models", std::move(models)}, {"ok", c.ok}});
  };
  auto body = json::parse(req.body());
  if (!body || !body->is_object())
    return answer(http::Status::bad_request, failed("the body must be a JSON object"));
  const std::string base = text_member(*body, "baseUrl");
  if (base.empty()) return answer(http::Status::ok, failed("baseUrl is empty"));
  std::string provider = text_member(*body, "provider");
  // A missing or non-string provider is treated as "ollama", which decides the path that is asked.
  if (provider.empty()) provider = "ollama";
  return answer(http::Status::ok, check_provider(base, text_member(*body, "apiKey"), provider));
}

}  // namespace pexa::daemon
