/*
 * Prints double vectors and instantiates the vector template for six element types.
 */
#include "xrayc/vec_lib.h"

namespace xrayc {

std::ostream& operator<<(std::ostream& os, const XCVector<double>& v) {
    const std::streamsize width = os.width();
    for (int p = 0; p < v.nEl(); ++p) {
        // Each insertion resets the width to 0, so set it again.
        os.width(width);
        os << v.az(p);
        // Ten values end without a closing newline.
        if (p % 8 == 7) os << '\n';
    }
    return os;
}

template class XCVector<double>;
template class XCVector<float>;
template class XCVector<int>;
template class XCVector<unsigned int>;
template class XCVector<unsigned short>;
template class XCVector<unsigned char>;

}  // namespace xrayc
