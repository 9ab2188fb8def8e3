/*
 * Checks how the first-launch setup for local models reduces the download states of many models to
 * one status, which default model its view offers, and how its controller manages a single window.
 * The status tests hand FirstLaunchSetupState::decide a lookup function instead of a live
 * downloader, so each row can set up states freely by model id. The view and controller tests
 * start a SetupRig first, because their context holds a plain pointer to its downloader. Slots
 * ending in _data supply the rows for the test of the same name.
 */
#include "TestSupport.h"

#include "SetupRig.h"
#include "localmodels/firstlaunch/LocalModelFirstLaunchController.h"

#include <QLabel>
#include <QPushButton>

using namespace vexlo;
using Kind = LocalModelDownloader::DownloadState::Kind;
using SetupKind = FirstLaunchSetupState::Kind;
using States = QHash<QString, LocalModelDownloader::DownloadState>;

// Registers the enum with Qt's metatype system, through which the kind column stores its values
// and QFETCH reads them back.
Q_DECLARE_METATYPE(SetupKind)

namespace {

// Picks an id by catalogue position, so the index must exist: the rows below reach index 3 for
// vision and therefore need at least four vision models.
QString nth(LocalModelCategory category, int index) { return LocalModelDescriptor::models(category).at(index).id; }

// A failed state takes its error as an exception_ptr, so the message is wrapped in a
// ModelFileError with a dummy path.
LocalModelDownloader::DownloadState failedWith(const QString &message) {
    return LocalModelDownloader::DownloadState::failed(
        std::make_exception_ptr(ModelFileError(QStringLiteral("/x"), message)));
}

QStringList labelTexts(QWidget *root) {
    QStringList texts;
    for (auto *l : root->findChildren<QLabel *>())
        texts.append(l->text());
    return texts;
}

} // namespace

class FirstLaunchWindowTest : public QObject {
    Q_OBJECT
private slots:
    void setupState_data() {
        QTest::addColumn<States>("states");
        QTest::addColumn<SetupKind>("kind");
        QTest::addColumn<QString>("name");
        const auto vision = LocalModelCategory::vision;
        const auto downloading = LocalModelDownloader::DownloadState::downloading();
        const auto completed = LocalModelDownloader::DownloadState::completed();
        QTest::newRow("nothing") << States{} << SetupKind::notDownloaded << QString();
        // The failure at index 0 must not hide the active download at index 2: the result is
        // downloading, with the name of the model at index 2.
        QTest::newRow("default failed, another downloading")
            << States{{nth(vision, 0), failedWith(QStringLiteral("x"))}, {nth(vision, 2), downloading}}
            << SetupKind::downloading << LocalModelDescriptor::models(vision).at(2).displayName;
        // Completion outranks progress: index 3 is finished while index 1 still runs, and the
        // finished model supplies the name.
        QTest::newRow("any model completed")
            << States{{nth(vision, 1), downloading}, {nth(vision, 3), completed}} << SetupKind::completed
            << LocalModelDescriptor::models(vision).at(3).displayName;
        // A failure of a model other than the default is not reported as failed; the setup reads
        // as if nothing had been tried.
        QTest::newRow("other model failed") << States{{nth(vision, 1), failedWith(QStringLiteral("x"))}}
                                            << SetupKind::notDownloaded << QString();
        QTest::newRow("text model completed does not count") << States{{nth(LocalModelCategory::text, 0), completed}}
                                                             << SetupKind::notDownloaded << QString();
    }
    void setupState() {
        QFETCH(States, states);
        QFETCH(SetupKind, kind);
        QFETCH(QString, name);
        // An id missing from the row's hash reads as notDownloaded, so a row lists only the models
        // that matter to it.
        const auto state = FirstLaunchSetupState::decide(LocalModelCategory::vision, [&](const QString &id) {
            return states.value(id, LocalModelDownloader::DownloadState::notDownloaded());
        });
        QCOMPARE(state.kind, kind);
        QCOMPARE(state.displayName, name);
    }

    void failureMessage_data() {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("message");
        // The description is four characters of spaces and a line break, so a plain isEmpty check
        // would let it through as the message.
        QTest::newRow("blank") << QStringLiteral("  \n ")
                               << "The model download failed. Check your connection and try again.";
    }
    void failureMessage() {
        QFETCH(QString, description);
        QFETCH(QString, message);
        const QString defaultId = LocalModelDescriptor::defaultModel(LocalModelCategory::text).id;
        // A failure whose sentence is blank.
        struct Blank : Error {
            QString text;
            QString description() const override { return text; }
        };
        Blank blank;
        blank.text = description;
        // make_exception_ptr copies the error, so its text has to be set before this line.
        const auto failed = LocalModelDownloader::DownloadState::failed(std::make_exception_ptr(blank));
        const auto state = FirstLaunchSetupState::decide(LocalModelCategory::text, [&](const QString &id) {
            return id == defaultId ? failed : LocalModelDownloader::DownloadState::notDownloaded();
        });
        QCOMPARE(state.kind, SetupKind::failed);
        QCOMPARE(state.message, message);
    }

    void offersTheDefaultOfTheCategory_data() {
        QTest::addColumn<bool>("vision");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("size");
        QTest::newRow("text") << false << "Qwen 3.5 2B (4-bit)" << "1.6 GB";
        QTest::newRow("vision") << true << "Qwen 3 VL 2B (4-bit)" << "2.7 GB";
    }
    void offersTheDefaultOfTheCategory() {
        QFETCH(bool, vision);
        QFETCH(QString, name);
        QFETCH(QString, size);
        test::SetupRig rig;
        rig.start();
        LocalModelFirstLaunchContext context;
        context.downloader = rig.downloader.get();
        // The context takes the category as a callable, which lets the view ask for it instead of
        // being given a fixed value.
        context.category = [vision] { return vision ? LocalModelCategory::vision : LocalModelCategory::text; };
        std::unique_ptr<QWidget> view(makeLocalModelFirstLaunchView(context));
        const QStringList texts = labelTexts(view.get());
        QVERIFY2(texts.join('\n').contains(name), qPrintable(texts.join('\n')));
        // Here a label must equal the whole sentence, unlike the name check above, which searches
        // the joined text. The text row expects (~1.6 GB) inside it.
        QVERIFY(texts.contains(QStringLiteral("Local (MLX) needs a one-time model download (~") + size +
                               QStringLiteral(") before it can generate drafts.")));
        bool found = false;
        for (auto *b : view->findChildren<QPushButton *>())
            found |= b->accessibleName() == QStringLiteral("Download default model (") + size + QLatin1Char(')');
        QVERIFY(found);
    }

    void controllerShowsOneWindow() {
        test::SetupRig rig;
        rig.start();
        LocalModelFirstLaunchController controller;
        int closed = 0;
        controller.onWindowClosed = [&closed] { ++closed; };
        LocalModelFirstLaunchContext context;
        context.downloader = rig.downloader.get();
        controller.show(context);
        QWidget *first = controller.window();
        QVERIFY(first && first->isVisible());
        QCOMPARE(first->windowTitle(), QStringLiteral("Local Model Setup"));
        QCOMPARE(first->size(), QSize(520, 320));
        // Showing again while the window is open must keep it; comparing pointers catches a
        // replacement.
        controller.show(context);
        QCOMPARE(controller.window(), first);
        first->close();
        rig.settle();
        QCOMPARE(closed, 1);
        QVERIFY(!controller.hasWindow());
        // After the user's close a new show must open a window again. The controller's own close
        // then removes it without calling onWindowClosed, so the count stays at the 1 left by the
        // user's close.
        controller.show(context);
        QVERIFY(controller.hasWindow());
        controller.close();
        rig.settle();
        QCOMPARE(closed, 1);
    }
};

VEXLO_TEST_CLASS(FirstLaunchWindowTest)

#include "FirstLaunchWindowTest.moc"
