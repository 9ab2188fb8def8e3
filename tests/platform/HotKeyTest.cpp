#include "TestSupport.h"
#include "X11TestSupport.h"

#include "platform/hotkeys/HotKeyService.h"
#include "platform/hotkeys/KeySymTable.h"

#include <QSignalSpy>
#include <QtTest>

using namespace vexlo;
using namespace vexlo::platform;

namespace {

constexpr quint32 kK = 40;  // the K key's stored code
constexpr quint32 kJ = 38;
constexpr quint32 kSymK = 'k', kSymJ = 'j';
constexpr quint32 kSuperL = 0xffeb, kShiftL = 0xffe1, kAltL = 0xffe9, kCapsLock = 0xffe5, kNumLock = 0xff7f;
constexpr quint16 kShift = XCB_MOD_MASK_SHIFT, kAlt = XCB_MOD_MASK_1, kSuper = XCB_MOD_MASK_4;

} // namespace

class HotKeyTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        if (!test::onX11())
            QSKIP("needs an X server");
    }

    void keyTableMapsBothWays_data() {
        QTest::addColumn<quint32>("keyCode");
        QTest::addColumn<quint32>("keysym");
        QTest::addColumn<QString>("name");
        QTest::newRow("K") << 40u << quint32('k') << "K";
        QTest::newRow("A at code 0") << 0u << quint32('a') << "A";
        QTest::newRow("V") << 9u << quint32('v') << "V";
        QTest::newRow("5 is not in order") << 0x17u << quint32('5') << "5";
        QTest::newRow("Space") << 0x31u << 0x20u << "Space";
        QTest::newRow("F1") << 0x7Au << 0xffbeu << "F1";
        QTest::newRow("Left") << 0x7Bu << 0xff51u << "Left";
    }
    void keyTableMapsBothWays() {
        QFETCH(quint32, keyCode);
        QFETCH(quint32, keysym);
        QFETCH(QString, name);
        QCOMPARE(keysymForKeyCode(keyCode), std::optional<quint32>(keysym));
        QCOMPARE(keyCodeForKeysym(keysym), std::optional<quint32>(keyCode));
        QCOMPARE(nativeKeyName(keyCode), name);
    }

    void keyTableEdges() {
        QCOMPARE(keyCodeForKeysym('K'), std::optional<quint32>(40)); // either case names the key
        QVERIFY(!keysymForKeyCode(0x34));                             // no key at this position
        QCOMPARE(nativeHotKeyText(40, 0x300), QStringLiteral("Super+Shift+K"));
        QCOMPARE(nativeHotKeyText(40, 0x1900), QStringLiteral("Super+Ctrl+Alt+K"));
    }

    // The hot-key layer's own rules, before the server is asked.
    void refusesBeforeAskingTheServer() {
        auto service = makeX11HotKeyService();
        QVERIFY(service && service->isAvailable());
        QCOMPARE(service->registerHotKey(1, kK, 0x300), HotKeyRegistration::registered);
        QCOMPARE(service->registerHotKey(2, kK, 0x300), HotKeyRegistration::heldByOtherId);
        QCOMPARE(service->registerHotKey(3, kK, 0x200), HotKeyRegistration::notGlobal);
        QCOMPARE(service->registerHotKey(3, kK, 0), HotKeyRegistration::notGlobal);
        QCOMPARE(service->registerHotKey(3, 0x34, 0x300), HotKeyRegistration::unknownKey);
        // The same id again: the old grab goes first, so this is no conflict.
        QCOMPARE(service->registerHotKey(1, kK, 0x300), HotKeyRegistration::registered);
        // Freed combinations can be taken by another id.
        service->unregisterHotKey(1);
        service->unregisterHotKey(1); // holding nothing is no error
        QCOMPARE(service->registerHotKey(2, kK, 0x300), HotKeyRegistration::registered);
    }

    void pressFiresTheRightId_data() {
        QTest::addColumn<quint32>("lockKey");
        QTest::newRow("plain") << 0u;
        QTest::newRow("CapsLock on") << kCapsLock;
        QTest::newRow("NumLock on") << kNumLock;
    }
    void pressFiresTheRightId() {
        QFETCH(quint32, lockKey);
        test::TestDisplay display;
        QVERIFY(display.isOpen());
        auto service = makeX11HotKeyService();
        QSignalSpy spy(service.get(), &HotKeyService::activated);
        QCOMPARE(service->registerHotKey(1, kK, 0x300), HotKeyRegistration::registered);
        QCOMPARE(service->registerHotKey(1000, kJ, 0x900), HotKeyRegistration::registered);
        if (lockKey)
            display.chord({lockKey});
        display.chord({kSuperL, kAltL, kSymJ});
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toUInt(), 1000u);
        QVERIFY(spy.at(0).at(1).toUInt() != 0); // the press's server time
        display.chord({kSuperL, kShiftL, kSymK});
        QTRY_COMPARE(spy.count(), 2);
        QCOMPARE(spy.at(1).at(0).toUInt(), 1u);
        // A different combination of the same key fires nothing.
        display.chord({kSuperL, kSymK});
        QTest::qWait(100);
        QCOMPARE(spy.count(), 2);
        if (lockKey)
            display.chord({lockKey});
    }

    // A keyboard mapping change is followed: a key newly mapped to K works too.
    void keyboardMappingChangeGrabsAgain() {
        test::TestDisplay display;
        auto service = makeX11HotKeyService();
        QSignalSpy spy(service.get(), &HotKeyService::activated);
        QCOMPARE(service->registerHotKey(1, kK, 0x300), HotKeyRegistration::registered);
        const xcb_keycode_t spare = display.mapSpareKeycode('k', 'K');
        if (!spare)
            QSKIP("no free keycode on this keyboard");
        QTest::qWait(200); // the MappingNotify reaches the service
        display.key(kSuperL, true);
        display.key(kShiftL, true);
        display.rawKey(spare, true);
        display.rawKey(spare, false);
        display.key(kShiftL, false);
        display.key(kSuperL, false);
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toUInt(), 1u);
        display.unmapKeycode(spare);
        QTest::qWait(100);
    }

    void unregisteredKeyNoLongerFires() {
        test::TestDisplay display;
        auto service = makeX11HotKeyService();
        QSignalSpy spy(service.get(), &HotKeyService::activated);
        QCOMPARE(service->registerHotKey(2, kK, 0x900), HotKeyRegistration::registered);
        service->unregisterHotKey(2);
        display.chord({kSuperL, kAltL, kSymK});
        QTest::qWait(150);
        QCOMPARE(spy.count(), 0);
    }

    // Another X client holds the combination: the server refuses our grab,
    // and nothing of the partial grab stays behind.
    void combinationHeldByAnotherClientIsRefused() {
        test::TestDisplay other;
        QVERIFY(other.grabKey(kSymK, kSuper | kAlt));
        auto service = makeX11HotKeyService();
        QCOMPARE(service->registerHotKey(2, kK, 0x900), HotKeyRegistration::refused);
        // A refused id holds nothing: once the other client lets go, it can be registered.
        other.ungrabKey(kSymK, kSuper | kAlt);
        QCOMPARE(service->registerHotKey(2, kK, 0x900), HotKeyRegistration::registered);
    }

    void destructorReleasesEveryGrab() {
        test::TestDisplay other;
        {
            auto service = makeX11HotKeyService();
            QCOMPARE(service->registerHotKey(1, kK, 0x300), HotKeyRegistration::registered);
            QCOMPARE(service->registerHotKey(1001, kJ, 0x1100), HotKeyRegistration::registered);
            QVERIFY(!other.grabKey(kSymK, kSuper | kShift));
        }
        QVERIFY(other.grabKey(kSymK, kSuper | kShift));
        QVERIFY(other.grabKey(kSymK, kSuper | kShift | XCB_MOD_MASK_LOCK));
        QVERIFY(other.grabKey(kSymJ, kSuper | XCB_MOD_MASK_CONTROL));
        other.ungrabKey(kSymK, kSuper | kShift);
        other.ungrabKey(kSymK, kSuper | kShift | XCB_MOD_MASK_LOCK);
        other.ungrabKey(kSymJ, kSuper | XCB_MOD_MASK_CONTROL);
    }

    // No activation reaches us after the service is gone, even for a press
    // already queued.
    void nothingFiresAfterDestruction() {
        test::TestDisplay display;
        auto service = makeX11HotKeyService();
        int fired = 0;
        QObject::connect(service.get(), &HotKeyService::activated, [&fired] { ++fired; });
        QCOMPARE(service->registerHotKey(1, kK, 0x300), HotKeyRegistration::registered);
        display.chord({kSuperL, kShiftL, kSymK});
        service.reset();
        QTest::qWait(100);
        QVERIFY(fired <= 1); // delivered before the reset or not at all, never after
    }
};

VEXLO_TEST_CLASS(HotKeyTest)
#include "HotKeyTest.moc"
