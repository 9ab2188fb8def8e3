/*
 * Checks how a preset, a tone, an optional profile, an instant and a region turn into one
 * instruction text. The helper functions for the format line, the language line, placeholders and
 * writing samples are tested through data tables, and composeInstructions is tested on the joined
 * result. That result holds the template, the tone's instruction and the format line, in this
 * order and with single spaces between them, followed by the parts that may be absent. The later
 * tests drive InstructionComposer, which supplies the instant from its clock and the region either
 * from its constructor or from the system. Tests that alter TZ change it for the whole process, so
 * they put it back before they assert.
 */
#include "TestSupport.h"

#include "generation/BuiltInPresets.h"
#include "generation/InstructionComposer.h"

using namespace vexlo;

namespace {

// 23:30 on 31 December in a zone five hours west of UTC; already 1 January in UTC.
const QDateTime newYearsEveLate(QDate(2026, 1, 1), QTime(4, 30), Qt::UTC);
// A fixed offset has no daylight saving and needs no zone database. 04:30 UTC less five hours is
// 23:30 on the day before, so any code that forgets the zone shows the wrong year as well as the
// wrong day.
const ComposerRegion newYork{QTimeZone(-5 * 3600), QLocale(QLocale::English, QLocale::UnitedStates)};
// One hour east of UTC: the same instant is 05:30 on 1 January, on the other side of midnight from
// newYork.
const ComposerRegion berlin{QTimeZone(3600), QLocale(QLocale::German, QLocale::Germany)};

// Expected when the source language is preserved and the tone names no language of its own.
const QString sameLanguageLine = QStringLiteral("Respond in the same language as the source text unless instructed otherwise.");

// The ID and label are fixed because the composed text shows neither. A language of nullopt means
// the tone has none, which is not the same as an empty string: the latter still produces a
// language line.
PresetTone makeTone(const QString &instruction, std::optional<QString> language = std::nullopt,
                    QList<WritingSample> samples = {}) {
    return PresetTone{QStringLiteral("t"), QStringLiteral("T"), instruction, std::move(language), std::move(samples)};
}

// Starts from a complete built-in preset and overrides just the three fields that these tests
// vary. The default format explains why so many expected texts contain "Respond in a short
// paragraph."
PresetOption makePreset(const QString &promptTemplate, PresetLanguageBehavior language,
                        PresetOutputFormat format = PresetOutputFormat::paragraph) {
    PresetOption preset = builtInPresets().at(1);
    preset.promptTemplate = promptTemplate;
    preset.languageBehavior = language;
    preset.outputFormat = format;
    return preset;
}

// QString's repeated() is a member, so this wrapper lets plain string literals convert to QString
// first.
QString repeated(const QString &unit, int times) { return unit.repeated(times); }

} // namespace

// Lets addColumn and QFETCH carry the two enums in data tables. The macro specialises a global
// template, so it has to stay outside every namespace.
Q_DECLARE_METATYPE(vexlo::PresetOutputFormat)
Q_DECLARE_METATYPE(vexlo::PresetLanguageBehavior)

class InstructionComposerTest : public QObject {
    Q_OBJECT
private slots:
    // Pins the full wording for a built-in preset. The default-constructed profile adds no profile
    // line, so the language sentence is the last thing in the text.
    void builtInReply() {
        const PresetOption reply = builtInPresets().first();
        const auto composed = composeInstructions(reply, reply.toneOptions.first(), UserProfile{}, newYearsEveLate, newYork);
        QCOMPARE(composed.text,
                 QStringLiteral("Draft a reply to the source text below. Match the requested tone exactly. Keep it natural, "
                                "useful, and ready to send. Use a polished, professional tone. Be polite, direct, and clear. "
                                "Return only the draft message text, no preface or commentary. ") +
                     sameLanguageLine);
        QVERIFY(composed.unknownPlaceholders.isEmpty());
    }

    void translateToEnglishIgnoresTheTonesLanguage() {
        const PresetOption translate = builtInPresets().at(2);
        const auto composed = composeInstructions(translate, translate.toneOptions.first(), UserProfile{}, newYearsEveLate, newYork);
        // Compares the tail alone: the format line, then the language line, with nothing after
        // them. The wording of the built-in template can change without breaking this test.
        QVERIFY(composed.text.endsWith(QStringLiteral(" Return only the translated text, with no preface or commentary. "
                                                      "Respond in English.")));
    }

    void outputFormatLines_data() {
        QTest::addColumn<PresetOutputFormat>("format");
        QTest::addColumn<QString>("line");
        QTest::newRow("draft") << PresetOutputFormat::draftMessage << "Return only the draft message text, no preface or commentary.";
        QTest::newRow("paragraph") << PresetOutputFormat::paragraph << "Respond in a short paragraph.";
        QTest::newRow("bullets") << PresetOutputFormat::bulletList
                                 << "Respond as a short bullet list, one item per line, leading each with \"- \".";
        QTest::newRow("fields") << PresetOutputFormat::structuredFields
                                << "Respond as plain \"key: value\" lines, one per line. Skip fields not present in the source.";
        QTest::newRow("translation") << PresetOutputFormat::translation
                                     << "Return only the translated text, with no preface or commentary.";
    }
    void outputFormatLines() {
        QFETCH(PresetOutputFormat, format);
        QFETCH(QString, line);
        QCOMPARE(outputFormatLine(format), line);
        // With no tone language, no profile and no samples, just three parts are left: "A", "B"
        // and the format line, joined by single spaces.
        const auto composed = composeInstructions(makePreset(QStringLiteral("A"), PresetLanguageBehavior::userPreferred, format),
                                                  makeTone(QStringLiteral("B")), std::nullopt, newYearsEveLate, newYork);
        QCOMPARE(composed.text, QStringLiteral("A B ") + line);
    }

    // Covers each behaviour with and without a tone language. preserveSource and userPreferred
    // both name the tone's language if it has one. They differ when it has none: the first falls
    // back to the same-language sentence, the second adds no line. translateToEnglish gives the
    // same line either way.
    void languageLines_data() {
        QTest::addColumn<PresetLanguageBehavior>("behavior");
        QTest::addColumn<QString>("language"); // null: the tone has none
        QTest::addColumn<QString>("line");     // null: no line
        QTest::newRow("preserve, language") << PresetLanguageBehavior::preserveSource << "French" << "Respond in French.";
        // The language goes into the sentence as it stands. " French " keeps both of its spaces,
        // which gives two spaces after "in" and one before the full stop.
        QTest::newRow("preserve, untrimmed") << PresetLanguageBehavior::preserveSource << " French " << "Respond in  French .";
        // An empty but non-null string counts as a language that is present, so the sentence is
        // built around nothing.
        QTest::newRow("preserve, empty language") << PresetLanguageBehavior::preserveSource << "" << "Respond in .";
        QTest::newRow("preserve, none") << PresetLanguageBehavior::preserveSource << QString() << sameLanguageLine;
        QTest::newRow("english, language") << PresetLanguageBehavior::translateToEnglish << "French" << "Respond in English.";
        QTest::newRow("english, none") << PresetLanguageBehavior::translateToEnglish << QString() << "Respond in English.";
        QTest::newRow("preferred, language") << PresetLanguageBehavior::userPreferred << "French" << "Respond in French.";
        QTest::newRow("preferred, none") << PresetLanguageBehavior::userPreferred << QString() << QString();
    }
    void languageLines() {
        QFETCH(PresetLanguageBehavior, behavior);
        QFETCH(QString, language);
        QFETCH(QString, line);
        // The column type is QString, so a null string stands for nullopt here and again in the
        // expected line. Testing isEmpty() instead would turn the "empty language" row into a row
        // without a language.
        const PresetTone tone = makeTone(QStringLiteral("B"), language.isNull() ? std::nullopt : std::optional(language));
        QCOMPARE(languageLine(behavior, tone), line.isNull() ? std::nullopt : std::optional(line));
        const auto composed = composeInstructions(makePreset(QStringLiteral("A"), behavior), tone, UserProfile{}, newYearsEveLate, newYork);
        // When languageLine returns nullopt, the text ends right after the format line, without a
        // trailing space.
        QCOMPARE(composed.text, QStringLiteral("A B Respond in a short paragraph.") + (line.isNull() ? QString() : " " + line));
    }

    // Empty parts still take their place in the join: "" + " " + "" + " " + the format line gives
    // two leading spaces. Dropping empty parts would also remove the space after the date that the
    // composer tests below look for.
    void emptyPartsAreKept() {
        const auto composed = composeInstructions(makePreset(QString(), PresetLanguageBehavior::userPreferred), makeTone(QString()),
                                                  std::nullopt, newYearsEveLate, newYork);
        QCOMPARE(composed.text, QStringLiteral("  Respond in a short paragraph."));
    }

    // Profile fields that are empty are left out and the rest are joined with "; ", so name and
    // style appear while the two empty ones leave no trace. The samples block follows after a
    // single space, although it has line breaks of its own.
    void profileLineAndSamplesComeLast() {
        const PresetTone tone = makeTone(QStringLiteral("B"), std::nullopt,
                                         {WritingSample{QStringLiteral("1"), QStringLiteral("Q?"), QStringLiteral("A!")}});
        const UserProfile profile{QStringLiteral("Sam"), QString(), QStringLiteral("brief"), QString()};
        const auto composed = composeInstructions(makePreset(QStringLiteral("A"), PresetLanguageBehavior::userPreferred), tone,
                                                  profile, newYearsEveLate, newYork);
        QCOMPARE(composed.text, QStringLiteral("A B Respond in a short paragraph. User profile: name=Sam; style=brief "
                                               "Examples to match in style (do not copy verbatim):\n[1] Source: Q?\n    Output: A!"));
    }

    // A placeholder is a name in double braces with optional white space around it, line breaks
    // included. The name starts with a letter or underscore and goes on with letters, digits or
    // underscores. Braces that don't fit this are plain text and are not reported. A well-formed
    // but unrecognised name is left in place and reported.
    void placeholders_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("withProfile");
        QTest::addColumn<QString>("rendered");
        QTest::addColumn<QStringList>("unknown");
        QTest::newRow("name, trimmed") << "Hi {{ my_name }}!" << true << "Hi Sam Lee!" << QStringList();
        QTest::newRow("line breaks inside braces") << "{{\n\tmy_signoff\n}}" << true << "Best" << QStringList();
        // The role holds just white space, so it is empty once trimmed. The placeholder then keeps
        // its exact spelling, inner spaces included, and is not reported because the name itself
        // is known.
        QTest::newRow("empty role stays as written") << "As {{  my_role }}." << true << "As {{  my_role }}." << QStringList();
        QTest::newRow("no profile") << "{{ my_name }}" << false << "{{ my_name }}" << QStringList();
        QTest::newRow("names are case-sensitive") << "{{My_Name}}" << true << "{{My_Name}}" << QStringList({"My_Name"});
        // Unknown names are listed without their padding, in order of first appearance and without
        // repeats: x, _y1, x gives x, _y1.
        QTest::newRow("unknown reported once") << "{{x}} {{ _y1 }} {{x}}" << true << "{{x}} {{ _y1 }} {{x}}"
                                               << QStringList({"x", "_y1"});
        QTest::newRow("not placeholders") << "{my_name} {{my-name}} {{ my name }} {{1x}} {{}}" << true
                                          << "{my_name} {{my-name}} {{ my name }} {{1x}} {{}}" << QStringList();
        QTest::newRow("date with spaces") << "On {{ date }}." << true << "On 2025-12-31." << QStringList();
        // One placeholder stays and its neighbour is replaced, which shows that each is settled on
        // its own and that the text left behind is not scanned again.
        QTest::newRow("values are not rendered again") << "{{ my_role }}{{my_name}}" << true << "{{ my_role }}Sam Lee" << QStringList();
    }
    void placeholders() {
        QFETCH(QString, text);
        QFETCH(bool, withProfile);
        QFETCH(QString, rendered);
        QFETCH(QStringList, unknown);
        // The values are padded on purpose: "  Sam Lee\n" must come out as "Sam Lee" and "Best "
        // as "Best", so trimming happens when a value is inserted.
        const UserProfile profile{QStringLiteral("  Sam Lee\n"), QStringLiteral(" \n"), QStringLiteral("style"), QStringLiteral("Best ")};
        const auto result = renderTemplate(text, withProfile ? std::optional(profile) : std::nullopt, newYearsEveLate, newYork);
        QCOMPARE(result.text, rendered);
        QCOMPARE(result.unknownPlaceholders, unknown);
    }

    // Rendering is a single pass. A profile value that reads "{{date}}" ends up in the text
    // literally, so profile content cannot trigger further substitution.
    void aValueThatLooksLikeAPlaceholderStays() {
        const UserProfile profile{QStringLiteral("{{date}}"), QString(), QString(), QString()};
        QCOMPARE(renderTemplate(QStringLiteral("{{my_name}}"), profile, newYearsEveLate, newYork).text, QStringLiteral("{{date}}"));
    }

    // The template yields b, a and the tone yields c, a. Since a is already listed, the merged
    // result is b, a, c. The known {{date}} is replaced in the tone's instruction just as it would
    // be in the template.
    void unknownNamesOfTemplateComeFirst() {
        const auto composed = composeInstructions(makePreset(QStringLiteral("{{b}} {{a}} {{b}}"), PresetLanguageBehavior::userPreferred),
                                                  makeTone(QStringLiteral("{{c}} {{ a }} {{date}}")), std::nullopt,
                                                  newYearsEveLate, newYork);
        QCOMPARE(composed.unknownPlaceholders, QStringList({"b", "a", "c"}));
        QVERIFY(composed.text.startsWith(QStringLiteral("{{b}} {{a}} {{b}} {{c}} {{ a }} 2025-12-31 ")));
    }

    // The date keeps its year-month-day form in both regions, while the time follows the locale: a
    // 12-hour clock with PM for the United States, a 24-hour clock for Germany.
    void dateAndTimeFollowTheRegion() {
        const auto us = renderTemplate(QStringLiteral("{{date}} {{time}}"), std::nullopt, newYearsEveLate, newYork).text;
        // Checks the two ends and not the whole string, because the kind of space before "PM"
        // depends on the locale data that Qt uses.
        QVERIFY2(us.startsWith(QStringLiteral("2025-12-31 11:30")) && us.endsWith(QStringLiteral("PM")), qPrintable(us));
        const auto de = renderTemplate(QStringLiteral("{{date}} {{time}}"), std::nullopt, newYearsEveLate, berlin).text;
        QCOMPARE(de, QStringLiteral("2026-01-01 05:30"));
        // Without a language (LANG unset): hours and minutes, no seconds.
        const ComposerRegion plain{QTimeZone(-5 * 3600), QLocale::c()};
        QCOMPARE(renderTemplate(QStringLiteral("{{time}}"), std::nullopt, newYearsEveLate, plain).text, QStringLiteral("23:30"));
    }

    // A TZ value Qt cannot resolve gives no zone; the C library's local time stands in.
    void dateWithoutAKnownZoneUsesLocalTime() {
        const QByteArray savedTZ = qgetenv("TZ");
        // qgetenv returns an empty array both for an unset variable and for an empty one. This
        // flag keeps the two apart, so that the variable can be removed again if it was not there.
        const bool hadTZ = qEnvironmentVariableIsSet("TZ");
        // Five hours behind UTC in winter, so local time gives the same 23:30 on 31 December as
        // the newYork region does.
        qputenv("TZ", "EST5EDT");
        const ComposerRegion unknownZone{QTimeZone(), QLocale::c()};
        const QString rendered = renderTemplate(QStringLiteral("{{date}} {{time}}"), std::nullopt, newYearsEveLate, unknownZone).text;
        // Restored before the comparison: a failed QCOMPARE leaves the function at once, and the
        // tests after it would then run in the wrong zone.
        hadTZ ? qputenv("TZ", savedTZ) : qunsetenv("TZ");
        QCOMPARE(rendered, QStringLiteral("2025-12-31 23:30"));
    }

    // The application's composer follows the system's time zone as it changes.
    void composerReadsTheCurrentZone() {
        const QByteArray savedTZ = qgetenv("TZ");
        const bool hadTZ = qEnvironmentVariableIsSet("TZ");
        ManualClock clock(newYearsEveLate);
        // Built without a region and before TZ is first changed. Both results below can be right
        // only if the zone is looked up during each compose() call and not kept from construction.
        const InstructionComposer composer(clock);
        const PresetOption preset = makePreset(QStringLiteral("{{date}}"), PresetLanguageBehavior::userPreferred);
        qputenv("TZ", "EST5EDT");
        const QString west = composer.compose(preset, makeTone(QString()), std::nullopt).text;
        // Nine hours ahead of UTC: 04:30 UTC is 13:30 on 1 January, so the date differs from the
        // western one although the clock has not moved.
        qputenv("TZ", "Asia/Tokyo");
        const QString east = composer.compose(preset, makeTone(QString()), std::nullopt).text;
        hadTZ ? qputenv("TZ", savedTZ) : qunsetenv("TZ");
        // The space after the date is the separator before the format line; the empty tone
        // instruction adds another one.
        QVERIFY2(west.startsWith(QStringLiteral("2025-12-31 ")), qPrintable(west));
        QVERIFY2(east.startsWith(QStringLiteral("2026-01-01 ")), qPrintable(east));
    }

    void composerReadsItsClock() {
        ManualClock clock(newYearsEveLate);
        // A region given here is used in place of the system's zone, so this test doesn't depend
        // on TZ.
        const InstructionComposer composer(clock, newYork);
        const PresetOption preset = makePreset(QStringLiteral("{{date}}"), PresetLanguageBehavior::userPreferred);
        QVERIFY(composer.compose(preset, makeTone(QString()), std::nullopt).text.startsWith(QStringLiteral("2025-12-31 ")));
        // One hour on, it is 05:30 UTC and 00:30 on 1 January in newYork. The same composer has to
        // notice, so it must ask the clock on each call.
        clock.advance(std::chrono::hours(1));
        QVERIFY(composer.compose(preset, makeTone(QString()), std::nullopt).text.startsWith(QStringLiteral("2026-01-01 ")));
    }

    // A sample whose source or output is blank is left out, and the remaining ones are numbered
    // from 1 again: the samples with IDs 2 and 3 appear as [1] and [2]. Trimming serves just to
    // detect blank text.
    void samplesBlock() {
        const PresetTone tone = makeTone(QString(), std::nullopt,
                                         {WritingSample{QStringLiteral("1"), QStringLiteral("first"), QStringLiteral("   ")},
                                          WritingSample{QStringLiteral("2"), QStringLiteral("  padded source \n"), QStringLiteral("two")},
                                          WritingSample{QStringLiteral("3"), QStringLiteral("three"), QStringLiteral("out\nthree")}});
        // The kept text is shown as written. The padded source brings two extra spaces after
        // "Source: " and its own line break, hence the empty line before "Output".
        QCOMPARE(writingSamplesBlock(tone).value(),
                 QStringLiteral("Examples to match in style (do not copy verbatim):\n"
                                "[1] Source:   padded source \n\n"
                                "    Output: two\n"
                                "[2] Source: three\n"
                                "    Output: out\nthree"));
        // When no sample is usable the result is nullopt, so the heading never stands alone. The
        // same goes for a tone without samples.
        QVERIFY(!writingSamplesBlock(makeTone(QString(), std::nullopt,
                                              {WritingSample{QStringLiteral("1"), QStringLiteral("\n"), QStringLiteral("x")}})));
        QVERIFY(!writingSamplesBlock(makeTone(QString())));
    }

    // The limit is 800 user-perceived characters, and the note is appended only if something was
    // cut. The family emoji takes eight UTF-16 units, so cutting by code units would stop after
    // 100 of them, and an unlucky limit could split one apart. "e" with a combining accent is two
    // units but counts once, so 800 of them stay whole.
    void longSamplesAreCut_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("shown");
        const QString family = QStringLiteral("👨‍👩‍👧"); // one user-perceived character
        QTest::newRow("800 stays whole") << repeated("a", 800) << repeated("a", 800);
        QTest::newRow("801 is cut") << repeated("a", 801) << repeated("a", 800) + " (truncated)";
        QTest::newRow("graphemes, not code units") << repeated(family, 801) << repeated(family, 800) + " (truncated)";
        QTest::newRow("800 graphemes stay whole") << repeated("e\u0301", 800) << repeated("e\u0301", 800);
    }
    void longSamplesAreCut() {
        QFETCH(QString, source);
        QFETCH(QString, shown);
        // The same text serves as source and output, which shows that each side has its own limit
        // of 800 and that they don't share one.
        const PresetTone tone = makeTone(QString(), std::nullopt, {WritingSample{QStringLiteral("1"), source, source}});
        QCOMPARE(writingSamplesBlock(tone).value(),
                 QStringLiteral("Examples to match in style (do not copy verbatim):\n[1] Source: ") + shown +
                     QStringLiteral("\n    Output: ") + shown);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so moc's output has to be included after it.
VEXLO_TEST_CLASS(InstructionComposerTest)
#include "InstructionComposerTest.moc"
