// Diamond-anvil pressure cell: the window normal (cell axis) and opening angle, and the
// cosines between a spot's diffracted ray, the incident beam and that normal, by which the
// integration judges whether the cell body shadows a spot.
#pragma once

#include "geometry/coordlib.h"
#include "geometry/ori_lib.h"
#include "geometry/sang_lib.h"

class DiamParam {
  public:
    DiamParam();

    // The normal is the crystal-fixed direction that the goniometer, at omega 0, chi 0 and
    // phi = phid on its scales (zeros removed), turns onto the beam.
    void init(double phid, const SangAngles& zeros, double wangle);

    const Orientation::DVector* getD() const { return &m_D; }
    double getWindowAngle() const { return m_dWindowAngle; }

    Orientation::DVector m_D;  // unit window normal at zero goniometer angles
    double m_dWindowAngle;     // window opening angle as given to init
};

// |cos| of the angle between the diffracted ray of a spot (raw position, frame setting) and
// the window normal, in 0..1; incidentCosine receives the same for the incident beam.
double diamComputeAngle(const DiamParam& dp, CoordXYRaw xy, const SangAngles& sangs_in,
                        const Orientation& ori, double* incidentCosine);
