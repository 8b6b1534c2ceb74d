// JSON strings for every answer: one escaper, so that all answers agree byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orbisca::utils {

// Appends text as a JSON string, quotes included. Besides '"', '\' and the control
// characters (\n, \r and \t short, the others as \u00XX), "<", ">", "&" and the line and
// paragraph separators U+2028/U+2029 are escaped, so that an answer stays inert inside HTML
// and JavaScript. Other non-ASCII text stays UTF-8 as it is; a byte that starts no
// well-formed UTF-8 sequence becomes \ufffd.
void AppendJSONString(std::string& out, std::string_view text);

// Number of leading bytes of text that are ASCII and need no escape.
size_t JSONPlainRun(const char* text, size_t n);

// Writes JSON text at the end of a string through a cursor: the string is grown ahead of
// the writes (Room) and cut back to what was written by Finish or the destructor, so that
// each write is a plain store after one room check. The string must not be used otherwise
// until then.
class JSONOut {
 public:
  explicit JSONOut(std::string& s) : s_(s), p_(s.data() + s.size()), end_(p_) {}
  JSONOut(const JSONOut&) = delete;
  JSONOut& operator=(const JSONOut&) = delete;
  ~JSONOut() { Finish(); }

  // Room for n more bytes at the cursor.
  void Room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
  }
  // Capacity for about n more bytes, allocated at once; Room still comes before writes.
  void Reserve(size_t n);
  // The Put* calls need the room for what they write.
  void Put(char c) { *p_++ = c; }
  void Put(std::string_view s) {
    Copy(p_, s.data(), s.size());
    p_ += s.size();
  }
  // Decimal digits, at most 20 bytes.
  void PutInt(int64_t v) {
    if (static_cast<uint64_t>(v) < 10) {  // one digit: the many zeros of unset times
      *p_++ = static_cast<char>('0' + v);
    } else if (v < 0) {
      *p_++ = '-';
      PutUint(0 - static_cast<uint64_t>(v));
    } else {
      PutUint(static_cast<uint64_t>(v));
    }
  }
  void PutUint(uint64_t v);

  // The room checks included.
  void Text(std::string_view s) {
    if (s.empty()) return;
    Room(s.size());
    Put(s);
  }
  void String(std::string_view s);  // as AppendJSONString
  void Int(int64_t v) {
    Room(20);
    PutInt(v);
  }

  // Bytes of the string up to the cursor.
  size_t Size() const { return static_cast<size_t>(p_ - s_.data()); }

  // Cuts the string to what was written; writing may go on afterwards.
  void Finish() {
    s_.resize(static_cast<size_t>(p_ - s_.data()));
    end_ = p_ = s_.data() + s_.size();
  }

 private:
  // Short copies (keys, most texts) as a few plain moves instead of a call.
  static void Copy(char* to, const char* from, size_t n) {
    if (n >= 8 && n <= 16) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n) {
      std::memcpy(to, from, n);
    }
  }
  void Grow(size_t n);
  // The escape of the byte or sequence at s[i], which JSONPlainRun stopped at; returns
  // the bytes it stands for (a valid sequence of another character stays as it is).
  size_t Special(std::string_view s, size_t i);

  std::string& s_;
  char* p_;
  char* end_;
};

}  // namespace orbisca::utils
