// Certificate summaries and the field extractor, over certificates made here with OpenSSL.

#include <QtTest>

#include <cstring>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "certmaker.h"
#include "utils.h"

using namespace certmaker;

namespace {

// Takes the DER by value so that data() gives a writable pointer without touching the caller's
// array. The summary is one '#'-separated line: version, serial, issuer, subject, notBefore,
// notAfter, then the sign flag as "1" or "0", as the rows of notCertificates show.
QString summaryOf(QByteArray der, bool sign = true)
{
    return Utils::ParseCert(reinterpret_cast<BYTE *>(der.data()), static_cast<ULONG>(der.size()), sign);
}

// The bytes of the DER element that starts at offset (its header included).
QByteArray derElement(const QByteArray &der, int offset)
{
    // Reads the tag at p[0] and the first length byte at p[1]. In short form that byte is the
    // length. In long form its low seven bits count the big-endian length bytes that follow.
    // Example: 30 82 01 2c gives n = 2, len = 0x012c = 300 and header 4, so 304 bytes are
    // returned. The offset must start a complete element inside der, because no index is checked.
    // An indefinite length (0x80) gives n = 0, so only the two header bytes come back.
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData()) + offset;
    int header = 2;
    long len = p[1];
    if (p[1] & 0x80) {
        const int n = p[1] & 0x7f;
        len = 0;
        for (int i = 0; i < n; ++i)
            len = len << 8 | p[2 + i];
        header = 2 + n;
    }
    return der.mid(offset, header + static_cast<int>(len));
}

// Name entries from "C=CN|O=Org|CN=Name" (UTF-8 values).
std::vector<NameEntry> nameEntries(const QByteArray &fields)
{
    // Each entry's first member is a pointer into one of these arrays, so they must outlive the
    // returned vector; keeping them static holds them for the whole run rather than this call.
    static std::vector<QByteArray> keep; // the field names the entries point to
    std::vector<NameEntry> entries;
    for (const QByteArray &part : fields.split('|')) {
        // Splits at the first '=', so a value may itself contain '='.
        const int eq = part.indexOf('=');
        keep.push_back(part.left(eq));
        entries.push_back({keep.back().constData(), part.mid(eq + 1)});
    }
    return entries;
}

// Builds count copies of one UTF-16 unit; u'中' takes three bytes in UTF-8, which the byte budgets
// in the long-name and capacity tests count on.
QString repeated(int count, char16_t c)
{
    return QString(count, QChar(c));
}

int derHeaderLength(const QByteArray &der)
{
    // A second byte with the high bit set means long form: 0x82 gives 2 + 2 = 4. The array must
    // hold at least two bytes.
    const auto b = static_cast<unsigned char>(der[1]);
    return b & 0x80 ? 2 + (b & 0x7f) : 2;
}

// A DER header of tag and length; `extraZero` writes the length in long form with a
// leading zero byte, which is not DER but which the crypto library still decodes.
QByteArray derHeader(unsigned char tag, int length, bool extraZero = false)
{
    // The length bytes are built big-endian by prepending the low byte each round; a length of 0
    // leaves them empty.
    QByteArray h(1, char(tag));
    QByteArray len;
    for (int n = length; n > 0; n >>= 8)
        len.prepend(char(n & 0xff));
    // Example: 300 gives 01 2c; with extraZero it becomes 00 01 2c, so the header is 30 83 00 01
    // 2c instead of 30 82 01 2c. Even a short length such as 5 goes to long form, as 82 00 05.
    if (extraZero)
        len.prepend('\0');
    // Short form is used only under 0x80 and without extraZero; 0x80 itself already needs 81 80.
    if (!extraZero && length < 0x80)
        return h + char(length);
    return h + char(0x80 | len.size()) + len;
}

// What a printing function of OpenSSL writes into a memory sink.
template <typename Print>
QString printed(Print print)
{
    // BIO_get_mem_data hands back a pointer into the BIO's own buffer, which has no terminating
    // zero. The text is therefore copied with its explicit length before BIO_free releases that
    // buffer.
    BIO *bio = BIO_new(BIO_s_mem());
    print(bio);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    const QString text = QString::fromLatin1(data, static_cast<int>(length));
    BIO_free(bio);
    return text;
}

// d2i_X509 advances the pointer it is given, so it gets a local copy. A null return means the
// bytes did not decode, and a non-null result must be released with X509_free.
X509 *decoded(const QByteArray &der)
{
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    return d2i_X509(nullptr, &p, der.size());
}

// A time as "openssl x509 -dates" prints it ("Dec 31 23:59:59.5 9999 GMT", in UTC) in the
// page's form; a time OpenSSL cannot read ("Bad time value") as the conversion of its text.
QString opensslTime(const ASN1_TIME *time)
{
    const QString text = printed([time](BIO *bio) { ASN1_TIME_print(bio, time); });
    // The day is space-padded by OpenSSL, hence " +". The seconds and any fraction are matched but
    // not captured into the result, so the page's form stops at the minute.
    static const QRegularExpression form("^([A-Z][a-z]{2}) +(\\d+) (\\d\\d):(\\d\\d):\\d\\d(\\.\\d+)? (\\d+) GMT$");
    static const QStringList months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QRegularExpressionMatch m = form.match(text);
    // When OpenSSL prints "Bad time value", the raw bytes of the time go through the same text
    // conversion the summary falls back on. Any other unmatched output is returned with an
    // "unexpected: " prefix, so the comparison fails and shows what was printed.
    if (!m.hasMatch()) {
        if (text != "Bad time value")
            return "unexpected: " + text;
        return Utils::convertTimeFromUTCTime(
            QString::fromLatin1(reinterpret_cast<const char *>(time->data), time->length));
    }
    // Example: "Dec  1 08:05:00 2050 GMT" has Dec at index 11, which gives month "12". Day "1" is
    // padded to "01", and the result is "2050年12月01日08时05分 ", trailing space included.
    const auto two = [](const QString &n) { return n.rightJustified(2, QLatin1Char('0')); };
    return m.captured(6).rightJustified(4, QLatin1Char('0')) + QString::fromUtf8("年")
           + two(QString::number(months.indexOf(m.captured(1)) + 1)) + QString::fromUtf8("月") + two(m.captured(2))
           + QString::fromUtf8("日") + m.captured(3) + QString::fromUtf8("时") + m.captured(4)
           + QString::fromUtf8("分 ");
}

} // namespace

// Each private slot is one QtTest case; a slot named with "_data" supplies the rows that its
// namesake fetches with QFETCH.
class TestUtilsCert : public QObject
{
    Q_OBJECT

private slots:
    void exampleCertificateSummary()
    {
        // The default spec yields version v3, serial 01a2b3c4, issuer, subject, two validity times
        // and sign flag 1. Each name part is followed by ", ", and each time carries a trailing
        // space.
        QCOMPARE(summaryOf(makeCert(CertSpec())),
                 QString::fromUtf8("v3#01a2b3c4#C=CN, O=Sample Org, CN=Sample CA, #C=CN, O=Sample Org, OU=Dept A, "
                                   "CN=User One, L=Springfield, #2024年03月01日08时00分 #2051年03月01日08时00分 #1"));
    }

    void distinguishedNames_data()
    {
        // The summary lists only C, O, OU, CN, L and ST, in that fixed order and not the
        // certificate's own. ST is shown as "S", only the first of a repeated attribute is kept,
        // and the rest are dropped. Each listed part is followed by ", " except S, which ends the
        // text without one, and a name with none of the six gives an empty field.
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<QString>("expected");
        QTest::newRow("all six") << QByteArray("C=CN|O=Org|OU=Unit|CN=Name|L=City|ST=State")
                                 << "C=CN, O=Org, OU=Unit, CN=Name, L=City, S=State";
        QTest::newRow("order is fixed") << QByteArray("ST=State|CN=Name|C=CN") << "C=CN, CN=Name, S=State";
        QTest::newRow("common name only") << QByteArray("CN=Only") << "CN=Only, ";
        QTest::newRow("first of two units") << QByteArray("OU=First|OU=Second|CN=N") << "OU=First, CN=N, ";
        QTest::newRow("other attributes left out") << QByteArray("emailAddress=a@b.c|street=Main St|CN=N")
                                                   << "CN=N, ";
        QTest::newRow("UTF-8 value") << QByteArray("CN=张三") << QString::fromUtf8("CN=张三, ");
        QTest::newRow("none of the six") << QByteArray("emailAddress=a@b.c") << "";
    }

    void distinguishedNames()
    {
        QFETCH(QByteArray, field);
        QFETCH(QString, expected);
        CertSpec spec;
        spec.subject = nameEntries(field);
        // Field 3 is the subject; value() yields an empty string if the summary has fewer fields.
        QCOMPARE(summaryOf(makeCert(spec)).split('#').value(3), expected);
    }

    // Older certificates hold names in other string types than UTF8String: each value is
    // shown as its text, in the issuer and in the subject.
    void nameStringTypes_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("value");
        // Each value sits in the issuer's CN and the subject's O under the row's string type; the
        // summary must show the same text whatever the type.
        QTest::newRow("BMPString, ASCII") << int(V_ASN1_BMPSTRING) << "Issuer BMP";
        QTest::newRow("BMPString, Chinese and ASCII") << int(V_ASN1_BMPSTRING) << QString::fromUtf8("张三AB");
        QTest::newRow("T61String") << int(V_ASN1_T61STRING) << QString::fromUtf8("Müller");
        // 𠀋 lies outside the Basic Multilingual Plane, so the UniversalString decoding must
        // produce a surrogate pair in UTF-16.
        QTest::newRow("UniversalString") << int(V_ASN1_UNIVERSALSTRING) << QString::fromUtf8("李四 𠀋");
        QTest::newRow("PrintableString") << int(V_ASN1_PRINTABLESTRING) << "Plain Name";
        QTest::newRow("UTF8String") << int(V_ASN1_UTF8STRING) << QString::fromUtf8("王五");
    }

    void nameStringTypes()
    {
        QFETCH(int, type);
        QFETCH(QString, value);
        CertSpec spec;
        spec.issuer = {{"C", "CN"}, {"CN", stringBytes(type, value), type}};
        spec.subject = {{"O", stringBytes(type, value), type}};
        const QStringList fields = summaryOf(makeCert(spec)).split('#');
        QCOMPARE(fields.value(2), "C=CN, CN=" + value + ", ");
        QCOMPARE(fields.value(3), "O=" + value + ", ");
    }

    // Long names are shown whole, in the issuer and in the subject: the summary holds the
    // whole text the extractor assembles, each value up to 255 bytes and the text up to
    // 1023, both cut at a whole character; the other fields stay as they are.
    void longNamesShowWhole_data()
    {
        QTest::addColumn<QByteArray>("fields");
        QTest::addColumn<QString>("expected");
        // The organisation alone is 29 characters, 87 bytes in UTF-8, well under the 255-byte cap
        // on a value.
        const QString org = QString::fromUtf8("浙江省杭州市西湖区米尔维尔信息安全技术股份有限公司研发中心");
        QTest::newRow("Chinese holder of 201 bytes")
            << (QString::fromUtf8("C=CN|O=") + org
                + QString::fromUtf8("|OU=密码产品事业部第三研究室|CN=欧阳张三丰|L=杭州市西湖区|ST=浙江省"))
                   .toUtf8()
            << QString::fromUtf8("C=CN, O=") + org
                   + QString::fromUtf8(", OU=密码产品事业部第三研究室, CN=欧阳张三丰, L=杭州市西湖区, S=浙江省");
        // 200 bytes stay under the 255-byte cap, so the value passes whole.
        QTest::newRow("ASCII value of 200 bytes")
            << QByteArray("O=") + QByteArray(200, 'o') + "|CN=x" << "O=" + QString(200, QChar('o')) + ", CN=x, ";
        // 80 characters make 240 bytes, still within 255.
        QTest::newRow("80 Chinese characters") << ("CN=" + repeated(80, u'中')).toUtf8()
                                               << "CN=" + repeated(80, u'中') + ", ";
        // 90 characters are 270 bytes; cutting at a whole character inside 255 bytes keeps 255 / 3
        // = 85 characters.
        QTest::newRow("value of 270 bytes keeps 85 characters") << ("CN=" + repeated(90, u'中')).toUtf8()
                                                                << "CN=" + repeated(85, u'中') + ", ";
        // 259 + 259 + 260 + 3 bytes before the common name leave 242 of the 1023: 80 characters.
        const QString wide = repeated(90, u'中');
        // Each of the first three values is first cut to 85 characters. L and ST drop out
        // entirely, and the text ends in the middle of CN without a trailing separator.
        QTest::newRow("text past 1023 bytes")
            << ("C=" + wide + "|O=" + wide + "|OU=" + wide + "|CN=" + wide + "|L=" + wide + "|ST=" + wide).toUtf8()
            << "C=" + repeated(85, u'中') + ", O=" + repeated(85, u'中') + ", OU=" + repeated(85, u'中')
                   + ", CN=" + repeated(80, u'中');
    }

    void longNamesShowWhole()
    {
        QFETCH(QByteArray, fields);
        QFETCH(QString, expected);
        CertSpec spec;
        spec.issuer = nameEntries(fields);
        spec.subject = nameEntries(fields);
        // The same entries go into issuer and subject, so both name fields must carry the same
        // text, and the surrounding fields must keep their default values.
        QCOMPARE(summaryOf(makeCert(spec)), "v3#01a2b3c4#" + expected + "#" + expected
                                                + QString::fromUtf8("#2024年03月01日08时00分 #2051年03月01日08时00分 #1"));
    }

    // The extractor writes within the capacity it is given and cuts a longer text at a
    // whole character.
    void extractorKeepsToItsCapacity_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("capacity");
        QTest::addColumn<QString>("expected");
        // The full subject text is "CN=" plus 240 bytes plus ", ", which is 245 bytes plus a
        // terminating zero, so 246. The capacity counts that zero. With 20 bytes, 5 characters use
        // 3 + 15 + 1 = 19, while 6 would need 22. With 243 bytes, 80 characters would need 244, so
        // 79 remain. With 244 bytes the value fits but ", " does not.
        const QString wide = repeated(80, u'中'); // 240 bytes
        QTest::newRow("subject in 20 bytes") << int(Utils::CertSubject) << 20 << "CN=" + repeated(5, u'中');
        QTest::newRow("issuer in 128 bytes") << int(Utils::CertIssuer) << 128 << "CN=" + repeated(41, u'中');
        QTest::newRow("subject in 243 bytes") << int(Utils::CertSubject) << 243 << "CN=" + repeated(79, u'中');
        QTest::newRow("subject in 244 bytes") << int(Utils::CertSubject) << 244 << "CN=" + wide;
        QTest::newRow("subject in 246 bytes, whole") << int(Utils::CertSubject) << 246 << "CN=" + wide + ", ";
    }

    void extractorKeepsToItsCapacity()
    {
        QFETCH(int, type);
        QFETCH(int, capacity);
        QFETCH(QString, expected);
        CertSpec spec;
        spec.issuer = spec.subject = {{"CN", repeated(80, u'中').toUtf8()}};
        QByteArray der = makeCert(spec);
        // Filling with 'Z' past any capacity shows whether the extractor writes beyond the limit
        // it was given; a name cut to fit still returns 0.
        std::vector<char> out(1100, 'Z');
        int outLen = capacity;
        QCOMPARE(Utils::MVSecMiddlewarePubFunc_GetInfoFromCert(reinterpret_cast<unsigned char *>(der.data()),
                                                               static_cast<unsigned long>(der.size()), type, out.data(),
                                                               &outLen, nullptr, nullptr),
                 0);
        // fromUtf8 on the bare pointer stops at the first zero byte, so the expected text also
        // proves that a terminating zero was written within the capacity.
        QCOMPARE(QString::fromUtf8(out.data()), expected);
        for (size_t i = size_t(capacity); i < out.size(); ++i)
            QCOMPARE(out[i], 'Z');
    }

    void versions()
    {
        CertSpec v1;
        v1.version = -1;
        // The shown version is one more than the encoded value, so 1 gives "v2"; -1 in the spec
        // also comes out as "v1".
        QCOMPARE(summaryOf(makeCert(v1)).split('#').value(0), QString("v1"));
        CertSpec v2;
        v2.version = 1;
        QCOMPARE(summaryOf(makeCert(v2)).split('#').value(0), QString("v2"));
    }

    // The summary shows the serial number as "openssl x509 -serial" does, in lower case and
    // whatever its length: a negative one with its sign. The extractor gives the magnitude's
    // bytes, never the DER sign byte.
    void serials_data()
    {
        QTest::addColumn<QByteArray>("magnitude");
        QTest::addColumn<bool>("negative");
        QTest::addColumn<QString>("shown");
        // A zero serial shows as "00", not "0", so the summary prints whole bytes.
        QTest::newRow("zero") << QByteArray::fromHex("00") << false << "00";
        QTest::newRow("one byte") << QByteArray::fromHex("01") << false << "01";
        // The DER sign byte 00 that the high bit forces is not shown.
        QTest::newRow("high bit set") << QByteArray::fromHex("80ff00") << false << "80ff00"; // DER 00 80 ff 00
        QTest::newRow("negative") << QByteArray::fromHex("1234") << true << "-1234";           // DER ed cc
        QTest::newRow("negative, one byte") << QByteArray::fromHex("80") << true << "-80";     // DER 80
        QTest::newRow("negative, DER sign byte") << QByteArray::fromHex("ff00") << true << "-ff00"; // DER ff 01 00
        const QByteArray twenty("7f0e1d2c3b4a5968778695a4b3c2d1e0f00112ab");
        // Rows of 33 and 64 bytes go past the 20 octets RFC 5280 allows; the summary must still
        // print them in full.
        QTest::newRow("20 bytes") << QByteArray::fromHex(twenty) << false << QString(twenty);
        const QByteArray thirtyThree("c0ffee00112233445566778899aabbccddeeff0123456789abcdef0011223344aa");
        QTest::newRow("33 bytes") << QByteArray::fromHex(thirtyThree) << false << QString(thirtyThree);
        QTest::newRow("33 bytes, negative") << QByteArray::fromHex(thirtyThree) << true << QString("-" + thirtyThree);
        const QByteArray sixtyFour = QByteArray("8badf00d").repeated(16);
        QTest::newRow("64 bytes") << QByteArray::fromHex(sixtyFour) << false << QString(sixtyFour);
        QTest::newRow("64 bytes, negative") << QByteArray::fromHex(sixtyFour) << true << QString("-" + sixtyFour);
    }

    void serials()
    {
        QFETCH(QByteArray, magnitude);
        QFETCH(bool, negative);
        QFETCH(QString, shown);
        CertSpec spec;
        spec.serial = magnitude;
        spec.negativeSerial = negative;
        QByteArray der = makeCert(spec);
        QCOMPARE(summaryOf(der).split('#').value(1), shown);

        // What "openssl x509 -serial" prints: upper case, a line broken after 35 bytes.
        X509 *x = decoded(der);
        QVERIFY(x);
        const QString openssl =
            printed([x](BIO *bio) { i2a_ASN1_INTEGER(bio, X509_get0_serialNumber(x)); }).remove("\\\n");
        X509_free(x);
        QCOMPARE(openssl.toLower(), shown);

        // 128 bytes hold even the 64-byte serial. On success outLen is set to the number of
        // magnitude bytes written, and a negative serial yields the same bytes as a positive one.
        std::vector<char> out(128);
        int outLen = static_cast<int>(out.size());
        QCOMPARE(Utils::MVSecMiddlewarePubFunc_GetInfoFromCert(reinterpret_cast<unsigned char *>(der.data()),
                                                               static_cast<unsigned long>(der.size()),
                                                               Utils::CertSerialNumber, out.data(), &outLen, nullptr,
                                                               nullptr),
                 0);
        QCOMPARE(QByteArray(out.data(), outLen), magnitude);
    }

    void notCertificates_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("sign");
        QTest::addColumn<QString>("expected");
        // The input is empty, PEM text rather than DER, or a certificate cut short. The six data
        // fields stay empty while the sign flag is still written from the argument.
        QTest::newRow("empty, encryption") << QByteArray() << false << "######0";
        QTest::newRow("text, signature") << QByteArray("-----BEGIN CERTIFICATE-----") << true << "######1";
        QTest::newRow("truncated certificate") << makeCert(CertSpec()).left(200) << true << "######1";
    }

    void notCertificates()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, sign);
        QFETCH(QString, expected);
        QCOMPARE(summaryOf(bytes, sign), expected);
        char out[32];
        int outLen = sizeof out;
        // Type 7 is requested for each of these inputs, and they must all return the same error
        // code rather than 0 or -1.
        QCOMPARE(Utils::MVSecMiddlewarePubFunc_GetInfoFromCert(reinterpret_cast<unsigned char *>(bytes.data()),
                                                               static_cast<unsigned long>(bytes.size()), 7, out,
                                                               &outLen, nullptr, nullptr),
                 0x10000026);
    }

    // A UTCTime year YY is 19YY from 50 on and 20YY below; a GeneralizedTime (15
    // characters) carries its own four digits. A text of another length is read as a
    // UTCTime.
    void convertTime_data()
    {
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("expected");
        // Example traces: "9807010830Z" has 11 characters, so it is read as a UTCTime and 98
        // becomes 1998. "2403" gives 2024 and month 03 with empty day, hour and minute. "9" is
        // taken as year 9, below 50, so the century "20" is prefixed to give "209".
        QTest::newRow("UTCTime 49") << "491231235959Z" << QString::fromUtf8("2049年12月31日23时59分 ");
        QTest::newRow("UTCTime 50") << "500101000000Z" << QString::fromUtf8("1950年01月01日00时00分 ");
        QTest::newRow("UTCTime 99") << "991231235959Z" << QString::fromUtf8("1999年12月31日23时59分 ");
        QTest::newRow("UTCTime 00") << "000229120000Z" << QString::fromUtf8("2000年02月29日12时00分 ");
        QTest::newRow("example start") << "240301080000Z" << QString::fromUtf8("2024年03月01日08时00分 ");
        QTest::newRow("GeneralizedTime 1999") << "19991231235959Z" << QString::fromUtf8("1999年12月31日23时59分 ");
        QTest::newRow("GeneralizedTime 2049") << "20490101000000Z" << QString::fromUtf8("2049年01月01日00时00分 ");
        QTest::newRow("GeneralizedTime 2050") << "20500101000000Z" << QString::fromUtf8("2050年01月01日00时00分 ");
        QTest::newRow("GeneralizedTime 9999") << "99991231235959Z" << QString::fromUtf8("9999年12月31日23时59分 ");
        QTest::newRow("UTCTime without seconds") << "9807010830Z" << QString::fromUtf8("1998年07月01日08时30分 ");
        QTest::newRow("short text") << "2403" << QString::fromUtf8("2024年03月日时分 ");
        QTest::newRow("short text 99") << "9912" << QString::fromUtf8("1999年12月日时分 ");
        QTest::newRow("year of one digit") << "9" << QString::fromUtf8("209年月日时分 ");
    }

    void convertTime()
    {
        QFETCH(QString, time);
        QFETCH(QString, expected);
        QCOMPARE(Utils::convertTimeFromUTCTime(time), expected);
    }

    // The validity as certificates carry it: UTCTime from 1950 on, GeneralizedTime 9999
    // for a certificate without a well-defined expiry.
    void validityInTheSummary_data()
    {
        QTest::addColumn<QByteArray>("notBefore");
        QTest::addColumn<QByteArray>("notAfter");
        QTest::addColumn<QString>("validity");
        QTest::newRow("1950 to 2049") << QByteArray("500101000000Z") << QByteArray("491231235959Z")
                                      << QString::fromUtf8("1950年01月01日00时00分 #2049年12月31日23时59分 ");
        QTest::newRow("1998 to 9999") << QByteArray("980901120000Z") << QByteArray("99991231235959Z")
                                      << QString::fromUtf8("1998年09月01日12时00分 #9999年12月31日23时59分 ");
    }

    void validityInTheSummary()
    {
        QFETCH(QByteArray, notBefore);
        QFETCH(QByteArray, notAfter);
        QFETCH(QString, validity);
        CertSpec spec;
        // The spec keeps only pointers, so the fetched arrays must outlive the makeCert call.
        spec.notBefore = notBefore.constData();
        spec.notAfter = notAfter.constData();
        // Fields 4 and 5 are the two times, joined by their '#'.
        QCOMPARE(summaryOf(makeCert(spec)).section('#', 4, 5), validity);
    }

    // Each time as OpenSSL reads it, whatever form the certificate gives it: in UTC (an
    // offset applied), to the minute (seconds and their fraction dropped), the type from
    // the certificate, not from the text's length. A time OpenSSL cannot read shows the
    // conversion of its text. The same time stands in both fields.
    void validityAsOpenSslReadsIt_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("time");
        QTest::addColumn<QString>("shown");
        const int utc = V_ASN1_UTCTIME, generalized = V_ASN1_GENERALIZEDTIME;
        const auto row = [](const char *name, int type, const char *time, const char *shown) {
            QTest::newRow(name) << type << QByteArray(time) << QString::fromUtf8(shown);
        };
        // Each row's time is encoded under its given tag, so its text may disagree with its
        // length: "4912312359+0800" has 15 characters, the length the text conversion takes for a
        // GeneralizedTime. OpenSSL still reads it as a UTCTime, 2049-12-31 23:59 minus 8 hours,
        // which gives 15:59.
        row("UTCTime", utc, "491231235959Z", "2049年12月31日23时59分 ");
        row("UTCTime without seconds", utc, "4912312359Z", "2049年12月31日23时59分 ");
        row("UTCTime without seconds, + offset: 15 characters", utc, "4912312359+0800", "2049年12月31日15时59分 ");
        // 23:59:59 plus 1:30 crosses midnight into 2050-01-01 01:29.
        row("UTCTime, - offset into the next year", utc, "491231235959-0130", "2050年01月01日01时29分 ");
        // 2000-01-01 00:00 minus an hour falls back to 1999-12-31 23:00.
        row("UTCTime, + offset into the last century", utc, "000101000000+0100", "1999年12月31日23时00分 ");
        row("fraction", generalized, "99991231235959.5Z", "9999年12月31日23时59分 ");
        row("fraction of 30 digits", generalized, "20500101000000.123456789012345678901234567890Z",
            "2050年01月01日00时00分 ");
        row("+ offset", generalized, "20500101000000+0100", "2049年12月31日23时00分 ");
        // 23:30 plus 0:45 gives 00:15 on the next day and the next year.
        row("- offset", generalized, "20491231233000-0045", "2050年01月01日00时15分 ");
        row("fraction and offset", generalized, "20500101000000.5+0100", "2049年12月31日23时00分 ");
        row("GeneralizedTime without seconds", generalized, "205001010000Z", "2050年01月01日00时00分 ");
        row("GeneralizedTime before 2050", generalized, "19491231235959Z", "1949年12月31日23时59分 ");
        row("GeneralizedTime before 2050, without seconds", generalized, "204912312359Z", "2049年12月31日23时59分 ");
        row("GeneralizedTime 1899, zero offset", generalized, "18991231235959+0000", "1899年12月31日23时59分 ");
        // Not read by OpenSSL: the conversion of the text.
        row("UTCTime with a fraction", utc, "491231235959.5Z", "4912年31月23日59时59分 ");
        // At 17 characters the text is read as a UTCTime, and the offset is ignored: 2049-12-31
        // 23:59.
        row("offset of 13 hours", utc, "491231235959+1300", "2049年12月31日23时59分 ");
        // At 19 characters the text is read as a UTCTime: 99 gives 1999, then "99", "12", "31" and
        // "23" fill month, day, hour and minute.
        row("offset past the year 9999", generalized, "99991231235959-0100", "1999年99月12日31时23分 ");
    }

    void validityAsOpenSslReadsIt()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, time);
        QFETCH(QString, shown);
        CertSpec spec;
        spec.notBefore = spec.notAfter = time.constData();
        spec.notBeforeType = spec.notAfterType = type;
        const QByteArray der = makeCert(spec);
        X509 *x = decoded(der);
        QVERIFY(x);
        QCOMPARE(opensslTime(X509_get0_notBefore(x)), shown);
        QCOMPARE(opensslTime(X509_get0_notAfter(x)), shown);
        X509_free(x);
        // The summary must give what OpenSSL reads, not the literal text.
        QCOMPARE(summaryOf(der).section('#', 4, 5), shown + '#' + shown);
    }

    // The byte fields: public key bits, to-be-signed part and signature, signature
    // algorithm; an unknown type leaves the buffers alone; a field that does not fit gives -1.
    void byteFields()
    {
        QByteArray der = makeCert(CertSpec());
        auto *cert = reinterpret_cast<unsigned char *>(der.data());
        const auto certLen = static_cast<unsigned long>(der.size());
        X509 *x = decoded(der);
        QVERIFY(x);

        std::vector<char> out(4096, 'Z'), out2(512, 'Z');
        int outLen = static_cast<int>(out.size()), out2Len = static_cast<int>(out2.size());
        // outLen and out2Len are in/out: each goes in as the buffer's capacity and comes back as
        // the number of bytes written.
        QCOMPARE(Utils::MVSecMiddlewarePubFunc_GetInfoFromCert(cert, certLen, 9, out.data(), &outLen, out2.data(),
                                                               &out2Len),
                 0);
        QCOMPARE(out[0], 'Z');
        QCOMPARE(out2[0], 'Z');

        QCOMPARE(Utils::MVSecMiddlewarePubFunc_GetInfoFromCert(
                     cert, certLen, Utils::CertToBeSigned, out.data(), &outLen, out2.data(), &out2Len),
            0);
        // The to-be-signed part is the first element inside the outer SEQUENCE, so it starts right
        // after that header.
        const QByteArray tbs = derElement(der, derHeaderLength(der));
        QCOMPARE(QByteArray(out.data(), outLen), tbs);
        const ASN1_BIT_STRING *sig = nullptr;
        X509_get0_signature(&sig, nullptr, x);
        // The signature is the BIT STRING's content without its unused-bits byte, as OpenSSL
        // exposes it.
        QCOMPARE(QByteArray(out2.data(), out2Len), QByteArray(reinterpret_cast<const char *>(sig->data), sig->length));

        // The lengths are reset to the capacity, because the previous call replaced them with the
        // written counts.
        outLen = static_cast<int>(out.size());
        QCOMPARE(Utils::MVSecMiddlewarePubFunc_GetInfoFromCert(
                     cert, certLen, Utils::CertPublicKey, out.data(), &outLen, nullptr, nullptr),
            0);
        const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(x);
        QCOMPARE(QByteArray(out.data(), outLen), QByteArray(reinterpret_cast<const char *>(bits->data), bits->length));

        outLen = static_cast<int>(out.size());
        QCOMPARE(Utils::MVSecMiddlewarePubFunc_GetInfoFromCert(
                     cert, certLen, Utils::CertSignatureAlgorithm, out.data(), &outLen, nullptr, nullptr),
            0);
        QCOMPARE(QByteArray(out.data(), outLen).toHex(), QByteArray("2a8648ce3d040302")); // ecdsa-with-SHA256

        // Too small for the to-be-signed part: -1, and nothing beyond the capacity changes.
        std::fill(out.begin(), out.end(), 'Z');
        // 100 bytes cannot hold the to-be-signed part.
        outLen = 100;
        QCOMPARE(Utils::MVSecMiddlewarePubFunc_GetInfoFromCert(
                     cert, certLen, Utils::CertToBeSigned, out.data(), &outLen, out2.data(), &out2Len),
            -1);
        for (size_t i = 100; i < out.size(); ++i)
            QCOMPARE(out[i], 'Z');
        // The default serial 01a2b3c4 is 4 bytes, more than 2, so the call must also fail with -1.
        outLen = 2;
        QCOMPARE(Utils::MVSecMiddlewarePubFunc_GetInfoFromCert(
                     cert, certLen, Utils::CertSerialNumber, out.data(), &outLen, nullptr, nullptr),
            -1);
        X509_free(x);
    }

    // Type 4 gives the to-be-signed bytes the certificate carries, also when they are not
    // strict DER: the signature must verify over them.
    void signedPartAsCarried_data()
    {
        QTest::addColumn<bool>("extraZero");     // the part's length with a leading zero byte
        QTest::addColumn<bool>("indefinite");    // the certificate's own length indefinite
        QTest::newRow("strict DER") << false << false;
        QTest::newRow("long-form length with a leading zero") << true << false;
        QTest::newRow("certificate of indefinite length") << true << true;
    }

    void signedPartAsCarried()
    {
        QFETCH(bool, extraZero);
        QFETCH(bool, indefinite);
        // A fresh P-256 key signs the rewritten part. The test checks only that the extracted
        // bytes verify under this key, not that they match the certificate's embedded key.
        EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        QVERIFY(key);
        // The parts of a strict certificate, then the to-be-signed part's header rewritten
        // and signed anew.
        const QByteArray strict = makeCert(CertSpec());
        // The strict certificate is split into its to-be-signed part and the algorithm element
        // that follows it; the old signature is discarded.
        const int outerHeader = derHeaderLength(strict);
        const QByteArray strictTbs = derElement(strict, outerHeader);
        const QByteArray algorithm = derElement(strict, outerHeader + strictTbs.size());
        const int tbsHeader = derHeaderLength(strictTbs);
        // Only the header changes; the content bytes are copied, so with extraZero the part
        // differs from strict DER in its length encoding alone.
        const QByteArray tbs = derHeader(0x30, strictTbs.size() - tbsHeader, extraZero) + strictTbs.mid(tbsHeader);

        size_t sigLen = 0;
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        QVERIFY(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1);
        const auto *tbsBytes = reinterpret_cast<const unsigned char *>(tbs.constData());
        // The first call with a null buffer gives the maximum signature size. An ECDSA signature
        // in DER varies in length, so the buffer is trimmed to the size the second call reports.
        QVERIFY(EVP_DigestSign(md, nullptr, &sigLen, tbsBytes, size_t(tbs.size())) == 1);
        QByteArray sig(int(sigLen), '\0');
        QVERIFY(EVP_DigestSign(md, reinterpret_cast<unsigned char *>(sig.data()), &sigLen, tbsBytes, size_t(tbs.size())) == 1);
        sig.resize(int(sigLen));
        EVP_MD_CTX_free(md);
        // The leading zero byte counts no unused bits, hence the length sig.size() + 1.
        const QByteArray bits = derHeader(0x03, sig.size() + 1) + '\0' + sig;
        const QByteArray body = tbs + algorithm + bits;
        // The indefinite form opens with 30 80 and closes with the two zero bytes of
        // end-of-contents.
        QByteArray der = indefinite ? QByteArray("\x30\x80", 2) + body + QByteArray(2, '\0')
                                    : derHeader(0x30, body.size()) + body;

        std::vector<char> out(4096), out2(512);
        int outLen = int(out.size()), out2Len = int(out2.size());
        QCOMPARE(Utils::MVSecMiddlewarePubFunc_GetInfoFromCert(reinterpret_cast<unsigned char *>(der.data()),
                                                               static_cast<unsigned long>(der.size()), 4, out.data(),
                                                               &outLen, out2.data(), &out2Len),
                 0);
        // The bytes must equal the rewritten part exactly, not a DER re-encoding of it; otherwise
        // the verification below fails, because the signature covers these bytes.
        QCOMPARE(QByteArray(out.data(), outLen), tbs);
        QCOMPARE(QByteArray(out2.data(), out2Len), sig);

        md = EVP_MD_CTX_new();
        QVERIFY(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1);
        // EVP_DigestVerify returns 1 only when the signature matches the data.
        QCOMPARE(EVP_DigestVerify(md, reinterpret_cast<const unsigned char *>(out2.data()), size_t(out2Len),
                                  reinterpret_cast<const unsigned char *>(out.data()), size_t(outLen)),
                 1);
        EVP_MD_CTX_free(md);
        EVP_PKEY_free(key);
    }
};

// Runs the tests under a QCoreApplication; the .moc include is needed because the Q_OBJECT class
// is declared in this .cpp.
QTEST_GUILESS_MAIN(TestUtilsCert)
#include "test_utils_cert.moc"
