// The face kit's C interface where no model is needed: table slots, handles, sizes, model bytes.
#include "KitFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The ten reserved table entries are called with no arguments; each must be present and answer
// FK_INVALID_ARGUMENT. The version text must be a non-empty C string. ShutDown answers FK_OK here
// although this test never created an API handle.
TEST(FaceKitInterface, UnusedSlotsAnswerInvalidArgument)
{
    for (FK_UNUSED_ENTRY slot : {fk_face.reserved1, fk_face.reserved3, fk_face.reserved5, fk_face.reserved6, fk_face.reserved7,
                                 fk_face.reserved8, fk_face.reserved13, fk_face.reserved21, fk_face.reserved22,
                                 fk_face.reserved23}) {
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot(), FK_INVALID_ARGUMENT);
    }
    ASSERT_NE(fk_face.GetVersionText(), nullptr);
    EXPECT_GT(std::strlen(fk_face.GetVersionText()), 0u);
    EXPECT_EQ(fk_face.ShutDown(), FK_OK);
}

// Every entry that takes an API handle answers 2 for a null one and for one that is not the kit's.
TEST(FaceKitInterface, NullAndForeignApiHandlesGiveInvalidHandle)
{
    // A real 4x4 gray image is made first so that Detect, GetAttribute and ComputeFaceFeature get
    // a valid image, and only the API handle is wrong.
    FK_IMAGE_HANDLE image = nullptr;
    ASSERT_EQ(fk_face.CreateImageHandle(4, 4, &image), FK_OK);
    // The buffer holds 16 bytes, one gray byte for each of the 4x4 pixels.
    std::vector<uint8_t> pixels(16, 0);
    ASSERT_EQ(fk_face.SetImageData(image, pixels.data(), FK_IMAGE_GRAY), FK_OK);
    int foreignObject = 0;
    // The second handle is the address of a local int: a non-null pointer the kit never issued, so
    // a plain null test cannot pass this loop.
    for (FK_API_HANDLE api : {static_cast<FK_API_HANDLE>(nullptr), static_cast<FK_API_HANDLE>(&foreignObject)}) {
        FK_DETECT_CONFIG config{};
        FK_FACE face{};
        int32_t count = -1, length = -1;
        uint8_t feature[512] = {};
        double score = -1;
        EXPECT_EQ(fk_face.ReleaseApiHandle(api), FK_INVALID_HANDLE);
        EXPECT_EQ(fk_face.GetDetectConfig(api, &config), FK_INVALID_HANDLE);
        EXPECT_EQ(fk_face.SetDetectConfig(api, &config), FK_INVALID_HANDLE);
        EXPECT_EQ(fk_face.Detect(api, image, &count), FK_INVALID_HANDLE);
        EXPECT_EQ(fk_face.GetFaceInfo(api, 0, &face), FK_INVALID_HANDLE);
        EXPECT_EQ(fk_face.GetAttribute(api, image, 0, 23, &face), FK_INVALID_HANDLE);
        EXPECT_EQ(fk_face.ComputeFaceFeature(api, image, 0, &length), FK_INVALID_HANDLE);
        EXPECT_EQ(fk_face.ReadFaceFeature(api, feature, 512), FK_INVALID_HANDLE);
        EXPECT_EQ(fk_face.FaceCompare(api, feature, feature, 512, &score), FK_INVALID_HANDLE);
        // The score keeps its starting -1, so FaceCompare wrote nothing to its output before
        // refusing the handle.
        EXPECT_EQ(score, -1.0);
    }
    EXPECT_EQ(fk_face.DestroyImageHandle(image), FK_OK);
}

TEST(FaceKitInterface, ImageHandlesCheckSizesModesAndLifetime)
{
    struct Size {
        int32_t w, h;
        FK_RESULT rc;
    };
    // Zero, negative and oversized widths or heights are refused; 8192x8192 is refused while
    // 1920x1080 is accepted.
    for (const Size &s : {Size{0, 10, FK_INVALID_ARGUMENT}, Size{10, 0, FK_INVALID_ARGUMENT}, Size{-5, 10, FK_INVALID_ARGUMENT},
                          Size{100000, 100000, FK_INVALID_ARGUMENT}, Size{8192, 8192, FK_INVALID_ARGUMENT},
                          Size{1, 1, FK_OK}, Size{1920, 1080, FK_OK}}) {
        // The handle starts as a non-null sentinel, so the else branch proves that a refused call
        // writes nullptr rather than leaving the output alone.
        FK_IMAGE_HANDLE image = reinterpret_cast<FK_IMAGE_HANDLE>(0x1);
        EXPECT_EQ(fk_face.CreateImageHandle(s.w, s.h, &image), s.rc) << s.w << "x" << s.h;
        if (s.rc == FK_OK)
            EXPECT_EQ(fk_face.DestroyImageHandle(image), FK_OK);
        else
            EXPECT_EQ(image, nullptr);
    }
    // A null output pointer is refused even for a valid size.
    EXPECT_EQ(fk_face.CreateImageHandle(10, 10, nullptr), FK_INVALID_ARGUMENT);

    FK_IMAGE_HANDLE image = nullptr;
    ASSERT_EQ(fk_face.CreateImageHandle(2, 2, &image), FK_OK);
    // 12 bytes is 2x2 pixels of three bytes each, which is enough for the BGR mode; the gray mode
    // reads only 4 of them.
    const uint8_t pixels[12] = {};
    EXPECT_EQ(fk_face.SetImageData(image, nullptr, FK_IMAGE_GRAY), FK_INVALID_ARGUMENT);
    // The mode values 2 and -1 are refused as arguments.
    EXPECT_EQ(fk_face.SetImageData(image, pixels, 2), FK_INVALID_ARGUMENT);
    EXPECT_EQ(fk_face.SetImageData(image, pixels, -1), FK_INVALID_ARGUMENT);
    EXPECT_EQ(fk_face.SetImageData(image, pixels, FK_IMAGE_BGR), FK_OK);
    // A null image handle gives FK_INVALID_HANDLE, whereas a null pixel pointer on a valid handle
    // gives FK_INVALID_ARGUMENT.
    EXPECT_EQ(fk_face.SetImageData(nullptr, pixels, FK_IMAGE_GRAY), FK_INVALID_HANDLE);
    EXPECT_EQ(fk_face.DestroyImageHandle(image), FK_OK);
    // A destroyed handle is no longer the kit's: no second free, no use after free.
    EXPECT_EQ(fk_face.DestroyImageHandle(image), FK_INVALID_HANDLE);
    EXPECT_EQ(fk_face.SetImageData(image, pixels, FK_IMAGE_GRAY), FK_INVALID_HANDLE);
    // Destroying a null handle also answers FK_INVALID_HANDLE, the same as a stale one.
    EXPECT_EQ(fk_face.DestroyImageHandle(nullptr), FK_INVALID_HANDLE);
}

// Model bytes that are not a usable bundle are refused with 104 (1 for no bytes at all); no crash.
TEST(FaceKitInterface, BadModelBytesAreRefused)
{
    // Three named text entries make a container with correct framing and digest whose contents are
    // not models. It is the base for the cut, truncated and bit-flipped cases below.
    const std::string valid = kittest::container({{"detector.onnx", "not a network"},
                                                  {"descriptor.onnx", "not a network"},
                                                  {"landmarks.dat", "not a shape model"}});
    std::string badDigest = valid;
    // Byte 12 comes right after the 8-byte magic and the 4-byte entry count that
    // kittest::container writes, so the flip lands in the first entry's name length. The hashed
    // content changes while the stored SHA-256 stays the same.
    badDigest[12] ^= 0x40;
    // Framing and digest are correct, but the two networks are 1000 zero bytes and 1000 0xff
    // bytes, and the landmark data is a single byte.
    const std::string foreignLandmarks = kittest::container(
        {{"detector.onnx", std::string(1000, '\0')}, {"descriptor.onnx", std::string(1000, '\xff')}, {"landmarks.dat", "x"}});
    struct Case {
        const char *name;
        std::string bytes;
        FK_RESULT rc;
    };
    // The cases cover unframed bytes, a container cut inside its header or 40 bytes short (past
    // its 32-byte digest), a broken digest, a missing entry, and well-framed entries that are not
    // models. Every one expects FK_MODEL_ERROR.
    const Case cases[] = {
        {"random bytes", std::string(4096, 'z'), FK_MODEL_ERROR},
        {"another format (PNG header)", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, '\0'), FK_MODEL_ERROR},
        {"truncated container", valid.substr(0, valid.size() - 40), FK_MODEL_ERROR},
        {"container cut inside its header", valid.substr(0, 10), FK_MODEL_ERROR},
        {"wrong digest", badDigest, FK_MODEL_ERROR},
        {"entries missing", kittest::container({{"landmarks.dat", "abc"}}), FK_MODEL_ERROR},
        {"entries of another format", valid, FK_MODEL_ERROR},
        {"zeros and ones as networks", foreignLandmarks, FK_MODEL_ERROR},
        {"empty container", kittest::container({}), FK_MODEL_ERROR},
    };
    for (const Case &c : cases) {
        // The handle starts as a non-null sentinel, so each refused create must write nullptr to
        // it.
        FK_API_HANDLE api = reinterpret_cast<FK_API_HANDLE>(0x1);
        EXPECT_EQ(fk_face.CreateApiHandle(c.bytes.data(), int32_t(c.bytes.size()), &api), c.rc) << c.name;
        EXPECT_EQ(api, nullptr) << c.name;
    }
    FK_API_HANDLE api = nullptr;
    // These refusals come from the argument checks: null bytes, a size of zero or below, or no
    // place to store the handle. Each gives FK_INVALID_ARGUMENT, not FK_MODEL_ERROR.
    EXPECT_EQ(fk_face.CreateApiHandle(nullptr, 100, &api), FK_INVALID_ARGUMENT);
    EXPECT_EQ(fk_face.CreateApiHandle(valid.data(), 0, &api), FK_INVALID_ARGUMENT);
    EXPECT_EQ(fk_face.CreateApiHandle(valid.data(), -7, &api), FK_INVALID_ARGUMENT);
    EXPECT_EQ(fk_face.CreateApiHandle(valid.data(), int32_t(valid.size()), nullptr), FK_INVALID_ARGUMENT);
}

} // namespace
