/*
 * Pins how the xpack JSON binding maps Qt-typed structs to and from JSON. Encoding is compact, in
 * declared member order with base members first, writing text as raw UTF-8 with only the required
 * escapes. Decoding keeps members the JSON lacks, ignores unknown ones and on a type mismatch
 * fails with a warning naming the member's path, keeping what it had already written. Every test
 * reads the binding's warnings through the LogCapture that the fixture owns. The parameterised
 * cases fix the return value, the exact warning text and each Req field afterwards.
 */
#include "LogCapture.h"

#include <xpack/json.h>

#include <gtest/gtest.h>

#include <QStringList>
#include <QtGlobal>

#include <cmath>
#include <limits>

namespace {

struct Env {
    QString type;
    // The "init" default shows whether a decode touched key.
    QString key = QStringLiteral("init");
    XPACK(type, key)
};

struct Data {
    QString img;
    // The defaults true and 7 let decode cases tell whether data was written.
    bool glasses = true;
    int n = 7;
    XPACK(img, glasses, n)
};

struct Req : Env {
    Data data;
    // XPACK_WITH_BASE puts Env's members before data in the JSON, as the encoding test expects.
    XPACK_WITH_BASE(Env, data)
};

struct Misc {
    double score = 0;
    qint64 big = 0;
    QStringList names;
    QList<int> nums;
    QVector<Data> items;
    QMap<QString, QString> tags;
    XPACK(score, big, names, nums, items, tags)
};

class Xpack : public ::testing::Test {
protected:
    // A member, so each test starts with no warnings.
    LogCapture log; // the binding's warnings
};

TEST_F(Xpack, EncodesCompactInDeclaredOrderBaseFirst)
{
    Req r;
    r.type = QStringLiteral("PhotoReview");
    r.key = QStringLiteral("k");
    // A null QString encodes as "", not as null.
    r.data.img = QString();
    r.data.glasses = false;
    r.data.n = 0;
    EXPECT_EQ(xpack::json_encode(r),
              QByteArray(R"({"type":"PhotoReview","key":"k","data":{"img":"","glasses":false,"n":0}})"));
    EXPECT_TRUE(log.warnings.isEmpty());
}

TEST_F(Xpack, EncodesTextRawUtf8WithMinimalEscapes)
{
    Env e;
    e.type = QStringLiteral("正常：a/b\"c\\d\n\t\b\f\r") + QChar(0x01) + QChar(0x1f);
    e.key = QString();
    const QByteArray json = xpack::json_encode(e);
    EXPECT_EQ(json, QByteArray("{\"type\":\"") + QStringLiteral("正常：").toUtf8()
                        + QByteArray(R"(a/b\"c\\d\n\t\b\f\r\u0001\u001F","key":""})"));
    // Newlines inside text are escaped, so the document is a single line.
    EXPECT_FALSE(json.contains('\n'));
    Env back;
    ASSERT_TRUE(xpack::json_decode(json, back));
    EXPECT_EQ(back.type, e.type);
}

TEST_F(Xpack, ContainersAndNumbersRoundTrip)
{
    Misc m;
    m.score = 0.25;
    // 2^40 = 1099511627776, beyond 32 bits, must be written as a plain integer.
    m.big = 1LL << 40;
    m.names = QStringList{QStringLiteral("a"), QStringLiteral("名")};
    m.nums = {1, -2};
    Data d;
    d.img = QStringLiteral("x.png");
    m.items = {d};
    m.tags.insert(QStringLiteral("k"), QStringLiteral("v"));
    const QByteArray json = xpack::json_encode(m);
    // QStringList and QList become arrays, QMap an object, and the Data element carries its
    // defaults glasses true and n 7.
    EXPECT_EQ(json, QByteArray(R"({"score":0.25,"big":1099511627776,"names":["a",")") + QStringLiteral("名").toUtf8()
                        + QByteArray(R"("],"nums":[1,-2],"items":[{"img":"x.png","glasses":true,"n":7}],"tags":{"k":"v"}})"));
    Misc back;
    ASSERT_TRUE(xpack::json_decode(json, back));
    EXPECT_EQ(back.score, m.score);
    EXPECT_EQ(back.big, m.big);
    EXPECT_EQ(back.names, m.names);
    EXPECT_EQ(back.nums, m.nums);
    ASSERT_EQ(back.items.size(), 1);
    EXPECT_EQ(back.items[0].img, d.img);
    EXPECT_EQ(back.tags, m.tags);
}

TEST_F(Xpack, EncodeFailureGivesEmptyBytesAndWarning)
{
    Misc m;
    // NaN has no JSON form: encoding yields empty bytes and the single warning "Unknown error".
    m.score = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(xpack::json_encode(m).isEmpty());
    EXPECT_EQ(log.warnings, QStringList{QStringLiteral("Unknown error")});
}

// One decode input with its expected result, its exact warning and the Req fields after the call.
struct DecodeCase {
    const char* name;
    QByteArray json;
    bool ok;
    QString warning;    // exact text, empty when none
    QString type;       // Req::type afterwards
    QString key;        // Req::key afterwards
    bool glasses;       // Req::data.glasses afterwards
    int n;              // Req::data.n afterwards
};

std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.name; }

// Deriving from Xpack gives each case its own LogCapture.
class XpackDecode : public Xpack, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(XpackDecode, FollowsTheBindingRules)
{
    const DecodeCase& c = GetParam();
    Req r;
    // "before" shows whether decode overwrote type; key, glasses and n keep the defaults init,
    // true and 7.
    r.type = QStringLiteral("before");
    EXPECT_EQ(xpack::json_decode(c.json, r), c.ok);
    if (c.warning.isEmpty())
        EXPECT_TRUE(log.warnings.isEmpty()) << log.warnings.join('|').toStdString();
    else
        EXPECT_EQ(log.warnings, QStringList{c.warning});
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.data.glasses, c.glasses);
    EXPECT_EQ(r.data.n, c.n);
}

// Every parse failure's warning starts with this; the parser's message, ".. offset=" and at most
// 32 bytes from the failure point follow.
const QString kParse = QStringLiteral("Parse json string fail. err=");

// Booleans accept any integer within int64, zero being false; ints reject doubles, bools and
// values outside int; text rejects numbers and null. Input ends at the first zero byte. In
// EarlierFieldsKeepNewValues type is already "t" when key fails, and data is never reached. The
// last case quotes 10 digits and 22 letters, 32 bytes. Test names come from each case's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, XpackDecode,
    ::testing::Values(
        DecodeCase{"AbsentMembersKeepValues", R"({"type":"Quit"})", true, {}, "Quit", "init", true, 7},
        DecodeCase{"UnknownMembersIgnored", R"({"type":"Seg","key":"k","extra":[1,{"a":null}]})", true, {}, "Seg", "k", true, 7},
        DecodeCase{"BoolFromInteger", R"({"data":{"glasses":0,"n":-2147483648}})", true, {}, "before", "init", false, std::numeric_limits<int>::min()},
        DecodeCase{"BoolFromNonZeroInteger", R"({"data":{"glasses":-5}})", true, {}, "before", "init", true, 7},
        DecodeCase{"BoolFromLargestInt64", R"({"data":{"glasses":9223372036854775807}})", true, {}, "before", "init", true, 7},
        DecodeCase{"ReadsUpToFirstZeroByte", QByteArray("{\"type\":\"a\"}\0{{{", 15), true, {}, "a", "init", true, 7},
        DecodeCase{"WhitespaceAndLineFeedsAccepted", "{\n \"type\" : \"b\"\n}\n", true, {}, "b", "init", true, 7},
        DecodeCase{"TextFromNumber", R"({"type":5})", false, "type unmatch[type]", "before", "init", true, 7},
        DecodeCase{"TextFromNull", R"({"key":null})", false, "type unmatch[key]", "before", "init", true, 7},
        DecodeCase{"IntFromDouble", R"({"data":{"n":3.0}})", false, "type unmatch[data.n]", "before", "init", true, 7},
        DecodeCase{"IntOutOfRange", R"({"data":{"n":3000000000}})", false, "type unmatch[data.n]", "before", "init", true, 7},
        DecodeCase{"IntFromBool", R"({"data":{"n":true}})", false, "type unmatch[data.n]", "before", "init", true, 7},
        DecodeCase{"BoolFromDouble", R"({"data":{"glasses":1.5}})", false, "wish bool, but not bool or int[data.glasses]", "before", "init", true, 7},
        DecodeCase{"BoolFromText", R"({"data":{"glasses":"true"}})", false, "wish bool, but not bool or int[data.glasses]", "before", "init", true, 7},
        DecodeCase{"BoolBeyondInt64", R"({"data":{"glasses":18446744073709551615}})", false, "wish bool, but not bool or int[data.glasses]", "before", "init", true, 7},
        DecodeCase{"RootArray", "[1,2]", false, "IsObject()", "before", "init", true, 7},
        DecodeCase{"RootString", R"("x")", false, "IsObject()", "before", "init", true, 7},
        DecodeCase{"DataNotObject", R"({"type":"t","data":[]})", false, "IsObject()", "t", "init", true, 7},
        DecodeCase{"EarlierFieldsKeepNewValues", R"({"type":"t","key":1,"data":{"glasses":false}})", false, "type unmatch[key]", "t", "init", true, 7},
        DecodeCase{"EmptyPayload", "", false, kParse + "The document is empty.. offset=", "before", "init", true, 7},
        DecodeCase{"TwoObjects", R"({"type":"a"}{"type":"b"})", false,
                   kParse + "The document root must not be followed by other values.. offset={\"type\":\"b\"}", "before", "init", true, 7},
        DecodeCase{"TrailingComma", R"({"type":"a",})", false, kParse + "Missing a name for object member.. offset=}", "before", "init", true, 7},
        DecodeCase{"Comment", R"({"type":"a"/*c*/})", false,
                   kParse + "Missing a comma or '}' after an object member.. offset=/*c*/}", "before", "init", true, 7},
        DecodeCase{"OffsetShowsAtMost32Bytes", "{\"type\":\"a\"} 0123456789abcdefghijklmnopqrstuvwxyz", false,
                   kParse + "The document root must not be followed by other values.. offset=0123456789abcdefghijklmnopqrstuv", "before", "init", true, 7}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST_F(Xpack, DeepNestingIsAFailureNotACrash)
{
    Req r;
    // 2^20 = 1048576 opening brackets must give a parse failure with one warning, not a crash.
    const QByteArray deep = QByteArray(1 << 20, '[');
    EXPECT_FALSE(xpack::json_decode(deep, r));
    ASSERT_EQ(log.warnings.size(), 1);
    EXPECT_TRUE(log.warnings[0].startsWith(kParse));
}

TEST_F(Xpack, ContainerElementOfWrongTypeNamesItsPath)
{
    Misc m;
    // A container element's path uses its index: the second item's img is items[1].img.
    EXPECT_FALSE(xpack::json_decode(R"({"items":[{"img":"a"},{"img":2}]})", m));
    EXPECT_EQ(log.warnings, QStringList{QStringLiteral("type unmatch[items[1].img]")});
    log.clear();
    // Text where a list is expected fails at the member itself.
    EXPECT_FALSE(xpack::json_decode(R"({"names":"a"})", m));
    EXPECT_EQ(log.warnings, QStringList{QStringLiteral("type unmatch[names]")});
}

} // namespace

// gtest's own entry point: initialise, then run every registered test.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
