// Region sets of fine-sampled profiles: one accumulating profile per detector region, the
// process-wide model set blended at a spot's position and the working set that collects
// the current frame's spots, folded into the model as a running blend.
#pragma once

#include <memory>
#include <vector>

#include "profiles/sprf_lib.h"
#include "xrayc/vec_lib.h"

class MSProfile {
  public:
    MSProfile() = default;
    ~MSProfile() { destroy(); }
    // A set owns its entries and is never copied.
    MSProfile(const MSProfile&) = delete;
    MSProfile& operator=(const MSProfile&) = delete;

    // Appends one empty profile per detector region.
    void init();
    void destroy();
    // Empties every entry (sums, weights and weight total).
    void clear();
    void reSize(int nzhalf, int nyhalf, int nxhalf);
    void reSize(const SProfile& s);
    void reSize(xrayc::DVector spotSizePPD, const double& dAbsWidth);
    // Adds one spot to every region entry with weights falling with the distance from
    // each region centre (positions in region units).
    void add(const SProfile& p, const float& xcentroid, const float& ycentroid);
    // Blends the working set p into this set, the old model counting icorrel - 1 parts
    // (at least 1) against one part of the new.
    void update(const MSProfile& p, int icorrel);
    // The entries blended by distance at the position, normalised, into p (of the
    // entries' box).
    void getProfile(const float& xcentroid, const float& ycentroid, SProfile* p) const;
    float wtot() const;

    std::vector<std::unique_ptr<SProfile>> m_profiles;
};

MSProfile& msprfModel();
MSProfile& msprfWorking();
// The caller serialises these calls (the engine holds its reflection mutex).
void msprfAddToWorking(const SProfile& p, const float& xcentroid, const float& ycentroid);
void msprfUpdateModelAndClearWorking(int icorrel);
