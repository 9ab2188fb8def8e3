/*
 * Exercises KeychainStore in three settings: against the session's real keyring, against a
 * scripted backend that returns chosen results, and in child runs of this executable whose session
 * has no bus or a keyring that gets locked. Store operations are coroutines, so the tests pass
 * them through await, which turns success or failure into a plain Result. Tests on the real
 * keyring skip unless the environment enables them, work under a random service name and finish by
 * deleting what they stored. The child runs are steered by environment variables: one selects the
 * probe class, another tells the probe that it may run.
 */
#include "TestSupport.h"

#include "app/KeychainStore.h"
#include "platform/secret/SecretBackend.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <mutex>

using namespace vexlo;
using Kind = KeychainStoreError::Case;

namespace {

// Outcome of one store operation as plain data. A run of capture fills the one field that matches
// how the task ended and leaves the others at their defaults.
struct Result {
    // The outer optional tells whether the read succeeded, the inner one whether an item was
    // there. A failed read leaves the outer one empty, a missing item gives an outer value holding
    // nullopt, and an item with empty text gives an outer value holding an empty string.
    std::optional<std::optional<QString>> value; // set when a read succeeded
    bool done = false;                           // set when a void operation succeeded
    std::optional<KeychainStoreError> error;
    // Description of an Error that is not a KeychainStoreError. It only feeds the warnings printed
    // by readValue and succeeded.
    QString other;
};

// QCoro::waitFor never returns for a failed task, so failures are caught
// inside a coroutine and handed back as values.
template <typename T>
QCoro::Task<Result> capture(QCoro::Task<T> task) {
    Result result;
    try {
        // Awaiting a void task yields nothing to store, so success is recorded as a flag. The
        // branch must be chosen at compile time, since assigning a void result would not compile.
        if constexpr (std::is_void_v<T>) {
            co_await task;
            result.done = true;
        } else {
            result.value = co_await task;
        }
    } catch (const KeychainStoreError &error) {
        // Handlers are tried in order, so the specific type comes first and keeps its kind and
        // status for the tests to inspect.
        result.error = error;
    } catch (const Error &error) {
        // Reached only by an Error the handler above did not match. An exception of another type
        // is not turned into a Result.
        result.other = error.description();
    }
    co_return result;
}

// Lets a test use a coroutine as an ordinary call: the task is wrapped in capture, so test::run is
// given a task that ends normally even when the store fails. The task is moved because QCoro tasks
// cannot be copied.
template <typename T>
Result await(QCoro::Task<T> &&task) {
    return test::run(capture(std::move(task)));
}

// Reads one account and drops the outer optional of Result, so a test can compare directly with
// nullopt or a text.
std::optional<QString> readValue(const KeychainStore &store, const QString &account) {
    const Result result = await(store.read(account));
    if (!result.value)
        qWarning() << "read failed:" << (result.error ? result.error->description() : result.other);
    // A failed read becomes a marker text rather than nullopt. Otherwise a test expecting a
    // missing item would pass when the read had in fact failed.
    return result.value.value_or(std::optional<QString>(QStringLiteral("<read failed>")));
}

// Meant for the save and delete operations: a read sets value and not done, so its Result would
// count as failed here.
bool succeeded(Result result) {
    if (!result.done)
        qWarning() << "operation failed:" << (result.error ? result.error->description() : result.other);
    return result.done;
}

// A service name of its own for every test, so runs never meet each other's items.
QString freshService() {
    return QStringLiteral("com.ardelsun.vexlo.tests.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// An unset or non-numeric variable reads as 0, so the keyring tests are skipped unless the value
// is the number 1.
bool keyringAvailable() { return qEnvironmentVariableIntValue("VEXLO_TEST_SECRET_SERVICE") == 1; }

// Runs the desktop's own keyring tool, secret-tool, with `input` on its
// standard input; its standard output, or none when it failed.
std::optional<QByteArray> secretTool(const QStringList &arguments, const QByteArray &input = {}) {
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), arguments);
    if (!tool.waitForStarted(10000))
        return std::nullopt;
    tool.write(input);
    // Closing comes after the write and takes effect once the pending input is sent. It gives the
    // tool an end of input, without which a tool that reads to the end would wait until the
    // timeout.
    tool.closeWriteChannel();
    // A timeout, a crash and a non-zero exit code all count as failure. The exit code is looked at
    // last because it means something only after a normal exit.
    if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return std::nullopt;
    return tool.readAllStandardOutput();
}

// How many items secret-tool finds for the attributes (its search prints one
// "[/org/freedesktop/secrets/...]" header per item).
int secretToolCount(const QStringList &attributes) {
    const auto listing = secretTool(QStringList{QStringLiteral("search"), QStringLiteral("--all")} + attributes);
    // Headers on later lines are found by their preceding line break, and one at the very start is
    // added separately. Two items give one match plus one, so 2. A failed run gives -1, which
    // cannot be mistaken for an empty result of 0.
    return listing ? int(listing->count("\n[/")) + (listing->startsWith("[/") ? 1 : 0) : -1;
}

// A backend scripted to fail as a keyring might, recording where it was called.
class ScriptedBackend : public secret::SecretBackend {
public:
    // Returned by each of the four operations. invalidDataFromTheBackend leaves it at its default,
    // which must count as success for the value to be looked at.
    secret::Status status;
    // Handed out by lookup whatever the status is. Without a value the item is missing; an empty
    // byte array is an item with no content.
    std::optional<QByteArray> value;
    // Guards threads, because called runs on whatever thread the store uses. The tests touch the
    // members directly only before a call or after await has returned.
    std::mutex mutex;
    // One entry for each backend call, so its size is also the number of calls made.
    QList<QThread *> threads;

    secret::Status store(const QString &, const QString &, const QByteArray &) override { return called(); }
    secret::LookupResult lookup(const QString &, const QString &) override { return {called(), value}; }
    secret::Status remove(const QString &, const QString &) override { return called(); }
    secret::Status removeAll(const QString &) override { return called(); }

private:
    secret::Status called() {
        std::lock_guard lock(mutex);
        threads.append(QThread::currentThread());
        return status;
    }
};

} // namespace

class KeychainStoreTest : public QObject {
    Q_OBJECT
private slots:
    void saveCreatesThenReplaces() {
        if (!keyringAvailable())
            QSKIP("No Secret Service in this session (set up by scripts/test)");
        const KeychainStore store(freshService(), QStringLiteral("openai_api_key"));
        // An item that was never saved reads as nullopt and is not an error.
        QCOMPARE(readValue(store, QStringLiteral("openai_api_key")), std::nullopt);
        QVERIFY(succeeded(await(store.saveKeychainItem(QStringLiteral("sk-first"), QStringLiteral("openai_api_key")))));
        QCOMPARE(readValue(store, QStringLiteral("openai_api_key")), std::optional(QStringLiteral("sk-first")));
        // The tick is outside ASCII, so this also checks that text survives encoding on save and
        // decoding on read.
        QVERIFY(succeeded(await(store.saveKeychainItem(QStringLiteral("sk-second ✓"), QStringLiteral("openai_api_key")))));
        QCOMPARE(readValue(store, QStringLiteral("openai_api_key")), std::optional(QStringLiteral("sk-second ✓")));

        // A copy addresses the same item.
        const KeychainStore copy = store;
        QCOMPARE(readValue(copy, QStringLiteral("openai_api_key")), std::optional(QStringLiteral("sk-second ✓")));
        QVERIFY(succeeded(await(store.deleteAllKeychainItems())));
    }

    void readsTheAPIKeyUnchanged() {
        if (!keyringAvailable())
            QSKIP("No Secret Service in this session (set up by scripts/test)");
        // The second argument names the account that readAPIKey looks up. The test saves under
        // that same name and then reads without naming an account.
        const KeychainStore store(freshService(), QStringLiteral("openai_api_key"));
        // in_place builds an outer optional that holds an empty inner one: the read succeeded and
        // found no key. A plain nullopt would make the outer optional empty, which stands for a
        // failed read.
        QCOMPARE(test::run(capture(store.readAPIKey())).value, std::optional<std::optional<QString>>(std::in_place, std::nullopt));
        // The leading spaces and the line break must come back as they are, so neither saving nor
        // reading may trim the key.
        QVERIFY(succeeded(await(store.saveKeychainItem(QStringLiteral("  sk-padded\n"), QStringLiteral("openai_api_key")))));
        const Result read = await(store.readAPIKey());
        QCOMPARE(read.value, std::optional(std::optional(QStringLiteral("  sk-padded\n"))));
        QVERIFY(succeeded(await(store.deleteAllKeychainItems())));
    }

    void emptyItemReadsAsEmptyText() {
        if (!keyringAvailable())
            QSKIP("No Secret Service in this session (set up by scripts/test)");
        const KeychainStore store(freshService(), QStringLiteral("k"));
        QVERIFY(succeeded(await(store.saveKeychainItem(QString(), QStringLiteral("empty")))));
        const auto value = readValue(store, QStringLiteral("empty"));
        // Presence is checked on its own, because an empty item must not be confused with a
        // missing one. The comparison after it holds for a null or an empty string, which Qt
        // treats as equal.
        QVERIFY(value.has_value());
        QCOMPARE(*value, QString());
        QVERIFY(succeeded(await(store.deleteAllKeychainItems())));
    }

    void itemThatIsNotTextFailsWithInvalidData() {
        if (!keyringAvailable())
            QSKIP("No Secret Service in this session (set up by scripts/test)");
        const QString service = freshService();
        auto backend = secret::makeLibsecretBackend();
        // Written through the backend because saveKeychainItem takes text and could not produce
        // these bytes. The byte 0xff never occurs in UTF-8, so decoding has to fail. The store
        // below shares this backend and service and therefore finds the item.
        QVERIFY(backend->store(service, QStringLiteral("binary"), QByteArray("\xff\xfe\x80 not utf-8", 14)).isOk());
        const KeychainStore store(service, QStringLiteral("k"), backend);
        const Result read = await(store.read(QStringLiteral("binary")));
        QVERIFY(read.error);
        QCOMPARE(read.error->kind(), Kind::invalidData);
        QCOMPARE(read.error->description(), QStringLiteral("Keyring item data could not be decoded."));
        QVERIFY(succeeded(await(store.deleteAllKeychainItems())));
    }

    void deletesOneAccountOrTheWholeService() {
        if (!keyringAvailable())
            QSKIP("No Secret Service in this session (set up by scripts/test)");
        const KeychainStore store(freshService(), QStringLiteral("openai_api_key"));
        // Same account name under another service. It must survive every deletion made through the
        // first store.
        const KeychainStore neighbour(freshService(), QStringLiteral("openai_api_key"));

        // Nothing there is no error.
        QVERIFY(succeeded(await(store.deleteKeychainItem(QStringLiteral("openai_api_key")))));
        QVERIFY(succeeded(await(store.deleteAllKeychainItems())));

        // The last name appears in no other call but the final read, so deleting the whole service
        // has to work from the service alone and not from a list of known accounts.
        for (const char *account : {"openai_api_key", "other", "account no operation names"})
            QVERIFY(succeeded(await(store.saveKeychainItem(QStringLiteral("v"), QString::fromUtf8(account)))));
        QVERIFY(succeeded(await(neighbour.saveKeychainItem(QStringLiteral("kept"), QStringLiteral("openai_api_key")))));

        QVERIFY(succeeded(await(store.deleteKeychainItem(QStringLiteral("openai_api_key")))));
        QCOMPARE(readValue(store, QStringLiteral("openai_api_key")), std::nullopt);
        // Deleting one account must leave the others of the same service in place.
        QCOMPARE(readValue(store, QStringLiteral("other")), std::optional(QStringLiteral("v")));

        QVERIFY(succeeded(await(store.deleteAllKeychainItems())));
        QCOMPARE(readValue(store, QStringLiteral("other")), std::nullopt);
        QCOMPARE(readValue(store, QStringLiteral("account no operation names")), std::nullopt);
        QCOMPARE(readValue(neighbour, QStringLiteral("openai_api_key")), std::optional(QStringLiteral("kept")));
        QVERIFY(succeeded(await(neighbour.deleteAllKeychainItems())));
    }

    void itemsStoredByTheDesktopsToolsAreTheSameKey() {
        if (!keyringAvailable())
            QSKIP("No Secret Service in this session (set up by scripts/test)");
        if (QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty())
            QSKIP("secret-tool is missing (package libsecret-tools)");
        const QString service = freshService();
        const KeychainStore store(service, QStringLiteral("openai_api_key"));
        // These two attribute pairs identify an item for storing, looking up and searching. The
        // label is not among them, so an item with a label chosen elsewhere is still the same key.
        const QStringList item{QStringLiteral("service"), service, QStringLiteral("account"),
                               QStringLiteral("openai_api_key")};

        // Stored by a person with secret-tool: found by service and account.
        QVERIFY(secretTool(QStringList{QStringLiteral("store"), QStringLiteral("--label=API key")} + item, "sk-by-hand"));
        QCOMPARE(readValue(store, QStringLiteral("openai_api_key")), std::optional(QStringLiteral("sk-by-hand")));

        // Saving replaces it: one item, which secret-tool reads back.
        QVERIFY(succeeded(await(store.saveKeychainItem(QStringLiteral("sk-saved"), QStringLiteral("openai_api_key")))));
        QCOMPARE(secretTool(QStringList{QStringLiteral("lookup")} + item), std::optional(QByteArray("sk-saved")));
        // The lookup alone would not reveal a second item beside the saved one; the count does.
        // Had saving added instead of replaced, it would be 2.
        QCOMPARE(secretToolCount(item), 1);
        QCOMPARE(readValue(store, QStringLiteral("openai_api_key")), std::optional(QStringLiteral("sk-saved")));

        // Deleting removes what secret-tool stored.
        QVERIFY(secretTool(QStringList{QStringLiteral("store"), QStringLiteral("--label=API key")} + item, "sk-again"));
        QVERIFY(succeeded(await(store.deleteKeychainItem(QStringLiteral("openai_api_key")))));
        QCOMPARE(secretToolCount(item), 0);
        QCOMPARE(readValue(store, QStringLiteral("openai_api_key")), std::nullopt);

        // So does deleting the whole service, whatever the account.
        QVERIFY(secretTool({QStringLiteral("store"), QStringLiteral("--label=other"), QStringLiteral("service"), service,
                            QStringLiteral("account"), QStringLiteral("other")},
                           "x"));
        QVERIFY(succeeded(await(store.deleteAllKeychainItems())));
        // Searches by service without an account, so an item left under any account name would be
        // counted.
        QCOMPARE(secretToolCount({QStringLiteral("service"), service}), 0);
    }

    void failuresBecomeKeychainErrors_data() {
        QTest::addColumn<int>("operation"); // 0 save, 1 read, 2 delete, 3 delete all
        QTest::addColumn<int>("statusKind");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("description");

        // The enum values travel through the table as int and are cast back when the scripted
        // status is built.
        const int failed = int(secret::Status::Kind::failed);
        const int unavailable = int(secret::Status::Kind::unavailable);
        // Status 2 with a message gives the number, a colon and the message.
        const QString withMessage = QStringLiteral("Keyring operation failed with status 2: Cannot create an item in a locked collection");
        // A message of only blanks counts as none, so the sentence ends with a full stop right
        // after the number.
        const QString withoutMessage = QStringLiteral("Keyring operation failed with status -128.");
        const QString noKeyring =
            QStringLiteral("No keyring is available. Start a Secret Service keyring, such as GNOME Keyring, and try again.");
        const char *names[] = {"save", "read", "delete", "delete all"};
        // Each of the four operations gets the same three failures, which makes twelve rows. The
        // index is both the operation column and the position in names.
        for (int operation = 0; operation < 4; ++operation) {
            QTest::addRow("%s, status with message", names[operation])
                << operation << failed << 2 << QStringLiteral("Cannot create an item in a locked collection")
                << int(Kind::unhandled) << withMessage;
            QTest::addRow("%s, status without message", names[operation])
                << operation << failed << -128 << QStringLiteral(" ") << int(Kind::unhandled) << withoutMessage;
            // With no keyring, the code and the message are dropped: the expected text contains
            // neither the 2 nor the sentence about the name.
            QTest::addRow("%s, no keyring", names[operation])
                << operation << unavailable << 2 << QStringLiteral("The name is not activatable")
                << int(Kind::unavailable) << noKeyring;
        }
    }

    void failuresBecomeKeychainErrors() {
        QFETCH(int, operation);
        QFETCH(int, statusKind);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(int, expected);
        QFETCH(QString, description);
        auto backend = std::make_shared<ScriptedBackend>();
        backend->status = {secret::Status::Kind(statusKind), code, message};
        // A value is supplied together with a failing status, so a read that took the value
        // without checking the status first would return it and fail the test.
        backend->value = QByteArray("never returned");
        const KeychainStore store(QStringLiteral("com.ardelsun.vexlo.settings"), QStringLiteral("openai_api_key"), backend);
        Result result;
        // The numbers must match the operation column of the data table; 3 falls to the default
        // branch.
        switch (operation) {
        case 0: result = await(store.saveKeychainItem(QStringLiteral("sk"), QStringLiteral("a"))); break;
        case 1: result = await(store.readAPIKey()); break;
        case 2: result = await(store.deleteKeychainItem(QStringLiteral("a"))); break;
        default: result = await(store.deleteAllKeychainItems()); break;
        }
        QVERIFY(result.error);
        QCOMPARE(int(result.error->kind()), expected);
        QCOMPARE(result.error->description(), description);
        // The backend's number is compared only for unhandled errors, the kind whose description
        // also carries it.
        if (expected == int(Kind::unhandled))
            QCOMPARE(result.error->status(), code);
        // The keyring was asked once, never on the GUI thread.
        QCOMPARE(backend->threads.size(), 1);
        // The application object belongs to the thread it was created in, which is the GUI thread
        // here. The recorded pointer is only compared and never followed, so it does not matter
        // whether that thread still exists.
        QVERIFY(backend->threads.first() != QCoreApplication::instance()->thread());
    }

    void invalidDataFromTheBackend() {
        auto backend = std::make_shared<ScriptedBackend>();
        // The byte 0xc3 opens a two-byte UTF-8 sequence and needs a second byte from 0x80 to 0xbf.
        // 0x28 is outside that range, so the text is invalid although the lookup succeeded.
        backend->value = QByteArray("\xc3\x28", 2);
        const KeychainStore store(QStringLiteral("s"), QStringLiteral("a"), backend);
        const Result read = await(store.read(QStringLiteral("a")));
        QVERIFY(read.error);
        QCOMPARE(read.error->kind(), Kind::invalidData);

        // Assigning an empty array still leaves the optional holding a value, so this reads as
        // empty text. The reset further down removes the value itself, and the same read then
        // reports a missing item.
        backend->value = QByteArray();
        QCOMPARE(await(store.read(QStringLiteral("a"))).value, std::optional(std::optional(QString())));
        backend->value.reset();
        QCOMPARE(await(store.read(QStringLiteral("a"))).value, std::optional<std::optional<QString>>(std::in_place, std::nullopt));
    }

    void noSecretServiceIsAClearError() {
        // Keeps a child run from starting yet another child should this test be selected there.
        if (qEnvironmentVariableIsSet("VEXLO_TEST_KEYCHAIN_PROBE"))
            QSKIP("running as the probe");
        // A child run of this executable whose session bus does not exist.
        QProcess child;
        // Starts from the parent's environment so that everything except the three variables below
        // stays the same for the child.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/vexlo-bus"));
        environment.insert(QStringLiteral("VEXLO_TEST_KEYCHAIN_PROBE"), QStringLiteral("1"));
        environment.insert(QStringLiteral("VEXLO_TEST_CLASS"), QStringLiteral("KeychainUnavailableProbe"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
        QVERIFY2(child.exitCode() == 0, output.constData());
        // An exit code of 0 is not enough, because a run whose tests were all skipped also ends
        // with 0. The PASS line proves that the probe really ran its checks.
        QVERIFY2(output.contains("PASS   : KeychainUnavailableProbe::storeFailsWithoutAKeyring()"), output.constData());
    }

    void lockedItemsAreNeitherMissingNorGone() {
        if (!keyringAvailable())
            QSKIP("No Secret Service in this session (set up by scripts/test)");
        if (qEnvironmentVariableIsSet("VEXLO_TEST_LOCKED_KEYRING_PROBE"))
            QSKIP("running as the probe");
        const QString runSession = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        if (runSession.isEmpty() || daemon.isEmpty())
            QSKIP("dbus-run-session or gnome-keyring-daemon is missing");
        // A child run of this executable in a session and keyring of its own,
        // so locking that keyring touches nothing else. Without a display the
        // keyring's unlock prompt fails at once instead of waiting for a user.
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString run = scratch.filePath(QStringLiteral("run"));
        QVERIFY(QDir().mkpath(run));
        // A runtime directory must be accessible to its owner alone, as the XDG rules demand.
        QFile::setPermissions(run, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // An inherited value would point at the keyring of the outer session.
        environment.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));
        // Home, data and runtime directories all lie in the scratch directory, so the private
        // keyring keeps its files apart from the user's own.
        environment.insert(QStringLiteral("HOME"), scratch.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), scratch.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), run);
        environment.insert(QStringLiteral("VEXLO_TEST_LOCKED_KEYRING_PROBE"), QStringLiteral("1"));
        environment.insert(QStringLiteral("VEXLO_TEST_CLASS"), QStringLiteral("LockedKeyringProbe"));
        // Declared after scratch and therefore destroyed before it, so the process is gone by the
        // time its directories are removed.
        QProcess child;
        child.setProcessEnvironment(environment);
        // The words after the script become $0, $1 and $2: the name probe, the daemon and this
        // executable. The daemon reads its unlock password from the pipe and prints variable
        // settings, which eval takes over so they can be exported. exec then replaces the shell,
        // so the exit code passed on is that of the test run.
        child.start(runSession, {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                                 QStringLiteral("eval \"$(printf probe | \"$1\" --unlock --components=secrets "
                                                "--control-directory=\"$XDG_RUNTIME_DIR/keyring\")\" && "
                                                "export GNOME_KEYRING_CONTROL && exec \"$2\""),
                                 QStringLiteral("probe"), daemon, QCoreApplication::applicationFilePath()});
        QVERIFY(child.waitForFinished(120000));
        const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
        QVERIFY2(child.exitCode() == 0, output.constData());
        // As with the other probe, the PASS line is needed because a skipped probe would also exit
        // with 0.
        QVERIFY2(output.contains("PASS   : LockedKeyringProbe::lockedItemsFail()"), output.constData());
    }
};

// Run only as a child of lockedItemsAreNeitherMissingNorGone, in a private
// session whose keyring it may lock.
class LockedKeyringProbe : public QObject {
    Q_OBJECT
private slots:
    void lockedItemsFail() {
        if (!qEnvironmentVariableIsSet("VEXLO_TEST_LOCKED_KEYRING_PROBE"))
            QSKIP("runs only as a child process of KeychainStoreTest");
        const KeychainStore store(freshService(), QStringLiteral("openai_api_key"), secret::makeLibsecretBackend());
        // The item has to be saved before the lock, while the keyring was just unlocked by the
        // daemon's start.
        QVERIFY(succeeded(await(store.saveKeychainItem(QStringLiteral("sk-locked"), QStringLiteral("openai_api_key")))));

        // Talks to the Secret Service directly over the session bus, since locking is done here
        // from outside the store.
        QDBusInterface secrets(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                               QStringLiteral("org.freedesktop.Secret.Service"), QDBusConnection::sessionBus());
        // Locking needs an object path, so the alias is resolved first. The checks below rely on
        // the saved item lying in this default collection.
        const QDBusReply<QDBusObjectPath> collection = secrets.call(QStringLiteral("ReadAlias"), QStringLiteral("default"));
        QVERIFY2(collection.isValid(), qPrintable(collection.error().message()));
        // The list is wrapped with its exact type so that it is sent as an array of object paths,
        // the argument type Lock expects.
        const QDBusMessage locked =
            secrets.call(QStringLiteral("Lock"), QVariant::fromValue(QList<QDBusObjectPath>{collection.value()}));
        QVERIFY2(locked.type() == QDBusMessage::ReplyMessage, qPrintable(locked.errorMessage()));

        // A locked key is neither "no key" nor removed.
        const Result read = await(store.readAPIKey());
        QVERIFY2(read.error, "a locked item read as missing");
        // The keyring is running and answers, so the kind is unhandled and not unavailable.
        QCOMPARE(read.error->kind(), Kind::unhandled);
        const Result removed = await(store.deleteKeychainItem(QStringLiteral("openai_api_key")));
        QVERIFY2(removed.error, "a locked item was reported as removed");
        // Deleting by service must report the locked item too, instead of succeeding as it does
        // when nothing matches.
        const Result cleared = await(store.deleteAllKeychainItems());
        QVERIFY2(cleared.error, "a locked item was reported as removed");
        QCOMPARE(cleared.error->description(), QStringLiteral("Keyring operation failed with status 2: The keyring is locked."));
    }
};

// Run only as a child of noSecretServiceIsAClearError, with no session bus.
class KeychainUnavailableProbe : public QObject {
    Q_OBJECT
private slots:
    // Saving and reading must both report the missing keyring. A read that returned nullopt
    // instead would look as if no key had been saved yet.
    void storeFailsWithoutAKeyring() {
        if (!qEnvironmentVariableIsSet("VEXLO_TEST_KEYCHAIN_PROBE"))
            QSKIP("runs only as a child process of KeychainStoreTest");
        const KeychainStore store(freshService(), QStringLiteral("openai_api_key"), secret::makeLibsecretBackend());
        const Result saved = await(store.saveKeychainItem(QStringLiteral("sk-secret"), QStringLiteral("openai_api_key")));
        QVERIFY(saved.error);
        QCOMPARE(saved.error->kind(), Kind::unavailable);
        const Result read = await(store.readAPIKey());
        QVERIFY(read.error);
        QCOMPARE(read.error->kind(), Kind::unavailable);
    }
};

VEXLO_TEST_CLASS(KeychainStoreTest)
VEXLO_TEST_HELPER_CLASS(KeychainUnavailableProbe)
VEXLO_TEST_HELPER_CLASS(LockedKeyringProbe)
#include "KeychainStoreTest.moc"
