#pragma once

// The fixed catalogue of local models: four text and four vision models.

#include <QHashFunctions>
#include <QList>
#include <QString>

#include <optional>

namespace vexlo {

enum class LocalModelCategory { text, vision };

QString localModelCategoryRawValue(LocalModelCategory category);
// "text" or "vision"; any other text (other letter case included) gives none.
std::optional<LocalModelCategory> localModelCategoryFromRawValue(const QString &raw);
// All cases, in order.
QList<LocalModelCategory> allLocalModelCategories();
size_t qHash(LocalModelCategory category, size_t seed = 0) noexcept;

struct LocalModelDescriptor {
    QString id;
    LocalModelCategory category = LocalModelCategory::text;
    QString displayName;
    QString paramCount;
    qint64 approxDiskBytes = 0;
    qint64 recommendedRAMBytes = 0;
    qint64 contextLength = 0;
    QString quantization;
    QString qualityNotes;
    bool isDefault = false;

    friend bool operator==(const LocalModelDescriptor &, const LocalModelDescriptor &) = default;

    // The eight entries, in catalogue order.
    static const QList<LocalModelDescriptor> &catalog();
    static std::optional<LocalModelDescriptor> lookup(const QString &id);
    static QList<LocalModelDescriptor> models(LocalModelCategory category);
    static LocalModelDescriptor defaultModel(LocalModelCategory category);

    // A byte count as shown to the user: "%.1f GB" of bytes / 1,000,000,000,
    // a negative count taken as 0.
    static QString formattedGigabytes(qint64 bytes);
    QString downloadSizeText() const { return formattedGigabytes(approxDiskBytes); }
};

size_t qHash(const LocalModelDescriptor &descriptor, size_t seed = 0) noexcept;

} // namespace vexlo
