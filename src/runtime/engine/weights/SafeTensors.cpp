/*
 * Turns a model folder into an index from tensor names to bytes in memory. WeightStore::open
 * chooses between sharded and single-file layout and builds one SafeTensorsFile per file, which
 * holds its bytes through a MappedFile and parses the header into Tensor records pointing straight
 * into them. The store's index points at those records in turn, so a Tensor pointer is valid only
 * as long as its store. A malformed header ends the load with WeightsError before a store is
 * returned. writeSafeTensors produces the layout that parse() reads.
 */
#include "runtime/engine/weights/SafeTensors.h"

#include "runtime/engine/EngineError.h"
#include "runtime/tokenizer/FastJson.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexlo::engine {

namespace fj = tokenizer::fastjson;

namespace {

// Caps the JSON handed to the parser at 104857600 bytes, even when a longer header would fit the
// file.
constexpr uint64_t kMaxHeaderBytes = 100u * 1024u * 1024u;

std::string baseName(const std::string &path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Must not return: parse() carries on after a check as if it held, and would otherwise use a null
// document or offsets outside the data.
[[noreturn]] void damaged(const std::string &file, const std::string &why) {
    throw WeightsError("The model file " + file + " is damaged: " + why + ".");
}

std::string shapeText(const std::vector<int64_t> &shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i)
            s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

// False means the file could not be opened, which WeightStore::open takes as a folder without a
// shard index.
bool readFile(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

// The product starts at 1, so an empty shape counts as a scalar of one element, while a zero
// dimension gives 0.
int64_t Tensor::elements() const {
    int64_t n = 1;
    for (int64_t d : shape)
        n *= d;
    return n;
}

std::string Tensor::describe() const { return std::string(dtypeName(dtype)) + " " + shapeText(shape); }

namespace {
constexpr uint64_t kHugePage = uint64_t(2) << 20;

// The kernel brackets the active mode, as in "always [madvise] never". Either mode will do,
// because readCopy() calls madvise itself; a missing file leaves the text empty and gives false.
bool hugePagesOffered() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    std::getline(in, text);
    return text.find("[always]") != std::string::npos || text.find("[madvise]") != std::string::npos;
}

// Returns bytes, or 0 when the entry is missing, which makes the automatic choice fall back to
// mapping. Reading the rest of the line as the unit also copes with entries that have none.
uint64_t memoryAvailable() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    std::string unit;
    while (in >> key >> kb) {
        std::getline(in, unit);
        if (key == "MemAvailable:")
            return kb * 1024;
    }
    return 0;
}
} // namespace

// The descriptor is needed only during construction, since a mapping outlives the close. A
// constructor that throws runs no destructor, so each failure path closes the descriptor itself.
MappedFile::MappedFile(const std::string &path, Residency residency) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw WeightsError("The model file " + baseName(path) + " cannot be opened: " + std::strerror(errno) + ".");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw WeightsError("The model file " + baseName(path) + " is not a regular file.");
    }
    m_size = uint64_t(st.st_size);
    // The size test comes first, so small files skip reading the two kernel files. With 10 GB
    // available, a 4 GB file is copied if huge pages are offered and a 6 GB file is mapped.
    if (residency == Residency::Automatic)
        residency = m_size >= (uint64_t(64) << 20) && hugePagesOffered() && m_size <= memoryAvailable() / 2
                        ? Residency::HugePages
                        : Residency::Mapped;
    if (m_size > 0 && residency == Residency::HugePages) {
        try {
            readCopy(fd, path);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    // Also reached when readCopy() found no room and left m_copy false. Empty files are left out
    // because mmap rejects a length of 0; data() then stays null and parse() rejects the file by
    // its size.
    if (m_size > 0 && !m_copy) {
        void *p = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            // Saved first because close() may overwrite errno.
            const int err = errno;
            ::close(fd);
            throw WeightsError("The model file " + baseName(path) + " cannot be mapped: " + std::strerror(err) + ".");
        }
        m_data = static_cast<const uint8_t *>(p);
        m_region = p;
        m_regionSize = m_size;
    }
    ::close(fd);
}

// Fills an anonymous region with the whole file and sets the members only once everything has been
// read. Returning with m_copy false asks the constructor to map the file; throwing means that
// reading failed, and the region has been released by then.
void MappedFile::readCopy(int fd, const std::string &path) {
    // One spare huge page, so the copy can start on a 2 MB boundary.
    const uint64_t length = (m_size + kHugePage - 1) / kHugePage * kHugePage;
    void *region = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED)
        return; // no room for a copy: the file is mapped instead
    // Rounds up to the next multiple of 2 MB: a region at 0x201000 gives 0x400000. The spare page
    // guarantees that length bytes still fit after the shift.
    auto *aligned = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(region) + kHugePage - 1) &
                                                ~uintptr_t(kHugePage - 1));
    ::madvise(aligned, length, MADV_HUGEPAGE);
    // Read in parallel: a warm file cache gives each reader several GB/s.
    constexpr uint64_t kChunk = uint64_t(32) << 20;
    // A 70 MB file makes three chunks, the last of 6 MB, and so three readers: this thread and two
    // more.
    const uint64_t chunks = (m_size + kChunk - 1) / kChunk;
    const int readers = int(std::min<uint64_t>(chunks, 4));
    std::atomic<uint64_t> next{0};
    std::atomic<int> failure{0};
    auto read = [&] {
        // fetch_add hands each chunk to exactly one reader, so their writes never overlap. A
        // failure elsewhere stops a reader before it claims another chunk.
        for (uint64_t c; !failure.load() && (c = next.fetch_add(1)) < chunks;) {
            uint64_t at = c * kChunk;
            const uint64_t end = std::min(m_size, at + kChunk);
            while (at < end) {
                // pread takes its own offset, so readers can share the descriptor without
                // disturbing a common file position. It may return less than asked, hence the
                // inner loop.
                const ssize_t got = ::pread(fd, aligned + at, size_t(end - at), off_t(at));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0) {
                    // A result of 0 means the file ended before the size fstat reported. That sets
                    // no errno, so EIO stands in and failure becomes nonzero.
                    failure.store(got < 0 ? errno : EIO);
                    return;
                }
                at += uint64_t(got);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 1; i < readers; ++i)
        threads.emplace_back(read);
    read();
    // The readers use this frame's variables by reference, so they must finish before the function
    // returns or throws.
    for (auto &t : threads)
        t.join();
    if (const int err = failure.load()) {
        ::munmap(region, length + kHugePage);
        throw WeightsError("The model file " + baseName(path) + " cannot be read: " + std::strerror(err) + ".");
    }
    ::mprotect(aligned, length, PROT_READ);
    // The data starts at the aligned address, but munmap needs the original start and full length,
    // so both are kept.
    m_data = aligned;
    m_region = region;
    m_regionSize = length + kHugePage;
    m_copy = true;
}

MappedFile::~MappedFile() {
    if (m_region)
        ::munmap(m_region, m_regionSize);
}

// A copy is already in memory, and the advice concerns pages backed by the file.
void MappedFile::willNeed() const {
    if (m_data && !m_copy)
        ::madvise(const_cast<uint8_t *>(m_data), m_size, MADV_WILLNEED);
}

SafeTensorsFile::SafeTensorsFile(const std::string &path, Residency residency)
    : m_file(std::make_unique<MappedFile>(path, residency)), m_fileName(baseName(path)) {
    parse(m_file->data(), m_file->size());
}

// No MappedFile exists here, so mapping() returns null and the tensors point into the caller's
// buffer.
SafeTensorsFile::SafeTensorsFile(const uint8_t *data, uint64_t size, std::string fileName)
    : m_fileName(std::move(fileName)) {
    parse(data, size);
}

// Checks run from the outside in: header length, JSON, then each entry. Later arithmetic relies on
// the earlier checks, so their order matters.
void SafeTensorsFile::parse(const uint8_t *data, uint64_t size) {
    m_size = size;
    const std::string &file = m_fileName;
    if (size < 8)
        damaged(file, "it is shorter than its 8-byte header length");
    // Assembled from the highest byte down, so the result does not depend on the host's byte
    // order. Bytes 40 01 followed by six zeros (hex) give 0x140, or 320.
    uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | data[i];
    // The shortest JSON object, {}, takes 2 bytes. Subtracting 8 from size cannot wrap, because
    // shorter files were rejected above.
    if (headerLength < 2 || headerLength > kMaxHeaderBytes || headerLength > size - 8)
        damaged(file, "its header length (" + std::to_string(headerLength) + " bytes) does not fit the file of " +
                          std::to_string(size) + " bytes");
    const std::string_view header(reinterpret_cast<const char *>(data + 8), size_t(headerLength));
    std::shared_ptr<fj::Document> doc;
    try {
        doc = fj::Document::parse(header);
    } catch (const std::exception &e) {
        damaged(file, std::string("its header is not valid JSON (") + e.what() + ")");
    }
    const fj::Value root = doc->root();
    if (!root.isObject())
        damaged(file, "its header is not a JSON object");
    const uint8_t *payload = data + 8 + headerLength;
    const uint64_t payloadSize = size - 8 - headerLength;

    struct Span {
        uint64_t begin, end;
        const std::string *name;
    };
    std::vector<Span> spans;
    for (size_t i = 0; i < root.size(); ++i) {
        const std::string name(root.keyAt(i));
        if (name == "__metadata__")
            continue;
        const fj::Value entry = root.at(i);
        if (!entry.isObject())
            damaged(file, "the entry of tensor “" + name + "” is not an object");
        const fj::Value dtypeValue = entry["dtype"];
        const fj::Value shapeValue = entry["shape"];
        const fj::Value offsets = entry["data_offsets"];
        if (!dtypeValue.isString() || !shapeValue.isArray() || !offsets.isArray() || offsets.size() != 2)
            damaged(file, "tensor “" + name + "” lacks its dtype, shape or data offsets");
        Tensor t;
        t.name = name;
        t.file = file;
        if (!parseDType(dtypeValue.toStringView(), t.dtype))
            damaged(file, "tensor “" + name + "” has the unknown dtype " + dtypeValue.toString());
        uint64_t elements = 1;
        bool overflow = false;
        for (size_t d = 0; d < shapeValue.size(); ++d) {
            const fj::Value dim = shapeValue.at(d);
            // The limit lies just below 2^53, up to which a double holds whole numbers exactly, so
            // the comparison does not suffer from rounding.
            if (!dim.isIntegral() || dim.toDouble() < 0 || dim.toDouble() > 9.0e15)
                damaged(file, "tensor “" + name + "” has an invalid shape");
            const uint64_t n = uint64_t(dim.toInt());
            t.shape.push_back(int64_t(n));
            // Dividing detects the overflow before it happens: with elements at 2^40 and n at
            // 2^30, the quotient is 2^34 - 1, which is smaller than elements. The test for zero
            // avoids dividing by it.
            if (n != 0 && elements > UINT64_MAX / n)
                overflow = true;
            elements *= n;
        }
        const uint64_t elementSize = dtypeSize(t.dtype);
        if (overflow || (elementSize && elements > UINT64_MAX / elementSize))
            damaged(file, "tensor “" + name + "” has a shape too large for any file");
        uint64_t bounds[2];
        for (int k = 0; k < 2; ++k) {
            const fj::Value v = offsets.at(size_t(k));
            if (!v.isIntegral() || v.toDouble() < 0 || v.toDouble() > 9.0e15)
                damaged(file, "tensor “" + name + "” has invalid data offsets");
            bounds[k] = uint64_t(v.toInt());
        }
        if (bounds[0] > bounds[1])
            damaged(file, "tensor “" + name + "” ends before it begins");
        if (bounds[1] > payloadSize)
            damaged(file, "tensor “" + name + "” reaches past the end of the file (offset " + std::to_string(bounds[1]) +
                              " of " + std::to_string(payloadSize) + " data bytes); the file may be truncated");
        t.bytes = bounds[1] - bounds[0];
        // Ties the shape to the byte range, so code that walks elements() items of this dtype
        // stays inside the tensor. An F32 tensor of shape [2, 3] needs exactly 24 bytes.
        if (t.bytes != elements * elementSize)
            damaged(file, "tensor “" + name + "” holds " + std::to_string(t.bytes) + " bytes, but " + t.describe() +
                              " needs " + std::to_string(elements * elementSize));
        t.data = payload + bounds[0];
        auto [it, inserted] = m_tensors.emplace(name, std::move(t));
        if (!inserted)
            damaged(file, "tensor “" + name + "” is listed twice");
        // Map nodes do not move on later insertions, so the pointer to the key stays valid while
        // spans grows.
        spans.push_back({bounds[0], bounds[1], &it->first});
    }
    // Ordering ties by end puts an empty tensor before one that starts at the same offset, so [8,
    // 8) and [8, 16) are not reported as overlapping.
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    // Comparing neighbours is enough: if each span begins at or after the previous end, the ends
    // never decrease. Gaps between tensors are accepted.
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].begin < spans[i - 1].end)
            damaged(file, "tensors “" + *spans[i - 1].name + "” and “" + *spans[i].name + "” overlap");
    }
}

const Tensor *SafeTensorsFile::find(const std::string &name) const {
    const auto it = m_tensors.find(name);
    return it == m_tensors.end() ? nullptr : &it->second;
}

std::unique_ptr<WeightStore> WeightStore::open(const std::string &folder, const std::function<void(double)> &progress,
                                               Residency residency) {
    auto store = std::unique_ptr<WeightStore>(new WeightStore);
    const std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::string indexText;
    if (readFile(dir + "model.safetensors.index.json", indexText)) {
        std::shared_ptr<fj::Document> doc;
        try {
            doc = fj::Document::parse(indexText);
        } catch (const std::exception &e) {
            throw WeightsError(std::string("The file model.safetensors.index.json is damaged: ") + e.what() + ".");
        }
        const fj::Value map = doc->root()["weight_map"];
        if (!map.isObject() || map.size() == 0)
            throw WeightsError("The file model.safetensors.index.json has no weight map.");
        // Grouping by shard opens each file once, however many tensors it holds.
        std::map<std::string, std::vector<std::string>> byFile;
        for (size_t i = 0; i < map.size(); ++i) {
            const fj::Value file = map.at(i);
            if (!file.isString())
                throw WeightsError("The file model.safetensors.index.json is damaged: a shard name is not text.");
            const std::string name = file.toString();
            // Checked before the name is joined to the folder. An embedded NUL would cut the path
            // short when it reaches open() as a C string.
            if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
                name == "." || name == ".." || name.find('\0') != std::string::npos)
                throw WeightsError("The file model.safetensors.index.json names the shard “" + name +
                                   "”, which is not a file of the model folder.");
            byFile[name].push_back(std::string(map.keyAt(i)));
        }
        size_t done = 0;
        for (const auto &[name, tensors] : byFile) {
            auto file = std::make_unique<SafeTensorsFile>(dir + name, residency);
            for (const auto &tensor : tensors) {
                const Tensor *t = file->find(tensor);
                if (!t)
                    throw WeightsError("The model file " + name + " lacks the tensor “" + tensor +
                                       "” that model.safetensors.index.json places in it.");
                // The pointer leads into the file object's own map. Moving the unique_ptr into
                // m_files below leaves that object in place, so it stays valid. Tensors of a shard
                // that the index does not list cannot be found through the store.
                store->m_index[tensor] = t;
            }
            store->m_totalBytes += file->size();
            store->m_files.push_back(std::move(file));
            // Counts files, not bytes: three shards report 1/3, 2/3 and 1, whatever their sizes.
            if (progress)
                progress(double(++done) / double(byFile.size()));
        }
    } else {
        auto file = std::make_unique<SafeTensorsFile>(dir + "model.safetensors", residency);
        // Binding by reference matters, since the address of a copy would dangle after the
        // iteration.
        for (const auto &[name, t] : file->tensors())
            store->m_index[name] = &t;
        store->m_totalBytes += file->size();
        store->m_files.push_back(std::move(file));
        if (progress)
            progress(1.0);
    }
    return store;
}

const Tensor *WeightStore::find(const std::string &name) const {
    const auto it = m_index.find(name);
    return it == m_index.end() ? nullptr : it->second;
}

const Tensor &WeightStore::require(const std::string &name) const {
    if (const Tensor *t = find(name))
        return *t;
    throw WeightsError("The model has no tensor “" + name + "”.");
}

// Names come out in the map's sorted order, not in file order.
std::vector<std::string> WeightStore::names() const {
    std::vector<std::string> out;
    for (const auto &[name, t] : m_index)
        out.push_back(name);
    return out;
}

void WeightStore::willNeed() const {
    for (const auto &f : m_files)
        if (f->mapping())
            f->mapping()->willNeed();
}

void writeSafeTensors(const std::string &path, const std::vector<TensorData> &tensors,
                      const std::map<std::string, std::string> &metadata) {
    std::string header = "{";
    if (!metadata.empty()) {
        header += "\"__metadata__\":{";
        bool first = true;
        for (const auto &[k, v] : metadata) {
            header += (first ? "\"" : ",\"") + k + "\":\"" + v + "\"";
            first = false;
        }
        header += "}";
    }
    uint64_t offset = 0;
    for (size_t i = 0; i < tensors.size(); ++i) {
        const auto &t = tensors[i];
        // More than the opening brace means that metadata or another tensor came before and a
        // comma is due.
        if (header.size() > 1)
            header += ",";
        std::string shape;
        for (size_t d = 0; d < t.shape.size(); ++d)
            shape += (d ? "," : "") + std::to_string(t.shape[d]);
        // Offsets count from the start of the data, not of the file, and tensors follow each other
        // without gaps: sizes 16 and 8 give [0,16] and [16,24].
        header += "\"" + t.name + "\":{\"dtype\":\"" + std::string(dtypeName(t.dtype)) + "\",\"shape\":[" + shape +
                  "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + t.bytes.size()) +
                  "]}";
        offset += t.bytes.size();
    }
    header += "}";
    // Trailing spaces are valid JSON whitespace and count towards the header length. A 61-byte
    // header grows to 64, so the data begins at byte 72.
    while ((header.size() + 8) % 8)
        header += ' ';
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw WeightsError("Cannot write " + path + ".");
    uint8_t len[8];
    uint64_t n = header.size();
    for (int i = 0; i < 8; ++i)
        len[i] = uint8_t(n >> (8 * i));
    out.write(reinterpret_cast<const char *>(len), 8);
    out.write(header.data(), std::streamsize(header.size()));
    for (const auto &t : tensors)
        out.write(reinterpret_cast<const char *>(t.bytes.data()), std::streamsize(t.bytes.size()));
    if (!out)
        throw WeightsError("Cannot write " + path + ".");
}

} // namespace vexlo::engine
