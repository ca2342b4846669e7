// Big-endian 32-bit words on byte streams.
#include <array>
#include <cstdio>

#include "support/tvk.h"

int tvk_write_be32(std::FILE* stream, std::int32_t value) {
  // The unsigned value holds the two's complement bits, so -2 goes out as FF FF FF FE.
  const auto u = static_cast<std::uint32_t>(value);
  const std::array<unsigned char, 4> bytes = {
      static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
      static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
  // A short write gives -1 and may leave part of the word in the stream.
  return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() ? 0 : -1;
}

// End of file and a read error both give -1: *value is then untouched, but bytes already read stay
// consumed.
int tvk_read_be32(std::FILE* stream, std::int32_t* value) {
  std::array<unsigned char, 4> bytes{};
  if (std::fread(bytes.data(), 1, bytes.size(), stream) != bytes.size()) return -1;
  *value = static_cast<std::int32_t>(std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                     std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]});
  return 0;
}
