/*
 * Draws short texts, form rows and text-free pictures into images, and scores recognised text
 * against the text that was drawn. Fixed string tables feed two renderers, which size each image
 * from the font's metrics before painting it. calibrationSamples walks fonts, sizes and
 * backgrounds with running indexes that pick the strings, and stores each image beside the text it
 * shows; garbageSamples pairs its pictures with an empty expected text. characterErrorRate folds
 * white space on both sides, then divides their edit distance by the expected length.
 */
#include "OcrSamples.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QRandomGenerator>

#include <algorithm>

namespace vexlo::test {

namespace {

// calibrationSamples picks lines by position, so adding, removing or moving one changes the text
// of many samples. The size matters too: its step of 3 reaches all 20 starting lines only because
// 3 does not divide 20; with 21 lines it would reach just 7 of them.
const QStringList &corpus() {
    static const QStringList lines = {
        QStringLiteral("Hi Marta, thanks for sending the draft over."),
        QStringLiteral("Could we move Thursday's review to 3:30 pm?"),
        QStringLiteral("Subject: Invoice #4821 for October"),
        QStringLiteral("Name: Jonas Becker"),
        QStringLiteral("Email: jonas.becker@example.org"),
        QStringLiteral("The build failed on step 4 (unit tests)."),
        QStringLiteral("Total due: $1,249.00 by 15 November"),
        QStringLiteral("Please review the attached proposal and let me know."),
        QStringLiteral("Meeting notes - Q3 planning"),
        QStringLiteral("Ship the release once the last two bugs are fixed."),
        QStringLiteral("Phone: +49 30 1234 5678"),
        QStringLiteral("I'll be out of office until Monday, 2 December."),
        QStringLiteral("Settings saved. Restart to apply the changes."),
        QStringLiteral("Order 1187-A shipped via express delivery."),
        QStringLiteral("Can you check whether the report is accurate?"),
        QStringLiteral("Best regards, Priya"),
        QStringLiteral("Address: 221 Baker Street, London"),
        QStringLiteral("Error: connection timed out after 30 seconds"),
        QStringLiteral("We should discuss the budget before Friday."),
        QStringLiteral("Status: approved"),
    };
    return lines;
}

// Qt replaces a family that is not installed with another font, while the sample's name still
// carries the one asked for.
const QStringList &families() {
    static const QStringList list = {QStringLiteral("DejaVu Sans"),   QStringLiteral("Liberation Sans"),
                                     QStringLiteral("Liberation Serif"), QStringLiteral("Noto Sans"),
                                     QStringLiteral("Cantarell"),     QStringLiteral("DejaVu Sans Mono")};
    return list;
}

// Callers hold references into this list, as calibrationSamples does with its rows. They stay
// valid because the static is built on the first call and then lives, unchanged, until the program
// ends.
const QList<QList<std::pair<QString, QString>>> &forms() {
    static const QList<QList<std::pair<QString, QString>>> list = {
        {{QStringLiteral("Country"), QStringLiteral("Canada")},
         {QStringLiteral("Postal code"), QStringLiteral("82755")}},
        {{QStringLiteral("First name"), QStringLiteral("Marta")},
         {QStringLiteral("Last name"), QStringLiteral("Lindqvist")},
         {QStringLiteral("Phone"), QStringLiteral("+1 604 555 0142")}},
        {{QStringLiteral("City"), QStringLiteral("Vancouver")},
         {QStringLiteral("Amount"), QStringLiteral("1,250.00")},
         {QStringLiteral("Invoice"), QStringLiteral("INV-20931")},
         {QStringLiteral("Due"), QStringLiteral("2026-03-14")}},
    };
    return list;
}

// Code with braces on lines of their own.
const QList<QStringList> &codeSnippets() {
    // The leading spaces are drawn as indentation but do not count in the error rate, since
    // foldSpaces strips them from both texts.
    static const QList<QStringList> list = {
        {QStringLiteral("fn main() {"), QStringLiteral("    let n = 10;"), QStringLiteral("    let mut total = 0;"),
         QStringLiteral("    for i in 0..n {"), QStringLiteral("        total += i;"), QStringLiteral("    }"),
         QStringLiteral("    println!(\"{}\", total);"), QStringLiteral("}")},
        {QStringLiteral("if (count > 0)"), QStringLiteral("{"), QStringLiteral("    items.push_back(value);"),
         QStringLiteral("}"), QStringLiteral("else"), QStringLiteral("{"), QStringLiteral("    return -1;"),
         QStringLiteral("}")},
        {QStringLiteral("{"), QStringLiteral("  \"name\": \"report\","), QStringLiteral("  \"version\": \"1.2.0\","),
         QStringLiteral("  \"private\": true"), QStringLiteral("}")},
    };
    return list;
}

const QList<QStringList> &quotesAndUrls() {
    static const QList<QStringList> list = {
        {QStringLiteral("\u201cLet\u2019s meet at noon,\u201d she wrote."),
         QStringLiteral("He called it \u2018good enough\u2019 for now.")},
        {QStringLiteral("See https://example.org/docs/setup?lang=en#install"),
         QStringLiteral("or www.example.com/pricing for details.")},
        {QStringLiteral("The \u201cnightly\u201d build is at http://localhost:8080/api/v1/users/42"),
         QStringLiteral("Don\u2019t share https://files.example.net/s/8fK2pQ with anyone.")},
    };
    return list;
}

// Makes two texts comparable when they differ only in spacing: "a  b\n\n c" becomes "a b\nc". Line
// breaks between non-blank lines survive, so wrongly joined or split lines still count as errors.
QString foldSpaces(const QString &text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = line.simplified();
    // This has to follow simplified(), which turns a line of nothing but spaces into an empty one;
    // a null QString compares equal to an empty one.
    lines.removeAll(QString());
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// The image is exactly as large as its text needs, plus the margin on each side. With a font
// height of 16, lineHeight is int(21.6) = 21, so three lines give 3 * 21 + 24 = 87 pixels of
// height.
QImage renderTextImage(const QStringList &lines, const QString &family, int pixelSize, bool dark) {
    QFont font(family);
    font.setPixelSize(pixelSize);
    font.setHintingPreference(QFont::PreferFullHinting);
    const QFontMetrics metrics(font);
    int width = 0;
    for (const QString &line : lines)
        width = std::max(width, metrics.horizontalAdvance(line));
    const int lineHeight = int(metrics.height() * 1.35);
    const int margin = 12;
    QImage image(width + 2 * margin, lineHeight * int(lines.size()) + 2 * margin, QImage::Format_RGB32);
    // A new QImage holds undefined pixels, so the fill must come before any drawing.
    image.fill(dark ? QColor(0x1e, 0x1f, 0x22) : QColor(0xfa, 0xfa, 0xfa));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    painter.setPen(dark ? QColor(0xdc, 0xdc, 0xdc) : QColor(0x20, 0x20, 0x20));
    // drawText takes the baseline, not the top of the line, hence the added ascent; without it the
    // first line would be cut off at the upper edge.
    for (int i = 0; i < lines.size(); ++i)
        painter.drawText(margin, margin + i * lineHeight + metrics.ascent(), lines.at(i));
    return image;
}

// Labels form one column and boxes a second, both as wide as their widest entry, so the boxes of
// all rows line up. Labels and values share one baseline per row, which lets a row read as a
// single line.
QImage renderFormImage(const QList<std::pair<QString, QString>> &rows, const QString &family, int pixelSize, bool dark,
                       bool rounded) {
    QFont font(family);
    font.setPixelSize(pixelSize);
    font.setHintingPreference(QFont::PreferFullHinting);
    const QFontMetrics metrics(font);
    int labelWidth = 0, valueWidth = 0;
    for (const auto &[label, value] : rows) {
        labelWidth = std::max(labelWidth, metrics.horizontalAdvance(label));
        valueWidth = std::max(valueWidth, metrics.horizontalAdvance(value));
    }
    // With a font height of 16, a box is 24 high and a row 32, which leaves 8 pixels between
    // boxes.
    const int margin = 12, padding = 4, boxHeight = metrics.height() + 2 * padding, rowHeight = boxHeight + 8;
    // The extra 40 pixels leave empty space between the end of the widest value and the right
    // border.
    const int boxLeft = margin + labelWidth + 12, boxWidth = valueWidth + 2 * padding + 40;
    QImage image(boxLeft + boxWidth + margin, 2 * margin + rowHeight * int(rows.size()), QImage::Format_RGB32);
    image.fill(dark ? QColor(0x1e, 0x1f, 0x22) : QColor(0xfa, 0xfa, 0xfa));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    for (int i = 0; i < rows.size(); ++i) {
        const int top = margin + i * rowHeight;
        const int baseline = top + padding + metrics.ascent();
        painter.setPen(dark ? QColor(0xdc, 0xdc, 0xdc) : QColor(0x20, 0x20, 0x20));
        painter.drawText(margin, baseline, rows.at(i).first);
        const QRect box(boxLeft, top, boxWidth, boxHeight);
        painter.setPen(dark ? QColor(0x5c, 0x5f, 0x66) : QColor(0x9a, 0x9a, 0x9a));
        // The brush fills the box as well as its outline being drawn, so the value has to be
        // painted after the box or it would be covered.
        painter.setBrush(dark ? QColor(0x2b, 0x2d, 0x31) : QColor(Qt::white));
        if (rounded) {
            painter.setRenderHint(QPainter::Antialiasing);
            // The half-pixel inset centres the 1-px pen on pixel centres, so the straight edges
            // stay sharp under antialiasing and only the corners are smoothed.
            painter.drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
            painter.setRenderHint(QPainter::Antialiasing, false);
        } else {
            // drawRect with a 1-px pen paints one pixel more than the rectangle's width and
            // height; taking one off keeps the border inside the box.
            painter.drawRect(box.adjusted(0, 0, -1, -1));
        }
        // The pen still has the border's grey here, so the text colour must be set again for the
        // value.
        painter.setPen(dark ? QColor(0xdc, 0xdc, 0xdc) : QColor(0x20, 0x20, 0x20));
        painter.drawText(boxLeft + padding, baseline, rows.at(i).second);
    }
    return image;
}

// Yields 123 samples: 72 plain, 18 forms, 9 code, 12 small dark and 12 with quotes or URLs.
// OcrTest selects some of them by name, looking for the prefix "code" and for "14px", so the name
// formats are part of the contract.
std::vector<OcrSample> calibrationSamples() {
    std::vector<OcrSample> samples;
    int index = 0;
    for (const QString &family : families()) {
        for (int size = 11; size <= 16; ++size) {
            for (bool dark : {false, true}) {
                // The index is even for light and odd for dark, so light images get 1, 3, 5, 7 or
                // 9 lines and dark ones 2, 4, 6, 8 or 10.
                const int count = 1 + index % 10;
                QStringList lines;
                for (int i = 0; i < count; ++i)
                    lines << corpus().at((index * 3 + i) % corpus().size());
                samples.push_back({QStringLiteral("%1 %2px %3 %4 lines")
                                       .arg(family)
                                       .arg(size)
                                       .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                       .arg(count),
                                   renderTextImage(lines, family, size, dark), lines.join(QLatin1Char('\n'))});
                ++index;
            }
        }
    }
    // The harder kinds put their kind first in the name and leave out the line count, unlike the
    // plain samples above.
    const auto add = [&samples](const QString &kind, const QString &family, int size, bool dark, const QImage &image,
                                const QStringList &lines) {
        samples.push_back({QStringLiteral("%1 %2 %3px %4")
                               .arg(kind, family)
                               .arg(size)
                               .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")),
                           image, lines.join(QLatin1Char('\n'))});
    };
    // Form values in bordered boxes.
    index = 0;
    for (const QString &family : families()) {
        // Three sizes and three forms keep index % 3 in step with the size: 11 px draws the first
        // form light, 13 px the second light with rounded boxes, and 15 px the third dark. Adding
        // a size or a form breaks this pairing.
        for (const int size : {11, 13, 15}) {
            const bool dark = index % 3 == 2;
            const auto &rows = forms().at(index % forms().size());
            QStringList lines;
            for (const auto &[label, value] : rows)
                lines << label + QLatin1Char(' ') + value;
            add(QStringLiteral("form"), family, size, dark, renderFormImage(rows, family, size, dark, size == 13),
                lines);
            ++index;
        }
    }
    // Code, in the monospaced families.
    index = 0;
    for (const QString &family :
         {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"), QStringLiteral("Nimbus Mono PS")}) {
        for (const int size : {12, 13, 14}) {
            // Each size keeps its own snippet, as both run in threes, but the background
            // alternates by twos: the 12 px snippet is light at index 0, dark at 3 and light at 6.
            const bool dark = index % 2 == 1;
            const QStringList &lines = codeSnippets().at(index % codeSnippets().size());
            add(QStringLiteral("code"), family, size, dark, renderTextImage(lines, family, size, dark), lines);
            ++index;
        }
    }
    // 11 px light on dark, two to four lines.
    index = 0;
    for (const QString &family : families()) {
        for (int round = 0; round < 2; ++round) {
            QStringList lines;
            for (int i = 0; i < 2 + (index % 3); ++i)
                lines << corpus().at((index * 5 + i + 7) % corpus().size());
            add(QStringLiteral("small dark"), family, 11, true, renderTextImage(lines, family, 11, true), lines);
            ++index;
        }
    }
    // Curly quotes and URLs.
    index = 0;
    for (const QString &family : families()) {
        for (const int size : {12, 14}) {
            // Dark falls on indexes 3, 7 and 11, which are 14 px and cover each of the three texts
            // once.
            const bool dark = index % 4 == 3;
            const QStringList &lines = quotesAndUrls().at(index % quotesAndUrls().size());
            add(QStringLiteral("quotes, URLs"), family, size, dark, renderTextImage(lines, family, size, dark), lines);
            ++index;
        }
    }
    return samples;
}

std::vector<OcrSample> garbageSamples() {
    std::vector<OcrSample> samples;
    // The fixed seed repeats the same sequence on every run. All random pictures below draw from
    // it in turn, so an added draw changes the ones that come after.
    QRandomGenerator random(42);
    {
        QImage blank(600, 200, QImage::Format_RGB32);
        blank.fill(Qt::white);
        samples.push_back({QStringLiteral("blank white"), blank, {}});
        // QImage shares its pixels until one copy is written to; this fill detaches, and the white
        // sample already stored stays white.
        blank.fill(QColor(0x1e, 0x1f, 0x22));
        samples.push_back({QStringLiteral("blank dark"), blank, {}});
    }
    {
        QImage noise(500, 300, QImage::Format_RGB32);
        for (int y = 0; y < noise.height(); ++y)
            for (int x = 0; x < noise.width(); ++x)
                noise.setPixel(x, y, random.bounded(2) ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
        samples.push_back({QStringLiteral("binary noise"), noise, {}});
        for (int y = 0; y < noise.height(); ++y)
            for (int x = 0; x < noise.width(); ++x) {
                const int v = int(random.bounded(256));
                noise.setPixel(x, y, qRgb(v, v, v));
            }
        samples.push_back({QStringLiteral("grey noise"), noise, {}});
    }
    {
        QImage gradient(640, 240, QImage::Format_RGB32);
        QPainter p(&gradient);
        QLinearGradient g(0, 0, 640, 240);
        g.setColorAt(0, QColor(30, 90, 200));
        g.setColorAt(1, QColor(240, 200, 120));
        p.fillRect(gradient.rect(), g);
        p.end();
        samples.push_back({QStringLiteral("gradient"), gradient, {}});
    }
    {
        // A toolbar of icons: circles, squares and lines, no text.
        QImage shapes(700, 90, QImage::Format_RGB32);
        shapes.fill(QColor(0xf0, 0xf0, 0xf0));
        QPainter p(&shapes);
        p.setRenderHint(QPainter::Antialiasing);
        // The last icon starts at 10 + 15 * 42 = 640 and is 28 wide, so all 16 fit into the 700
        // pixels.
        for (int i = 0; i < 16; ++i) {
            p.setPen(QPen(QColor(60, 60, 60), 2));
            const QRect box(10 + i * 42, 25, 28, 28);
            if (i % 3 == 0)
                p.drawEllipse(box);
            else if (i % 3 == 1)
                p.drawRect(box.adjusted(3, 3, -3, -3));
            else
                p.drawLine(box.topLeft(), box.bottomRight());
        }
        p.end();
        samples.push_back({QStringLiteral("icon toolbar"), shapes, {}});
    }
    {
        // A photo-like patchwork of soft blobs.
        QImage photo(640, 400, QImage::Format_RGB32);
        photo.fill(QColor(90, 120, 80));
        QPainter p(&photo);
        p.setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < 60; ++i) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(int(random.bounded(256)), int(random.bounded(256)), int(random.bounded(256)), 160));
            p.drawEllipse(QPointF(random.bounded(640), random.bounded(400)), 10 + random.bounded(60),
                          10 + random.bounded(60));
        }
        p.end();
        samples.push_back({QStringLiteral("photo-like blobs"), photo, {}});
    }
    {
        // Horizontal rules and table borders.
        QImage rules(600, 200, QImage::Format_RGB32);
        rules.fill(Qt::white);
        QPainter p(&rules);
        p.setPen(QPen(QColor(150, 150, 150), 1));
        // Rows fall at 20, 50 and so on to 170, columns at 10, 155, 300, 445 and 590, so the
        // outermost lines meet and close the grid.
        for (int y = 20; y < 200; y += 30)
            p.drawLine(10, y, 590, y);
        for (int x = 10; x < 600; x += 145)
            p.drawLine(x, 20, x, 170);
        p.end();
        samples.push_back({QStringLiteral("empty table grid"), rules, {}});
    }
    {
        // Text far too small to read (4 px), as a thumbnail shows it.
        samples.push_back({QStringLiteral("4 px thumbnail text"),
                           renderTextImage(corpus().mid(0, 6), QStringLiteral("DejaVu Sans"), 4, false), {}});
    }
    return samples;
}

// Counts the insertions, deletions and replacements that turn a into b, keeping only two rows of
// the table. previous[j] is the cost of turning the part of a handled so far into the first j
// characters of b. For "1l" against "11" the rows are 0 1 2, then 1 0 1, then 2 1 1, which gives
// 1.
int editDistance(const QString &a, const QString &b) {
    std::vector<int> previous(b.size() + 1), current(b.size() + 1);
    for (int j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        // The finished row moves into previous, where the next round and the return read it. With
        // an empty a the loop never runs and the result is b's length.
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// The rate is not capped at 1: "abcdef" for an expected "ab" gives 4 / 2 = 2.0.
double characterErrorRate(const QString &recognized, const QString &expected) {
    const QString a = foldSpaces(recognized), b = foldSpaces(expected);
    // An empty expected text would divide by zero, so recognised text counts as fully wrong and
    // none as fully right.
    if (b.isEmpty())
        return a.isEmpty() ? 0.0 : 1.0;
    return double(editDistance(a, b)) / double(b.size());
}

} // namespace vexlo::test
