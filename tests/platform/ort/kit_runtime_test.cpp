// Both kits load ONNX Runtime from their own folder. Copies of the kit libraries are placed in
// temporary folders whose runtime is missing, damaged or no ONNX Runtime at all: the load answers the
// kit's result code, says why on standard error, and the process carries on. With the real runtime
// beside the copy, the same load succeeds.
#include "facekit_sdk.h"
#include "fkseg_sdk.h"
#include "../../support/CiSkip.h"
#include "TestContainer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string kBin = KOLV_TEST_BIN_DIR;
const std::string kRuntime = kBin + "/libonnxruntime.so.1";

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// A folder holding copies of both kits and, per case, something named libonnxruntime.so.1.
class KitFolder {
public:
    KitFolder()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kitrt.XXXXXX";
        if (mkdtemp(pattern.data()))
            dir = pattern;
        EXPECT_FALSE(dir.empty()) << "no temporary folder";
        for (const char *kit : {"libfacekit_sdk.so", "libfkseg_sdk.so"})
            writeFile(dir + "/" + kit, testcontainer::readFile(kBin + "/" + kit));
    }
    ~KitFolder()
    {
        for (void *h : handles)
            dlclose(h);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    void *open(const char *kit)
    {
        void *h = dlopen((dir + "/" + kit).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h)
            handles.push_back(h);
        return h;
    }
    std::string dir;
    std::vector<void *> handles;
};

struct Loads {
    int face = -1, seg = -1;
    std::string log;      // standard error
    std::string messages; // what the kits handed to their log callbacks
};

std::string g_messages;
void collect(const char *message)
{
    g_messages += std::string(message) + "\n";
}

// Creates a handle of each kit from the copies in `folder`, with model bytes that reach the runtime;
// with callbacks, the kits' messages go to `messages` instead of standard error.
Loads loadBoth(KitFolder &folder, bool callbacks = false)
{
    Loads out;
    void *fk = folder.open("libfacekit_sdk.so");
    void *fs = folder.open("libfkseg_sdk.so");
    if (!fk || !fs)
        return out;
    g_messages.clear();
    if (callbacks) {
        const auto faceLog = reinterpret_cast<void (*)(FK_LOG_CALLBACK)>(dlsym(fk, "FK_SetLogCallback"));
        const auto segLog = reinterpret_cast<void (*)(FKSEG_LOG_CALLBACK)>(dlsym(fs, "FKSEG_set_log_callback"));
        if (!faceLog || !segLog)
            return out;
        faceLog(collect);
        segLog(collect);
    }
    const auto *table = static_cast<const FK_FACE_API *>(dlsym(fk, "fk_face"));
    const auto create = reinterpret_cast<int (*)(FKSEG_HANDLE *, const void *, int)>(dlsym(fs, "FKSEG_create_handle"));
    const auto release = reinterpret_cast<int (*)(FKSEG_HANDLE)>(dlsym(fs, "FKSEG_release_handle"));
    if (!table || !create || !release)
        return out;
    const std::string tiny = testcontainer::readFile(std::string(KOLV_TEST_SOURCE_DIR) + "/tests/platform/fkseg/data/tiny-seg.onnx");
    const std::string seg = testcontainer::pack({{"isnet.onnx", tiny}});
    // Not real face networks: enough to reach the runtime, which then refuses them.
    const std::string face = testcontainer::pack({{"detector.onnx", tiny}, {"descriptor.onnx", tiny}, {"landmarks.dat", "x"}});
    ::testing::internal::CaptureStderr();
    FK_API_HANDLE api = nullptr;
    out.face = table->CreateApiHandle(face.data(), int32_t(face.size()), &api);
    FKSEG_HANDLE h = nullptr;
    out.seg = create(&h, seg.data(), int(seg.size()));
    out.log = ::testing::internal::GetCapturedStderr();
    out.messages = g_messages;
    if (api)
        table->ReleaseApiHandle(api);
    if (h)
        release(h);
    return out;
}

TEST(KitRuntime, AMissingDamagedOrForeignRuntimeFailsTheLoadAndSaysWhy)
{
    const std::string real = testcontainer::readFile(kRuntime);
    const struct {
        const char *what;
        std::string runtime; // bytes of libonnxruntime.so.1; empty: none
        const char *reason;
    } cases[] = {
        {"missing", "", "No such file"},
        {"not a library", std::string(4096, 'x'), "invalid ELF header"},
        {"truncated", real.substr(0, real.size() / 3), "the file is damaged"},
        {"another library", testcontainer::readFile(kBin + "/libfkseg_sdk.so"), "not an ONNX Runtime library"},
    };
    for (const auto &c : cases) {
        if (c.runtime.empty() && std::string(c.what) != "missing")
            continue; // runtime not built: its truncated copy cannot be made
        SCOPED_TRACE(c.what);
        KitFolder folder;
        if (!c.runtime.empty())
            writeFile(folder.dir + "/libonnxruntime.so.1", c.runtime);
        const Loads l = loadBoth(folder);
        EXPECT_EQ(l.face, FK_MODEL_ERROR);
        EXPECT_EQ(l.seg, FKSEG_ERROR);
        const std::string cannot = "cannot load the ONNX Runtime library " + folder.dir + "/libonnxruntime.so.1: ";
        EXPECT_NE(l.log.find("facekit: network: " + cannot), std::string::npos) << l.log;
        EXPECT_NE(l.log.find("fkseg: " + cannot), std::string::npos) << l.log;
        EXPECT_NE(l.log.find(c.reason), std::string::npos) << l.log;
    }
}

// A FIFO or a folder in the runtime's place fails the load at once (opening a FIFO would wait for a
// writer for ever), and the reason reaches the log callbacks, not standard error.
TEST(KitRuntime, ARuntimeThatIsNoRegularFileFailsTheLoadAtOnce)
{
    for (const char *what : {"fifo", "folder"}) {
        SCOPED_TRACE(what);
        KitFolder folder;
        const std::string runtime = folder.dir + "/libonnxruntime.so.1";
        ASSERT_EQ(std::string(what) == "fifo" ? mkfifo(runtime.c_str(), 0600) : mkdir(runtime.c_str(), 0700), 0);
        const Loads l = loadBoth(folder, true);
        EXPECT_EQ(l.face, FK_MODEL_ERROR);
        EXPECT_EQ(l.seg, FKSEG_ERROR);
        const std::string why = "cannot load the ONNX Runtime library " + runtime + ": not a regular file";
        EXPECT_NE(l.messages.find("network: " + why), std::string::npos) << l.messages;
        EXPECT_NE(l.messages.find("\n" + why), std::string::npos) << l.messages;
        EXPECT_EQ(l.log, "");
    }
}

TEST(KitRuntime, TheRuntimeBesideTheKitIsUsed)
{
    if (access(kRuntime.c_str(), F_OK) != 0)
        KOLV_SKIP_OUTSIDE_CI() << kRuntime << " is missing (run tools/models/build.sh)";
    KitFolder folder;
    ASSERT_EQ(symlink(kRuntime.c_str(), (folder.dir + "/libonnxruntime.so.1").c_str()), 0);
    const Loads l = loadBoth(folder);
    // The segmentation kit takes the stand-in network; the face kit's runtime refuses a bundle whose
    // networks are not the detector and descriptor, as a model error.
    EXPECT_EQ(l.seg, FKSEG_OK) << l.log;
    EXPECT_EQ(l.face, FK_MODEL_ERROR);
    EXPECT_NE(l.log.find("facekit: network: detector.onnx is not the face detector"), std::string::npos) << l.log;
}

} // namespace
