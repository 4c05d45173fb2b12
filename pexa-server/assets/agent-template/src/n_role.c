// Agent role node: answers {"system_prompt": config.role_prompt}, the agent's soul prompt, as text
// ("" when the config holds none).
#include "node_glue.h"
#include "json_scan.h"

__attribute__((export_name("quorvane:node/node#run"))) uint8_t* run(char* in, size_t in_len) {
  span input = {in, in_len};
  span prompt = member(member(input, "config"), "role_prompt");
  out_reset();
  puts_("{\"system_prompt\":");
  if (prompt.n) put_as_string(prompt);
  else puts_("\"\"");
  puts_("}");
  free(in);
  return node_return(out, out_len);
}
