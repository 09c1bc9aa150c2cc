/*
 * Parses JSON text into a tree of Value nodes and, in the other direction, builds JSON text piece
 * by piece. parse runs a recursive-descent Reader that moves one cursor forward through the text;
 * the first failure records its offset and reason, and false travels back up. Strings hold one
 * byte per character, so code points above U+00FF are refused. Writer appends to one output string
 * and keeps a flag per open container to place the commas; its callers must follow each key with a
 * value and match each open with a close.
 */
#include "util/json.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

namespace json {

// keys and items run in parallel, so the index of a name is the index of its value. Null for a
// missing name and for anything but an object.
const Value *Value::get(std::string_view name) const {
  if (kind != OBJECT) return nullptr;
  for (size_t i = 0; i < keys.size(); i++)
    if (keys[i] == name) return &items[i];
  return nullptr;
}

// A member of another kind gives null just as a missing one does.
const std::string *Value::str(std::string_view name) const {
  const Value *v = get(name);
  return v && v->kind == STRING ? &v->s : nullptr;
}

namespace {

struct Reader {
  std::string_view t;
  size_t at = 0;
  std::string *error;

  bool fail(const char *what) {
    if (error) *error = "offset " + std::to_string(at) + ": " + what;
    return false;
  }
  void blanks() {
    while (at < t.size() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\n' || t[at] == '\r')) at++;
  }
  bool literal(std::string_view word) {
    if (t.substr(at, word.size()) != word) return fail("unknown literal");
    at += word.size();
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(unsigned *v) {
    if (t.size() - at < 4) return fail("short \\u escape");
    *v = 0;
    for (int i = 0; i < 4; i++) {
      int d = hex(t[at++]);
      if (d < 0) return fail("bad \\u escape");
      *v = *v << 4 | (unsigned)d;
    }
    return true;
  }
  // One UTF-8 sequence, validated (no overlong forms, no surrogates, at most U+10FFFF).
  bool utf8(unsigned *cp) {
    unsigned char c = (unsigned char)t[at];
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (c >= 0xF8 || more < 0) return fail("invalid UTF-8");
    // The mask drops the length bits of the lead byte: 0xC3 0xA9 gives 3 << 6 | 0x29 = 0xE9.
    unsigned v = c & (0x3F >> more);
    if (t.size() - at <= (size_t)more) return fail("truncated UTF-8");
    for (int i = 1; i <= more; i++) {
      unsigned char k = (unsigned char)t[at + (size_t)i];
      if ((k & 0xC0) != 0x80) return fail("invalid UTF-8");
      v = v << 6 | (k & 0x3F);
    }
    // The smallest code point for each length: 0xC0 0xAF would decode to 0x2F, below 0x80, and is
    // refused as overlong.
    static const unsigned least[] = {0, 0x80, 0x800, 0x10000};
    if (v < least[more] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
      return fail("invalid UTF-8");
    at += (size_t)more + 1;
    *cp = v;
    return true;
  }
  bool string(std::string *out) {
    at++;  // the opening quote
    for (;;) {
      if (at >= t.size()) return fail("unterminated string");
      unsigned char c = (unsigned char)t[at];
      unsigned cp = 0;
      if (c == '"') {
        at++;
        return true;
      }
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        if (++at >= t.size()) return fail("unterminated string");
        char e = t[at++];
        switch (e) {
          case '"':
            cp = '"';
            break;
          case '\\':
            cp = '\\';
            break;
          case '/':
            cp = '/';
            break;
          case 'b':
            cp = '\b';
            break;
          case 'f':
            cp = '\f';
            break;
          case 'n':
            cp = '\n';
            break;
          case 'r':
            cp = '\r';
            break;
          case 't':
            cp = '\t';
            break;
          case 'u':
            if (!hex4(&cp)) return false;
            // A surrogate pair could only name a code point far above U+00FF.
            if (cp >= 0xD800 && cp <= 0xDFFF) return fail("code point beyond U+00FF");
            break;
          default:
            return fail("bad escape");
        }
      } else if (c < 0x80) {
        cp = c;
        at++;
      } else if (!utf8(&cp)) {
        return false;
      }
      if (cp == 0) return fail("U+0000 in string");
      if (cp > 0xFF) return fail("code point beyond U+00FF");
      out->push_back((char)cp);
    }
  }
  bool digits() {
    size_t from = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') at++;
    return at > from;
  }
  bool number(double *out) {
    size_t from = at;
    if (t[at] == '-') at++;
    // A leading zero stands alone: in 01 the number ends after the 0, and the caller fails at the
    // 1.
    if (at < t.size() && t[at] == '0')
      at++;
    else if (!digits())
      return fail("bad number");
    if (at < t.size() && t[at] == '.') {
      at++;
      if (!digits()) return fail("bad number");
    }
    if (at < t.size() && (t[at] == 'e' || t[at] == 'E')) {
      at++;
      if (at < t.size() && (t[at] == '+' || t[at] == '-')) at++;
      if (!digits()) return fail("bad number");
    }
    // strtod needs a terminated string, which a string_view does not promise.
    std::string s(t.substr(from, at - from));
    *out = strtod(s.c_str(), nullptr);
    // 1e999 becomes infinity and is refused here.
    if (!isfinite(*out)) return fail("number out of range");
    return true;
  }
  // v must be fresh, since arrays and objects append to it. Depth counts open containers only, and
  // its limit bounds the recursion.
  bool value(Value *v, int depth) {
    blanks();
    if (at >= t.size()) return fail("value expected");
    char c = t[at];
    switch (c) {
      case '{':
        return object(v, depth + 1);
      case '[':
        return array(v, depth + 1);
      case '"':
        v->kind = STRING;
        return string(&v->s);
      case 't':
        v->kind = BOOL;
        v->b = true;
        return literal("true");
      case 'f':
        v->kind = BOOL;
        v->b = false;
        return literal("false");
      case 'n':
        v->kind = NUL;
        return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          v->kind = NUMBER;
          return number(&v->n);
        }
        return fail("value expected");
    }
  }
  bool array(Value *v, int depth) {
    if (depth > JSON_MAX_DEPTH) return fail("nested too deeply");
    v->kind = ARRAY;
    at++;
    blanks();
    if (at < t.size() && t[at] == ']') {
      at++;
      return true;
    }
    for (;;) {
      v->items.emplace_back();
      if (!value(&v->items.back(), depth)) return false;
      blanks();
      if (at >= t.size()) return fail("unterminated array");
      if (t[at] == ']') {
        at++;
        return true;
      }
      // A comma demands another element, so [1,] fails in value at the bracket.
      if (t[at++] != ',') return fail("',' or ']' expected");
    }
  }
  bool object(Value *v, int depth) {
    if (depth > JSON_MAX_DEPTH) return fail("nested too deeply");
    v->kind = OBJECT;
    at++;
    blanks();
    if (at < t.size() && t[at] == '}') {
      at++;
      return true;
    }
    for (;;) {
      blanks();
      if (at >= t.size() || t[at] != '"') return fail("member name expected");
      std::string name;
      if (!string(&name)) return false;
      // get finds earlier members only because kind was set to OBJECT before the loop.
      if (v->get(name)) return fail("duplicate member name");
      blanks();
      if (at >= t.size() || t[at++] != ':') return fail("':' expected");
      v->keys.push_back(std::move(name));
      v->items.emplace_back();
      if (!value(&v->items.back(), depth)) return false;
      blanks();
      if (at >= t.size()) return fail("unterminated object");
      if (t[at] == '}') {
        at++;
        return true;
      }
      if (t[at++] != ',') return fail("',' or '}' expected");
    }
  }
};

}  // namespace

// On failure out may hold part of the tree, so use it only after true. error may be null and is
// written only on failure.
bool parse(std::string_view text, Value *out, std::string *error) {
  Reader r{text, 0, error};
  *out = Value();
  if (!r.value(out, 0)) return false;
  r.blanks();
  if (r.at != text.size()) return r.fail("trailing bytes");
  return true;
}

std::string quote(std::string_view bytes) {
  std::string out = "\"";
  for (char ch : bytes) {
    // Plain char may be signed; without the cast 0xE9 could print as ffffffe9.
    unsigned char c = (unsigned char)ch;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    }
  }
  out += '"';
  return out;
}

// Runs before each key and value. A value right after its key gets no comma; otherwise the
// innermost flag tells whether something precedes it. In {"a":1,"b":2} key a sets the flag, 1
// skips the test, and key b finds the flag set and writes the comma.
void Writer::separate() {
  if (afterkey_) {
    afterkey_ = false;
    return;
  }
  if (!filled_.empty()) {
    if (filled_.back()) out_ += ',';
    filled_.back() = true;
  }
}

Writer &Writer::open(char c) {
  // Must come before the push, so that the new container counts as an element of its parent and
  // not of itself.
  separate();
  out_ += c;
  filled_.push_back(false);
  return *this;
}

Writer &Writer::close(char c) {
  out_ += c;
  if (!filled_.empty()) filled_.pop_back();
  return *this;
}

Writer &Writer::key(std::string_view k) {
  separate();
  out_ += quote(k);
  out_ += ':';
  afterkey_ = true;
  return *this;
}

Writer &Writer::str(std::string_view v) {
  separate();
  out_ += quote(v);
  return *this;
}

Writer &Writer::num(long long v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

Writer &Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer &Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

}  // namespace json
