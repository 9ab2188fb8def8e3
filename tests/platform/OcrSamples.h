#pragma once

// Screen-like text rendered the way a desktop shows it, for the text
// recognition tests and its calibration: common UI fonts from the Debian font
// packages, 11-16 px, light and dark backgrounds, one to ten lines. Also
// regions that hold no text (blank, noise, gradients, shapes), which must not
// grade as readable text.

#include <QImage>
#include <QString>
#include <QStringList>

#include <vector>

namespace vexlo::test {

struct OcrSample {
    QString name;
    QImage image;
    QString expected; // the lines joined by "\n"
};

QImage renderTextImage(const QStringList &lines, const QString &family, int pixelSize, bool dark);
// Every font × size × background, cycling through one to ten lines of text.
std::vector<OcrSample> calibrationSamples();
// Regions without text; `expected` is empty.
std::vector<OcrSample> garbageSamples();
// Edit distance divided by the expected length (characters, after folding runs of white space).
double characterErrorRate(const QString &recognized, const QString &expected);
int editDistance(const QString &a, const QString &b);

} // namespace vexlo::test
