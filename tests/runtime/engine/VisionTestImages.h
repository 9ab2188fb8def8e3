#pragma once

// What the vision tests share: a deterministic picture of any size, and a
// tiny model's files written into a folder.

#include "TinyModel.h"

#include "runtime/engine/session/ImageInput.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace vexlo::test {

// RGB bytes that vary along rows, columns and channels; seed shifts them.
inline engine::Image pattern(int width, int height, int seed) {
    engine::Image image;
    image.width = width;
    image.height = height;
    image.rgb.resize(size_t(width) * size_t(height) * 3);
    for (size_t i = 0; i < image.rgb.size(); ++i)
        image.rgb[i] = uint8_t((i * 37 + size_t(seed) * 101 + (i / 7) * 13) % 256);
    return image;
}

inline void writeFiles(const QString &folder, const QList<TinyModelFile> &files) {
    for (const TinyModelFile &file : files) {
        QFile out(QDir(folder).filePath(file.path));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file.content);
    }
}

} // namespace vexlo::test
