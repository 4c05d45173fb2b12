// Agent chat node: sends the system prompt, the context messages and the user's message to the
// OpenAI-compatible chat-completions endpoint of its config and answers {"reply", "model", "tokens_in",
// "tokens_out"}. The request goes through http-host, so the node's `allowed_hosts` confine it. Without an
// endpoint, or when the endpoint fails, the reply says so; it is never made up.
//
// Config: `endpoint` (the chat-completions URL, or a base URL such as http://host/v1 to which
// "/chat/completions" is added), `model`, optional `api_key` (sent as a bearer token) and `temperature`.
#include "node_glue.h"
#include "node_host.h"
#include "json_scan.h"

static const char kNoProvider[] =
    "Поставщик модели не настроен: укажите в настройках узла n_chat адрес OpenAI-совместимого API "
    "(endpoint) и, если нужно, ключ (api_key).";

// A decoded config string, owned by the caller (free it); NULL with *n = 0 when absent or empty.
static char* config_text(span config, const char* key, size_t* n) {
  span v = member(config, key);
  *n = 0;
  if (!is_string(v) || v.n == 2) return NULL;
  char* s = malloc(v.n);
  if (!s) __builtin_trap();
  *n = decode_string(v, s);
  return s;
}

static int ends_with(const char* s, size_t n, const char* tail) {
  size_t t = strlen(tail);
  return n >= t && memcmp(s + n - t, tail, t) == 0;
}

static void answer_text(const char* prefix, const char* detail, size_t detail_len, span model) {
  size_t plen = strlen(prefix);
  char* text = malloc(plen + detail_len + 1);
  if (!text) __builtin_trap();
  memcpy(text, prefix, plen);
  memcpy(text + plen, detail, detail_len);
  puts_("{\"reply\":");
  put_json_string(text, plen + detail_len);
  free(text);
  if (model.n) {
    puts_(",\"model\":");
    put_as_string(model);
  }
  puts_("}");
}

__attribute__((export_name("quorvane:node/node#run"))) uint8_t* run(char* in, size_t in_len) {
  span input = {in, in_len};
  span config = member(input, "config");
  span model = member(config, "model");
  out_reset();

  size_t endpoint_n = 0, key_n = 0;
  char* endpoint = config_text(config, "endpoint", &endpoint_n);
  if (!endpoint) {
    answer_text(kNoProvider, "", 0, model);
    free(in);
    return node_return(out, out_len);
  }
  // The URL: the endpoint itself when it names chat/completions, else the base with the path added.
  while (endpoint_n > 0 && endpoint[endpoint_n - 1] == '/') --endpoint_n;
  const char* path = ends_with(endpoint, endpoint_n, "/chat/completions") ? "" : "/chat/completions";
  size_t url_n = endpoint_n + strlen(path);
  char* url = malloc(url_n);
  if (!url) __builtin_trap();
  memcpy(url, endpoint, endpoint_n);
  memcpy(url + endpoint_n, path, strlen(path));
  free(endpoint);

  // The request body, built in the answer buffer and then taken from it.
  span system_prompt = member(input, "system_prompt");
  span context = member(input, "context");
  span message = member(input, "message");
  span temperature = member(config, "temperature");
  puts_("{\"model\":");
  if (model.n) put_as_string(model);
  else puts_("\"\"");
  puts_(",\"messages\":[");
  int first = 1;
  if (system_prompt.n && !(is_string(system_prompt) && system_prompt.n == 2)) {
    puts_("{\"role\":\"system\",\"content\":");
    put_as_string(system_prompt);
    puts_("}");
    first = 0;
  }
  put_messages(context, &first);
  if (!first) puts_(",");
  puts_("{\"role\":\"user\",\"content\":");
  if (message.n) put_as_string(message);
  else puts_("\"\"");
  puts_("}]");
  if (is_number(temperature)) {
    puts_(",\"temperature\":");
    put_span(temperature);
  }
  puts_(",\"stream\":false}");
  char* body = out;
  size_t body_n = out_len;

  char* key = config_text(config, "api_key", &key_n);
  char* auth = NULL;
  str_t headers[4] = {{"content-type", 12}, {"application/json", 16}, {"authorization", 13}, {NULL, 0}};
  size_t header_pairs = 1;
  if (key) {
    auth = malloc(key_n + 7);
    if (!auth) __builtin_trap();
    memcpy(auth, "Bearer ", 7);
    memcpy(auth + 7, key, key_n);
    headers[3] = (str_t){auth, key_n + 7};
    header_pairs = 2;
    free(key);
  }
  uint8_t ret[16] __attribute__((aligned(4)));
  http_request("POST", 4, url, url_n, headers, header_pairs, 1, body, body_n, ret);
  free(url);
  free(auth);
  out_reset();
  free(body);

  if (ret[0]) {
    str_t e;
    memcpy(&e, ret + 4, sizeof e);
    answer_text("Ошибка поставщика модели: ", e.ptr, e.len, model);
    drop_str(e);
  } else {
    str_t got;
    memcpy(&got, ret + 8, sizeof got);
    span response = {got.ptr, got.len};
    span content = member(member(element(member(response, "choices"), 0), "message"), "content");
    if (!is_string(content)) {
      size_t shown = got.len < 300 ? got.len : 300;
      answer_text("Ошибка поставщика модели: ответ без choices[0].message.content: ", got.ptr, shown, model);
    } else {
      span usage = member(response, "usage");
      span tokens_in = member(usage, "prompt_tokens"), tokens_out = member(usage, "completion_tokens");
      span answered_model = member(response, "model");
      puts_("{\"reply\":");
      put_span(content);
      if (answered_model.n || model.n) {
        puts_(",\"model\":");
        put_as_string(answered_model.n ? answered_model : model);
      }
      if (is_number(tokens_in)) {
        puts_(",\"tokens_in\":");
        put_span(tokens_in);
      }
      if (is_number(tokens_out)) {
        puts_(",\"tokens_out\":");
        put_span(tokens_out);
      }
      puts_("}");
    }
    drop_str(got);
  }
  free(in);
  return node_return(out, out_len);
}
