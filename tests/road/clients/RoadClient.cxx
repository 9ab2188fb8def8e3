// The peer application of the road test: a window with a sentence in large
// type (argument 1) above an empty text field that holds the keyboard focus.
// Prints "ready <window id> <pid> <x> <y> <w> <h>" (the sentence's rectangle on
// the screen) once shown, then "text <text as percent-encoded UTF-8>" after
// every change of the field.
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace {

void say(const QByteArray &line) {
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("VexloRoadClient"));
    const QString sentence = app.arguments().value(1);
    auto *window = new QWidget;
    window->setWindowTitle(QStringLiteral("Vexlo road client"));
    window->setStyleSheet(QStringLiteral("background: white; color: black;"));
    auto *layout = new QVBoxLayout(window);
    auto *label = new QLabel(sentence, window);
    QFont font = label->font();
    font.setPixelSize(40);
    label->setFont(font);
    label->setContentsMargins(16, 16, 16, 16);
    auto *field = new QLineEdit(window);
    layout->addWidget(label);
    layout->addWidget(field);
    QObject::connect(field, &QLineEdit::textChanged,
                     [](const QString &text) { say("text " + QUrl::toPercentEncoding(text)); });
    window->move(100, 100);
    window->show();
    field->setFocus();
    QTimer::singleShot(300, window, [window, label] {
        const QRect r(label->mapToGlobal(QPoint(0, 0)), label->size());
        say("ready " + QByteArray::number(window->winId()) + ' ' + QByteArray::number(::getpid()) + ' ' +
            QByteArray::number(r.x()) + ' ' + QByteArray::number(r.y()) + ' ' + QByteArray::number(r.width()) +
            ' ' + QByteArray::number(r.height()));
    });
    return app.exec();
}
