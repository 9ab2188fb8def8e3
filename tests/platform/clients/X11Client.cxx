// A small X client the platform tests drive as a real peer application.
//   text                 a window with one text field; prints "ready <window id> <pid>" once it is
//                        shown, then "text <text as percent-encoded UTF-8>" after every change.
//   pattern X Y W H      an undecorated window at that place painting patternColor(x, y) at every
//                        pixel (screen coordinates); prints "ready <window id> <pid>".
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace {

QRgb patternColor(int x, int y) { return qRgb(x % 251, y % 241, (x * 7 + y * 13) % 256); }

void say(const QByteArray &line) {
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class PatternWindow : public QRasterWindow {
public:
    explicit PatternWindow(QRect geometry) : m_image(geometry.size(), QImage::Format_RGB32) {
        for (int y = 0; y < geometry.height(); ++y) {
            for (int x = 0; x < geometry.width(); ++x)
                m_image.setPixel(x, y, patternColor(geometry.x() + x, geometry.y() + y));
        }
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.drawImage(0, 0, m_image);
        if (!m_announced) {
            m_announced = true;
            QTimer::singleShot(50, this, [this] {
                say("ready " + QByteArray::number(winId()) + ' ' + QByteArray::number(::getpid()));
            });
        }
    }

private:
    QImage m_image;
    bool m_announced = false;
};

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("VexloTestClient"));
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (mode == QLatin1String("text")) {
        auto *window = new QWidget;
        window->setWindowTitle(QStringLiteral("Vexlo test text field"));
        auto *layout = new QVBoxLayout(window);
        auto *field = new QLineEdit(window);
        layout->addWidget(field);
        QObject::connect(field, &QLineEdit::textChanged, [](const QString &text) {
            say("text " + QUrl::toPercentEncoding(text));
        });
        window->resize(320, 80);
        window->show();
        field->setFocus();
        QTimer::singleShot(100, window, [window] {
            say("ready " + QByteArray::number(window->winId()) + ' ' + QByteArray::number(::getpid()));
        });
        return app.exec();
    }
    if (mode == QLatin1String("pattern") && args.size() == 6) {
        const QRect geometry(args[2].toInt(), args[3].toInt(), args[4].toInt(), args[5].toInt());
        PatternWindow window(geometry);
        window.setFlags(Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        window.setGeometry(geometry);
        window.show();
        return app.exec();
    }
    std::fputs("usage: vexlo_test_x11_client text | pattern X Y W H\n", stderr);
    return 2;
}
