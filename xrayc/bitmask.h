// A small set of yes/no flags held in one int, with the number of bits in use: the component
// masks of the reflection readers and the like.
#pragma once

namespace xrayc {

template <int N>
class XCBitMask {
    static_assert(N > 0 && N <= 31, "the flags live in one int");

  public:
    XCBitMask() = default;
    explicit XCBitMask(int value, int size = N) : m_size(size), m_value(value) {}

    // True when 0 <= pos < m_size and bit pos is on.
    bool test(int pos) const {
        return pos >= 0 && pos < m_size && pos < 31 && (m_value >> pos & 1) != 0;
    }
    void set(int pos) {
        if (pos >= 0 && pos < 31) m_value |= 1 << pos;
    }
    void reset(int pos) {
        if (pos >= 0 && pos < 31) m_value &= ~(1 << pos);
    }

    int m_size = N;
    int m_value = 0;
};

}  // namespace xrayc
