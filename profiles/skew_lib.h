// Skewness segmentation of pixel sets on a grid: background values scatter symmetrically, a
// peak adds a tail of bright values. Splits a set into peak (seeds) and background by growing
// seeds until the rest is no longer significantly skewed, or removes the brightest pixels in
// blocks until it is not (outlier removal before a background fit).
#pragma once

#include <vector>

namespace SkewLib {

// The grid neighbours of one pixel (8 in two dimensions, 26 in three; fewer at borders).
struct NeighborInfo {
    int m_n = 0;
    int m_iaddr[26] = {};
};

}  // namespace SkewLib

class SkewPixel {
  public:
    static constexpr int CLASS_IGNORE = 0;
    static constexpr int CLASS_NONE = 1;
    static constexpr int CLASS_SEED = 2;
    static constexpr int CLASS_BG = 3;
    static constexpr int FLAG_CANDIDATE = 0x10;
    static constexpr int FLAG_NEWGROWTH = 0x20;
    static constexpr int FLAG_OLDGROWTH = 0x40;
    static constexpr int FLAG_BITS = 0x70;
    static constexpr int NEW_SEED = CLASS_SEED | FLAG_NEWGROWTH | FLAG_OLDGROWTH;

    SkewPixel() = default;
    SkewPixel(const SkewPixel&) = default;
    SkewPixel& operator=(const SkewPixel&) = default;
    virtual ~SkewPixel() = default;

    int cls() const { return m_class & ~FLAG_BITS; }
    float fI() const { return m_I; }

    // Setting a class clears the flags.
    void classNone() { m_class = CLASS_NONE; }
    void classBG() { m_class = CLASS_BG; }
    void classSeed() { m_class = CLASS_SEED; }
    void classIgnore() { m_class = CLASS_IGNORE; }
    void classNewSeed() { m_class = NEW_SEED; }
    void markCandidate() { m_class |= FLAG_CANDIDATE; }
    void clearCandidate() { m_class &= ~FLAG_CANDIDATE; }
    void markNewGrowth() { m_class |= FLAG_NEWGROWTH; }
    void clearNewGrowth() { m_class &= ~FLAG_NEWGROWTH; }
    void markOldGrowth() { m_class |= FLAG_OLDGROWTH; }
    void clearOldGrowth() { m_class &= ~FLAG_OLDGROWTH; }
    void clearFlagBits() { m_class &= ~FLAG_BITS; }
    void clearNewBits() { m_class &= ~(FLAG_CANDIDATE | FLAG_NEWGROWTH); }
    void clear() { *this = SkewPixel(); }

    bool isClassNone() const { return cls() == CLASS_NONE; }
    bool isClassBG() const { return cls() == CLASS_BG; }
    bool isClassSeed() const { return cls() == CLASS_SEED; }
    bool isClassIgnore() const { return cls() == CLASS_IGNORE; }
    bool isCandidate() const { return (m_class & FLAG_CANDIDATE) != 0; }
    bool isNewGrowth() const { return (m_class & FLAG_NEWGROWTH) != 0; }
    bool isOldGrowth() const { return (m_class & FLAG_OLDGROWTH) != 0; }

    float m_I = 0.0f;
    float m_ISmoothed = 0.0f;  // every statistic, order and threshold uses this value
    float m_var = 0.0f;        // weight of the weighted moments
    float m_x = 0.0f;          // position relative to the set's centre, for plane fits
    float m_y = 0.0f;
    int m_class = CLASS_NONE;
};

// Running moments of background values v with weights w; the weighted sums are taken about
// the unweighted mean. A pixel leaves them in constant time.
class Skewness {
  public:
    Skewness() { clear(); }
    void clear();
    // Takes one value out (n <= 1 zeroes everything).
    void remove(double v, double w);

    double m_mean;
    double m_M2, m_M3, m_M4;
    double m_wMean;
    double m_wM2, m_wM3, m_wM4;
    double m_wSum;
    double m_skewness;  // third central moment M3/n, not divided by sigma^3
    double m_skewvar;   // its variance
    int m_npts;
};

enum SkewCompletion {
    skewNormal = 0,
    skewUnobserved = 1,
    skewNegative = 2,
    skewNoSeed = 3,
    skewNoConvergence = 4,
};

// A set on a two-dimensional grid; pixel ix + nx*iy. A set is used by one thread at a time;
// the per-thread scratch lets sets work on different pool threads at once.
class SkewPixels : public std::vector<SkewPixel> {
  public:
    explicit SkewPixels(int n);
    virtual ~SkewPixels();
    virtual const SkewLib::NeighborInfo& getNeighbors(int p) const;
    virtual void smooth();
    // Seeds above mean + 3 sigma of the border; else the brightest background pixel. Returns
    // the number of new seeds; the border mean and variance go to mean and var when given.
    virtual int initSeed(bool bReseed, double* mean = nullptr, double* var = nullptr);

    // Shapes the grid; pixels are kept (only their class set) when the array holds enough.
    void newSpot(int nx, int ny, int iclass);
    int nx() const { return m_nx; }
    int ny() const { return m_ny; }
    int ndim() const { return m_ndim; }
    int nused() const { return m_nused; }
    int nnew() const { return m_nnew; }

    void gatherNeighbors(int ix, int iy, SkewLib::NeighborInfo* info) const;
    void copyIToSmoothed();
    void clearCandidates();
    void clearNewGrowths();
    void clearAllFlags();
    void clearNewFlags();

    // Moments of the background pixels among the used ones.
    void skewness(Skewness* s) const;
    // Takes the latest step's seeds out of s (in full when they are more than a fifth).
    void reskew(Skewness* s) const;
    // The used pixels' order, brightest first; the class-aware one puts ignore pixels last and
    // breaks ties by the full class word, high first.
    void indexedSort(bool bClassAware);
    // Next background pixel of the sorted order next to a seed, flagged candidate; -1 at the
    // first ignore pixel or the end.
    int getNextCandidate(bool bContinue);
    int growSeed(int pass);
    // Grows the peak until the background is no longer skewed at sigma standard deviations
    // (-9999: 1.5).
    SkewCompletion partition(bool bClassAware, double sigma);
    // Removes the brightest pixels (class ignore) in blocks until the skewness is no longer
    // significant: the number removed, 0 for fewer than 4 pixels (outputs unwritten), -1
    // when nothing was significant.
    int deskew(double* startSkew, double* startVar, double* endSkew, double* endVar, bool bPosOnly);
    void dilate();
    void erode();
    bool isAdjSeed(int p) const;
    bool isHole(int p) const;
    double sumNeighbors(int p) const;

    std::vector<int> m_newgrowth;
    std::vector<int> m_index;
    int m_nx = 0;
    int m_ny = 0;
    int m_ndim = 0;
    int m_nused = 0;
    int m_nnew = 0;

  protected:
    // Classification of initSeed once the border statistics (count, mean, variance) are known.
    int seedFromBorder(bool bReseed, int nb, double mean, double var, double* pmean, double* pvar);
    void shape(int ndim, int iclass);
    void morph(int from, int to);
};
