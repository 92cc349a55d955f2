/*
 * Builds the station's side of a burn apart from the product code, so the simulated board is
 * checked against an independent sender. A bitwise CRC-16 feeds Packet, which frames one block.
 * ItemPackets cuts an item into consecutive blocks. The header builders write 1024-byte headers of
 * little-endian words in three layouts. RandomBytes gives seeded contents, Md5 gives hex digests
 * through OpenSSL's EVP interface, and LegacyBurn puts these together into a five-item burn whose
 * header sizes match its items.
 */
#include "station_double.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace boardsim_test {
namespace {

// Little-endian: 0x12345678 is stored as 78 56 34 12.
void PutWord(Bytes& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Every layout starts with the rate and the number of entries.
Bytes NewHeader(std::uint32_t rate, std::size_t count) {
  // 1024 bytes, so a header always fills exactly one 1024-byte packet; unused bytes stay zero.
  Bytes h(1024, 0);
  PutWord(h, 0, rate);
  PutWord(h, 4, static_cast<std::uint32_t>(count));
  return h;
}

// The 16-byte entries of the partition layouts from `at`; returns the offset after them.
std::size_t PutPartitionEntries(Bytes& h, std::size_t at, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    PutWord(h, at, e.index);
    PutWord(h, at + 4, e.start);
    PutWord(h, at + 8, e.size);
    PutWord(h, at + 12, e.reserved);
    at += 16;
  }
  return at;
}

}  // namespace

std::uint16_t BitwiseCrc16(std::span<const std::uint8_t> data) {
  unsigned r = 0;
  for (std::uint8_t b : data) {
    // MSB first with polynomial 0x1021 and a start value of 0, with no final XOR.
    r ^= unsigned{b} << 8;
    for (int i = 0; i < 8; ++i) r = (r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1;
  }
  return static_cast<std::uint16_t>(r);
}

Bytes Packet(std::uint8_t block, std::span<const std::uint8_t> payload, std::size_t size) {
  Bytes p;
  // Any size other than 1024 is framed with SOH.
  p.push_back(size == 1024 ? 0x02 : 0x01);
  p.push_back(block);
  // The complement of the block number: block 1 gives 254.
  p.push_back(static_cast<std::uint8_t>(255 - block));
  p.insert(p.end(), payload.begin(), payload.end());
  p.resize(3 + size, 0x1A);
  // The CRC covers the payload with its fill but not the three leading bytes, and is sent high
  // byte first.
  const std::uint16_t crc = BitwiseCrc16(std::span(p).subspan(3, size));
  p.push_back(static_cast<std::uint8_t>(crc >> 8));
  p.push_back(static_cast<std::uint8_t>(crc));
  return p;
}

std::vector<Bytes> ItemPackets(std::span<const std::uint8_t> data, std::size_t size) {
  std::vector<Bytes> packets;
  std::uint8_t block = 1;
  // block is 8 bits wide, so the 256th packet carries block 0. 1500 bytes make two packets: 1024
  // bytes, then 476 bytes followed by 548 bytes of fill. Empty data makes no packets.
  for (std::size_t at = 0; at < data.size(); at += size, ++block) {
    packets.push_back(Packet(block, data.subspan(at, std::min(size, data.size() - at)), size));
  }
  return packets;
}

Bytes LegacyHeader(std::uint32_t rate, const std::vector<Entry>& entries) {
  Bytes h = NewHeader(rate, entries.size());
  std::size_t at = 8;
  for (const Entry& e : entries) {
    // A legacy entry is 5 bytes, an index byte and a size word, so start and reserved are dropped.
    // Three entries sit at 8, 13 and 18.
    h[at] = static_cast<std::uint8_t>(e.index);
    PutWord(h, at + 1, e.size);
    at += 5;
  }
  return h;
}

Bytes PartitionHeader(std::uint32_t rate, const std::vector<Entry>& entries) {
  Bytes h = NewHeader(rate, entries.size());
  PutPartitionEntries(h, 8, entries);
  return h;
}

Bytes DigestHeader(std::uint32_t rate, std::uint32_t flags, const std::vector<Entry>& entries,
                   const std::vector<Bytes>& digestFiles) {
  Bytes h = NewHeader(rate, entries.size());
  PutWord(h, 8, flags);
  // The flags word takes offset 8, so entries start at 12. Each digest file then gets a 32-byte
  // slot: a shorter one leaves zeros, a longer one is cut to 32 bytes.
  std::size_t at = PutPartitionEntries(h, 12, entries);
  for (const Bytes& file : digestFiles) {
    std::copy_n(file.begin(), std::min<std::size_t>(32, file.size()),
                h.begin() + static_cast<std::ptrdiff_t>(at));
    at += 32;
  }
  return h;
}

Bytes FactoryHeader(std::uint32_t rate) { return NewHeader(rate, 1); }

Bytes RandomBytes(std::size_t size, std::uint32_t seed) {
  // mt19937's sequence is fixed by the standard, so a given size and seed always give the same
  // bytes.
  std::mt19937 rng(seed);
  Bytes b(size);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  if (!b.empty() && b.back() == 0x1A) b.back() = 0x1B;  // keep the end unambiguous
  return b;
}

std::string Md5(std::span<const std::uint8_t> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  static const char* kHex = "0123456789abcdef";
  // An MD5 digest is 16 bytes, which makes 32 lower-case hex characters.
  for (unsigned i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

Burn LegacyBurn(std::uint32_t rate, std::uint32_t seed) {
  Burn burn;
  burn.rate = rate;
  // Every item gets its own seed offset, so no two items have the same contents.
  const Bytes spl = RandomBytes(1500, seed + 1);
  const Bytes app = RandomBytes(5 * 1024, seed + 2);  // a multiple of the packet: no fill
  const Bytes config = RandomBytes(10, seed + 3);
  burn.items.push_back({"boot.bin", RandomBytes(3000, seed)});
  // The entry sizes 1500, 5120 and 10 match spl, app and config, with indices 0, 1 and 5.
  burn.items.push_back({"head.bin", LegacyHeader(rate, {{0, 0, 1500, 0}, {1, 0, 5 * 1024, 0}, {5, 0, 10, 0}})});
  burn.items.push_back({"spl.bin", spl});
  burn.items.push_back({"app.bin", app});
  burn.items.push_back({"config.bin", config});
  return burn;
}

}  // namespace boardsim_test
