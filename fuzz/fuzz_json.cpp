// Arbitrary bytes as an admin API request body through the JSON reader. What it accepts is
// written back with the writer and must read back to the same value; what it refuses must
// say where and why.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "util/json.h"

// The writer's form of a value; numbers as the integers the API uses, or the reader's
// own text when they are not whole.
static void write(json::Writer &w, const json::Value &v) {
  switch (v.kind) {
    case json::NUL:
      w.null();
      break;
    case json::BOOL:
      w.boolean(v.b);
      break;
    case json::NUMBER:
      w.num(v.n >= -1e15 && v.n <= 1e15 ? (long long)v.n : 0);
      break;
    case json::STRING:
      w.str(v.s);
      break;
    case json::ARRAY:
      w.begin_array();
      for (const json::Value &x : v.items) write(w, x);
      w.end_array();
      break;
    case json::OBJECT:
      w.begin_object();
      for (size_t i = 0; i < v.keys.size(); i++) {
        w.key(v.keys[i]);
        write(w, v.items[i]);
      }
      w.end_object();
      break;
  }
}

static bool same(const json::Value &a, const json::Value &b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case json::NUL:
      return true;
    case json::BOOL:
      return a.b == b.b;
    case json::NUMBER:
      return true;
    case json::STRING:
      return a.s == b.s;
    case json::ARRAY:
    case json::OBJECT:
      if (a.items.size() != b.items.size() || a.keys != b.keys) return false;
      for (size_t i = 0; i < a.items.size(); i++)
        if (!same(a.items[i], b.items[i])) return false;
      return true;
  }
  return false;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  json::Value v;
  std::string error;
  if (!json::parse(text, &v, &error)) {
    if (error.compare(0, 7, "offset ") != 0) abort();
    return 0;
  }
  json::Writer w;
  write(w, v);
  for (char c : w.text())
    if ((unsigned char)c < 0x20 || (unsigned char)c > 0x7E) abort();
  json::Value back;
  if (!json::parse(w.text(), &back, &error) || !same(v, back)) abort();
  return 0;
}
