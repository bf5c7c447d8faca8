// The record of one spot of a frame: its observed and model profiles, transforms, partiality
// entries, centroid and the results of its integration. A spot is one predicted reflection or
// a chain of overlapping reflections of several crystal components, prepared once.
#pragma once

#include <vector>

#include "engine/int_lib.h"   // IntOvStrength
#include "framebg/frq_lib.h"  // HKLSetEntry
#include "profiles/prof_lib.h"
#include "profiles/xformlib.h"
#include "reflections/rf_lib.h"  // SpotStatus
#include "xrayc/vec_lib.h"

// One frame interface crossed by a spot: its scan position and the spot's relative intensity
// and variance recorded up to it.
struct IntPartialityInfo {
    double m_dZ = 0.0;
    float m_relI = 0.0f;
    float m_relV = 0.0f;
};

// Profiles of the default half-widths, default transforms, 16 partiality entries, zeroed
// vectors with origin 0 and every status flag clear. Spot preparation and integration set
// every scalar they use; construction only gives them fixed values so that copying a fresh
// record reads no indeterminate memory. Copies are deep.
struct IntSpotInput {
    IntSpotInput();
    IntSpotInput(const IntSpotInput&) = default;
    IntSpotInput& operator=(const IntSpotInput&) = default;
    ~IntSpotInput() = default;

    Profile m_prof;   // background-subtracted counts per profile voxel
    Profile m_vprof;  // variance of every voxel of m_prof
    Profile m_model;  // region or twin model profile used for fitting
    Xforms m_xforms;
    Xforms m_twinXforms;  // m_xforms before the overlap search
    std::vector<IntPartialityInfo> m_pinfo;
    xrayc::DVector m_v0[RF_MAXSPOTCOMP];  // reciprocal-lattice vector per component
    xrayc::DVector m_dTwinBoxSizePPD;     // x, y in pixels, z in degrees
    xrayc::FVector m_twinStretch;
    xrayc::FVector m_dlambda;   // alpha-2 minus alpha-1: x, y in raw pixels, z in degrees
    xrayc::FVector m_centroid;  // x, y in pixels, z in degrees of scan
    xrayc::FVector m_vcentroid;
    xrayc::FVector m_portion;  // share of the intensity per component
    xrayc::DVector m_hklOverlap;
    SpotStatus m_status;
    HKLSetEntry* m_it = nullptr;
    IntOvStrength m_iOvStrength = NO_OVERLAP;
    float m_isum = 0, m_vsum = 0;
    float m_ils = 0, m_vls = 0;
    float m_pksum = 0;
    float m_bgavg = 0;
    float m_correl = 0;
    float m_missingI = 0, m_missingV = 0;
    float m_qusage = 0;
    float m_fNonPartial = 0.5f;  // recorded fraction; 0.5 before profile assembly
    float m_fIoIcScale = 0;
    float m_thresh = 0;
    float m_zmin = 0, m_zmax = 0;  // preparation starts both at the predicted scan angle
    int m_nTwinOverlaps = 0;
    int m_nRescanned = 0;
    int m_iSpotSeq = 0;
    int m_nInterfaces = 0;
};

// The share of a spot within the profile box, from the model profile's projection onto each
// axis (x and y, and the scan when withScan is set): its height at the box's edge against its
// peak, over the level the box's edges hold, read as the tail of a Gaussian. 1 when the model
// holds no peak; proj is scratch. Spot integration restores the rest.
double intBoxShare(const Profile& model, bool withScan, xrayc::DVector* proj);
