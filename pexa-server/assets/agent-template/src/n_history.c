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
  put_messages(messages, &first);
  puts_("]}");
  free(in);
  return node_return(out, out_len);
}
