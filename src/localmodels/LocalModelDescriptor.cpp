/*
 * Holds the built-in table of local models and answers which model has an id, which ones belong to
 * a category and which one a category starts with. These queries walk the one static list from
 * catalog() in its order and return copies, so callers can change a result without touching the
 * table. Categories have the text forms "text" and "vision", and hashing goes through that text
 * rather than the enum value.
 */
#include "localmodels/LocalModelDescriptor.h"

namespace vexlo {

QString localModelCategoryRawValue(LocalModelCategory category) {
    // Anything but vision yields "text", so a new category needs its own case here and in
    // localModelCategoryFromRawValue, or its text would not read back as itself.
    return category == LocalModelCategory::vision ? QStringLiteral("vision") : QStringLiteral("text");
}

std::optional<LocalModelCategory> localModelCategoryFromRawValue(const QString &raw) {
    if (raw == QLatin1String("text"))
        return LocalModelCategory::text;
    if (raw == QLatin1String("vision"))
        return LocalModelCategory::vision;
    return std::nullopt;
}

QList<LocalModelCategory> allLocalModelCategories() {
    // Written by hand: a new enumerator does not appear until it is added here.
    return {LocalModelCategory::text, LocalModelCategory::vision};
}

size_t qHash(LocalModelCategory category, size_t seed) noexcept {
    return qHash(localModelCategoryRawValue(category), seed);
}

size_t qHash(const LocalModelDescriptor &d, size_t seed) noexcept {
    // These are the ten fields the defaulted operator== compares, so equal descriptors get equal
    // hashes. Each step takes the previous seed in, so the order of the steps is part of the
    // result.
    QtPrivate::QHashCombine combine;
    seed = combine(seed, d.id);
    seed = combine(seed, localModelCategoryRawValue(d.category));
    seed = combine(seed, d.displayName);
    seed = combine(seed, d.paramCount);
    seed = combine(seed, d.approxDiskBytes);
    seed = combine(seed, d.recommendedRAMBytes);
    seed = combine(seed, d.contextLength);
    seed = combine(seed, d.quantization);
    seed = combine(seed, d.qualityNotes);
    seed = combine(seed, d.isDefault);
    return seed;
}

const QList<LocalModelDescriptor> &LocalModelDescriptor::catalog() {
    using C = LocalModelCategory;
    // Built once, on the first call, and kept until the process ends, so references to it stay
    // valid. Values follow the struct's field order: the three numbers are disk bytes, RAM bytes
    // and context length. One entry per category ends in true, which defaultModel looks for.
    static const QList<LocalModelDescriptor> entries{
        {QStringLiteral("mlx-community/Qwen3.5-2B-MLX-4bit"), C::text, QStringLiteral("Qwen 3.5 2B (4-bit)"),
         QStringLiteral("2B"), 1600000000, 8000000000, 262144, QStringLiteral("4-bit"),
         QStringLiteral("Latest small default for fast drafting, rewrites, and intent-preserving edits."), true},
        {QStringLiteral("mlx-community/SmolLM3-3B-4bit"), C::text, QStringLiteral("SmolLM3 3B (4-bit)"),
         QStringLiteral("3B"), 2200000000, 8000000000, 65536, QStringLiteral("4-bit"),
         QStringLiteral("Strong 3B-class fallback for higher-quality local writing tasks."), false},
        {QStringLiteral("mlx-community/LFM2.5-1.2B-Instruct-4bit"), C::text, QStringLiteral("LFM2.5 1.2B (4-bit)"),
         QStringLiteral("1.2B"), 900000000, 6000000000, 32768, QStringLiteral("4-bit"),
         QStringLiteral("Tiny, fast option for low-latency capture-to-rewrite workflows."), false},
        {QStringLiteral("mlx-community/gemma-3-1b-it-qat-4bit"), C::text, QStringLiteral("Gemma 3 1B IT QAT (4-bit)"),
         QStringLiteral("1B"), 900000000, 6000000000, 32768, QStringLiteral("4-bit"),
         QStringLiteral("Tiny baseline for the smallest practical local text model."), false},
        {QStringLiteral("mlx-community/Qwen3-VL-2B-Instruct-4bit"), C::vision, QStringLiteral("Qwen 3 VL 2B (4-bit)"),
         QStringLiteral("2B"), 2700000000, 12000000000, 262144, QStringLiteral("4-bit"),
         QStringLiteral("Latest small default for screenshot understanding, UI context, and visual Q&A."), true},
        {QStringLiteral("mlx-community/LFM2.5-VL-1.6B-4bit"), C::vision, QStringLiteral("LFM2.5 VL 1.6B (4-bit)"),
         QStringLiteral("1.6B"), 1400000000, 8000000000, 32768, QStringLiteral("4-bit"),
         QStringLiteral("Lightweight vision option for faster OCR-heavy screenshots and low-RAM computers."), false},
        {QStringLiteral("mlx-community/SmolVLM2-2.2B-Instruct-mlx"), C::vision, QStringLiteral("SmolVLM2 2.2B Instruct"),
         QStringLiteral("2.2B"), 4400000000, 8000000000, 8192, QStringLiteral("MLX"),
         QStringLiteral("Compact video-capable VLM fallback for basic visual context."), false},
        {QStringLiteral("mlx-community/Qwen2.5-VL-3B-Instruct-4bit"), C::vision, QStringLiteral("Qwen 2.5 VL 3B (4-bit)"),
         QStringLiteral("3B"), 3400000000, 12000000000, 32768, QStringLiteral("4-bit"),
         QStringLiteral("Compatibility fallback if newer VLMs hit runtime issues."), false},
    };
    return entries;
}

std::optional<LocalModelDescriptor> LocalModelDescriptor::lookup(const QString &id) {
    for (const auto &entry : catalog()) {
        // The comparison is exact and case-sensitive; the first match wins.
        if (entry.id == id)
            return entry;
    }
    return std::nullopt;
}

QList<LocalModelDescriptor> LocalModelDescriptor::models(LocalModelCategory category) {
    QList<LocalModelDescriptor> out;
    for (const auto &entry : catalog()) {
        if (entry.category == category)
            out.append(entry);
    }
    return out;
}

LocalModelDescriptor LocalModelDescriptor::defaultModel(LocalModelCategory category) {
    for (const auto &entry : catalog()) {
        if (entry.category == category && entry.isDefault)
            return entry;
    }
    // Without a flagged entry the first one of the category stands in, its isDefault still false.
    for (const auto &entry : catalog()) {
        if (entry.category == category)
            return entry;
    }
    // Reached only for a category without entries. The result may then belong to another category;
    // the flag is set on the copy, not in the table. first() needs a catalogue that is not empty.
    LocalModelDescriptor fallback = catalog().first();
    fallback.isDefault = true;
    return fallback;
}

QString LocalModelDescriptor::formattedGigabytes(qint64 bytes) {
    // Gigabytes are decimal, not 2^30: 1600000000 gives "1.6 GB" and 40000000 gives "0.0 GB".
    return QString::asprintf("%.1f GB", double(std::max<qint64>(bytes, 0)) / 1000000000.0);
}

} // namespace vexlo
