/*
 * Pins the stored JSON form of a preset and the rules for reading it back: which keys may be
 * missing, what is filled in for them, and which path an error reports. Documents come from
 * presetJson or from a fixture and pass through decode(), which throws json::DecodeError when a
 * value is missing or doesn't fit. The remaining tests work on presets in memory and cover the
 * choice of the default tone, tone lookup, symbol names, equality and hashing.
 */
#include "TestSupport.h"

#include "GenerationFixtures.h"
#include "base/Text.h"
#include "generation/BuiltInPresets.h"
#include "generation/PresetIcons.h"
#include "generation/PresetOption.h"

#include <QSet>

using namespace vexlo;

namespace {

// A preset object with every required key; `extra` is spliced in.
QByteArray presetJson(const QByteArray &extra = {}, const QByteArray &tones = R"([{"id":"a","label":"A","promptInstruction":"Be a."}])",
                      const QByteArray &format = "paragraph") {
    // The pieces are joined as plain text, so `extra` has to begin with a comma: it lands right
    // after the closing quote of outputFormat. resultBehavior, isVisible and hotkey are left out
    // here for the tests to add. The fixed default tone "a" matches the one in the default tone
    // list.
    return R"({"kind":"summarize","name":"N","label":"L","detail":"D","symbol":"lightbulb","presetID":"p1",)"
           R"("promptTemplate":"T","toneOptions":)" +
           tones + R"(,"defaultToneBehavior":{"kind":"fixed","toneID":"a"},"languageBehavior":"preserveSource",)"
                   R"("outputFormat":")" +
           format + "\"" + extra + "}";
}

// Errors are not caught here, so a test sees the DecodeError with its path.
PresetOption decode(const QByteArray &bytes) { return PresetOption::fromJson(json::Reader(json::parseObject(bytes))); }

// The behaviour may name a tone that is not in `ids`, and `ids` may be empty. Both are cases that
// resolvedDefaultTone needs.
PresetOption withTones(QStringList ids, DefaultToneBehavior behavior) {
    PresetOption preset = builtInPresets().first();
    preset.toneOptions.clear();
    for (const auto &id : ids)
        preset.toneOptions.append(PresetTone{id, id, QStringLiteral("Be %1.").arg(id), std::nullopt, {}});
    preset.defaultToneBehavior = behavior;
    return preset;
}

} // namespace

class PresetModelTest : public QObject {
    Q_OBJECT
private slots:
    // Gives every optional part a value, so that no key is omitted from the output. Comparing
    // bytes and not parsed objects makes a changed key order fail too. Decoding the same bytes
    // must then give back an equal preset.
    void encodesEveryKeyInOrder() {
        PresetOption preset = builtInPresets().at(2); // Translate: its tone has a language
        preset.toneOptions[0].writingSamples = {WritingSample{QStringLiteral("s1"), QStringLiteral("Hallo"), QStringLiteral("Hello")}};
        preset.defaultToneBehavior = DefaultToneBehavior::rememberLastUsed(QStringLiteral("neutral"));
        preset.isVisible = false;
        preset.hotkey = VexloShortcut{17, 0x900, QStringLiteral("⌥⌘T")};
        // The exact bytes a save writes: keys in declaration order.
        const QByteArray expected = test::generationFixture(QStringLiteral("preset-translate-all-keys.json")).trimmed();
        QCOMPARE(json::write(preset.toJson()), expected);
        QCOMPARE(decode(expected), preset);
    }

    // A missing resultBehavior is derived from the output format: paragraph gives alwaysPin,
    // draftMessage gives alwaysPaste. A null counts as missing, and a stored value wins over the
    // derived one, as the last row shows with a paragraph preset that pastes. A missing isVisible
    // means visible.
    void decodesMissingOptionalKeys_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("visible");
        QTest::newRow("paragraph pins") << presetJson() << int(PresetResultBehavior::alwaysPin) << true;
        QTest::newRow("draft message pastes") << presetJson({}, R"([{"id":"a","label":"A","promptInstruction":"x"}])", "draftMessage")
                                              << int(PresetResultBehavior::alwaysPaste) << true;
        QTest::newRow("null result, hidden, null hotkey")
            << presetJson(R"(,"resultBehavior":null,"isVisible":false,"hotkey":null)") << int(PresetResultBehavior::alwaysPin) << false;
        QTest::newRow("stored result wins") << presetJson(R"(,"resultBehavior":"alwaysPaste")") << int(PresetResultBehavior::alwaysPaste)
                                            << true;
    }
    void decodesMissingOptionalKeys() {
        QFETCH(QByteArray, document);
        QFETCH(int, result);
        QFETCH(bool, visible);
        const PresetOption preset = decode(document);
        QCOMPARE(int(preset.resultBehavior), result);
        QCOMPARE(preset.isVisible, visible);
        QVERIFY(!preset.hotkey);
        QCOMPARE(preset.toneOptions.first().language, std::nullopt);
        QVERIFY(preset.toneOptions.first().writingSamples.isEmpty());
        // Written back: no "hotkey", no "language", no "writingSamples".
        const QByteArray written = json::write(preset.toJson());
        QVERIFY(!written.contains("hotkey"));
        // The closing quote is part of the search because "languageBehavior" is always written and
        // would match a search for "language" alone.
        QVERIFY(!written.contains("language\""));
        QVERIFY(!written.contains("writingSamples"));
        // A derived result behaviour is written out, so the next load reads it as a stored value
        // and no longer derives it from the format.
        QVERIFY(written.contains("\"resultBehavior\""));
    }

    // Each document breaks one thing, and the path must lead to exactly that place: $ is the root,
    // list positions count from 0, and a missing key is named as if it were there.
    void unreadablePresets_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("path");
        QTest::newRow("sample without output")
            << presetJson({}, R"([{"id":"a","label":"A","promptInstruction":"x","writingSamples":[{"id":"s","source":"q"}]}])")
            << "$.toneOptions[0].writingSamples[0].output";
        QTest::newRow("language behaviour not a case") << QByteArray(presetJson().replace("preserveSource", "english"))
                                                       << "$.languageBehavior";
        // A fixed default needs its tone ID. For rememberLastUsed the same key is optional, as the
        // test after this one shows.
        QTest::newRow("fixed without tone") << QByteArray(presetJson().replace(R"(,"toneID":"a")", ""))
                                            << "$.defaultToneBehavior.toneID";
        QTest::newRow("tone behaviour of another kind")
            << QByteArray(presetJson().replace(R"("kind":"fixed")", R"("kind":"random")")) << "$.defaultToneBehavior.kind";
        QTest::newRow("hotkey out of range")
            << presetJson(R"(,"hotkey":{"keyCode":-1,"carbonModifiers":256,"displayString":"K"})") << "$.hotkey.keyCode";
        // Renaming the key leaves the document valid JSON, so the error is about the required key
        // that is now absent and not about the surplus one.
        QTest::newRow("no tone list") << QByteArray(presetJson().replace(R"("toneOptions":)", R"("tones":)")) << "$.toneOptions";
    }
    void unreadablePresets() {
        QFETCH(QByteArray, document);
        QFETCH(QString, path);
        try {
            decode(document);
            // Reached only if decode() returns. The handler below takes just DecodeError, so
            // another type of exception is not mistaken for the expected failure.
            QFAIL("decoding should fail");
        } catch (const json::DecodeError &error) {
            QCOMPARE(error.path(), path);
        }
    }

    // Without a remembered tone the toneID key is left out on writing, not written as null. The
    // kind counts in comparisons: the same ID under "fixed" and "rememberLastUsed" makes two
    // different behaviours.
    void rememberLastUsedWithoutID() {
        const auto behavior = DefaultToneBehavior::fromJson(json::Reader(json::parseObject(R"({"kind":"rememberLastUsed"})")));
        QCOMPARE(behavior, DefaultToneBehavior::rememberLastUsed());
        QCOMPARE(json::write(behavior.toJson()), QByteArray(R"({"kind":"rememberLastUsed"})"));
        QVERIFY(DefaultToneBehavior::rememberLastUsed(QStringLiteral("a")) != DefaultToneBehavior::fixed(QStringLiteral("a")));
    }

    // Both kinds follow the same rule: use the named tone if the preset still has it, otherwise
    // the first tone, otherwise an empty string. With tones a and b, the ID "c" therefore gives
    // "a". Callers must expect the empty result when a preset has no tones.
    void resolvedDefaultTone_data() {
        QTest::addColumn<QStringList>("tones");
        QTest::addColumn<bool>("fixed");
        QTest::addColumn<QString>("toneID"); // null: none remembered
        QTest::addColumn<QString>("expected");
        const QStringList ab{QStringLiteral("a"), QStringLiteral("b")};
        QTest::newRow("fixed b") << ab << true << "b" << "b";
        QTest::newRow("fixed deleted tone") << ab << true << "c" << "a";
        QTest::newRow("remember nothing") << ab << false << QString() << "a";
        QTest::newRow("remember b") << ab << false << "b" << "b";
        QTest::newRow("remember deleted tone") << ab << false << "c" << "a";
        QTest::newRow("no tones") << QStringList() << true << "a" << "";
    }
    void resolvedDefaultTone() {
        QFETCH(QStringList, tones);
        QFETCH(bool, fixed);
        QFETCH(QString, toneID);
        QFETCH(QString, expected);
        // As the data column can't hold nullopt, a null string marks "nothing remembered yet". It
        // is converted only for the remembering kind, since a fixed behaviour takes a plain ID.
        const auto behavior = fixed ? DefaultToneBehavior::fixed(toneID)
                                    : DefaultToneBehavior::rememberLastUsed(toneID.isNull() ? std::nullopt
                                                                                            : std::optional(toneID));
        QCOMPARE(withTones(tones, behavior).resolvedDefaultToneID(), expected);
    }

    // IDs are compared character by character, with case and trailing spaces counting. The label
    // "Casual" is therefore not accepted in place of the ID "casual".
    void toneLookupIsExact() {
        const PresetOption reply = builtInPresets().first();
        QCOMPARE(reply.toneWithID(QStringLiteral("casual"))->label, QStringLiteral("Casual"));
        QVERIFY(!reply.toneWithID(QStringLiteral("Casual")));
        QVERIFY(!reply.toneWithID(QStringLiteral("casual ")));
    }

    // A name is valid only if it is a key of the table once trimmed. Paths, whether to resources
    // or files, are simply unknown names and get the same answer as a misspelt one.
    void symbolNamesAreKeysOfTheIconTable_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("spaces") << "   " << false;
        QTest::newRow("trimmed before lookup") << " lightbulb " << true;
        QTest::newRow("unknown") << "rocket.fill.nonexistent" << false;
        QTest::newRow("resource path") << ":/vexlo/vexlo-tray.svg" << false;
        QTest::newRow("file path") << "/usr/share/icons/hicolor/48x48/apps/x.png" << false;
        QTest::newRow("relative path") << "../../../etc/passwd" << false;
    }
    void symbolNamesAreKeysOfTheIconTable() {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(isValidSymbolName(name), valid);
        // The result for a valid name is the trimmed key, not the text as entered; any other name
        // shows "sparkles".
        QCOMPARE(PresetIcons::displaySymbol(name), valid ? text::trimmed(name) : QStringLiteral("sparkles"));
    }

    // Changes one value deep inside a tone's sample and one optional value at the top, and expects
    // both to break equality. Equal presets must also have equal hashes, or QSet would keep the
    // second `a` below.
    void equalityAndHashCountEveryField() {
        PresetOption a = builtInPresets().first();
        a.toneOptions[1].writingSamples = {WritingSample{QStringLiteral("1"), QStringLiteral("src"), QStringLiteral("out")}};
        PresetOption b = a;
        QCOMPARE(a, b);
        QCOMPARE(qHash(a), qHash(b));
        // `b` began as a copy that shares its lists with `a`. The write detaches them, so `a`
        // keeps the output "out".
        b.toneOptions[1].writingSamples[0].output = QStringLiteral("out!");
        QVERIFY(a != b);
        PresetOption c = a;
        c.hotkey = VexloShortcut{40, 0x100, QStringLiteral("⌘K")};
        QVERIFY(a != c);
        // Four entries, of which `a` appears twice, leave three.
        QCOMPARE(QSet<PresetOption>({a, b, c, a}).size(), 3);
    }
};

VEXLO_TEST_CLASS(PresetModelTest)
#include "PresetModelTest.moc"
