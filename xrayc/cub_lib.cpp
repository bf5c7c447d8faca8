/*
 * Compiles the cube template's members here for float and int.
 */
#include "xrayc/cub_lib.h"

namespace xrayc {

template class XCCube<float>;
template class XCCube<int>;

}  // namespace xrayc
