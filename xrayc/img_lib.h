// Detector frame images: a matrix of 1-, 2- or 4-byte pixel counts with its header, an overflow
// table for values too large for the pixel width, and an optional byte-wide mark-up overlay;
// and the image filters that work on frame-sized matrices.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "xrayc/fil_lib.h"
#include "xrayc/hdr_lib.h"
#include "xrayc/mat_lib.h"

namespace xrayc {

// The on-disk formats a frame is written in.
enum FrameFormat { KUVOI = 0, QEVRAN = 1, VALLOR = 2 };

// What a mark table entry does to a pixel whose overlay byte selects it.
enum XCFrameMarkOp { SET = 0, ADD = 1, SUBTRACT = 2 };

struct XCFrameMarkTableValue {
    uint32_t m_to;
    XCFrameMarkOp m_op;
};

// The parts of a frame that do not depend on the pixel type.
class XCFrameBase {
  public:
    struct ovflow_entry_tag {
        uint32_t intensity;  // the pixel's true value
        int32_t offset;      // column + row * columns
        int32_t pad1;
        int32_t pad2;
    };
    static constexpr int kOvflCapacity = 4096;

    XCFrameBase();
    XCFrameBase(void* pHdr, void* pOvf);
    XCFrameBase(const XCFrameBase& a);
    XCFrameBase& operator=(const XCFrameBase& a);
    virtual ~XCFrameBase();

    XCHdr& header() { return m_h; }
    const XCHdr& header() const { return m_h; }
    ovflow_entry_tag* ovtable() { return m_ovfl_p; }
    const ovflow_entry_tag* ovtable() const { return m_ovfl_p; }
    void setOvtable(void* p) { m_ovfl_p = static_cast<ovflow_entry_tag*>(p); }

    // Reads the header of an open frame file of any format into m_h.
    void readHeader(XCFile& f);

    // The frame's own table (none for a view of the caller's), on the heap: at 64 KB it would
    // make every frame on a stack a frame the stack may not be able to grow for.
    std::unique_ptr<ovflow_entry_tag[]> m_ovfl;
    ovflow_entry_tag* m_ovfl_p;
    XCHdr m_h;
};

// A frame of pixels of type T (unsigned char, unsigned short or unsigned int). The matrix's
// first extent is the column count, its second the row count, so pixel (x, y) is element
// x + y * nx(), which is also its overflow-table offset.
template <class T>
class XCFrame : public XCMatrix<T>, public XCFrameBase {
  public:
    XCFrame();
    XCFrame(const std::string& title, int nRows, int nCols);
    // A view of the caller's pixels, header buffer and overflow table (room for 4096 entries).
    XCFrame(int nRows, int nCols, void* pData, void* pHdr, void* pOvf);
    XCFrame(const XCFrame& a);
    ~XCFrame() override;

    int nx() const { return this->nrows(); }
    int ny() const { return this->ncolumns(); }

    // The value of pixel i under the overflow rule: a stored marker S(T) is looked up.
    unsigned int val(int i) const {
        const T s = this->az(i);
        if constexpr (sizeof(T) < 4) {
            if (s == kMarker) return ovfLookup(i);
        }
        return s;
    }
    unsigned int val(int x, int y) const { return val(x + y * nx()); }
    unsigned int ovfLookup(int i) const;

    const XCMatrix<unsigned char>& markup() const { return m_markup_overlay; }
    XCMatrix<unsigned char>& markup() { return m_markup_overlay; }
    void enableMarkupOverlay();

    int findMax();
    double sum();
    int countOver64K();
    void syncHeader();
    void compress();
    void expand();

    void read(XCFile& f, bool bSkipHeader = false);
    void write(XCFile& f, FrameFormat iformat, bool bNoCompress = false,
               bool bNondestructive = false,
               const std::vector<XCFrameMarkTableValue>* table = nullptr);

    XCMatrix<unsigned char> m_markup_overlay;

    // S(T): the stored value that sends a lookup to the overflow table.
    static constexpr unsigned int kMarker = sizeof(T) == 1   ? 255u
                                            : sizeof(T) == 2 ? 65535u
                                                             : 4294967295u;

  private:
    void readVallor(XCFile& f);
    void writeVallor(XCFile& f);
    void getVallorCompressInfo(int iBaseline, int* nUnder, int* nOv255, int* nOv65535,
                               int* nSubOv255, int* nSubOv65535) const;
};

extern template class XCFrame<unsigned char>;
extern template class XCFrame<unsigned short>;
extern template class XCFrame<unsigned int>;

// Image filters. Images are matrices in the frame layout: the first extent is the column
// count nx, the second the row count ny, pixel (x, y) is element x + y * nx.

// Resamples a line of nsrc samples (sample k at src + k * srcinc) to n outputs at dst, dst +
// dstinc, ... (ndst elements available), each the mean over a window m samples wide, the
// output grid shifted by x outputs; variances are combined as variances. Returns the outputs
// written, 0 when none, -1 when m is not above 0.9999.
int imgMinify1D(const int* src, int* dst, int nsrc, int ndst, int n, int srcinc, int dstinc,
                const float& m, const float& x, bool bIsVariance);
int imgMinify1D(const float* src, float* dst, int nsrc, int ndst, int n, int srcinc, int dstinc,
                const float& m, const float& x, bool bIsVariance);
int imgMinify1D(const double* src, double* dst, int nsrc, int ndst, int n, int srcinc, int dstinc,
                const double& m, const double& x, bool bIsVariance);
// In place: each pixel becomes the median of the (2 nHalf + 1)² box around it; the border
// takes the nearest filtered value.
void imgMedian(DwMatrix* image, int nHalf);
// outimage = erosion of image by a ball of the given radius, lifted by the radius: spikes
// narrower than the ball are cut to what the surrounding pixels support.
void imgDespikeBall(const DwMatrix& image, int radius, DwMatrix* outimage);
// In place: convolution with an n by n integer kernel divided by norm (negative sums give 0);
// the border takes the nearest filtered value.
void imgConvolve(DwMatrix* image, const int* convolver, int n, int norm);
void imgBlur(DwMatrix* image);
void imgSharpen(DwMatrix* image);
// pout = in with every pixel equal to vacant replaced, where three suitable neighbours lie
// within irange, by the plane through them.
template <class T>
void imgFillPatch(const XCMatrix<T>& in, XCMatrix<T>* pout, int vacant, int irange);
extern template void imgFillPatch<unsigned short>(const XCMatrix<unsigned short>&,
                                                  XCMatrix<unsigned short>*, int, int);

}  // namespace xrayc
