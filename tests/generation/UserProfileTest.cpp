/*
 * Covers the user profile from its prompt line to its stored form. The first table checks how four
 * free-text fields become one line; the remaining tests run a UserProfileStore over a temporary
 * preferences file and look at both the profile it reports and the bytes left under its key. The
 * order in each storage test matters: a document is placed first, then the store is constructed,
 * because construction is when it is read. Together they hold the store to writing only real
 * changes, removing the key on reset and never losing a document it cannot read.
 */
#include "TestSupport.h"

#include "generation/UserProfile.h"

#include <QSignalSpy>

using namespace vexlo;

Q_DECLARE_METATYPE(vexlo::UserProfile)

namespace {

const QString key = UserProfileStore::profileKey;

// Gives each test its own preferences file. The directory is declared first because the
// preferences path is taken from it, and because members are destroyed in reverse order, so the
// directory goes last.
struct Prefs {
    QTemporaryDir dir;
    Preferences prefs{dir.filePath(QStringLiteral("vexlo.conf"))};
    std::optional<QByteArray> stored() const { return prefs.bytes(key); }
};

// The values follow the order displayName, role, writingStyle, signoff. Swapping two of them would
// still compile, since all are strings.
const UserProfile sam{QStringLiteral("Sam"), QStringLiteral("Designer"), QStringLiteral("friendly"), QStringLiteral("Best")};

// A stored document written in another form than ours (indented, keys in
// another order), so any write by the store shows as changed bytes.
const QByteArray samDocument = R"({
  "profile": {"signoff": "Best", "writingStyle": "friendly", "role": "Designer", "displayName": "Sam", "extra": 1},
  "schemaVersion": 7
})";

} // namespace

class UserProfileTest : public QObject {
    Q_OBJECT
private slots:
    void profileLine_data() {
        QTest::addColumn<UserProfile>("profile");
        QTest::addColumn<QString>("line"); // null: no line
        QTest::newRow("empty") << UserProfile{} << QString();
        // A no-break space counts as white space too, so four blank fields give no line at all,
        // not a bare "User profile:".
        QTest::newRow("only white space") << UserProfile{" ", "\n\t", "\r\n", "\u00a0"} << QString();
        QTest::newRow("example") << UserProfile{"Sam", "", "friendly, brief", "Best,\nSam"}
                                 << "User profile: name=Sam; style=friendly, brief; signoff=Best, Sam";
        // CRLF turns into one space, while two separate line feeds turn into two. That is why "b"
        // and "c" are two spaces apart.
        QTest::newRow("line breaks inside") << UserProfile{"", "a\r\nb\n\nc\rd", "", ""} << "User profile: role=a b  c d";
        // Only line breaks are replaced, so the inner tab stays, and "=" and ";" are not escaped
        // although they also separate the fields of the line.
        QTest::newRow("ends trimmed, rest kept") << UserProfile{"  Sam\n", "", "", "\tx=y;\tz "}
                                                 << "User profile: name=Sam; signoff=x=y;\tz";
        QTest::newRow("fixed order") << UserProfile{"N", "R", "S", "O"} << "User profile: name=N; role=R; style=S; signoff=O";
    }
    void profileLine() {
        QFETCH(UserProfile, profile);
        QFETCH(QString, line);
        // A null string in the table stands for nullopt, which keeps "no line" distinct from an
        // empty line.
        QCOMPARE(profile.profilePromptLine(), line.isNull() ? std::nullopt : std::optional(line));
    }

    void nothingStoredStaysUnwritten() {
        Prefs p;
        UserProfileStore store(p.prefs);
        QVERIFY(store.profile().isEmpty());
        // Constructing a store must not write an empty profile as a side effect.
        QVERIFY(!p.prefs.contains(key));
    }

    void anyVersionWithACompleteProfileIsRead() {
        Prefs p;
        p.prefs.setJson(key, samDocument);
        UserProfileStore store(p.prefs);
        // Version 7 and the unknown member "extra" do not stop the reading, as the version is a
        // number and all four fields are present.
        QCOMPARE(store.profile(), sam);
        QCOMPARE(p.stored(), samDocument);
    }

    void assignmentSavesOnlyChanges() {
        Prefs p;
        p.prefs.setJson(key, samDocument);
        UserProfileStore store(p.prefs);
        QSignalSpy changed(&store, &UserProfileStore::profileChanged);
        // Assigns a profile equal to the loaded one. The signal fires, yet the indented document
        // keeps its bytes, so nothing was written.
        store.setProfile(sam);
        QCOMPARE(changed.count(), 1); // every assignment is announced
        QCOMPARE(p.stored(), samDocument);

        UserProfile lower = sam;
        // A difference in case alone counts as a change and must be saved.
        lower.displayName = QStringLiteral("sam");
        store.setProfile(lower);
        // A real change rewrites the document in compact form with a fixed member order. Version 7
        // becomes 1 and "extra" is gone.
        QCOMPARE(p.stored(), QByteArray(R"({"schemaVersion":1,"profile":{"displayName":"sam","role":"Designer",)"
                                        R"("writingStyle":"friendly","signoff":"Best"}})"));
        QCOMPARE(UserProfileStore::loadStoredProfile(p.prefs), lower);
    }

    void aChangeToAnyFieldIsSaved_data() {
        QTest::addColumn<UserProfile>("changed");
        // Each row starts again from sam and alters one field, so a field left out of the
        // comparison behind saving would fail under its own name.
        UserProfile profile = sam;
        profile.displayName += QLatin1Char('!');
        QTest::newRow("displayName") << profile;
        profile = sam;
        profile.role += QLatin1Char('!');
        QTest::newRow("role") << profile;
        profile = sam;
        profile.writingStyle += QLatin1Char('!');
        QTest::newRow("writingStyle") << profile;
        profile = sam;
        profile.signoff += QLatin1Char('!');
        QTest::newRow("signoff") << profile;
    }
    void aChangeToAnyFieldIsSaved() {
        QFETCH(UserProfile, changed);
        Prefs p;
        UserProfileStore store(p.prefs);
        // Saves the base profile first, so that the second assignment differs from what is stored
        // in exactly one field.
        store.setProfile(sam);
        store.setProfile(changed);
        QCOMPARE(UserProfileStore::loadStoredProfile(p.prefs), changed);
    }

    void reset() {
        Prefs p;
        UserProfileStore store(p.prefs);
        store.resetProfile(); // already empty: nothing written, key absent
        QVERIFY(!p.prefs.contains(key));
        store.setProfile(sam);
        QVERIFY(p.prefs.contains(key));
        // Resetting removes the key instead of storing an empty profile, which brings back the
        // state of a first start.
        store.resetProfile();
        QVERIFY(store.profile().isEmpty());
        QVERIFY(!p.prefs.contains(key));
    }

    void unreadableDocumentIsKeptAside_data() {
        QTest::addColumn<QByteArray>("document");
        // One missing field makes the whole document unreadable; the three good ones are not taken
        // over.
        QTest::newRow("no signoff")
            << QByteArray(R"({"schemaVersion":1,"profile":{"displayName":"Sam","role":"","writingStyle":""}})");
        QTest::newRow("version as text")
            << QByteArray(R"({"schemaVersion":"1","profile":{"displayName":"Sam","role":"","writingStyle":"","signoff":""}})");
        QTest::newRow("no version") << QByteArray(R"({"profile":{"displayName":"Sam","role":"","writingStyle":"","signoff":""}})");
        QTest::newRow("not JSON") << QByteArray("displayName=Sam");
    }
    void unreadableDocumentIsKeptAside() {
        QFETCH(QByteArray, document);
        Prefs p;
        p.prefs.setJson(key, document);
        // The expected messages are registered before the store is built, since reading the
        // document may log at once. QTest also fails the test if an expected message never comes.
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression("^Stored user profile blob failed to decode, falling back to empty: .+"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("settings\\.userProfileV1\\.unreadable"));
        UserProfileStore store(p.prefs);
        QVERIFY(store.profile().isEmpty());
        // Falling back to an empty profile must not overwrite the stored document.
        QCOMPARE(p.stored(), document);
        store.setProfile(sam);
        QCOMPARE(UserProfileStore::loadStoredProfile(p.prefs), sam);
        // Once a new profile has taken over the key, the old bytes must still be found under the
        // same key with ".unreadable" added.
        QCOMPARE(p.prefs.bytes(key + QStringLiteral(".unreadable")), document);
    }
};

VEXLO_TEST_CLASS(UserProfileTest)
#include "UserProfileTest.moc"
