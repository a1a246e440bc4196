// The token access layer: against a scripted library for exact arguments and results,
// against a library without functions, and against the token stand-in itself.

#include <dlfcn.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <functional>

#include "fakeskf_state.h"
#include "utils.h"

namespace {

// One wrapper call with its result written as text, so that a table can hold any wrapper.
struct WrapperCall {
    // Passed to QVERIFY2 as the failure message, so a failing row names its wrapper.
    const char *name;
    // Takes the library handle and an object handle and returns the result as text, so wrappers
    // with different return types share one table; OpenDev and EnmuDevList ignore the object
    // handle.
    std::function<QString(void *lib, void *h)> call;
    QString nullLibrary; // result with a null library handle
    QString missing;     // result with a library that lacks the function
};

// Only whether a handle came back is compared, never its value, so any non-null pointer reads
// "handle".
QString text(void *handle)
{
    return handle ? "handle" : "null";
}

// Joins the names with commas inside brackets, so an empty list reads "[]" as the table rows
// expect.
QString text(const QList<QString> &list)
{
    return "[" + QStringList(list).join(",") + "]";
}

QString text(ULONG n)
{
    return QString::number(n);
}

// Gives "zero" only when every byte equals a value-initialised Struct_DEVINFO, and "filled"
// otherwise.
QString text(const Struct_DEVINFO &info)
{
    static const Struct_DEVINFO zero = {};
    return memcmp(&info, &zero, sizeof info) == 0 ? "zero" : "filled";
}

// The function-local static is built on the first call and lives to the end, so the returned
// reference stays valid. The two expected columns differ for some wrappers, e.g. CloseContainer
// gives "1000" for a null library but "3" for a missing function.
const QList<WrapperCall> &wrapperCalls()
{
    static const QList<WrapperCall> calls = {
        {"OpenDev", [](void *l, void *) { return text(Utils::OpenDev(l, "dev")); }, "null", "null"},
        {"EnmuDevList", [](void *l, void *) { return text(Utils::EnmuDevList(l)); }, "[]", "[]"},
        {"EnmuAppList", [](void *l, void *h) { return text(Utils::EnmuAppList(l, h)); }, "[]", "[]"},
        {"OpenApplication", [](void *l, void *h) { return text(Utils::OpenApplication(l, h, "app")); }, "null", "null"},
        {"EnmuContainer", [](void *l, void *h) { return text(Utils::EnmuContainer(l, h)); }, "[]", "[]"},
        {"OpenContainer", [](void *l, void *h) { return text(Utils::OpenContainer(l, h, "con")); }, "null", "null"},
        {"ExportCertificate", [](void *l, void *h) { return text(Utils::ExportCertificate(l, h, true)); }, "[]", "[]"},
        {"CloseContainer", [](void *l, void *h) { return text(Utils::CloseContainer(l, h)); }, "1000", "3"},
        {"CloseApplication", [](void *l, void *h) { return text(Utils::CloseApplication(l, h)); }, "1", "3"},
        {"VerifyPin", [](void *l, void *h) { return text(Utils::VerifyPin(l, h, "1234")); }, "1000", "3"},
        {"VerifyAdminPin", [](void *l, void *h) { return text(Utils::VerifyAdminPin(l, h, "1234")); }, "1000", "3"},
        {"ChangePin", [](void *l, void *h) { return text(Utils::ChangePin(l, h, "1", "2")); }, "1000", "3"},
        {"UnblockPIN", [](void *l, void *h) { return text(Utils::UnblockPIN(l, h, "1", "2")); }, "1000", "3"},
        {"GetDevInfo", [](void *l, void *h) { return text(Utils::GetDevInfo(l, h)); }, "zero", "zero"},
        {"GetContainerType", [](void *l, void *h) { return text(Utils::GetContainerType(l, h)); }, "1000", "3"},
        {"SetLabel", [](void *l, void *h) { return text(Utils::SetLabel(l, h, "label")); }, "1000", "1"},
        {"DeleteApplication", [](void *l, void *h) { return text(Utils::DeleteApplication(l, h, "app")); }, "1", "1"},
        {"CreateApplication",
         [](void *l, void *h) { return text(Utils::CreateApplication(l, h, "app", "a", "5", "u", "5")); }, "null",
         "null"},
    };
    return calls;
}

// Joins the directory from the environment with the file; an unset variable gives an empty prefix,
// so the path becomes "/file".
QString envPath(const char *var, const QString &file)
{
    return QString::fromLocal8Bit(qgetenv(var)) + "/" + file;
}

} // namespace

// Runs every wrapper of the token access layer three ways: against a scripted library whose shared
// state both sets the next answer and records the arguments it received, against a library that
// exports no token functions, and against the real token library on a store provisioned by a
// command-line tool. initTestCase must run first, because every other slot works through m_fake,
// m_empty and m_state.
class TestUtilsToken : public QObject
{
    Q_OBJECT

private:
    // The scripted library, opened once and kept loaded for the whole run.
    void *m_fake = nullptr;
    // A library whose lookups of the token functions fail, so wrappers given it must refuse
    // without calling anything.
    void *m_empty = nullptr;
    // Points into the scripted library's own memory: its functions read the scripted answer from
    // this object and write the arguments and call count back into it, so it is valid only while
    // m_fake stays loaded.
    FakeSkfState *m_state = nullptr;
    char m_object = 0; // stands for an object handle of the scripted library
    // A non-null pointer that passes the wrappers' null checks and is handed on to the scripted
    // library as an object handle.
    void *object() { return &m_object; }

    // Resets the whole state to a default FakeSkfState, which clears the call counter and every
    // recorded argument, and then sets the answer. Call it before each sequence whose calls are
    // counted, since the counter otherwise keeps growing.
    void script(ULONG result, ULONG retries = 0)
    {
        *m_state = FakeSkfState();
        m_state->result = result;
        m_state->retries = retries;
    }

    // Copies the bytes as given, NULs included, and records their count as namesLength; the
    // largest row passes 1024 bytes.
    void setNames(const QByteArray &bytes)
    {
        memcpy(m_state->names, bytes.constData(), static_cast<size_t>(bytes.size()));
        m_state->namesLength = static_cast<ULONG>(bytes.size());
    }

private slots:
    // The library must be loaded before its state accessor can be looked up; dlerror supplies the
    // failure text.
    void initTestCase()
    {
        m_fake = dlopen(qPrintable(envPath("MV_FAKESKF_DIR", "libfakeskf_library.so")), RTLD_LAZY | RTLD_GLOBAL);
        QVERIFY2(m_fake, dlerror());
        m_empty = dlopen(qPrintable(envPath("MV_FAKESKF_DIR", "libfakeskf_empty.so")), RTLD_LAZY | RTLD_LOCAL);
        QVERIFY2(m_empty, dlerror());
        // Resolves the exported accessor by name and calls it once; every later test uses the same
        // pointer.
        auto stateFn = reinterpret_cast<FakeSkfState *(*)()>(dlsym(m_fake, "fakeskf_state"));
        QVERIFY(stateFn);
        m_state = stateFn();
    }

    // Null library handle, null object handle and missing function: fixed results and no
    // call reaches the library.
    void refusalsReachNoFunction()
    {
        // object() is non-null in both calls, so only the library handle causes each refusal;
        // calls must stay 0 after both.
        for (const WrapperCall &w : wrapperCalls()) {
            script(SAR_OK);
            QCOMPARE(w.call(nullptr, object()), w.nullLibrary);
            QCOMPARE(w.call(m_empty, object()), w.missing);
            QVERIFY2(m_state->calls == 0, w.name);
        }
        // With the working scripted library, a null object handle, or an empty name for OpenDev
        // and OpenApplication, must still give the listed result without a call.
        const struct {
            const char *name;
            std::function<QString(void *)> call;
            QString expected;
        } nullObject[] = {
            {"EnmuAppList", [](void *l) { return text(Utils::EnmuAppList(l, nullptr)); }, "[]"},
            {"OpenContainer", [](void *l) { return text(Utils::OpenContainer(l, nullptr, "c")); }, "null"},
            {"ExportCertificate", [](void *l) { return text(Utils::ExportCertificate(l, nullptr, false)); }, "[]"},
            {"CloseContainer", [](void *l) { return text(Utils::CloseContainer(l, nullptr)); }, "1000"},
            {"CloseApplication", [](void *l) { return text(Utils::CloseApplication(l, nullptr)); }, "1"},
            {"VerifyPin", [](void *l) { return text(Utils::VerifyPin(l, nullptr, "1")); }, "1000"},
            {"ChangePin", [](void *l) { return text(Utils::ChangePin(l, nullptr, "1", "2")); }, "1000"},
            {"GetDevInfo", [](void *l) { return text(Utils::GetDevInfo(l, nullptr)); }, "zero"},
            {"GetContainerType", [](void *l) { return text(Utils::GetContainerType(l, nullptr)); }, "1000"},
            {"OpenDev (empty name)", [](void *l) { return text(Utils::OpenDev(l, QString())); }, "null"},
            {"OpenApplication (empty name)", [](void *l) { return text(Utils::OpenApplication(l, nullptr, "")); },
             "null"},
        };
        // Each row is scripted afresh so the counter shows only that row's calls.
        for (const auto &c : nullObject) {
            script(SAR_OK);
            QCOMPARE(c.call(m_fake), c.expected);
            QVERIFY2(m_state->calls == 0, c.name);
        }
    }

    // Four wrappers times four outcomes make sixteen rows, with the wrapper given by its index
    // into names.
    void pinResultRule_data()
    {
        QTest::addColumn<int>("wrapper");
        QTest::addColumn<ULONG>("result");
        QTest::addColumn<ULONG>("retries");
        QTest::addColumn<ULONG>("expected");
        const char *names[] = {"VerifyPin", "VerifyAdminPin", "ChangePin", "UnblockPIN"};
        for (int w = 0; w < 4; ++w) {
            // On success the result is 0 even though the token reports 7 retries; a wrong PIN
            // gives the retry count itself, here 5, and a locked PIN or any other failure gives
            // 999.
            QTest::addRow("%s accepted", names[w]) << w << ULONG(SAR_OK) << ULONG(7) << ULONG(0);
            QTest::addRow("%s 5 left", names[w]) << w << ULONG(SAR_PIN_INCORRECT) << ULONG(5) << ULONG(5);
            QTest::addRow("%s none left", names[w]) << w << ULONG(SAR_PIN_LOCKED) << ULONG(0) << ULONG(999);
            QTest::addRow("%s other failure", names[w]) << w << ULONG(SAR_FAIL) << ULONG(0) << ULONG(999);
        }
    }

    // The index picks the wrapper; exactly one library call must be made. Only the first three
    // wrappers have their PIN type checked: VerifyAdminPin sends ADMIN_TYPE, VerifyPin and
    // ChangePin send USER_TYPE, and UnblockPIN's type is not checked.
    void pinResultRule()
    {
        QFETCH(int, wrapper);
        QFETCH(ULONG, result);
        QFETCH(ULONG, retries);
        QFETCH(ULONG, expected);
        script(result, retries);
        ULONG got = 0;
        switch (wrapper) {
        case 0: got = Utils::VerifyPin(m_fake, object(), "1234"); break;
        case 1: got = Utils::VerifyAdminPin(m_fake, object(), "1234"); break;
        case 2: got = Utils::ChangePin(m_fake, object(), "1234", "5678"); break;
        default: got = Utils::UnblockPIN(m_fake, object(), "1234", "5678"); break;
        }
        QCOMPARE(got, expected);
        QCOMPARE(m_state->calls, 1);
        if (wrapper < 3)
            QCOMPARE(m_state->type, ULONG(wrapper == 1 ? ADMIN_TYPE : USER_TYPE));
    }

    // PINs travel in zero-filled 64-byte buffers: 63 Latin-1 bytes and a NUL at most; a
    // longer PIN is refused before the library sees it.
    void pinBuffers()
    {
        script(SAR_OK);
        // 63 characters fill the buffer exactly, leaving byte 63 for the terminating NUL.
        const QString pin63(63, QChar('7'));
        QCOMPARE(Utils::VerifyPin(m_fake, object(), pin63), ULONG(0));
        QCOMPARE(QByteArray(reinterpret_cast<char *>(m_state->pin), 63), pin63.toLatin1());
        QCOMPARE(m_state->pin[63], BYTE(0));

        // Latin-1 text goes as its exact Latin-1 bytes, one a character.
        QCOMPARE(Utils::ChangePin(m_fake, object(), QString::fromUtf8("pässwörd"), "ab"), ULONG(0));
        // Eight characters give eight bytes, so bytes 8 to 63 must stay zero, as the loop below
        // checks.
        QCOMPARE(QByteArray(reinterpret_cast<char *>(m_state->pin)), QByteArray("p\xe4ssw\xf6rd"));
        for (int i = 8; i < 64; ++i)
            QCOMPARE(m_state->pin[i], BYTE(0));
        QCOMPARE(QByteArray(reinterpret_cast<char *>(m_state->pin2)), QByteArray("ab"));

        // Resets the counter so the next six refusals can be shown to make no call.
        script(SAR_OK);
        // One character over the limit; every wrapper taking a PIN refuses it, with
        // SAR_PIN_LEN_RANGE or a null handle.
        const QString pin64(64, QChar('7'));
        QCOMPARE(Utils::VerifyPin(m_fake, object(), pin64), ULONG(SAR_PIN_LEN_RANGE));
        QCOMPARE(Utils::VerifyAdminPin(m_fake, object(), pin64), ULONG(SAR_PIN_LEN_RANGE));
        QCOMPARE(Utils::ChangePin(m_fake, object(), "old", pin64), ULONG(SAR_PIN_LEN_RANGE));
        QCOMPARE(Utils::UnblockPIN(m_fake, object(), pin64, "new"), ULONG(SAR_PIN_LEN_RANGE));
        QCOMPARE(Utils::CreateApplication(m_fake, object(), "app", pin64, "5", "u", "5"), nullptr);
        // Here the 64 characters are the application name, which shares the 64-byte buffer rule.
        QCOMPARE(Utils::OpenApplication(m_fake, object(), pin64), nullptr);
        QCOMPARE(m_state->calls, 0);

        // The application name given to OpenApplication takes the same buffer, as UTF-8.
        QVERIFY(Utils::OpenApplication(m_fake, object(), QString(63, QChar('n'))) != nullptr);
        QCOMPARE(m_state->appName[62], BYTE('n'));
        QCOMPARE(m_state->appName[63], BYTE(0));
        script(SAR_OK);
        // Each of the 21 characters takes three UTF-8 bytes, giving 63, and the trailing "n" makes
        // 64, so it is refused although it is only 22 characters long.
        QCOMPARE(Utils::OpenApplication(m_fake, object(), QString(21, QChar(0x5e94)) + "n"), nullptr);
        QCOMPARE(m_state->calls, 0);
    }

    // A PIN holding a character outside Latin-1 would reach the token as "?" bytes, which
    // every other such PIN of its length matches: each PIN wrapper refuses it, in either
    // place, without calling the library.
    void pinsOutsideLatin1_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        // Neither character fits Latin-1, and the mixed PIN hides one among ASCII; the euro sign
        // below is also outside Latin-1.
        const QString chinese = QString::fromUtf8("密码");
        const QString mixed = QString::fromUtf8("abc密1");
        QTest::newRow("Chinese first") << chinese << "ab";
        QTest::newRow("Chinese second") << "ab" << chinese;
        QTest::newRow("mixed first") << mixed << "ab";
        QTest::newRow("mixed second") << "ab" << mixed;
        QTest::newRow("euro sign") << QString::fromUtf8("12€4") << "ab";
    }

    void pinsOutsideLatin1()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        script(SAR_OK);
        QCOMPARE(Utils::ChangePin(m_fake, object(), first, second), ULONG(SAR_PIN_INVALID));
        QCOMPARE(Utils::UnblockPIN(m_fake, object(), first, second), ULONG(SAR_PIN_INVALID));
        QCOMPARE(Utils::CreateApplication(m_fake, object(), "app", first, "5", second, "5"), nullptr);
        // VerifyPin and VerifyAdminPin take a single PIN, so they are tried only on rows whose bad
        // PIN comes first.
        if (second == QLatin1String("ab")) {
            QCOMPARE(Utils::VerifyPin(m_fake, object(), first), ULONG(SAR_PIN_INVALID));
            QCOMPARE(Utils::VerifyAdminPin(m_fake, object(), first), ULONG(SAR_PIN_INVALID));
        }
        // A single script before all five refusals, so any one of them calling the library would
        // show up here.
        QCOMPARE(m_state->calls, 0);
    }

    // OpenDev and OpenContainer hand back whatever the library stored; OpenApplication and
    // CreateApplication only a handle of a call that succeeded.
    void handleResults()
    {
        // With the state as the reset leaves it, the scripted library still writes a handle on
        // SAR_FAIL, and OpenDev and OpenContainer return it; OpenApplication and CreateApplication
        // check the result and return null.
        script(SAR_FAIL);
        QVERIFY(Utils::OpenDev(m_fake, "d") != nullptr);
        QVERIFY(Utils::OpenContainer(m_fake, object(), "c") != nullptr);
        QCOMPARE(Utils::OpenApplication(m_fake, object(), "a"), nullptr);
        QCOMPARE(Utils::CreateApplication(m_fake, object(), "a", "p", "1", "q", "1"), nullptr);
        script(SAR_OK);
        // With no handle written, the two wrappers return null even though the call succeeded.
        m_state->storeHandle = false;
        QCOMPARE(Utils::OpenDev(m_fake, "d"), nullptr);
        QCOMPARE(Utils::OpenContainer(m_fake, object(), "c"), nullptr);
        // Names other than PINs have no limit of their own.
        script(SAR_OK);
        // 300 characters, far past the 64-byte PIN buffer, still reach the library whole; for
        // ASCII text the Latin-1 bytes equal the sent bytes.
        const QString longName(300, QChar('x'));
        Utils::OpenContainer(m_fake, object(), longName);
        QCOMPARE(QByteArray(m_state->name), longName.toLatin1());
    }

    // Names go back to the library as the UTF-8 bytes they are read in, so a name of the
    // token's own lists reaches it unchanged.
    void namesAsUtf8_data()
    {
        QTest::addColumn<int>("wrapper");
        // Each pair gives a wrapper index and its row name.
        for (const auto &w : {std::make_pair(0, "OpenDev"), std::make_pair(1, "OpenContainer"),
                              std::make_pair(2, "DeleteApplication"), std::make_pair(3, "CreateApplication"),
                              std::make_pair(4, "OpenApplication")})
            QTest::newRow(w.second) << w.first;
    }

    void namesAsUtf8()
    {
        QFETCH(int, wrapper);
        // Mixes ideographs with an accented letter, so the Latin-1 and UTF-8 forms differ and a
        // wrong encoding shows.
        const QString name = QString::fromUtf8("容器一-é");
        script(SAR_OK);
        switch (wrapper) {
        case 0: Utils::OpenDev(m_fake, name); break;
        case 1: Utils::OpenContainer(m_fake, object(), name); break;
        case 2: Utils::DeleteApplication(m_fake, object(), name); break;
        case 3: Utils::CreateApplication(m_fake, object(), name, "p", "1", "q", "1"); break;
        default: Utils::OpenApplication(m_fake, object(), name); break;
        }
        QCOMPARE(m_state->calls, 1);
        // OpenApplication records its name in appName, while the other four record theirs in name.
        const char *sent = wrapper == 4 ? reinterpret_cast<const char *>(m_state->appName) : m_state->name;
        QCOMPARE(QByteArray(sent), name.toUtf8());
    }

    // The label goes as GBK, the encoding the key page reads it in, and only when the
    // device information's 32-byte field can hold it.
    void labels_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<ULONG>("result");
        QTest::addColumn<QByteArray>("sent");
        // Two characters are expected to leave as the four bytes listed.
        QTest::newRow("Chinese") << QString::fromUtf8("标签") << ULONG(0) << QByteArray("\xb1\xea\xc7\xa9");
        QTest::newRow("ASCII") << "zavrin" << ULONG(0) << QByteArray("zavrin");
        // Each character is sent as the two bytes shown, so sixteen of them make 32 bytes, exactly
        // the field; the next row adds one ASCII byte for 33 and is refused with SAR_NAMELENERR.
        QTest::newRow("32 bytes") << QString(16, QChar(0x6807)) << ULONG(0)
                                  << QByteArray("\xb1\xea").repeated(16);
        QTest::newRow("33 bytes") << QString(16, QChar(0x6807)) + "x" << ULONG(SAR_NAMELENERR) << QByteArray();
        // A character with no GBK form and a character outside the Basic Multilingual Plane are
        // both refused with SAR_INVALIDPARAMERR.
        QTest::newRow("no GBK form") << QString::fromUtf8("ก") << ULONG(SAR_INVALIDPARAMERR) << QByteArray();
        QTest::newRow("emoji") << QString::fromUtf8("Key😀") << ULONG(SAR_INVALIDPARAMERR) << QByteArray();
    }

    // isTokenLabel must accept exactly the labels SetLabel sends. SetLabel is given a null device
    // handle here and still calls the library for a valid label, so it has no null-handle refusal.
    void labels()
    {
        QFETCH(QString, label);
        QFETCH(ULONG, result);
        QFETCH(QByteArray, sent);
        script(SAR_OK);
        QCOMPARE(Utils::isTokenLabel(label), result == 0);
        QCOMPARE(Utils::SetLabel(m_fake, nullptr, label), result);
        QCOMPARE(m_state->calls, result == 0 ? 1 : 0);
        if (result == 0)
            QCOMPARE(QByteArray(m_state->name), sent);
    }

    void nameLists_data()
    {
        QTest::addColumn<QByteArray>("names");
        QTest::addColumn<ULONG>("reported");
        QTest::addColumn<QStringList>("expected");
        // Built with an explicit length so the embedded NULs and the double-NUL end are kept.
        const QByteArray ab("A\0B\0\0", 5);
        QTest::newRow("whole list") << ab << ULONG(5) << QStringList{"A", "B"};
        // A reported length of 3 covers "A\0B", which still yields both names; a length of 2
        // covers "A\0" and yields only A.
        QTest::newRow("length ends in the last name") << ab << ULONG(3) << QStringList{"A", "B"};
        QTest::newRow("length cuts the list") << ab << ULONG(2) << QStringList{"A"};
        QTest::newRow("three devices in order")
            << QByteArray("key-2\0key-10\0key-1\0\0", 20) << ULONG(20) << QStringList{"key-2", "key-10", "key-1"};
        // A leading NUL ends the list at once, so the A after it is never read.
        QTest::newRow("starts with NUL") << QByteArray("\0A\0\0", 4) << ULONG(4) << QStringList{};
        // A library that reports more than the buffer holds is never read past the buffer.
        QTest::newRow("reported beyond the buffer") << QByteArray(1024, 'n') << ULONG(100000)
                                                    << QStringList{QString(512, QChar('n'))};
    }

    // EnmuDevList and EnmuAppList each pass a 512-byte buffer and EnmuContainer a 1024-byte one,
    // as the bufferSize checks show.
    void nameLists()
    {
        QFETCH(QByteArray, names);
        QFETCH(ULONG, reported);
        QFETCH(QStringList, expected);
        script(SAR_OK);
        setNames(names);
        m_state->reportedLength = reported;
        QCOMPARE(QStringList(Utils::EnmuDevList(m_fake)), expected);
        QCOMPARE(m_state->bufferSize, ULONG(512));
        QCOMPARE(QStringList(Utils::EnmuAppList(m_fake, object())), expected);
        QCOMPARE(m_state->bufferSize, ULONG(512));
        // False only for the 1024-byte row reported as 100000, where the container buffer holds
        // twice as much and the one name is 1024 characters.
        if (names.size() < 1024 || reported <= 1024) {
            QCOMPARE(QStringList(Utils::EnmuContainer(m_fake, object())), expected);
        } else {
            QCOMPARE(Utils::EnmuContainer(m_fake, object()).value(0), QString(1024, QChar('n')));
        }
        QCOMPARE(m_state->bufferSize, ULONG(1024));
        // The names stay in the buffer, so the empty results come from the failed call alone.
        m_state->result = SAR_FAIL;
        QVERIFY(Utils::EnmuDevList(m_fake).isEmpty());
        QVERIFY(Utils::EnmuAppList(m_fake, object()).isEmpty());
        QVERIFY(Utils::EnmuContainer(m_fake, object()).isEmpty());
    }

    void createApplicationArguments_data()
    {
        QTest::addColumn<QString>("retriesText");
        QTest::addColumn<ULONG>("passed");
        QTest::newRow("number") << "10" << ULONG(10);
        QTest::newRow("not a number") << "abc" << ULONG(0);
        // "abc" becomes 0 and "-1" becomes a ULONG with every bit set.
        QTest::newRow("minus one") << "-1" << ~ULONG(0);
    }

    // Checks the rights value, both retry counts, the application name and both PINs, with the
    // administrator PIN in pin and the user PIN in pin2.
    void createApplicationArguments()
    {
        QFETCH(QString, retriesText);
        QFETCH(ULONG, passed);
        script(SAR_OK);
        QVERIFY(Utils::CreateApplication(m_fake, object(), "newapp", "adminpin", retriesText, "userpin", "6"));
        QCOMPARE(m_state->adminRetries, passed);
        QCOMPARE(m_state->userRetries, ULONG(6));
        QCOMPARE(m_state->rights, ULONG(SECURE_ADM_ACCOUNT));
        QCOMPARE(QByteArray(m_state->name), QByteArray("newapp"));
        QCOMPARE(QByteArray(reinterpret_cast<char *>(m_state->pin)), QByteArray("adminpin"));
        QCOMPARE(QByteArray(reinterpret_cast<char *>(m_state->pin2)), QByteArray("userpin"));
    }

    void otherResults()
    {
        script(SAR_OK);
        // On success GetContainerType returns the container type itself, here 2; on failure it
        // returns the error code in its place.
        m_state->containerType = 2;
        QCOMPARE(Utils::GetContainerType(m_fake, object()), ULONG(2));
        m_state->result = SAR_INVALIDHANDLEERR;
        QCOMPARE(Utils::GetContainerType(m_fake, object()), ULONG(SAR_INVALIDHANDLEERR));
        QCOMPARE(Utils::CloseContainer(m_fake, object()), ULONG(SAR_INVALIDHANDLEERR));
        QCOMPARE(Utils::CloseApplication(m_fake, object()), ULONG(SAR_INVALIDHANDLEERR));
        QCOMPARE(Utils::DeleteApplication(m_fake, object(), "x"), ULONG(SAR_INVALIDHANDLEERR));
        // GetDevInfo hands back what the library left, whatever its result.
        strcpy(m_state->devInfo.Label, "LBL");
        QCOMPARE(QByteArray(Utils::GetDevInfo(m_fake, object()).Label), QByteArray("LBL"));
    }

    void exportCertificate()
    {
        script(SAR_OK);
        // The bytes are never parsed, only base64-encoded; the second element ends with the sign
        // flag as "1" or "0".
        const QByteArray bytes("not a certificate, but bytes");
        memcpy(m_state->cert, bytes.constData(), static_cast<size_t>(bytes.size()));
        m_state->certLength = static_cast<ULONG>(bytes.size());
        QList<QString> sign = Utils::ExportCertificate(m_fake, object(), true);
        QCOMPARE(m_state->sign, BOOL(1));
        // The first request always offers a 2048-byte buffer.
        QCOMPARE(m_state->bufferSize, ULONG(2048));
        QCOMPARE(sign, (QList<QString>{QString::fromLatin1(bytes.toBase64()), "######1"}));
        QCOMPARE(Utils::ExportCertificate(m_fake, object(), false).value(1), QString("######0"));
        QCOMPARE(m_state->sign, BOOL(0));
        // A reported length beyond the buffer is not believed.
        m_state->reportedCertLength = 5000;
        QVERIFY(Utils::ExportCertificate(m_fake, object(), true).isEmpty());
        // Any failing result, such as a missing certificate, gives an empty list.
        script(SAR_CERTNOTFOUNTERR);
        QVERIFY(Utils::ExportCertificate(m_fake, object(), true).isEmpty());
    }

    // A certificate longer than the first 2,048-byte buffer: a token that answers
    // SAR_BUFFER_TOO_SMALL with the length it needs is asked once more, in a buffer of that
    // length, up to 64 KiB; a length reported beyond the buffer given is never believed.
    void exportCertificateOver2048Bytes_data()
    {
        QTest::addColumn<ULONG>("certLength"); // bytes the token holds
        QTest::addColumn<ULONG>("needed");     // a shorter buffer is too small (0: never)
        QTest::addColumn<ULONG>("result");     // the answer otherwise
        QTest::addColumn<ULONG>("reported");   // the length then reported (0: certLength)
        QTest::addColumn<int>("calls");
        QTest::addColumn<ULONG>("lastBuffer");
        QTest::addColumn<bool>("exported");
        const ULONG kib64 = 64 * 1024;
        // Exactly 2048 bytes fit the first buffer, so one call suffices.
        QTest::newRow("2048 bytes, one call") << ULONG(2048) << ULONG(0) << ULONG(SAR_OK) << ULONG(0) << 1
                                              << ULONG(2048) << true;
        // The first answer is too small and names 2049, and the second call offers a 2049-byte
        // buffer.
        QTest::newRow("2049 bytes") << ULONG(2049) << ULONG(2049) << ULONG(SAR_OK) << ULONG(0) << 2 << ULONG(2049)
                                    << true;
        // 65536 bytes is the largest second buffer still accepted.
        QTest::newRow("64 KiB") << kib64 << kib64 << ULONG(SAR_OK) << ULONG(0) << 2 << kib64 << true;
        // A needed length of 65537 is over the limit, so no second call is made and nothing is
        // exported.
        QTest::newRow("over 64 KiB named: not asked again")
            << ULONG(0) << kib64 + 1 << ULONG(SAR_OK) << ULONG(0) << 1 << ULONG(2048) << false;
        // A too-small answer naming 1000, which the 2048 buffer already held, is not believed and
        // is not retried.
        QTest::newRow("too small, naming a length that fits: not asked again")
            << ULONG(100) << ULONG(0) << ULONG(SAR_BUFFER_TOO_SMALL) << ULONG(1000) << 1 << ULONG(2048) << false;
        // The second buffer is sized to 4000 as named, but a second too-small answer stops there
        // after two calls.
        QTest::newRow("too small again: asked once more only")
            << ULONG(0) << ULONG(0) << ULONG(SAR_BUFFER_TOO_SMALL) << ULONG(4000) << 2 << ULONG(4000) << false;
        // The second call reports 3001 bytes in a 3000-byte buffer, so the result is dropped.
        QTest::newRow("second answer beyond its buffer")
            << ULONG(3000) << ULONG(3000) << ULONG(SAR_OK) << ULONG(3001) << 2 << ULONG(3000) << false;
    }

    void exportCertificateOver2048Bytes()
    {
        QFETCH(ULONG, certLength);
        QFETCH(ULONG, needed);
        QFETCH(ULONG, result);
        QFETCH(ULONG, reported);
        QFETCH(int, calls);
        QFETCH(ULONG, lastBuffer);
        QFETCH(bool, exported);
        script(result);
        // The i * 7 + 1 pattern makes every offset differ from its neighbours, so a shifted or
        // shortened copy changes the base64.
        QByteArray bytes(static_cast<int>(certLength), '\0');
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 7 + 1);
        memcpy(m_state->cert, bytes.constData(), static_cast<size_t>(bytes.size()));
        m_state->certLength = certLength;
        m_state->certNeeded = needed;
        m_state->reportedCertLength = reported;
        const QList<QString> cert = Utils::ExportCertificate(m_fake, object(), true);
        QCOMPARE(m_state->calls, calls);
        QCOMPARE(m_state->bufferSize, lastBuffer);
        QCOMPARE(m_state->sign, BOOL(1));
        if (exported)
            QCOMPARE(cert, (QList<QString>{QString::fromLatin1(bytes.toBase64()), "######1"}));
        else
            QVERIFY(cert.isEmpty());
    }

    // The wrappers over the real stand-in, on a store provisioned with the mvtoken tool.
    void againstTheStandIn()
    {
        // The directory and the store inside it are removed when the test returns.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Set before the tool runs and before the library loads, so both work on the same store.
        qputenv("MVUKEY_STORE", (dir.path() + "/store").toLocal8Bit());
        const QString mvtoken = envPath("MV_BIN_DIR", "mvtoken");
        // A run counts as successful only on a normal exit with code 0 within 60 seconds; output
        // is merged and discarded.
        auto run = [&](const QStringList &args) {
            QProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(mvtoken, args);
            return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        };
        // All three devices are initialised, but only tok-b and then tok-a are inserted; the list
        // below follows that insertion order.
        for (const char *dev : {"tok-b", "tok-a", "tok-absent"})
            QVERIFY(run({"init-device", dev, "--label", QString("L-") + dev, "--serial", "SER-1"}));
        QVERIFY(run({"insert", "tok-b"}));
        QVERIFY(run({"insert", "tok-a"}));
        // app-1 gets three user retries, which the wrong-PIN sequence below counts down.
        QVERIFY(run({"create-app", "tok-a", "app-1", "--admin-pin", "admin1", "--user-pin", "user1",
                     "--user-retries", "3"}));
        QVERIFY(run({"create-app", "tok-a", "app-2", "--admin-pin", "admin2", "--user-pin", "user2"}));
        QVERIFY(run({"create-container", "tok-a", "app-1", "con-1", "--key", "sm2"}));
        QVERIFY(run({"issue-cert", "tok-a", "app-1", "con-1", "--sign", "--subject",
                     "/C=CN/O=Mirvale Test/OU=QA/CN=Token User/L=Hangzhou"}));

        void *lib = dlopen(qPrintable(envPath("MV_TOKEN_DIR", "libSKFAPI.so")), RTLD_LAZY | RTLD_GLOBAL);
        QVERIFY2(lib, dlerror());
        QCOMPARE(QStringList(Utils::EnmuDevList(lib)), (QStringList{"tok-b", "tok-a"}));
        // tok-absent exists in the store but was never inserted, so it cannot be opened.
        QCOMPARE(Utils::OpenDev(lib, "tok-absent"), nullptr);
        void *hDev = Utils::OpenDev(lib, "tok-a");
        QVERIFY(hDev);
        QCOMPARE(QByteArray(Utils::GetDevInfo(lib, hDev).Label), QByteArray("L-tok-a"));
        QCOMPARE(QStringList(Utils::EnmuAppList(lib, hDev)), (QStringList{"app-1", "app-2"}));
        void *hApp = Utils::OpenApplication(lib, hDev, "app-1");
        QVERIFY(hApp);
        QCOMPARE(Utils::OpenApplication(lib, hDev, "app-9"), nullptr);
        QCOMPARE(QStringList(Utils::EnmuContainer(lib, hApp)), QStringList{"con-1"});
        void *hCon = Utils::OpenContainer(lib, hApp, "con-1");
        QVERIFY(hCon);
        // The container made with an sm2 key reports type 2.
        QCOMPARE(Utils::GetContainerType(lib, hCon), ULONG(2));

        const QList<QString> cert = Utils::ExportCertificate(lib, hCon, true);
        QCOMPARE(cert.size(), 2);
        QVERIFY(!QByteArray::fromBase64(cert[0].toLatin1()).isEmpty());
        // The second element splits on '#' into seven fields: version, issuer, subject, and the
        // sign flag "1" last, with each name ending in ", ".
        const QStringList fields = cert[1].split('#');
        QCOMPARE(fields.size(), 7);
        QCOMPARE(fields[0], QString("v3"));
        QCOMPARE(fields[2], QString("C=CN, O=Mirvale Demo, CN=Mirvale Demo CA, "));
        QCOMPARE(fields[3], QString("C=CN, O=Mirvale Test, OU=QA, CN=Token User, L=Hangzhou, "));
        QCOMPARE(fields[6], QString("1"));
        // Only a signing certificate was issued, so asking for the other kind gives an empty list.
        QVERIFY(Utils::ExportCertificate(lib, hCon, false).isEmpty()); // no encryption certificate

        QCOMPARE(Utils::VerifyPin(lib, hApp, "user1"), ULONG(0));
        // With three retries, wrong PINs report 2 and then 1 left, and the third wrong PIN gives
        // 999.
        QCOMPARE(Utils::VerifyPin(lib, hApp, "wrong"), ULONG(2));
        QCOMPARE(Utils::VerifyPin(lib, hApp, "wrong"), ULONG(1));
        QCOMPARE(Utils::VerifyPin(lib, hApp, "wrong"), ULONG(999));
        // Once the PIN is blocked, even the correct old PIN gives 999, until UnblockPIN with the
        // administrator PIN sets a new one.
        QCOMPARE(Utils::ChangePin(lib, hApp, "user1", "user-new"), ULONG(999)); // blocked
        QCOMPARE(Utils::UnblockPIN(lib, hApp, "admin1", "user-new"), ULONG(0));
        QCOMPARE(Utils::ChangePin(lib, hApp, "user-new", "user-newer"), ULONG(0));
        QCOMPARE(Utils::VerifyPin(lib, hApp, "user-newer"), ULONG(0));

        // The format page's road: administrator PIN, label, delete the first application,
        // create a new one.
        QCOMPARE(Utils::VerifyAdminPin(lib, hApp, "admin1"), ULONG(0));
        QCOMPARE(Utils::SetLabel(lib, hDev, "Formatted"), ULONG(0));
        QCOMPARE(Utils::CloseContainer(lib, hCon), ULONG(0));
        QCOMPARE(Utils::CloseApplication(lib, hApp), ULONG(0));
        QCOMPARE(Utils::DeleteApplication(lib, hDev, "app-1"), ULONG(0));
        // The user retry count of "4" means a wrong PIN then reports 3 left.
        void *hNew = Utils::CreateApplication(lib, hDev, "fresh", "new-admin", "6", "new-user", "4");
        QVERIFY(hNew);
        QCOMPARE(Utils::VerifyPin(lib, hNew, "bad"), ULONG(3));
        // app-1 is gone and the new application follows app-2.
        QCOMPARE(QStringList(Utils::EnmuAppList(lib, hDev)), (QStringList{"app-2", "fresh"}));
        QCOMPARE(QByteArray(Utils::GetDevInfo(lib, hDev).Label), QByteArray("Formatted"));
        dlclose(lib);
    }
};

// Builds a main that runs the private slots in declaration order without a GUI application.
QTEST_GUILESS_MAIN(TestUtilsToken)
#include "test_utils_token.moc"
