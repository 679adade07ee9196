// Base64 in the standard alphabet (with "=" padding, as JSON byte arrays
// travel) and in the URL alphabet (without padding, as in JWTs and JWKs).
// Decoding is strict: any character outside the alphabet (white space too),
// misplaced or missing padding, a length that cannot occur, or non-zero bits
// left over in the last character is an error. Header-only, pure functions,
// safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel {

enum class Base64Alphabet { kStandard, kURL };

namespace base64_detail {

inline constexpr char kStandardChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kURLChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

inline constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable(const char* chars) {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(chars[i])] = i;
  return table;
}

inline constexpr std::array<std::uint8_t, 256> kStandardTable = MakeDecodeTable(kStandardChars);
inline constexpr std::array<std::uint8_t, 256> kURLTable = MakeDecodeTable(kURLChars);

}  // namespace base64_detail

// Encodes bytes; padded with "=" to a multiple of four when pad is set.
inline std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, bool pad) {
  const char* chars = alphabet == Base64Alphabet::kStandard ? base64_detail::kStandardChars : base64_detail::kURLChars;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes text written by Base64Encode with the same alphabet and padding.
// Errors name the offset of the first offending input byte.
inline Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, bool pad) {
  const auto& table = alphabet == Base64Alphabet::kStandard ? base64_detail::kStandardTable : base64_detail::kURLTable;
  std::size_t data_len = text.size();
  if (pad) {
    if (text.size() % 4 != 0) {
      return Failf("illegal base64 data at input byte {}", text.size() - text.size() % 4);
    }
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=' && text.size() - data_len == 1) --data_len;
  } else if (text.size() % 4 == 1) {
    return Failf("illegal base64 data at input byte {}", text.size() - 1);
  }
  std::size_t rest = data_len % 4;  // 0, 2 or 3 by the checks above
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto bad = [&](std::size_t from, std::size_t count) -> std::size_t {
    for (std::size_t k = from; k < from + count; ++k) {
      if (table[in[k]] == base64_detail::kInvalid) return k;
    }
    return from + count;
  };
  std::size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    std::uint8_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    if (((a | b | c | d) & 0xc0) != 0) {
      return Failf("illegal base64 data at input byte {}", bad(i, 4));
    }
    std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
  }
  if (rest == 2) {
    std::uint8_t a = table[in[i]], b = table[in[i + 1]];
    if (((a | b) & 0xc0) != 0) return Failf("illegal base64 data at input byte {}", bad(i, 2));
    if ((b & 0x0f) != 0) return Failf("illegal base64 data at input byte {}", i + 1);
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
  } else if (rest == 3) {
    std::uint8_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]];
    if (((a | b | c) & 0xc0) != 0) return Failf("illegal base64 data at input byte {}", bad(i, 3));
    if ((c & 0x03) != 0) return Failf("illegal base64 data at input byte {}", i + 2);
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    out.push_back(static_cast<char>(((b & 0x0f) << 4) | (c >> 2)));
  }
  return out;
}

// Standard alphabet with padding (JSON byte arrays, MIME-style content).
inline std::string EncodeBase64(std::string_view data) { return Base64Encode(data, Base64Alphabet::kStandard, true); }
inline Result<std::string> DecodeBase64(std::string_view text) {
  return Base64Decode(text, Base64Alphabet::kStandard, true);
}

// URL alphabet without padding (JWT segments, JWK members); "=" is refused.
inline std::string EncodeBase64URL(std::string_view data) { return Base64Encode(data, Base64Alphabet::kURL, false); }
inline Result<std::string> DecodeBase64URL(std::string_view text) {
  return Base64Decode(text, Base64Alphabet::kURL, false);
}

}  // namespace korvel
