// Skewness segmentation on a three-dimensional grid (a spot's profile box): 26 neighbours,
// a 6/4/2/1 smoothing kernel and border seeding over the six faces.
#pragma once

#include "profiles/skew_lib.h"

// Pixel ix + nx*(iy + ny*iz).
class Skew3Pixels : public SkewPixels {
  public:
    explicit Skew3Pixels(int n);
    ~Skew3Pixels() override;
    // The thread keeps the lists of the whole grid, rebuilt when the extents change.
    const SkewLib::NeighborInfo& getNeighbors(int p) const override;
    // Sum of kernel times value over 62, the border included (no class test).
    void smooth() override;
    int initSeed(bool bReseed, double* mean = nullptr, double* var = nullptr) override;

    void newSpot(int nx, int ny, int nz, int iclass);
    void gatherNeighbors(int ix, int iy, int iz, SkewLib::NeighborInfo* info) const;
    int nz() const { return m_nz; }

    int m_nz = 0;
};
