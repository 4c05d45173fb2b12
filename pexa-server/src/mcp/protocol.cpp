/*
 * Turns one JSON-RPC request into its reply envelope. handle_request picks the fields out of the
 * request, branches on the method name and wraps what comes back with success or error_reply;
 * "initialize" builds its text from the catalog's package list, and "tools/call" goes through
 * dispatch and tool_call_result. A failed tool is still a result, marked isError, while an
 * unsupported method or a thrown exception becomes a JSON-RPC error. Nothing is kept here between
 * requests, so no method depends on an earlier "initialize".
 */
#include "mcp/protocol.hpp"

#include <exception>

#include "mcp/dispatch.hpp"
#include "mcp/tool_defs.hpp"
#include "mcp/unicode_text.hpp"

namespace pexa::mcp {

namespace {

constexpr std::string_view kHeader = "PEXA — домашний агент-монтажёр. Установленные QAC:\n";
constexpr std::string_view kHasPackages = "Детали нод читай тулами read_doc/get_docs.";
constexpr std::string_view kNoPackages = "QAC: 0 — установите из маркета.";
constexpr std::string_view kToolParagraph =
    "Безопасные тулы (только чтение): list_qacs, open_canvas, read_doc, get_docs, get_node_config, "
    "list_fund_nodes. Конструктор канвы (пиши только по задаче юзера): add_node, connect, disconnect, "
    "set_node_config, set_entry_points, set_positions, create_canvas. delete_canvas удаляет канву — "
    "подтверди у "
    "юзера. run_canvas исполняет канву (может иметь побочные эффекты).";

Json success(const Json& id, Json result) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Json initialize_result(const McpCatalog& catalog) {
  // A package list that fails counts as empty, so "initialize" still succeeds and its text takes
  // the kNoPackages line.
  auto list = list_qacs(catalog);
  std::vector<QacFacts> facts = list ? qac_facts(*list) : std::vector<QacFacts>{};
  return {{"capabilities", {{"tools", Json::object()}}},
          {"instructions", instructions_text(facts)},
          {"protocolVersion", kProtocolVersion},
          {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
}

// A missing or non-string name reaches dispatch as an empty string, and arguments of any JSON type
// pass on unchanged, so judging both is left to dispatch.
Json tools_call(const McpCatalog& catalog, const Json& params) {
  std::string name;
  Json arguments = Json::object();
  if (params.is_object()) {
    auto n = params.find("name");
    if (n != params.end() && n->is_string()) name = n->get<std::string>();
    auto a = params.find("arguments");
    if (a != params.end()) arguments = *a;
  }
  return tool_call_result(dispatch(catalog, name, arguments));
}

}  // namespace

Json tool_call_result(ToolOutcome outcome) {
  if (!outcome) {
    return {{"content", {{{"type", "text"}, {"text", outcome.error()}}}}, {"isError", true}};
  }
  Json result = {{"content", {{{"type", "text"}, {"text", json::compact(*outcome)}}}}};
  // Moved out only after the text above was made from it. Arrays and scalars go as text alone.
  if (outcome->is_object()) result["structuredContent"] = std::move(*outcome);
  return result;
}

std::vector<QacFacts> qac_facts(const std::vector<QacEntry>& entries) {
  std::vector<QacFacts> out;
  out.reserve(entries.size());
  for (const QacEntry& e : entries) out.push_back({e.id, e.title, e.version, count_fund_nodes(e.dir)});
  return out;
}

std::string cut_instructions(std::string text, std::size_t limit) {
  std::string_view head = first_code_points(text, limit);
  // Both sizes are in bytes, and they are equal only when nothing was cut.
  if (head.size() == text.size()) return text;
  // With limit 5, "Ab. cd" gives the head "Ab. c"; its last "." is at 2, so "Ab." is returned.
  std::size_t stop = head.rfind('.');
  return std::string(stop == std::string_view::npos ? head : head.substr(0, stop + 1));
}

std::string instructions_text(const std::vector<QacFacts>& packages) {
  std::string text(kHeader);
  for (const QacFacts& p : packages) {
    text += p.id + " — " + p.title + " v" + p.version + ": " + std::to_string(p.nodes) + " нод.\n";
  }
  text += packages.empty() ? kNoPackages : kHasPackages;
  text += "\n";
  // The tool paragraph comes last, so a long package list makes the cut take it away first.
  text += kToolParagraph;
  return cut_instructions(std::move(text));
}

Json error_reply(const Json& id, int code, const std::string& message) {
  return {{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

std::optional<Json> handle_request(const McpCatalog& catalog, const Json& request) {
  // These defaults stand for missing fields: a request that is no object ends as "method not
  // supported: " with a null id.
  Json id = nullptr;
  std::string method;
  Json params = Json::object();
  if (request.is_object()) {
    if (auto it = request.find("id"); it != request.end()) id = *it;
    if (auto it = request.find("method"); it != request.end() && it->is_string())
      method = it->get<std::string>();
    if (auto it = request.find("params"); it != request.end()) params = *it;
  }
  // A request handler is a boundary: nothing thrown below may end the server.
  try {
    if (method == "ping") return success(id, Json::object());
    if (method == "initialize") return success(id, initialize_result(catalog));
    if (method == "notifications/initialized") return std::nullopt;
    if (method == "tools/list") return success(id, {{"tools", tool_defs()}});
    if (method == "tools/call") return success(id, tools_call(catalog, params));
    return error_reply(id, kMethodError, "method not supported: " + method);
  } catch (const std::exception& e) {
    return error_reply(id, kMethodError, std::string("internal error: ") + e.what());
  }
}

}  // namespace pexa::mcp
