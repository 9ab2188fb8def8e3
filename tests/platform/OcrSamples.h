#pragma once

// Screen-like text rendered the way a desktop shows it, for the text
// recognition tests and its calibration: common UI fonts from the Debian font
// packages, 11-16 px, light and dark backgrounds, one to ten lines; form
// values inside bordered input boxes, code with braces on lines of their own,
// small light-on-dark text, curly quotes and URLs. Also regions that hold no
// text (blank, noise, gradients, shapes), which must not grade as readable
// text.

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace vexlo::test {

struct OcrSample {
    QString name;
    QImage image;
    QString expected; // the lines joined by "\n"
};

QImage renderTextImage(const QStringList &lines, const QString &family, int pixelSize, bool dark);
// Form rows: each label, then its value inside a 1-px bordered input box
// that hugs the value as desktop toolkits draw them, square or with rounded
// corners. The expected line of a row is the label, a space and the value.
QImage renderFormImage(const QList<std::pair<QString, QString>> &rows, const QString &family, int pixelSize, bool dark,
                       bool rounded = false);
// Every font × size × background, cycling through one to ten lines of text,
// then the harder kinds (form fields, code, 11 px light on dark, curly
// quotes, URLs).
std::vector<OcrSample> calibrationSamples();
// Regions without text; `expected` is empty.
std::vector<OcrSample> garbageSamples();
// Edit distance divided by the expected length (characters, after folding runs of white space).
double characterErrorRate(const QString &recognized, const QString &expected);
int editDistance(const QString &a, const QString &b);

} // namespace vexlo::test
