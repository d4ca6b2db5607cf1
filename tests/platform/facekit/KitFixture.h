// Shared helpers of the face kit tests: the model bundle, a container writer, and one analysis call.
#ifndef TESTS_FACEKIT_KITFIXTURE_H
#define TESTS_FACEKIT_KITFIXTURE_H

#include "facekit_sdk.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace kittest {

inline std::string bundlePath() { return std::string(KOLV_TEST_BIN_DIR) + "/model/facekit/facekit-model.bin"; }

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A model container as the kit reads it: magic, count, {name length, name, data length, data}, SHA-256.
inline std::string container(const std::vector<std::pair<std::string, std::string>> &entries)
{
    std::string out("FKMODEL1", 8);
    auto le = [&out](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(char((v >> (8 * i)) & 0xff));
    };
    le(entries.size(), 4);
    for (const auto &[name, data] : entries) {
        le(name.size(), 4);
        out += name;
        le(data.size(), 8);
        out += data;
    }
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(out.data(), out.size(), digest, &len, EVP_sha256(), nullptr);
    out.append(reinterpret_cast<const char *>(digest), 32);
    return out;
}

} // namespace kittest

#endif
