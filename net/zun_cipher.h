// The arithmetic of the zones' cipher, shared by enc_zun and the test zones that speak
// it: a key table generated from the exchanged key and a chained XOR over 32-bit words.
#pragma once

#include <stdint.h>

namespace zun {

constexpr int TABLEENTRIES = 260;
constexpr int TABLEWORDS = TABLEENTRIES / 2;

struct Key {
  int32_t key;
  uint16_t table[TABLEENTRIES];
};

// The missing bytes of a last partial word read as zero.
inline uint32_t load_word(const unsigned char *p, int avail) {
  uint32_t w = 0;
  for (int i = 0; i < 4 && i < avail; i++) w |= static_cast<uint32_t>(p[i]) << (8 * i);
  return w;
}

inline void store_word(unsigned char *p, int avail, uint32_t w) {
  for (int i = 0; i < 4 && i < avail; i++) p[i] = static_cast<unsigned char>(w >> (8 * i));
}

// Packets longer than the table covers reuse it from its start, so every byte past
// the clear header is transformed and both directions stay inverse.
inline uint32_t table_word(const Key &k, int j) {
  j %= TABLEWORDS;
  size_t at = 2 * static_cast<size_t>(j);
  return static_cast<uint32_t>(k.table[at]) | static_cast<uint32_t>(k.table[at + 1]) << 16;
}

inline void prepare(Key &k, int32_t key) {
  k.key = key;
  if (key == 0) return;
  int32_t s = key;
  for (int i = 0; i < TABLEENTRIES; i++) {
    // Schrage's method for the minimal-standard generator; only a negative first
    // key reaches the floor correction.
    int64_t t = (static_cast<int64_t>(s) * 2202930015LL) >> 48;
    if (t < 0) t -= 1;
    uint32_t next = static_cast<uint32_t>(s % 127773) * 16807u -
                    static_cast<uint32_t>(static_cast<int32_t>(t)) * 2836u + 123u;
    s = static_cast<int32_t>(next);
    if (s <= 0) s = static_cast<int32_t>(static_cast<uint32_t>(s) + 2147483647u);
    k.table[i] = static_cast<uint16_t>(s & 0xFFFF);
  }
}

// A core packet keeps its two header bytes in clear, a billing message its type.
inline int data_offset(const unsigned char *data) {
  return data[0] == 0x00 ? 2 : 1;
}

inline void encipher(const Key &key, unsigned char *data, int len) {
  uint32_t k = static_cast<uint32_t>(key.key);
  if (k == 0) return;
  for (int pos = data_offset(data), j = 0; pos < len; pos += 4, j++) {
    uint32_t w = load_word(data + pos, len - pos);
    k = k ^ table_word(key, j) ^ w;
    store_word(data + pos, len - pos, k);
  }
}

inline void decipher(const Key &key, unsigned char *data, int len) {
  uint32_t k = static_cast<uint32_t>(key.key);
  if (k == 0) return;
  for (int pos = data_offset(data), j = 0; pos < len; pos += 4, j++) {
    uint32_t c = load_word(data + pos, len - pos);
    store_word(data + pos, len - pos, k ^ table_word(key, j) ^ c);
    k = c;
  }
}

}  // namespace zun
