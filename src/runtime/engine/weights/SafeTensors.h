#pragma once

// Memory-mapped safetensors files and the folder of a model.
//
// A safetensors file is an 8-byte little-endian header length N, N bytes of
// JSON ({name: {dtype, shape, data_offsets: [begin, end]}, "__metadata__": {...}})
// and the data. Downloaded files are untrusted, so before any tensor is used
// the whole header is checked: N fits the file, every entry has a known dtype,
// a shape of non-negative sizes whose product × element size equals end − begin,
// offsets inside the data, and no two tensors overlap. Any violation is a
// WeightsError naming the file and the tensor; nothing reads past the mapping.
//
// WeightStore opens a model folder: model.safetensors, or the shards listed in
// model.safetensors.index.json ("weight_map": tensor → file; file names must be
// plain names inside the folder, and every listed tensor must be in its shard).

#include "runtime/engine/weights/DType.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vexlo::engine {

struct Tensor {
    std::string name;
    DType dtype = DType::F32;
    std::vector<int64_t> shape;
    const uint8_t *data = nullptr;
    uint64_t bytes = 0;
    std::string file; // file name, for messages

    int64_t elements() const;
    int64_t dim(size_t i) const { return i < shape.size() ? shape[i] : 1; }
    std::string describe() const; // "BF16 [2048, 64]"
};

// How a file's bytes are held. Decoding a token streams every weight from
// memory once; in 4 KB pages the processor's prefetchers stop at each page and
// every page costs a table walk, so a copy in 2 MB pages decodes about 15 %
// faster than the file's own mapping. The copy costs one read of the file at
// load and cannot be dropped under memory pressure as file pages can.
enum class Residency {
    Mapped,    // the file mapped read-only
    HugePages, // read into anonymous memory the kernel is asked to back with 2 MB pages
    Automatic, // HugePages when the kernel offers them, the file is at least 64 MB and
               // fits in half the memory available; Mapped otherwise
};

class MappedFile {
public:
    // Throws WeightsError when the file cannot be opened, mapped or read.
    explicit MappedFile(const std::string &path, Residency residency = Residency::Mapped);
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    const uint8_t *data() const { return m_data; }
    uint64_t size() const { return m_size; }
    // Asks the kernel to read the file ahead.
    void willNeed() const;
    bool isCopy() const { return m_copy; }

private:
    void readCopy(int fd, const std::string &path);
    const uint8_t *m_data = nullptr;
    uint64_t m_size = 0;
    void *m_region = nullptr; // what munmap releases
    uint64_t m_regionSize = 0;
    bool m_copy = false;
};

class SafeTensorsFile {
public:
    // Maps (or copies, see Residency) and validates the file; throws WeightsError.
    explicit SafeTensorsFile(const std::string &path, Residency residency = Residency::Mapped);
    // Validates a buffer already in memory (tests); the buffer must outlive the object.
    SafeTensorsFile(const uint8_t *data, uint64_t size, std::string fileName);

    const std::map<std::string, Tensor> &tensors() const { return m_tensors; }
    const Tensor *find(const std::string &name) const;
    const std::string &fileName() const { return m_fileName; }
    uint64_t size() const { return m_size; }
    const MappedFile *mapping() const { return m_file.get(); }

private:
    void parse(const uint8_t *data, uint64_t size);
    std::unique_ptr<MappedFile> m_file;
    std::string m_fileName;
    uint64_t m_size = 0;
    std::map<std::string, Tensor> m_tensors;
};

class WeightStore {
public:
    // Throws WeightsError. progress (may be empty) gets fractions as files open.
    static std::unique_ptr<WeightStore> open(const std::string &folder,
                                             const std::function<void(double)> &progress = {},
                                             Residency residency = Residency::Mapped);

    const Tensor *find(const std::string &name) const;
    // Throws WeightsError "The model has no tensor “name”."
    const Tensor &require(const std::string &name) const;
    bool contains(const std::string &name) const { return find(name) != nullptr; }
    uint64_t totalBytes() const { return m_totalBytes; }
    std::vector<std::string> names() const;
    void willNeed() const;

private:
    std::vector<std::unique_ptr<SafeTensorsFile>> m_files;
    std::map<std::string, const Tensor *> m_index;
    uint64_t m_totalBytes = 0;
};

// Writes a safetensors file (tests, benchmarks, tools). Tensors are written in
// the order given, data aligned to 8 bytes.
struct TensorData {
    std::string name;
    DType dtype = DType::F32;
    std::vector<int64_t> shape;
    std::vector<uint8_t> bytes;
};
void writeSafeTensors(const std::string &path, const std::vector<TensorData> &tensors,
                      const std::map<std::string, std::string> &metadata = {{"format", "mlx"}});

} // namespace vexlo::engine
