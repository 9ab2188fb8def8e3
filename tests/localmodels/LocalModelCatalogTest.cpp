/*
 * Pins down the built-in model catalogue and the functions that search it, group it by category,
 * compare entries and format sizes. The data tables name entries by row, counted from 1, while the
 * catalogue is indexed from 0, so the expected entry for a row is at row - 1. The order of the
 * catalogue is checked first because the other tests depend on it. A change to an entry or its
 * position therefore has to be repeated here.
 */
#include "TestSupport.h"

#include "localmodels/LocalModelDescriptor.h"

using namespace vexlo;

// Needed for the enum to serve as a column type in the test data and in QFETCH.
Q_DECLARE_METATYPE(vexlo::LocalModelCategory)

class LocalModelCatalogTest : public QObject {
    Q_OBJECT

    static QStringList ids(const QList<LocalModelDescriptor> &entries) {
        QStringList out;
        for (const auto &entry : entries)
            out.append(entry.id);
        return out;
    }

private slots:
    void catalogueHoldsTheEightModelsInOrder() {
        const auto &catalog = LocalModelDescriptor::catalog();
        QCOMPARE(ids(catalog), (QStringList{
                                   "mlx-community/Qwen3.5-2B-MLX-4bit",
                                   "mlx-community/SmolLM3-3B-4bit",
                                   "mlx-community/LFM2.5-1.2B-Instruct-4bit",
                                   "mlx-community/gemma-3-1b-it-qat-4bit",
                                   "mlx-community/Qwen3-VL-2B-Instruct-4bit",
                                   "mlx-community/LFM2.5-VL-1.6B-4bit",
                                   "mlx-community/SmolVLM2-2.2B-Instruct-mlx",
                                   "mlx-community/Qwen2.5-VL-3B-Instruct-4bit",
                               }));
        // Index 6 is row 7. This entry is checked field by field, the others by id and a few
        // samples.
        const auto &smolvlm = catalog[6];
        QCOMPARE(smolvlm.category, LocalModelCategory::vision);
        QCOMPARE(smolvlm.displayName, QStringLiteral("SmolVLM2 2.2B Instruct"));
        QCOMPARE(smolvlm.paramCount, QStringLiteral("2.2B"));
        // 4,400,000,000 is more than an unsigned 32-bit number can hold (4,294,967,295), so sizes
        // have to stay 64 bits wide.
        QCOMPARE(smolvlm.approxDiskBytes, qint64(4400000000));
        QCOMPARE(smolvlm.recommendedRAMBytes, qint64(8000000000));
        QCOMPARE(smolvlm.contextLength, qint64(8192));
        QCOMPARE(smolvlm.quantization, QStringLiteral("MLX"));
        QCOMPARE(smolvlm.qualityNotes, QStringLiteral("Compact video-capable VLM fallback for basic visual context."));
        QVERIFY(!smolvlm.isDefault);
        QCOMPARE(catalog[0].qualityNotes,
                 QStringLiteral("Latest small default for fast drafting, rewrites, and intent-preserving edits."));
        QCOMPARE(catalog[4].recommendedRAMBytes, qint64(12000000000));
        QCOMPARE(catalog[4].contextLength, qint64(262144));
        // One default for each of the two categories; categoriesListAndDefault checks that they
        // are rows 1 and 5.
        int defaults = 0;
        for (const auto &entry : catalog)
            defaults += entry.isDefault ? 1 : 0;
        QCOMPARE(defaults, 2);
    }

    void lookupIsExact_data() {
        QTest::addColumn<QString>("id");
        // Counted from 1, which leaves 0 free to mean that nothing is found.
        QTest::addColumn<int>("row");
        QTest::newRow("row 1") << "mlx-community/Qwen3.5-2B-MLX-4bit" << 1;
        QTest::newRow("row 8") << "mlx-community/Qwen2.5-VL-3B-Instruct-4bit" << 8;
        QTest::newRow("empty") << "" << 0;
        // Ids are compared with case, and the part before the slash belongs to them, so both near
        // misses must fail.
        QTest::newRow("lower case") << "mlx-community/qwen3.5-2b-mlx-4bit" << 0;
        QTest::newRow("no namespace") << "Qwen3.5-2B-MLX-4bit" << 0;
    }
    void lookupIsExact() {
        QFETCH(QString, id);
        QFETCH(int, row);
        const auto found = LocalModelDescriptor::lookup(id);
        // The result must be there exactly when a row is given. Row 8, for example, is then
        // compared with index 7.
        QCOMPARE(found.has_value(), row > 0);
        if (found)
            QCOMPARE(*found, LocalModelDescriptor::catalog()[row - 1]);
    }

    void categoriesListAndDefault_data() {
        QTest::addColumn<LocalModelCategory>("category");
        QTest::addColumn<QList<int>>("rows");
        QTest::addColumn<int>("defaultRow");
        QTest::newRow("text") << LocalModelCategory::text << QList<int>{1, 2, 3, 4} << 1;
        QTest::newRow("vision") << LocalModelCategory::vision << QList<int>{5, 6, 7, 8} << 5;
    }
    void categoriesListAndDefault() {
        QFETCH(LocalModelCategory, category);
        QFETCH(QList<int>, rows);
        QFETCH(int, defaultRow);
        QList<LocalModelDescriptor> expected;
        // The expected list is built in catalogue order, so models() must keep that order: vision
        // rows 5 to 8 are indexes 4 to 7.
        for (int row : rows)
            expected.append(LocalModelDescriptor::catalog()[row - 1]);
        QCOMPARE(LocalModelDescriptor::models(category), expected);
        // The default is returned as an entry, not as an optional, so each category has to have
        // one.
        const auto fallback = LocalModelDescriptor::defaultModel(category);
        QCOMPARE(fallback, LocalModelDescriptor::catalog()[defaultRow - 1]);
        QVERIFY(fallback.isDefault);
    }

    void categoryRawValues_data() {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("expected"); // -1: none
        QTest::newRow("text") << "text" << int(LocalModelCategory::text);
        QTest::newRow("vision") << "vision" << int(LocalModelCategory::vision);
        QTest::newRow("capitalised") << "Vision" << -1;
        QTest::newRow("other") << "audio" << -1;
        QTest::newRow("empty") << "" << -1;
    }
    void categoryRawValues() {
        QFETCH(QString, raw);
        QFETCH(int, expected);
        const auto category = localModelCategoryFromRawValue(raw);
        // A missing category is mapped to -1, which is no category's number, so hits and misses
        // share one comparison.
        QCOMPARE(category ? int(*category) : -1, expected);
        // A known name must survive the way to the enum and back unchanged.
        if (category)
            QCOMPARE(localModelCategoryRawValue(*category), raw);
        QCOMPARE(allLocalModelCategories(), (QList<LocalModelCategory>{LocalModelCategory::text, LocalModelCategory::vision}));
    }

    void equalityComparesEveryField() {
        const LocalModelDescriptor base = LocalModelDescriptor::catalog()[1];
        LocalModelDescriptor notes = base;
        notes.qualityNotes += QLatin1Char('!');
        LocalModelDescriptor flag = base;
        // Row 2 is not a default, so this copy differs from the base in having the flag set.
        flag.isDefault = !flag.isDefault;
        QVERIFY(base == LocalModelDescriptor::catalog()[1]);
        QCOMPARE(qHash(base), qHash(LocalModelDescriptor::catalog()[1]));
        QVERIFY(!(base == notes));
        QVERIFY(!(base == flag));
        // Different values may share a hash in general. For this pair the hashes must differ,
        // which shows that the notes go into the hash.
        QVERIFY(qHash(base) != qHash(notes));
    }

    void downloadSizesReadInGigabytes() {
        QStringList sizes;
        for (const auto &entry : LocalModelDescriptor::catalog())
            sizes.append(entry.downloadSizeText());
        // A gigabyte here is 1,000,000,000 bytes: 4,400,000,000 reads as 4.4 GB, where units of
        // 1024 would give 4.1.
        QCOMPARE(sizes, (QStringList{"1.6 GB", "2.2 GB", "0.9 GB", "0.9 GB", "2.7 GB", "1.4 GB", "4.4 GB", "3.4 GB"}));
        // Negative sizes count as zero. Plain rounding of -5 bytes would show a minus sign before
        // the 0.0.
        QCOMPARE(LocalModelDescriptor::formattedGigabytes(-5), QStringLiteral("0.0 GB"));
    }
};

VEXLO_TEST_CLASS(LocalModelCatalogTest)
#include "LocalModelCatalogTest.moc"
