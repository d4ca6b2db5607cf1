/*
 * Checks modelpack::read against containers built by testcontainer::pack and by
 * tools/models/pack.py. A good container comes back byte for byte, either as copied strings or as
 * views into the input buffer. Truncated, extended, edited, foreign or ambiguous bytes are
 * refused, and the output map is then empty even if it held entries before. The edits in the
 * refusal test hit fixed offsets that follow from pack's layout, so they also pin that layout.
 */
#include "modelpack.h"
#include "TestContainer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

using testcontainer::pack;
using testcontainer::resealed;

namespace {

// The first entry's data holds a zero byte, kept by the explicit length 6; the last entry is
// empty, so zero-length data is covered.
const std::vector<std::pair<std::string, std::string>> kEntries = {
    {"detector.onnx", std::string("\x08\x07\0net", 6)}, {"landmarks.dat", "dlib"}, {"empty", ""}};

TEST(ModelPack, ReadsEveryEntryExactly)
{
    const std::string bytes = pack(kEntries);
    std::map<std::string, std::string> entries;
    ASSERT_TRUE(modelpack::read(bytes.data(), bytes.size(), entries));
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& [name, data] : kEntries)
        EXPECT_EQ(entries.at(name), data) << name;

    // The kits' form copies nothing: each entry is a view into the container's own bytes.
    std::map<std::string, std::string_view> views;
    ASSERT_TRUE(modelpack::read(bytes.data(), bytes.size(), views));
    ASSERT_EQ(views.size(), 3u);
    for (const auto& [name, data] : kEntries) {
        const std::string_view v = views.at(name);
        EXPECT_EQ(v, data) << name;
        // Each view must point inside `bytes`, so the views stay usable only while that buffer
        // lives.
        EXPECT_TRUE(v.data() >= bytes.data() && v.data() + v.size() <= bytes.data() + bytes.size()) << name;
    }
    // One byte short leaves the digest incomplete; the failed read must also clear the views
    // filled by the successful one above.
    EXPECT_FALSE(modelpack::read(bytes.data(), bytes.size() - 1, views));
    EXPECT_TRUE(views.empty());
}

TEST(ModelPack, RefusesDamagedOrForeignBytes)
{
    const std::string good = pack(kEntries);
    std::string badMagic = good;
    // Index 7 is the magic's last character; resealing below makes the digest match, so only the
    // magic is wrong.
    badMagic[7] = '2';
    std::string flippedData = good;
    // The first entry's data starts at 8 + 4 + 4 + 13 + 8 = 37, so 38 is its second byte; the
    // digest is left stale.
    flippedData[38] ^= 1;  // a byte of the first entry's data
    std::string flippedDigest = good;
    flippedDigest.back() ^= 1;
    std::string hugeCount = good;
    // The count occupies bytes 8 to 11, so this sets its high byte and turns 3 into 0x7f000003.
    hugeCount[11] = 0x7f;
    std::string longerEntry = good;  // first entry claims one byte more, digest made to match
    // Byte 29 is the lowest byte of the first entry's 8-byte data length, raising it from 6 to 7.
    longerEntry[8 + 4 + 4 + 13] += 1;
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"magic only", "FKMODEL1"},
        {"truncated in the digest", good.substr(0, good.size() - 1)},
        {"truncated in an entry", good.substr(0, 40)},
        {"trailing byte", good + "x"},
        {"wrong magic", resealed(badMagic)},
        {"data changed", flippedData},
        {"digest changed", flippedDigest},
        {"entry count beyond the data", resealed(hugeCount)},
        {"entry length beyond the data", resealed(longerEntry)},
        {"duplicate names", pack({{"a", "1"}, {"a", "2"}})},
        {"empty name", pack({{"", "1"}})},
        {"a PNG file", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0')},
    };
    // Starting each case from a non-empty map shows that a refused read clears its output.
    for (const auto& c : cases) {
        std::map<std::string, std::string> entries{{"stale", "x"}};
        EXPECT_FALSE(modelpack::read(c.bytes.data(), c.bytes.size(), entries)) << c.what;
        EXPECT_TRUE(entries.empty()) << c.what;
    }
    std::map<std::string, std::string> entries;
    // A null pointer with a non-zero size must be refused rather than read.
    EXPECT_FALSE(modelpack::read(nullptr, 100, entries));
}

// The build's writer and the kits' reader must agree on the layout.
TEST(ModelPack, ReadsWhatPackPyWrites)
{
    // TMPDIR when set, otherwise /tmp.
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    const std::string a = dir + "/a.bin", b = dir + "/b.bin", out = dir + "/out.bin";
    std::ofstream(a, std::ios::binary) << std::string("alpha\0beta", 10);
    std::ofstream(b, std::ios::binary) << "";
    // Each entry is passed as name=path; the paths are wrapped in single quotes for the shell.
    const std::string cmd = std::string("/usr/bin/python3 '") + KOLV_TEST_SOURCE_DIR + "/tools/models/pack.py' '" + out +
                            "' first.onnx='" + a + "' second='" + b + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string bytes = testcontainer::readFile(out);
    std::map<std::string, std::string> entries;
    ASSERT_TRUE(modelpack::read(bytes.data(), bytes.size(), entries));
    EXPECT_EQ(entries, (std::map<std::string, std::string>{{"first.onnx", std::string("alpha\0beta", 10)}, {"second", ""}}));
    // Byte-identical to pack's output, so both writers agree on entry order, lengths and digest.
    EXPECT_EQ(bytes, pack({{"first.onnx", std::string("alpha\0beta", 10)}, {"second", ""}}));
}

} // namespace
