// Downloads a generated snapshot of about 1 GB in several files from the
// loopback hub (served by a second process running this program with
// --serve) and reports wall time and peak memory growth, next to curl
// fetching the same files one after the other.
//
//   bench_hub [--size-mb 1024] [--files 8] [--workdir DIR]

#include "FakeHub.h"
#include "runtime/hub/HubClient.h"
#include "runtime/hub/Sha256.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

using namespace vexlo;

namespace {

// Both processes use this name: the server registers it, while the parent parses it for the client
// and puts it in curl's URLs.
const QString kRepo = QStringLiteral("bench/one-gigabyte");
const QString kCommit = QStringLiteral("1111111111111111111111111111111111111111");

// The key includes its colon, so "VmHWM:   20480 kB" loses the key, is trimmed, and its first word
// gives 20480. The result is -1 when no line starts with the key.
qint64 statusValueKb(const char *key) {
    QFile file(QStringLiteral("/proc/self/status"));
    file.open(QIODevice::ReadOnly);
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// On Linux, writing 5 to clear_refs lowers VmHWM to the current resident size. Without it, a
// higher peak from generating the files would count as the download's. If the file can't be
// opened, the old peak stays.
void resetPeakRss() {
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

// Deterministic pseudo-random bytes (xorshift), so no two chunks are equal.
void generate(const QString &path, qint64 size, quint64 seed, QByteArray *sha256) {
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // The hash is fed from the same buffer as the file, which saves reading the file back.
    hub::Sha256 hash;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    // Xorshift never leaves a state of zero, and the + 1 keeps seed 0 away from it. Each file
    // passes its own seed, so their streams start at different points.
    quint64 x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (qint64 left = size; left > 0;) {
        const qint64 n = std::min<qint64>(left, buffer.size());
        auto *words = reinterpret_cast<quint64 *>(buffer.data());
        // Rounds up to whole words: 13 bytes left means two words generated and 13 bytes written.
        // The buffer's size is a multiple of 8, so the last word still fits.
        for (qint64 i = 0; i < (n + 7) / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            words[i] = x;
        }
        file.write(buffer.constData(), n);
        hash.addData(buffer.constData(), n);
        left -= n;
    }
    *sha256 = hash.hexResult();
}

// Runs in the child process: rebuilds the file list from the parent's manifest, prints the port
// and then serves until the parent kills it.
int serve(const QString &manifestPath) {
    QFile manifestFile(manifestPath);
    manifestFile.open(QIODevice::ReadOnly);
    const QJsonArray entries = QJsonDocument::fromJson(manifestFile.readAll()).array();
    QList<test::FakeHub::File> files;
    for (const auto &value : entries) {
        const QJsonObject entry = value.toObject();
        // JSON numbers are doubles, which hold byte counts exactly up to 2^53.
        files.append(test::FakeHub::diskFile(entry.value("path").toString(), entry.value("disk").toString(),
                                             qint64(entry.value("size").toDouble()),
                                             entry.value("sha256").toString().toLatin1()));
    }
    test::FakeHub hub;
    hub.addRepository(kRepo, kCommit, files);
    if (!hub.listen())
        return 1;
    std::printf("%u\n", unsigned(hub.port()));
    // Stdout is a pipe here and therefore buffered; without the flush the parent would wait for
    // the port until its timeout.
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// Turns a thrown Error into text, so an empty string afterwards means success. The request is
// taken by value and lives in the coroutine, but client and error are pointers and must outlive
// it; main ensures that by blocking until it ends.
QCoro::Task<> download(hub::HubClient *client, hub::SnapshotRequest request, QString *error) {
    try {
        co_await client->snapshot(std::move(request));
    } catch (const Error &e) {
        *error = e.description();
    }
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("serve"), QStringLiteral("Serve the manifest (internal)."), QStringLiteral("manifest")});
    parser.addOption({QStringLiteral("size-mb"), QStringLiteral("Total size in MB."), QStringLiteral("mb"), QStringLiteral("1024")});
    parser.addOption({QStringLiteral("files"), QStringLiteral("Number of large files."), QStringLiteral("n"), QStringLiteral("8")});
    parser.addOption({QStringLiteral("parallel"), QStringLiteral("Parallel transfers."), QStringLiteral("n"), QStringLiteral("8")});
    parser.addOption({QStringLiteral("workdir"), QStringLiteral("Scratch folder."), QStringLiteral("dir")});
    parser.process(app);
    // The child leaves here, before any scratch folder or test data is created.
    if (parser.isSet(QStringLiteral("serve")))
        return serve(parser.value(QStringLiteral("serve")));

    // A megabyte is 1048576 bytes here, so the default 1024 gives 1073741824.
    const qint64 totalBytes = parser.value(QStringLiteral("size-mb")).toLongLong() * 1024 * 1024;
    // Zero or text that isn't a number becomes 1, which keeps the division by fileCount below
    // valid.
    const int fileCount = std::max(1, parser.value(QStringLiteral("files")).toInt());
    // The folder is removed when main returns, on the error paths too. Being declared before the
    // server and the client, it is destroyed after both.
    QTemporaryDir scratch(parser.isSet(QStringLiteral("workdir")) ? parser.value(QStringLiteral("workdir")) + "/hub-bench-XXXXXX"
                                                                   : QDir::tempPath() + "/hub-bench-XXXXXX");
    const QString root = scratch.path();
    QDir().mkpath(root + "/source");

    std::printf("Generating %d files, %.0f MB in all...\n", fileCount, totalBytes / 1048576.0);
    QJsonArray manifest;
    QStringList paths;
    for (int i = 0; i < fileCount; ++i) {
        const QString path = QStringLiteral("model-%1-of-%2.safetensors").arg(i + 1, 5, 10, QLatin1Char('0')).arg(fileCount, 5, 10, QLatin1Char('0'));
        const QString disk = root + "/source/" + path;
        // The first file takes the remainder so that the sizes add up to the total: 1073741824
        // bytes in 3 files gives 357913942, then 357913941 twice.
        const qint64 size = totalBytes / fileCount + (i == 0 ? totalBytes % fileCount : 0);
        QByteArray sha;
        generate(disk, size, quint64(i + 1), &sha);
        manifest.append(QJsonObject{{"path", path}, {"disk", disk}, {"size", double(size)}, {"sha256", QString::fromLatin1(sha)}});
        paths.append(path);
    }
    QFile manifestFile(root + "/manifest.json");
    manifestFile.open(QIODevice::WriteOnly);
    manifestFile.write(QJsonDocument(manifest).toJson());
    // Closing flushes the manifest to disk before the child opens it.
    manifestFile.close();

    QProcess server;
    // The child's errors go straight to the terminal, leaving its stdout to carry the port.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), manifestFile.fileName()});
    // The port is printed after listen succeeds, so output arriving means the hub can accept
    // connections. A child that exits early also ends this wait.
    if (!server.waitForReadyRead(30000)) {
        std::fprintf(stderr, "The hub process did not start.\n");
        return 1;
    }
    const QString port = QString::fromLatin1(server.readLine()).trimmed();
    const QString endpoint = QStringLiteral("http://127.0.0.1:") + port;

    // Our client.
    hub::HubClient client(nullptr, QString(), hub::HubCache(root + "/cache"), QUrl(endpoint));
    hub::SnapshotRequest request;
    request.repo = *hub::RepoId::parse(kRepo);
    request.maxParallelTransfers = parser.value(QStringLiteral("parallel")).toInt();
    QString error;
    // Write back the generated files first, so both runs start alike.
    ::sync();
    // The order matters: reset the peak, read the baseline, then start the clock, so growth is
    // measured from the state just before the download.
    resetPeakRss();
    const qint64 rssBefore = statusValueKb("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    // Runs an event loop until the coroutine finishes, which lets main stay an ordinary function.
    QCoro::waitFor(download(&client, request, &error));
    const qint64 clientMs = timer.elapsed();
    const qint64 peakKb = statusValueKb("VmHWM:");
    if (!error.isEmpty()) {
        std::fprintf(stderr, "Download failed: %s\n", qPrintable(error));
        server.kill();
        server.waitForFinished();
        return 1;
    }

    // curl, one file after the other.
    QDir().mkpath(root + "/curl");
    ::sync();
    // Restarted after the sync, so the time spent flushing to disk isn't charged to curl.
    timer.restart();
    for (const QString &path : std::as_const(paths)) {
        // The -f flag turns an HTTP error into a nonzero exit code, and -L follows redirects. Each
        // file starts a new curl process, so its start and connection are part of the measured
        // time.
        const int rc = QProcess::execute(QStringLiteral("curl"),
                                         {QStringLiteral("-sSfL"), QStringLiteral("-o"), root + "/curl/" + path,
                                          endpoint + "/" + kRepo + "/resolve/main/" + path});
        if (rc != 0) {
            std::fprintf(stderr, "curl failed for %s\n", qPrintable(path));
            break;
        }
    }
    // Read before the server is stopped, so its shutdown isn't counted.
    const qint64 curlMs = timer.elapsed();
    server.kill();
    server.waitForFinished();

    const double megabytes = totalBytes / 1048576.0;
    std::printf("Snapshot of %d files, %.0f MB over loopback:\n", fileCount, megabytes);
    // 1024 MB in 2000 ms prints as 512 MB/s. Memory growth is the peak minus the baseline, both in
    // kB: a difference of 20480 prints as 20.0 MB.
    std::printf("  hub client (%d parallel, sha256 verified): %6.2f s  %7.0f MB/s  peak RSS growth %.1f MB\n",
                request.maxParallelTransfers, clientMs / 1000.0, megabytes / (clientMs / 1000.0), (peakKb - rssBefore) / 1024.0);
    std::printf("  curl, file by file (no verification):   %6.2f s  %7.0f MB/s\n", curlMs / 1000.0,
                megabytes / (curlMs / 1000.0));
    return 0;
}
