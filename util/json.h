// A small, strict JSON reader and writer for the admin API and its client.
//
// The server's texts are byte strings (names and messages carry any byte 0x01-0xFF), JSON's
// are Unicode: a string maps code points U+0001-U+00FF to the bytes of the same value, both
// ways. The reader refuses what RFC 8259 refuses, and also U+0000 (texts end there), code
// points above U+00FF (no byte carries them), duplicate member names, nesting deeper than
// JSON_MAX_DEPTH and trailing bytes. The writer emits ASCII only, every other byte as \u00XX,
// so what it writes the reader reads back unchanged.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

#define JSON_MAX_DEPTH 32

namespace json {

enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT };

struct Value {
  Kind kind = NUL;
  bool b = false;
  double n = 0;
  std::string s;
  // An array's values; an object's member values, the names in keys (same order).
  std::vector<Value> items;
  std::vector<std::string> keys;

  // The member of that name of an object, or null (also for any other kind).
  const Value *get(std::string_view name) const;
  // The member's string, or null when it is absent or not a string.
  const std::string *str(std::string_view name) const;
};

// Parses all of text into *out; false with *error set (the offset and what is wrong) when it
// is not one JSON value as above.
bool parse(std::string_view text, Value *out, std::string *error);

// A text as a JSON string, quotes included.
std::string quote(std::string_view bytes);

// Writes one value in order: every begin is matched by its end, a key comes before each
// member's value. Commas are placed by the writer.
class Writer {
 public:
  Writer &begin_object() { return open('{'); }
  Writer &end_object() { return close('}'); }
  Writer &begin_array() { return open('['); }
  Writer &end_array() { return close(']'); }
  Writer &key(std::string_view k);
  Writer &str(std::string_view v);
  Writer &num(long long v);
  Writer &boolean(bool v);
  Writer &null();
  const std::string &text() const { return out_; }

 private:
  Writer &open(char c);
  Writer &close(char c);
  void separate();
  std::string out_;
  // Per open container: whether a value has been written in it.
  std::vector<bool> filled_;
  bool afterkey_ = false;
};

}  // namespace json
