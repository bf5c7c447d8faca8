#include "engine/mark_lib.h"

#include "xrayc/err_lib.h"

namespace {

const char* const Facility = "INT";
constexpr int Ifacility = 1109;
constexpr int iDbgLevel = 2;

class MarkErrNotBuilt : public xrayc::XCErr {
  public:
    explicit MarkErrNotBuilt(int line)
        : xrayc::XCErr(Ifacility, 15, "Mark-up frames are not built yet", Facility, line,
                       iDbgLevel) {}
};

}  // namespace

void markWrite(FrameQueue* /*q*/, bool /*flag*/) {
    throw MarkErrNotBuilt(__LINE__);
}

void markDrawPixel(xrayc::XCFrame<unsigned int>* /*frame*/, int /*x0*/, int /*y0*/,
                   unsigned char /*cval*/) {
    throw MarkErrNotBuilt(__LINE__);
}

void markDrawBox(xrayc::XCFrame<unsigned int>* /*frame*/, int /*x0*/, int /*y0*/, int /*x1*/,
                 int /*y1*/, unsigned char /*cval*/, unsigned int /*itype*/) {
    throw MarkErrNotBuilt(__LINE__);
}
