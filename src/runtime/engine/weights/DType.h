#pragma once

// Element types of stored tensors and the scalar conversions of the 16-bit
// floats (round to nearest even, as PyTorch and MLX round).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vexlo::engine {

enum class DType : uint8_t { F32, F16, BF16, U32, I32, U8, I8, I64, F64, U16, I16, Bool };

// Bytes per element.
size_t dtypeSize(DType type);
// The safetensors name ("F32", "BF16", ...); parse returns false for names we do not read.
std::string_view dtypeName(DType type);
bool parseDType(std::string_view name, DType &out);

inline float bf16ToFloat(uint16_t v) {
    uint32_t bits = uint32_t(v) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

inline uint16_t floatToBf16(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    if ((bits & 0x7fffffffu) > 0x7f800000u) // NaN stays NaN
        return uint16_t((bits >> 16) | 0x40);
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return uint16_t(bits >> 16);
}

float f16ToFloat(uint16_t v);
uint16_t floatToF16(float f);

// Rounds a float as storing it in that type would (F32 unchanged).
inline float roundTo(DType type, float f) {
    if (type == DType::BF16)
        return bf16ToFloat(floatToBf16(f));
    if (type == DType::F16)
        return f16ToFloat(floatToF16(f));
    return f;
}

} // namespace vexlo::engine
