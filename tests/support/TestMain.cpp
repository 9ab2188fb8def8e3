// Shared main of every test executable: runs each registered QtTest class.
//
//   test_<folder> --list-classes        prints the class names, one a line (CTest
//                                        makes one entry per class from this)
//   test_<folder> --class Name[,Name]   runs only those classes (so does the
//                                        environment variable VEXLO_TEST_CLASS)
//   test_<folder> someFunction[:tag]    runs that function in the class that has
//                                        it; the other classes are not run
//
// Every other QtTest argument (-v2, -o file,format, -maxwarnings 0, ...) is
// passed through. With more than one class, an output file named by -o gets
// every class's results: junitxml as one <testsuites> document, xml inside one
// <TestRuns> element, the other formats one after the other.
#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMetaMethod>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// QtTest options that take the next argument as their value.
const std::set<std::string> &optionsWithValue() {
    static const std::set<std::string> options{"-o",           "-maxwarnings",  "-eventdelay", "-keydelay",
                                               "-mousedelay",  "-eventcounter", "-minimumvalue",
                                               "-minimumtotal", "-iterations",  "-median",     "-perfcounter",
                                               "-seed",        "-callgrindtool"};
    return options;
}

struct OutputSpec {
    QString file;   // "-" is the standard output
    QString format; // txt, csv, junitxml, xml, lightxml, teamcity, tap
};

struct Arguments {
    QStringList passthrough;  // options for QtTest, -o excluded
    std::vector<OutputSpec> outputs;
    QStringList functions;    // function names, with an optional ":data tag"
    QStringList classes;
    bool legacyOutputFile = false;
};

Arguments parse(int argc, char **argv) {
    Arguments args;
    QString legacyFormat;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--class" && i + 1 < argc) {
            args.classes += QString::fromLocal8Bit(argv[++i]).split(',', Qt::SkipEmptyParts);
        } else if (arg.rfind("--class=", 0) == 0) {
            args.classes += QString::fromLocal8Bit(argv[i] + 8).split(',', Qt::SkipEmptyParts);
        } else if (arg == "-o" && i + 1 < argc) {
            const QString spec = QString::fromLocal8Bit(argv[++i]);
            const qsizetype comma = spec.lastIndexOf(',');
            if (comma < 0) {
                args.outputs.push_back({spec, QString()});
                args.legacyOutputFile = true;
            } else {
                args.outputs.push_back({spec.left(comma), spec.mid(comma + 1)});
            }
        } else if (arg == "-txt" || arg == "-csv" || arg == "-junitxml" || arg == "-xml" || arg == "-lightxml" ||
                   arg == "-teamcity" || arg == "-tap") {
            legacyFormat = QString::fromStdString(arg.substr(1));
            args.passthrough << QString::fromStdString(arg);
        } else if (!arg.empty() && arg[0] == '-') {
            args.passthrough << QString::fromLocal8Bit(argv[i]);
            if (optionsWithValue().count(arg) && i + 1 < argc)
                args.passthrough << QString::fromLocal8Bit(argv[++i]);
        } else {
            args.functions << QString::fromLocal8Bit(argv[i]);
        }
    }
    for (auto &output : args.outputs) {
        if (output.format.isEmpty())
            output.format = legacyFormat.isEmpty() ? QStringLiteral("txt") : legacyFormat;
    }
    if (args.legacyOutputFile && !legacyFormat.isEmpty())
        args.passthrough.removeAll(QLatin1Char('-') + legacyFormat);
    return args;
}

bool hasTestFunction(const QMetaObject *meta, const QString &function) {
    const QByteArray name = function.section(QLatin1Char(':'), 0, 0).toUtf8();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Slot && method.name() == name && method.parameterCount() == 0)
            return true;
    }
    return false;
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray withoutXmlDeclaration(QByteArray text) {
    if (text.startsWith("<?xml")) {
        const qsizetype end = text.indexOf("?>");
        text.remove(0, end < 0 ? text.size() : end + 2);
    }
    return text.trimmed();
}

// Joins the per-class files of one -o output into the file the caller named.
bool mergeOutput(const OutputSpec &output, const QStringList &parts) {
    QByteArray merged;
    if (output.format == QLatin1String("junitxml") || output.format == QLatin1String("xml")) {
        const QByteArray root = output.format == QLatin1String("junitxml") ? "testsuites" : "TestRuns";
        merged = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<" + root + ">\n";
        for (const QString &part : parts)
            merged += withoutXmlDeclaration(readFile(part)) + '\n';
        merged += "</" + root + ">\n";
    } else {
        for (const QString &part : parts)
            merged += readFile(part);
    }
    QFile file(output.file);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "Could not write %s\n", qPrintable(output.file));
        return false;
    }
    file.write(merged);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const auto &registry = vexlo::test::registry();
    // Listing needs no display: the build runs it to register the classes with CTest.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list-classes") == 0) {
            for (const auto &entry : registry) {
                if (!entry.helper)
                    std::printf("%s\n", entry.name);
            }
            return 0;
        }
    }

    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nothing a test does may touch the user's own configuration, cache or data.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());

    // QApplication takes out its own arguments (-platform, -display, ...).
    QApplication app(argc, argv);
    const Arguments args = parse(argc, argv);
    app.setOrganizationName(QStringLiteral("ardelsun"));
    app.setApplicationName(QStringLiteral("vexlo-tests"));
    app.setQuitOnLastWindowClosed(false);

    QStringList only = args.classes;
    if (only.isEmpty() && !qEnvironmentVariableIsEmpty("VEXLO_TEST_CLASS"))
        only = qEnvironmentVariable("VEXLO_TEST_CLASS").split(',', Qt::SkipEmptyParts);
    for (const QString &name : std::as_const(only)) {
        const bool known = std::any_of(registry.begin(), registry.end(),
                                       [&](const auto &entry) { return name == QLatin1String(entry.name); });
        if (!known) {
            std::fprintf(stderr, "No test class is named %s; --list-classes shows them.\n", qPrintable(name));
            return 1;
        }
    }

    // Which classes run, and which of the named functions each of them runs.
    struct Planned {
        const vexlo::test::RegisteredClass *entry;
        std::unique_ptr<QObject> object;
        QStringList functions;
    };
    std::vector<Planned> plan;
    QStringList unmatched = args.functions;
    for (const auto &entry : registry) {
        if (only.isEmpty() ? entry.helper : !only.contains(QLatin1String(entry.name)))
            continue;
        auto object = entry.make();
        QStringList functions;
        for (const QString &function : args.functions) {
            if (hasTestFunction(object->metaObject(), function)) {
                functions << function;
                unmatched.removeAll(function);
            }
        }
        if (!args.functions.isEmpty() && functions.isEmpty())
            continue;
        plan.push_back({&entry, std::move(object), functions});
    }
    if (!unmatched.isEmpty()) {
        std::fprintf(stderr, "No test class here has a test function named %s.\n",
                     qPrintable(unmatched.join(QStringLiteral(", "))));
        return 1;
    }

    // Per-class output files, joined at the end when several classes run.
    QTemporaryDir outputDir;
    const bool splitOutputs = plan.size() > 1;
    std::vector<QStringList> parts(args.outputs.size());

    int failures = 0;
    int ran = 0;
    for (auto &planned : plan) {
        QStringList qtArgs{QString::fromLocal8Bit(argv[0])};
        qtArgs += args.passthrough;
        for (size_t i = 0; i < args.outputs.size(); ++i) {
            const auto &output = args.outputs[i];
            QString file = output.file;
            if (splitOutputs && file != QLatin1String("-")) {
                file = outputDir.filePath(QStringLiteral("%1-%2").arg(i).arg(QLatin1String(planned.entry->name)));
                parts[i] << file;
            }
            qtArgs << QStringLiteral("-o") << file + QLatin1Char(',') + output.format;
        }
        qtArgs += planned.functions;
        failures += QTest::qExec(planned.object.get(), qtArgs) != 0 ? 1 : 0;
        planned.object.reset();
        ++ran;
    }
    for (size_t i = 0; i < args.outputs.size(); ++i) {
        if (splitOutputs && args.outputs[i].file != QLatin1String("-") && !mergeOutput(args.outputs[i], parts[i]))
            ++failures;
    }
    std::printf("%d test classes ran, %d failed\n", ran, failures);
    return failures == 0 && ran > 0 ? 0 : 1;
}
