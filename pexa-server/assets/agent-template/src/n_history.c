// Agent history node: answers {"context": [...]}, the conversation that precedes the user's message:
// the chat messages ({"role", "content"}) of its config's `messages`, in order, [] when there are none.
#include "node_glue.h"
#include "json_scan.h"

__attribute__((export_name("quorvane:node/node#run"))) uint8_t* run(char* in, size_t in_len) {
  span input = {in, in_len};
  span messages = member(member(input, "config"), "messages");
  out_reset();
  puts_("{\"context\":[");
  int first = 1;
  for (size_t k = 0;; ++k) {
    span m = element(messages, k);
    if (!m.n) break;
    span role = member(m, "role"), content = member(m, "content");
    if (!is_string(role) || !content.n) continue;
    if (!first) puts_(",");
    first = 0;
    puts_("{\"role\":");
    put_span(role);
    puts_(",\"content\":");
    put_as_string(content);
    puts_("}");
  }
  puts_("]}");
  free(in);
  return node_return(out, out_len);
}
