/*
 * Compiles every member of the matrix template for the six element types listed.
 */
#include "xrayc/mat_lib.h"

namespace xrayc {

template class XCMatrix<double>;
template class XCMatrix<float>;
template class XCMatrix<int>;
template class XCMatrix<unsigned int>;
template class XCMatrix<unsigned short>;
template class XCMatrix<unsigned char>;

}  // namespace xrayc
