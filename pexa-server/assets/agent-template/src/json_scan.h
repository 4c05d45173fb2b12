// Reading the node input and the model's answer without a JSON library: values are located as raw
// spans of well-formed JSON text (the runner and the endpoint write valid JSON), strings decoded only
// where the host needs their characters, and text escaped where it becomes a JSON string.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "node_out.h"

typedef struct {
  const char* p;
  size_t n;
} span;

static inline int is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static inline size_t skip_ws(span s, size_t i) {
  while (i < s.n && is_ws(s.p[i])) ++i;
  return i;
}

// End (one past) of the value that starts at s.p[i]; s.n when it runs off the end.
static inline size_t value_end(span s, size_t i) {
  if (i >= s.n) return s.n;
  if (s.p[i] == '"') {
    for (++i; i < s.n; ++i) {
      if (s.p[i] == '\\') ++i;
      else if (s.p[i] == '"') return i + 1;
    }
    return s.n;
  }
  if (s.p[i] == '{' || s.p[i] == '[') {
    int depth = 0;
    for (; i < s.n; ++i) {
      char c = s.p[i];
      if (c == '"') {
        i = value_end(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return s.n;
  }
  while (i < s.n && !is_ws(s.p[i]) && s.p[i] != ',' && s.p[i] != '}' && s.p[i] != ']') ++i;
  return i;
}

// The raw value of member `key` of the object `obj`; an empty span when there is none (or obj is no object).
static inline span member(span obj, const char* key) {
  span none = {0, 0};
  size_t klen = strlen(key);
  size_t i = skip_ws(obj, 0);
  if (i >= obj.n || obj.p[i] != '{') return none;
  ++i;
  while (1) {
    i = skip_ws(obj, i);
    if (i >= obj.n || obj.p[i] != '"') return none;
    size_t key_end = value_end(obj, i);
    int match = key_end - i == klen + 2 && memcmp(obj.p + i + 1, key, klen) == 0;
    i = skip_ws(obj, key_end);
    if (i >= obj.n || obj.p[i] != ':') return none;
    i = skip_ws(obj, i + 1);
    size_t v_end = value_end(obj, i);
    if (match) return (span){obj.p + i, v_end - i};
    i = skip_ws(obj, v_end);
    if (i >= obj.n || obj.p[i] != ',') return none;
    ++i;
  }
}

// Element `index` of the array `arr`; an empty span when there is none.
static inline span element(span arr, size_t index) {
  span none = {0, 0};
  size_t i = skip_ws(arr, 0);
  if (i >= arr.n || arr.p[i] != '[') return none;
  i = skip_ws(arr, i + 1);
  if (i < arr.n && arr.p[i] == ']') return none;
  for (size_t k = 0;; ++k) {
    size_t end = value_end(arr, i);
    if (k == index) return (span){arr.p + i, end - i};
    i = skip_ws(arr, end);
    if (i >= arr.n || arr.p[i] != ',') return none;
    i = skip_ws(arr, i + 1);
  }
}

static inline int is_string(span v) { return v.n >= 2 && v.p[0] == '"' && v.p[v.n - 1] == '"'; }
static inline int is_number(span v) { return v.n > 0 && (v.p[0] == '-' || (v.p[0] >= '0' && v.p[0] <= '9')); }

static inline int hex4(const char* p, uint32_t* out) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = p[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= (uint32_t)(c - '0');
    else if (c >= 'a' && c <= 'f') v |= (uint32_t)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= (uint32_t)(c - 'A' + 10);
    else return 0;
  }
  *out = v;
  return 1;
}

static inline size_t put_utf8(char* o, uint32_t cp) {
  if (cp < 0x80) {
    o[0] = (char)cp;
    return 1;
  }
  if (cp < 0x800) {
    o[0] = (char)(0xC0 | cp >> 6);
    o[1] = (char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = (char)(0xE0 | cp >> 12);
    o[1] = (char)(0x80 | (cp >> 6 & 0x3F));
    o[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = (char)(0xF0 | cp >> 18);
  o[1] = (char)(0x80 | (cp >> 12 & 0x3F));
  o[2] = (char)(0x80 | (cp >> 6 & 0x3F));
  o[3] = (char)(0x80 | (cp & 0x3F));
  return 4;
}

// The characters of a JSON string value, decoded into `dst` (at least v.n bytes); returns their length.
// A value that is not a string decodes to nothing.
static inline size_t decode_string(span v, char* dst) {
  if (!is_string(v)) return 0;
  size_t n = 0;
  for (size_t i = 1; i + 1 < v.n; ++i) {
    char c = v.p[i];
    if (c != '\\') {
      dst[n++] = c;
      continue;
    }
    if (++i + 1 >= v.n) break;
    switch (v.p[i]) {
      case 'b': dst[n++] = '\b'; break;
      case 'f': dst[n++] = '\f'; break;
      case 'n': dst[n++] = '\n'; break;
      case 'r': dst[n++] = '\r'; break;
      case 't': dst[n++] = '\t'; break;
      case 'u': {
        uint32_t cp = 0, lo = 0;
        if (i + 4 >= v.n || !hex4(v.p + i + 1, &cp)) return n;
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < v.n && v.p[i + 1] == '\\' && v.p[i + 2] == 'u' &&
            hex4(v.p + i + 3, &lo) && lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        } else if (cp >= 0xD800 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        n += put_utf8(dst + n, cp);
        break;
      }
      default: dst[n++] = v.p[i]; break;
    }
  }
  return n;
}

// Appends `s` to the answer as one JSON string, quotes included.
static inline void put_json_string(const char* s, size_t n) {
  static const char hex[] = "0123456789abcdef";
  put("\"", 1);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      char e[2] = {'\\', (char)c};
      put(e, 2);
    } else if (c == '\n') {
      put("\\n", 2);
    } else if (c == '\r') {
      put("\\r", 2);
    } else if (c == '\t') {
      put("\\t", 2);
    } else if (c < 0x20) {
      char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      put(e, 6);
    } else {
      put((const char*)&s[i], 1);
    }
  }
  put("\"", 1);
}

static inline void put_span(span s) { put(s.p, s.n); }

// Appends `v` as a JSON string: a string value as it stands, any other value as its JSON text.
static inline void put_as_string(span v) {
  if (is_string(v)) put_span(v);
  else put_json_string(v.p, v.n);
}

// Appends the chat messages of the array `messages` ({"role": text, "content": any}; others skipped) as
// {"role", "content"} objects, each preceded by a comma unless *first is set (which it then clears).
static inline void put_messages(span messages, int* first) {
  for (size_t k = 0;; ++k) {
    span m = element(messages, k);
    if (!m.n) break;
    span role = member(m, "role"), content = member(m, "content");
    if (!is_string(role) || !content.n) continue;
    if (!*first) puts_(",");
    *first = 0;
    puts_("{\"role\":");
    put_span(role);
    puts_(",\"content\":");
    put_as_string(content);
    puts_("}");
  }
}
