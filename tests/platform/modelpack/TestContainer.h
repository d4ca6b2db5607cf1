// Writes model containers in tests, the same layout as tools/models/pack.py.
#ifndef TESTS_TESTCONTAINER_H
#define TESTS_TESTCONTAINER_H

#include <openssl/evp.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace testcontainer {

// Appends the lowest `bytes` bytes of v, least significant first; with bytes = 4 only v mod 2^32
// is kept, so putLe(s, 0x0102, 4) appends 02 01 00 00.
inline void putLe(std::string& s, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// SHA-256 through OpenSSL's one-shot EVP_Digest, returned as 32 raw bytes; it forms the
// container's trailer.
inline std::string digestOf(const std::string& s)
{
    unsigned char d[32];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), d, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(d), len);
}

// Layout: the 8-byte magic, a 4-byte entry count, then per entry a 4-byte name length, the name,
// an 8-byte data length and the data, all little-endian, then the digest of everything before it.
// Duplicate and empty names are written as given.
inline std::string pack(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string s = "FKMODEL1";
    putLe(s, entries.size(), 4);
    for (const auto& [name, data] : entries) {
        putLe(s, name.size(), 4);
        s += name;
        putLe(s, data.size(), 8);
        s += data;
    }
    return s + digestOf(s);
}

// Recomputes the trailing digest after a test has edited the body.
inline std::string resealed(std::string s)
{
    // Precondition: s ends in a 32-byte digest.
    s.resize(s.size() - 32);
    return s + digestOf(s);
}

inline std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    // Unopenable files yield an empty string.
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

} // namespace testcontainer

#endif
