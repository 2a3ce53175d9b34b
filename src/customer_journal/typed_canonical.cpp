/*
 * Encodes a JSON value as a typed, self-delimiting ASCII token stream and either feeds it to a
 * SHA-256 stream or collects it as text. encode walks the value recursively and writes each token
 * through a Sink, which batches tokens in a 4096-byte buffer before passing them to emit.
 * DigestSink hands those bytes to the digest and TextSink appends them to a string. A caller must
 * flush the sink after encode, or the last buffered bytes never reach their target. Numbers are
 * written as the bits of a double, strings as hex bytes, and object members in sorted key order.
 */
#include "customer_journal/typed_canonical.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "customer_journal/json_values.hpp"

namespace norva::customer {
namespace {

using json::Json;

constexpr char kHex[] = "0123456789abcdef";
// 2^53 - 1, the largest integer up to which every integer is exactly representable as a double.
constexpr double kMaxSafeInteger = 9007199254740991.0;

// Collects tokens in a small buffer and hands it on in pieces, so the digest sees few
// large updates and the encoding is never held whole.
class Sink {
 public:
  virtual ~Sink() = default;
  void put(std::string_view text) {
    // Flushing first keeps the bytes in order whenever the new text would not fit behind what is
    // already buffered.
    if (used_ + text.size() > sizeof buffer_) flush();
    // Text longer than the whole 4096-byte buffer goes straight to emit, after the flush above has
    // sent everything that came before it.
    if (text.size() > sizeof buffer_) {
      emit(text);
      return;
    }
    std::copy(text.begin(), text.end(), buffer_ + used_);
    used_ += text.size();
  }
  void put(char c) { put(std::string_view(&c, 1)); }
  void flush() {
    if (used_ > 0) emit(std::string_view(buffer_, used_));
    used_ = 0;
  }

 protected:
  virtual void emit(std::string_view bytes) = 0;

 private:
  char buffer_[4096];
  std::size_t used_ = 0;
};

class DigestSink final : public Sink {
 public:
  explicit DigestSink(digest::Sha256Stream& state) : state_(state) {}

 private:
  void emit(std::string_view bytes) override { state_.update(bytes); }
  digest::Sha256Stream& state_;
};

class TextSink final : public Sink {
 public:
  std::string text;

 private:
  void emit(std::string_view bytes) override { text.append(bytes); }
};

// Writes the tag, the count in decimal and a colon, e.g. "a3:" for a three-item array; strings
// count bytes and objects count members.
void put_count(Sink& sink, char tag, std::size_t count) {
  sink.put(tag);
  sink.put(std::to_string(count));
  sink.put(':');
}

// Each byte becomes two lower-case hex digits, so "Hi" encodes as "s2:4869"; the count is in
// bytes, not hex digits.
void put_string(Sink& sink, const std::string& s) {
  put_count(sink, 's', s.size());
  char pair[2];
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    pair[0] = kHex[c >> 4];
    pair[1] = kHex[c & 15];
    sink.put(std::string_view(pair, 2));
  }
}

// Every JSON number is first converted to a double, so the integer 1 and the float 1.0 both encode
// as "d3ff0000000000000".
Status put_number(Sink& sink, const Json& value) {
  double d = 0;
  if (value.is_number_unsigned()) {
    d = static_cast<double>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    d = static_cast<double>(value.get<std::int64_t>());
  } else {
    d = value.get<double>();
  }
  if (!std::isfinite(d)) return fail(kJournalInvalid);
  // An integral value above 2^53 - 1 is refused because its conversion to double may have rounded
  // it; fractional values are not range-checked here.
  if (d == std::trunc(d) && std::fabs(d) > kMaxSafeInteger) return fail(kJournalInvalid);
  // -0.0 compares equal to 0.0, so this assignment clears the sign bit that would otherwise give
  // negative zero a token of its own.
  if (d == 0.0) d = 0.0;  // negative zero encodes as zero
  const auto bits = std::bit_cast<std::uint64_t>(d);
  char token[17];
  token[0] = 'd';
  // Nibbles are written most significant first: i = 0 takes bits 60 to 63.
  for (int i = 0; i < 16; ++i) token[1 + i] = kHex[(bits >> (60 - 4 * i)) & 15];
  sink.put(std::string_view(token, 17));
  return {};
}

Status encode(Sink& sink, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      sink.put('n');
      return {};
    case Json::value_t::boolean:
      sink.put(value.get<bool>() ? 't' : 'f');
      return {};
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
      return put_number(sink, value);
    case Json::value_t::string:
      put_string(sink, value.get_ref<const std::string&>());
      return {};
    case Json::value_t::array:
      put_count(sink, 'a', value.size());
      // The first refused number stops the walk, leaving a partial encoding in the sink.
      for (const auto& item : value) NORVA_TRY(encode(sink, item));
      return {};
    case Json::value_t::object: {
      put_count(sink, 'o', value.size());
      // References only: keys and values are not copied.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // std::string orders as unsigned bytes, a prefix first.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      for (const auto& [key, member] : members) {
        put_string(sink, *key);
        NORVA_TRY(encode(sink, *member));
      }
      return {};
    }
    // Any other value type is refused.
    default:
      return fail(kJournalInvalid);
  }
}

}  // namespace

Status canonical_json_sha256(digest::Sha256Stream& state, const Json& value) {
  DigestSink sink(state);
  auto result = encode(sink, value);
  // The flush also runs after a failure, so the digest receives everything written up to the
  // refused number before the error is returned.
  sink.flush();
  return result;
}

Result<std::string> response_checksum(const Json& value) {
  digest::Sha256Stream state;
  NORVA_TRY(canonical_json_sha256(state, value));
  const auto sum = state.finish();
  return digest::to_hex(sum);
}

Result<std::string> typed_canonical_encoding(const Json& value) {
  TextSink sink;
  NORVA_TRY(encode(sink, value));
  // Without this flush, up to 4096 trailing bytes would be missing from the text.
  sink.flush();
  return std::move(sink.text);
}

}  // namespace norva::customer
