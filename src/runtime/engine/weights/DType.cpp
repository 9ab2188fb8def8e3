/*
 * Table lookups for element types and bit-level conversions between 32-bit floats and 16-bit half
 * floats. Sizes, names and name parsing share one table, so a type and its name are listed once.
 * f16ToFloat widens every finite half exactly, while floatToF16 has to round and treats NaN,
 * overflow and subnormals before the normal case.
 */
#include "runtime/engine/weights/DType.h"

#include <cmath>

namespace vexlo::engine {

namespace {
struct Entry {
    DType type;
    std::string_view name;
    size_t size;
};
constexpr Entry kTypes[] = {
    {DType::F32, "F32", 4}, {DType::F16, "F16", 2},  {DType::BF16, "BF16", 2}, {DType::U32, "U32", 4},
    {DType::I32, "I32", 4}, {DType::U8, "U8", 1},    {DType::I8, "I8", 1},     {DType::I64, "I64", 8},
    {DType::F64, "F64", 8}, {DType::U16, "U16", 2},  {DType::I16, "I16", 2},   {DType::Bool, "BOOL", 1},
};
} // namespace

size_t dtypeSize(DType type) {
    for (const auto &e : kTypes)
        if (e.type == type)
            return e.size;
    return 0;
}

std::string_view dtypeName(DType type) {
    for (const auto &e : kTypes)
        if (e.type == type)
            return e.name;
    return "?";
}

// On an unknown name out keeps its old value.
bool parseDType(std::string_view name, DType &out) {
    for (const auto &e : kTypes)
        if (e.name == name) {
            out = e.type;
            return true;
        }
    return false;
}

float f16ToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1f;
    uint32_t mantissa = h & 0x3ffu;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else { // subnormal
            // A subnormal has no implicit leading 1: its value is mantissa × 2^-24, which a float
            // holds exactly.
            float f = std::ldexp(float(mantissa), -24);
            return (h & 0x8000u) ? -f : f;
        }
    } else if (exponent == 31) {
        // A zero mantissa gives infinity; any other stays NaN with its payload.
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        // 112 is the difference of the exponent biases, 127 - 15: 1.0 is stored with exponent 15
        // and becomes 127.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint16_t floatToF16(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint16_t sign = uint16_t((x >> 16) & 0x8000u);
    const uint32_t absx = x & 0x7fffffffu;
    // NaN must go first, or the overflow test below would turn it into infinity.
    if (absx > 0x7f800000u)
        return uint16_t(sign | 0x7e00u);
    if (absx >= 0x477ff000u) // rounds to infinity (>= 65520)
        return uint16_t(sign | 0x7c00u);
    if (absx < 0x38800000u) { // below the smallest normal: subnormal or zero
        float a;
        std::memcpy(&a, &absx, 4);
        // value in units of 2^-24, rounded to nearest even
        const float scaled = a * 16777216.0f;
        // r can reach 1024, which is 0x400, the encoding of the smallest normal, so the carry is
        // right.
        const float r = std::nearbyint(scaled);
        return uint16_t(sign | uint16_t(r));
    }
    const uint32_t exponent = (absx >> 23) - 112;
    uint32_t mantissa = absx & 0x7fffffu;
    uint32_t h = (exponent << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1fffu;
    // Ties go to the even neighbour: 2049 becomes 2048, 2051 becomes 2052. A carry out of the
    // mantissa raises the exponent, as it should.
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u)))
        ++h;
    return uint16_t(sign | h);
}

} // namespace vexlo::engine
