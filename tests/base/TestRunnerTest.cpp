/*
 * Starts this same test executable again as a child process with other arguments, and judges the
 * shared test main by the child's exit code and printed output. HungTaskProbe supplies the hanging
 * task. It is registered as a helper, which keeps it out of the class list, and it runs when named
 * with --class.
 */
#include "TestSupport.h"

#include "base/Async.h"

#include <QFile>
#include <QProcess>

#include <chrono>

using namespace std::chrono_literals;

namespace {

struct ChildRun {
    // Stays at -1 when the child does not finish in time, so such a run can be mistaken for
    // neither success (0) nor a reported failure (1).
    int exitCode = -1;
    QByteArray output;
};

// Runs this test executable again with the given arguments.
ChildRun runSelf(const QStringList &arguments) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removes a setting inherited from the parent, so that the arguments alone decide what the
    // child runs.
    environment.remove(QStringLiteral("VEXLO_TEST_CLASS"));
    environment.insert(QStringLiteral("VEXLO_TEST_RUNNER_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    // Joins standard error to standard output so that one search through output covers both.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    // A child that runs longer than 60 seconds yields the default ChildRun. The QProcess
    // destructor then kills it, so no process is left behind.
    if (!child.waitForFinished(60000))
        return {};
    return {child.exitCode(), child.readAll()};
}

} // namespace

// What the shared test main promises a newcomer: classes listed and run one by
// one, a function run by name, every class in one results file, and a hung
// task failing its own test within seconds.
class TestRunnerTest : public QObject {
    Q_OBJECT
private slots:
    void listsEveryClassButTheHelpers() {
        const ChildRun run = runSelf({QStringLiteral("--list-classes")});
        QCOMPARE(run.exitCode, 0);
        // Splitting into lines makes contains() compare whole class names, not parts of the text.
        const QList<QByteArray> classes = run.output.trimmed().split('\n');
        QVERIFY(classes.contains("TestRunnerTest"));
        QVERIFY(classes.contains("AsyncTest"));
        QVERIFY(!classes.contains("HungTaskProbe"));
    }

    void aFunctionNamedOnTheCommandLineRunsOnlyInItsClass() {
        const ChildRun run = runSelf({QStringLiteral("runRethrowsWhatTheTaskThrows")});
        QVERIFY2(run.exitCode == 0, run.output.constData());
        QVERIFY(run.output.contains("PASS   : AsyncTest::runRethrowsWhatTheTaskThrows()"));
        QVERIFY(!run.output.contains("DataTest"));
        QVERIFY(!run.output.contains("TestRunnerTest"));
        // Classes without the named function are skipped and not counted, which leaves AsyncTest
        // as the only one.
        QVERIFY(run.output.contains("1 test classes ran, 0 failed"));

        const ChildRun unknown = runSelf({QStringLiteral("noSuchFunction")});
        // A name found in no class must be an error; otherwise a typing mistake would look like a
        // run that passed.
        QCOMPARE(unknown.exitCode, 1);
        QVERIFY(unknown.output.contains("noSuchFunction"));
    }

    void aResultsFileHoldsEveryClass() {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("results.xml"));
        const ChildRun run =
            runSelf({QStringLiteral("--class"), QStringLiteral("AsyncTest,DataTest"), QStringLiteral("-o"),
                     file + QStringLiteral(",junitxml")});
        QVERIFY2(run.exitCode == 0, run.output.constData());
        QFile results(file);
        QVERIFY(results.open(QIODevice::ReadOnly));
        const QByteArray xml = results.readAll();
        QVERIFY(xml.contains("<testsuites>"));
        QVERIFY(xml.contains("<testsuite name=\"AsyncTest\""));
        QVERIFY(xml.contains("<testsuite name=\"DataTest\""));
        // A second XML declaration would mean that the classes' reports were simply put one after
        // another, which is not a well-formed document.
        QCOMPARE(xml.count("<?xml"), 1);
    }

    void aHungTaskFailsItsTestInsteadOfHangingTheRun() {
        const auto started = std::chrono::steady_clock::now();
        const ChildRun run = runSelf({QStringLiteral("--class"), QStringLiteral("HungTaskProbe")});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.output.contains("FAIL!  : HungTaskProbe::neverFinishes()"), run.output.constData());
        QVERIFY(run.output.contains("did not finish within 200 ms"));
        QVERIFY2(run.output.contains("PASS   : HungTaskProbe::nextTestStillRuns()"), run.output.constData());
        // Leaves plenty of room for starting the process beyond the 200 ms limit, but stays below
        // the 60 seconds after which runSelf gives up.
        QVERIFY(std::chrono::steady_clock::now() - started < 30s);
    }
};

// Run only as a child of TestRunnerTest: awaits a task that never ends.
class HungTaskProbe : public QObject {
    Q_OBJECT
private slots:
    void neverFinishes() {
        // The latch is passed by value and so lives in the coroutine frame. Nobody fires it, so
        // the co_await never ends.
        auto hung = [](vexlo::Latch never) -> QCoro::Task<int> {
            co_await never;
            co_return 1;
        };
        const auto result = vexlo::test::awaitResult(hung(vexlo::Latch()), 200ms);
        // This check passes when the wait gives up with an error. The failure and its "did not
        // finish within 200 ms" text therefore have to be recorded by awaitResult.
        QVERIFY(result.error);
    }
    // Runs after the hang in the same process, to show that one stuck task does not stop the
    // functions that follow.
    void nextTestStillRuns() { QVERIFY(true); }
};

VEXLO_TEST_CLASS(TestRunnerTest)
VEXLO_TEST_HELPER_CLASS(HungTaskProbe)
#include "TestRunnerTest.moc"
