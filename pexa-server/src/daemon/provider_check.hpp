// The editor's provider check: asks a model provider for its models with the address and key the
// user entered in a provider node. "ollama" is asked GET {baseUrl}/api/tags; any other provider the
// OpenAI-compatible GET {baseUrl}/models with the key as a bearer token. The key never reaches a log.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace pexa::daemon {

inline constexpr std::chrono::milliseconds kProviderTimeout{10'000};
inline constexpr std::size_t kProviderAnswerLimit = 1024 * 1024;

struct ProviderCheck {
  bool ok = false;
  std::vector<std::string> models;
  std::string error;  // empty when ok
};

ProviderCheck check_provider(const std::string& base_url, const std::string& api_key,
                             const std::string& provider,
                             std::chrono::milliseconds timeout = kProviderTimeout);

// POST /api/pro/provider-llm/test and /api/pro/provider-embed/test with {baseUrl, apiKey, provider}:
// {error, models, ok}, status 200 for every outcome of the check, 400 for a body that is not a JSON
// object.
http::Response provider_test_route(http::Request& req);

}  // namespace pexa::daemon
