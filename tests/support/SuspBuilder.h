// System use entries for tests: each function gives one entry's bytes, ready
// to be concatenated into a record's system use field or a continuation area.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace isotest::susp {

using Bytes = std::vector<std::uint8_t>;

// Frames the entries built below: two signature characters, the total length, the version, then
// the data. The length byte counts the four header bytes too, so data may hold at most 251 bytes.
// For example, pd(3) gives 50 44 07 01 AA AA AA.
inline Bytes entry(std::string_view sig, std::span<const std::uint8_t> data,
                   std::uint8_t version = 1) {
  if (sig.size() != 2 || data.size() + 4 > 255) throw std::invalid_argument("bad entry");
  // Sized first and filled in place: GCC 12 takes a growing insert after
  // the four header bytes for a read past them.
  Bytes out(data.size() + 4);
  out[0] = static_cast<std::uint8_t>(sig[0]);
  out[1] = static_cast<std::uint8_t>(sig[1]);
  out[2] = static_cast<std::uint8_t>(data.size() + 4);
  out[3] = version;
  std::copy(data.begin(), data.end(), out.begin() + 4);
  return out;
}

// Stores v twice, little-endian and then big-endian, as ISO 9660 does for its both-byte-order
// numbers: 0x12 becomes 12 00 00 00 00 00 00 12.
inline void appendBoth32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  for (int i = 3; i >= 0; --i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes sp(std::uint8_t skip = 0) {
  return entry("SP", Bytes{0xBE, 0xEF, skip});
}
inline Bytes st() {
  return entry("ST", Bytes{});
}
inline Bytes pd(std::size_t n) {
  return entry("PD", Bytes(n, 0xAA));
}

inline Bytes ce(std::uint32_t block, std::uint32_t offset, std::uint32_t length) {
  Bytes d;
  appendBoth32(d, block);
  appendBoth32(d, offset);
  appendBoth32(d, length);
  return entry("CE", d);
}

inline Bytes er(std::string_view id, std::string_view des = "D", std::string_view src = "S",
                std::uint8_t version = 1) {
  // The sizes are narrowed to one byte before they are checked, but a text too long for its byte
  // makes entry() throw, so a wrapped size never gets out.
  Bytes d{static_cast<std::uint8_t>(id.size()), static_cast<std::uint8_t>(des.size()),
          static_cast<std::uint8_t>(src.size()), version};
  for (auto s : {id, des, src})
    d.insert(d.end(), s.begin(), s.end());
  return entry("ER", d);
}

inline Bytes rr(std::uint8_t flags = 0x81) {
  return entry("RR", Bytes{flags});
}

// The four numbers give an entry of 36 bytes; passing serial adds a fifth number and makes it 44.
inline Bytes px(std::uint32_t mode, std::uint32_t links, std::uint32_t uid, std::uint32_t gid,
                std::optional<std::uint32_t> serial = std::nullopt) {
  Bytes d;
  for (auto v : {mode, links, uid, gid})
    appendBoth32(d, v);
  if (serial) appendBoth32(d, *serial);
  return entry("PX", d);
}

inline Bytes pn(std::uint32_t high, std::uint32_t low) {
  Bytes d;
  appendBoth32(d, high);
  appendBoth32(d, low);
  return entry("PN", d);
}

inline constexpr std::uint8_t kNameContinue = 0x01;
inline constexpr std::uint8_t kNameCurrent = 0x02;
inline constexpr std::uint8_t kNameParent = 0x04;

inline Bytes nm(std::string_view name, std::uint8_t flags = 0) {
  Bytes d{flags};
  d.insert(d.end(), name.begin(), name.end());
  return entry("NM", d);
}

struct Component {
  std::uint8_t flags = 0;  // 1 continue, 2 current, 4 parent, 8 root
  std::string_view text{};
};
// Each component is its flags, its text length and its text, after one flags byte for the whole
// entry. {8, ""} and {0, "usr"} give the data 00 08 00 00 03 75 73 72, an entry of 12 bytes.
inline Bytes sl(std::initializer_list<Component> components, std::uint8_t flags = 0) {
  Bytes d{flags};
  for (const auto& c : components) {
    d.push_back(c.flags);
    d.push_back(static_cast<std::uint8_t>(c.text.size()));
    d.insert(d.end(), c.text.begin(), c.text.end());
  }
  return entry("SL", d);
}

// The stamps are joined as given and not compared with flags, so a well-formed entry needs the
// caller to pass them in the number and order that flags announces.
inline Bytes tf(std::uint8_t flags, std::initializer_list<Bytes> stamps) {
  Bytes d{flags};
  for (const auto& s : stamps)
    d.insert(d.end(), s.begin(), s.end());
  return entry("TF", d);
}

inline Bytes cl(std::uint32_t block) {
  Bytes d;
  appendBoth32(d, block);
  return entry("CL", d);
}
inline Bytes pl(std::uint32_t block) {
  Bytes d;
  appendBoth32(d, block);
  return entry("PL", d);
}
inline Bytes re() {
  return entry("RE", Bytes{});
}

// algorithm needs at least two characters, since both are read without a check. log2Block is an
// exponent, so 15 means blocks of 32 KiB, and headerWords counts four-byte words, so 4 means 16
// bytes.
inline Bytes zf(std::uint32_t size, std::uint8_t log2Block = 15, std::uint8_t headerWords = 4,
                std::string_view algorithm = "pz") {
  Bytes d{static_cast<std::uint8_t>(algorithm[0]), static_cast<std::uint8_t>(algorithm[1]),
          headerWords, log2Block};
  appendBoth32(d, size);
  return entry("ZF", d);
}

// zisofs2's entry: version 2, the size as one little-endian 64-bit number;
// signature "ZF" or "Z2".
inline Bytes zf2(std::uint64_t size, std::uint8_t log2Block = 17, std::string_view sig = "ZF",
                 std::string_view algorithm = "PZ") {
  // With the size these are 12 data bytes, so the entry is 16 bytes long like zf()'s; the version
  // tells the two size encodings apart.
  Bytes d{static_cast<std::uint8_t>(algorithm[0]), static_cast<std::uint8_t>(algorithm[1]), 6,
          log2Block};
  for (int i = 0; i < 8; ++i)
    d.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  return entry(sig, d, 2);
}

}  // namespace isotest::susp
