// Reader of the model container both kits load from memory.
// Layout, little-endian: "FKMODEL1", u32 entry count, per entry {u32 name length, name, u64 data length, data},
// then the SHA-256 of everything before it. Written by tools/models/pack.py.
#ifndef MODELPACK_MODELPACK_H
#define MODELPACK_MODELPACK_H

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace modelpack {

constexpr char kMagic[8] = {'F', 'K', 'M', 'O', 'D', 'E', 'L', '1'};
constexpr std::size_t kDigestSize = 32;
// No container holds more; a larger count means foreign or damaged bytes.
constexpr std::uint32_t kMaxEntries = 64;
constexpr std::uint32_t kMaxNameLength = 256;

namespace detail {

inline std::uint64_t readLe(const unsigned char* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline bool sha256(const void* data, std::size_t size, unsigned char out[kDigestSize])
{
    unsigned int len = 0;
    return EVP_Digest(data, size, out, &len, EVP_sha256(), nullptr) == 1 && len == kDigestSize;
}

} // namespace detail

// Fills `entries` (name -> its bytes within `data`, which must outlive them) and returns true only for
// a complete container with a matching digest; on any fault it returns false and leaves `entries`
// empty. Nothing is copied: a kit hands the views to its networks and keeps no second copy of the
// model while they load. Never throws except std::bad_alloc.
inline bool read(const void* data, std::size_t size, std::map<std::string, std::string_view>& entries)
{
    entries.clear();
    if (!data || size < sizeof(kMagic) + 4 + kDigestSize)
        return false;
    const auto* p = static_cast<const unsigned char*>(data);
    if (std::memcmp(p, kMagic, sizeof(kMagic)) != 0)
        return false;
    const std::size_t body = size - kDigestSize;
    // Walk the layout before hashing, so that foreign bytes are refused cheaply.
    std::size_t pos = sizeof(kMagic);
    const std::uint64_t count = detail::readLe(p + pos, 4);
    pos += 4;
    if (count > kMaxEntries)
        return false;
    struct Span { std::size_t nameAt, nameLen, dataAt, dataLen; };
    Span spans[kMaxEntries];
    for (std::uint64_t i = 0; i < count; ++i) {
        if (body - pos < 4)
            return false;
        const std::uint64_t nameLen = detail::readLe(p + pos, 4);
        pos += 4;
        if (nameLen == 0 || nameLen > kMaxNameLength || body - pos < nameLen)
            return false;
        spans[i].nameAt = pos;
        spans[i].nameLen = static_cast<std::size_t>(nameLen);
        pos += spans[i].nameLen;
        if (body - pos < 8)
            return false;
        const std::uint64_t dataLen = detail::readLe(p + pos, 8);
        pos += 8;
        if (dataLen > body - pos)
            return false;
        spans[i].dataAt = pos;
        spans[i].dataLen = static_cast<std::size_t>(dataLen);
        pos += spans[i].dataLen;
    }
    if (pos != body)
        return false;
    unsigned char digest[kDigestSize];
    if (!detail::sha256(p, body, digest) || std::memcmp(digest, p + body, kDigestSize) != 0)
        return false;
    std::map<std::string, std::string_view> out;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string name(reinterpret_cast<const char*>(p + spans[i].nameAt), spans[i].nameLen);
        if (!out.emplace(std::move(name), std::string_view(reinterpret_cast<const char*>(p + spans[i].dataAt), spans[i].dataLen)).second)
            return false; // duplicate names are ambiguous
    }
    entries.swap(out);
    return true;
}

// The same with each entry's bytes copied out.
inline bool read(const void* data, std::size_t size, std::map<std::string, std::string>& entries)
{
    entries.clear();
    std::map<std::string, std::string_view> views;
    if (!read(data, size, views))
        return false;
    for (const auto& v : views)
        entries.emplace(v.first, std::string(v.second));
    return true;
}

} // namespace modelpack

#endif // MODELPACK_MODELPACK_H
